// CD-ROM sector error detection and correction: the EDC and the Reed-Solomon product code (P and
// Q parity) of a 2352-byte sector. The CHD CD codecs drop a sector's sync and parity when they
// can be computed again, and the reader puts them back.
//
// The parity covers the 2064 bytes from the header (byte 12) to the end of the P field's input
// (byte 2075), taken as 1032 16-bit words in two planes (even and odd bytes), each plane 43
// columns by 24 rows. P: each column of each plane gets 2 parity bytes (a (26,24) code), 86
// columns in all, stored at 2076. Q: each of the 26 diagonals of each plane, running over the
// rows and the P bytes, gets 2 parity bytes (a (45,43) code), 52 in all, stored at 2248. The
// field is GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
#include "spindle/image/chd/chd.h"

#include <array>
#include <cstring>

namespace {
struct Tables {
    std::array<uint8_t, 256> times2;  // x -> 2x in the field
    std::array<uint8_t, 256> divide3; // (x ^ 2x) -> x, that is y -> y / 3
    std::array<uint32_t, 256> edc;
    constexpr Tables() : times2{}, divide3{}, edc{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t doubled = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            times2[i] = uint8_t(doubled);
            divide3[uint8_t(i ^ doubled)] = uint8_t(i);
            // The EDC polynomial x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, bit-reversed.
            uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0);
            edc[i] = crc;
        }
    }
};
constexpr Tables tables;

// One parity field: `vectors` code words of `length` bytes each from the 2064-byte input
// `data` (which here includes the P bytes past its 2064th for Q), word v starting at
// (v / 2) * `start` + v % 2 and stepping by `step`, wrapping at vectors * length. The two
// parity bytes of word v go to out[v] and out[v + vectors].
void parity(const uint8_t* data, uint32_t vectors, uint32_t length, uint32_t start, uint32_t step,
            uint8_t* out) {
    uint32_t size = vectors * length;
    for (uint32_t v = 0; v < vectors; ++v) {
        uint32_t index = (v >> 1) * start + (v & 1);
        uint8_t a = 0, b = 0;
        for (uint32_t i = 0; i < length; ++i) {
            uint8_t value = data[index];
            index += step;
            if (index >= size)
                index -= size;
            a ^= value;
            b ^= value;
            a = tables.times2[a];
        }
        a = tables.divide3[tables.times2[a] ^ b];
        out[v] = a;
        out[v + vectors] = a ^ b;
    }
}
} // namespace

const uint8_t cdromSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

uint32_t cdromEdc(const uint8_t* data, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i)
        crc = (crc >> 8) ^ tables.edc[(crc ^ data[i]) & 0xFF];
    return crc;
}

void cdromEccGenerate(uint8_t* sector) {
    uint8_t header[4] = {};
    bool mode2 = sector[15] == 2;
    if (mode2) {
        std::memcpy(header, sector + 12, 4);
        std::memset(sector + 12, 0, 4);
    }
    parity(sector + 12, 86, 24, 2, 86, sector + 2076);
    parity(sector + 12, 52, 43, 86, 88, sector + 2248);
    if (mode2)
        std::memcpy(sector + 12, header, 4);
}
