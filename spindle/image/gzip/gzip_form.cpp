// gzip images: a gzip file of one member or several whose expanded bytes are a plain image
// (with the plain image's geometry detection), served block by block at random through an
// index of access points (gzip_index.h). The index is built in one pass on the first open and
// kept beside the image as NAME.gz.index, with the gzip file's length and modification time so
// that a stale one is rebuilt; where that file cannot be written it is kept in memory. A read
// inflates one access point's span and checks its CRC-32, and holds the span for the reads
// that follow. A created image is written by the unit engine and gzip_write.cpp.
#include "platform/file.h"
#include "spindle/image/gzip/gzip_index.h"
#include "spindle/image/gzip/gzip_write.h"
#include "spindle/image/internal.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr char indexSuffix[] = ".index";
constexpr char temporarySuffix[] = ".index.new";
constexpr size_t indexNameSize = ISO_PATH_SIZE + sizeof temporarySuffix;
// An index file longer than this is no index of ours.
constexpr int64_t largestIndexFile = int64_t(256) << 20;
// Building the index of a file at least this long tells its progress.
constexpr uint64_t progressFrom = uint64_t(64) << 20;

struct GzipState {
    GzipIndex index;
    uint64_t fileBytes = 0;
    int64_t written = 0;
    bool known = false;  // the file's modification time is known: the index file may be used
    bool loaded = false; // the index came from the index file
    bool kept = false;   // the index file holds the index
    GzipSpanReader* reader = nullptr;
    uint8_t* span = nullptr; // the expanded bytes of point spanPoint's span
    uint64_t spanRoom = 0;
    int64_t spanPoint = -1;
    GzipWriter* writer = nullptr; // a created image's
};

void releaseGzip(void* state) {
    auto* gz = static_cast<GzipState*>(state);
    gzipWriterFree(gz->writer);
    gzipSpanReaderFree(gz->reader);
    std::free(gz->span);
    delete gz;
}

void nameOf(const IsoImage* image, const char* suffix, char (&name)[indexNameSize]) {
    std::snprintf(name, sizeof name, "%s%s", image->path, suffix);
}

// The index file's index, when it is one of this very file: its every field checked.
bool loadIndexFile(const IsoImage* image, GzipState* gz) {
    char name[indexNameSize];
    nameOf(image, indexSuffix, name);
    if (fileKindOf(name) != FileKind::Regular)
        return false;
    PlatformFile* file = isoOpenFileRead(name);
    if (!file)
        return false;
    int64_t length = isoFileLength(file);
    bool good = false;
    if (length > 0 && length <= largestIndexFile) {
        auto* bytes = static_cast<uint8_t*>(std::malloc(size_t(length)));
        if (bytes && isoReadFully(file, 0, bytes, uint64_t(length)) == uint64_t(length))
            good = gzipParseIndex(bytes, size_t(length), gz->fileBytes, &gz->index) &&
                   gz->index.written == gz->written;
        std::free(bytes);
    }
    fileClose(file);
    if (!good)
        gz->index = GzipIndex{};
    return good;
}

