// Z V2: a 16-byte header, then each block as one zlib stream back to back; the table file holds
// the compressed size of every block, so positions follow from the sizes.
#include "spindle/iso/codec.h"
#include "spindle/iso/internal.h"

#include "platform/file.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace {
// One reader and one store at a time (every call comes from the plug-in's calling thread).
uint8_t storeBuffer[ISO_Z2_BUFFER_SIZE];

} // namespace

// One entry per block that the table holds, at most `blocks`; a table cut short with its image
// file (a compress that was stopped) gives an image whose later blocks cannot be read.
int isoLoadZ2Table(IsoImage* image) {
    // Every block is one zlib stream, and no zlib stream is shorter than 8 bytes.
    if (isoLoadSizeIndex(image, image->blocks, 8) != 0)
        return -1;
    return isoReadAheadMake(image);
}

int isoOpenZ2(IsoImage* image, const uint8_t* header) {
    if (isoReadContainerHeader(image, header) != 0 || !isoTableNameFits(image->path))
        return -1;
    return isoLoadZ2Table(image);
}

void* isoZlibDecoderCreate(const IsoImage*) {
    return codecInflaterCreate();
}

void isoZlibDecoderDestroy(void* state) {
    codecInflaterDestroy(static_cast<CodecInflater*>(state));
}

int isoDecodeZlibBlock(void* state, uint32_t, const uint8_t* in, uint32_t size, uint8_t* out,
                       uint32_t outSize) {
    uint32_t produced = outSize;
    int result = codecInflate(static_cast<CodecInflater*>(state), in, size, out, &produced);
    // A stream that fails, or gives less than a whole block, is not handed on as a block.
    return result == Z_OK && produced != outSize ? Z_DATA_ERROR : result;
}

int isoZ2UnitSpan(const IsoImage* image, uint32_t lsn, uint64_t* position, uint32_t* size) {
    if (!image->index || lsn >= image->blocks || lsn >= isoIndexCount(image->index))
        return -1;
    uint64_t bytes = isoIndexSize(image->index, lsn);
    *position = isoIndexPosition(image->index, lsn);
    *size = bytes <= ISO_Z2_BUFFER_SIZE ? uint32_t(bytes) : UINT32_MAX;
    return bytes <= ISO_Z2_BUFFER_SIZE ? 0 : -1;
}

int _isoReadBlockZ2(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    if (!image->index || !image->readAhead.bytes || lsn >= image->blocks)
        return -1;
    if (lsn >= isoIndexCount(image->index)) {
        isoLog("block %d not in table\n", int(lsn));
        return -1;
    }
    uint64_t position = isoIndexPosition(image->index, lsn);
    uint64_t size = isoIndexSize(image->index, lsn);
    if (size > ISO_Z2_BUFFER_SIZE) {
        isoLog("block %d: size %lld > %d\n", int(lsn), (long long)size, int(ISO_Z2_BUFFER_SIZE));
        return -1;
    }
    std::memset(buffer, 0, image->blockofs);
    uint64_t end = isoIndexPosition(image->index, isoIndexCount(image->index));
    const uint8_t* compressed =
        isoReadAhead(image, lsn, position, uint32_t(size), uint32_t(size), end);
    if (!compressed) {
        isoLog("error reading block!!\n");
        return -1;
    }
    int result = isoDecodeZlibBlock(codecSharedInflater(), lsn, compressed, uint32_t(size),
                                    buffer + image->blockofs, image->blocksize);
    if (result != Z_OK) {
        isoLog("_isoReadBlockZ2 %d, %d\n", int(lsn), int(image->blocksize));
        isoLog("%lld, %d\n", (long long)position, int(size));
        isoLog("error on zlib: %d\n", result);
        return -1;
    }
    return 0;
}

// One level: the files stay byte-identical to the one-call function's.
void* isoZ2EncoderCreate(int) {
    return codecDeflaterCreate();
}

void isoZ2EncoderDestroy(void* state) {
    codecDeflaterDestroy(static_cast<CodecDeflater*>(state));
}

int isoEncodeZ2Block(void* state, const uint8_t* block, uint32_t size, uint8_t* out,
                     uint32_t* outSize) {
    *outSize = ISO_Z2_BUFFER_SIZE;
    return codecDeflate(static_cast<CodecDeflater*>(state), block, size, out, outSize);
}

int isoBeginZ2(IsoImage* image) {
    return isoWriteContainerHeader(image);
}

int _isoStoreBlockZ2(IsoImage* image, uint32_t, const uint8_t* buffer) {
    uint32_t size = 0;
    if (isoEncodeZ2Block(codecSharedDeflater(), buffer + image->blockofs, image->blocksize,
                         storeBuffer, &size) != Z_OK)
        return -1;
    return isoAppendTableEntry(image, storeBuffer, size);
}
