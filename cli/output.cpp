// The tool's own output, the library's lines through the tool's sink, the progress line and
// the stop request.
#include "cli/tool.h"

#include "cli/log.h"
#include "platform/console.h"
#include "spindle/iso/image.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

namespace {
LogSink librarySink;
bool sinkInstalled = false;

// The library lines held since the last toolQuiet, each indented under the tool's message.
void showHeldLines() {
    if (!sinkInstalled)
        return;
    for (const std::string& line : logSinkTake(&librarySink))
        if (!line.empty())
            std::fprintf(stderr, "    %s\n", line.c_str());
}

void vmessage(const char* format, va_list args) {
    std::fflush(toolOut());
    // Not broken up by a library line that a thread echoes meanwhile.
    std::lock_guard<std::mutex> guard(librarySink.lock);
    std::fputs("spindle: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

extern "C" void onStopSignal(int signal) {
    toolStopRequested = 1;
    // A second signal ends the program at once.
    std::signal(signal, SIG_DFL);
}
} // namespace

volatile std::sig_atomic_t toolStopRequested = 0;

void toolOutputBegin(bool verbose) {
    logSinkClear(&librarySink);
    librarySink.echo = verbose ? stderr : nullptr;
    isoSetLog(logSinkWrite, &librarySink);
    sinkInstalled = true;
}

void toolOutputEnd() {
    if (!sinkInstalled)
        return;
    isoSetLog(nullptr, nullptr);
    sinkInstalled = false;
    // With --verbose, a last text that never got its line end still shows.
    if (librarySink.echo)
        for (const std::string& line : logSinkTake(&librarySink))
            std::fprintf(librarySink.echo, "%s\n", line.c_str());
    logSinkClear(&librarySink);
    std::fflush(stdout);
}

std::FILE* toolOut() {
    return stdout;
}

void toolQuiet() {
    if (sinkInstalled)
        logSinkClear(&librarySink);
}

void toolError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
    showHeldLines();
}

void toolNote(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
}

void progressStart(Progress* progress, const char* label, uint64_t total) {
    // The file's name alone, so that the line stays short enough not to wrap.
    const char* slash = std::strrchr(label, '/');
    progress->label = slash ? slash + 1 : label;
    progress->total = total;
    progress->lastShown = 0;
    progress->lastTime = 0;
    progress->width = 0;
    progress->active = total > 0 && consoleIsTerminal(ConsoleStream::Error);
}

void progressUpdate(Progress* progress, uint64_t done) {
    if (!progress->active)
        return;
    // At most ten updates a second, and always the last one.
    int64_t now = nowMilliseconds();
    if (done != progress->total && now - progress->lastTime < 100)
        return;
    progress->lastTime = now;
    progress->lastShown = done;
    int width = std::fprintf(stderr, "\r%s: block %llu of %llu (%llu%%)", progress->label,
                             static_cast<unsigned long long>(done),
                             static_cast<unsigned long long>(progress->total),
                             static_cast<unsigned long long>(done * 100 / progress->total));
    if (width > progress->width)
        progress->width = width;
    std::fflush(stderr);
}

void progressEnd(Progress* progress) {
    if (!progress->active)
        return;
    // Blank the line so that the messages that follow start clean.
    std::fprintf(stderr, "\r%*s\r", progress->width, "");
    std::fflush(stderr);
    progress->active = false;
}

void toolInstallStopHandlers() {
    toolStopRequested = 0;
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}
