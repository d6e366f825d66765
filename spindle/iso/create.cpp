// Creating images: the new record and its files, the geometry and the 16-byte container
// header, the dispatch to each storage form's writer, and the plain writer.
#include "platform/file.h"
#include "spindle/iso/formats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Writers by storage form, tested in this order; the first whose flag is set stores. The last
// row, flag 0, writes plain images.
struct BlockWriter {
    uint32_t flag;
    int (*store)(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
};

constexpr BlockWriter blockWriters[] = {
    {IMGF_Z2, [](IsoImage* image, uint32_t,
                 const uint8_t* buffer) { return _isoStoreBlockZ2(image, buffer); }},
    {IMGF_DUMP, _isoStoreBlockDump},
    {IMGF_BZ2, _isoStoreBlockBZ2},
    {0, _isoStoreBlockPlain},
};

// Container magics, in the order isoSetGeometry tests their flags.
struct HeaderMagic {
    uint32_t flag;
    char magic[4];
};

constexpr HeaderMagic headerMagics[] = {
    {IMGF_Z2, {'Z', ' ', 'V', '2'}},
    {IMGF_BZ2, {'B', 'Z', 'V', '2'}},
    {IMGF_DUMP, {'B', 'D', 'V', '2'}},
};

// Z V2 and BZ V2 build their table file's name in a buffer of this size.
constexpr size_t tableNameSize = ISO_PATH_SIZE;

// The 16-byte header: magic, blocksize, blocks, blockofs; four writes of four bytes each, the
// first short one ending it.
int writeHeader(IsoImage* image, const char* magic) {
    uint8_t fields[4][4];
    std::memcpy(fields[0], magic, 4);
    writeLe32(fields[1], image->blocksize);
    writeLe32(fields[2], image->blocks);
    writeLe32(fields[3], image->blockofs);
    for (const uint8_t* field : fields)
        if (fileWrite(image->file, field, 4) != 4)
            return -1;
    return 0;
}

IsoImage* failCreate(IsoImage* image) {
    isoRelease(image);
    return nullptr;
}
} // namespace

IsoImage* isoCreate(const char* path, uint32_t flags) {
    if (!path)
        return nullptr;
    auto* image = static_cast<IsoImage*>(std::calloc(1, sizeof(IsoImage)));
    if (!image)
        return nullptr;
    // Exactly one container flag, or none for a plain image: mixed flags would write two
    // headers into one file.
    bool withTable = flags == IMGF_Z2 || flags == IMGF_BZ2;
    bool known = flags == 0 || withTable || flags == IMGF_DUMP;
    char tableName[tableNameSize];
    size_t length = std::strlen(path);
    if (!known || length >= sizeof image->path ||
        (withTable && !isoTableName(path, tableName, sizeof tableName))) {
        std::printf("Error loading %s\n", path);
        return failCreate(image);
    }
    std::memcpy(image->path, path, length + 1);
    image->flags = flags;
    image->offset = 0;
    image->blockofs = 24;
    image->blocksize = 2048;

    if (withTable) {
        image->tableFile = fileCreateNew(tableName);
        if (!image->tableFile)
            return failCreate(image);
    }
    image->file = fileCreateReplace(path);
    if (!image->file) {
        std::printf("Error loading %s\n", path);
        return failCreate(image);
    }
    std::printf("isoCreate: %s ok\n", image->path);
    std::printf("offset = %d\n", int(image->offset));
    return image;
}

int isoSetGeometry(IsoImage* image, uint32_t blockofs, uint32_t blocksize, uint32_t blocks) {
    // Readers and writers move blocks through raw-sector buffers of 2448 bytes; a geometry
    // that does not fit them is refused before anything is written.
    if (!isoGeometryFits(blockofs, blocksize)) {
        std::printf("geometry refused: blockofs = %u, blocksize = %u\n", blockofs, blocksize);
        return -1;
    }
    image->blockofs = blockofs;
    image->blocksize = blocksize;
    image->blocks = blocks;
    // A chunk buffer sized for an earlier geometry never serves the new one, even when the
    // header write below fails before a new buffer is made.
    std::free(image->chunkBuffer);
    image->chunkBuffer = nullptr;
    std::printf("blockofs = %d\n", int(blockofs));
    std::printf("blocksize = %d\n", int(blocksize));
    std::printf("blocks = %d\n", int(blocks));

    for (const HeaderMagic& header : headerMagics) {
        if ((image->flags & header.flag) == 0)
            continue;
        if (writeHeader(image, header.magic) != 0)
            return -1;
        if (header.flag == IMGF_BZ2) {
            image->chunkLsn = -1;
            image->chunkBuffer = static_cast<uint8_t*>(std::malloc(size_t(16) * blocksize));
            if (!image->chunkBuffer)
                return -1;
        }
    }
    return 0;
}

int isoStoreBlock(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    const BlockWriter* writer = blockWriters;
    while (writer->flag != 0 && (image->flags & writer->flag) == 0)
        ++writer;
    return writer->store(image, lsn, buffer) == 0 ? 0 : -1;
}

int _isoStoreBlockPlain(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    int64_t position = int64_t(lsn) * image->blocksize + image->offset;
    if (fileSeek(image->file, position, FileOrigin::Start) != 0)
        return -1;
    uint32_t written = fileWrite(image->file, buffer + image->blockofs, image->blocksize);
    return written == image->blocksize ? 0 : -1;
}
