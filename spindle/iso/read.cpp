// Reading blocks: the bound, the dispatch to the reader of the image's storage form, the CD
// sector header, and the BCD address of a block.
#include "platform/file.h"
#include "spindle/iso/internal.h"

#include <cstring>

namespace {
constexpr uint8_t toBcd(uint32_t value) {
    return uint8_t((value / 10) * 16 + value % 10);
}
} // namespace

int isoReadBlock(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    isoRecordOf(image).errorCode = IsoErrorCode::None;
    if (lsn > image->blocks) {
        isoLog("isoReadBlock: %d > %d\n", int(lsn), int(image->blocks));
        isoFail(image, IsoErrorCode::OutOfRange, "block %u: past the image's %u blocks", lsn,
                image->blocks);
        return -1;
    }
    if (image->form->read(image, lsn, buffer) != 0) {
        if (isoError(image).code == IsoErrorCode::None)
            isoFail(image, IsoErrorCode::ReadFailed, "block %u: cannot be read", lsn);
        return -1;
    }
    // A form whose blocks carry their own headers (a cue sheet's) gets none added.
    if (image->type == IMAGE_CD && !image->form->ownHeaders && !isoRecordOf(image).storedHeaders) {
        lsnToMsfBcd(lsn, buffer + 12);
        buffer[15] = 2;
    }
    return 0;
}

bool isoBlockMayHold(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                     uint32_t count) {
    if (lsn > image->blocks)
        return true; // the read fails with its line
    if (!image->form->mayHold || uint64_t(at) + count > image->blocksize)
        return true;
    return image->form->mayHold(image, lsn, at, bytes, count);
}

void isoPlaceSectorHeaders(const IsoImage* image, uint32_t lsn, uint32_t count, uint8_t* blocks) {
    uint32_t blockofs = image->blockofs;
    uint32_t blocksize = image->blocksize;
    if (image->type != IMAGE_CD || image->form->ownHeaders || isoRecordOf(image).storedHeaders ||
        blockofs >= 16 || blockofs + blocksize <= 12)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t header[4];
        lsnToMsfBcd(lsn + i, header);
        header[3] = 2;
        uint8_t* block = blocks + size_t(i) * blocksize;
        for (uint32_t at = 12; at < 16; ++at)
            if (at >= blockofs && at - blockofs < blocksize)
                block[at - blockofs] = header[at - 12];
    }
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
        fileReadAt(file, position, blocks, uint32_t(bytes)) == bytes) {
        isoPlaceSectorHeaders(image, lsn, count, blocks);
        return 0;
    }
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
