// The CHD row of the storage-form table: an adapter from the image record to the CHD reader
// (chd.h), whose state lives in IsoImage::index.
#include "spindle/iso/chd.h"
#include "spindle/iso/forms.h"
#include "spindle/iso/internal.h"

#include <cstring>

namespace {
const ChdState* stateOf(const IsoImage* image) {
    return (image->flags & IMGF_CHD) ? static_cast<const ChdState*>(image->index) : nullptr;
}
} // namespace

int isoOpenChd(IsoImage* image, const uint8_t*) {
    ChdState* state = chdOpen(image->file, image->path);
    if (!state)
        return -1;
    image->index = state;
    ChdGeometry geometry = chdGeometry(state);
    if (!isoGeometryFits(geometry.blockofs, geometry.blocksize))
        return -1;
    image->offset = 0;
    image->blockofs = geometry.blockofs;
    image->blocksize = geometry.blocksize;
    image->blocks = geometry.blocks;
    return 0;
}

int _isoReadBlockChd(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    auto* state = const_cast<ChdState*>(stateOf(image));
    if (!state)
        return -1;
    std::memset(buffer, 0, image->blockofs);
    return chdReadBlock(state, lsn, buffer + image->blockofs);
}

uint32_t isoChdUnitBlocks(const IsoImage* image) {
    const ChdState* state = stateOf(image);
    return state ? chdUnitBlocks(state) : 0;
}

int isoChdUnitSpan(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size) {
    const ChdState* state = stateOf(image);
    return state ? chdUnitSpan(state, unit, position, size) : -1;
}

void* isoChdDecoderCreate(const IsoImage* image) {
    const ChdState* state = stateOf(image);
    return state ? chdDecoderCreate(state) : nullptr;
}

void isoChdDecoderDestroy(void* state) {
    chdDecoderDestroy(static_cast<ChdDecoder*>(state));
}

int isoDecodeChdUnit(void* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                     uint32_t outSize) {
    return chdDecodeUnit(static_cast<ChdDecoder*>(state), unit, in, size, out, outSize);
}

void isoChdDetails(const IsoImage* image, IsoDetailSink sink, void* context) {
    if (const ChdState* state = stateOf(image))
        chdDetails(state, sink, context);
}

void isoReleaseChd(IsoImage* image) {
    if (image->flags & IMGF_CHD) {
        chdRelease(static_cast<ChdState*>(image->index));
        image->index = nullptr;
    }
}
