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
    // The same table with a run of zeros in it, once written and once a hole, beside the same
    // image file grown by a hole at its end.
    std::string dense = fuzz::pathOf("dense.Z"), sparse = fuzz::pathOf("sparse.Z");
    fuzz::writeDenseAndSparse(dense, sparse, parts.first, parts.firstSize, parts.firstSize,
                              fuzz::sparseHole);
    fuzz::writeDenseAndSparse(dense + ".table", sparse + ".table", parts.second, parts.secondSize,
                              fuzz::holeAt(data, size), fuzz::sparseHole);
    fuzz::compareSparse(dense, sparse, data, size);
    for (const std::string& name : {dense, sparse})
        for (const char* suffix : {"", ".table"})
            fuzz::removeFile(name + suffix);
    return 0;
}