// Writes the index file whole under a temporary name, then puts it in place. False when the
// folder does not take it; nothing is left behind then.
bool writeIndexFile(const IsoImage* image, const GzipState* gz) {
    std::vector<uint8_t> bytes;
    try {
        bytes = gzipIndexBytes(gz->index);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (bytes.size() > UINT32_MAX)
        return false;
    char name[indexNameSize], temporary[indexNameSize];
    nameOf(image, indexSuffix, name);
    nameOf(image, temporarySuffix, temporary);
    PlatformFile* file = fileCreateReplace(temporary);
    if (!file)
        return false;
    uint32_t size = uint32_t(bytes.size());
    bool good = fileWrite(file, bytes.data(), size) == size && fileFlush(file) == 0;
    fileClose(file);
    if (good && fileRename(temporary, name) == 0)
        return true;
    fileRemove(temporary);
    return false;
}

// The caller's progress of long opens (isoSetOpenProgress): a setting of the process.
std::atomic<IsoOpenProgress> openProgress{nullptr};
std::atomic<void*> openProgressContext{nullptr};

struct Progress {
    const IsoImage* image;
    IsoOpenProgress tell;
    void* context;
};

void tellProgress(void* context, uint64_t done, uint64_t total) {
    const auto* progress = static_cast<const Progress*>(context);
    isoLog("gzip index of %s: %" PRIu64 " of %" PRIu64 " MiB\r", progress->image->path, done >> 20,
           total >> 20);
    if (progress->tell)
        progress->tell(progress->context, progress->image->path, done, total);
}

// Builds the index from the stream and keeps it in the index file where it can. -1 with the
// reason kept when the file is no gzip file or memory runs out.
int buildIndex(IsoImage* image, GzipState* gz) {
    gz->loaded = false;
    isoLog("gzip index of %s: building\n", image->path);
    Progress progress{image, openProgress.load(), openProgressContext.load()};
    bool tell = gz->fileBytes >= progressFrom;
    if (tell)
        tellProgress(&progress, 0, gz->fileBytes);
    int built = gzipBuildIndex(isoFileOf(image), gz->fileBytes, &gz->index,
                               tell ? tellProgress : nullptr, &progress);
    if (tell)
        tellProgress(&progress, gz->fileBytes, gz->fileBytes);
    if (built == -1) {
        isoFail(image, IsoErrorCode::BadHeader, isoLine("Error loading %s\n", image->path),
                "%s: not a gzip file", image->path);
        return -1;
    }
    if (built != 0) {
        isoFail(image, IsoErrorCode::OutOfMemory, isoLine("Error loading %s\n", image->path),
                "%s: out of memory for its gzip index", image->path);
        return -1;
    }
    gz->index.written = gz->written;
    gz->kept = gz->known && writeIndexFile(image, gz);
    if (!gz->kept) {
        char name[indexNameSize];
        nameOf(image, indexSuffix, name);
        isoLog("gzip index of %s: kept in memory, %s cannot be written\n", image->path, name);
    }
    return 0;
}

// The block that holds the damaged byte, for the image's geometry; -1 for none (or one before
// block 0).
int64_t damagedBlock(const IsoImage* image, const GzipState* gz) {
    if (gz->index.damage == GzipDamage::None)
        return -1;
    int64_t at = int64_t(gz->index.damageAt) - image->offset;
    return at < 0 ? -1 : at / image->blocksize;
}

// The span of point `point` in memory. 0; 1 when the index was rebuilt from the stream (its
// points changed: the caller looks again); -1 with the reason kept for block `lsn`.
int holdSpan(IsoImage* image, GzipState* gz, size_t point, uint32_t lsn) {
    if (gz->spanPoint == int64_t(point))
        return 0;
    const GzipIndex& index = gz->index;
    const GzipPoint& from = index.points[point];
    uint64_t end = point + 1 < index.points.size()
                       ? std::min(index.points[point + 1].out + GZIP_SPAN_TAIL, index.size)
                       : index.size;
    uint64_t length = end - from.out;
    gz->spanPoint = -1;
    if (length > gz->spanRoom) {
        if (length > SIZE_MAX) {
            isoFail(image, IsoErrorCode::OutOfMemory, "block %u: its gzip span is too long", lsn);
            return -1;
        }
        auto* room = static_cast<uint8_t*>(std::realloc(gz->span, size_t(length)));
        if (!room) {
            isoFail(image, IsoErrorCode::OutOfMemory, "block %u: out of memory", lsn);
            return -1;
        }
        gz->span = room;
        gz->spanRoom = length;
    }
    if (!gz->reader)
        gz->reader = gzipSpanReaderNew(isoFileOf(image), gz->fileBytes);
    if (!gz->reader) {
        isoFail(image, IsoErrorCode::OutOfMemory, "block %u: out of memory", lsn);
        return -1;
    }
    int inflated = gzipInflateSpan(gz->reader, from, gz->span, length);
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t at = 0; inflated == 0 && at < length;) {
        uInt piece = uInt(std::min<uint64_t>(length - at, 1u << 30));
        crc = crc32(crc, gz->span + at, piece);
        at += piece;
    }
    if (inflated == 0 && uint32_t(crc) == from.crc) {
        gz->spanPoint = int64_t(point);
        return 0;
    }
    if (inflated == -2) {
        isoFail(image, IsoErrorCode::OutOfMemory, "block %u: out of memory", lsn);
        return -1;
    }
    // The stream does not give what the index recorded: an index read from its file is not
    // trusted further but built again from the stream, once. The geometry stays as opened.
    if (gz->loaded) {
        isoLog("gzip index of %s: does not match the stream\n", image->path);
        if (buildIndex(image, gz) == 0)
            return 1;
    }
    isoFail(image, IsoErrorCode::Damaged,
            isoLine("gzip: block %u: the stream does not give the bytes of its index\n", lsn),
            "block %u: the gzip stream does not give the bytes its index recorded", lsn);
    return -1;
}

