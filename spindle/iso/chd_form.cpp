// The CHD row of the storage-form table: the image record's side of the CHD reader (chd.h),
// whose state is the form's state behind the record.
#include "spindle/iso/chd.h"
#include "spindle/iso/forms.h"
#include "spindle/iso/internal.h"

#include <cstring>

namespace {
// A const image still yields a mutable state, which lets the read and check paths share this
// helper with the const queries. The result can be null, so each caller tests it before use.
ChdState* stateOf(const IsoImage* image) {
    return isoStateOf<ChdState>(image);
}

int openChd(IsoImage* image, const uint8_t*) {
    // Clears any earlier line first, so that the text picked up after a failed chdOpen is not left
    // over from another operation.
    isoForgetLastLogLine();
    ChdState* state = chdOpen(isoFileOf(image), image->path);
    if (!state) {
        // The reader's line, which names the file, says why.
        const char* why = isoLastLogLine();
        // Cuts the line at its newline: "bad map\n" gives 7. An empty line gives 0 and selects the
        // general message instead.
        int length = int(std::strcspn(why, "\n"));
        if (length > 0)
            isoFail(image, IsoErrorCode::BadHeader, "%.*s", length, why);
        else
            isoFail(image, IsoErrorCode::BadHeader, "%s: not a CHD image this drive reads",
                    image->path);
        return -1;
    }
    // The record takes the state before the geometry is checked, so the refusal below leaves it
    // there for releaseChd instead of freeing it here.
    isoRecordOf(image).state = state;
    ChdGeometry geometry = chdGeometry(state);
    if (!isoGeometryFits(geometry.blockofs, geometry.blocksize)) {
        isoFail(image, IsoErrorCode::BadHeader, "%s: its sectors do not fit a raw sector",
                image->path);
        return -1;
    }
    // The image's geometry is set only once it has been accepted; a failed open leaves these
    // fields as they were.
    image->offset = 0;
    image->blockofs = geometry.blockofs;
    image->blocksize = geometry.blocksize;
    image->blocks = geometry.blocks;
    return 0;
}

// Fills blockofs zero bytes and then the block, so the buffer needs room for blockofs + blocksize
// bytes. With a blockofs of 24, the data starts at buffer + 24. The block number goes to the
// reader unchecked.
int readChd(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    ChdState* state = stateOf(image);
    if (!state)
        return -1;
    std::memset(buffer, 0, image->blockofs);
    if (chdReadBlock(state, lsn, buffer + image->blockofs) != 0) {
        isoFail(image, IsoErrorCode::Damaged, "block %u: its hunk cannot be read or decoded", lsn);
        return -1;
    }
    return 0;
}

void releaseChd(void* state) {
    chdRelease(static_cast<ChdState*>(state));
}

uint32_t unitBlocksOfChd(const IsoImage* image) {
    const ChdState* state = stateOf(image);
    return state ? chdUnitBlocks(state) : 0;
}

// Without a state this returns -1 and leaves position and size unset.
int unitSpanOfChd(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size) {
    const ChdState* state = stateOf(image);
    return state ? chdUnitSpan(state, unit, position, size) : -1;
}

IsoDecoder* createChdDecoder(const IsoImage* image) {
    const ChdState* state = stateOf(image);
    return state ? isoAsDecoder(chdDecoderCreate(state)) : nullptr;
}

void destroyChdDecoder(IsoDecoder* decoder) {
    chdDecoderDestroy(isoDecoderState<ChdDecoder>(decoder));
}

int decodeChdUnit(IsoDecoder* decoder, uint32_t unit, const uint8_t* in, uint32_t size,
                  uint8_t* out, uint32_t outSize) {
    return chdDecodeUnit(isoDecoderState<ChdDecoder>(decoder), unit, in, size, out, outSize);
}

// An image without a state counts as a failed check, not a skipped one.
IsoCheckResult checkChd(IsoImage* image, const IsoCheckHooks& hooks) {
    ChdState* state = stateOf(image);
    return state ? chdVerify(state, hooks) : IsoCheckResult::Fails;
}

void detailsOfChd(const IsoImage* image, IsoDetailSink sink, void* context) {
    if (const ChdState* state = stateOf(image))
        chdDetails(state, sink, context);
}
} // namespace

// Detected by the first four bytes of "MComprHD"; the reader checks all eight. Its unit, one
// hunk, depends on the image.
const IsoForm isoFormChd = {
    .flag = IMGF_CHD,
    .name = "CHD",
    .key = "chd",
    .detect = IsoDetect::Magic,
    .magic = "MComprHD",
    .suffix = ".chd",
    .open = openChd,
    .read = readChd,
    .release = releaseChd,
    .unitSpan = unitSpanOfChd,
    .decoderCreate = createChdDecoder,
    .decoderDestroy = destroyChdDecoder,
    .decode = decodeChdUnit,
    .unitBlocksOf = unitBlocksOfChd,
    .details = detailsOfChd,
    .check = checkChd,
};
