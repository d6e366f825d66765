// Named pipes for the tests that hand one to code expecting a file (natively only). An open of a
// FIFO waits for its other end; `returnsPromptly` bounds that wait, so a test of code that would
// block fails instead of hanging.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

inline std::filesystem::path makeFifo(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    return path;
}

// Runs `call` on a thread of its own and expects it back within a few seconds. When it is not,
// the test fails and the FIFO's other end is opened, read and write, which ends any open of it
// that is still waiting; the call is then waited for.
inline void returnsPromptly(const std::filesystem::path& fifo, const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        done.get();
        return;
    }
    ADD_FAILURE() << "still waiting on " << fifo << " after 5 s";
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    done.wait();
    if (fd >= 0)
        ::close(fd);
}
