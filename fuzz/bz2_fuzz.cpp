// The input split into a container file behind the magic "BZV2" (header fields and data from
// the input) and its table.
#include "fuzz/fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Split parts = fuzz::split(data, size);
    std::vector<uint8_t> bytes = fuzz::withMagic("BZV2", parts.first, parts.firstSize);
    std::string image = fuzz::pathOf("image.BZ2");
    fuzz::writeFile(image, bytes.data(), bytes.size());
    fuzz::writeFile(image + ".table", parts.second, parts.secondSize);
    fuzz::openAndRead(image, data, size);
    fuzz::removeFile(image);
    fuzz::removeFile(image + ".table");
    return 0;
}
