// Opening an image: the record, format detection, the volume check, the multi-part scan, and
// releasing the record.
#include "platform/file.h"
#include "spindle/iso/formats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Containers known by the magic at byte 0, in the order they are tested.
struct ContainerKind {
    char magic[4];
    uint32_t flag;
    int (*load)(IsoImage* image);
};

constexpr ContainerKind containerKinds[] = {
    {{'B', 'D', 'V', '2'}, IMGF_DUMP, isoLoadDumpIndex},
    {{'Z', ' ', 'V', '2'}, IMGF_Z2, isoLoadZ2Table},
    {{'B', 'Z', 'V', '2'}, IMGF_BZ2, isoLoadBZ2Table},
};

// Plain geometries, in probing order: user data, raw sectors with and without sync and header,
// raw sectors with sub-channel data; then behind a 150-block file header; then every block
// starting 8 bytes early. Each row puts the user data's first byte at raw-sector byte 24.
struct ProbeRow {
    uint32_t blocksize;
    int32_t offset;
    uint32_t blockofs;
};

constexpr ProbeRow probeRows[] = {
    {2048, 0, 24},     {2336, 0, 16},     {2352, 0, 0},   {2448, 0, 0},  {2048, 307200, 24},
    {2352, 307200, 0}, {2448, 307200, 0}, {2048, -8, 24}, {2352, -8, 0}, {2448, -8, 0},
};

// The volume check's own buffer: room for the largest block, 2448 bytes, and 4 more.
constexpr size_t volumeCheckBytes = 2452;
// Z V1, Z V2 and BZ V2 build their table file's name in a buffer of this size.
constexpr size_t tableNameSize = 260;

bool endsWith(const char* text, size_t length, const char* suffix) {
    size_t suffixLength = std::strlen(suffix);
    return length >= suffixLength &&
           std::memcmp(text + length - suffixLength, suffix, suffixLength) == 0;
}

// The length of an open file, or -1 when it cannot be learnt.
int64_t fileLength(PlatformFile* file) {
    if (fileSeek(file, 0, FileOrigin::End) != 0)
        return -1;
    return fileTell(file);
}

// Blocks of `blocksize` bytes from `offset` to `length`; a trailing partial block is not
// counted. The count is kept to 32 bits. A file shorter than `offset` holds no block (a negative
// quotient would wrap to some four billion blocks).
uint32_t countBlocks(int64_t length, int32_t offset, uint32_t blocksize) {
    int64_t stored = length - offset;
    return stored > 0 ? uint32_t(stored / blocksize) : 0;
}

// A table-carrying container's path must leave room for ".table" in the table name.
bool tableNameFits(const IsoImage* image) {
    char name[tableNameSize];
    if (isoTableName(image->path, name, sizeof name))
        return true;
    std::printf("Error loading %s\n", image->path);
    return false;
}

// The volume check decides whether a container with a loaded index opens.
int checkContainer(IsoImage* image) {
    return isoCheckVolume(image) == 1 ? 0 : -1;
}

int detectContainer(IsoImage* image, const ContainerKind& kind, const uint8_t* header) {
    image->flags = kind.flag;
    image->blocksize = readLe32(header + 4);
    image->blocks = readLe32(header + 8);
    image->blockofs = readLe32(header + 12);
    if (!isoGeometryFits(image->blockofs, image->blocksize)) {
        std::printf("container header refused: blockofs = %u, blocksize = %u\n", image->blockofs,
                    image->blocksize);
        return -1;
    }
    if (kind.flag != IMGF_DUMP && !tableNameFits(image))
        return -1;
    if (kind.flag == IMGF_BZ2) {
        image->chunkLsn = -1;
        image->chunkBuffer = static_cast<uint8_t*>(std::malloc(size_t(16) * image->blocksize));
        if (!image->chunkBuffer)
            return -1;
    }
    kind.load(image);
    return checkContainer(image);
}

// Opens parts I00 to I07 of a multi-part image; the first file is closed first and the
// geometry found in it holds for every part. -1 when part 0 does not open or a part's length
// cannot be learnt.
int scanParts(IsoImage* image) {
    fileClose(image->file);
    image->file = nullptr;
    image->flags |= IMGF_MULTI;
    image->blocks = 0;

    char name[ISO_PATH_SIZE];
    std::memcpy(name, image->path, sizeof name);
    size_t last = std::strlen(name) - 1;
    for (int i = 0; i < ISO_MAX_PARTS; ++i) {
        name[last] = char('0' + i);
        PlatformFile* file = fileOpenRead(name);
        if (!file)
            break;
        IsoPart& part = image->parts[i];
        part.file = file;
        int64_t length = fileLength(file);
        if (length < 0) {
            std::printf("Error loading %s\n", name);
            return -1;
        }
        part.firstLsn = image->blocks;
        image->blocks += countBlocks(length, image->offset, image->blocksize);
        part.lastLsn = image->blocks - 1;
    }
    return image->parts[0].file ? 0 : -1;
}

