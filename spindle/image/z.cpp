// Z V1: whole 2352-byte raw sectors, each one zlib stream, found through a table file of 6-byte
// entries (32-bit position, 16-bit size) beside the headerless image file. Read only.
#include "spindle/image/codec.h"
#include "spindle/image/internal.h"

#include "platform/file.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <zlib.h>

namespace {
// A compressed sector is read into a buffer of this many bytes; a table entry larger than it is
// refused.
constexpr uint32_t ISO_Z_BUFFER_SIZE = 4708;
constexpr uint32_t entrySize = 6;
constexpr uint32_t sectorSize = 2352;
// The shortest zlib stream there is (header, an empty final block, checksum).
constexpr uint32_t minimumStream = 8;

// Entries of the table are held in windows of this many bytes; a window of zeros (a hole of a
// sparse table) is not kept.
constexpr uint32_t tableWindow = 4096 / entrySize * entrySize;

// The image's state: the table's entries as read (entry n at byte 6 * n) and the count served.
struct ZState {
    IsoHeldIndex entries;
    uint64_t kept;
};

void releaseZ(void* state) {
    auto* z = static_cast<ZState*>(state);
    isoHeldFree(z->entries);
    delete z;
}

// `blocks` is what the table file holds. Each sector is a zlib stream of its own, at least
// minimumStream bytes, written one after another into the image file, so the file holds at most
// length / minimumStream of them: entries beyond that many are not served (a read of them
// fails). Of those, only the windows of the table that are not zeros are kept in memory, so a
// sparse table (or one beside a sparse image file) takes what it holds on disk.
int loadTable(IsoImage* image, ZState* z) {
    image->blocks = 0;
    uint64_t length = 0;
    PlatformFile* file = isoOpenTable(image, &length);
    if (!file)
        return -1;
    uint64_t entries = length / entrySize < UINT32_MAX ? length / entrySize : UINT32_MAX;
    PlatformFile* imageFile = isoFileOf(image);
    int64_t imageLength = imageFile ? isoFileLength(imageFile) : 0;
    uint64_t room = imageLength > 0 ? uint64_t(imageLength) / minimumStream : 0;
    uint64_t kept = entries < room ? entries : room;
    int64_t arrived = isoLoadHeld(file, 0, kept * entrySize, tableWindow, &z->entries);
    fileClose(file);
    if (arrived < 0) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: no memory for a table of %llu entries",
                image->path, (unsigned long long)kept);
        return -1;
    }
    // A table that yields fewer bytes than its length gives the entries that arrived.
    uint64_t got = uint64_t(arrived) / entrySize;
    if (got < kept)
        entries = kept = got;
    z->kept = kept;
    image->blocks = uint32_t(entries);
    return 0;
}

// Known by its name alone: whole raw sectors at blockofs 0.
int openZ(IsoImage* image, const uint8_t*) {
    image->blocksize = sectorSize;
    if (!isoTableNameFits(image))
        return -1;
    auto* z = new (std::nothrow) ZState{};
    if (!z) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    isoRecordOf(image).state = z;
    // A table that does not load leaves no block to read, which the volume check then shows.
    if (loadTable(image, z) != 0) {
        isoReleaseState(image);
        image->blocks = 0;
    }
    return 0;
}

uint32_t unitBlocksOfZ(const IsoImage*) {
    return 1;
}

IsoUnitFault unitSpanZ(const IsoImage* image, uint32_t lsn, uint64_t* position, uint32_t* size) {
    const auto* z = isoStateOf<const ZState>(image);
    if (!z || lsn >= image->blocks)
        return IsoUnitFault::Past;
    if (lsn >= z->kept)
        return IsoUnitFault::Missing;
    // An entry in a window that was not kept reads as the zeros it holds.
    const uint8_t* entry = isoHeldAt(z->entries, uint64_t(lsn) * entrySize);
    *position = entry ? readLe32(entry) : 0;
    *size = entry ? readLe16(entry + 4) : 0;
    return *size <= ISO_Z_BUFFER_SIZE ? IsoUnitFault::None : IsoUnitFault::Unfit;
}

void factsZ(const IsoImage* image, IsoFormFacts* facts) {
    if (const auto* z = isoStateOf<const ZState>(image)) {
        facts->indexEntries = int64_t(z->kept);
        facts->indexHeld = int64_t(z->entries.held / entrySize);
    }
}

// The reader's lines for a sector the engine could not read.
void tellZ(IsoImage* image, const IsoUnitTrouble& trouble) {
    uint32_t lsn = trouble.lsn;
    switch (trouble.fault) {
        case IsoUnitFault::Past:
            isoFail(image, IsoErrorCode::OutOfRange, "block %u: the image has no table", lsn);
            break;
        case IsoUnitFault::Missing:
            isoFail(image, IsoErrorCode::OutOfRange, isoLine("block %d not in table\n", int(lsn)),
                    "block %u: not in the table", lsn);
            break;
        case IsoUnitFault::Unfit:
            isoFail(image, IsoErrorCode::Damaged,
                    isoLine("block %d: size %d > %d\n", int(lsn), int(trouble.size),
                            int(ISO_Z_BUFFER_SIZE)),
                    "block %u: its table entry gives %u bytes", lsn, trouble.size);
            break;
        case IsoUnitFault::Unread:
            isoFail(image, IsoErrorCode::ReadFailed, isoLine("error reading block!!\n"),
                    "block %u: its bytes end past the image file", lsn);
            break;
        case IsoUnitFault::Undecoded:
            isoLog("_isoReadBlockZ %d, %d\n", int(lsn), int(image->blocksize));
            isoLog("%lld, %d\n", (long long)trouble.position, int(trouble.size));
            isoFail(image,
                    trouble.result == Z_MEM_ERROR ? IsoErrorCode::OutOfMemory
                                                  : IsoErrorCode::Damaged,
                    isoLine("error on zlib: %d\n", trouble.result),
                    "block %u: zlib data is damaged (%d)", lsn, trouble.result);
            break;
        default:
            break;
    }
}
} // namespace

const IsoForm isoFormZ = {
    .flag = IMGF_Z,
    .name = "Z V1",
    .key = "z",
    .detect = IsoDetect::Name,
    .suffix = ".Z",
    .entryBytes = entrySize,
    .entryBlocks = 1,
    .open = openZ,
    .read = isoUnitRead,
    .release = releaseZ,
    .facts = factsZ,
    .unitSpan = unitSpanZ,
    .decoderCreate = isoZlibDecoderCreate,
    .decoderDestroy = isoZlibDecoderDestroy,
    .decode = isoZlibDecode,
    .tellUnit = tellZ,
    .unitBlocksOf = unitBlocksOfZ,
    .cutNameOnly = true,
};
