// The encoding side of the CHD bit streams: a bit writer, length-limited Huffman codes made from
// symbol counts and assigned in the container's canonical order (the one chdHuffmanBuild
// decodes), the two ways code lengths are sent, the compressed map and the `huff` codec.
#include "spindle/image/chd/chd_encode.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t mapHeaderBytes = 16;
constexpr uint32_t mapSymbols = 16;
constexpr int mapMaxBits = 8;
// Runs of one map symbol: a repeat symbol and one nibble stand for 3-18 hunks, a repeat symbol
// and two nibbles for 19-274.
constexpr uint32_t smallRunMin = 3, smallRunMax = 18, largeRunMin = 19, largeRunMax = 274;
static_assert(smallRunMax + 1 == largeRunMin, "a run is sent by one repeat symbol or the other");

// Writes bits most significant first into `room` bytes; past the room it only counts, so the
// caller learns the size it would have needed and fails.
struct BitWriter {
    uint8_t* data;
    size_t room;
    size_t bytes = 0;
    uint64_t pending = 0;
    int pendingBits = 0;

    BitWriter(uint8_t* out, size_t size) : data(out), room(size) {}
    // Up to 32 bits of `value`.
    void write(uint32_t value, int bits) {
        if (bits == 0)
            return;
        pending = pending << bits | (value & (0xFFFFFFFFu >> (32 - bits)));
        pendingBits += bits;
        while (pendingBits >= 8) {
            pendingBits -= 8;
            put(uint8_t(pending >> pendingBits));
        }
    }
    void put(uint8_t byte) {
        if (bytes < room)
            data[bytes] = byte;
        ++bytes;
    }
    bool overflowed() const { return bytes > room; }
    // Pads the last byte with zero bits: the bytes written, 0 when they did not fit.
    size_t finish() {
        if (pendingBits > 0) {
            put(uint8_t(pending << (8 - pendingBits)));
            pendingBits = 0;
        }
        return overflowed() ? 0 : bytes;
    }
};

int bitLength(uint64_t value) {
    int bits = 0;
    for (; value; value >>= 1)
        ++bits;
    return bits;
}

// A code being made: the lengths from the counts, then the codes from the lengths. The three
// arrays have elements of one size: GCC 12's loop optimiser, given a loop that reads one array of
// a struct and writes another of a different element size, can make the write's address from
// the read's scaled pointer and lose track of what it writes (the caller then sees no codes).
struct HuffmanEncoder {
    uint32_t symbols;
    int maxbits;
    uint32_t counts[256];
    uint32_t lengths[256];
    uint32_t codes[256];
};

void huffmanReset(HuffmanEncoder* code, uint32_t symbols, int maxbits) {
    code->symbols = symbols;
    code->maxbits = maxbits;
    std::memset(code->counts, 0, sizeof code->counts);
    std::memset(code->lengths, 0, sizeof code->lengths);
}

// Huffman's lengths for the counts: the leaves sorted by count, the merged nodes made in order
// of weight so that two queues replace a heap. Returns the longest length.
int huffmanLengths(const uint32_t* counts, uint32_t symbols, uint32_t* lengths) {
    uint16_t order[256];
    uint32_t leaves = 0;
    for (uint32_t s = 0; s < symbols; ++s) {
        lengths[s] = 0;
        if (counts[s])
            order[leaves++] = uint16_t(s);
    }
    if (leaves == 0)
        return 0;
    if (leaves == 1) {
        // One symbol still needs a code: the decoder takes a single length-1 code.
        lengths[order[0]] = 1;
        return 1;
    }
    std::sort(order, order + leaves, [counts](uint16_t a, uint16_t b) {
        return counts[a] != counts[b] ? counts[a] < counts[b] : a < b;
    });
    // Nodes 0..leaves-1 are the leaves in order, then the merged ones.
    uint64_t weight[511];
    uint16_t parent[511];
    for (uint32_t i = 0; i < leaves; ++i)
        weight[i] = counts[order[i]];
    uint32_t nextLeaf = 0, nextNode = leaves, made = leaves;
    auto takeLightest = [&]() -> uint32_t {
        if (nextLeaf < leaves && (nextNode == made || weight[nextLeaf] <= weight[nextNode]))
            return nextLeaf++;
        return nextNode++;
    };
    while (made < 2 * leaves - 1) {
        uint32_t a = takeLightest();
        uint32_t b = takeLightest();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = uint16_t(made);
        ++made;
    }
    // Depths from the root down: a node's parent always comes after it.
    uint8_t depth[511];
    depth[made - 1] = 0;
    int longest = 0;
    for (uint32_t i = made - 1; i-- > 0;) {
        depth[i] = uint8_t(depth[parent[i]] + 1);
        if (i < leaves) {
            lengths[order[i]] = depth[i];
            longest = std::max<int>(longest, depth[i]);
        }
    }
    return longest;
}

