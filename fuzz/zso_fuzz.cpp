// The input as a ZSO file behind the magic "ZISO": header fields, index and LZ4 blocks
// all from the input.
#include "fuzz/fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes = fuzz::withMagic("ZISO", data, size);
    std::string image = fuzz::pathOf("image.zso");
    fuzz::writeFile(image, bytes.data(), bytes.size());
    fuzz::openAndRead(image, data, size);
    fuzz::removeFile(image);
    return 0;
}
