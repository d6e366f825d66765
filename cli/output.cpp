// The tool's own output, the library's lines held back on standard output, the progress line
// and the stop request.
#include "cli/tool.h"

#include "platform/console.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

namespace {
std::FILE* ownOut = nullptr; // the real standard output while the library's lines are held back
bool capturing = false;

void showHeldLines() {
    if (!capturing)
        return;
    char held[4096];
    if (consoleCaptureTake(held, sizeof held) == 0)
        return;
    // Each held line indented under the tool's message.
    for (char* line = held; *line;) {
        char* end = std::strchr(line, '\n');
        if (end)
            *end = '\0';
        if (*line)
            std::fprintf(stderr, "    %s\n", line);
        if (!end)
            break;
        line = end + 1;
    }
}

void vmessage(const char* format, va_list args) {
    std::fflush(toolOut());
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
    if (verbose || capturing)
        return;
    ownOut = consoleCaptureBegin();
    capturing = ownOut != nullptr;
}

void toolOutputEnd() {
    if (!capturing)
        return;
    std::fflush(ownOut);
    consoleCaptureEnd();
    ownOut = nullptr;
    capturing = false;
}

std::FILE* toolOut() {
    return capturing ? ownOut : stdout;
}

void toolQuiet() {
    if (!capturing)
        return;
    char discard[256];
    consoleCaptureTake(discard, sizeof discard);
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