// The lengths for the code's counts, no longer than its maxbits: while the tree is too deep the
// counts are flattened (halved, every used symbol kept) and the tree made again.
void huffmanBuildLengths(HuffmanEncoder* code) {
    uint32_t counts[256];
    std::memcpy(counts, code->counts, sizeof(uint32_t) * code->symbols);
    while (huffmanLengths(counts, code->symbols, code->lengths) > code->maxbits)
        for (uint32_t s = 0; s < code->symbols; ++s)
            if (counts[s])
                counts[s] = counts[s] / 2 + 1;
}

// The codes of the lengths, canonical as the decoder assigns them: walking from the longest
// length down, a length's first code is half the next longer length's first code plus its
// count; within a length, codes go to the symbols in increasing order.
void huffmanAssignCodes(HuffmanEncoder* code) {
    uint32_t counts[33] = {};
    for (uint32_t s = 0; s < code->symbols; ++s)
        ++counts[code->lengths[s]];
    uint32_t first[33] = {};
    uint32_t start = 0;
    for (int length = 32; length > 0; --length) {
        first[length] = start;
        start = (start + counts[length]) >> 1;
    }
    for (uint32_t s = 0; s < code->symbols; ++s)
        code->codes[s] = code->lengths[s] ? first[code->lengths[s]]++ : 0;
}

void huffmanBuild(HuffmanEncoder* code) {
    huffmanBuildLengths(code);
    huffmanAssignCodes(code);
}

void huffmanWrite(const HuffmanEncoder* code, BitWriter* bits, uint32_t symbol) {
    bits->write(code->codes[symbol], code->lengths[symbol]);
}

// The lengths as the map sends them: fields of 4 bits (codes of at most 8 bits), a 1 escaping
// either the length 1 (1, 1) or a run (1, length, count - 3) of 3-18 equal lengths.
void writeRleLengths(const HuffmanEncoder* code, BitWriter* bits) {
    const int fieldBits = code->maxbits < 8 ? 3 : code->maxbits < 16 ? 4 : 5;
    const uint32_t longestRun = (1u << fieldBits) - 1 + 3;
    for (uint32_t s = 0; s < code->symbols;) {
        uint32_t length = code->lengths[s];
        uint32_t run = 1;
        while (s + run < code->symbols && code->lengths[s + run] == length && run < longestRun)
            ++run;
        if (length != 1 && run >= 3) {
            bits->write(1, fieldBits);
            bits->write(length, fieldBits);
            bits->write(run - 3, fieldBits);
            s += run;
        } else if (length == 1) {
            bits->write(1, fieldBits);
            bits->write(1, fieldBits);
            ++s;
        } else {
            bits->write(length, fieldBits);
            ++s;
        }
    }
}

// ---- The compressed map ----

// The symbol of each hunk in turn, with the copy and parent shortcuts chosen as the decoder
// will follow them; checks that each stored hunk lies at the running offset.
struct MapWalker {
    const ChdMapEntry* entries;
    uint32_t hunkbytes;
    uint64_t unitsPerHunk;
    uint64_t offset;
    uint64_t lastSelf = 0;
    uint64_t lastParent = 0;
    uint32_t hunk = 0;

