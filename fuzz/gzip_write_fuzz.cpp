// Blocks of any bytes and any geometry that fits, at any level, written through the gzip writer:
// the file must be one gzip member that zlib's own gzip reader expands to the blocks (its CRC-32
// and length checked), and the reader must serve every block it probes from the expanded bytes;
// where they hold a volume (the image opens), through the index as written, left unchanged.
#include "fuzz/fuzz_image.h"

#include "spindle/image/testing.h"

#include <zlib.h>

namespace {
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    uint8_t piece[65536];
    for (size_t got; (got = std::fread(piece, 1, sizeof piece, file)) > 0;)
        bytes.insert(bytes.end(), piece, piece + got);
    std::fclose(file);
    return bytes;
}

// The expansion of one whole gzip member with nothing after it; false for anything else.
bool expand(const std::vector<uint8_t>& gz, std::vector<uint8_t>* out, size_t room) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return false;
    out->assign(room + 1, 0);
    z.next_in = const_cast<uint8_t*>(gz.data());
    z.avail_in = uInt(gz.size());
    z.next_out = out->data();
    z.avail_out = uInt(out->size());
    int result = inflate(&z, Z_FINISH);
    out->resize(out->size() - z.avail_out);
    inflateEnd(&z);
    return result == Z_STREAM_END && z.avail_in == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    int level = data[0] % 10;
    uint32_t blocksize = 1 + fuzz::readLe16(data + 1) % ISO_MAX_BLOCK_END;
    uint32_t blockofs = (data[0] / 10) % (ISO_MAX_BLOCK_END - blocksize + 1);
    data += 3;
    size -= 3;
    uint32_t blocks = uint32_t(std::min<size_t>(size, 1 << 20) / blocksize);
    size_t stored = size_t(blocks) * blocksize;

    std::string path = fuzz::pathOf("written.iso.gz");
    std::string index = path + ".index";
    fuzz::removeFile(path);
    fuzz::removeFile(index);
    IsoImage* target = isoCreate(path.c_str(), IMGF_GZIP, level);
    if (!target || isoSetGeometry(target, blockofs, blocksize, blocks) != 0)
        __builtin_trap();
    std::vector<uint8_t> raw(ISO_MAX_BLOCK_END + 4);
    for (uint32_t lsn = 0; lsn < blocks; ++lsn) {
        std::memcpy(raw.data() + blockofs, data + size_t(lsn) * blocksize, blocksize);
        if (isoStoreBlock(target, lsn, raw.data()) != 0)
            __builtin_trap();
    }
    if (isoFinish(target) != 0)
        __builtin_trap();
    isoRelease(target);

    std::vector<uint8_t> expanded;
    if (!expand(fileBytes(path), &expanded, stored) || expanded.size() != stored ||
        (stored > 0 && std::memcmp(expanded.data(), data, stored) != 0))
        __builtin_trap();

    // An image that opens takes the index as written (one of another file would be built again
    // and written over it); one without a volume is loaded as detection would, its index built.
    std::vector<uint8_t> written = fileBytes(index);
    IsoImage* image = isoOpen(path.c_str());
    bool opened = image != nullptr;
    int result = 0;
    if (!opened)
        image = isoTestLoad(path.c_str(), isoFormGzip, &result);
    if (!image || result != 0)
        __builtin_trap();
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    for (uint32_t lsn = 0; lsn < image->blocks; ++lsn) {
        if (isoReadBlock(image, lsn, buffer.data()) != 0)
            __builtin_trap();
        for (uint32_t i = 0; i < image->blocksize; ++i) {
            int64_t at = int64_t(lsn) * image->blocksize + image->offset + i;
            uint8_t want = at < 0 ? 0 : expanded[size_t(at)];
            if (buffer[image->blockofs + i] != want)
                __builtin_trap();
        }
    }
    isoRelease(image);
    if (opened && fileBytes(index) != written)
        __builtin_trap();
    fuzz::removeFile(path);
    fuzz::removeFile(index);
    return 0;
}
