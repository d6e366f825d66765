// The stop request: the signals that end a run from outside (Ctrl-C, a closed terminal or
// pipe, a request to end) let a conversion remove its temporary files first.
#include "cli/tool.h"

#include <csignal>

volatile std::sig_atomic_t toolStopRequested = 0;
volatile std::sig_atomic_t toolFinalSteps = 0;
volatile std::sig_atomic_t toolPipeClosed = 0;

namespace {
extern "C" void onStopSignal(int signal) {
#ifdef SIGPIPE
    // The run goes on to its cleanup and may write again to the closed pipe: that must not end
    // it.
    if (signal == SIGPIPE) {
        std::signal(SIGPIPE, SIG_IGN);
        toolPipeClosed = 1;
        toolStopRequested = 1;
        return;
    }
#endif
    // A second signal ends the program at once, unless the finished files are being put in
    // place: those renames are short and leave no pair half replaced.
    if (toolStopRequested && !toolFinalSteps) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    toolStopRequested = 1;
}
} // namespace

void toolInstallStopHandlers() {
    toolStopRequested = 0;
    toolFinalSteps = 0;
    toolPipeClosed = 0;
    for (int signal : {SIGINT, SIGTERM})
        std::signal(signal, onStopSignal);
#ifdef SIGHUP
    std::signal(SIGHUP, onStopSignal);
#endif
#ifdef SIGQUIT
    std::signal(SIGQUIT, onStopSignal);
#endif
#ifdef SIGPIPE
    std::signal(SIGPIPE, onStopSignal);
#endif
#ifdef SIGXFSZ
    // A file that grows past the size limit fails its write with EFBIG instead of ending the
    // run, so that the temporary files are removed as after any failed write.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}
