// Thin dispatch through the table of file operations, so tests can inject failures.
#include "platform/file.h"

#include <cerrno>

namespace {
// Null means the operating system's table. The pointer is neither atomic nor locked, so swap
// tables only while no other thread is inside a file call, and keep an installed table alive until
// it is replaced: only its address is held.
const FileOps* currentOps = nullptr;
// The reason of the calling thread's last call, kept before anything else (a console line)
// can change errno.
thread_local int lastError = 0;

const FileOps& ops() {
    return currentOps ? *currentOps : fileDefaultOps();
}

// Each call starts with no reason; `failed` keeps the one the backend left in errno.
void begin() {
    // A backend may come up short without setting errno, as at the end of a file; without this
    // reset an older error would pass for the reason.
    errno = 0;
}
template <class Result>
Result noted(Result result, bool failed) {
    // Success stores 0, which also wipes the reason of an earlier failed call.
    lastError = failed ? errno : 0;
    return result;
}
} // namespace

int fileLastError() {
    return lastError;
}

const FileOps* fileSetOps(const FileOps* next) {
    // Never null: with nothing installed this is the default table's address, so handing the
    // result back later restores the same behaviour.
    const FileOps* previous = currentOps ? currentOps : &fileDefaultOps();
    currentOps = next;
    return previous;
}

PlatformFile* fileOpenRead(const char* path) {
    begin();
    PlatformFile* file = ops().openRead(path);
    return noted(file, !file);
}
PlatformFile* fileCreateReplace(const char* path) {
    begin();
    PlatformFile* file = ops().createReplace(path);
    return noted(file, !file);
}
PlatformFile* fileCreateNew(const char* path) {
    begin();
    PlatformFile* file = ops().createNew(path);
    return noted(file, !file);
}

int fileSeek(PlatformFile* file, int64_t position, FileOrigin origin) {
    begin();
    int result = ops().seek(file, position, origin);
    return noted(result, result != 0);
}

int64_t fileTell(PlatformFile* file) {
    begin();
    int64_t position = ops().tell(file);
    return noted(position, position < 0);
}

uint32_t fileRead(PlatformFile* file, void* buffer, uint32_t size) {
    begin();
    uint32_t got = ops().read(file, buffer, size);
    // Asking for 100 bytes and getting 40 counts as failed, yet the reason stays 0 if the backend
    // left errno alone.
    return noted(got, got < size);
}

uint32_t fileReadAt(PlatformFile* file, int64_t position, void* buffer, uint32_t size) {
    begin();
    uint32_t got = ops().readAt(file, position, buffer, size);
    return noted(got, got < size);
}

uint32_t fileWrite(PlatformFile* file, const void* buffer, uint32_t size) {
    begin();
    uint32_t put = ops().write(file, buffer, size);
    return noted(put, put < size);
}

uint32_t fileWriteAt(PlatformFile* file, int64_t position, const void* buffer, uint32_t size) {
    begin();
    if (position < 0) {
        errno = EINVAL;
        // The reason must be in errno before this call, which copies it; 0u makes the template
        // return uint32_t.
        return noted(0u, true);
    }
    uint32_t put = ops().writeAt(file, position, buffer, size);
    return noted(put, put < size);
}

int fileTruncate(PlatformFile* file, int64_t size) {
    begin();
    int result = ops().truncate(file, size);
    return noted(result, result != 0);
}

void fileClose(PlatformFile* file) {
    // Records nothing, so the reason of a failed write can still be read after closing.
    if (file)
        ops().close(file);
}

PlatformFile* fileOpenReadShared(const char* path) {
    begin();
    PlatformFile* file = ops().openReadShared(path);
    return noted(file, !file);
}

int fileRename(const char* from, const char* to) {
    begin();
    int result = ops().rename(from, to);
    return noted(result, result != 0);
}

int fileFlush(PlatformFile* file) {
    begin();
    if (!file) {
        errno = EBADF;
        return noted(-1, true);
    }
    int result = ops().flush(file);
    return noted(result, result != 0);
}

bool fileIsFree(const char* path) {
    // A missing file also gives false; fileLastError then still holds this open's reason.
    PlatformFile* file = fileOpenRead(path);
    fileClose(file);
    return file != nullptr;
}