IsoImage* failOpen(IsoImage* image) {
    isoRelease(image);
    return nullptr;
}
} // namespace

int isoCheckVolume(IsoImage* image) {
    // Zeroed: a container's block may end before byte 194, and what it does not fill is read.
    uint8_t buffer[volumeCheckBytes] = {};
    if (isoReadBlock(image, 16, buffer) != 0)
        return -1;
    if (std::memcmp(buffer + 25, "CD001", 5) != 0)
        return 0;
    image->type = readLe32(buffer + 190) == 2048 ? IMAGE_CD : IMAGE_DVD;
    return 1;
}

int isoDetectFormat(IsoImage* image) {
    image->type = IMAGE_NONE;
    size_t length = std::strlen(image->path);

    if (endsWith(image->path, length, ".Z")) {
        image->flags = IMGF_Z;
        image->blocksize = 2352;
        if (!tableNameFits(image))
            return -1;
        isoLoadZTable(image);
        return checkContainer(image);
    }

    // Bytes of the header that a short file does not hold stay zero.
    uint8_t header[16] = {};
    uint32_t got = 0;
    if (fileSeek(image->file, 0, FileOrigin::Start) == 0)
        got = fileRead(image->file, header, sizeof header);
    if (got >= 4)
        for (const ContainerKind& kind : containerKinds)
            if (std::memcmp(header, kind.magic, 4) == 0)
                return detectContainer(image, kind, header);

    image->blocks = 16; // lets the read of block 16 pass the bound while probing
    for (const ProbeRow& row : probeRows) {
        image->blocksize = row.blocksize;
        image->offset = row.offset;
        image->blockofs = row.blockofs;
        if (isoCheckVolume(image) == 1)
            return 0;
    }
    image->offset = 0;
    image->blocksize = 2352;
    image->type = IMAGE_AUDIO;
    return 0;
}

IsoImage* isoOpen(const char* path) {
    if (!path)
        return nullptr;
    auto* image = static_cast<IsoImage*>(std::calloc(1, sizeof(IsoImage)));
    if (!image)
        return nullptr;
    size_t length = std::strlen(path);
    if (length >= sizeof image->path) {
        std::printf("Error loading %s\n", path);
        return failOpen(image);
    }
    std::memcpy(image->path, path, length + 1);

    image->file = fileOpenRead(path);
    if (!image->file) {
        std::printf("Error loading %s\n", path);
        return failOpen(image);
    }
    if (isoDetectFormat(image) != 0)
        return failOpen(image);
    std::printf("detected blocksize = %d\n", int(image->blocksize));

    // A container whose name ends in I00 is served as that one file.
    bool container = (image->flags & (IMGF_Z | IMGF_Z2 | IMGF_DUMP | IMGF_BZ2)) != 0;
    if (!container && length > 3 && endsWith(path, length, "I00") && scanParts(image) != 0)
        return failOpen(image);

    if (image->flags == 0) {
        int64_t fileBytes = fileLength(image->file);
        if (fileBytes < 0) {
            std::printf("Error loading %s\n", path);
            return failOpen(image);
        }
        image->blocks = countBlocks(fileBytes, image->offset, image->blocksize);
    }

    std::printf("isoOpen: %s ok\n", image->path);
    std::printf("offset = %d\n", int(image->offset));
    std::printf("blockofs = %d\n", int(image->blockofs));
    std::printf("blocksize = %d\n", int(image->blocksize));
    std::printf("blocks = %d\n", int(image->blocks));
    std::printf("type = %d\n", int(image->type));
    return image;
}

void isoRelease(IsoImage* image) {
    if (!image)
        return;
    fileClose(image->file);
    fileClose(image->tableFile);
    for (IsoPart& part : image->parts)
        fileClose(part.file);
    std::free(image->index);
    std::free(image->dumpLsns);
    std::free(image->dumpIndex);
    std::free(image->chunkBuffer);
    std::free(image);
}
