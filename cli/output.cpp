// The tool's own output and the library's lines held back on standard output.
#include "cli/tool.h"

#include "platform/console.h"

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

} // namespace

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
