// The one seam between the image library and the operating system's files.
//
// Image files are opened for reading without sharing: while one handle holds a file, no other
// open of it succeeds, in this process or another. A shared read lets several readers hold a
// file at once while still keeping out every exclusive open. Created files replace an existing
// file of the same name, or are created only when none exists. Positions are 64-bit. Only files
// on a disk open: a FIFO, pipe, socket, folder or character device is refused at once, never
// waited on; a block device (a drive) opens for reading. A created file is never written through
// a symbolic link (natively).
#pragma once

#include <cstdint>

struct PlatformFile; // opaque; none is nullptr

enum class FileOrigin { Start, End };

// Opens an existing file for reading, without sharing. Returns none when it does not open.
PlatformFile* fileOpenRead(const char* path);
// Creates a file for writing (and reading back), without sharing, replacing any file of that
// name by an empty one.
// A file that another handle holds is never emptied: the create fails instead.
PlatformFile* fileCreateReplace(const char* path);
// Creates a file for writing, without sharing, only when no file of that name exists. When it
// fails, errno says why (ENOENT, EACCES, EEXIST, ENOSPC, EROFS, ...).
PlatformFile* fileCreateNew(const char* path);
// Moves to `position` counted from the start or the end. Returns 0, or -1 on failure.
int fileSeek(PlatformFile* file, int64_t position, FileOrigin origin);
// The present position, or -1 on failure.
int64_t fileTell(PlatformFile* file);
// Reads up to `size` bytes at the present position. Returns the count that arrived; 0 on failure.
uint32_t fileRead(PlatformFile* file, void* buffer, uint32_t size);
// Writes `size` bytes at the present position. Returns the count written; 0 on failure.
uint32_t fileWrite(PlatformFile* file, const void* buffer, uint32_t size);
// Writes `size` bytes at byte `position` of the file, leaving the present position unspecified:
// several threads may write different parts of one file at once. Returns the count written; 0
// on failure.
uint32_t fileWriteAt(PlatformFile* file, int64_t position, const void* buffer, uint32_t size);
// Cuts the file (open for writing) to `size` bytes; the position afterwards is unspecified.
// Returns 0, or -1 on failure.
int fileTruncate(PlatformFile* file, int64_t size);
// Positioned reads: up to `size` bytes at byte `position`, in one system call where the
// system allows (pread, or ReadFile at an offset). Any number of threads may read one file at
// once this way; the present position that fileRead and fileWrite use is unspecified after it.
// Returns the count that arrived (fewer at the file's end); 0 on failure.
uint32_t fileReadAt(PlatformFile* file, int64_t position, void* buffer, uint32_t size);
// Closes the handle; none is ignored.
void fileClose(PlatformFile* file);
// Opens an existing file for reading, shared with other shared readers only: it does not open
// while an exclusive handle holds it, and no exclusive open or create of it succeeds while it is
// held. Returns none when it does not open.
PlatformFile* fileOpenReadShared(const char* path);
// Writes the file's bytes that the system still holds in memory out to the disk. 0 or -1.
int fileFlush(PlatformFile* file);
// The system's reason for the last of the calls above that the calling thread made, when it
// failed (a write or read that moved fewer bytes than asked, a seek, truncate, flush, rename,
// open or create that failed): an errno value (ENOSPC, EFBIG, EIO, ...). 0 when that call
// succeeded, or when it failed and the system gave no reason (a read that reached the end).
int fileLastError();

// Renames `from` to `to` in one step, replacing a file named `to`: that name then names either
// the old file or the new one, never neither. 0 or -1.
int fileRename(const char* from, const char* to);
// Whether the existing file `path` could be held exclusively now, that is no other handle holds
// it (an exclusive open of it succeeds and is closed again).
bool fileIsFree(const char* path);

// Whether an open file is a regular file on a disk: not a block device or a raw volume, which
// fileOpenRead also opens.
bool fileIsRegular(PlatformFile* file);

// A lock between programs on a name: the lock file `path`, created when missing and held
// exclusively. None when another holder has it now (never waits). Released by
// fileLockRelease, which removes the file; a holder that ends without releasing (killed)
// releases it too, leaving at most the file, which the next taker takes.
PlatformFile* fileLockTake(const char* path);
void fileLockRelease(PlatformFile* lock, const char* path);

// Whether `path` names a symbolic link (natively) or another reparse point (on Windows), which
// a create would follow.
bool fileIsLink(const char* path);

// Removes the file `path` (a temporary file given up). 0 or -1.
int fileRemove(const char* path);

// What `path` names, as far as the system tells without opening it: for saying why an open
// failed.
enum class FileKind { Missing, Regular, Folder, Other, Unknown };
FileKind fileKindOf(const char* path);

// What tells one file from another behind a name: its identity on its volume (device and inode
// natively, volume serial number and file index on Windows), its size and the time it was last
// written. The same unchanged file gives the same record on every open; a file copied over the
// name, renamed into its place or written since gives another.
struct FileIdentity {
    uint64_t volume;
    uint64_t file;
    uint64_t size;
    int64_t written; // in the system's own units (nanoseconds natively, 100 ns on Windows)
    bool operator==(const FileIdentity&) const = default;
};
// The identity of an open file. 0, or -1 when the system cannot tell it.
int fileIdentityOf(PlatformFile* file, FileIdentity* identity);

// The bytes the system has set aside on the disk for an open file, or for the file `path`
// names: less than its length for a sparse file, whose holes take no room and read as zeros.
// -1 when the system cannot tell.
int64_t fileAllocatedBytes(PlatformFile* file);
int64_t pathAllocatedBytes(const char* path);
// The first position at or after `position` of an open file that may hold data rather than a
// hole: the file's length when only a hole follows, `position` itself when the system cannot
// tell. A reader skips what lies before it, which reads as zeros.
int64_t fileDataFrom(PlatformFile* file, int64_t position);

// The operations behind the functions above. Tests swap in their own table to make the n-th
// read, write or seek fail; `fileDefaultOps` is the operating system's.
struct FileOps {
    PlatformFile* (*openRead)(const char* path);
    PlatformFile* (*createReplace)(const char* path);
    PlatformFile* (*createNew)(const char* path);
    int (*seek)(PlatformFile* file, int64_t position, FileOrigin origin);
    int64_t (*tell)(PlatformFile* file);
    uint32_t (*read)(PlatformFile* file, void* buffer, uint32_t size);
    uint32_t (*write)(PlatformFile* file, const void* buffer, uint32_t size);
    int (*truncate)(PlatformFile* file, int64_t size);
    void (*close)(PlatformFile* file);
    PlatformFile* (*openReadShared)(const char* path);
    int (*flush)(PlatformFile* file);
    int (*rename)(const char* from, const char* to);
    // Positioned reads and writes.
    uint32_t (*readAt)(PlatformFile* file, int64_t position, void* buffer, uint32_t size);
    uint32_t (*writeAt)(PlatformFile* file, int64_t position, const void* buffer, uint32_t size);
};

const FileOps& fileDefaultOps();
// Installs `ops` (none restores the default) and returns the table that was in force.
const FileOps* fileSetOps(const FileOps* ops);
