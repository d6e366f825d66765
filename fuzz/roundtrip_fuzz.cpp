// Blocks of any bytes and any geometry that fits, written through the Z V2 or BZ V2 writer and
// read back through its loader and reader: every stored byte must come back.
#include "fuzz/fuzz_image.h"

#include "spindle/image/testing.h"

namespace {
// Sets up a record as detection does for the container at `path`, without the volume check.
IsoImage* loadContainer(const std::string& path, uint32_t flags) {
    return isoTestLoad(path.c_str(), flags == IMGF_BZ2 ? isoFormBZ2 : isoFormZ2);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    uint32_t flags = data[0] & 1 ? IMGF_BZ2 : IMGF_Z2;
    uint32_t blocksize = 1 + fuzz::readLe16(data + 1) % ISO_MAX_BLOCK_END;
    uint32_t blockofs = (data[0] >> 1) % (ISO_MAX_BLOCK_END - blocksize + 1);
    data += 3;
    size -= 3;
    uint32_t blocks = uint32_t(size / blocksize);
    if (blocks > 200)
        blocks = 200;

    std::string path = fuzz::pathOf(flags == IMGF_BZ2 ? "roundtrip.BZ2" : "roundtrip.Z2");
    fuzz::removeFile(path);
    fuzz::removeFile(path + ".table");
    IsoImage* target = isoCreate(path.c_str(), flags);
    if (!target || isoSetGeometry(target, blockofs, blocksize, blocks) != 0)
        __builtin_trap();
    std::vector<uint8_t> raw(ISO_MAX_BLOCK_END + 4);
    for (uint32_t lsn = 0; lsn < blocks; ++lsn) {
        std::memcpy(raw.data() + blockofs, data + size_t(lsn) * blocksize, blocksize);
        if (isoStoreBlock(target, lsn, raw.data()) != 0)
            __builtin_trap();
    }
    isoRelease(target);

    IsoImage* image = loadContainer(path, flags);
    std::vector<uint8_t> buffer(size_t(blockofs) + blocksize);
    for (uint32_t lsn = 0; lsn < blocks; ++lsn) {
        if (isoReadBlock(image, lsn, buffer.data()) != 0 ||
            std::memcmp(buffer.data() + blockofs, data + size_t(lsn) * blocksize, blocksize) != 0)
            __builtin_trap();
        for (uint32_t i = 0; i < blockofs; ++i)
            if (buffer[i] != 0)
                __builtin_trap();
    }
    if (isoReadBlock(image, blocks, buffer.data()) != -1)
        __builtin_trap();
    isoRelease(image);
    return 0;
}
