// The tool's sink for the library's console lines: whole lines per thread, echoed or dropped.
#include "cli/log.h"

namespace {
// A whole line (without its end) arrived: echo it, or drop it when the run is not verbose (a
// failure's reason comes from the library's error, not from its lines). The lock is held.
void lineDone(LogSink* sink, const std::string& line, char end) {
    if (!sink->echo)
        return;
    std::fwrite(line.data(), 1, line.size(), sink->echo);
    std::fputc(end, sink->echo);
    std::fflush(sink->echo);
}
} // namespace

void logSinkWrite(void* context, const char* text, size_t length) {
    auto* sink = static_cast<LogSink*>(context);
    std::lock_guard<std::mutex> guard(sink->lock);
    std::string& pending = sink->partial[std::this_thread::get_id()];
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lineDone(sink, pending, c);
            pending.clear();
            continue;
        }
        pending += c;
        if (pending.size() >= LOG_PARTIAL_MAX) {
            lineDone(sink, pending, '\n');
            pending.clear();
        }
    }
    if (pending.empty())
        sink->partial.erase(std::this_thread::get_id());
}

std::vector<std::string> logSinkTakeUnended(LogSink* sink) {
    std::lock_guard<std::mutex> guard(sink->lock);
    std::vector<std::string> lines;
    for (const auto& [thread, text] : sink->partial)
        if (!text.empty())
            lines.push_back(text);
    sink->partial.clear();
    return lines;
}
