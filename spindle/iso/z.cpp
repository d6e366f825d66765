// Z V1: whole 2352-byte raw sectors, each one zlib stream, found through a table file of 6-byte
// entries (32-bit position, 16-bit size) beside the headerless image file. Read only.
#include "spindle/iso/codec.h"
#include "spindle/iso/internal.h"

#include "platform/file.h"

#include <zlib.h>

namespace {
constexpr uint32_t entrySize = 6;
constexpr uint32_t sectorSize = 2352;

// One reader at a time (every read comes from the plug-in's calling thread).
uint8_t compressed[ISO_Z_BUFFER_SIZE];
} // namespace

// `index` keeps the table's bytes as read: entry n at byte 6 * n.
int isoLoadZTable(IsoImage* image) {
    uint64_t size = 0;
    uint8_t* table = isoLoadTable(image->path, uint64_t(UINT32_MAX) * entrySize, &size);
    if (!table)
        return -1;
    image->index = table;
    image->blocks = uint32_t(size / entrySize);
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

int _isoReadBlockZ(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    if (!image->index || lsn >= image->blocks)
        return -1;
    const uint8_t* entry = static_cast<const uint8_t*>(image->index) + size_t(lsn) * entrySize;
    uint32_t position = readLe32(entry);
    uint32_t size = readLe16(entry + 4);
    if (size > sizeof compressed) {
        isoLog("block %d: size %d > %d\n", int(lsn), int(size), int(sizeof compressed));
        return -1;
    }
    if (fileSeek(image->file, position, FileOrigin::Start) != 0 ||
        fileRead(image->file, compressed, size) < size) {
        isoLog("error reading block!!\n");
        return -1;
    }
    uint32_t produced = sectorSize;
    int result = codecInflate(codecSharedInflater(), compressed, size, buffer, &produced);
    // A stream that fails, or gives less than a whole sector, is not handed on as a block.
    if (result == Z_OK && produced != sectorSize)
        result = Z_DATA_ERROR;
    if (result != Z_OK) {
        isoLog("_isoReadBlockZ %d, %d\n", int(lsn), int(image->blocksize));
        isoLog("%lld, %d\n", (long long)position, int(size));
        isoLog("error on zlib: %d\n", result);
        return -1;
    }
    return 0;
}
