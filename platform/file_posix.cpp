// POSIX files: open(2) plus a non-blocking exclusive flock, so a second open of a held file
// fails as it does on Windows with share mode 0; shared reads take a shared flock instead. Only
// regular files (and, for reading, block devices) are opened.
#include "platform/file.h"
#include "platform/io_posix.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
PlatformFile* fromFd(int fd) {
    return reinterpret_cast<PlatformFile*>(static_cast<intptr_t>(fd) + 1);
}
int toFd(PlatformFile* f) {
    return static_cast<int>(reinterpret_cast<intptr_t>(f) - 1);
}

int retryingOpen(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Takes the exclusive lock on a freshly opened descriptor, or closes it.
PlatformFile* lockedOrNone(int fd) {
    if (fd < 0)
        return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return fromFd(fd);
}

// Image, table, part and dump files are regular files; a block device (a real drive) reads as
// an image too. Anything else (a FIFO, a socket, a folder, a terminal) is refused: opened with
// O_NONBLOCK so that a FIFO without a writer cannot hold the open, then checked with fstat and
// set back to blocking reads and writes. Closes the descriptor when it is refused.
int checkedOrClosed(int fd, bool blockDevice) {
    if (fd < 0)
        return -1;
    struct stat info;
    int flags = ::fcntl(fd, F_GETFL);
    bool kept = ::fstat(fd, &info) == 0 &&
                (S_ISREG(info.st_mode) || (blockDevice && S_ISBLK(info.st_mode))) && flags >= 0 &&
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    if (!kept) {
        ::close(fd);
        return -1;
    }
    return fd;
}

PlatformFile* openRead(const char* path) {
    return lockedOrNone(checkedOrClosed(retryingOpen(path, O_RDONLY | O_NONBLOCK), true));
}

// Created files are never written through a symbolic link or into a FIFO or device: the open
// does not follow a link in the last component and does not wait for a FIFO's reader, and what
// it opened must be a regular file.
constexpr int createFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK;

PlatformFile* createReplace(const char* path) {
    // Open without O_TRUNC, take the lock, and only then empty the file: a file that another
    // record holds open is never truncated. Open for reading too: a writer may read back what
    // it wrote.
    PlatformFile* f = lockedOrNone(
        checkedOrClosed(retryingOpen(path, (createFlags & ~O_WRONLY) | O_RDWR, 0644), false));
    if (f && ::ftruncate(toFd(f), 0) != 0) {
        ::close(toFd(f));
        return nullptr;
    }
    return f;
}

PlatformFile* createNew(const char* path) {
    return lockedOrNone(checkedOrClosed(retryingOpen(path, createFlags | O_EXCL, 0644), false));
}

int seek(PlatformFile* f, int64_t position, FileOrigin origin) {
    int whence = origin == FileOrigin::Start ? SEEK_SET : SEEK_END;
    return ::lseek(toFd(f), static_cast<off_t>(position), whence) < 0 ? -1 : 0;
}

int64_t tell(PlatformFile* f) {
    return ::lseek(toFd(f), 0, SEEK_CUR);
}

uint32_t read(PlatformFile* f, void* buffer, uint32_t size) {
    return posixReadFully(toFd(f), buffer, size);
}

uint32_t readAt(PlatformFile* f, int64_t position, void* buffer, uint32_t size) {
    return position < 0 ? 0 : posixReadFullyAt(toFd(f), position, buffer, size);
}

uint32_t write(PlatformFile* f, const void* buffer, uint32_t size) {
    return posixWriteFully(toFd(f), buffer, size);
}

uint32_t writeAt(PlatformFile* f, int64_t position, const void* buffer, uint32_t size) {
    return posixWriteFullyAt(toFd(f), position, buffer, size);
}

int truncate(PlatformFile* f, int64_t size) {
    int result;
    do
        result = ::ftruncate(toFd(f), static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

void close(PlatformFile* f) {
    ::close(toFd(f));
}

PlatformFile* openReadShared(const char* path) {
    int fd = checkedOrClosed(retryingOpen(path, O_RDONLY | O_NONBLOCK), true);
    if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return fd < 0 ? nullptr : fromFd(fd);
}

int flush(PlatformFile* f) {
    int result;
    do
        result = ::fsync(toFd(f));
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

int renameReplacing(const char* from, const char* to) {
    return ::rename(from, to) == 0 ? 0 : -1;
}

constexpr FileOps posixOps{openRead, createReplace,   createNew, seek,   tell,
                           read,     write,           truncate,  close,  openReadShared,
                           flush,    renameReplacing, readAt,    writeAt};
} // namespace

bool fileIsRegular(PlatformFile* file) {
    struct stat info;
    return file && ::fstat(toFd(file), &info) == 0 && S_ISREG(info.st_mode);
}

PlatformFile* fileLockTake(const char* path) {
    // A holder removes the file before it lets go: a taker that locked a file no longer under
    // the name tries again with the one that is.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = retryingOpen(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0)
            return nullptr;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return nullptr;
        }
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fromFd(fd);
        ::close(fd);
    }
    return nullptr;
}

void fileLockRelease(PlatformFile* lock, const char* path) {
    if (!lock)
        return;
    ::unlink(path);
    ::close(toFd(lock));
}

bool fileIsLink(const char* path) {
    struct stat info;
    return ::lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

int fileRemove(const char* path) {
    return ::unlink(path) == 0 ? 0 : -1;
}

FileKind fileKindOf(const char* path) {
    struct stat info;
    if (::stat(path, &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? FileKind::Missing : FileKind::Unknown;
    if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))
        return FileKind::Regular;
    return S_ISDIR(info.st_mode) ? FileKind::Folder : FileKind::Other;
}

int fileIdentityOf(PlatformFile* file, FileIdentity* identity) {
    struct stat info;
    if (!file || ::fstat(toFd(file), &info) != 0)
        return -1;
    identity->volume = uint64_t(info.st_dev);
    identity->file = uint64_t(info.st_ino);
    identity->size = uint64_t(info.st_size);
    identity->written = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return 0;
}

int64_t fileAllocatedBytes(PlatformFile* file) {
    struct stat info;
    if (!file || ::fstat(toFd(file), &info) != 0)
        return -1;
    return int64_t(info.st_blocks) * 512;
}

int64_t pathAllocatedBytes(const char* path) {
    struct stat info;
    return ::stat(path, &info) == 0 ? int64_t(info.st_blocks) * 512 : -1;
}

int64_t fileDataFrom(PlatformFile* file, int64_t position) {
    if (!file || position < 0)
        return position;
    int fd = toFd(file);
    // SEEK_DATA moves the descriptor's position, which sequential reads and writes use: it is
    // put back.
    off_t saved = ::lseek(fd, 0, SEEK_CUR);
    if (saved < 0)
        return position;
    off_t data = ::lseek(fd, off_t(position), SEEK_DATA);
    int reason = errno;
    ::lseek(fd, saved, SEEK_SET);
    if (data >= 0)
        return data > position ? int64_t(data) : position;
    // ENXIO: no data at or after the position (a hole up to the end, or past the end).
    struct stat info;
    if (reason == ENXIO && ::fstat(fd, &info) == 0 && info.st_size > position)
        return int64_t(info.st_size);
    return position;
}

const FileOps& fileDefaultOps() {
    return posixOps;
}
