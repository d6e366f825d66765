// The input split into a gzip image and its index file: the index is given the image's length
// and modification time and its CRC-32 made right, so that its other fields reach the checks of
// the index reader and, where they pass, the reads through its access points. Access points
// are placed every 8 KiB, so that small inputs have several.
#include "fuzz/fuzz_image.h"
#include "platform/file.h"
#include "spindle/image/testing.h"

#include <zlib.h>

namespace {
void putLe(uint8_t* p, uint64_t value, int bytes) {
    for (int n = 0; n < bytes; ++n)
        p[n] = uint8_t(value >> (8 * n));
}

const bool spaced = [] {
    isoTestGzipSpacing(8 * 1024);
    return true;
}();
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)spaced;
    fuzz::Split parts = fuzz::split(data, size);
    std::string image = fuzz::pathOf("image.iso.gz");
    std::string index = image + ".index";
    fuzz::writeFile(image, parts.first, parts.firstSize);
    std::vector<uint8_t> bytes(parts.second, parts.second + parts.secondSize);
    FileIdentity identity{};
    PlatformFile* file = fileOpenRead(image.c_str());
    bool known = file && fileIdentityOf(file, &identity) == 0;
    fileClose(file);
    if (known && bytes.size() >= 28) {
        putLe(bytes.data() + 8, parts.firstSize, 8);
        putLe(bytes.data() + 16, uint64_t(identity.written), 8);
        putLe(bytes.data() + bytes.size() - 4, crc32(0, bytes.data(), uInt(bytes.size() - 4)), 4);
    }
    fuzz::writeFile(index, bytes.data(), bytes.size());
    fuzz::openAndRead(image, data, size);
    fuzz::removeFile(image);
    fuzz::removeFile(index);
    fuzz::removeFile(image + ".index.new");
    return 0;
}
