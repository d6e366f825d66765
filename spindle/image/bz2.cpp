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

// The image's state: the index of an opened image and what mayHoldBZ2 decodes into; a created
// one keeps none (the engine gathers and encodes its chunks), but has one once its header is
// written.
struct Bz2State {
    uint64_t* index;
    CodecBzip2* bzip2; // mayHoldBZ2's, made on first use
    uint8_t compressed[ISO_BZ2_BUFFER_SIZE];
    // The decoded start of a chunk that mayHoldBZ2 looks into.
    uint8_t head[ISO_BZ2_CHUNK_BLOCKS * ISO_MAX_BLOCK_END];
};

void releaseBZ2(void* state) {
    auto* bz2 = static_cast<Bz2State*>(state);
    std::free(bz2->index);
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

Bz2State* makeState(IsoImage* image) {
    auto* bz2 = new (std::nothrow) Bz2State{};
    if (!bz2) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return nullptr;
    }
    isoRecordOf(image).state = bz2;
    return bz2;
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
    facts->heldUnit = isoUnitHeldIndex(image);
}

uint32_t unitBlocksOfBZ2(const IsoImage*) {
    return ISO_BZ2_CHUNK_BLOCKS;
}

IsoUnitFault unitSpanBZ2(const IsoImage* image, uint32_t k, uint64_t* position, uint32_t* size) {
    const auto* bz2 = isoStateOf<const Bz2State>(image);
    if (!bz2 || !bz2->index || k >= chunkCount(image->blocks))
        return IsoUnitFault::Past;
    if (k >= isoIndexCount(bz2->index))
        return IsoUnitFault::Missing;
    uint64_t bytes = isoIndexSize(bz2->index, k);
    *position = isoIndexPosition(bz2->index, k);
    *size = bytes <= ISO_BZ2_BUFFER_SIZE ? uint32_t(bytes) : UINT32_MAX;
    return bytes <= ISO_BZ2_BUFFER_SIZE ? IsoUnitFault::None : IsoUnitFault::Unfit;
}

void tellBZ2(IsoImage* image, const IsoUnitTrouble& trouble) {
    uint32_t lsn = trouble.lsn, k = trouble.unit;
    switch (trouble.fault) {
        case IsoUnitFault::Missing:
            isoFail(image, IsoErrorCode::OutOfRange, isoLine("chunk %d not in table\n", int(k)),
                    "block %u: its chunk %u is not in the table", lsn, k);
            break;
        case IsoUnitFault::Unfit: {
            uint64_t size = isoIndexSize(isoStateOf<const Bz2State>(image)->index, k);
            isoFail(image, IsoErrorCode::Damaged,
                    isoLine("chunk %d: size %lld > %d\n", int(k), (long long)size,
                            int(ISO_BZ2_BUFFER_SIZE)),
                    "block %u: its chunk's table entry gives %llu bytes", lsn,
                    (unsigned long long)size);
            break;
        }
        case IsoUnitFault::Unread:
            isoFail(image, IsoErrorCode::ReadFailed, isoLine("error reading block!!\n"),
                    "block %u: its chunk could not be read", lsn);
            break;
        case IsoUnitFault::Undecoded:
            isoLog("_isoReadBlockBZ2 %d, %d\n", int(lsn), int(image->blocksize));
            isoLog("%lld, %d\n", (long long)trouble.position, int(trouble.size));
            isoFail(image,
                    trouble.result == BZ_MEM_ERROR ? IsoErrorCode::OutOfMemory
                                                   : IsoErrorCode::Damaged,
                    isoLine("error on BZ2: %d\n", trouble.result),
                    "block %u: bzip2 data is damaged (%d)", lsn, trouble.result);
            break;
        case IsoUnitFault::Unencoded:
            isoFail(image, IsoErrorCode::Refused, isoLine("error on BZ2: %d\n", trouble.result),
                    "block %u: bzip2 could not compress its chunk (%d)", lsn, trouble.result);
            break;
        default:
            break;
    }
}

