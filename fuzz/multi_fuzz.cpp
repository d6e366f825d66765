// A multi-part image: the input split into parts I00, I01 and, split once more, I02.
#include "fuzz/fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Split first = fuzz::split(data, size);
    fuzz::Split rest = fuzz::split(first.second, first.secondSize);
    std::string names[3] = {fuzz::pathOf("imageI00"), fuzz::pathOf("imageI01"),
                            fuzz::pathOf("imageI02")};
    fuzz::writeFile(names[0], first.first, first.firstSize);
    fuzz::writeFile(names[1], rest.first, rest.firstSize);
    if (rest.secondSize)
        fuzz::writeFile(names[2], rest.second, rest.secondSize);
    fuzz::openAndRead(names[0], data, size);
    for (const std::string& name : names)
        fuzz::removeFile(name);
    return 0;
}
