// Table files of the Z V1, Z V2 and BZ V2 containers: their name, opening one, building the
// index of a Z V2 or BZ V2 image from it, and appending an entry as a created image is
// written.
#include "platform/file.h"
#include "spindle/image/internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// The longest piece handed to one read call.
constexpr uint64_t readPiece = uint64_t(1) << 30;
// The table of the pair being replaced, put aside by the tool until the new container is in
// place (as long as ".table", so that it fits where a table name fits).
constexpr char ISO_PRIOR_SUFFIX[] = ".prior";
static_assert(sizeof ISO_PRIOR_SUFFIX == sizeof ISO_TABLE_SUFFIX);
} // namespace

bool isoTableName(const char* path, char (&out)[ISO_TABLE_NAME_SIZE]) {
    size_t length = std::strlen(path);
    if (length + sizeof ISO_TABLE_SUFFIX > sizeof out)
        return false;
    std::memcpy(out, path, length);
    std::memcpy(out + length, ISO_TABLE_SUFFIX, sizeof ISO_TABLE_SUFFIX);
    return true;
}

bool isoTableNameFits(const IsoImage* image) {
    char name[ISO_TABLE_NAME_SIZE];
    if (isoTableName(image->path, name))
        return true;
    isoFail(image, IsoErrorCode::PathTooLong, isoLine("Error loading %s\n", image->path),
            "%s: the path leaves no room for its table's name", image->path);
    return false;
}

uint64_t isoReadFully(PlatformFile* file, uint64_t position, uint8_t* out, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        uint32_t piece = uint32_t(size - done < readPiece ? size - done : readPiece);
        uint32_t got = fileReadAt(file, int64_t(position + done), out + done, piece);
        done += got;
        if (got < piece)
            break;
    }
    return done;
}

namespace {
// The table file of `image` under `suffix`, opened for reading with its length; none when it does
// not open, with the console line and the reason unless `quiet`.
PlatformFile* openTableNamed(const IsoImage* image, const char* suffix, uint64_t* length,
                             bool quiet) {
    *length = 0;
    char name[ISO_TABLE_NAME_SIZE];
    if (!isoTableName(image->path, name)) {
        if (!quiet) {
            isoFail(image, IsoErrorCode::PathTooLong,
                    isoLine("Error loading %s.table\n", image->path),
                    "%s: the path leaves no room for its table's name", image->path);
        }
        return nullptr;
    }
    std::memcpy(name + std::strlen(image->path), suffix, sizeof ISO_TABLE_SUFFIX);
    PlatformFile* file = isoOpenFileRead(name);
    if (!file) {
        if (!quiet) {
            isoFailOpen(image, name, true);
        }
        return nullptr;
    }
    int64_t bytes = isoFileLength(file);
    if (bytes < 0) {
        fileClose(file);
        if (!quiet)
            isoFail(image, IsoErrorCode::ReadFailed, "%s: its length cannot be learnt", name);
        return nullptr;
    }
    *length = uint64_t(bytes);
    return file;
}

int loadSizeIndexFrom(IsoImage* image, const char* suffix, uint32_t entries, uint32_t minimumEntry,
                      uint64_t** index, bool quiet);
} // namespace

PlatformFile* isoOpenTable(const IsoImage* image, uint64_t* length) {
    return openTableNamed(image, ISO_TABLE_SUFFIX, length, false);
}

// The bound: the entries are read only as far as the header admits and the table file holds,
// and each one must be a stream of at least `minimumEntry` bytes lying within the image file
// (no writer makes a shorter one, and the entries lie back to back from byte 16), so there
// are at most (image length - 16) / minimumEntry of them and the index of 8 bytes per entry
// is no larger than the image file. A table that breaks this cannot be the one written with
// the image file and is refused before anything is allocated for it.
//
// While the tool replaces a pair, the old table waits under the name with ".prior" until the
// new container is in place: a container that its ".table" does not match (or that has none)
// opens with that table when it matches, so that the name opens as the old pair or the new
// one at every instant, and after a replacement cut off by a crash.
int isoLoadSizeIndex(IsoImage* image, uint32_t entries, uint32_t minimumEntry, uint64_t** index) {
    if (loadSizeIndexFrom(image, ISO_TABLE_SUFFIX, entries, minimumEntry, index, false) == 0)
        return 0;
    IsoRecord& record = isoRecordOf(image);
    IsoErrorCode code = record.reason.code;
    if (loadSizeIndexFrom(image, ISO_PRIOR_SUFFIX, entries, minimumEntry, index, true) != 0)
        return -1;
    // The table aside matched: the reason the first one gave no longer holds.
    if (record.reason.code == code)
        record.reason.code = IsoErrorCode::None;
    return 0;
}