    // The next hunk's symbol, or -1 for an entry the map cannot hold.
    int next() {
        const ChdMapEntry& entry = entries[hunk];
        int symbol = entry.type;
        switch (entry.type) {
            case 0:
            case 1:
            case 2:
            case 3:
            case CHD_MAP_STORED: {
                uint64_t length = entry.type == CHD_MAP_STORED ? hunkbytes : entry.length;
                if (entry.offset != offset || length > 0xFFFFFF)
                    return -1;
                offset += length;
                break;
            }
            case CHD_MAP_SELF:
                if (entry.offset == lastSelf) {
                    symbol = CHD_MAP_SELF_0;
                } else if (entry.offset == lastSelf + 1) {
                    symbol = CHD_MAP_SELF_1;
                    ++lastSelf;
                } else {
                    lastSelf = entry.offset;
                }
                break;
            case CHD_MAP_PARENT:
                if (entry.offset == hunk * unitsPerHunk) {
                    symbol = CHD_MAP_PARENT_SELF;
                    lastParent = entry.offset;
                } else if (entry.offset == lastParent + unitsPerHunk) {
                    symbol = CHD_MAP_PARENT_1;
                    lastParent = entry.offset;
                } else if (entry.offset == lastParent) {
                    symbol = CHD_MAP_PARENT_0;
                } else {
                    lastParent = entry.offset;
                }
                break;
            default:
                return -1;
        }
        ++hunk;
        return symbol;
    }
};

// Walks the map's type symbols with their runs: each run's first hunk is sent as its symbol,
// the rest as repeats where `cost` (bits of each symbol) makes them cheaper. `emit` gets every
// symbol sent. False for an entry the map cannot hold.
template <typename Emit>
bool walkTypeSymbols(MapWalker walker, uint32_t hunks, const uint32_t* cost, Emit&& emit) {
    // One hunk of look-ahead: the symbol of the hunk after the present run.
    int symbol = hunks ? walker.next() : 0;
    for (uint32_t hunk = 0; hunk < hunks;) {
        if (symbol < 0)
            return false;
        uint32_t run = 1;
        int following = -1;
        while (hunk + run < hunks) {
            following = walker.next();
            if (following != symbol)
                break;
            ++run;
        }
        emit(uint32_t(symbol));
        for (uint32_t rest = run - 1; rest > 0;) {
            uint32_t literal = rest * cost[symbol];
            if (rest >= largeRunMin) {
                uint32_t take = std::min(rest, largeRunMax) - largeRunMin;
                emit(CHD_MAP_RLE_LARGE);
                emit(take >> 4);
                emit(take & 15);
                rest -= take + largeRunMin;
            } else if (rest >= smallRunMin &&
                       cost[CHD_MAP_RLE_SMALL] + cost[rest - smallRunMin] < literal) {
                emit(CHD_MAP_RLE_SMALL);
                emit(rest - smallRunMin);
                rest = 0;
            } else {
                emit(uint32_t(symbol));
                --rest;
            }
        }
        hunk += run;
        symbol = following;
    }
    return true;
}
} // namespace

size_t chdEncodedMapBound(uint32_t hunks) {
    // The lengths take at most 32 fields of 4 bits; each hunk at most one symbol of 8 bits
    // (a run's repeat symbols stand for 3 hunks or more) and 40 bits of fields.
    return mapHeaderBytes + 16 + 1 + size_t(hunks) * 6;
}

