// Block dumps: the header, then records of a 4-byte LSN and `blocksize` stored bytes, in the
// order the blocks were stored. Loading reads every record's LSN and indexes the first record
// of each LSN, so a read costs one look-up, one seek and one read.
#include "platform/file.h"
#include "spindle/iso/internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr int64_t headerBytes = 16;
// Past this many records the record numbers, and the index's slots, would not fit 32 bits.
constexpr int64_t maxRecords = int64_t(1) << 30;
// Loading reads the records' LSNs through a window of this many bytes.
constexpr int64_t loadWindowBytes = 256 * 1024;

// The image's state. Opened: the open-addressed table of (LSN, first record) built at load, so
// a read finds its record in constant time; each slot is record + 1 in the high half and the
// LSN in the low half, 0 for an empty slot; mask + 1 slots. Created: set once a record written
// in part could not be cut back; the dump then takes no more records.
struct DumpState {
    uint64_t* slots;
    uint32_t mask;
    int32_t count; // records loaded
    bool stopped;
};

void releaseDump(void* state) {
    auto* dump = static_cast<DumpState*>(state);
    std::free(dump->slots);
    delete dump;
}

DumpState* makeState(IsoImage* image) {
    auto* dump = new (std::nothrow) DumpState{};
    if (!dump)
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
    isoRecordOf(image).state = dump;
    return dump;
}

int64_t recordBytes(const IsoImage* image) {
    return int64_t(image->blocksize) + 4;
}

// Mixes every bit of the LSN into the low ones, so LSNs that differ only in their high bits
// (runs, strides of a power of two) still spread over the slots.
uint32_t slotOf(uint32_t lsn, uint32_t mask) {
    lsn ^= lsn >> 16;
    lsn *= 0x7FEB352Du;
    lsn ^= lsn >> 15;
    lsn *= 0x846CA68Bu;
    lsn ^= lsn >> 16;
    return lsn & mask;
}

// The index holds one slot per distinct LSN, not per record: it starts small and doubles
// while it is more than half full, so a dump of repeated records (a sparse file reads as
// records of LSN 0) takes a few slots. Its slots never take more than maxIndexPerByte bytes
// per byte of the dump file: a dump of tiny records (5 bytes for blocksize 1) stops doubling
// at that bound and fills further. Every record takes at least 5 bytes of the file, so the
// largest index within the bound, more than length / 4 slots, always keeps an empty slot,
// which ends every look-up.
constexpr uint64_t maxIndexPerByte = 4;
constexpr uint32_t firstSlots = 1024;

struct IndexBuild {
    DumpState* image;
    uint64_t slotLimit; // a power of two
    uint64_t used;
};

// An empty index of `slots` slots (a power of two). False when it cannot be allocated.
bool allocateIndex(DumpState* image, uint64_t slots) {
    image->slots = static_cast<uint64_t*>(std::calloc(size_t(slots), sizeof(uint64_t)));
    image->mask = uint32_t(slots - 1);
    return image->slots != nullptr;
}

// Room for one more LSN: the index doubles when it is more than half full and the doubled one
// stays within the limit. False when no slot may be taken (the larger index cannot be
// allocated, or one more would fill the last empty slot).
bool makeRoom(IndexBuild& build) {
    DumpState* image = build.image;
    uint64_t slots = uint64_t(image->mask) + 1;
    if ((build.used + 1) * 2 > slots && slots * 2 <= build.slotLimit) {
        uint64_t* old = image->slots;
        if (!allocateIndex(image, slots * 2)) {
            image->slots = old;
            image->mask = uint32_t(slots - 1);
            return false;
        }
        uint32_t mask = image->mask;
        for (uint64_t n = 0; n < slots; ++n) {
            if (old[n] == 0)
                continue;
            uint32_t slot = slotOf(uint32_t(old[n]), mask);
            while (image->slots[slot] != 0)
                slot = (slot + 1) & mask;
            image->slots[slot] = old[n];
        }
        std::free(old);
        slots *= 2;
    }
    return build.used + 1 < slots;
}

// Records `record` for `lsn` unless an earlier record holds it: the first one wins. False when
// the index has no room for a new LSN.
bool indexRecord(IndexBuild& build, uint32_t lsn, uint32_t record) {
    DumpState* image = build.image;
    uint32_t mask = image->mask;
    uint32_t slot = slotOf(lsn, mask);
    for (;; slot = (slot + 1) & mask) {
        uint64_t entry = image->slots[slot];
        if (entry == 0)
            break;
        if (uint32_t(entry) == lsn)
            return true;
    }
    if (!makeRoom(build))
        return false;
    // A doubled index places the LSN afresh.
    if (mask != image->mask) {
        mask = image->mask;
        slot = slotOf(lsn, mask);
        while (image->slots[slot] != 0)
            slot = (slot + 1) & mask;
    }
    image->slots[slot] = (uint64_t(record) + 1) << 32 | lsn;
    ++build.used;
    return true;
}

