// The codes of CHD writing, as a round trip: any bytes encoded as a `huff` or `flac` hunk, or
// read as a map's entries and encoded as a compressed map, must decode through the reader's own
// decoders to exactly what went in. The input: a selector byte, then the bytes.
#include "fuzz/fuzz_image.h"
#include "spindle/image/chd/chd_encode.h"

#include <cstring>

namespace {
// `packed` (`made` bytes, 0 when the encoder failed) must decode as `codec` to `data`.
void expectDecodes(uint32_t codec, const std::vector<uint8_t>& packed, size_t made,
                   const uint8_t* data, uint32_t size) {
    if (made == 0)
        __builtin_trap();
    std::vector<uint8_t> out(size);
    ChdCodecs* codecs = chdCodecsCreate();
    uint64_t rebuilt = 0;
    if (!codecs ||
        chdDecompress(codecs, codec, packed.data(), uint32_t(made), out.data(), size, &rebuilt) !=
            0 ||
        std::memcmp(out.data(), data, size) != 0)
        __builtin_trap();
    chdCodecsDestroy(codecs);
}

void huffRoundTrip(const uint8_t* data, uint32_t size) {
    if (size == 0)
        return;
    // The code's lengths, and at most 16 bits a byte.
    std::vector<uint8_t> packed(size_t(size) * 2 + 600);
    size_t made = chdHuffCompress(data, size, packed.data(), packed.size());
    expectDecodes(CHD_CODEC_HUFF, packed, made, data, size);
}

void flacRoundTrip(const uint8_t* data, uint32_t size) {
    size -= size % 4;
    if (size < 64)
        return;
    static ChdFlacEncoder* encoder = chdFlacEncoderCreate();
    std::vector<uint8_t> packed(size_t(size) * 2 + 1024);
    size_t made = chdFlacCompress(encoder, data, size, packed.data(), packed.size());
    expectDecodes(CHD_CODEC_FLAC, packed, made, data, size);
}

// Three bytes a hunk: the type (0-6), then a 16-bit value that is a compressed length, or a
// hunk or unit number near the last one (so that the shortcuts come up), or far from it.
void mapRoundTrip(const uint8_t* data, size_t size) {
    constexpr uint32_t hunkbytes = 4096, unitbytes = 512, unitsPerHunk = hunkbytes / unitbytes;
    constexpr uint64_t firstOffset = 124;
    auto hunks = uint32_t(size / 3);
    std::vector<ChdMapEntry> entries(hunks ? hunks : 1);
    uint64_t offset = firstOffset, lastSelf = 0, lastParent = 0;
    for (uint32_t hunk = 0; hunk < hunks; ++hunk) {
        const uint8_t* p = data + size_t(hunk) * 3;
        ChdMapEntry& entry = entries[hunk];
        uint32_t value = uint32_t(p[1] | p[2] << 8);
        entry = {};
        entry.type = uint8_t(p[0] % 7);
        if (entry.type < 5) {
            entry.length = entry.type == 4 ? hunkbytes : value;
            entry.offset = offset;
            entry.crc = uint16_t(value * 40503u);
            offset += entry.length;
        } else if (entry.type == 5) {
            entry.offset = lastSelf = p[0] & 0x80 ? value : lastSelf + (value & 1);
        } else {
            uint64_t near[3] = {hunk * uint64_t(unitsPerHunk), lastParent,
                                lastParent + unitsPerHunk};
            entry.offset = lastParent = p[0] & 0x80 ? value : near[value % 3];
        }
    }
    std::vector<uint8_t> map(chdEncodedMapBound(hunks));
    size_t made = chdEncodeMap(entries.data(), hunks, hunkbytes, unitbytes, firstOffset, map.data(),
                               map.size());
    if (made < 16)
        __builtin_trap();
    std::vector<ChdMapEntry> decoded(hunks ? hunks : 1);
    const char* why = nullptr;
    if (chdDecodeMap(map.data(), map.data() + 16, made - 16, hunks, hunkbytes, unitbytes,
                     decoded.data(), &why) != 0)
        __builtin_trap();
    for (uint32_t hunk = 0; hunk < hunks; ++hunk) {
        const ChdMapEntry& want = entries[hunk];
        const ChdMapEntry& got = decoded[hunk];
        if (got.type != want.type || got.offset != want.offset ||
            (want.type < 5 && (got.length != want.length || got.crc != want.crc)))
            __builtin_trap();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 600000)
        return 0;
    uint8_t selector = data[0] % 3;
    ++data;
    --size;
    if (selector == 0)
        huffRoundTrip(data, uint32_t(size));
    else if (selector == 1)
        flacRoundTrip(data, uint32_t(size));
    else
        mapRoundTrip(data, size);
    return 0;
}
