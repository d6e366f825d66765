// The tool's sink for the library's console lines: lines logged by many threads at once, in
// pieces, arrive whole and each once, held or echoed.
#include "cli/log.h"

#include "spindle/iso/image.h"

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

TEST(CliLogSink, HeldLinesFromManyThreadsStayWhole) {
    LogSink sink;
    logFromThreads(&sink);
    std::vector<std::string> lines = logSinkTake(&sink);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expectedLines());
    EXPECT_TRUE(logSinkTake(&sink).empty());
}

TEST(CliLogSink, EchoedLinesFromManyThreadsStayWhole) {
    LogSink sink;
    sink.echo = std::tmpfile();
    ASSERT_NE(sink.echo, nullptr);
    logFromThreads(&sink);
    std::rewind(sink.echo);
    std::vector<std::string> lines;
    std::string line;
    for (int c; (c = std::fgetc(sink.echo)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += char(c);
        }
    }
    std::fclose(sink.echo);
    EXPECT_EQ(line, ""); // nothing after the last line end
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expectedLines());
    EXPECT_TRUE(logSinkTake(&sink).empty()); // echoed lines are not held as well
}

// One thread's unfinished text is joined with its own continuation, not with another thread's
// line that comes between; progress text ended by "\r" is not held; text that never ends is
// still handed over; a clear forgets everything.
TEST(CliLogSink, PiecesJoinPerThread) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> texts; // (thread, text) in the order logged
        std::vector<std::string> held;
    };
    const Case cases[] = {
        {"search line with another thread's line between",
         {{0, "CDVD: searching for layer1..."}, {1, "read error 7\n"}, {0, "found at 0x10\n"}},
         {"read error 7", "CDVD: searching for layer1...found at 0x10"}},
        {"progress text", {{0, "block 1 \r"}, {0, "block 2 \r"}, {0, "done\n"}}, {"done"}},
        {"never ended", {{0, "first\n"}, {1, "half"}}, {"first", "half"}},
        {"two lines in one text", {{0, "a\nb\n"}}, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogSink sink;
        for (const auto& [thread, text] : c.texts) {
            // Each text from a thread of its own number: thread 0 is this one.
            if (thread == 0)
                logSinkWrite(&sink, text.data(), text.size());
            else
                std::thread([&] { logSinkWrite(&sink, text.data(), text.size()); }).join();
        }
        EXPECT_EQ(logSinkTake(&sink), c.held);
    }
    LogSink sink;
    logSinkWrite(&sink, "gone\nhalf", 9);
    logSinkClear(&sink);
    logSinkWrite(&sink, " new\n", 5);
    EXPECT_EQ(logSinkTake(&sink), std::vector<std::string>{" new"});
}

TEST(CliLogSink, OldestLinesGiveWayAndAreCounted) {
    LogSink sink;
    for (size_t i = 0; i < LOG_HELD_LINES + 3; ++i) {
        std::string line = std::to_string(i) + "\n";
        logSinkWrite(&sink, line.data(), line.size());
    }
    std::vector<std::string> lines = logSinkTake(&sink);
    ASSERT_EQ(lines.size(), LOG_HELD_LINES + 1);
    EXPECT_EQ(lines[0], "(3 earlier lines dropped)");
    EXPECT_EQ(lines[1], "3");
    EXPECT_EQ(lines.back(), std::to_string(LOG_HELD_LINES + 2));
}
} // namespace
