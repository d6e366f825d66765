// Thin dispatch through the table of file operations, so tests can inject failures.
#include "platform/file.h"

namespace {
// Null stands for the default table. The table is not copied, so one that is installed must
// outlive its use. Access is not synchronised: swap tables only while no other thread makes file
// calls.
const FileOps* currentOps = nullptr;

const FileOps& ops() {
    return currentOps ? *currentOps : fileDefaultOps();
}
} // namespace

const FileOps* fileSetOps(const FileOps* next) {
    // Never null: the first call returns the default table itself, so a test can hand the result
    // back to restore what was there before.
    const FileOps* previous = currentOps ? currentOps : &fileDefaultOps();
    currentOps = next;
    return previous;
}

PlatformFile* fileOpenRead(const char* path) {
    return ops().openRead(path);
}
PlatformFile* fileCreateReplace(const char* path) {
    return ops().createReplace(path);
}
PlatformFile* fileCreateNew(const char* path) {
    return ops().createNew(path);
}

int fileSeek(PlatformFile* file, int64_t position, FileOrigin origin) {
    return ops().seek(file, position, origin);
}

int64_t fileTell(PlatformFile* file) {
    return ops().tell(file);
}

uint32_t fileRead(PlatformFile* file, void* buffer, uint32_t size) {
    return ops().read(file, buffer, size);
}

uint32_t fileReadAt(PlatformFile* file, int64_t position, void* buffer, uint32_t size) {
    return ops().readAt(file, position, buffer, size);
}

uint32_t fileWrite(PlatformFile* file, const void* buffer, uint32_t size) {
    return ops().write(file, buffer, size);
}

uint32_t fileWriteAt(PlatformFile* file, int64_t position, const void* buffer, uint32_t size) {
    // A negative position ends here as 0 bytes written, and no table's writeAt sees it.
    return position < 0 ? 0 : ops().writeAt(file, position, buffer, size);
}

int fileTruncate(PlatformFile* file, int64_t size) {
    return ops().truncate(file, size);
}

void fileClose(PlatformFile* file) {
    if (file)
        ops().close(file);
}

PlatformFile* fileOpenReadShared(const char* path) {
    return ops().openReadShared(path);
}

int fileRename(const char* from, const char* to) {
    return ops().rename(from, to);
}

int fileFlush(PlatformFile* file) {
    // A null file reports failure, so a file that never opened cannot pass for flushed.
    return file ? ops().flush(file) : -1;
}

bool fileIsFree(const char* path) {
    // A failed open gives false whatever its cause. fileClose accepts the null, and afterwards the
    // pointer is only compared, not used.
    PlatformFile* file = fileOpenRead(path);
    fileClose(file);
    return file != nullptr;
}
