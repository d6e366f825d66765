// BZ V2: a 16-byte header, then chunks of 16 blocks, each one bzip2 stream, back to back; the
// table file holds the compressed size of every chunk. A read keeps the chunk it decompressed,
// so the other blocks of that chunk cost a copy.
#include "spindle/iso/codec.h"
#include "spindle/iso/internal.h"

#include "platform/file.h"

#include <bzlib.h>
#include <cstdlib>
#include <cstring>

namespace {
// One reader and one store at a time (every call comes from the plug-in's calling thread).
uint8_t readBuffer[ISO_BZ2_BUFFER_SIZE];
uint8_t storeBuffer[ISO_BZ2_BUFFER_SIZE];
// The decoded start of a chunk that _isoBlockMayHoldBZ2 looks into.
uint8_t headBuffer[ISO_BZ2_CHUNK_BLOCKS * ISO_MAX_BLOCK_END];

uint32_t chunkCount(uint32_t blocks) {
    return blocks / ISO_BZ2_CHUNK_BLOCKS + (blocks % ISO_BZ2_CHUNK_BLOCKS != 0);
}

// Blocks in chunk `k`: 16, but the last chunk holds what remains.
uint32_t blocksInChunk(uint32_t blocks, uint32_t k) {
    uint32_t rest = blocks - k * ISO_BZ2_CHUNK_BLOCKS;
    return rest < ISO_BZ2_CHUNK_BLOCKS ? rest : ISO_BZ2_CHUNK_BLOCKS;
}

// A chunk buffer for the record's geometry, holding no chunk yet. One made for an earlier
// geometry is freed first, so it never serves the new one.
int makeChunkBuffer(IsoImage* image) {
    std::free(image->chunkBuffer);
    image->chunkLsn = -1;
    image->chunkBuffer =
        static_cast<uint8_t*>(std::malloc(size_t(ISO_BZ2_CHUNK_BLOCKS) * image->blocksize));
    return image->chunkBuffer ? 0 : -1;
}

// Decompresses chunk `k` into chunkBuffer; on failure chunkBuffer holds no chunk.
int loadChunk(IsoImage* image, uint32_t lsn, uint32_t k) {
    if (k >= isoIndexCount(image->index)) {
        isoLog("chunk %d not in table\n", int(k));
        return -1;
    }
    uint64_t position = isoIndexPosition(image->index, k);
    uint64_t size = isoIndexSize(image->index, k);
    if (size > sizeof readBuffer) {
        isoLog("chunk %d: size %lld > %d\n", int(k), (long long)size, int(sizeof readBuffer));
        return -1;
    }
    if (fileSeek(image->file, int64_t(position), FileOrigin::Start) != 0 ||
        fileRead(image->file, readBuffer, uint32_t(size)) < size) {
        isoLog("error reading block!!\n");
        return -1;
    }
    image->chunkLsn = -1;
    uint32_t expected = blocksInChunk(image->blocks, k) * image->blocksize;
    uint32_t produced = ISO_BZ2_CHUNK_BLOCKS * image->blocksize;
    int result = codecBzip2Decompress(codecSharedBzip2(), readBuffer, uint32_t(size),
                                      image->chunkBuffer, &produced);
    // A chunk that fails, or holds fewer blocks than it should, is not kept.
    if (result == BZ_OK && produced != expected)
        result = BZ_DATA_ERROR;
    if (result != BZ_OK) {
        isoLog("_isoReadBlockBZ2 %d, %d\n", int(lsn), int(image->blocksize));
        isoLog("%lld, %d\n", (long long)position, int(size));
        isoLog("error on BZ2: %d\n", result);
        return -1;
    }
    image->chunkLsn = int32_t(k);
    return 0;
}
} // namespace

// One entry per chunk that the table holds, at most ceil(blocks / 16); a table cut short with
// its image file (a compress that was stopped) gives an image whose later chunks cannot be
// read.
int isoLoadBZ2Table(IsoImage* image) {
    // Every chunk is one bzip2 stream, and no bzip2 stream is shorter than 14 bytes (its header
    // and the end-of-stream mark with the checksum).
    return isoLoadSizeIndex(image, chunkCount(image->blocks), 14);
}

int isoOpenBZ2(IsoImage* image, const uint8_t* header) {
    if (isoReadContainerHeader(image, header) != 0 || !isoTableNameFits(image->path) ||
        makeChunkBuffer(image) != 0)
        return -1;
    return isoLoadBZ2Table(image);
}

int _isoReadBlockBZ2(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    // LSN `blocks` passes the bound of isoReadBlock; in a last chunk of fewer than 16 blocks
    // its slot holds no block.
    uint32_t k = lsn / ISO_BZ2_CHUNK_BLOCKS;
    if (!image->index || !image->chunkBuffer || lsn >= image->blocks)
        return -1;
    if (int64_t(k) != image->chunkLsn && loadChunk(image, lsn, k) != 0)
        return -1;
    std::memset(buffer, 0, image->blockofs);
    std::memcpy(buffer + image->blockofs,
                image->chunkBuffer + size_t(lsn % ISO_BZ2_CHUNK_BLOCKS) * image->blocksize,
                image->blocksize);
    return 0;
}

