// The tool's own output and the library's lines through the tool's sink.
#include "cli/tool.h"

#include "cli/log.h"
#include "platform/console.h"
#include "spindle/image/image.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {
LogSink librarySink;
bool sinkInstalled = false;
// What the calling thread showed last, for the JSON error object of the step that failed.
thread_local ToolFailure lastFailure;
int outputError = 0;     // the errno of the first flush of standard output that failed
bool outputTold = false; // a command has said that a write to standard output failed

// Flushes standard output, keeping the reason of a failure for toolOutputClose.
void flushOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0 && outputError == 0)
        outputError = errno;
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
    flushOutput();
    // Not broken up by a library line that a thread echoes meanwhile.
    std::lock_guard<std::mutex> guard(librarySink.lock);
    std::fprintf(stderr, "spindle: %s\n", text.c_str());
}

// The progress line of an open that reads the whole file (a gzip image's first, which builds
// its index), for one open at a time: others on other threads meanwhile show none.
std::mutex openProgressLock;
Progress openProgressLine{};
std::thread::id openProgressThread;

void showOpenProgress(void*, const char* path, uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> guard(openProgressLock);
    if (done == 0 && openProgressThread == std::thread::id()) {
        openProgressThread = std::this_thread::get_id();
        progressStart(&openProgressLine, path, total);
    }
    if (openProgressThread != std::this_thread::get_id())
        return;
    progressUpdate(&openProgressLine, done);
    if (done == total) {
        progressEnd(&openProgressLine);
        openProgressThread = std::thread::id();
    }
}
} // namespace

void toolOutputBegin(bool verbose) {
    isoSetOpenProgress(showOpenProgress, nullptr);
    logSinkTakeUnended(&librarySink);
    librarySink.echo = verbose ? stderr : nullptr;
    isoSetLog(logSinkWrite, &librarySink);
    sinkInstalled = true;
}

void toolOutputEnd() {
    if (!sinkInstalled)
        return;
    isoSetLog(nullptr, nullptr);
    isoSetOpenProgress(nullptr, nullptr);
    sinkInstalled = false;
    // With --verbose, a last text that never got its line end still shows.
    for (const std::string& line : logSinkTakeUnended(&librarySink))
        if (librarySink.echo)
            std::fprintf(librarySink.echo, "%s\n", line.c_str());
    flushOutput();
}

bool toolOutputGone(int error) {
#ifdef EPIPE
    if (error == EPIPE)
        return true;
#endif
    return toolPipeClosed != 0;
}

void toolOutputTold() {
    outputTold = true;
}

int toolOutputClose(int status) {
    bool failed = std::ferror(stdout) != 0;
    flushOutput();
    int error = outputError;
    errno = 0;
    if (std::fclose(stdout) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    // A reader that closed its end of a pipe wants no more: that ends a run quietly.
    if (!failed || toolOutputGone(error))
        return status;
    if (outputTold)
        return status > EXIT_FAILED ? status : EXIT_FAILED;
    if (error != 0)
        toolNote("cannot write to standard output: %s", std::strerror(error));
    else
        toolNote("cannot write to standard output");
    return status > EXIT_FAILED ? status : EXIT_FAILED;
}

std::FILE* toolOut() {
    return stdout;
}

std::string reasonOf(const IsoImage* image) {
    IsoError error = image ? isoError(image) : isoLastError();
    if (error.code == IsoErrorCode::None || !error.text || !*error.text)
        return {};
    return std::string(": ") + error.text;
}

std::string systemReasonOf(int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

void toolError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage("", format, args);
    va_end(args);
}

void toolNote(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage("", format, args);
    va_end(args);
}

void toolFail(const char* code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(code, format, args);
    va_end(args);
}

ToolFailure toolLastFailure(const char* fallbackCode) {
    ToolFailure failure = lastFailure;
    if (failure.code.empty())
        failure.code = fallbackCode;
    return failure;
}