// A decoder: the coder, and room for a whole chunk of the image's blocks, into which a last
// chunk of fewer blocks is decoded, so that one that holds more than it should is told as
// such.
struct Bz2Decoder {
    CodecBzip2* coder;
    uint32_t chunkBytes;
    uint8_t* whole; // made on first use
};

void decoderDestroyBZ2(IsoDecoder* state) {
    auto* decoder = isoDecoderState<Bz2Decoder>(state);
    if (!decoder)
        return;
    codecBzip2Destroy(decoder->coder);
    std::free(decoder->whole);
    delete decoder;
}

IsoDecoder* decoderCreateBZ2(const IsoImage* image) {
    auto* decoder = new (std::nothrow)
        Bz2Decoder{codecBzip2Create(), ISO_BZ2_CHUNK_BLOCKS * image->blocksize, nullptr};
    if (decoder && !decoder->coder) {
        decoderDestroyBZ2(isoAsDecoder(decoder));
        return nullptr;
    }
    return isoAsDecoder(decoder);
}

int decodeBZ2(IsoDecoder* state, uint32_t, const uint8_t* in, uint32_t size, uint8_t* out,
              uint32_t outSize) {
    auto* decoder = isoDecoderState<Bz2Decoder>(state);
    uint8_t* into = out;
    if (outSize < decoder->chunkBytes) {
        if (!decoder->whole)
            decoder->whole = static_cast<uint8_t*>(std::malloc(decoder->chunkBytes));
        if (!decoder->whole)
            return BZ_MEM_ERROR;
        into = decoder->whole;
    }
    uint32_t produced = decoder->chunkBytes > outSize ? decoder->chunkBytes : outSize;
    int result = codecBzip2Decompress(decoder->coder, in, size, into, &produced);
    // A chunk that fails, or holds fewer blocks than it should, is not handed on.
    if (result == BZ_OK && produced != outSize)
        return BZ_DATA_ERROR;
    if (result == BZ_OK && into != out)
        std::memcpy(out, into, outSize);
    return result;
}

// The chunk is decompressed only up to the bytes asked about, and not at all when it is the one
// held.
bool mayHoldBZ2(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes, uint32_t count) {
    uint32_t k = lsn / ISO_BZ2_CHUNK_BLOCKS;
    auto* bz2 = isoStateOf<Bz2State>(image);
    if (!bz2 || !bz2->index || lsn >= image->blocks)
        return false; // the read fails at once, without a line
    uint32_t first = (lsn % ISO_BZ2_CHUNK_BLOCKS) * image->blocksize + at;
    if (const uint8_t* chunk = isoUnitHeld(image, k))
        return std::memcmp(chunk + first, bytes, count) == 0;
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
IsoEncoder* encoderCreateBZ2(const IsoImage*) {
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

int beginBZ2(IsoImage* image) {
    if (isoWriteContainerHeader(image) != 0)
        return -1;
    return makeState(image) ? 0 : -1;
}

// Chunks of 16 blocks; a created image takes blocks once its header is written.
bool writeUnitOfBZ2(const IsoImage* target, uint32_t* blocks, uint32_t* room) {
    if (!isoStateOf<const Bz2State>(target))
        return false;
    *blocks = ISO_BZ2_CHUNK_BLOCKS;
    *room = ISO_BZ2_BUFFER_SIZE;
    return true;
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
    .open = openBZ2,
    .read = isoUnitRead,
    .mayHold = mayHoldBZ2,
    .release = releaseBZ2,
    .facts = factsBZ2,
    .begin = beginBZ2,
    .store = isoUnitStore,
    .encoderCreate = encoderCreateBZ2,
    .encoderDestroy = encoderDestroyBZ2,
    .encode = encodeBZ2,
    .append = isoAppendTableEntry,
    .unitSpan = unitSpanBZ2,
    .decoderCreate = decoderCreateBZ2,
    .decoderDestroy = decoderDestroyBZ2,
    .decode = decodeBZ2,
    .tellUnit = tellBZ2,
    .appendUnits = isoAppendTableEntries,
    .unitBlocksOf = unitBlocksOfBZ2,
    .writeUnitOf = writeUnitOfBZ2,
    .cutNameOnly = true,
};
