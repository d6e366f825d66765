// The CHD map's decoder and the Huffman codes under it. The input: a selector byte, then for
// the map the hunk count (2 bytes, little-endian), hunk and unit sizes (4 bytes each), the
// 16-byte map header and the bit stream; for the huff codec the hunk size (2 bytes) and the
// compressed hunk.
#include "fuzz/fuzz_image.h"
#include "spindle/image/chd/chd.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    uint8_t selector = data[0];
    ++data;
    --size;
    if (selector & 1) {
        if (size < 2)
            return 0;
        uint32_t hunkbytes = 1 + (data[0] | data[1] << 8);
        std::vector<uint8_t> out(hunkbytes);
        ChdCodecs* codecs = chdCodecsCreate();
        uint64_t rebuilt = 0;
        if (codecs)
            chdDecompress(codecs, CHD_CODEC_HUFF, data + 2, uint32_t(size - 2), out.data(),
                          hunkbytes, &rebuilt);
        chdCodecsDestroy(codecs);
        return 0;
    }
    if (size < 2 + 8 + 16)
        return 0;
    uint32_t hunks = data[0] | data[1] << 8;
    uint32_t hunkbytes = fuzz::readLe32(data + 2) % (512 * 1024) + 1;
    uint32_t unitbytes = fuzz::readLe32(data + 6) % hunkbytes + 1;
    const uint8_t* header = data + 10;
    std::vector<ChdMapEntry> entries(hunks ? hunks : 1);
    const char* why = nullptr;
    chdDecodeMap(header, data + 26, size - 26, hunks, hunkbytes, unitbytes, entries.data(), &why);
    return 0;
}