size_t chdEncodeMap(const ChdMapEntry* entries, uint32_t hunks, uint32_t hunkbytes,
                    uint32_t unitbytes, uint64_t firstOffset, uint8_t* out, size_t room) {
    if (unitbytes == 0 || hunkbytes % unitbytes != 0 || firstOffset >> 48 != 0 ||
        room < mapHeaderBytes)
        return 0;
    const MapWalker start{entries, hunkbytes, hunkbytes / unitbytes, firstOffset};

    // The widths of the fields, and the CRC of the entries as the decoder expands them.
    uint64_t longest = 0, farSelf = 0, farParent = 0;
    uint16_t crc = 0xFFFF;
    MapWalker walker = start;
    for (uint32_t hunk = 0; hunk < hunks; ++hunk) {
        const ChdMapEntry& entry = entries[hunk];
        int symbol = walker.next();
        if (symbol < 0)
            return 0;
        uint8_t raw[12] = {entry.type};
        if (entry.type < CHD_MAP_SELF) {
            uint32_t length = entry.type == CHD_MAP_STORED ? hunkbytes : entry.length;
            if (entry.type != CHD_MAP_STORED)
                longest = std::max<uint64_t>(longest, length);
            chdPutBe(raw + 1, length, 3);
            chdPutBe(raw + 10, entry.crc, 2);
        } else if (symbol == CHD_MAP_SELF) {
            farSelf = std::max(farSelf, entry.offset);
        } else if (symbol == CHD_MAP_PARENT) {
            farParent = std::max(farParent, entry.offset);
        }
        chdPutBe(raw + 4, entry.offset, 6);
        crc = chdCrc16(raw, sizeof raw, crc);
    }
    if (walker.offset >> 48 != 0 || farSelf >> 32 != 0 || farParent >> 32 != 0)
        return 0;

    // The type code: counted once with runs chosen at a flat cost, then the runs chosen again
    // at that code's costs and counted for the code that is sent.
    HuffmanEncoder code;
    huffmanReset(&code, mapSymbols, mapMaxBits);
    uint32_t cost[mapSymbols];
    std::fill(cost, cost + mapSymbols, 4u);
    auto count = [&code](uint32_t symbol) { ++code.counts[symbol]; };
    walkTypeSymbols(start, hunks, cost, count);
    huffmanBuildLengths(&code);
    for (uint32_t s = 0; s < mapSymbols; ++s)
        cost[s] = code.lengths[s] ? code.lengths[s] : mapMaxBits;
    std::memset(code.counts, 0, sizeof code.counts);
    walkTypeSymbols(start, hunks, cost, count);
    huffmanBuild(&code);

    BitWriter bits(out + mapHeaderBytes, room - mapHeaderBytes);
    writeRleLengths(&code, &bits);
    walkTypeSymbols(start, hunks, cost,
                    [&](uint32_t symbol) { huffmanWrite(&code, &bits, symbol); });
    const int lengthBits = bitLength(longest);
    const int selfBits = bitLength(farSelf);
    const int parentBits = bitLength(farParent);
    walker = start;
    for (uint32_t hunk = 0; hunk < hunks && !bits.overflowed(); ++hunk) {
        const ChdMapEntry& entry = entries[hunk];
        int symbol = walker.next();
        if (symbol < CHD_MAP_STORED) {
            bits.write(entry.length, lengthBits);
            bits.write(entry.crc, 16);
        } else if (symbol == CHD_MAP_STORED) {
            bits.write(entry.crc, 16);
        } else if (symbol == CHD_MAP_SELF) {
            bits.write(uint32_t(entry.offset), selfBits);
        } else if (symbol == CHD_MAP_PARENT) {
            bits.write(uint32_t(entry.offset), parentBits);
        }
    }
    size_t streamBytes = bits.finish();
    if (streamBytes == 0 || streamBytes > 0xFFFFFFFF)
        return 0;
    chdPutBe(out, streamBytes, 4);
    chdPutBe(out + 4, firstOffset, 6);
    chdPutBe(out + 10, crc, 2);
    out[12] = uint8_t(lengthBits);
    out[13] = uint8_t(selfBits);
    out[14] = uint8_t(parentBits);
    out[15] = 0;
    return mapHeaderBytes + streamBytes;
}

// ---- The huff codec ----

