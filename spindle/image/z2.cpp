// Z V2: a 16-byte header, then each block as one zlib stream back to back; the table file holds
// the compressed size of every block, so positions follow from the sizes.
#include "spindle/image/codec.h"
#include "spindle/image/internal.h"

#include "platform/file.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <zlib.h>

namespace {
// A compressed block is read into, and produced into, a buffer of this many bytes; a table entry
// larger than it is refused.
constexpr uint32_t ISO_Z2_BUFFER_SIZE = 16384;
// Every block is one zlib stream, and no zlib stream is shorter than 8 bytes.
constexpr uint32_t minimumStream = 8;

// The image's state: the index of an opened image; a created one keeps none (the engine
// gathers and encodes its blocks), but has one once its header is written.
struct Z2State {
    uint64_t* index;
};

void releaseZ2(void* state) {
    auto* z2 = static_cast<Z2State*>(state);
    std::free(z2->index);
    delete z2;
}

Z2State* makeState(IsoImage* image) {
    auto* z2 = new (std::nothrow) Z2State{};
    if (!z2)
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
    isoRecordOf(image).state = z2;
    return z2;
}

// One entry per block that the table holds, at most `blocks`; a table cut short with its image
// file (a compress that was stopped) gives an image whose later blocks cannot be read.
int openZ2(IsoImage* image, const uint8_t* header) {
    if (isoReadContainerHeader(image, header) != 0 || !isoTableNameFits(image))
        return -1;
    Z2State* z2 = makeState(image);
    if (!z2 || isoLoadSizeIndex(image, image->blocks, minimumStream, &z2->index) != 0)
        return -1;
    return 0;
}

void factsZ2(const IsoImage* image, IsoFormFacts* facts) {
    const auto* z2 = isoStateOf<const Z2State>(image);
    if (z2 && z2->index)
        facts->indexEntries = isoIndexCount(z2->index);
}

uint32_t unitBlocksOfZ2(const IsoImage*) {
    return 1;
}

IsoUnitFault unitSpanZ2(const IsoImage* image, uint32_t lsn, uint64_t* position, uint32_t* size) {
    const auto* z2 = isoStateOf<const Z2State>(image);
    if (!z2 || !z2->index || lsn >= image->blocks)
        return IsoUnitFault::Past;
    if (lsn >= isoIndexCount(z2->index))
        return IsoUnitFault::Missing;
    uint64_t bytes = isoIndexSize(z2->index, lsn);
    *position = isoIndexPosition(z2->index, lsn);
    *size = bytes <= ISO_Z2_BUFFER_SIZE ? uint32_t(bytes) : UINT32_MAX;
    return bytes <= ISO_Z2_BUFFER_SIZE ? IsoUnitFault::None : IsoUnitFault::Unfit;
}

uint64_t unitsEndZ2(const IsoImage* image) {
    const auto* z2 = isoStateOf<const Z2State>(image);
    return z2 && z2->index ? isoIndexPosition(z2->index, isoIndexCount(z2->index)) : 0;
}

void tellZ2(IsoImage* image, const IsoUnitTrouble& trouble) {
    uint32_t lsn = trouble.lsn;
    switch (trouble.fault) {
        case IsoUnitFault::Missing:
            isoFail(image, IsoErrorCode::OutOfRange, isoLine("block %d not in table\n", int(lsn)),
                    "block %u: not in the table", lsn);
            break;
        case IsoUnitFault::Unfit: {
            uint64_t size = isoIndexSize(isoStateOf<const Z2State>(image)->index, lsn);
            isoFail(image, IsoErrorCode::Damaged,
                    isoLine("block %d: size %lld > %d\n", int(lsn), (long long)size,
                            int(ISO_Z2_BUFFER_SIZE)),
                    "block %u: its table entry gives %llu bytes", lsn, (unsigned long long)size);
            break;
        }
        case IsoUnitFault::Unread:
            isoFail(image, IsoErrorCode::ReadFailed, isoLine("error reading block!!\n"),
                    "block %u: its bytes could not be read", lsn);
            break;
        case IsoUnitFault::Undecoded:
            isoLog("_isoReadBlockZ2 %d, %d\n", int(lsn), int(image->blocksize));
            isoLog("%lld, %d\n", (long long)trouble.position, int(trouble.size));
            isoFail(image,
                    trouble.result == Z_MEM_ERROR ? IsoErrorCode::OutOfMemory
                                                  : IsoErrorCode::Damaged,
                    isoLine("error on zlib: %d\n", trouble.result),
                    "block %u: zlib data is damaged (%d)", lsn, trouble.result);
            break;
        case IsoUnitFault::Unencoded:
            isoFail(image, IsoErrorCode::Refused, "block %u: zlib could not compress it (%d)", lsn,
                    trouble.result);
            break;
        default:
            break;
    }
}

// One level: the files stay byte-identical to the one-call function's.
IsoEncoder* encoderCreateZ2(const IsoImage*) {
    return isoAsEncoder(codecDeflaterCreate());
}

void encoderDestroyZ2(IsoEncoder* state) {
    codecDeflaterDestroy(isoEncoderState<CodecDeflater>(state));
}

int encodeZ2(IsoEncoder* state, const uint8_t* block, uint32_t size, uint8_t* out,
             uint32_t* outSize) {
    *outSize = ISO_Z2_BUFFER_SIZE;
    return codecDeflate(isoEncoderState<CodecDeflater>(state), block, size, out, outSize);
}

int beginZ2(IsoImage* image) {
    if (isoWriteContainerHeader(image) != 0)
        return -1;
    return makeState(image) ? 0 : -1;
}

// One block to a unit; a created image takes blocks once its header is written.
bool writeUnitOfZ2(const IsoImage* target, uint32_t* blocks, uint32_t* room) {
    if (!isoStateOf<const Z2State>(target))
        return false;
    *blocks = 1;
    *room = ISO_Z2_BUFFER_SIZE;
    return true;
}
} // namespace

const IsoForm isoFormZ2 = {
    .flag = IMGF_Z2,
    .name = "Z V2",
    .key = "z2",
    .detect = IsoDetect::Magic,
    .magic = "Z V2",
    .suffix = ".Z2",
    .entryBytes = 4,
    .entryBlocks = 1,
    .open = openZ2,
    .read = isoUnitRead,
    .release = releaseZ2,
    .facts = factsZ2,
    .begin = beginZ2,
    .store = isoUnitStore,
    .encoderCreate = encoderCreateZ2,
    .encoderDestroy = encoderDestroyZ2,
    .encode = encodeZ2,
    .append = isoAppendTableEntry,
    .unitSpan = unitSpanZ2,
    .decoderCreate = isoZlibDecoderCreate,
    .decoderDestroy = isoZlibDecoderDestroy,
    .decode = isoZlibDecode,
    .unitsEnd = unitsEndZ2,
    .tellUnit = tellZ2,
    .appendUnits = isoAppendTableEntries,
    .unitBlocksOf = unitBlocksOfZ2,
    .writeUnitOf = writeUnitOfZ2,
    .cutNameOnly = true,
};
