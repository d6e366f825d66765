// The tool's sink for the library's console lines: whole lines per thread, echoed or held.
#include "cli/log.h"

namespace {
// A whole line (without its end) arrived: echo it or hold it. The lock is held.
void lineDone(LogSink* sink, const std::string& line, char end) {
    if (sink->echo) {
        std::fwrite(line.data(), 1, line.size(), sink->echo);
        std::fputc(end, sink->echo);
        std::fflush(sink->echo);
        return;
    }
    // A text ended by "\r" is a progress line the next one overwrites: nothing an error needs.
    if (end == '\r')
        return;
    if (sink->held.size() == LOG_HELD_LINES) {
        sink->held.pop_front();
        ++sink->dropped;
    }
    sink->held.push_back(line);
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

std::vector<std::string> logSinkTake(LogSink* sink) {
    std::lock_guard<std::mutex> guard(sink->lock);
    std::vector<std::string> lines;
    if (sink->dropped > 0)
        lines.push_back("(" + std::to_string(sink->dropped) + " earlier lines dropped)");
    lines.insert(lines.end(), sink->held.begin(), sink->held.end());
    for (const auto& [thread, text] : sink->partial)
        if (!text.empty())
            lines.push_back(text);
    sink->held.clear();
    sink->partial.clear();
    sink->dropped = 0;
    return lines;
}

void logSinkClear(LogSink* sink) {
    std::lock_guard<std::mutex> guard(sink->lock);
    sink->held.clear();
    sink->partial.clear();
    sink->dropped = 0;
}
