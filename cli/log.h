// The tool's sink for the image library's console lines (isoSetLog). It gathers the text of
// each thread into whole lines, so that lines logged by the reading and the encoding threads at
// once are neither torn nor lost, and a line logged in pieces ("searching...", later "found")
// stays one line. Whole lines are echoed at once (verbose) or dropped: the tool says why a step
// failed from the library's reason for it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A text this long without a line end is taken as a line of its own.
constexpr size_t LOG_PARTIAL_MAX = 4096;

struct LogSink {
    std::mutex lock;
    std::FILE* echo = nullptr; // verbose: each whole line is written here as it comes
    std::map<std::thread::id, std::string> partial; // per thread: text not ended yet
};

// The IsoLogSink function; `context` is the LogSink.
void logSinkWrite(void* context, const char* text, size_t length);
// Each thread's text that has not ended yet, and forgets it: what a verbose run still shows at
// its end.
std::vector<std::string> logSinkTakeUnended(LogSink* sink);
