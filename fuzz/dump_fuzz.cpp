// A block dump: the magic "BDV2", then header fields and records from the input.
#include "fuzz/fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes = fuzz::withMagic("BDV2", data, size);
    std::string image = fuzz::pathOf("image.dump");
    fuzz::writeFile(image, bytes.data(), bytes.size());
    fuzz::openAndRead(image, data, size);
    fuzz::removeFile(image);
    return 0;
}
