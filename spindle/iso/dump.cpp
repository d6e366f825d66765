// Block dumps: the header, then records of a 4-byte LSN and `blocksize` stored bytes, in the
// order the blocks were stored. Loading reads every record's LSN and indexes the first record
// of each LSN, so a read costs one look-up, one seek and one read.
#include "platform/file.h"
#include "spindle/iso/internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int64_t headerBytes = 16;
// Past this many records the record numbers, and the index's slots, would not fit 32 bits.
constexpr int64_t maxRecords = int64_t(1) << 30;
// Loading reads the records' LSNs through a window of this many bytes.
constexpr int64_t loadWindowBytes = 256 * 1024;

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
    IsoImage* image;
    uint64_t slotLimit; // a power of two
    uint64_t used;
};

// An empty index of `slots` slots (a power of two). False when it cannot be allocated.
bool allocateIndex(IsoImage* image, uint64_t slots) {
    image->dumpIndex = static_cast<uint64_t*>(std::calloc(size_t(slots), sizeof(uint64_t)));
    image->dumpIndexMask = uint32_t(slots - 1);
    return image->dumpIndex != nullptr;
}

// Room for one more LSN: the index doubles when it is more than half full and the doubled one
// stays within the limit. False when no slot may be taken (the larger index cannot be
// allocated, or one more would fill the last empty slot).
bool makeRoom(IndexBuild& build) {
    IsoImage* image = build.image;
    uint64_t slots = uint64_t(image->dumpIndexMask) + 1;
    if ((build.used + 1) * 2 > slots && slots * 2 <= build.slotLimit) {
        uint64_t* old = image->dumpIndex;
        if (!allocateIndex(image, slots * 2)) {
            image->dumpIndex = old;
            image->dumpIndexMask = uint32_t(slots - 1);
            return false;
        }
        uint32_t mask = image->dumpIndexMask;
        for (uint64_t n = 0; n < slots; ++n) {
            if (old[n] == 0)
                continue;
            uint32_t slot = slotOf(uint32_t(old[n]), mask);
            while (image->dumpIndex[slot] != 0)
                slot = (slot + 1) & mask;
            image->dumpIndex[slot] = old[n];
        }
        std::free(old);
        slots *= 2;
    }
    return build.used + 1 < slots;
}

// Records `record` for `lsn` unless an earlier record holds it: the first one wins. False when
// the index has no room for a new LSN.
bool indexRecord(IndexBuild& build, uint32_t lsn, uint32_t record) {
    IsoImage* image = build.image;
    uint32_t mask = image->dumpIndexMask;
    uint32_t slot = slotOf(lsn, mask);
    for (;; slot = (slot + 1) & mask) {
        uint64_t entry = image->dumpIndex[slot];
        if (entry == 0)
            break;
        if (uint32_t(entry) == lsn)
            return true;
    }
    if (!makeRoom(build))
        return false;
    // A doubled index places the LSN afresh.
    if (mask != image->dumpIndexMask) {
        mask = image->dumpIndexMask;
        slot = slotOf(lsn, mask);
        while (image->dumpIndex[slot] != 0)
            slot = (slot + 1) & mask;
    }
    image->dumpIndex[slot] = (uint64_t(record) + 1) << 32 | lsn;
    ++build.used;
    return true;
}

// The first record that holds `lsn`, or -1.
int64_t findRecord(const IsoImage* image, uint32_t lsn) {
    if (!image->dumpIndex)
        return -1;
    uint32_t mask = image->dumpIndexMask;
    for (uint32_t slot = slotOf(lsn, mask);; slot = (slot + 1) & mask) {
        uint64_t entry = image->dumpIndex[slot];
        if (entry == 0)
            return -1;
        if (uint32_t(entry) == lsn)
            return int64_t(entry >> 32) - 1;
    }
}
} // namespace

int isoLoadDumpIndex(IsoImage* image) {
    image->dumpCount = 0;
    if (fileSeek(image->file, 0, FileOrigin::End) != 0)
        return -1;
    int64_t size = fileTell(image->file);
    if (size < headerBytes)
        return size < 0 ? -1 : 0;
    int64_t count = (size - headerBytes) / recordBytes(image);
    if (count == 0)
        return 0;
    // On 32-bit Windows 2^30 records' LSNs alone would already not fit size_t.
    if (count > maxRecords || uint64_t(count) > SIZE_MAX / sizeof(uint32_t)) {
        isoLog("block dump of %lld records is too large\n", static_cast<long long>(count));
        return -1;
    }
    // The largest power of two within maxIndexPerByte bytes of index per byte of the file.
    uint64_t slotLimit = firstSlots;
    while (slotLimit * 2 * sizeof(uint64_t) <= maxIndexPerByte * uint64_t(size) &&
           slotLimit * 2 <= uint64_t(2) * maxRecords)
        slotLimit *= 2;
    IndexBuild build{image, slotLimit, 0};
    if (!allocateIndex(image, firstSlots))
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
        uint32_t got = 0;
        if (fileSeek(image->file, headerBytes + i * record, FileOrigin::Start) == 0)
            got = fileRead(image->file, window, uint32_t(wanted));
        if (got < wanted)
            result = -1; // a short read ends the load; the LSNs that arrived stay served
        for (int64_t at = 0; at + 4 <= got && i < count; at += record, ++i) {
            if (!indexRecord(build, readLe32(window + at), uint32_t(i))) {
                result = -1; // the LSNs indexed so far stay served
                break;
            }
            image->dumpCount = int32_t(i + 1);
        }
    }
    std::free(window);
    return result;
}

int isoOpenDump(IsoImage* image, const uint8_t* header) {
    if (isoReadContainerHeader(image, header) != 0)
        return -1;
    // An index that does not load leaves the records that arrived, or none, to read.
    isoLoadDumpIndex(image);
    return 0;
}

int _isoReadBlockDump(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    std::memset(buffer, 0, image->blockofs);
    int64_t record = findRecord(image, lsn);
    if (record < 0) {
        isoLog("block %d not found in dump\n", int(lsn));
        return -1;
    }
    int64_t position = headerBytes + 4 + record * recordBytes(image);
    if (fileSeek(image->file, position, FileOrigin::Start) != 0)
        return -1;
    uint8_t* at = buffer + image->blockofs;
    return fileRead(image->file, at, image->blocksize) == image->blocksize ? 0 : -1;
}

int isoBeginDump(IsoImage* image) {
    return isoWriteContainerHeader(image);
}

// A record is stored whole or not at all: one write of the LSN and the bytes, and a write that
// comes up short is cut back to the record's start, so every later record still lies at its
// place. When the cut fails the dump takes no more records: the partial one stays last, where
// loading ignores it.
int _isoStoreBlockDump(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    uint8_t record[4 + ISO_MAX_BLOCK_END];
    if (image->dumpStopped || !isoGeometryFits(image->blockofs, image->blocksize))
        return -1;
    int64_t start = fileTell(image->file);
    if (start < 0)
        return -1;
    writeLe32(record, lsn);
    std::memcpy(record + 4, buffer + image->blockofs, image->blocksize);
    uint32_t size = 4 + image->blocksize;
    if (fileWrite(image->file, record, size) == size)
        return 0;
    if (fileTruncate(image->file, start) != 0 ||
        fileSeek(image->file, start, FileOrigin::Start) != 0) {
        image->dumpStopped = 1;
        isoLog("block dump: record of block %d written in part; no more blocks are stored\n",
               int(lsn));
    }
    return -1;
}
