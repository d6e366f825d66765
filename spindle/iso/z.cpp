// Z V1: whole 2352-byte raw sectors, each one zlib stream, found through a table file of 6-byte
// entries (32-bit position, 16-bit size) beside the headerless image file. Read only.
#include "spindle/iso/codec.h"
#include "spindle/iso/internal.h"

#include "platform/file.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace {
constexpr uint32_t entrySize = 6;
constexpr uint32_t sectorSize = 2352;
// The shortest zlib stream there is (header, an empty final block, checksum).
constexpr uint32_t minimumStream = 8;
constexpr size_t countBytes = sizeof(uint64_t);

// One reader at a time (every read comes from the plug-in's calling thread).
uint8_t compressed[ISO_Z_BUFFER_SIZE];
} // namespace

int isoDecodeZlibBlock(void* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                       uint32_t outSize);

// `index` keeps a 64-bit count of the entries kept, then the table's bytes as read: entry n at
// byte 8 + 6 * n. `blocks` is what the table file holds. Each sector is a zlib stream of its
// own, at least minimumStream bytes, written one after another into the image file, so the
// file holds at most length / minimumStream of them: entries beyond that many are not kept
// (a read of them fails), which bounds the index by the image file and not by the table's
// length (which may be a sparse file of any size).
int isoLoadZTable(IsoImage* image) {
    image->index = nullptr;
    image->blocks = 0;
    uint64_t length = 0;
    PlatformFile* file = isoOpenTable(image->path, &length);
    if (!file)
        return -1;
    uint64_t entries = length / entrySize < UINT32_MAX ? length / entrySize : UINT32_MAX;
    int64_t imageLength = image->file ? isoFileLength(image->file) : 0;
    uint64_t room = imageLength > 0 ? uint64_t(imageLength) / minimumStream : 0;
    uint64_t kept = entries < room ? entries : room;
    if (kept > (SIZE_MAX - countBytes) / entrySize)
        kept = (SIZE_MAX - countBytes) / entrySize;
    auto* index = static_cast<uint8_t*>(std::malloc(countBytes + size_t(kept) * entrySize));
    if (!index) {
        fileClose(file);
        return -1;
    }
    uint64_t got = isoReadFully(file, index + countBytes, kept * entrySize) / entrySize;
    fileClose(file);
    // A table that yields fewer bytes than its length gives the entries that arrived.
    if (got < kept)
        entries = kept = got;
    std::memcpy(index, &kept, countBytes);
    image->index = index;
    image->blocks = uint32_t(entries);
    return 0;
}

// Known by its name alone: whole raw sectors at blockofs 0.
int isoOpenZ(IsoImage* image, const uint8_t*) {
    image->blocksize = sectorSize;
    if (!isoTableNameFits(image->path))
        return -1;
    // A table that does not load leaves no block to read, which the volume check then shows.
    isoLoadZTable(image);
    return 0;
}

namespace {
// The entries the index keeps (see isoLoadZTable).
uint64_t keptEntries(const IsoImage* image) {
    uint64_t kept = 0;
    std::memcpy(&kept, image->index, countBytes);
    return kept;
}
} // namespace

int isoZUnitSpan(const IsoImage* image, uint32_t lsn, uint64_t* position, uint32_t* size) {
    if (!image->index || lsn >= image->blocks || lsn >= keptEntries(image))
        return -1;
    const uint8_t* entry =
        static_cast<const uint8_t*>(image->index) + countBytes + size_t(lsn) * entrySize;
    *position = readLe32(entry);
    *size = readLe16(entry + 4);
    return *size <= ISO_Z_BUFFER_SIZE ? 0 : -1;
}

int _isoReadBlockZ(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    if (!image->index || lsn >= image->blocks)
        return -1;
    if (lsn >= keptEntries(image)) {
        isoLog("block %d not in table\n", int(lsn));
        return -1;
    }
    uint64_t position = 0;
    uint32_t size = 0;
    if (isoZUnitSpan(image, lsn, &position, &size) != 0) {
        isoLog("block %d: size %d > %d\n", int(lsn), int(size), int(sizeof compressed));
        return -1;
    }
    if (fileSeek(image->file, int64_t(position), FileOrigin::Start) != 0 ||
        fileRead(image->file, compressed, size) < size) {
        isoLog("error reading block!!\n");
        return -1;
    }
    // A stream that fails, or gives less than a whole sector, is not handed on as a block.
    int result =
        isoDecodeZlibBlock(codecSharedInflater(), lsn, compressed, size, buffer, sectorSize);
    if (result != Z_OK) {
        isoLog("_isoReadBlockZ %d, %d\n", int(lsn), int(image->blocksize));
        isoLog("%lld, %d\n", (long long)position, int(size));
        isoLog("error on zlib: %d\n", result);
        return -1;
    }
    return 0;
}
