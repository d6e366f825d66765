// Reading blocks: the bound, the dispatch to the reader of the image's storage form, the CD
// sector header where the stored bytes hold none, and the BCD address of a block.
#include "platform/file.h"
#include "spindle/image/internal.h"

#include <cstring>

namespace {
constexpr uint8_t toBcd(uint32_t value) {
    return uint8_t((value / 10) * 16 + value % 10);
}

// Whether the image's blocks carry their sector headers as its form laid them out: a form's
// whose rows say so, and every image with a track list, whose tracks differ in their layout.
bool ownsHeaders(const IsoImage* image) {
    return image->form->ownHeaders || !isoTracks(image).empty();
}

// The sector header of a CD block, its BCD address and mode 2, at bytes 12 to 15 of the raw
// sector: where the stored bytes hold none there, or `overStored` also over stored bytes. A
// form that places its own headers (a cue sheet's), an image with a track list and one served
// as stored (isoServeStoredHeaders) get none.
void placeHeader(const IsoImage* image, uint32_t lsn, uint8_t* buffer, bool overStored) {
    if (image->type != IMAGE_CD || ownsHeaders(image) || isoRecordOf(image).storedHeaders)
        return;
    // Stored bytes from byte 16 on (a 2048-byte block at 24) leave the header's four bytes free:
    // it is written in place.
    if (overStored || image->blockofs >= 16) {
        lsnToMsfBcd(lsn, buffer + 12);
        buffer[15] = 2;
        return;
    }
    uint8_t header[4];
    lsnToMsfBcd(lsn, header);
    header[3] = 2;
    for (uint32_t at = 12; at < 16; ++at)
        if (at < image->blockofs || at - image->blockofs >= image->blocksize)
            buffer[at] = header[at - 12];
}
} // namespace

int isoReadBlock(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    isoRecordOf(image).reason.code = IsoErrorCode::None;
    if (lsn > image->blocks) {
        isoFail(image, IsoErrorCode::OutOfRange,
                isoLine("isoReadBlock: %d > %d\n", int(lsn), int(image->blocks)),
                "block %u: past the image's %u blocks", lsn, image->blocks);
        return -1;
    }
    if (image->form->read(image, lsn, buffer) != 0) {
        if (isoError(image).code == IsoErrorCode::None)
            isoFail(image, IsoErrorCode::ReadFailed, "block %u: cannot be read", lsn);
        return -1;
    }
    placeHeader(image, lsn, buffer, false);
    return 0;
}

void isoPlaceDriveHeader(const IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    placeHeader(image, lsn, buffer, true);
}

bool isoBlockMayHold(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                     uint32_t count) {
    if (lsn > image->blocks)
        return true; // the read fails with its line
    if (!image->form->mayHold || uint64_t(at) + count > image->blocksize)
        return true;
    return image->form->mayHold(image, lsn, at, bytes, count);
}

int isoReadBlocks(IsoImage* image, uint32_t lsn, uint32_t count, uint8_t* blocks,
                  uint32_t* failedLsn) {
    uint64_t bytes = uint64_t(count) * image->blocksize;
    int64_t position = int64_t(lsn) * image->blocksize + image->offset;
    // A plain single file holds the blocks back to back; a short read is read again block by
    // block below, which finds the block and logs why.
    PlatformFile* file = isoFileOf(image);
    if (image->form->flag == 0 && file && position >= 0 && bytes <= UINT32_MAX &&
        uint64_t(lsn) + count <= image->blocks &&
        fileReadAt(file, position, blocks, uint32_t(bytes)) == bytes)
        return 0;
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    for (uint32_t i = 0; i < count; ++i) {
        if (isoReadBlock(image, lsn + i, buffer) != 0) {
            *failedLsn = lsn + i;
            return -1;
        }
        std::memcpy(blocks + size_t(i) * image->blocksize, buffer + image->blockofs,
                    image->blocksize);
    }
    return 0;
}

void lsnToMsfBcd(uint32_t lsn, uint8_t* msf) {
    // Each step keeps its low 8 bits, so past 99:59:74 the minutes byte runs on to A0, A1, ...
    uint32_t frames = lsn + 150;
    uint32_t m = (frames / 4500) & 0xFF;
    uint32_t rest = frames - 4500 * m;
    uint32_t s = (rest / 75) & 0xFF;
    uint32_t f = (rest - 75 * s) & 0xFF;
    msf[0] = toBcd(m);
    msf[1] = toBcd(s);
    msf[2] = toBcd(f);
}

void isoWriteSyncAndHeader(uint32_t lsn, uint8_t mode, uint8_t* sector) {
    sector[0] = 0;
    std::memset(sector + 1, 0xFF, 10);
    sector[11] = 0;
    lsnToMsfBcd(lsn, sector + 12);
    sector[15] = mode;
}

void isoMoveMode1UserData(uint8_t* sector) {
    std::memmove(sector + 24, sector + 16, 2352 - 24);
    std::memset(sector + 16, 0, 8);
}
