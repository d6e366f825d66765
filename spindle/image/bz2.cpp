// BZ V2: a 16-byte header, then chunks of 16 blocks, each one bzip2 stream, back to back; the
// table file holds the compressed size of every chunk. A read keeps the chunk it decompressed,
// so the other blocks of that chunk cost a copy.
#include "spindle/image/codec.h"
#include "spindle/image/internal.h"

#include "platform/file.h"

#include <bzlib.h>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// A compressed chunk of ISO_BZ2_CHUNK_BLOCKS blocks is read into, and produced into, a buffer
// of this many bytes; a table entry larger than it is refused.
constexpr uint32_t ISO_BZ2_BUFFER_SIZE = 65536;
constexpr uint32_t ISO_BZ2_CHUNK_BLOCKS = 16;
// Every chunk is one bzip2 stream, and no bzip2 stream is shorter than 14 bytes (its header
// and the end-of-stream mark with the checksum).
constexpr uint32_t minimumStream = 14;

// The image's state. Opened: the index, the chunk held decoded, and the reader's buffers. Created:
// the blocks gathered for the next chunk and the buffer it is compressed into. The coder (one
// object with the arenas its allocator keeps) is made on first use.
struct Bz2State {
    uint64_t* index;
    int32_t chunkLsn; // the chunk held in `chunk`, -1 for none
    uint8_t* chunk;   // 16 * blocksize bytes
    CodecBzip2* bzip2;
    uint8_t compressed[ISO_BZ2_BUFFER_SIZE]; // read, or written
    // The decoded start of a chunk that mayHoldBZ2 looks into.
    uint8_t head[ISO_BZ2_CHUNK_BLOCKS * ISO_MAX_BLOCK_END];
};

void releaseBZ2(void* state) {
    auto* bz2 = static_cast<Bz2State*>(state);
    std::free(bz2->index);
    std::free(bz2->chunk);
    codecBzip2Destroy(bz2->bzip2);
    delete bz2;
}

CodecBzip2* coderOf(Bz2State* bz2) {
    if (!bz2->bzip2)
        bz2->bzip2 = codecBzip2Create();
    return bz2->bzip2;
}

uint32_t chunkCount(uint32_t blocks) {
    return blocks / ISO_BZ2_CHUNK_BLOCKS + (blocks % ISO_BZ2_CHUNK_BLOCKS != 0);
}

// Blocks in chunk `k`: 16, but the last chunk holds what remains.
uint32_t blocksInChunk(uint32_t blocks, uint32_t k) {
    uint32_t rest = blocks - k * ISO_BZ2_CHUNK_BLOCKS;
    return rest < ISO_BZ2_CHUNK_BLOCKS ? rest : ISO_BZ2_CHUNK_BLOCKS;
}

// A state with a chunk buffer for the record's geometry, holding no chunk yet.
Bz2State* makeState(IsoImage* image) {
    auto* bz2 = new (std::nothrow) Bz2State{};
    if (bz2) {
        isoRecordOf(image).state = bz2;
        bz2->chunkLsn = -1;
        bz2->chunk =
            static_cast<uint8_t*>(std::malloc(size_t(ISO_BZ2_CHUNK_BLOCKS) * image->blocksize));
    }
    if (!bz2 || !bz2->chunk) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return nullptr;
    }
    return bz2;
}

// Decompresses chunk `k` into the chunk buffer; on failure it holds no chunk.
int loadChunk(IsoImage* image, Bz2State* bz2, uint32_t lsn, uint32_t k) {
    if (k >= isoIndexCount(bz2->index)) {
        isoLog("chunk %d not in table\n", int(k));
        isoFail(image, IsoErrorCode::OutOfRange, "block %u: its chunk %u is not in the table", lsn,
                k);
        return -1;
    }
    uint64_t position = isoIndexPosition(bz2->index, k);
    uint64_t size = isoIndexSize(bz2->index, k);
    if (size > sizeof bz2->compressed) {
        isoLog("chunk %d: size %lld > %d\n", int(k), (long long)size, int(sizeof bz2->compressed));
        isoFail(image, IsoErrorCode::Damaged, "block %u: its chunk's table entry gives %llu bytes",
                lsn, (unsigned long long)size);
        return -1;
    }
    if (fileReadAt(isoFileOf(image), int64_t(position), bz2->compressed, uint32_t(size)) < size) {
        isoLog("error reading block!!\n");
        isoFail(image, IsoErrorCode::ReadFailed, "block %u: its chunk could not be read", lsn);
        return -1;
    }
    bz2->chunkLsn = -1;
    uint32_t expected = blocksInChunk(image->blocks, k) * image->blocksize;
    uint32_t produced = ISO_BZ2_CHUNK_BLOCKS * image->blocksize;
    int result =
        codecBzip2Decompress(coderOf(bz2), bz2->compressed, uint32_t(size), bz2->chunk, &produced);
    // A chunk that fails, or holds fewer blocks than it should, is not kept.
    if (result == BZ_OK && produced != expected)
        result = BZ_DATA_ERROR;
    if (result != BZ_OK) {
        isoLog("_isoReadBlockBZ2 %d, %d\n", int(lsn), int(image->blocksize));
        isoLog("%lld, %d\n", (long long)position, int(size));
        isoLog("error on BZ2: %d\n", result);
        isoFail(image, result == BZ_MEM_ERROR ? IsoErrorCode::OutOfMemory : IsoErrorCode::Damaged,
                "block %u: bzip2 data is damaged (%d)", lsn, result);
        return -1;
    }
    bz2->chunkLsn = int32_t(k);
    return 0;
}

