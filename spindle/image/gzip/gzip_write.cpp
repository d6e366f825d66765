// Writing gzip images (gzip_write.h): the units deflated apart and joined into one member, its
// CRC-32 combined from theirs, and the index of their starts written beside it.
#include "spindle/image/gzip/gzip_write.h"

#include "platform/file.h"
#include "spindle/image/gzip/gzip_index.h"
#include "spindle/image/internal.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

namespace {
// The member header: magic, deflate, no flags, no time (so that the same image gives the same
// bytes), the extra flags of the level, an unknown system.
constexpr uint32_t headerBytes = 10;
constexpr int defaultLevel = 6;
constexpr int maxLevel = 9;
constexpr char temporarySuffix[] = ".new";

int levelOf(const IsoImage* image) {
    return image->level > 0 ? image->level : defaultLevel;
}

uint32_t crcOf(uint32_t crc, const uint8_t* data, uint32_t size) {
    return uint32_t(crc32(crc, data, size));
}

struct Encoder {
    z_stream z{};
    uint32_t room = 0; // of an encoded unit
};
} // namespace

IsoEncoder* gzipEncoderCreate(const IsoImage* target) {
    uint32_t blocks = 0, room = 0;
    if (!gzipWriteUnitOf(target, &blocks, &room))
        return nullptr;
    auto* encoder = new (std::nothrow) Encoder;
    if (!encoder)
        return nullptr;
    encoder->room = room;
    int level = std::min(levelOf(target), maxLevel);
    if (deflateInit2(&encoder->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete encoder;
        return nullptr;
    }
    return isoAsEncoder(encoder);
}

void gzipEncoderDestroy(IsoEncoder* state) {
    auto* encoder = isoEncoderState<Encoder>(state);
    deflateEnd(&encoder->z);
    delete encoder;
}

int gzipEncode(IsoEncoder* state, const uint8_t* in, uint32_t size, uint8_t* out,
               uint32_t* outSize) {
    auto* encoder = isoEncoderState<Encoder>(state);
    z_stream& z = encoder->z;
    uint32_t room = encoder->room;
    int result = deflateReset(&z);
    if (result != Z_OK)
        return result;
    // Each unit starts afresh and ends on a byte, its stream open: the next one follows it.
    z.next_in = const_cast<uint8_t*>(in);
    z.avail_in = size;
    z.next_out = out;
    z.avail_out = room - GZIP_UNIT_TRAILER_BYTES;
    result = deflate(&z, Z_FULL_FLUSH);
    // Room left over means the flush is complete.
    if (result != Z_OK || z.avail_in != 0 || z.avail_out == 0)
        return result == Z_OK ? Z_BUF_ERROR : result;
    uint32_t deflated = room - GZIP_UNIT_TRAILER_BYTES - z.avail_out;
    uint32_t head = std::min(size, GZIP_SPAN_TAIL);
    uint32_t headCrc = crcOf(uint32_t(crc32(0, nullptr, 0)), in, head);
    uint32_t crc = crcOf(headCrc, in + head, size - head);
    writeLe32(out + deflated, crc);
    writeLe32(out + deflated + 4, size);
    writeLe32(out + deflated + 8, headCrc);
    *outSize = deflated + GZIP_UNIT_TRAILER_BYTES;
    return 0;
}

bool gzipWriteUnitOf(const IsoImage* target, uint32_t* blocks, uint32_t* room) {
    if (target->blocksize == 0)
        return false;
    *blocks = std::max<uint32_t>(1, GZIP_UNIT_BYTES / target->blocksize);
    uint64_t bytes = uint64_t(*blocks) * target->blocksize;
    // Stored blocks at worst (5 bytes for every 16 KiB and change), the flush's empty block and
    // the words after it, with room to spare.
    uint64_t bound = bytes + bytes / 8 + bytes / 64 + 64 + GZIP_UNIT_TRAILER_BYTES;
    if (bound > UINT32_MAX)
        return false;
    *room = uint32_t(bound);
    return true;
}

void gzipTellUnit(IsoImage* image, const IsoUnitTrouble& trouble) {
    switch (trouble.fault) {
        case IsoUnitFault::OutOfOrder:
            isoLog("gzip: block %u stored out of order (block %u comes next)\n", trouble.lsn,
                   trouble.unit);
            isoFail(image, IsoErrorCode::Refused,
                    "block %u: a gzip image takes its blocks in order (block %u comes next)",
                    trouble.lsn, trouble.unit);
            break;
        case IsoUnitFault::Unencoded:
            isoLog("gzip: block %u: deflate failed (%d)\n", trouble.lsn, trouble.result);
            isoFail(image, IsoErrorCode::Refused, "block %u: deflate failed (zlib code %d)",
                    trouble.lsn, trouble.result);
            break;
        default:
            break;
    }
}

struct GzipWriter {
    uint64_t position = headerBytes; // file byte where the next unit's deflate data goes
    uint32_t crc = 0;                // of the expanded bytes so far
    GzipIndex index;
    uint32_t lastCrc = 0; // the last unit's CRC-32: its point's span so far
};

namespace {
int failWrite(IsoImage* image, const char* what) {
    isoLog("error writing block!!\n");
    isoFail(image, IsoErrorCode::WriteFailed, "%s: the write of %s %s", image->path, what,
            isoWriteOutcome());
    return -1;
}

bool writeAll(PlatformFile* file, const uint8_t* data, uint32_t size) {
    return fileWrite(file, data, size) == size;
}

// The deflate data's end: an empty last block, as zlib ends a stream given nothing more.
bool lastBlock(std::vector<uint8_t>* out) {
    z_stream z{};
    if (deflateInit2(&z, defaultLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    uint8_t bytes[16];
    z.next_out = bytes;
    z.avail_out = sizeof bytes;
    bool ended = deflate(&z, Z_FINISH) == Z_STREAM_END;
    deflateEnd(&z);
    if (ended)
        out->assign(bytes, bytes + (sizeof bytes - z.avail_out));
    return ended;
}

// Writes the index file whole under a temporary name beside the image, then puts it in place.
bool writeIndexFile(const IsoImage* image, const GzipIndex& index) {
    std::vector<uint8_t> bytes;
    try {
        bytes = gzipIndexBytes(index);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (bytes.size() > UINT32_MAX)
        return false;
    char name[ISO_PATH_SIZE + sizeof ISO_INDEX_SUFFIX],
        temporary[sizeof name + sizeof temporarySuffix];
    std::snprintf(name, sizeof name, "%s%s", image->path, ISO_INDEX_SUFFIX);
    std::snprintf(temporary, sizeof temporary, "%s%s", name, temporarySuffix);
    PlatformFile* file = fileCreateReplace(temporary);
    if (!file)
        return false;
    bool written = writeAll(file, bytes.data(), uint32_t(bytes.size())) && fileFlush(file) == 0;
    fileClose(file);
    if (written && fileRename(temporary, name) == 0)
        return true;
    fileRemove(temporary);
    return false;
}
} // namespace

int gzipWriterBegin(IsoImage* image, GzipWriter** writer) {
    *writer = nullptr;
    PlatformFile* file = isoFileOf(image);
    int level = levelOf(image);
    const uint8_t header[headerBytes] = {
        0x1f, 0x8b, 8, 0, 0, 0, 0, 0, uint8_t(level == 9 ? 2 : level == 1 ? 4 : 0), 255};
    if (!file || fileSeek(file, 0, FileOrigin::Start) != 0 || fileTruncate(file, 0) != 0 ||
        !writeAll(file, header, headerBytes))
        return failWrite(image, "the gzip header");
    auto* made = new (std::nothrow) GzipWriter;
    if (!made) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    made->index.members = 1;
    *writer = made;
    return 0;
}

void gzipWriterFree(GzipWriter* writer) {
    delete writer;
}

int gzipWriterAppend(IsoImage* image, GzipWriter* writer, const uint8_t* data, uint32_t size) {
    if (!writer || size < GZIP_UNIT_TRAILER_BYTES) {
        isoFail(image, IsoErrorCode::Refused, "%s: no gzip unit to append", image->path);
        return -1;
    }
    uint32_t deflated = size - GZIP_UNIT_TRAILER_BYTES;
    uint32_t crc = readLe32(data + deflated);
    uint32_t expanded = readLe32(data + deflated + 4);
    uint32_t headCrc = readLe32(data + deflated + 8);
    GzipIndex& index = writer->index;
    try {
        // The span of the point before runs on into this unit's first bytes.
        if (!index.points.empty())
            index.points.back().crc = uint32_t(crc32_combine(
                writer->lastCrc, headCrc, z_off_t(std::min(expanded, GZIP_SPAN_TAIL))));
        index.points.push_back(GzipPoint{index.size, writer->position, crc, 0, 0, {}});
    } catch (const std::bad_alloc&) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory for its gzip index",
                image->path);
        return -1;
    }
    if (!writeAll(isoFileOf(image), data, deflated))
        return failWrite(image, "a gzip unit");
    writer->position += deflated;
    writer->crc = uint32_t(crc32_combine(writer->crc, crc, z_off_t(expanded)));
    writer->lastCrc = crc;
    index.size += expanded;
    return 0;
}

int gzipWriterFinish(IsoImage* image, GzipWriter* writer) {
    if (!writer)
        return -1;
    std::vector<uint8_t> tail;
    if (!lastBlock(&tail)) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: no deflater to end the stream", image->path);
        return -1;
    }
    uint8_t trailer[8];
    writeLe32(trailer, writer->crc);
    writeLe32(trailer + 4, uint32_t(writer->index.size)); // the length modulo 2^32
    tail.insert(tail.end(), trailer, trailer + sizeof trailer);
    PlatformFile* file = isoFileOf(image);
    if (!writeAll(file, tail.data(), uint32_t(tail.size())))
        return failWrite(image, "the gzip trailer");
    if (fileFlush(file) != 0) {
        const char* reason = isoSystemReason();
        isoFail(image, IsoErrorCode::WriteFailed, "%s: cannot be written out to the disk%s%s",
                image->path, reason ? ": " : "", reason ? reason : "");
        return -1;
    }
    // The index names the file by its length and the time it was last written, which the
    // renames that put it in place keep.
    GzipIndex& index = writer->index;
    index.fileBytes = writer->position + tail.size();
    FileIdentity identity;
    bool identified = fileIdentityOf(file, &identity) == 0;
    index.written = identity.written;
    if (index.points.empty())
        index.points.push_back(GzipPoint{0, headerBytes, uint32_t(crc32(0, nullptr, 0)), 0, 0, {}});
    if (!identified || !writeIndexFile(image, index))
        isoLog("gzip index of %s: cannot be written; its first open builds it\n", image->path);
    return 0;
}
