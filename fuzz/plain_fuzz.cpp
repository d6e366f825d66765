// Any bytes as an image file with an ordinary name: the container magics, then the probing of
// every plain geometry.
#include "fuzz/fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string image = fuzz::pathOf("image.iso");
    fuzz::writeFile(image, data, size);
    fuzz::openAndRead(image, data, size);
    fuzz::removeFile(image);
    return 0;
}