namespace {
int loadSizeIndexFrom(IsoImage* image, const char* suffix, uint32_t entries, uint32_t minimumEntry,
                      uint64_t** index, bool quiet) {
    *index = nullptr;
    uint64_t tableLength = 0;
    PlatformFile* table = openTableNamed(image, suffix, &tableLength, quiet);
    if (!table)
        return -1;
    PlatformFile* file = isoFileOf(image);
    int64_t imageLength = file ? isoFileLength(file) : -1;
    if (imageLength < 0) {
        fileClose(table);
        if (!quiet) {
            isoFail(image, IsoErrorCode::ReadFailed, isoLine("Error loading %s\n", image->path),
                    "%s: its length cannot be learnt", image->path);
        }
        return -1;
    }
    uint64_t wanted = tableLength / 4 < entries ? tableLength / 4 : entries;
    uint64_t room = uint64_t(imageLength) < ISO_CONTAINER_HEADER_SIZE
                        ? 0
                        : (uint64_t(imageLength) - ISO_CONTAINER_HEADER_SIZE) / minimumEntry;
    bool matches = wanted <= room;
    uint64_t* words = nullptr;
    if (matches) {
        words = static_cast<uint64_t*>(std::malloc((size_t(wanted) + 2) * sizeof(uint64_t)));
        if (!words) {
            fileClose(table);
            if (quiet)
                return -1;
            isoFail(image, IsoErrorCode::OutOfMemory, "%s: no memory for an index of %llu entries",
                    image->path, (unsigned long long)wanted);
            return -1;
        }
    }
    uint8_t window[4096];
    // Entries follow the 16-byte container header back to back.
    uint64_t position = ISO_CONTAINER_HEADER_SIZE;
    uint64_t count = 0;
    bool cutShort = false;
    while (matches && !cutShort && count < wanted) {
        uint64_t piece = wanted - count < sizeof window / 4 ? wanted - count : sizeof window / 4;
        uint32_t got = fileReadAt(table, int64_t(count * 4), window, uint32_t(piece * 4)) / 4;
        cutShort = got < piece;
        for (uint32_t n = 0; n < got && matches; ++n, ++count) {
            uint32_t size = readLe32(window + 4 * n);
            words[count + 1] = position;
            position += size;
            matches = size >= minimumEntry && position <= uint64_t(imageLength);
        }
    }
    fileClose(table);
    // A table read that falls short serves the entries that arrived; a whole one ends where
    // the image file ends, as the writer leaves it (complete, or stopped after any entry).
    if (matches && !cutShort && position != uint64_t(imageLength))
        matches = false;
    if (!matches) {
        std::free(words);
        if (!quiet) {
            isoFail(image, IsoErrorCode::TableMismatch,
                    isoLine("table does not match %s\n", image->path),
                    "%s: its table does not match it (another image's, or damaged)", image->path);
        }
        return -1;
    }
    words[0] = count;
    words[count + 1] = position;
    *index = words;
    return 0;
}
} // namespace

namespace {
// A write that fell short: of the image file's bytes (the console line says so), or of the
// table's entries.
int failWrite(IsoImage* image, const char* what, bool imageBytes = false) {
    if (imageBytes)
        isoFail(image, IsoErrorCode::WriteFailed, isoLine("error writing block!!\n"),
                "%s: the write of %s %s", image->path, what, isoWriteOutcome());
    else
        isoFail(image, IsoErrorCode::WriteFailed, "%s: the write of %s %s", image->path, what,
                isoWriteOutcome());
    return -1;
}
} // namespace

int isoAppendTableEntry(IsoImage* image, const uint8_t* data, uint32_t size) {
    IsoRecord& record = isoRecordOf(image);
    if (!record.file || !record.tableFile)
        return -1;
    uint8_t entry[4];
    writeLe32(entry, size);
    if (fileWrite(record.tableFile, entry, sizeof entry) < sizeof entry)
        return failWrite(image, "a table entry");
    if (fileWrite(record.file, data, size) < size)
        return failWrite(image, "a block", true);
    return 0;
}

int isoAppendTableEntries(IsoImage* image, const uint8_t* data, const uint32_t* sizes,
                          uint32_t count) {
    IsoRecord& record = isoRecordOf(image);
    if (!record.file || !record.tableFile)
        return -1;
    uint8_t entries[4 * 256];
    uint64_t total = 0;
    for (uint32_t first = 0; first < count; first += 256) {
        uint32_t n = count - first < 256 ? count - first : 256;
        for (uint32_t i = 0; i < n; ++i) {
            writeLe32(entries + 4 * i, sizes[first + i]);
            total += sizes[first + i];
        }
        if (fileWrite(record.tableFile, entries, 4 * n) < 4 * n)
            return failWrite(image, "the table entries");
    }
    for (uint64_t done = 0; done < total;) {
        uint32_t piece = total - done < 0x40000000 ? uint32_t(total - done) : 0x40000000;
        if (fileWrite(record.file, data + done, piece) < piece)
            return failWrite(image, "the blocks", true);
        done += piece;
    }
    return 0;
}

