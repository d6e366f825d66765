// The tool's sink for the image library's console lines (isoSetLog). It gathers the text of
// each thread into whole lines, so that lines logged by the reading and the encoding threads at
// once are neither torn nor lost, and a line logged in pieces ("searching...", later "found")
// stays one line. Whole lines are either echoed at once (verbose) or held for the current step,
// to be shown under an error they explain.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// At most this many lines are held; older ones are dropped and counted.
constexpr size_t LOG_HELD_LINES = 4096;
// A text this long without a line end is taken as a line of its own.
constexpr size_t LOG_PARTIAL_MAX = 4096;

struct LogSink {
    std::mutex lock;
    std::FILE* echo = nullptr; // verbose: each whole line is written here as it comes
    std::map<std::thread::id, std::string> partial; // per thread: text not ended yet
    std::deque<std::string> held;                   // whole lines, oldest first (not verbose)
    size_t dropped = 0;                             // held lines dropped for room
};

// The IsoLogSink function; `context` is the LogSink.
void logSinkWrite(void* context, const char* text, size_t length);
// The lines held since the last take or clear: the whole lines, then each thread's text that
// has not ended yet. A first line "(N earlier lines dropped)" stands for dropped lines. Empties
// the sink.
std::vector<std::string> logSinkTake(LogSink* sink);
// Forgets what is held, and the text of threads that has not ended yet.
void logSinkClear(LogSink* sink);
