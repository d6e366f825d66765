// How the library opens the files it reads: exclusively (the drive, which holds its image for
// the whole session) or shared with other readers (the tool, whose runs may read one source at
// once).
#include "platform/file.h"
#include "spindle/image/internal.h"

#include <atomic>

namespace {
std::atomic<bool> sharedReads{false};
} // namespace

void isoSetSharedReads(bool shared) {
    sharedReads.store(shared, std::memory_order_relaxed);
}

PlatformFile* isoOpenFileRead(const char* path) {
    return sharedReads.load(std::memory_order_relaxed) ? fileOpenReadShared(path)
                                                       : fileOpenRead(path);
}
