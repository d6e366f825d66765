// The library's console lines: formatted whole, then handed to one sink. The default sink
// writes them to standard output, as the plug-ins print them.
#include "spindle/image/internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
void writeStandardOutput(void*, const char* text, size_t length) {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
}

struct LogSink {
    IsoLogSink sink;
    void* context;
};
// Set before the threads that log start, read by every line.
std::atomic<LogSink*> current{nullptr};
LogSink installed;
// Each thread's last line, for a caller that makes a refusal's reason of it. POD, so each
// thread's copy needs no constructor.
thread_local char lastLine[ISO_LINE_SIZE];
} // namespace

void isoSetLog(IsoLogSink sink, void* context) {
    if (!sink) {
        current.store(nullptr);
        return;
    }
    installed = {sink, context};
    current.store(&installed);
}

void isoLogText(const char* text, size_t length) {
    size_t kept = length < sizeof lastLine ? length : sizeof lastLine - 1;
    std::memcpy(lastLine, text, kept);
    lastLine[kept] = '\0';
    LogSink* sink = current.load();
    if (sink)
        sink->sink(sink->context, text, length);
    else
        writeStandardOutput(nullptr, text, length);
}

void isoLogV(const char* format, va_list arguments) {
    // A longer text is cut.
    char text[ISO_LINE_SIZE];
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length < 0)
        return;
    size_t size = size_t(length) < sizeof text ? size_t(length) : sizeof text - 1;
    isoLogText(text, size);
}

const char* isoLastLogLine() {
    return lastLine;
}

void isoForgetLastLogLine() {
    lastLine[0] = '\0';
}

void isoLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    isoLogV(format, arguments);
    va_end(arguments);
}
