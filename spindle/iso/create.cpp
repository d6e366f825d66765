// Creating images: the new record and its files, the geometry, and the dispatch to the writer
// of the image's storage form.
#include "platform/file.h"
#include "spindle/iso/forms.h"
#include "spindle/iso/internal.h"

#include <cstdlib>
#include <cstring>

namespace {
// Exactly one form's flag, or none for a plain image, and a form that is written: mixed flags
// would write two headers into one file.
const IsoForm* writableForm(uint32_t flags) {
    const IsoForm& form = isoFormOf(flags);
    return form.flag == flags && form.store ? &form : nullptr;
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
    const IsoForm* form = writableForm(flags);
    bool withTable = form && form->entryBytes != 0;
    char tableName[ISO_TABLE_NAME_SIZE];
    size_t length = std::strlen(path);
    if (!form || length >= sizeof image->path || (withTable && !isoTableName(path, tableName))) {
        isoLog("Error loading %s\n", path);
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
        isoLog("Error loading %s\n", path);
        return failCreate(image);
    }
    isoLog("isoCreate: %s ok\n", image->path);
    isoLog("offset = %d\n", int(image->offset));
    return image;
}

int isoSetGeometry(IsoImage* image, uint32_t blockofs, uint32_t blocksize, uint32_t blocks) {
    // Readers and writers move blocks through raw-sector buffers; a geometry that does not fit
    // them is refused before anything is written.
    if (!isoGeometryFits(blockofs, blocksize)) {
        isoLog("geometry refused: blockofs = %u, blocksize = %u\n", blockofs, blocksize);
        return -1;
    }
    image->blockofs = blockofs;
    image->blocksize = blocksize;
    image->blocks = blocks;
    isoLog("blockofs = %d\n", int(blockofs));
    isoLog("blocksize = %d\n", int(blocksize));
    isoLog("blocks = %d\n", int(blocks));
    const IsoForm& form = isoFormOf(image->flags);
    return form.begin ? form.begin(image) : 0;
}

int isoStoreBlock(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    const IsoForm& form = isoFormOf(image->flags);
    return form.store && form.store(image, lsn, buffer) == 0 ? 0 : -1;
}

int isoStoreBlocks(IsoImage* image, uint32_t lsn, uint32_t count, const uint8_t* blocks) {
    const IsoForm& form = isoFormOf(image->flags);
    if (!form.store)
        return -1;
    if (form.flag == 0) {
        // A plain image holds the blocks back to back, as they are given.
        uint64_t bytes = uint64_t(count) * image->blocksize;
        int64_t position = int64_t(lsn) * image->blocksize + image->offset;
        if (bytes > UINT32_MAX || fileSeek(image->file, position, FileOrigin::Start) != 0)
            return -1;
        return fileWrite(image->file, blocks, uint32_t(bytes)) == bytes ? 0 : -1;
    }
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(buffer + image->blockofs, blocks + size_t(i) * image->blocksize,
                    image->blocksize);
        if (form.store(image, lsn + i, buffer) != 0)
            return -1;
    }
    return 0;
}

int isoFinish(IsoImage* image) {
    const IsoForm& form = isoFormOf(image->flags);
    return form.finish ? form.finish(image) : 0;
}

int isoFlush(IsoImage* image) {
    if (!image->file || fileFlush(image->file) != 0)
        return -1;
    return image->tableFile && fileFlush(image->tableFile) != 0 ? -1 : 0;
}
