// Win32 files: CreateFileA with share mode 0, so an open image is held exclusively; shared reads
// share with other readers only (FILE_SHARE_READ).
#include "platform/file.h"

#include <windows.h>
#include <winioctl.h>

#include <cerrno>

namespace {
HANDLE toHandle(PlatformFile* f) {
    return reinterpret_cast<HANDLE>(f);
}

// The C library's code for why a call failed, for a caller that tells the user (the file layer
// keeps it as the call's reason).
void setErrnoOfLastError() {
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_FILE_TOO_LARGE:
            errno = EFBIG;
            break;
        case ERROR_WRITE_PROTECT:
            errno = EROFS;
            break;
        default:
            errno = EIO;
    }
}

// A call's result after keeping why it failed.
template <class Result>
Result failed(Result result) {
    setErrnoOfLastError();
    return result;
}

// Image, table, part and dump files are files on a disk (a drive opened as \\.\D: too); a
// pipe, a console or another character device is refused, so no read or write waits on one.
PlatformFile* diskFileOrNone(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE)
        return failed(nullptr);
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    return reinterpret_cast<PlatformFile*>(h);
}

PlatformFile* openRead(const char* path) {
    return diskFileOrNone(
        CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}
PlatformFile* createReplace(const char* path) {
    // CREATE_ALWAYS with share mode 0 fails with a sharing violation while another handle
    // holds the file, before anything is truncated.
    // Read access too: a writer may read back what it wrote.
    return diskFileOrNone(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}
PlatformFile* createNew(const char* path) {
    return diskFileOrNone(
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}
int seek(PlatformFile* f, int64_t position, FileOrigin origin) {
    LARGE_INTEGER distance;
    distance.QuadPart = position;
    DWORD method = origin == FileOrigin::Start ? FILE_BEGIN : FILE_END;
    return SetFilePointerEx(toHandle(f), distance, nullptr, method) ? 0 : failed(-1);
}
int64_t tell(PlatformFile* f) {
    LARGE_INTEGER zero{}, now{};
    if (!SetFilePointerEx(toHandle(f), zero, &now, FILE_CURRENT))
        return failed(int64_t(-1));
    return now.QuadPart;
}
uint32_t read(PlatformFile* f, void* buffer, uint32_t size) {
    DWORD got = 0;
    if (!ReadFile(toHandle(f), buffer, size, &got, nullptr))
        return failed(0u);
    return got;
}
// ReadFile at an offset: the OVERLAPPED structure carries the position on a handle opened for
// synchronous access, so the read is one call. Pieces are read until `size` or the end.
uint32_t readAt(PlatformFile* f, int64_t position, void* buffer, uint32_t size) {
    if (position < 0)
        return 0;
    auto* at = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        OVERLAPPED where{};
        uint64_t offset = uint64_t(position) + done;
        where.Offset = DWORD(offset);
        where.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(toHandle(f), at + done, size - done, &got, &where)) {
            // The end of the file is no failure of its own: fewer bytes arrive.
            if (GetLastError() != ERROR_HANDLE_EOF)
                setErrnoOfLastError();
            break;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}
uint32_t write(PlatformFile* f, const void* buffer, uint32_t size) {
    DWORD put = 0;
    if (!WriteFile(toHandle(f), buffer, size, &put, nullptr))
        return failed(0u);
    return put;
}
// An OVERLAPPED offset on a handle opened for synchronous use writes there and waits for it.
uint32_t writeAt(PlatformFile* f, int64_t position, const void* buffer, uint32_t size) {
    const auto* at = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        OVERLAPPED where{};
        uint64_t offset = uint64_t(position) + done;
        where.Offset = DWORD(offset);
        where.OffsetHigh = DWORD(offset >> 32);
        DWORD put = 0;
        if (!WriteFile(toHandle(f), at + done, size - done, &put, &where))
            return failed(done);
        if (put == 0)
            break;
        done += put;
    }
    return done;
}
int truncate(PlatformFile* f, int64_t size) {
    LARGE_INTEGER end;
    end.QuadPart = size;
    return SetFilePointerEx(toHandle(f), end, nullptr, FILE_BEGIN) && SetEndOfFile(toHandle(f))
               ? 0
               : failed(-1);
}
void close(PlatformFile* f) {
    CloseHandle(toHandle(f));
}

PlatformFile* openReadShared(const char* path) {
    return diskFileOrNone(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}
int flush(PlatformFile* f) {
    return FlushFileBuffers(toHandle(f)) ? 0 : failed(-1);
}

int renameReplacing(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0
                                                                                     : failed(-1);
}

constexpr FileOps win32Ops{openRead, createReplace,   createNew, seek,   tell,
                           read,     write,           truncate,  close,  openReadShared,
                           flush,    renameReplacing, readAt,    writeAt};
} // namespace

bool fileIsRegular(PlatformFile* file) {
    // A volume or a drive opened as \\.\D: has no file size; a file on a disk has one.
    LARGE_INTEGER size;
    return file && GetFileType(toHandle(file)) == FILE_TYPE_DISK &&
           GetFileSizeEx(toHandle(file), &size);
}

PlatformFile* fileLockTake(const char* path) {
    // No sharing: a second open fails while the lock is held; the file goes when the handle
    // closes, also when its holder ends without closing it.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<PlatformFile*>(h);
}

void fileLockRelease(PlatformFile* lock, const char*) {
    if (lock)
        CloseHandle(toHandle(lock));
}

bool fileIsLink(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

int fileRemove(const char* path) {
    return DeleteFileA(path) ? 0 : -1;
}

FileKind fileKindOf(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileKind::Missing
                                                                              : FileKind::Unknown;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return FileKind::Folder;
    return attributes & FILE_ATTRIBUTE_DEVICE ? FileKind::Other : FileKind::Regular;
}

int fileIdentityOf(PlatformFile* file, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!file || !GetFileInformationByHandle(toHandle(file), &info))
        return -1;
    identity->volume = info.dwVolumeSerialNumber;
    identity->file = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    identity->size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    identity->written = int64_t(uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                info.ftLastWriteTime.dwLowDateTime);
    return 0;
}

int64_t fileAllocatedBytes(PlatformFile* file) {
    FILE_STANDARD_INFO info;
    if (!file ||
        !GetFileInformationByHandleEx(toHandle(file), FileStandardInfo, &info, sizeof info))
        return -1;
    return int64_t(info.AllocationSize.QuadPart);
}

int64_t pathAllocatedBytes(const char* path) {
    // Opened for its attributes only, which no other handle's sharing keeps out (the image is
    // held open while the tool asks).
    HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        int64_t bytes = fileAllocatedBytes(reinterpret_cast<PlatformFile*>(h));
        CloseHandle(h);
        if (bytes >= 0)
            return bytes;
    }
    DWORD high = 0;
    DWORD low = GetCompressedFileSizeA(path, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return -1;
    return int64_t(uint64_t(high) << 32 | low);
}

int64_t fileDataFrom(PlatformFile* file, int64_t position) {
    LARGE_INTEGER size;
    if (!file || position < 0 || !GetFileSizeEx(toHandle(file), &size) || position >= size.QuadPart)
        return position;
    // The first allocated range from the position on; a file that is not sparse is one range.
    FILE_ALLOCATED_RANGE_BUFFER query, range;
    query.FileOffset.QuadPart = position;
    query.Length.QuadPart = size.QuadPart - position;
    DWORD returned = 0;
    BOOL done = DeviceIoControl(toHandle(file), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query,
                                &range, sizeof range, &returned, nullptr);
    if (!done && GetLastError() != ERROR_MORE_DATA)
        return position;
    if (returned < sizeof range)
        return done ? int64_t(size.QuadPart) : position;
    return range.FileOffset.QuadPart > position ? int64_t(range.FileOffset.QuadPart) : position;
}

const FileOps& fileDefaultOps() {
    return win32Ops;
}
