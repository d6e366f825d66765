// The input as a DAX file behind the magic "DAX\0": header fields, index, areas stored whole and
// zlib frames all from the input. Besides the reader's blocks, every frame the index places is
// decoded as the tool's workers decode it.
#include "fuzz/fuzz_image.h"

#include "spindle/image/forms.h"

namespace {
void decodeUnits(const std::string& path) {
    IsoImage* image = isoOpen(path.c_str());
    if (!image)
        return;
    const IsoForm& form = *image->form;
    uint32_t unitBlocks = form.decode ? isoUnitBlocks(form, image) : 0;
    IsoDecoder* decoder = unitBlocks ? form.decoderCreate(image) : nullptr;
    for (uint32_t unit = 0; decoder && uint64_t(unit) * unitBlocks < image->blocks; ++unit) {
        uint64_t position = 0;
        uint32_t size = 0;
        if (form.unitSpan(image, unit, &position, &size) != IsoUnitFault::None)
            continue;
        std::vector<uint8_t> in(size);
        if (isoReadAt(image, position, in.data(), size) != size)
            continue;
        uint64_t left = image->blocks - uint64_t(unit) * unitBlocks;
        uint32_t blocks = uint32_t(left < unitBlocks ? left : unitBlocks);
        std::vector<uint8_t> out(size_t(blocks) * image->blocksize);
        form.decode(decoder, unit, in.data(), size, out.data(), uint32_t(out.size()));
    }
    if (decoder)
        form.decoderDestroy(decoder);
    isoRelease(image);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes = fuzz::withMagic("DAX", data, size);
    std::string image = fuzz::pathOf("image.dax");
    fuzz::writeFile(image, bytes.data(), bytes.size());
    fuzz::openAndRead(image, data, size);
    decodeUnits(image);
    fuzz::removeFile(image);
    return 0;
}
