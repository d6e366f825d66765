// CRC-16/CCITT-FALSE of hunks and map entries: sixteen bytes a step through tables, and where
// the processor multiplies without carries (x86 PCLMULQDQ) the bulk of a long run folded 64
// bytes a step, then its remainder taken through the tables.
#include "spindle/image/chd/chd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SPINDLE_CRC_FOLDING 1
#endif

namespace {
constexpr uint32_t poly = 0x1021;

// entries[k][x] is what byte x followed by k zero bytes adds to the register.
struct Crc16Tables {
    uint16_t entries[16][256];
    constexpr Crc16Tables() : entries{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint16_t crc = uint16_t(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = uint16_t(crc & 0x8000 ? crc << 1 ^ poly : crc << 1);
            entries[0][i] = crc;
        }
        for (int k = 1; k < 16; ++k)
            for (uint32_t i = 0; i < 256; ++i) {
                uint16_t previous = entries[k - 1][i];
                entries[k][i] = uint16_t(previous << 8 ^ entries[0][previous >> 8]);
            }
    }
};
constexpr Crc16Tables crc16Tables;

uint16_t crcByTables(const uint8_t* data, size_t size, uint16_t crc) {
    const auto& t = crc16Tables.entries;
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const uint8_t* p = data + i;
        crc = uint16_t(t[15][p[0] ^ crc >> 8] ^ t[14][p[1] ^ (crc & 0xFF)] ^ t[13][p[2]] ^
                       t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^
                       t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^
                       t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]]);
    }
    for (; i < size; ++i)
        crc = uint16_t(crc << 8 ^ t[0][(crc >> 8 ^ data[i]) & 0xFF]);
    return crc;
}

#ifdef SPINDLE_CRC_FOLDING
// x^n mod P, P = x^16 + 0x1021.
constexpr uint64_t powerMod(uint32_t n) {
    uint32_t value = 1;
    for (uint32_t i = 0; i < n; ++i) {
        value <<= 1;
        if (value & 0x10000)
            value ^= 0x10000 | poly;
    }
    return value;
}

// Folding: a run of bytes is a polynomial, its first byte's top bit the highest power. A
// 128-bit accumulator A = H x^64 + L moved n bits on is H (x^(n+64) mod P) + L (x^n mod P), a
// product of at most 80 bits; the data that follows is added to it. Each step keeps the value
// the same modulo P, and the CRC of the 16 bytes the accumulator ends with, taken from a zero
// register, is the CRC of the run.
__attribute__((target("pclmul,ssse3"))) __m128i foldBy(__m128i value, __m128i keys) {
    return _mm_xor_si128(_mm_clmulepi64_si128(value, keys, 0x11),
                         _mm_clmulepi64_si128(value, keys, 0x00));
}

// Byte 0 of 16 into the top byte of the register, as the polynomial has it.
__attribute__((target("pclmul,ssse3"))) __m128i reversed(__m128i value) {
    return _mm_shuffle_epi8(value,
                            _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

__attribute__((target("pclmul,ssse3"))) __m128i load(const uint8_t* p) {
    return reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A multiple of 64 bytes, at least 64; the register is added to the first two.
__attribute__((target("pclmul,ssse3"))) uint16_t crcByFolding(const uint8_t* data, size_t size,
                                                              uint16_t crc) {
    const __m128i by512 = _mm_set_epi64x(int64_t(powerMod(512 + 64)), int64_t(powerMod(512)));
    const __m128i by128 = _mm_set_epi64x(int64_t(powerMod(128 + 64)), int64_t(powerMod(128)));
    __m128i a0 = _mm_xor_si128(load(data), _mm_set_epi64x(int64_t(uint64_t(crc) << 48), 0));
    __m128i a1 = load(data + 16), a2 = load(data + 32), a3 = load(data + 48);
    for (size_t at = 64; at < size; at += 64) {
        a0 = _mm_xor_si128(foldBy(a0, by512), load(data + at));
        a1 = _mm_xor_si128(foldBy(a1, by512), load(data + at + 16));
        a2 = _mm_xor_si128(foldBy(a2, by512), load(data + at + 32));
        a3 = _mm_xor_si128(foldBy(a3, by512), load(data + at + 48));
    }
    __m128i a = _mm_xor_si128(foldBy(a0, by128), a1);
    a = _mm_xor_si128(foldBy(a, by128), a2);
    a = _mm_xor_si128(foldBy(a, by128), a3);
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), reversed(a));
    return crcByTables(bytes, 16, 0);
}

bool canFold() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}
#endif
} // namespace

uint16_t chdCrc16(const uint8_t* data, size_t size, uint16_t crc) {
#ifdef SPINDLE_CRC_FOLDING
    // Below a few hundred bytes the tables are as quick.
    static const bool folding = canFold();
    if (folding && size >= 256) {
        size_t bulk = size / 64 * 64;
        crc = crcByFolding(data, bulk, crc);
        return crcByTables(data + bulk, size - bulk, crc);
    }
#endif
    return crcByTables(data, size, crc);
}
