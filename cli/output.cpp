// The tool's own output and the library's lines through the tool's sink.
#include "cli/tool.h"

#include "cli/log.h"
#include "platform/console.h"
#include "spindle/iso/image.h"

#include <cstdarg>
#include <cstring>

namespace {
LogSink librarySink;
bool sinkInstalled = false;
// What the calling thread showed last, for the JSON error object of the step that failed.
thread_local ToolFailure lastFailure;

// The library lines held since the last toolQuiet, each indented under the tool's message.
void showHeldLines() {
    if (!sinkInstalled)
        return;
    for (const std::string& line : logSinkTake(&librarySink))
        if (!line.empty())
            std::fprintf(stderr, "    %s\n", line.c_str());
}

void vmessage(const char* code, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    lastFailure.code = code;
    lastFailure.message = text;
    std::fflush(toolOut());
    // Not broken up by a library line that a thread echoes meanwhile.
    std::lock_guard<std::mutex> guard(librarySink.lock);
    std::fprintf(stderr, "spindle: %s\n", text.c_str());
}

} // namespace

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
    vmessage("", format, args);
    va_end(args);
    showHeldLines();
}

void toolNote(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage("", format, args);
    va_end(args);
}

void toolFail(const char* code, bool withLibraryLines, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(code, format, args);
    va_end(args);
    if (withLibraryLines)
        showHeldLines();
}

ToolFailure toolLastFailure(const char* fallbackCode) {
    ToolFailure failure = lastFailure;
    if (failure.code.empty())
        failure.code = fallbackCode;
    return failure;
}