namespace {
// The small code that sends the big code's lengths: symbol 0 repeats the last length, symbol
// v > 0 is the length v - 1.
constexpr uint32_t smallSymbols = 24;
// Lengths 1-6 of the small code's symbols 1-23 are 3-bit fields (7 ends them); symbol 0's may
// be 7, but 6 bits are plenty for 24 symbols.
constexpr int smallMaxBits = 6;
constexpr int smallRepeatBits = 3;

// Walks the big code's lengths as small-code symbols: runs of one length are sent as the
// length and repeats of 2-8 (a 3-bit count) or of 9 and more (the count 7 and a field of
// `extraBits`). `emit(symbol, extra, extraBits)` gets each symbol and the fields after it.
template <typename Emit>
void walkLengthSymbols(const HuffmanEncoder* big, Emit&& emit) {
    const int extraBits = bitLength(big->symbols > 9 ? big->symbols - 9 : 0);
    const uint32_t longestRepeat = 9 + (1u << extraBits) - 1;
    uint32_t last = 0; // the decoder's last length before any is sent
    for (uint32_t s = 0; s < big->symbols;) {
        uint32_t length = big->lengths[s];
        uint32_t run = 1;
        while (s + run < big->symbols && big->lengths[s + run] == length)
            ++run;
        s += run;
        if (length != last) {
            emit(length + 1, 0u, 0);
            last = length;
            --run;
        }
        while (run > 0) {
            if (run >= 9) {
                uint32_t take = std::min(run, longestRepeat);
                emit(0u, 7u, smallRepeatBits);
                emit(~0u, take - 9, extraBits);
                run -= take;
            } else if (run >= 3) {
                emit(0u, run - 2, smallRepeatBits);
                run = 0;
            } else {
                emit(length + 1, 0u, 0);
                --run;
            }
        }
    }
}

// Sends the big code's lengths: the small code's own lengths (symbol 0's, where its symbols
// 1-23 start, then each up to the last used and a 7 to end them), then the lengths in it.
void writeCodedLengths(const HuffmanEncoder* big, BitWriter* bits) {
    HuffmanEncoder small;
    huffmanReset(&small, smallSymbols, smallMaxBits);
    walkLengthSymbols(big, [&small](uint32_t symbol, uint32_t, int) {
        if (symbol != ~0u)
            ++small.counts[symbol];
    });
    huffmanBuild(&small);
    uint32_t first = smallSymbols, last = 0;
    for (uint32_t s = 1; s < smallSymbols; ++s)
        if (small.lengths[s]) {
            first = std::min(first, s);
            last = s;
        }
    first = std::min<uint32_t>(first, 8);
    bits->write(small.lengths[0], 3);
    bits->write(first - 1, 3);
    for (uint32_t s = first; s <= last; ++s)
        bits->write(small.lengths[s], 3);
    if (last < smallSymbols - 1)
        bits->write(7, 3);
    walkLengthSymbols(big, [&](uint32_t symbol, uint32_t extra, int extraBits) {
        if (symbol != ~0u)
            huffmanWrite(&small, bits, symbol);
        bits->write(extra, extraBits);
    });
}
} // namespace

size_t chdHuffCompress(const uint8_t* in, uint32_t size, uint8_t* out, size_t room) {
    HuffmanEncoder code;
    huffmanReset(&code, 256, 16);
    for (uint32_t i = 0; i < size; ++i)
        ++code.counts[in[i]];
    huffmanBuild(&code);
    BitWriter bits(out, room);
    writeCodedLengths(&code, &bits);
    // Stops early once the room is gone: the writer stores the hunk another way.
    constexpr uint32_t checkEvery = 1024;
    for (uint32_t i = 0; i < size && !bits.overflowed(); i += checkEvery) {
        uint32_t end = std::min(size, i + checkEvery);
        for (uint32_t j = i; j < end; ++j)
            huffmanWrite(&code, &bits, in[j]);
    }
    return bits.finish();
}