int isoBZ2UnitSpan(const IsoImage* image, uint32_t k, uint64_t* position, uint32_t* size) {
    if (!image->index || k >= chunkCount(image->blocks) || k >= isoIndexCount(image->index))
        return -1;
    uint64_t bytes = isoIndexSize(image->index, k);
    *position = isoIndexPosition(image->index, k);
    *size = bytes <= ISO_BZ2_BUFFER_SIZE ? uint32_t(bytes) : UINT32_MAX;
    return bytes <= ISO_BZ2_BUFFER_SIZE ? 0 : -1;
}

void* isoBZ2DecoderCreate(const IsoImage*) {
    return codecBzip2Create();
}

void isoBZ2DecoderDestroy(void* state) {
    codecBzip2Destroy(static_cast<CodecBzip2*>(state));
}

int isoDecodeBZ2Chunk(void* state, uint32_t, const uint8_t* in, uint32_t size, uint8_t* out,
                      uint32_t outSize) {
    uint32_t produced = outSize;
    int result = codecBzip2Decompress(static_cast<CodecBzip2*>(state), in, size, out, &produced);
    // A chunk that fails, or holds fewer blocks than it should, is not handed on.
    return result == BZ_OK && produced != outSize ? BZ_DATA_ERROR : result;
}

bool _isoBlockMayHoldBZ2(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                         uint32_t count) {
    uint32_t k = lsn / ISO_BZ2_CHUNK_BLOCKS;
    if (!image->index || !image->chunkBuffer || lsn >= image->blocks)
        return false; // the read fails at once, without a line
    uint32_t first = (lsn % ISO_BZ2_CHUNK_BLOCKS) * image->blocksize + at;
    if (int64_t(k) == image->chunkLsn)
        return std::memcmp(image->chunkBuffer + first, bytes, count) == 0;
    // Any trouble is left to the full read, which reports it as it always has.
    if (k >= isoIndexCount(image->index))
        return true;
    uint64_t position = isoIndexPosition(image->index, k);
    uint64_t size = isoIndexSize(image->index, k);
    if (size > sizeof readBuffer || uint64_t(first) + count > sizeof headBuffer ||
        fileSeek(image->file, int64_t(position), FileOrigin::Start) != 0 ||
        fileRead(image->file, readBuffer, uint32_t(size)) < size)
        return true;
    if (codecBzip2DecompressPrefix(codecSharedBzip2(), readBuffer, uint32_t(size), headBuffer,
                                   first + count) != BZ_OK)
        return true;
    return std::memcmp(headBuffer + first, bytes, count) == 0;
}

// One level: the files stay byte-identical to the one-call function's.
void* isoBZ2EncoderCreate(int) {
    return codecBzip2Create();
}

void isoBZ2EncoderDestroy(void* state) {
    codecBzip2Destroy(static_cast<CodecBzip2*>(state));
}

int isoEncodeBZ2Chunk(void* state, const uint8_t* chunk, uint32_t size, uint8_t* out,
                      uint32_t* outSize) {
    *outSize = ISO_BZ2_BUFFER_SIZE;
    return codecBzip2Compress(static_cast<CodecBzip2*>(state), chunk, size, out, outSize);
}

// The header, then a chunk buffer of the new geometry. A buffer of an earlier geometry goes
// first, even when the header write fails.
int isoBeginBZ2(IsoImage* image) {
    std::free(image->chunkBuffer);
    image->chunkBuffer = nullptr;
    if (isoWriteContainerHeader(image) != 0)
        return -1;
    return makeChunkBuffer(image);
}

// Gathers blocks in chunkBuffer; the last block of a chunk, or of the image, writes the chunk.
int _isoStoreBlockBZ2(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    if (!image->chunkBuffer)
        return -1;
    uint32_t slot = lsn % ISO_BZ2_CHUNK_BLOCKS;
    std::memcpy(image->chunkBuffer + size_t(slot) * image->blocksize, buffer + image->blockofs,
                image->blocksize);
    uint32_t n = 0;
    if (lsn == image->blocks - 1)
        n = slot + 1;
    else if (slot == ISO_BZ2_CHUNK_BLOCKS - 1)
        n = ISO_BZ2_CHUNK_BLOCKS;
    else
        return 0;
    uint32_t size = 0;
    int result = isoEncodeBZ2Chunk(codecSharedBzip2(), image->chunkBuffer, n * image->blocksize,
                                   storeBuffer, &size);
    if (result != BZ_OK) {
        isoLog("error on BZ2: %d\n", result);
        return -1;
    }
    return isoAppendTableEntry(image, storeBuffer, size);
}