// The first record that holds `lsn`, or -1.
int64_t findRecord(const DumpState* image, uint32_t lsn) {
    if (!image->slots)
        return -1;
    uint32_t mask = image->mask;
    for (uint32_t slot = slotOf(lsn, mask);; slot = (slot + 1) & mask) {
        uint64_t entry = image->slots[slot];
        if (entry == 0)
            return -1;
        if (uint32_t(entry) == lsn)
            return int64_t(entry >> 32) - 1;
    }
}
int loadIndex(IsoImage* image, DumpState* dump) {
    dump->count = 0;
    PlatformFile* file = isoFileOf(image);
    int64_t size = isoFileLength(file);
    if (size < headerBytes)
        return size < 0 ? -1 : 0;
    int64_t count = (size - headerBytes) / recordBytes(image);
    if (count == 0)
        return 0;
    // On 32-bit Windows 2^30 records' LSNs alone would already not fit size_t.
    if (count > maxRecords || uint64_t(count) > SIZE_MAX / sizeof(uint32_t)) {
        isoLog("block dump of %lld records is too large\n", static_cast<long long>(count));
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: %lld records are too many to index",
                image->path, static_cast<long long>(count));
        return -1;
    }
    // The largest power of two within maxIndexPerByte bytes of index per byte of the file.
    uint64_t slotLimit = firstSlots;
    while (slotLimit * 2 * sizeof(uint64_t) <= maxIndexPerByte * uint64_t(size) &&
           slotLimit * 2 <= uint64_t(2) * maxRecords)
        slotLimit *= 2;
    IndexBuild build{dump, slotLimit, 0};
    if (!allocateIndex(dump, firstSlots))
        return -1;

    // The LSNs are read a window of records at a time: one seek and one read for many
    // records instead of one of each per record.
    auto* window = static_cast<uint8_t*>(std::malloc(loadWindowBytes));
    if (!window)
        return -1;
    int result = 0;
    int64_t record = recordBytes(image);
    for (int64_t i = 0; i < count && result == 0;) {
        int64_t wanted = std::min<int64_t>((count - i - 1) * record + 4, loadWindowBytes);
        uint32_t got = fileReadAt(file, headerBytes + i * record, window, uint32_t(wanted));
        if (got < wanted)
            result = -1; // a short read ends the load; the LSNs that arrived stay served
        for (int64_t at = 0; at + 4 <= got && i < count; at += record, ++i) {
            if (!indexRecord(build, readLe32(window + at), uint32_t(i))) {
                result = -1; // the LSNs indexed so far stay served
                break;
            }
            dump->count = int32_t(i + 1);
        }
    }
    std::free(window);
    return result;
}

int openDump(IsoImage* image, const uint8_t* header) {
    if (isoReadContainerHeader(image, header) != 0)
        return -1;
    DumpState* dump = makeState(image);
    if (!dump)
        return -1;
    // An index that does not load leaves the records that arrived, or none, to read.
    loadIndex(image, dump);
    return 0;
}

void factsDump(const IsoImage* image, IsoFormFacts* facts) {
    const auto* dump = isoStateOf<const DumpState>(image);
    facts->records = dump ? dump->count : 0;
    facts->indexSlots = dump && dump->slots ? uint64_t(dump->mask) + 1 : 0;
}

int readDump(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    std::memset(buffer, 0, image->blockofs);
    const auto* dump = isoStateOf<const DumpState>(image);
    int64_t record = dump && dump->slots ? findRecord(dump, lsn) : -1;
    if (record < 0) {
        isoLog("block %d not found in dump\n", int(lsn));
        isoFail(image, IsoErrorCode::OutOfRange, "block %u: not in the dump", lsn);
        return -1;
    }
    int64_t position = headerBytes + 4 + record * recordBytes(image);
    uint8_t* at = buffer + image->blockofs;
    if (fileReadAt(isoFileOf(image), position, at, image->blocksize) != image->blocksize) {
        isoFail(image, IsoErrorCode::ReadFailed, "block %u: its record could not be read", lsn);
        return -1;
    }
    return 0;
}

int beginDump(IsoImage* image) {
    if (isoWriteContainerHeader(image) != 0)
        return -1;
    return makeState(image) ? 0 : -1;
}

// A record is stored whole or not at all: one write of the LSN and the bytes, and a write that
// comes up short is cut back to the record's start, so every later record still lies at its
// place. When the cut fails the dump takes no more records: the partial one stays last, where
// loading ignores it.
int storeDump(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    uint8_t record[4 + ISO_MAX_BLOCK_END];
    auto* dump = isoStateOf<DumpState>(image);
    if (!dump || dump->stopped || !isoGeometryFits(image->blockofs, image->blocksize))
        return -1;
    PlatformFile* file = isoFileOf(image);
    int64_t start = fileTell(file);
    if (start < 0)
        return -1;
    writeLe32(record, lsn);
    std::memcpy(record + 4, buffer + image->blockofs, image->blocksize);
    uint32_t size = 4 + image->blocksize;
    if (fileWrite(file, record, size) == size)
        return 0;
    isoFail(image, IsoErrorCode::WriteFailed, "block %u: the record's write came up short", lsn);
    if (fileTruncate(file, start) != 0 || fileSeek(file, start, FileOrigin::Start) != 0) {
        dump->stopped = true;
        isoLog("block dump: record of block %d written in part; no more blocks are stored\n",
               int(lsn));
    }
    return -1;
}
} // namespace

const IsoForm isoFormDump = {
    .flag = IMGF_DUMP,
    .name = "block dump",
    .key = "dump",
    .detect = IsoDetect::Magic,
    .magic = "BDV2",
    .open = openDump,
    .read = readDump,
    .release = releaseDump,
    .facts = factsDump,
    .begin = beginDump,
    .store = storeDump,
};