// One entry per chunk that the table holds, at most ceil(blocks / 16); a table cut short with
// its image file (a compress that was stopped) gives an image whose later chunks cannot be
// read.
int openBZ2(IsoImage* image, const uint8_t* header) {
    if (isoReadContainerHeader(image, header) != 0 || !isoTableNameFits(image))
        return -1;
    Bz2State* bz2 = makeState(image);
    if (!bz2)
        return -1;
    return isoLoadSizeIndex(image, chunkCount(image->blocks), minimumStream, &bz2->index);
}

void factsBZ2(const IsoImage* image, IsoFormFacts* facts) {
    const auto* bz2 = isoStateOf<const Bz2State>(image);
    if (!bz2)
        return;
    if (bz2->index)
        facts->indexEntries = isoIndexCount(bz2->index);
    facts->heldUnit = bz2->chunkLsn;
}

int readBZ2(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    // LSN `blocks` passes the bound of isoReadBlock; in a last chunk of fewer than 16 blocks
    // its slot holds no block.
    uint32_t k = lsn / ISO_BZ2_CHUNK_BLOCKS;
    auto* bz2 = isoStateOf<Bz2State>(image);
    if (!bz2 || !bz2->index || !bz2->chunk || lsn >= image->blocks)
        return -1;
    if (int64_t(k) != bz2->chunkLsn && loadChunk(image, bz2, lsn, k) != 0)
        return -1;
    std::memset(buffer, 0, image->blockofs);
    std::memcpy(buffer + image->blockofs,
                bz2->chunk + size_t(lsn % ISO_BZ2_CHUNK_BLOCKS) * image->blocksize,
                image->blocksize);
    return 0;
}

int unitSpanBZ2(const IsoImage* image, uint32_t k, uint64_t* position, uint32_t* size) {
    const auto* bz2 = isoStateOf<const Bz2State>(image);
    if (!bz2 || !bz2->index || k >= chunkCount(image->blocks) || k >= isoIndexCount(bz2->index))
        return -1;
    uint64_t bytes = isoIndexSize(bz2->index, k);
    *position = isoIndexPosition(bz2->index, k);
    *size = bytes <= ISO_BZ2_BUFFER_SIZE ? uint32_t(bytes) : UINT32_MAX;
    return bytes <= ISO_BZ2_BUFFER_SIZE ? 0 : -1;
}

IsoDecoder* decoderCreateBZ2(const IsoImage*) {
    return isoAsDecoder(codecBzip2Create());
}

void decoderDestroyBZ2(IsoDecoder* state) {
    codecBzip2Destroy(isoDecoderState<CodecBzip2>(state));
}

int decodeBZ2(IsoDecoder* state, uint32_t, const uint8_t* in, uint32_t size, uint8_t* out,
              uint32_t outSize) {
    uint32_t produced = outSize;
    int result = codecBzip2Decompress(isoDecoderState<CodecBzip2>(state), in, size, out, &produced);
    // A chunk that fails, or holds fewer blocks than it should, is not handed on.
    return result == BZ_OK && produced != outSize ? BZ_DATA_ERROR : result;
}