int readGzip(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    auto* gz = isoStateOf<GzipState>(image);
    std::memset(buffer, 0, image->blockofs);
    uint8_t* at = buffer + image->blockofs;
    uint32_t size = image->blocksize;
    int64_t start = int64_t(lsn) * image->blocksize + image->offset;
    // The damaged block fails; where the stream gave out, every block after it too (a probe's
    // block 16 among them).
    GzipDamage damage = gz->index.damage;
    bool gaveOut =
        damage == GzipDamage::Cut || damage == GzipDamage::Data || damage == GzipDamage::Header;
    if (damagedBlock(image, gz) == int64_t(lsn) ||
        (gaveOut && start + int64_t(size) > int64_t(gz->index.damageAt))) {
        const char* what = gzipDamageText(gz->index.damage);
        isoFail(image, IsoErrorCode::Damaged, isoLine("gzip: block %u: %s\n", lsn, what),
                "block %u: %s", lsn, what);
        return -1;
    }
    if (start < 0) {
        uint32_t missing = -start < int64_t(size) ? uint32_t(-start) : size;
        std::memset(at, 0, missing);
        at += missing;
        size -= missing;
        start = 0;
    }
    uint64_t position = uint64_t(start);
    if (position > gz->index.size || gz->index.size - position < size) {
        uint64_t held = position < gz->index.size ? gz->index.size - position : 0;
        isoFail(image, IsoErrorCode::OutOfRange, "block %u: %" PRIu64 " of its %u bytes expand",
                lsn, held, size);
        return -1;
    }
    while (size > 0) {
        const std::vector<GzipPoint>& points = gz->index.points;
        auto after =
            std::upper_bound(points.begin(), points.end(), position,
                             [](uint64_t value, const GzipPoint& p) { return value < p.out; });
        size_t point = size_t(after - points.begin()) - 1;
        int held = holdSpan(image, gz, point, lsn);
        if (held < 0)
            return -1;
        if (held > 0) // the index was built again: the read starts over with it, once
            return readGzip(image, lsn, buffer);
        uint64_t spanStart = points[point].out;
        uint64_t offset = position - spanStart;
        uint64_t room = gz->index.size - spanStart;
        if (point + 1 < points.size())
            room = std::min(points[point + 1].out + GZIP_SPAN_TAIL, gz->index.size) - spanStart;
        if (offset >= room) {
            isoFail(image, IsoErrorCode::Damaged, "block %u: no gzip span holds it", lsn);
            return -1;
        }
        uint32_t piece = uint32_t(std::min<uint64_t>(size, room - offset));
        std::memcpy(at, gz->span + offset, piece);
        at += piece;
        size -= piece;
        position += piece;
    }
    return 0;
}

// The plain geometries probed over the expanded bytes, as open.cpp probes a plain file; a
// damaged block 16 refuses the image.
int probeGeometry(IsoImage* image, GzipState* gz) {
    image->blocks = 16;
    for (const IsoProbeRow& row : isoProbeRows) {
        image->blocksize = row.blocksize;
        image->offset = row.offset;
        image->blockofs = row.blockofs;
        int volume = isoCheckVolume(image);
        if (volume == 1)
            break;
        if (volume < 0 && isoError(image).code == IsoErrorCode::Damaged)
            return -1;
    }
    if (image->type == IMAGE_NONE) {
        image->offset = 0;
        image->blocksize = 2352;
        image->blockofs = 0;
        image->type = IMAGE_AUDIO;
    }
    image->blocks = isoCountBlocks(int64_t(std::min<uint64_t>(gz->index.size, INT64_MAX)),
                                   image->offset, image->blocksize);
    int64_t damaged = damagedBlock(image, gz);
    if (damaged >= int64_t(image->blocks) && damaged < int64_t(UINT32_MAX))
        image->blocks = uint32_t(damaged + 1);
    return 0;
}

int openGzip(IsoImage* image, const uint8_t*) {
    auto* gz = new (std::nothrow) GzipState{};
    if (!gz) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    isoRecordOf(image).state = gz;
    int64_t length = isoFileLength(isoFileOf(image));
    if (length < 0) {
        isoFail(image, IsoErrorCode::ReadFailed, isoLine("Error loading %s\n", image->path),
                "%s: its length cannot be learnt", image->path);
        return -1;
    }
    gz->fileBytes = uint64_t(length);
    FileIdentity identity;
    gz->known = isoFileIdentity(image, &identity) == 0;
    gz->written = gz->known ? identity.written : 0;
    gz->loaded = gz->known && loadIndexFile(image, gz);
    gz->kept = gz->loaded;
    if (!gz->loaded && buildIndex(image, gz) != 0)
        return -1;
    return probeGeometry(image, gz);
}

