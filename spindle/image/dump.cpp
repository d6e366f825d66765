// Block dumps: the header, then records of a 4-byte LSN and `blocksize` stored bytes, in the
// order the blocks were stored. Loading reads every record's LSN and indexes the first record
// of each LSN, so a read costs one look-up and one read.
#include "platform/file.h"
#include "spindle/image/internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr int64_t headerBytes = 16;
// Past this many records the record numbers, and the index's words, would not fit 32 bits.
constexpr int64_t maxRecords = int64_t(1) << 30;
// Loading reads the records' LSNs through a window of this many bytes.
constexpr int64_t loadWindowBytes = 256 * 1024;

// The image's state. Opened: the index built at load, sorted: one word per LSN held, the LSN
// in the high half and its first record in the low half, found by a binary search. Created:
// set once a record written in part could not be cut back; the dump then takes no more
// records.
struct DumpState {
    uint64_t* words;
    uint64_t count;  // words held
    uint64_t room;   // words allocated
    int32_t records; // records loaded
    bool stopped;
};

void releaseDump(void* state) {
    auto* dump = static_cast<DumpState*>(state);
    std::free(dump->words);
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

// The index takes one word per distinct LSN, not per record: words are added in record order
// and, whenever the room is full, sorted and cut to the first record of each LSN, so a dump of
// repeated records (a sparse file reads as records of LSN 0) takes a few words. The room starts
// at what the file can hold: a record of an LSN other than 0 has a byte other than zero, which
// lies in the bytes the file has on disk, so a sparse file starts small; it doubles only when a
// sorting leaves it more than half full, up to one word per record.
constexpr uint64_t firstWords = 1024;

struct IndexBuild {
    DumpState* dump;
    uint64_t sorted; // words [0, sorted) are sorted, one per LSN
    uint64_t limit;  // one per record
};

uint32_t lsnOf(uint64_t word) {
    return uint32_t(word >> 32);
}

// Sorts the words added since the last sorting into the sorted ones, keeping the first record
// of each LSN (the smallest: words of one LSN sort by their record).
void sortIndex(IndexBuild& build) {
    DumpState* dump = build.dump;
    uint64_t* words = dump->words;
    std::sort(words + build.sorted, words + dump->count);
    std::inplace_merge(words, words + build.sorted, words + dump->count);
    uint64_t kept = 0;
    for (uint64_t n = 0; n < dump->count; ++n)
        if (kept == 0 || lsnOf(words[kept - 1]) != lsnOf(words[n]))
            words[kept++] = words[n];
    dump->count = build.sorted = kept;
}

// Gives the index room to change `words` to `room` words. False when it cannot be allocated.
bool resizeIndex(DumpState* dump, uint64_t room) {
    if (room == 0)
        room = 1;
    if (room > SIZE_MAX / sizeof(uint64_t))
        return false;
    auto* words =
        static_cast<uint64_t*>(std::realloc(dump->words, size_t(room) * sizeof(uint64_t)));
    if (!words)
        return false;
    dump->words = words;
    dump->room = room;
    return true;
}

// Adds `record` for `lsn`. False when the index has no room for it.
bool indexRecord(IndexBuild& build, uint32_t lsn, uint32_t record) {
    DumpState* dump = build.dump;
    if (dump->count == dump->room) {
        sortIndex(build);
        if (dump->count * 2 > dump->room && dump->room < build.limit) {
            uint64_t room = dump->room * 2 < build.limit ? dump->room * 2 : build.limit;
            if (!resizeIndex(dump, room))
                return false;
        }
        if (dump->count == dump->room)
            return false;
    }
    dump->words[dump->count++] = uint64_t(lsn) << 32 | record;
    return true;
}

// The first record that holds `lsn`, or -1.
int64_t findRecord(const DumpState* dump, uint32_t lsn) {
    const uint64_t* begin = dump->words;
    const uint64_t* end = begin + dump->count;
    const uint64_t* word = std::lower_bound(begin, end, uint64_t(lsn) << 32);
    return word != end && lsnOf(*word) == lsn ? int64_t(uint32_t(*word)) : -1;
}

// The records from `first` whose LSN lies wholly before `data`, where the file holds data again
// after a hole: `first` itself when there is none.
int64_t recordsBefore(int64_t data, int64_t first, int64_t record) {
    if (data < headerBytes + 4)
        return first;
    int64_t end = (data - headerBytes - 4) / record + 1;
    return end > first ? end : first;
}

int loadIndex(IsoImage* image, DumpState* dump) {
    dump->records = 0;
    PlatformFile* file = isoFileOf(image);
    int64_t size = isoFileLength(file);
    if (size < headerBytes)
        return size < 0 ? -1 : 0;
    int64_t record = recordBytes(image);
    int64_t count = (size - headerBytes) / record;
    if (count == 0)
        return 0;
    // On 32-bit Windows 2^30 records' LSNs alone would already not fit size_t.
    if (count > maxRecords || uint64_t(count) > SIZE_MAX / sizeof(uint32_t)) {
        isoFail(image, IsoErrorCode::OutOfMemory,
                isoLine("block dump of %lld records is too large\n", static_cast<long long>(count)),
                "%s: %lld records are too many to index", image->path,
                static_cast<long long>(count));
        return -1;
    }
    // The records the bytes on disk can hold, one more for each piece of 512 bytes a record may
    // straddle, and one for LSN 0.
    uint64_t room = uint64_t(count);
    int64_t allocated = fileAllocatedBytes(file);
    bool sparse = allocated >= 0 && allocated < size;
    if (sparse) {
        uint64_t holdable = uint64_t(allocated / record + allocated / 512 + 2);
        room = holdable < room ? holdable : room;
    }
    room = room > firstWords ? room : std::min<uint64_t>(firstWords, uint64_t(count));
    IndexBuild build{dump, 0, uint64_t(count)};
    // Where memory is short, the index starts smaller and grows as the LSNs need.
    while (!resizeIndex(dump, room))
        if ((room /= 2) < firstWords)
            return -1;

    // The LSNs are read a window of records at a time: one seek and one read for many
    // records instead of one of each per record. Records of LSN 0 after the first, and the
    // holes of a sparse file (records of LSN 0), are passed over.
    auto* window = static_cast<uint8_t*>(std::malloc(loadWindowBytes));
    if (!window)
        return -1;
    int result = 0;
    bool zeroSeen = false;
    for (int64_t i = 0; i < count && result == 0;) {
        int64_t skipTo =
            sparse ? std::min(count, recordsBefore(fileDataFrom(file, headerBytes + i * record), i,
                                                   record))
                   : i;
        if (skipTo > i) {
            if (!zeroSeen && !indexRecord(build, 0, uint32_t(i)))
                break;
            zeroSeen = true;
            i = skipTo;
            dump->records = int32_t(i);
            continue;
        }
        int64_t wanted = std::min<int64_t>((count - i - 1) * record + 4, loadWindowBytes);
        uint32_t got = fileReadAt(file, headerBytes + i * record, window, uint32_t(wanted));
        if (got < wanted)
            result = -1; // a short read ends the load; the LSNs that arrived stay served
        for (int64_t at = 0; at + 4 <= got && i < count; at += record, ++i) {
            uint32_t lsn = readLe32(window + at);
            if (lsn != 0 || !zeroSeen) {
                if (!indexRecord(build, lsn, uint32_t(i))) {
                    result = -1; // the LSNs indexed so far stay served
                    break;
                }
                zeroSeen = zeroSeen || lsn == 0;
            }
            dump->records = int32_t(i + 1);
        }
    }
    std::free(window);
    sortIndex(build);
    // The room the sorting freed goes back.
    if (dump->count < dump->room)
        resizeIndex(dump, dump->count);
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
    facts->records = dump ? dump->records : 0;
    facts->indexWords = dump && dump->words ? dump->room : 0;
    facts->indexHeld = dump ? int64_t(dump->count) : 0;
}

int readDump(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    std::memset(buffer, 0, image->blockofs);
    const auto* dump = isoStateOf<const DumpState>(image);
    int64_t record = dump && dump->words ? findRecord(dump, lsn) : -1;
    if (record < 0) {
        isoFail(image, IsoErrorCode::OutOfRange, isoLine("block %d not found in dump\n", int(lsn)),
                "block %u: not in the dump", lsn);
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
    isoFail(image, IsoErrorCode::WriteFailed, "block %u: the record's write %s", lsn,
            isoWriteOutcome());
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
