// The tool's sink for the library's console lines: lines logged by many threads at once, in
// pieces, arrive whole and each once when echoed, and not at all when the run is not verbose.
#include "cli/log.h"

#include "spindle/image/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr int THREADS = 8;
constexpr int LINES = 400;

// Each thread logs its lines in one, two or three pieces, the line end always last.
void logLines(int thread) {
    for (int line = 0; line < LINES; ++line) {
        switch (line % 3) {
            case 0:
                isoLog("thread %d line %d: whole\n", thread, line);
                break;
            case 1:
                isoLog("thread %d line %d: ", thread, line);
                isoLog("in two\n");
                break;
            default:
                isoLog("thread %d ", thread);
                isoLog("line %d: in ", line);
                isoLog("three\n");
                break;
        }
    }
}

std::vector<std::string> expectedLines() {
    const char* endings[] = {"whole", "in two", "in three"};
    std::vector<std::string> lines;
    for (int thread = 0; thread < THREADS; ++thread)
        for (int line = 0; line < LINES; ++line)
            lines.push_back("thread " + std::to_string(thread) + " line " + std::to_string(line) +
                            ": " + endings[line % 3]);
    std::sort(lines.begin(), lines.end());
    return lines;
}

void logFromThreads(LogSink* sink) {
    isoSetLog(logSinkWrite, sink);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread)
        threads.emplace_back(logLines, thread);
    for (std::thread& thread : threads)
        thread.join();
    isoSetLog(nullptr, nullptr);
}

// The lines an echoing sink wrote, in order, and what followed the last line end.
std::vector<std::string> echoedLines(std::FILE* echo, std::string* rest) {
    std::rewind(echo);
    std::vector<std::string> lines;
    std::string line;
    for (int c; (c = std::fgetc(echo)) != EOF;) {
        if (c == '\n' || c == '\r') {
            lines.push_back(line + (c == '\r' ? "\r" : ""));
            line.clear();
        } else {
            line += char(c);
        }
    }
    *rest = line;
    return lines;
}

TEST(CliLogSink, LinesOfAQuietRunAreDropped) {
    LogSink sink;
    logFromThreads(&sink);
    logSinkWrite(&sink, "half", 4);
    EXPECT_EQ(logSinkTakeUnended(&sink), std::vector<std::string>{"half"});
    EXPECT_TRUE(logSinkTakeUnended(&sink).empty());
}

TEST(CliLogSink, EchoedLinesFromManyThreadsStayWhole) {
    LogSink sink;
    sink.echo = std::tmpfile();
    ASSERT_NE(sink.echo, nullptr);
    logFromThreads(&sink);
    std::string rest;
    std::vector<std::string> lines = echoedLines(sink.echo, &rest);
    std::fclose(sink.echo);
    EXPECT_EQ(rest, ""); // nothing after the last line end
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expectedLines());
    EXPECT_TRUE(logSinkTakeUnended(&sink).empty());
}

// One thread's unfinished text is joined with its own continuation, not with another thread's
// line that comes between; progress text keeps its "\r"; text that never ends is handed over at
// the end.
TEST(CliLogSink, PiecesJoinPerThread) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> texts; // (thread, text) in the order logged
        std::vector<std::string> echoed;
        std::vector<std::string> unended;
    };
    const Case cases[] = {
        {"search line with another thread's line between",
         {{0, "CDVD: searching for layer1..."}, {1, "read error 7\n"}, {0, "found at 0x10\n"}},
         {"read error 7", "CDVD: searching for layer1...found at 0x10"},
         {}},
        {"progress text",
         {{0, "block 1 \r"}, {0, "block 2 \r"}, {0, "done\n"}},
         {"block 1 \r", "block 2 \r", "done"},
         {}},
        {"never ended", {{0, "first\n"}, {1, "half"}}, {"first"}, {"half"}},
        {"two lines in one text", {{0, "a\nb\n"}}, {"a", "b"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogSink sink;
        sink.echo = std::tmpfile();
        ASSERT_NE(sink.echo, nullptr);
        for (const auto& [thread, text] : c.texts) {
            // Each text from a thread of its own number: thread 0 is this one.
            if (thread == 0)
                logSinkWrite(&sink, text.data(), text.size());
            else
                std::thread([&] { logSinkWrite(&sink, text.data(), text.size()); }).join();
        }
        std::string rest;
        EXPECT_EQ(echoedLines(sink.echo, &rest), c.echoed);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(logSinkTakeUnended(&sink), c.unended);
        std::fclose(sink.echo);
    }
}
} // namespace
