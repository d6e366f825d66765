// Creating images: the new record and its files, the geometry, and the dispatch to the writer
// of the image's storage form.
#include "platform/file.h"
#include "spindle/image/forms.h"
#include "spindle/image/internal.h"

#include <cstring>

namespace {
// Exactly one form's flag, or none for a plain image, and a form that is written: mixed flags
// would write two headers into one file.
const IsoForm* writableForm(uint32_t flags) {
    const IsoForm& form = isoFormOf(flags);
    return form.flag == flags && form.store ? &form : nullptr;
}

IsoImage* failCreate(IsoImage* image) {
    isoKeepLastError(image);
    isoRelease(image);
    return nullptr;
}
} // namespace

IsoImage* isoCreate(const char* path, uint32_t flags, int level, const IsoWriteOptions* options) {
    if (!path) {
        isoSetLastError(IsoErrorCode::NoSuchFile, "no path given");
        return nullptr;
    }
    IsoRecord* image = isoRecordNew();
    if (!image) {
        isoSetLastError(IsoErrorCode::OutOfMemory, "%s: out of memory", path);
        return nullptr;
    }
    const IsoForm* form = writableForm(flags);
    bool withTable = form && form->entryBytes != 0;
    char tableName[ISO_TABLE_NAME_SIZE];
    size_t length = std::strlen(path);
    if (!form || length >= sizeof image->path || (withTable && !isoTableName(path, tableName)) ||
        level < 0 || level > (form ? form->maxLevel : 0)) {
        IsoLine line = isoLine("Error loading %s\n", path);
        if (!form)
            isoFail(image, IsoErrorCode::Refused, line, "flags %#x name no form that is written",
                    unsigned(flags));
        else if (level < 0 || level > form->maxLevel)
            isoFail(image, IsoErrorCode::Refused, line, "level %d: %s takes levels 1 to %d", level,
                    form->name, form->maxLevel);
        else
            isoFail(image, IsoErrorCode::PathTooLong, line, "%s: the path is too long", path);
        return failCreate(image);
    }
    std::memcpy(image->path, path, length + 1);
    image->flags = flags;
    image->form = form;
    image->level = level;
    if (options)
        image->writeOptions = *options;
    image->offset = 0;
    image->blockofs = 24;
    image->blocksize = 2048;

    if (withTable) {
        image->tableFile = fileCreateNew(tableName);
        if (!image->tableFile) {
            isoFailOpen(image, tableName);
            if (isoError(image).code == IsoErrorCode::CannotOpen)
                isoFail(image, IsoErrorCode::CannotOpen, "%s: exists, or cannot be created",
                        tableName);
            return failCreate(image);
        }
    }
    image->file = fileCreateReplace(path);
    if (!image->file) {
        isoFail(image, IsoErrorCode::CannotOpen, isoLine("Error loading %s\n", path),
                "%s: cannot be created (held by another program, not a file, or not permitted)",
                path);
        return failCreate(image);
    }
    isoLog("isoCreate: %s ok\n", image->path);
    isoLog("offset = %d\n", int(image->offset));
    return image;
}

const IsoWriteOptions& isoWriteOptionsOf(const IsoImage* image) {
    return isoRecordOf(image).writeOptions;
}

void isoServeStoredHeaders(IsoImage* image, bool stored) {
    isoRecordOf(image).storedHeaders = stored;
    // A plain raw image of mode 1 sectors is served 8 bytes early, so that its user data lies
    // where a mode 2 sector's does; as stored, its blocks are the file's sectors.
    bool raw = image->blocksize == 2352 || image->blocksize == 2448;
    if (stored && raw && image->form->flag == 0 && image->offset < 0 &&
        -image->offset < int32_t(image->blocksize)) {
        image->offset = 0;
        image->blocks = isoCountBlocks(isoFileLength(isoFileOf(image)), 0, image->blocksize);
    }
}

int isoSetGeometry(IsoImage* image, uint32_t blockofs, uint32_t blocksize, uint32_t blocks) {
    // Readers and writers move blocks through raw-sector buffers; a geometry that does not fit
    // them is refused before anything is written.
    if (!isoGeometryFits(blockofs, blocksize)) {
        isoFail(image, IsoErrorCode::Refused,
                isoLine("geometry refused: blockofs = %u, blocksize = %u\n", blockofs, blocksize),
                "geometry refused: blockofs %u, blocksize %u", blockofs, blocksize);
        return -1;
    }
    image->blockofs = blockofs;
    image->blocksize = blocksize;
    image->blocks = blocks;
    isoLog("blockofs = %d\n", int(blockofs));
    isoLog("blocksize = %d\n", int(blocksize));
    isoLog("blocks = %d\n", int(blocks));
    // A state made for an earlier geometry never serves the new one.
    isoUnitsRelease(image);
    isoReleaseState(image);
    return image->form->begin ? image->form->begin(image) : 0;
}

int isoStoreBlock(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    const IsoForm& form = *image->form;
    isoRecordOf(image).reason.code = IsoErrorCode::None;
    if (form.store && form.store(image, lsn, buffer) == 0)
        return 0;
    if (isoError(image).code == IsoErrorCode::None)
        isoFail(image, IsoErrorCode::Refused, "block %u: %s takes no block now", lsn, form.name);
    return -1;
}

int isoStoreBlocks(IsoImage* image, uint32_t lsn, uint32_t count, const uint8_t* blocks) {
    const IsoForm& form = *image->form;
    if (!form.store)
        return -1;
    if (form.flag == 0) {
        PlatformFile* file = isoFileOf(image);
        // A plain image holds the blocks back to back, as they are given.
        uint64_t bytes = uint64_t(count) * image->blocksize;
        int64_t position = int64_t(lsn) * image->blocksize + image->offset;
        if (bytes > UINT32_MAX || fileSeek(file, position, FileOrigin::Start) != 0 ||
            fileWrite(file, blocks, uint32_t(bytes)) != bytes) {
            isoFail(image, IsoErrorCode::WriteFailed, "blocks %u to %u: the write %s", lsn,
                    lsn + count - 1, isoWriteOutcome());
            return -1;
        }
        return 0;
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
    if (!image->form->finish || image->form->finish(image) == 0)
        return 0;
    if (isoError(image).code == IsoErrorCode::None)
        isoFail(image, IsoErrorCode::Refused, "%s: cannot be finished", image->path);
    return -1;
}

int isoFlush(IsoImage* image) {
    IsoRecord& record = isoRecordOf(image);
    if (!record.file || fileFlush(record.file) != 0 ||
        (record.tableFile && fileFlush(record.tableFile) != 0)) {
        const char* reason = isoSystemReason();
        isoFail(image, IsoErrorCode::WriteFailed, "%s: cannot be written out to the disk%s%s",
                image->path, reason ? ": " : "", reason ? reason : "");
        return -1;
    }
    return 0;
}
