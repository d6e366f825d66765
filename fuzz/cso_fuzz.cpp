// The input as a CSO file behind the magic "CISO": header fields, index and deflate blocks
// all from the input.
#include "fuzz/fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes = fuzz::withMagic("CISO", data, size);
    std::string image = fuzz::pathOf("image.cso");
    fuzz::writeFile(image, bytes.data(), bytes.size());
    fuzz::openAndRead(image, data, size);
    fuzz::removeFile(image);
    return 0;
}