namespace {
// Sparse files are read in pieces of about this many bytes.
constexpr uint32_t heldPiece = 65536;

bool allZero(const uint8_t* bytes, size_t size) {
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

// Adds `size` bytes that start at `start` of the index: to the last run when they follow it,
// else as a new run. False when memory runs out.
bool holdBytes(IsoHeldIndex& index, uint64_t start, const uint8_t* bytes, size_t size) {
    IsoHeldRun* last = index.count ? &index.runs[index.count - 1] : nullptr;
    if (!last || last->start + last->length != start) {
        if (index.count == index.room) {
            size_t room = index.room ? index.room * 2 : 16;
            auto* runs =
                static_cast<IsoHeldRun*>(std::realloc(index.runs, room * sizeof(IsoHeldRun)));
            if (!runs)
                return false;
            index.runs = runs;
            index.room = room;
        }
        last = &index.runs[index.count++];
        *last = {start, 0, 0, nullptr};
    }
    if (last->length + size > last->room) {
        uint64_t room = last->room ? last->room * 2 : heldPiece;
        if (room < last->length + size)
            room = last->length + size;
        if (room > SIZE_MAX)
            return false;
        auto* grown = static_cast<uint8_t*>(std::realloc(last->bytes, size_t(room)));
        if (!grown)
            return false;
        last->bytes = grown;
        last->room = room;
    }
    std::memcpy(last->bytes + last->length, bytes, size);
    last->length += size;
    index.held += size;
    return true;
}

// The index of a sparse file: piece by piece, past the holes the system reports, keeping only
// the windows that are not all zeros.
int64_t loadSparse(PlatformFile* file, uint64_t position, uint64_t length, uint32_t window,
                   IsoHeldIndex& index) {
    uint32_t piece = heldPiece / window * window;
    if (piece == 0)
        piece = window;
    auto* scratch = static_cast<uint8_t*>(std::malloc(piece));
    if (!scratch)
        return -1;
    uint64_t done = 0;
    while (done < length) {
        // Whole windows of a hole are passed over without reading them.
        int64_t data = fileDataFrom(file, int64_t(position + done));
        if (data > int64_t(position + done)) {
            uint64_t skip = (uint64_t(data) - position - done) / window * window;
            if (skip > 0) {
                done = skip < length - done ? done + skip : length;
                continue;
            }
        }
        uint32_t want = uint32_t(length - done < piece ? length - done : piece);
        uint32_t got = fileReadAt(file, int64_t(position + done), scratch, want);
        for (uint32_t at = 0; at < got; at += window) {
            uint32_t size = got - at < window ? got - at : window;
            if (!allZero(scratch + at, size) && !holdBytes(index, done + at, scratch + at, size)) {
                std::free(scratch);
                return -1;
            }
        }
        done += got;
        if (got < want)
            break;
    }
    std::free(scratch);
    // What a run was given beyond its bytes goes back.
    for (size_t n = 0; n < index.count; ++n) {
        IsoHeldRun& run = index.runs[n];
        if (run.room > run.length)
            if (auto* fitted = static_cast<uint8_t*>(std::realloc(run.bytes, size_t(run.length)))) {
                run.bytes = fitted;
                run.room = run.length;
            }
    }
    return int64_t(done);
}
} // namespace

int64_t isoLoadHeld(PlatformFile* file, uint64_t position, uint64_t length, uint32_t window,
                    IsoHeldIndex* index) {
    *index = {};
    if (length == 0)
        return 0;
    if (window == 0)
        return -1;
    int64_t fileLength = isoFileLength(file);
    int64_t allocated = fileAllocatedBytes(file);
    int64_t result = -1;
    if (allocated >= 0 && fileLength > allocated) {
        result = loadSparse(file, position, length, window, *index);
    } else if (length <= SIZE_MAX) {
        auto* bytes = static_cast<uint8_t*>(std::malloc(size_t(length)));
        index->runs = static_cast<IsoHeldRun*>(std::malloc(sizeof(IsoHeldRun)));
        if (bytes && index->runs) {
            result = int64_t(isoReadFully(file, position, bytes, length));
            index->runs[0] = {0, uint64_t(result), length, bytes};
            index->count = index->room = 1;
            index->held = uint64_t(result);
            bytes = nullptr;
        }
        std::free(bytes);
    }
    if (result < 0)
        isoHeldFree(*index);
    return result;
}

const uint8_t* isoHeldAt(const IsoHeldIndex& index, uint64_t offset) {
    // The last run that starts at or before the offset.
    size_t low = 0, high = index.count;
    while (high - low > 1) {
        size_t middle = low + (high - low) / 2;
        if (index.runs[middle].start <= offset)
            low = middle;
        else
            high = middle;
    }
    if (index.count == 0)
        return nullptr;
    const IsoHeldRun& run = index.runs[low];
    return offset >= run.start && offset - run.start < run.length ? run.bytes + (offset - run.start)
                                                                  : nullptr;
}

void isoHeldFree(IsoHeldIndex& index) {
    for (size_t n = 0; n < index.count; ++n)
        std::free(index.runs[n].bytes);
    std::free(index.runs);
    index = {};
}
