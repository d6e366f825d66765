// Z V2: a 16-byte header, then each block as one zlib stream back to back; the table file holds
// the compressed size of every block, so positions follow from the sizes.
#include "spindle/iso/codec.h"
#include "spindle/iso/formats.h"

#include "platform/file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace {
// One reader and one store at a time (every call comes from the plug-in's calling thread).
uint8_t storeBuffer[ISO_Z2_BUFFER_SIZE];

// Blocks lie back to back, so a read that follows the block read before takes the compressed
// bytes of the blocks after it along in the same file read; they are then served from memory.
// A read elsewhere reads its own block alone. The window belongs to one record; loading a
// table starts afresh, so a record made later at the same address never sees it.
constexpr uint32_t readAheadBytes = 4 * ISO_Z2_BUFFER_SIZE;
uint8_t readAhead[readAheadBytes];

struct ReadWindow {
    const IsoImage* image; // whose bytes readAhead holds; none for none
    uint64_t start;        // file position of readAhead[0]
    uint32_t length;
    const IsoImage* lastImage; // the block read last, to recognise sequential reading
    uint32_t lastLsn;
};
ReadWindow window;

// The `size` compressed bytes of block `lsn` at `position`, or none when they do not arrive.
const uint8_t* compressedBlock(IsoImage* image, uint32_t lsn, uint64_t position, uint32_t size) {
    bool sequential = window.lastImage == image && lsn == window.lastLsn + 1;
    window.lastImage = image;
    window.lastLsn = lsn;
    if (window.image == image && position >= window.start &&
        position + size <= window.start + window.length)
        return readAhead + (position - window.start);
    uint64_t want = size;
    if (sequential) {
        uint64_t end = codecIndexPosition(image->index, codecIndexCount(image->index));
        want = end - position < readAheadBytes ? end - position : readAheadBytes;
        if (want < size)
            want = size;
    }
    window.image = nullptr;
    if (fileSeek(image->file, int64_t(position), FileOrigin::Start) != 0)
        return nullptr;
    uint32_t got = fileRead(image->file, readAhead, uint32_t(want));
    if (got < size)
        return nullptr;
    window.image = image;
    window.start = position;
    window.length = got;
    return readAhead;
}
} // namespace

// One entry per block that the table holds, at most `blocks`; a table cut short (a compress
// that was stopped) gives an image whose later blocks cannot be read.
int isoLoadZ2Table(IsoImage* image) {
    uint64_t size = 0;
    uint8_t* table = codecLoadTable(image->path, uint64_t(image->blocks) * 4, &size);
    if (!table)
        return -1;
    image->index = codecBuildIndex(table, uint32_t(size / 4));
    std::free(table);
    window = {};
    return image->index ? 0 : -1;
}

int _isoReadBlockZ2(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    if (!image->index || lsn >= image->blocks)
        return -1;
    if (lsn >= codecIndexCount(image->index)) {
        std::printf("block %d not in table\n", int(lsn));
        return -1;
    }
    uint64_t position = codecIndexPosition(image->index, lsn);
    uint64_t size = codecIndexSize(image->index, lsn);
    if (size > ISO_Z2_BUFFER_SIZE) {
        std::printf("block %d: size %lld > %d\n", int(lsn), (long long)size,
                    int(ISO_Z2_BUFFER_SIZE));
        return -1;
    }
    std::memset(buffer, 0, image->blockofs);
    const uint8_t* compressed = compressedBlock(image, lsn, position, uint32_t(size));
    if (!compressed) {
        std::printf("error reading block!!\n");
        return -1;
    }
    uint32_t produced = image->blocksize;
    int result = codecInflate(codecSharedInflater(), compressed, uint32_t(size),
                              buffer + image->blockofs, &produced);
    // A stream that fails, or gives less than a whole block, is not handed on as a block.
    if (result == Z_OK && produced != image->blocksize)
        result = Z_DATA_ERROR;
    if (result != Z_OK) {
        std::printf("_isoReadBlockZ2 %d, %d\n", int(lsn), int(image->blocksize));
        std::printf("%lld, %d\n", (long long)position, int(size));
        std::printf("error on zlib: %d\n", result);
        return -1;
    }
    return 0;
}

int isoEncodeZ2Block(CodecDeflater* deflater, const uint8_t* block, uint32_t size, uint8_t* out,
                     uint32_t* outSize) {
    *outSize = ISO_Z2_BUFFER_SIZE;
    return codecDeflate(deflater, block, size, out, outSize);
}

int isoAppendZ2Block(IsoImage* image, const uint8_t* data, uint32_t size) {
    return codecAppendEntry(image, data, size);
}

int _isoStoreBlockZ2(IsoImage* image, const uint8_t* buffer) {
    uint32_t size = 0;
    if (isoEncodeZ2Block(codecSharedDeflater(), buffer + image->blockofs, image->blocksize,
                         storeBuffer, &size) != Z_OK)
        return -1;
    return isoAppendZ2Block(image, storeBuffer, size);
}
