// The bit reader and the Huffman codes of CHD files: the map's hunk types and the huff codec.
// Codes are canonical in the container's own order (assigned from the longest length down) and
// decoded by looking the next maxbits bits up in a table.
#include "spindle/image/chd/chd.h"

#include <cstdlib>
#include <cstring>

uint32_t ChdBits::peek(int bits) const {
    // The eight bytes from the present one hold the 32 bits wanted after any bit offset.
    size_t at = position / 8;
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i)
        word = word << 8 | (at + i < size && at + i >= at ? data[at + i] : 0);
    if (bits == 0)
        return 0;
    return uint32_t((word << (position % 8)) >> (64 - bits));
}

uint32_t ChdBits::read(int bits) {
    uint32_t value = peek(bits);
    position += size_t(bits);
    return value;
}

int chdHuffmanInit(ChdHuffman* code, uint32_t symbols, int maxbits) {
    std::memset(code, 0, sizeof *code);
    if (symbols == 0 || symbols > 256 || maxbits < 1 || maxbits > 16)
        return -1;
    code->symbols = symbols;
    code->maxbits = maxbits;
    code->table = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) << maxbits));
    return code->table ? 0 : -1;
}

void chdHuffmanFree(ChdHuffman* code) {
    std::free(code->table);
    code->table = nullptr;
}

int chdHuffmanReadRle(ChdHuffman* code, ChdBits* bits) {
    int fieldBits = code->maxbits < 8 ? 3 : code->maxbits < 16 ? 4 : 5;
    for (uint32_t symbol = 0; symbol < code->symbols;) {
        uint32_t field = bits->read(fieldBits);
        if (field != 1) {
            code->lengths[symbol++] = uint8_t(field);
            continue;
        }
        field = bits->read(fieldBits);
        if (field == 1) {
            code->lengths[symbol++] = 1;
            continue;
        }
        uint32_t repeat = bits->read(fieldBits) + 3;
        if (repeat > code->symbols - symbol)
            return -1;
        for (; repeat > 0; --repeat)
            code->lengths[symbol++] = uint8_t(field);
    }
    return bits->overrun() ? -1 : 0;
}

int chdHuffmanReadCoded(ChdHuffman* code, ChdBits* bits) {
    // The small code of the lengths: 24 symbols, lengths of 3-bit fields.
    ChdHuffman small;
    if (chdHuffmanInit(&small, 24, 7) != 0)
        return -1;
    small.lengths[0] = uint8_t(bits->read(3));
    uint32_t start = bits->read(3) + 1;
    uint32_t field = 0;
    for (uint32_t symbol = 1; symbol < 24; ++symbol) {
        if (symbol < start || field == 7) {
            small.lengths[symbol] = 0;
        } else {
            field = bits->read(3);
            small.lengths[symbol] = uint8_t(field == 7 ? 0 : field);
        }
    }
    int result = chdHuffmanBuild(&small);
    // Bits of the repeat count past 9: the bit length of symbols - 9.
    int extraBits = 0;
    for (uint32_t rest = code->symbols > 9 ? code->symbols - 9 : 0; rest; rest >>= 1)
        ++extraBits;
    uint8_t last = 0;
    for (uint32_t symbol = 0; result == 0 && symbol < code->symbols;) {
        int value = chdHuffmanDecode(&small, bits);
        if (value < 0 || bits->overrun()) {
            result = -1;
        } else if (value != 0) {
            last = uint8_t(value - 1);
            code->lengths[symbol++] = last;
        } else {
            uint32_t count = bits->read(3) + 2;
            if (count == 9)
                count += bits->read(extraBits);
            if (count > code->symbols - symbol)
                result = -1;
            else
                for (; count > 0; --count)
                    code->lengths[symbol++] = last;
        }
    }
    chdHuffmanFree(&small);
    return result == 0 && !bits->overrun() ? 0 : -1;
}

int chdHuffmanBuild(ChdHuffman* code) {
    uint32_t counts[33] = {};
    for (uint32_t symbol = 0; symbol < code->symbols; ++symbol) {
        if (code->lengths[symbol] > code->maxbits)
            return -1;
        ++counts[code->lengths[symbol]];
    }
    // The first code of each length, from the longest down.
    uint32_t first[33] = {};
    uint32_t start = 0;
    for (int length = 32; length > 0; --length) {
        uint32_t sum = start + counts[length];
        if (length != 1 && (sum & 1) != 0)
            return -1;
        first[length] = start;
        start = sum >> 1;
    }
    for (int length = 1; length <= code->maxbits; ++length)
        if (first[length] + counts[length] > (1u << length))
            return -1;
    std::memset(code->table, 0, sizeof(uint16_t) << code->maxbits);
    for (uint32_t symbol = 0; symbol < code->symbols; ++symbol) {
        int length = code->lengths[symbol];
        if (length == 0)
            continue;
        uint32_t value = first[length]++;
        int shift = code->maxbits - length;
        uint16_t entry = uint16_t(symbol << 5 | uint32_t(length));
        for (uint32_t i = value << shift; i < (value + 1) << shift; ++i)
            code->table[i] = entry;
    }
    return 0;
}

int chdHuffmanDecode(const ChdHuffman* code, ChdBits* bits) {
    uint16_t entry = code->table[bits->peek(code->maxbits)];
    if (entry == 0)
        return -1;
    bits->position += entry & 31;
    return entry >> 5;
}
