// Plain single files and multi-part images: blocks of `blocksize` bytes from byte `offset` of
// each file, read and written in place.
#include "platform/file.h"
#include "spindle/iso/internal.h"

#include <cstring>

namespace {
// Reads the block that starts at byte `position` of `file` into `buffer` at `blockofs`, after
// clearing the bytes before it. A block that starts before the file's start (a negative
// offset) is read with the missing leading bytes as zero, the file's bytes in their places.
int readStoredBlock(const IsoImage* image, PlatformFile* file, int64_t position, uint8_t* buffer) {
    uint8_t* at = buffer + image->blockofs;
    uint32_t size = image->blocksize;
    std::memset(buffer, 0, image->blockofs);
    if (position < 0) {
        uint32_t missing = -position < int64_t(size) ? uint32_t(-position) : size;
        std::memset(at, 0, missing);
        at += missing;
        size -= missing;
        position = 0;
    }
    uint32_t got = 0;
    if (fileSeek(file, position, FileOrigin::Start) == 0)
        got = fileRead(file, at, size);
    if (got < size) {
        isoLog("read error %d\n", int(got));
        return -1;
    }
    return 0;
}
} // namespace

int _isoReadBlockPlain(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    int64_t position = int64_t(lsn) * image->blocksize + image->offset;
    return readStoredBlock(image, image->file, position, buffer);
}

int _isoStoreBlockPlain(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    int64_t position = int64_t(lsn) * image->blocksize + image->offset;
    if (fileSeek(image->file, position, FileOrigin::Start) != 0)
        return -1;
    uint32_t written = fileWrite(image->file, buffer + image->blockofs, image->blocksize);
    return written == image->blocksize ? 0 : -1;
}

// A plain image whose name ends in I00 is the first of up to eight part files I00 to I07: the
// first file is closed and the parts opened in turn, the geometry found in the first holding
// for every part. -1 when part 0 does not open or a part's length cannot be learnt.
int isoOpenParts(IsoImage* image, const uint8_t*) {
    size_t length = std::strlen(image->path);
    if (length <= 3 || !isoEndsWith(image->path, length, "I00"))
        return 0;
    fileClose(image->file);
    image->file = nullptr;
    image->flags |= IMGF_MULTI;
    image->blocks = 0;

    char name[ISO_PATH_SIZE];
    std::memcpy(name, image->path, sizeof name);
    size_t last = length - 1;
    for (int i = 0; i < ISO_MAX_PARTS; ++i) {
        name[last] = char('0' + i);
        PlatformFile* file = isoOpenFileRead(name);
        if (!file)
            break;
        IsoPart& part = image->parts[i];
        part.file = file;
        int64_t partLength = isoFileLength(file);
        if (partLength < 0) {
            isoLog("Error loading %s\n", name);
            return -1;
        }
        part.firstLsn = image->blocks;
        image->blocks += isoCountBlocks(partLength, image->offset, image->blocksize);
        part.lastLsn = image->blocks - 1;
    }
    return image->parts[0].file ? 0 : -1;
}

int _isoReadBlockMulti(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    for (const IsoPart& part : image->parts) {
        // Counted modulo 2^32, so a part without blocks (lastLsn = firstLsn - 1) holds none.
        uint32_t partBlocks = part.lastLsn + 1 - part.firstLsn;
        if (!part.file || lsn - part.firstLsn >= partBlocks)
            continue;
        int64_t position = int64_t(lsn - part.firstLsn) * image->blocksize + image->offset;
        return readStoredBlock(image, part.file, position, buffer);
    }
    return -1;
}
