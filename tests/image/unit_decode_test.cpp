// The unit decoder CSO, ZSO and DAX share, on units of its own making: a whole unit and a short
// last unit, stored, as a raw deflate, zlib or LZ4 stream of the whole unit or of fewer bytes,
// with padding after the stream, asked for whole or for fewer bytes.
#include "spindle/image/unit_decode.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <lz4.h>

#include <string>
#include <vector>

namespace {
// Size in bytes of a whole unit in every case. The inflater state is made for this size, and a
// `rest` below it marks a short last unit.
constexpr uint32_t kFull = 8192;

// The first `count` bytes of a unit: text and numbers, then zeros after `data` bytes.
std::vector<uint8_t> unitBytes(uint32_t data, uint32_t count) {
    // The vector starts zeroed, so whatever the loop leaves alone is the zero tail: `data` 4096
    // with `count` 6144 gives 4096 bytes of text and 2048 zeros. A `data` above `count` only cuts
    // the text short.
    std::vector<uint8_t> bytes(count, 0);
    for (uint32_t i = 0; i < data && i < count; ++i)
        bytes[i] = uint8_t("unit bytes 0123456789 "[i % 22] + (i / 997) % 3);
    return bytes;
}

// Encodes `bytes` as one stream without padding. A compressor that fails returns 0, which leaves
// the result empty for the caller to check.
std::vector<uint8_t> encoded(IsoUnitCoding coding, const std::vector<uint8_t>& bytes) {
    // Twice the input plus 64 bytes leaves room even for input that grows when compressed.
    std::vector<uint8_t> out(bytes.size() * 2 + 64);
    size_t made = 0;
    libdeflate_compressor* deflater = libdeflate_alloc_compressor(6);
    switch (coding) {
        case IsoUnitCoding::Stored:
            out = bytes;
            made = bytes.size();
            break;
        case IsoUnitCoding::Deflate:
            made = libdeflate_deflate_compress(deflater, bytes.data(), bytes.size(), out.data(),
                                               out.size());
            break;
        case IsoUnitCoding::Zlib:
            made = libdeflate_zlib_compress(deflater, bytes.data(), bytes.size(), out.data(),
                                            out.size());
            break;
        // A raw LZ4 block records neither its decoded size nor an end mark, so padding after it
        // can't be told apart by the block alone.
        case IsoUnitCoding::Lz4:
            made = size_t(LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()),
                                               reinterpret_cast<char*>(out.data()),
                                               int(bytes.size()), int(out.size())));
            break;
    }
    libdeflate_free_compressor(deflater);
    out.resize(made);
    return out;
}

// One row of the test. `rest`, `encoded` and `asked` vary independently: the stream may hold fewer
// or more bytes than the image has in the unit, and the caller may want only the first part.
struct DecodeCase {
    std::string what;
    IsoUnitCoding coding;
    IsoShortUnit shortUnit;
    uint32_t rest;    // the image's bytes in the unit
    uint32_t encoded; // the bytes the stream (or the stored unit) is made of
    uint32_t padding; // zeros after it
    uint32_t asked;   // outSize
    int result;       // 0: the unit's first `asked` bytes, zeros after `rest`
};

