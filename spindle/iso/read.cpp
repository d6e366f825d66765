// Reading blocks: the bound, the dispatch to the reader of the image's storage form, the CD
// sector header, and the BCD address of a block.
#include "spindle/iso/forms.h"
#include "spindle/iso/internal.h"

namespace {
uint8_t toBcd(uint32_t value) {
    return uint8_t((value / 10) * 16 + value % 10);
}
} // namespace

int isoReadBlock(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    if (lsn > image->blocks) {
        isoLog("isoReadBlock: %d > %d\n", int(lsn), int(image->blocks));
        return -1;
    }
    if (isoFormOf(image->flags).read(image, lsn, buffer) != 0)
        return -1;
    if (image->type == IMAGE_CD) {
        lsnToMsfBcd(lsn, buffer + 12);
        buffer[15] = 2;
    }
    return 0;
}

bool isoBlockMayHold(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                     uint32_t count) {
    if (lsn > image->blocks)
        return true; // the read fails with its line
    if (isoFormOf(image->flags).flag != IMGF_BZ2 || uint64_t(at) + count > image->blocksize)
        return true;
    return _isoBlockMayHoldBZ2(image, lsn, at, bytes, count);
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
