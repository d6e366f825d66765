// The read-ahead window of a block-indexed container (Z V2, CSO, ZSO): blocks lie back to back,
// so a read that follows the block read before takes the bytes of the blocks after it along in
// the same file read, and they are then served from the form's own window. A read elsewhere
// reads its own block alone.
#include "platform/file.h"
#include "spindle/image/internal.h"

#include <cstdlib>

int isoReadAheadMake(IsoReadAhead& window) {
    isoReadAheadFree(window);
    window.bytes = static_cast<uint8_t*>(std::malloc(ISO_READ_AHEAD_BYTES));
    return window.bytes ? 0 : -1;
}

void isoReadAheadFree(IsoReadAhead& window) {
    std::free(window.bytes);
    window = {};
}

const uint8_t* isoReadAhead(const IsoImage* image, IsoReadAhead& window, uint32_t lsn,
                            uint64_t position, uint32_t want, uint32_t need, uint64_t end) {
    bool sequential = window.lastValid && lsn == window.lastLsn + 1;
    window.lastValid = true;
    window.lastLsn = lsn;
    if (position >= window.start && position + want <= window.start + window.length)
        return window.bytes + (position - window.start);
    uint64_t length = want;
    if (sequential && end > position)
        length = end - position < ISO_READ_AHEAD_BYTES ? end - position : ISO_READ_AHEAD_BYTES;
    if (length < want)
        length = want;
    window.length = 0;
    if (position > uint64_t(INT64_MAX))
        return nullptr;
    uint32_t got = fileReadAt(isoFileOf(image), int64_t(position), window.bytes, uint32_t(length));
    if (got < need)
        return nullptr;
    window.start = position;
    window.length = got;
    return window.bytes;
}
