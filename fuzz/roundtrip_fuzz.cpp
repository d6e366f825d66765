// Blocks of any bytes and any geometry that fits, written through the Z V2 or BZ V2 writer and
// read back through its loader and reader: every stored byte must come back.
#include "fuzz/fuzz_image.h"

#include "platform/file.h"

#include <cstdlib>

// The index loaders, reached here directly to set a record up without the volume check.
int isoLoadZ2Table(IsoImage* image);
int isoLoadBZ2Table(IsoImage* image);

namespace {
// Sets up a record as detection does for the container at `path`, without the volume check.
IsoImage* loadContainer(const std::string& path, uint32_t flags) {
    auto* image = static_cast<IsoImage*>(std::calloc(1, sizeof(IsoImage)));
    std::memcpy(image->path, path.c_str(), path.size() + 1);
    image->file = fileOpenRead(image->path);
    uint8_t header[16] = {};
    if (image->file)
        fileRead(image->file, header, sizeof header);
    image->flags = flags;
    image->blocksize = readLe32(header + 4);
    image->blocks = readLe32(header + 8);
    image->blockofs = readLe32(header + 12);
    if (flags == IMGF_BZ2) {
        image->chunkLsn = -1;
        image->chunkBuffer = static_cast<uint8_t*>(std::malloc(16 * size_t(image->blocksize)));
        isoLoadBZ2Table(image);
    } else {
        isoLoadZ2Table(image);
    }
    return image;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    uint32_t flags = data[0] & 1 ? IMGF_BZ2 : IMGF_Z2;
    uint32_t blocksize = 1 + readLe16(data + 1) % ISO_MAX_BLOCK_END;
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
