// Opening an image: the record, format detection through the storage-form table, the volume
// check, and releasing the record.
#include "platform/file.h"
#include "spindle/iso/forms.h"
#include "spindle/iso/internal.h"

#include <cstdlib>
#include <cstring>

namespace {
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

// A form recognised by name or magic opens when its header and index load and its block 16
// holds a volume descriptor.
int openContainer(IsoImage* image, const IsoForm& form, const uint8_t* header) {
    image->flags = form.flag;
    if (form.open(image, header) != 0)
        return -1;
    return isoCheckVolume(image) == 1 ? 0 : -1;
}

int probePlain(IsoImage* image) {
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

// Detection: a name row (no byte of the file is read for it), then the magic rows, then the
// plain probe.
int detectFormat(IsoImage* image) {
    image->type = IMAGE_NONE;
    size_t length = std::strlen(image->path);
    // Bytes of the header that a short file does not hold stay zero.
    uint8_t header[ISO_CONTAINER_HEADER_SIZE] = {};

    for (const IsoForm& form : isoForms())
        if (form.detect == IsoDetect::Name && isoEndsWith(image->path, length, form.suffix))
            return openContainer(image, form, header);

    uint32_t got = 0;
    if (fileSeek(image->file, 0, FileOrigin::Start) == 0)
        got = fileRead(image->file, header, sizeof header);
    if (got >= 4)
        for (const IsoForm& form : isoForms())
            if (form.detect == IsoDetect::Magic && std::memcmp(header, form.magic, 4) == 0)
                return openContainer(image, form, header);

    return probePlain(image);
}

IsoImage* failOpen(IsoImage* image) {
    isoRelease(image);
    return nullptr;
}
} // namespace

bool isoEndsWith(const char* text, size_t length, const char* suffix) {
    size_t suffixLength = std::strlen(suffix);
    return length >= suffixLength &&
           std::memcmp(text + length - suffixLength, suffix, suffixLength) == 0;
}

int64_t isoFileLength(PlatformFile* file) {
    if (fileSeek(file, 0, FileOrigin::End) != 0)
        return -1;
    return fileTell(file);
}

uint32_t isoCountBlocks(int64_t length, int32_t offset, uint32_t blocksize) {
    // A negative quotient would wrap to some four billion blocks.
    int64_t stored = length - offset;
    return stored > 0 ? uint32_t(stored / blocksize) : 0;
}

int isoCheckVolume(IsoImage* image) {
    // Zeroed: a container's block may end before byte 194, and what it does not fill is read.
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    if (isoReadBlock(image, 16, buffer) != 0)
        return -1;
    if (std::memcmp(buffer + 25, "CD001", 5) != 0)
        return 0;
    image->type = readLe32(buffer + 190) == 2048 ? IMAGE_CD : IMAGE_DVD;
    return 1;
}

IsoImage* isoOpen(const char* path) {
    if (!path)
        return nullptr;
    auto* image = static_cast<IsoImage*>(std::calloc(1, sizeof(IsoImage)));
    if (!image)
        return nullptr;
    size_t length = std::strlen(path);
    if (length >= sizeof image->path) {
        isoLog("Error loading %s\n", path);
        return failOpen(image);
    }
    std::memcpy(image->path, path, length + 1);

    image->file = isoOpenFileRead(path);
    if (!image->file) {
        isoLog("Error loading %s\n", path);
        return failOpen(image);
    }
    if (detectFormat(image) != 0)
        return failOpen(image);
    isoLog("detected blocksize = %d\n", int(image->blocksize));

    // A plain image may be the first of several part files.
    if (image->flags == 0)
        for (const IsoForm& form : isoForms())
            if (form.detect == IsoDetect::Parts && form.open(image, nullptr) != 0)
                return failOpen(image);

    if (image->flags == 0) {
        int64_t fileBytes = isoFileLength(image->file);
        if (fileBytes < 0) {
            isoLog("Error loading %s\n", path);
            return failOpen(image);
        }
        image->blocks = isoCountBlocks(fileBytes, image->offset, image->blocksize);
    }

    isoLog("isoOpen: %s ok\n", image->path);
    isoLog("offset = %d\n", int(image->offset));
    isoLog("blockofs = %d\n", int(image->blockofs));
    isoLog("blocksize = %d\n", int(image->blocksize));
    isoLog("blocks = %d\n", int(image->blocks));
    isoLog("type = %d\n", int(image->type));
    return image;
}

int isoPartCount(const IsoImage* image) {
    if (!(image->flags & IMGF_MULTI))
        return 1;
    int parts = 0;
    while (parts < ISO_MAX_PARTS && image->parts[parts].file)
        ++parts;
    return parts;
}

void isoRelease(IsoImage* image) {
    if (!image)
        return;
    fileClose(image->file);
    fileClose(image->tableFile);
    for (IsoPart& part : image->parts)
        fileClose(part.file);
#ifdef SPINDLE_WITH_CHD
    isoReleaseChd(image);
#endif
    std::free(image->index);
    std::free(image->dumpIndex);
    std::free(image->chunkBuffer);
    std::free(image->readAhead.bytes);
    std::free(image);
}