// Bytes of the expansion that no block holds (a header before block 0, a last partial block):
// a decompression or a hash of the blocks does not take them.
uint64_t unheldOf(const IsoImage* image, const GzipState* gz) {
    int64_t stored = int64_t(std::min<uint64_t>(gz->index.size, INT64_MAX)) - image->offset;
    uint64_t unheld = image->offset > 0 ? uint64_t(image->offset) : 0;
    if (stored > 0 && gz->index.damage == GzipDamage::None && image->blocksize > 0)
        unheld += uint64_t(stored) % image->blocksize;
    return unheld;
}

void factsGzip(const IsoImage* image, IsoFormFacts* facts) {
    const auto* gz = isoStateOf<const GzipState>(image);
    facts->indexEntries = gz ? int64_t(gz->index.points.size()) : 0;
    facts->heldUnit = gz ? gz->spanPoint : -1;
    if (gz) {
        // The expansion's bytes before block 0, and after the last whole block where the
        // expansion is whole.
        IsoStoredFile& stored = facts->stored[0];
        stored.bytes = gz->index.size;
        stored.header = image->offset > 0 ? uint64_t(image->offset) : 0;
        stored.heldEnd = stored.bytes - (unheldOf(image, gz) - stored.header);
        stored.lead = image->offset < 0 && image->blocks > 0 ? uint64_t(-image->offset) : 0;
        facts->storedIn = IsoStoredIn::Expansion;
        facts->storedFiles = 1;
    }
}

void detailsGzip(const IsoImage* image, IsoDetailSink sink, void* context) {
    const auto* gz = isoStateOf<const GzipState>(image);
    if (!gz)
        return;
    char text[ISO_PATH_SIZE + 64];
    std::snprintf(text, sizeof text, "%" PRIu64, gz->index.size);
    sink(context, "expanded bytes", text);
    uint64_t unheld = unheldOf(image, gz);
    if (unheld > 0) {
        std::snprintf(text, sizeof text, "%" PRIu64, unheld);
        sink(context, "expanded bytes in no block", text);
    }
    std::snprintf(text, sizeof text, "%u", gz->index.members);
    sink(context, "gzip members", text);
    std::snprintf(text, sizeof text, "%zu", gz->index.points.size());
    sink(context, "access points", text);
    if (gz->kept) {
        char name[indexNameSize];
        nameOf(image, indexSuffix, name);
        sink(context, "gzip index", name);
    } else {
        sink(context, "gzip index", "in memory");
    }
    int64_t damaged = damagedBlock(image, gz);
    if (gz->index.damage != GzipDamage::None) {
        std::snprintf(text, sizeof text, "block %lld: %s", static_cast<long long>(damaged),
                      gzipDamageText(gz->index.damage));
        sink(context, "damage", text);
    }
}

// Writing: the state of a created image holds its writer.
int beginGzip(IsoImage* image) {
    auto* gz = new (std::nothrow) GzipState{};
    if (!gz) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    isoRecordOf(image).state = gz;
    return gzipWriterBegin(image, &gz->writer);
}

int appendGzip(IsoImage* image, const uint8_t* data, uint32_t size) {
    auto* gz = isoStateOf<GzipState>(image);
    return gzipWriterAppend(image, gz ? gz->writer : nullptr, data, size);
}

int finishGzip(IsoImage* image) {
    auto* gz = isoStateOf<GzipState>(image);
    return gzipWriterFinish(image, gz ? gz->writer : nullptr);
}
} // namespace

void isoSetOpenProgress(IsoOpenProgress progress, void* context) {
    openProgressContext = context;
    openProgress = progress;
}

const IsoForm isoFormGzip = {
    .flag = IMGF_GZIP,
    .name = "gzip",
    .key = "gz",
    .detect = IsoDetect::Name,
    .suffix = ".gz",
    .open = openGzip,
    .read = readGzip,
    .release = releaseGzip,
    .facts = factsGzip,
    .begin = beginGzip,
    .store = isoUnitStore,
    .finish = finishGzip,
    .encoderCreate = gzipEncoderCreate,
    .encoderDestroy = gzipEncoderDestroy,
    .encode = gzipEncode,
    .append = appendGzip,
    .maxLevel = 9,
    .tellUnit = gzipTellUnit,
    .unitsInOrder = true,
    .details = detailsGzip,
    .writeUnitOf = gzipWriteUnitOf,
};