TEST(UnitDecode, EveryCodingAndShortLastUnit) {
    using C = IsoUnitCoding;
    using S = IsoShortUnit;
    // Deflate and zlib rows expect libdeflate's own result codes, while stored and LZ4 rows expect
    // -1.
    const int shortOutput = LIBDEFLATE_SHORT_OUTPUT;
    const int noSpace = LIBDEFLATE_INSUFFICIENT_SPACE;
    // The `S` column matters when a short unit's stream is neither `rest` nor kFull bytes long:
    // with `rest` 4096 and a stream of 6144, Exact fails and AtLeast succeeds. A stream is
    // measured against `rest`, not `asked`: 2048 bytes for a `rest` of 4096 fail even when only
    // 2048 are asked.
    const std::vector<DecodeCase> cases = {
        {"stored whole unit", C::Stored, S::Exact, kFull, kFull, 0, kFull, 0},
        {"stored whole unit, fewer bytes asked", C::Stored, S::Exact, kFull, kFull, 0, 2048, 0},
        {"stored short unit of its bytes alone", C::Stored, S::Exact, 4096, 4096, 0, 4096, 0},
        {"stored short unit padded", C::Stored, S::AtLeast, 4096, kFull, 0, 4096, 0},
        {"stored unit shorter than its bytes", C::Stored, S::Exact, 4096, 4000, 0, 4096, -1},
        {"more asked than the image's bytes", C::Stored, S::Exact, 4096, kFull, 0, 6144, -1},
        {"deflate whole unit", C::Deflate, S::Exact, kFull, kFull, 0, kFull, 0},
        {"deflate whole unit with padding", C::Deflate, S::Exact, kFull, kFull, 300, kFull, 0},
        {"deflate whole unit, fewer bytes asked", C::Deflate, S::Exact, kFull, kFull, 0, 4096, 0},
        {"deflate of fewer bytes than a whole unit", C::Deflate, S::Exact, kFull, 6144, 0, kFull,
         shortOutput},
        {"deflate of more bytes than a unit", C::Deflate, S::Exact, kFull, kFull + 2048, 0, kFull,
         noSpace},
        {"deflate short unit of its bytes alone", C::Deflate, S::Exact, 4096, 4096, 0, 4096, 0},
        {"deflate short unit made whole", C::Deflate, S::Exact, 4096, kFull, 0, 4096, 0},
        {"deflate short unit of more than its bytes, exactly taken", C::Deflate, S::Exact, 4096,
         6144, 0, 4096, shortOutput},
        {"zlib short unit of more than its bytes, at least taken", C::Zlib, S::AtLeast, 4096, 6144,
         0, 4096, 0},
        {"zlib short unit of fewer than its bytes", C::Zlib, S::AtLeast, 4096, 2048, 0, 2048,
         shortOutput},
        {"zlib whole unit", C::Zlib, S::AtLeast, kFull, kFull, 0, kFull, 0},
        {"zlib of fewer bytes than a whole unit", C::Zlib, S::AtLeast, kFull, 6144, 0, kFull,
         shortOutput},
        {"zlib short unit of its bytes alone, fewer asked", C::Zlib, S::AtLeast, 4096, 4096, 0,
         2048, 0},
        {"LZ4 whole unit", C::Lz4, S::Exact, kFull, kFull, 0, kFull, 0},
        {"LZ4 whole unit with padding", C::Lz4, S::Exact, kFull, kFull, 300, kFull, 0},
        {"LZ4 short unit of its bytes alone", C::Lz4, S::Exact, 4096, 4096, 0, 4096, 0},
        {"LZ4 short unit of its bytes alone, with padding", C::Lz4, S::Exact, 4096, 4096, 300, 4096,
         0},
        {"LZ4 of fewer bytes than a whole unit", C::Lz4, S::Exact, kFull, 6144, 0, kFull, -1},
    };
    // One state serves all rows in turn, so a row that follows a failed decode also shows that the
    // failure left the state usable.
    IsoUnitInflater state;
    ASSERT_TRUE(isoUnitInflaterMake(state, kFull));
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> in = encoded(c.coding, unitBytes(c.rest, c.encoded));
        ASSERT_FALSE(in.empty());
        // Padding goes on after encoding and counts in the input size passed below, so the decoder
        // isn't told where the stream ends.
        in.resize(in.size() + c.padding, 0);
        IsoUnitShape shape{c.coding, kFull, c.rest, c.shortUnit};
        // The 16 extra bytes keep the guard check below inside the buffer, and the 0xA5 fill makes
        // unwritten output differ from expected zeros.
        std::vector<uint8_t> out(c.asked + 16, 0xA5);
        int result =
            isoDecodeUnit(state, shape, in.data(), uint32_t(in.size()), out.data(), c.asked);
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both vectors.
            EXPECT_TRUE(std::vector<uint8_t>(out.begin(), out.begin() + c.asked) ==
                        unitBytes(c.rest, c.asked));
        }
        // Checked for failed decodes too, such as the 10240-byte stream that doesn't fit a unit of
        // 8192.
        EXPECT_EQ(out[c.asked], 0xA5) << "nothing is written past the bytes asked";
    }
    isoUnitInflaterFree(state);
}
} // namespace
