// Opening an image: the record, format detection through the storage-form table, the volume
// check, and releasing the record.
#include "platform/file.h"
#include "spindle/image/forms.h"
#include "spindle/image/internal.h"

#include <cstring>
#include <new>

namespace {
// A form recognised by name or magic opens when its header and index load and its block 16
// holds a volume descriptor.
int openContainer(IsoImage* image, const IsoForm& form, const uint8_t* header) {
    image->flags = form.flag;
    image->form = &form;
    if (form.open(image, header) != 0)
        return -1;
    // A form that decides the type from its own layout (a cue sheet's tracks) has checked it.
    if (image->type != IMAGE_NONE)
        return 0;
    // An index that did not load shows in the volume check; its reason is the open's.
    IsoRecord& record = isoRecordOf(image);
    IsoReason loading = record.reason;
    int volume = isoCheckVolume(image);
    if (volume == 1)
        return 0;
    if (loading.code != IsoErrorCode::None) {
        record.reason = loading;
    } else if (volume == 0) {
        isoFail(image, IsoErrorCode::NoVolume, "%s: block 16 holds no ISO 9660 volume",
                image->path);
    }
    return -1;
}

bool endsWithNoCase(const char* text, size_t length, const char* suffix) {
    size_t suffixLength = std::strlen(suffix);
    if (length <= suffixLength)
        return false;
    for (size_t i = 0; i < suffixLength; ++i) {
        char a = text[length - suffixLength + i], b = suffix[i];
        if ((a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) !=
            (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b))
            return false;
    }
    return true;
}

int probePlain(IsoImage* image) {
    image->form = &isoFormOf(0);
    image->blocks = 16; // lets the read of block 16 pass the bound while probing
    for (const IsoProbeRow& row : isoProbeRows) {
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

    uint32_t got = fileReadAt(isoFileOf(image), 0, header, sizeof header);
    if (got >= 4)
        for (const IsoForm& form : isoForms())
            if (form.detect == IsoDetect::Magic && std::memcmp(header, form.magic, 4) == 0)
                return openContainer(image, form, header);

    if (probePlain(image) != 0)
        return -1;
    // A file named as a container that holds neither a container's magic nor a volume lost its
    // header (or was never written whole): opened as a plain image, it would be served as audio.
    if (image->type == IMAGE_AUDIO)
        for (const IsoForm& form : isoForms())
            if (form.detect == IsoDetect::Magic && form.suffix &&
                endsWithNoCase(image->path, length, form.suffix)) {
                isoFail(image, IsoErrorCode::BadHeader,
                        isoLine("Error loading %s: no %s header\n", image->path, form.name),
                        "it holds no %s header", form.name);
                return -1;
            }
    return 0;
}

IsoImage* failOpen(IsoImage* image) {
    isoKeepLastError(image);
    isoRelease(image);
    return nullptr;
}
} // namespace

bool isoEndsWith(const char* text, size_t length, const char* suffix) {
    size_t suffixLength = std::strlen(suffix);
    return length >= suffixLength &&
           std::memcmp(text + length - suffixLength, suffix, suffixLength) == 0;
}

IsoRecord* isoRecordNew() {
    return new (std::nothrow) IsoRecord{};
}

void isoReleaseState(IsoImage* image) {
    IsoRecord& record = isoRecordOf(image);
    if (record.state && image->form && image->form->release)
        image->form->release(record.state);
    record.state = nullptr;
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
    if (isoReadBlock(image, 16, buffer) != 0) {
        if (isoError(image).code == IsoErrorCode::None)
            isoFail(image, IsoErrorCode::ReadFailed, "%s: block 16 cannot be read", image->path);
        return -1;
    }
    if (std::memcmp(buffer + 25, "CD001", 5) != 0)
        return 0;
    image->type = readLe32(buffer + 190) == 2048 ? IMAGE_CD : IMAGE_DVD;
    return 1;
}

IsoImage* isoOpen(const char* path) {
    if (!path) {
        isoSetLastError(IsoErrorCode::NoSuchFile, "no path given");
        return nullptr;
    }
    IsoRecord* image = isoRecordNew();
    if (!image) {
        isoSetLastError(IsoErrorCode::OutOfMemory, "%s: out of memory", path);
        return nullptr;
    }
    size_t length = std::strlen(path);
    if (length >= sizeof image->path) {
        isoFail(image, IsoErrorCode::PathTooLong, isoLine("Error loading %s\n", path),
                "%s: the path is longer than %d characters", path, ISO_PATH_SIZE - 1);
        return failOpen(image);
    }
    std::memcpy(image->path, path, length + 1);
    image->form = &isoFormOf(0);

    image->file = isoOpenFileRead(path);
    if (!image->file) {
        isoFailOpen(image, path, true);
        return failOpen(image);
    }
    image->identified = fileIdentityOf(image->file, &image->identity) == 0;
    if (detectFormat(image) != 0)
        return failOpen(image);
    isoLog("detected blocksize = %d\n", int(image->blocksize));

    // A plain image may be the first of several part files.
    if (image->flags == 0)
        for (const IsoForm& form : isoForms()) {
            if (form.detect != IsoDetect::Parts)
                continue;
            image->form = &form;
            int opened = form.open(image, nullptr);
            if (!(image->flags & form.flag))
                image->form = &isoFormOf(0);
            if (opened != 0)
                return failOpen(image);
        }

    if (image->flags == 0) {
        int64_t fileBytes = isoFileLength(image->file);
        if (fileBytes < 0) {
            isoFail(image, IsoErrorCode::ReadFailed, isoLine("Error loading %s\n", path),
                    "%s: its length cannot be learnt", path);
            return failOpen(image);
        }
        image->blocks = isoCountBlocks(fileBytes, image->offset, image->blocksize);
    }

    // A probe row whose block did not read leaves no reason on an image that opened.
    image->reason.code = IsoErrorCode::None;
    isoLog("isoOpen: %s ok\n", image->path);
    isoLog("offset = %d\n", int(image->offset));
    isoLog("blockofs = %d\n", int(image->blockofs));
    isoLog("blocksize = %d\n", int(image->blocksize));
    isoLog("blocks = %d\n", int(image->blocks));
    isoLog("type = %d\n", int(image->type));
    return image;
}

int isoPartCount(const IsoImage* image) {
    return isoFormFacts(image).parts;
}

uint64_t isoReadAt(const IsoImage* image, uint64_t position, uint8_t* out, uint64_t size) {
    PlatformFile* file = isoFileOf(image);
    return file ? isoReadFully(file, position, out, size) : 0;
}

uint64_t isoWriteAt(IsoImage* image, uint64_t position, const uint8_t* data, uint64_t size) {
    PlatformFile* file = isoFileOf(image);
    uint64_t done = 0;
    while (file && done < size) {
        uint32_t piece =
            uint32_t(size - done < (uint64_t(1) << 30) ? size - done : uint64_t(1) << 30);
        uint32_t put = fileWriteAt(file, int64_t(position + done), data + done, piece);
        done += put;
        if (put < piece)
            break;
    }
    return done;
}

int isoFileIdentity(const IsoImage* image, FileIdentity* identity) {
    const IsoRecord& record = isoRecordOf(image);
    if (!record.identified)
        return -1;
    *identity = record.identity;
    return 0;
}

void isoRelease(IsoImage* image) {
    if (!image)
        return;
    IsoRecord& record = isoRecordOf(image);
    isoReleaseState(image);
    fileClose(record.file);
    fileClose(record.tableFile);
    delete &record;
}
