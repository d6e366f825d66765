// Z V1: the input split into the image file (a name ending in ".Z") and its table.
#include "fuzz/fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Split parts = fuzz::split(data, size);
    std::string image = fuzz::pathOf("image.Z");
    fuzz::writeFile(image, parts.first, parts.firstSize);
    fuzz::writeFile(image + ".table", parts.second, parts.secondSize);
    fuzz::openAndRead(image, data, size);
    fuzz::removeFile(image);
    fuzz::removeFile(image + ".table");
    return 0;
}
