// Whole reads and writes on a POSIX descriptor, retried across interruptions and partial
// transfers; shared by the POSIX backends.
#pragma once

#include <cerrno>
#include <cstdint>
#include <unistd.h>

// Reads up to `size` bytes; returns the count that arrived before the end or an error.
inline uint32_t posixReadFully(int fd, void* buffer, uint32_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, at + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// Reads up to `size` bytes at `position` with pread; returns the count that arrived before the
// end or an error.
inline uint32_t posixReadFullyAt(int fd, int64_t position, void* buffer, uint32_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, at + done, size - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// Writes `size` bytes; returns the count written before an error.
inline uint32_t posixWriteFully(int fd, const void* buffer, uint32_t size) {
    const auto* at = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, at + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// Writes `size` bytes at `position`; returns the count written before an error.
inline uint32_t posixWriteFullyAt(int fd, int64_t position, const void* buffer, uint32_t size) {
    const auto* at = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, at + done, size - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}