// The chunk is decompressed only up to the bytes asked about, and not at all when it is the one
// held.
bool mayHoldBZ2(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes, uint32_t count) {
    uint32_t k = lsn / ISO_BZ2_CHUNK_BLOCKS;
    auto* bz2 = isoStateOf<Bz2State>(image);
    if (!bz2 || !bz2->index || !bz2->chunk || lsn >= image->blocks)
        return false; // the read fails at once, without a line
    uint32_t first = (lsn % ISO_BZ2_CHUNK_BLOCKS) * image->blocksize + at;
    if (int64_t(k) == bz2->chunkLsn)
        return std::memcmp(bz2->chunk + first, bytes, count) == 0;
    // Any trouble is left to the full read, which reports it as it always has.
    if (k >= isoIndexCount(bz2->index))
        return true;
    uint64_t position = isoIndexPosition(bz2->index, k);
    uint64_t size = isoIndexSize(bz2->index, k);
    if (size > sizeof bz2->compressed || uint64_t(first) + count > sizeof bz2->head ||
        fileReadAt(isoFileOf(image), int64_t(position), bz2->compressed, uint32_t(size)) < size)
        return true;
    if (codecBzip2DecompressPrefix(coderOf(bz2), bz2->compressed, uint32_t(size), bz2->head,
                                   first + count) != BZ_OK)
        return true;
    return std::memcmp(bz2->head + first, bytes, count) == 0;
}

// One level: the files stay byte-identical to the one-call function's.
IsoEncoder* encoderCreateBZ2(int) {
    return isoAsEncoder(codecBzip2Create());
}

void encoderDestroyBZ2(IsoEncoder* state) {
    codecBzip2Destroy(isoEncoderState<CodecBzip2>(state));
}

int encodeBZ2(IsoEncoder* state, const uint8_t* chunk, uint32_t size, uint8_t* out,
              uint32_t* outSize) {
    *outSize = ISO_BZ2_BUFFER_SIZE;
    return codecBzip2Compress(isoEncoderState<CodecBzip2>(state), chunk, size, out, outSize);
}

// The header, then a state with a chunk buffer of the new geometry.
int beginBZ2(IsoImage* image) {
    if (isoWriteContainerHeader(image) != 0)
        return -1;
    return makeState(image) ? 0 : -1;
}

// Gathers blocks in the chunk buffer; the last block of a chunk, or of the image, writes the
// chunk.
int storeBZ2(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    auto* bz2 = isoStateOf<Bz2State>(image);
    if (!bz2 || !bz2->chunk)
        return -1;
    uint32_t slot = lsn % ISO_BZ2_CHUNK_BLOCKS;
    std::memcpy(bz2->chunk + size_t(slot) * image->blocksize, buffer + image->blockofs,
                image->blocksize);
    uint32_t n = 0;
    if (lsn == image->blocks - 1)
        n = slot + 1;
    else if (slot == ISO_BZ2_CHUNK_BLOCKS - 1)
        n = ISO_BZ2_CHUNK_BLOCKS;
    else
        return 0;
    uint32_t size = ISO_BZ2_BUFFER_SIZE;
    int result =
        codecBzip2Compress(coderOf(bz2), bz2->chunk, n * image->blocksize, bz2->compressed, &size);
    if (result != BZ_OK) {
        isoLog("error on BZ2: %d\n", result);
        isoFail(image, IsoErrorCode::Refused, "block %u: bzip2 could not compress its chunk (%d)",
                lsn, result);
        return -1;
    }
    return isoAppendTableEntry(image, bz2->compressed, size);
}
} // namespace

const IsoForm isoFormBZ2 = {
    .flag = IMGF_BZ2,
    .name = "BZ V2",
    .key = "bz2",
    .detect = IsoDetect::Magic,
    .magic = "BZV2",
    .suffix = ".BZ2",
    .entryBytes = 4,
    .entryBlocks = ISO_BZ2_CHUNK_BLOCKS,
    .unitBlocks = ISO_BZ2_CHUNK_BLOCKS,
    .unitRoom = ISO_BZ2_BUFFER_SIZE,
    .open = openBZ2,
    .read = readBZ2,
    .mayHold = mayHoldBZ2,
    .release = releaseBZ2,
    .facts = factsBZ2,
    .begin = beginBZ2,
    .store = storeBZ2,
    .encoderCreate = encoderCreateBZ2,
    .encoderDestroy = encoderDestroyBZ2,
    .encode = encodeBZ2,
    .append = isoAppendTableEntry,
    .unitSpan = unitSpanBZ2,
    .decoderCreate = decoderCreateBZ2,
    .decoderDestroy = decoderDestroyBZ2,
    .decode = decodeBZ2,
    .appendUnits = isoAppendTableEntries,
};
