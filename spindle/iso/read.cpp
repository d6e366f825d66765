// Reading blocks: the bound and the dispatch to each storage form's reader, the readers of
// plain and multi-part images, and the BCD address of a block.
#include "platform/file.h"
#include "spindle/iso/formats.h"

#include <cstdio>
#include <cstring>

namespace {
// Readers by storage form, tested in this order; the first whose flag is set reads. The last
// row, flag 0, reads plain single files. Containers come before IMGF_MULTI, which a container
// never carries.
struct BlockReader {
    uint32_t flag;
    int (*read)(IsoImage* image, uint32_t lsn, uint8_t* buffer);
};

constexpr BlockReader blockReaders[] = {
    {IMGF_Z, _isoReadBlockZ},         {IMGF_Z2, _isoReadBlockZ2},   {IMGF_DUMP, _isoReadBlockDump},
    {IMGF_MULTI, _isoReadBlockMulti}, {IMGF_BZ2, _isoReadBlockBZ2}, {0, _isoReadBlockPlain},
};

uint8_t toBcd(uint32_t value) {
    return uint8_t((value / 10) * 16 + value % 10);
}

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
        std::printf("read error %d\n", int(got));
        return -1;
    }
    return 0;
}
} // namespace

int isoReadBlock(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    if (lsn > image->blocks) {
        std::printf("isoReadBlock: %d > %d\n", int(lsn), int(image->blocks));
        return -1;
    }
    const BlockReader* reader = blockReaders;
    while (reader->flag != 0 && (image->flags & reader->flag) == 0)
        ++reader;
    if (reader->read(image, lsn, buffer) != 0)
        return -1;
    if (image->type == IMAGE_CD) {
        lsnToMsfBcd(lsn, buffer + 12);
        buffer[15] = 2;
    }
    return 0;
}

bool isoBlockMayHold(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                     uint32_t count) {
    if (lsn > image->blocks)
        return true; // the read fails with its line
    const BlockReader* reader = blockReaders;
    while (reader->flag != 0 && (image->flags & reader->flag) == 0)
        ++reader;
    if (reader->read != _isoReadBlockBZ2 || uint64_t(at) + count > image->blocksize)
        return true;
    return _isoBlockMayHoldBZ2(image, lsn, at, bytes, count);
}

int _isoReadBlockPlain(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    int64_t position = int64_t(lsn) * image->blocksize + image->offset;
    return readStoredBlock(image, image->file, position, buffer);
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

void lsnToMsfBcd(uint32_t lsn, uint8_t* msf) {
    // Each step keeps its low 8 bits, so past 99:59:74 the minutes byte runs on to A0, A1, ...
    uint32_t frames = lsn + 150;
    uint32_t m = (frames / 4500) & 0xFF;
    uint32_t rest = frames - 4500 * m;
    uint32_t s = (rest / 75) & 0xFF;
    uint32_t f = (rest - 75 * s) & 0xFF;
    msf[0] = toBcd(m);
    msf[1] = toBcd(s);
    msf[2] = toBcd(f);
}
