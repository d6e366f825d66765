// File operations that fail on purpose, for the tests of every area that reads or writes images
// through platform/file.h.
#pragma once

#include "platform/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// Replaces the file operations while alive. The n-th read (positioned or not), seek, write,
// truncate, flush or rename from now on (counting from 1; 0 for never) fails: a read or write moves
// at most `shortCount` bytes, a seek, truncate, flush or rename returns -1 (a failed rename moves
// nothing). With `keepFailing`, every later one of the same kind fails too. With `failError` (an
// errno value: ENOSPC, EFBIG), each one that fails gives it as the system's reason.
//
// A latch: with `pauseWrite` set, the n-th write waits, before it writes, until `release`. A test
// starts the work on a thread of its own, waits with `awaitPause` until the work stands at that
// write (in the middle of a copy, with its files open), acts (sends a signal, runs other
// programs), then releases it: the work is known to be under way all along, with no timing.
struct FaultyFiles {
    int failRead = 0;
    int failSeek = 0;
    int failWrite = 0;
    int failTruncate = 0;
    int failFlush = 0;
    int failRename = 0;
    uint32_t shortCount = 0;
    bool keepFailing = false;
    int failError = 0;
    int pauseWrite = 0;
    // Called before each rename with its number (from 1), on the renaming thread: a test looks
    // at the files at that instant, or starts a rival there and waits for it.
    std::function<void(int)> beforeRename;
    // Counted from installation on; atomic, as a copy may read on one thread and write on another.
    std::atomic<int> reads = 0, seeks = 0, writes = 0, truncates = 0, flushes = 0, renames = 0;

    FaultyFiles() {
        active() = this;
        previous = fileSetOps(&ops);
    }
    ~FaultyFiles() {
        release();
        fileSetOps(previous);
        active() = nullptr;
    }

    // Whether the paused write was reached within `timeout`.
    bool awaitPause(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(latch);
        return latchChanged.wait_for(lock, timeout, [&] { return paused; });
    }
    // Lets the paused write (and every later one) go on.
    void release() {
        std::lock_guard<std::mutex> lock(latch);
        released = true;
        latchChanged.notify_all();
    }
    FaultyFiles(const FaultyFiles&) = delete;
    FaultyFiles& operator=(const FaultyFiles&) = delete;

  private:
    bool fails(int count, int failAt) const {
        return failAt > 0 && (count == failAt || (keepFailing && count > failAt));
    }
    // The result of an operation that failed, with the reason it gives (after the bytes it moved,
    // whose own call leaves errno as it was).
    template <class Result>
    Result failedWith(Result result) const {
        if (failError != 0)
            errno = failError;
        return result;
    }
    template <class Call>
    static uint32_t moved(bool failing, uint32_t size, Call call) {
        uint32_t done = size ? call(size) : 0;
        return failing ? active()->failedWith(done) : done;
    }
    static FaultyFiles*& active() {
        static FaultyFiles* current = nullptr;
        return current;
    }
    static uint32_t read(PlatformFile* file, void* buffer, uint32_t size) {
        FaultyFiles& f = *active();
        bool failing = f.fails(++f.reads, f.failRead);
        return moved(failing, failing ? std::min(size, f.shortCount) : size,
                     [&](uint32_t n) { return fileDefaultOps().read(file, buffer, n); });
    }
    // A positioned read counts as a read.
    static uint32_t readAt(PlatformFile* file, int64_t position, void* buffer, uint32_t size) {
        FaultyFiles& f = *active();
        bool failing = f.fails(++f.reads, f.failRead);
        return moved(failing, failing ? std::min(size, f.shortCount) : size, [&](uint32_t n) {
            return fileDefaultOps().readAt(file, position, buffer, n);
        });
    }
    static int seek(PlatformFile* file, int64_t position, FileOrigin origin) {
        FaultyFiles& f = *active();
        if (f.fails(++f.seeks, f.failSeek))
            return f.failedWith(-1);
        return fileDefaultOps().seek(file, position, origin);
    }
    // The count of this write (positioned or not), after holding it when it is the paused one.
    int countWrite() {
        int count = ++writes;
        if (count == pauseWrite) {
            std::unique_lock<std::mutex> lock(latch);
            paused = true;
            latchChanged.notify_all();
            latchChanged.wait(lock, [&] { return released; });
        }
        return count;
    }
    static uint32_t write(PlatformFile* file, const void* buffer, uint32_t size) {
        FaultyFiles& f = *active();
        bool failing = f.fails(f.countWrite(), f.failWrite);
        return moved(failing, failing ? std::min(size, f.shortCount) : size,
                     [&](uint32_t n) { return fileDefaultOps().write(file, buffer, n); });
    }
    // Counted with the writes at the present position: a copy may write either way.
    static uint32_t writeAt(PlatformFile* file, int64_t position, const void* buffer,
                            uint32_t size) {
        FaultyFiles& f = *active();
        bool failing = f.fails(f.countWrite(), f.failWrite);
        return moved(failing, failing ? std::min(size, f.shortCount) : size, [&](uint32_t n) {
            return fileDefaultOps().writeAt(file, position, buffer, n);
        });
    }
    static int truncate(PlatformFile* file, int64_t size) {
        FaultyFiles& f = *active();
        if (f.fails(++f.truncates, f.failTruncate))
            return f.failedWith(-1);
        return fileDefaultOps().truncate(file, size);
    }
    static int flush(PlatformFile* file) {
        FaultyFiles& f = *active();
        if (f.fails(++f.flushes, f.failFlush))
            return f.failedWith(-1);
        return fileDefaultOps().flush(file);
    }
    static int rename(const char* from, const char* to) {
        FaultyFiles& f = *active();
        int count = ++f.renames;
        if (f.beforeRename)
            f.beforeRename(count);
        if (f.fails(count, f.failRename))
            return f.failedWith(-1);
        return fileDefaultOps().rename(from, to);
    }
    std::mutex latch;
    std::condition_variable latchChanged;
    bool paused = false;
    bool released = false;
    const FileOps* previous = nullptr;
    FileOps ops{fileDefaultOps().openRead,
                fileDefaultOps().createReplace,
                fileDefaultOps().createNew,
                seek,
                fileDefaultOps().tell,
                read,
                write,
                truncate,
                fileDefaultOps().close,
                fileDefaultOps().openReadShared,
                flush,
                rename,
                readAt,
                writeAt};
};
