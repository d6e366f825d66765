// Plain single files and multi-part images: blocks of `blocksize` bytes from byte `offset` of
// each file, read and written in place.
#include "platform/file.h"
#include "spindle/image/internal.h"

#include <cstring>
#include <new>

namespace {
// Reads the block that starts at byte `position` of `file` into `buffer` at `blockofs`, after
// clearing the bytes before it. A block that starts before the file's start (a negative
// offset) is read with the missing leading bytes as zero, the file's bytes in their places.
int readStoredBlock(const IsoImage* image, PlatformFile* file, uint32_t lsn, int64_t position,
                    uint8_t* buffer) {
    uint8_t* at = buffer + image->blockofs;
    uint32_t size = image->blocksize;
    std::memset(buffer, 0, image->blockofs);
    if (position < 0) {
        uint32_t missing = -position < int64_t(size) ? uint32_t(-position) : size;
        std::memset(at, 0, missing);
        at += missing;
        size -= missing;
        position = 0;
    }
    uint32_t got = size ? fileReadAt(file, position, at, size) : 0;
    if (got < size) {
        isoFail(image, IsoErrorCode::ReadFailed, isoLine("read error %d\n", int(got)),
                "block %u: %u of its %u bytes arrived", lsn, got, size);
        return -1;
    }
    return 0;
}

int readPlain(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    int64_t position = int64_t(lsn) * image->blocksize + image->offset;
    return readStoredBlock(image, isoFileOf(image), lsn, position, buffer);
}

int storePlain(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    PlatformFile* file = isoFileOf(image);
    int64_t position = int64_t(lsn) * image->blocksize + image->offset;
    if (fileSeek(file, position, FileOrigin::Start) != 0 ||
        fileWrite(file, buffer + image->blockofs, image->blocksize) != image->blocksize) {
        isoFail(image, IsoErrorCode::WriteFailed, "block %u: the write %s", lsn, isoWriteOutcome());
        return -1;
    }
    return 0;
}

// The part files of a multi-part image, in order; a part that did not open ends the list.
struct Part {
    uint32_t firstLsn;
    uint32_t lastLsn; // inclusive
    PlatformFile* file;
    uint64_t bytes; // the file's length
};
struct MultiState {
    Part parts[ISO_MAX_PARTS];
};

void releaseMulti(void* state) {
    auto* multi = static_cast<MultiState*>(state);
    for (Part& part : multi->parts)
        fileClose(part.file);
    delete multi;
}

// A plain image whose name ends in I00 is the first of up to eight part files I00 to I07: the
// first file is closed and the parts opened in turn, the geometry found in the first holding
// for every part. -1 when part 0 does not open, a later part is there but does not open, a
// part is missing before further ones, or a part's length cannot be learnt.
int openParts(IsoImage* image, const uint8_t*) {
    size_t length = std::strlen(image->path);
    if (length <= 3 || !isoEndsWith(image->path, length, "I00"))
        return 0;
    auto* multi = new (std::nothrow) MultiState{};
    if (!multi) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    IsoRecord& record = isoRecordOf(image);
    fileClose(record.file);
    record.file = nullptr;
    record.state = multi;
    image->flags |= IMGF_MULTI;
    image->blocks = 0;

    char name[ISO_PATH_SIZE];
    std::memcpy(name, image->path, sizeof name);
    size_t last = length - 1;
    for (int i = 0; i < ISO_MAX_PARTS; ++i) {
        name[last] = char('0' + i);
        PlatformFile* file = isoOpenFileRead(name);
        if (!file) {
            if (i == 0) {
                isoFailOpen(image, name);
                break;
            }
            // The parts end at the first number without a file. A part that is there but does
            // not open, or a missing one with later parts after it, would end the image early
            // without a word: it is refused, naming the part.
            if (fileKindOf(name) != FileKind::Missing) {
                isoFailOpen(image, name, true);
                return -1;
            }
            char later[ISO_PATH_SIZE];
            std::memcpy(later, name, sizeof later);
            for (int j = i + 1; j < ISO_MAX_PARTS; ++j) {
                later[last] = char('0' + j);
                if (fileKindOf(later) != FileKind::Missing) {
                    isoFail(image, IsoErrorCode::NoSuchFile, isoLine("Error loading %s\n", name),
                            "%s: the part is missing, and %s follows it", name, later);
                    return -1;
                }
            }
            break;
        }
        Part& part = multi->parts[i];
        part.file = file;
        int64_t partLength = isoFileLength(file);
        if (partLength < 0) {
            isoFail(image, IsoErrorCode::ReadFailed, isoLine("Error loading %s\n", name),
                    "%s: its length cannot be learnt", name);
            return -1;
        }
        part.firstLsn = image->blocks;
        part.bytes = uint64_t(partLength);
        image->blocks += isoCountBlocks(partLength, image->offset, image->blocksize);
        part.lastLsn = image->blocks - 1;
    }
    return multi->parts[0].file ? 0 : -1;
}

int readMulti(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    const auto* multi = isoStateOf<MultiState>(image);
    for (const Part& part : multi->parts) {
        // Counted modulo 2^32, so a part without blocks (lastLsn = firstLsn - 1) holds none.
        uint32_t partBlocks = part.lastLsn + 1 - part.firstLsn;
        if (!part.file || lsn - part.firstLsn >= partBlocks)
            continue;
        int64_t position = int64_t(lsn - part.firstLsn) * image->blocksize + image->offset;
        return readStoredBlock(image, part.file, lsn, position, buffer);
    }
    isoFail(image, IsoErrorCode::OutOfRange, "block %u: in no part file", lsn);
    return -1;
}

void multiFacts(const IsoImage* image, IsoFormFacts* facts) {
    const auto* multi = isoStateOf<MultiState>(image);
    facts->parts = 0;
    facts->storedIn = IsoStoredIn::Files;
    while (facts->parts < ISO_MAX_PARTS && multi->parts[facts->parts].file) {
        const Part& part = multi->parts[facts->parts];
        facts->partFirst[facts->parts] = part.firstLsn;
        facts->partLast[facts->parts] = part.lastLsn;
        // Counted modulo 2^32, so a part without blocks (last = first - 1) holds none.
        uint32_t blocks = part.lastLsn + 1 - part.firstLsn;
        facts->stored[facts->parts] =
            isoStoredFileOf(part.bytes, image->offset, blocks, image->blocksize);
        ++facts->parts;
    }
    facts->storedFiles = facts->parts;
}

void plainFacts(const IsoImage* image, IsoFormFacts* facts) {
    PlatformFile* file = isoFileOf(image);
    int64_t length = file ? isoFileLength(file) : -1;
    facts->storedIn = IsoStoredIn::Files;
    facts->storedFiles = 1;
    facts->stored[0] = isoStoredFileOf(length > 0 ? uint64_t(length) : 0, image->offset,
                                       image->blocks, image->blocksize);
}
} // namespace

const IsoForm isoFormMulti = {
    .flag = IMGF_MULTI,
    .name = "multi-part",
    .key = "multi",
    .detect = IsoDetect::Parts,
    .open = openParts,
    .read = readMulti,
    .release = releaseMulti,
    .facts = multiFacts,
};

const IsoForm isoFormPlain = {
    .flag = 0,
    .name = "plain",
    .key = "plain",
    .detect = IsoDetect::Probe,
    .read = readPlain,
    .facts = plainFacts,
    .store = storePlain,
};
