// A block dump: the magic "BDV2", then header fields and records from the input.
#include "fuzz/fuzz_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes = fuzz::withMagic("BDV2", data, size);
    std::string image = fuzz::pathOf("image.dump");
    fuzz::writeFile(image, bytes.data(), bytes.size());
    fuzz::openAndRead(image, data, size);
    fuzz::removeFile(image);
    // The same bytes with a run of zeros in them, once written and once a hole.
    std::string dense = fuzz::pathOf("dense.dump"), sparse = fuzz::pathOf("sparse.dump");
    fuzz::writeDenseAndSparse(dense, sparse, bytes.data(), bytes.size(), fuzz::holeAt(data, size),
                              fuzz::sparseHole);
    fuzz::compareSparse(dense, sparse, data, size);
    fuzz::removeFile(dense);
    fuzz::removeFile(sparse);
    return 0;
}
