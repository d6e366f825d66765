// The codes of CHD writing, each checked against the reader's own decoder: the compressed map
// through chdDecodeMap, `huff`, `flac` and `cdfl` hunks through chdDecompress. Every encoder
// must stay inside the room it is given and say 0 when the result does not fit.
#include "spindle/image/chd/chd_encode.h"
#include "tests/image/iso_test.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <libdeflate.h>
#include <numbers>
#include <random>

namespace {
// An overrun shows up when it changes one of the 64 bytes behind the room. A stray byte that
// happens to be 0xA5 goes unseen, as does a write that lands further out.
constexpr uint8_t guardByte = 0xA5;
constexpr size_t guardBytes = 64;

// An output buffer of `room` bytes followed by guard bytes that must stay untouched.
struct Output {
    std::vector<uint8_t> bytes;
    size_t room;
    // The room is filled with the guard byte too, and the guard is added even for a room of 0, so
    // data() points at real storage in the tests that offer no room at all.
    explicit Output(size_t size) : bytes(size + guardBytes, guardByte), room(size) {}
    uint8_t* data() { return bytes.data(); }
    bool guardIntact() const {
        for (size_t i = room; i < bytes.size(); ++i)
            if (bytes[i] != guardByte)
                return false;
        return true;
    }
};

// Reads the big-endian numbers of the CHD and map headers: the bytes 01 02 give 0x0102. Eight
// bytes are the most a uint64_t holds; with more, the first ones would be shifted out.
uint64_t be(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

// ---- The map ----

// A hunk of a map under test: its type and what it says (a compressed length, the hunk a copy
// repeats, the parent unit); offsets of stored hunks are laid out by mapOf.
struct Hunk {
    uint8_t type;
    uint64_t value;
};

// Lays stored hunks back to back from firstOffset, which is the layout chdEncodeMap insists on.
// With hunks of 19584 bytes from offset 124, {0, 100}, {4, 0}, {5, 0} get the offsets 124, 224 and
// 0, and a stored hunk after them would start at 19808.
std::vector<ChdMapEntry> mapOf(const std::vector<Hunk>& hunks, uint32_t hunkbytes,
                               uint64_t firstOffset) {
    std::vector<ChdMapEntry> entries;
    uint64_t offset = firstOffset;
    uint16_t crc = 0x1234;
    for (const Hunk& hunk : hunks) {
        ChdMapEntry entry{};
        entry.type = hunk.type;
        // A made-up sequence in place of real checksums, since these maps have no data behind
        // them. Each step is cut to 16 bits, so the first hunk gets 13395, and neighbours differ
        // enough to show an entry that was mixed up with another. It moves on for copies and
        // parents as well, though their entries keep a CRC of 0.
        crc = uint16_t(crc * 31 + 7);
        if (hunk.type < 4) {
            entry.length = uint32_t(hunk.value);
            entry.offset = offset;
            entry.crc = crc;
            offset += entry.length;
        } else if (hunk.type == 4) {
            // An uncompressed hunk takes the whole hunk size, whatever value the test case gives
            // for it.
            entry.length = hunkbytes;
            entry.offset = offset;
            entry.crc = crc;
            offset += hunkbytes;
        } else {
            // For copies and parents the offset field carries a hunk or unit number. They occupy
            // no room in the file, so the running offset stays where it is.
            entry.offset = hunk.value;
        }
        entries.push_back(entry);
    }
    return entries;
}

struct MapCase {
    const char* name;
    std::vector<Hunk> hunks;
    // The defaults are a CD hunk: 19584 bytes are 8 units of 2448. Hunk h therefore has its own
    // place in the parent at unit 8 * h, which the parent cases below count on.
    uint32_t hunkbytes = 19584;
    uint32_t unitbytes = 2448;
    uint64_t firstOffset = 124;
};

// Each map with its widths: the fields just wide enough for the largest values.
struct Encoded {
    std::vector<uint8_t> bytes;
    std::vector<ChdMapEntry> decoded;
    // Empty when both directions worked; otherwise the decoder's reason, or a note that the
    // encoder gave 0. Callers assert on this before they look at the other two fields.
    std::string why;
};

// Encodes into a guarded buffer of the size chdEncodedMapBound promises, then hands the result to
// the decoder in the two parts it wants: the 16 header bytes and the stream behind them. A
// returned 0 stops here, since made - 16 would wrap around.
Encoded encodeAndDecode(const std::vector<ChdMapEntry>& entries, const MapCase& c) {
    Encoded result;
    auto hunks = uint32_t(entries.size());
    Output out(chdEncodedMapBound(hunks));
    size_t made = chdEncodeMap(entries.data(), hunks, c.hunkbytes, c.unitbytes, c.firstOffset,
                               out.data(), out.room);
    EXPECT_TRUE(out.guardIntact());
    if (made == 0) {
        result.why = "encoder refused";
        return result;
    }
    result.bytes.assign(out.bytes.begin(), out.bytes.begin() + ptrdiff_t(made));
    EXPECT_EQ(be(out.data(), 4), made - 16) << "stream length in the header";
    // The data() of an empty vector may be null, so a map of no hunks still gets one entry to
    // point at. The resize after decoding takes it away again.
    result.decoded.resize(hunks ? hunks : 1);
    const char* why = nullptr;
    if (chdDecodeMap(out.data(), out.data() + 16, made - 16, hunks, c.hunkbytes, c.unitbytes,
                     result.decoded.data(), &why) != 0)
        result.why = why;
    result.decoded.resize(hunks);
    return result;
}

// The ASSERT on the sizes leaves this helper alone, not the test that called it; it is there so
// that the loop does not index past the shorter vector.
void expectSameEntries(const std::vector<ChdMapEntry>& want, const std::vector<ChdMapEntry>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].offset, want[i].offset);
        // A copy or parent entry has no length or CRC of its own.
        EXPECT_EQ(got[i].length, want[i].type < 5 ? want[i].length : 0u);
        EXPECT_EQ(got[i].crc, want[i].type < 5 ? want[i].crc : 0u);
    }
}

std::vector<Hunk> repeated(Hunk hunk, size_t count) {
    return std::vector<Hunk>(count, hunk);
}

std::vector<Hunk> concat(std::initializer_list<std::vector<Hunk>> parts) {
    std::vector<Hunk> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Copies of hunks first, first + 1, ...; parents at units first, first + step, ...
std::vector<Hunk> ascending(uint8_t type, uint64_t first, uint64_t step, size_t count) {
    std::vector<Hunk> hunks;
    for (size_t i = 0; i < count; ++i)
        hunks.push_back({type, first + i * step});
    return hunks;
}

// Hunks whose symbols are skewed enough (each kind about half as frequent as the one before,
// in no runs) that an unlimited Huffman code of the map's types would need more than 8 bits.
std::vector<Hunk> skewedHunks(size_t count) {
    // The output of mt19937 is fixed by the C++ standard, so a given seed and count make the same
    // map on every platform.
    std::mt19937 random(17);
    std::vector<Hunk> hunks;
    // These mirror what the map's shortcuts refer to, the last copied hunk and the last parent
    // unit. Both begin at 0, and each case that sets a new reference must update them, or the
    // later cases would no longer hit the shortcut meant for them.
    uint64_t lastSelf = 0, lastParent = 0;
    for (size_t i = 0; i < count; ++i) {
        // Counts how many random bits in a row are 1, up to 11. Kind 0 comes up half the time,
        // kind 1 a quarter, and kinds 10 and 11 once in 2048 hunks each.
        int kind = 0;
        while (kind < 11 && (random() & 1))
            ++kind;
        // The unit where hunk i itself would lie in the parent, with 8 units to a hunk as in
        // MapCase's defaults.
        uint64_t unit = i * 8;
        switch (kind) {
            case 0:
            case 1:
            case 2:
            case 3:
                hunks.push_back({uint8_t(kind), 100 + random() % 5000});
                break;
            case 4:
                hunks.push_back({4, 0});
                break;
            case 5:
                // An explicit reference. It may name the hunk itself, which does no harm here
                // because the map is coded and decoded without any hunk being read.
                hunks.push_back({5, lastSelf = random() % (i + 1)});
                break;
            case 6:
                // The same hunk as the last copy, and in the next case the one after it: the two
                // forms that need no number in the map.
                hunks.push_back({5, lastSelf});
                break;
            case 7:
                hunks.push_back({5, ++lastSelf});
                break;
            case 8:
                hunks.push_back({6, lastParent = random() % 100000});
                break;
            case 9:
                hunks.push_back({6, lastParent = unit});
                break;
            case 10:
                hunks.push_back({6, lastParent});
                break;
            default:
                // One hunk of 8 units past the last parent reference.
                hunks.push_back({6, lastParent += 8});
                break;
        }
    }
    return hunks;
}

std::vector<MapCase> mapCases() {
    std::vector<MapCase> cases;
    // 777 is the compressed length for types 0 to 3; type 4 ignores it and takes the hunk size.
    for (uint8_t type = 0; type <= 4; ++type)
        cases.push_back({"one hunk of each stored kind", {{type, 777}}});
    cases.push_back({"one copy", {{5, 0}}});
    cases.push_back({"one parent hunk", {{6, 8}}});
    cases.push_back({"no hunks", {}});
    // Among the parents, hunk 9 names unit 40 outright, hunk 10 repeats it and hunk 11 moves on by
    // 8 to 48. Hunk 12 is at its own place, 12 * 8 = 96, and hunk 13 goes back to an explicit 5.
    cases.push_back({"every kind in turn",
                     {{0, 10},
                      {1, 20},
                      {2, 30},
                      {3, 40},
                      {4, 0},
                      {5, 0},
                      {5, 0},
                      {5, 1},
                      {5, 3},
                      {6, 40},
                      {6, 40},
                      {6, 48},
                      {6, 96},
                      {6, 5},
                      {0, 1}}});
    // Runs of every length around the repeat symbols' limits.
    for (size_t run : {2, 3, 4, 18, 19, 20, 274, 275, 276, 548, 549, 10000}) {
        // The lengths step across 18 to 20, 274 to 276 and twice 274, where the coding of a run
        // changes or a further repeat symbol becomes necessary. The run is tried first as the
        // entire map and then between two stored hunks, so that its start and its end both meet
        // another type.
        cases.push_back({"a run of compressed hunks", repeated({1, 4000}, run)});
        cases.push_back(
            {"a run after another kind", concat({{{4, 0}}, repeated({2, 3000}, run), {{4, 0}}})});
    }
    cases.push_back({"copies of the same hunk", concat({{{0, 50}}, repeated({5, 0}, 300)})});
    // Hunk 1 copies hunk 0, hunk 2 copies hunk 1 and so on, so each reference is one more than the
    // last.
    cases.push_back({"copies of hunks in order", concat({{{0, 50}}, ascending(5, 0, 1, 300)})});
    cases.push_back({"parents at their own hunks", ascending(6, 0, 8, 1000)});
    // Unit 1 + 8 * h is not the place of any hunk h, so the own-place shortcut cannot apply; after
    // the first hunk each reference is the last one plus 8.
    cases.push_back({"parents shifted by a unit", ascending(6, 1, 8, 1000)});
    cases.push_back({"parents of one unit", repeated({6, 77}, 500)});
    // The rarest kinds come up once in 2048 hunks, so 50000 hunks give about 24 of each, enough to
    // appear and still rare enough to want long codes.
    cases.push_back({"a map whose symbols need a limited code", skewedHunks(50000)});
    // Wide fields: lengths of 24 bits, hunk and unit numbers of 32.
    cases.push_back({"wide fields",
                     {{0, 0xFFFFFF}, {1, 1}, {5, 0xFFFFFFFF}, {6, 0xFFFFFFFF}, {5, 0}, {6, 3}},
                     524288,
                     512,
                     uint64_t(1) << 40});
    // Two sectors of 2048 make a hunk here, so the own place of hunk h is unit 2 * h and the step
    // is 2 instead of 8.
    cases.push_back({"hunks of 4 KiB in sectors", ascending(6, 0, 2, 100), 4096, 2048, 4096});
    return cases;
}

TEST(ChdEncodeMap, RoundTripsThroughTheDecoder) {
    for (const MapCase& c : mapCases()) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.hunks.size()) + " hunks");
        std::vector<ChdMapEntry> entries = mapOf(c.hunks, c.hunkbytes, c.firstOffset);
        Encoded encoded = encodeAndDecode(entries, c);
        ASSERT_EQ(encoded.why, "");
        EXPECT_LE(encoded.bytes.size(), chdEncodedMapBound(uint32_t(entries.size())));
        // Bytes 4 to 9 of the map header hold the offset of the first stored hunk, in 48 bits.
        EXPECT_EQ(be(encoded.bytes.data() + 4, 6), c.firstOffset);
        expectSameEntries(entries, encoded.decoded);
    }
}

// Each row gives the bits that its largest explicit number needs. A length of 256 takes 9 bits
// where 255 would take 8, hunk 1000 takes 10, and parent unit 5 takes 3, because the units 0, 8
// and 16 before it are at their own places.
TEST(ChdEncodeMap, FieldsAreJustWideEnough) {
    struct Case {
        std::vector<Hunk> hunks;
        int lengthBits, selfBits, parentBits;
    };
    const Case cases[] = {
        {{{0, 255}, {1, 256}}, 9, 0, 0},
        {{{0, 0xFFFFFF}}, 24, 0, 0},
        {{{4, 0}, {4, 0}}, 0, 0, 0},
        // Copies and parents taken by the shortcuts need no field: only explicit ones count.
        {{{0, 5}, {5, 0}, {5, 1000}, {5, 1001}}, 3, 10, 0},
        {{{6, 0}, {6, 8}, {6, 16}, {6, 5}}, 0, 0, 3},
        {{{6, 0xFFFFFFFF}}, 0, 0, 32},
    };
    for (const Case& c : cases) {
        MapCase setup{"widths", c.hunks};
        std::vector<ChdMapEntry> entries = mapOf(c.hunks, setup.hunkbytes, setup.firstOffset);
        Encoded encoded = encodeAndDecode(entries, setup);
        ASSERT_EQ(encoded.why, "");
        // The three widths sit one to a byte in the map header, at 12 for lengths, 13 for copied
        // hunks and 14 for parent units.
        EXPECT_EQ(encoded.bytes[12], c.lengthBits);
        EXPECT_EQ(encoded.bytes[13], c.selfBits);
        EXPECT_EQ(encoded.bytes[14], c.parentBits);
        expectSameEntries(entries, encoded.decoded);
    }
}

// The map of parents shows how tight the limit is: it must stay under 2016 bytes for 100000 hunks,
// about a sixth of a bit for each. Runs of 274 make that possible, as 365 of them cover the whole
// map.
TEST(ChdEncodeMap, RunsAndShortcutsKeepLongMapsSmall) {
    // 100000 hunks of one kind: the repeat symbols make a few bits of each 274 hunks.
    const MapCase cases[] = {
        {"stored", repeated({4, 0}, 100000)},
        {"copies in order", concat({{{4, 0}}, ascending(5, 0, 1, 100000)})},
        {"parents at their own hunks", ascending(6, 0, 8, 100000)},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChdMapEntry> entries = mapOf(c.hunks, c.hunkbytes, c.firstOffset);
        Encoded encoded = encodeAndDecode(entries, c);
        ASSERT_EQ(encoded.why, "");
        // Stored hunks still carry their CRC-16 each.
        size_t fields = c.hunks[0].type == 4 ? 100000 * 2 : 0;
        EXPECT_LT(encoded.bytes.size(), 16 + fields + 2000);
        expectSameEntries(entries, encoded.decoded);
    }
}

TEST(ChdEncodeMap, RefusesWhatTheMapCannotHold) {
    // The starting point of every row: hunk 0 is 100 bytes at offset 124, hunk 1 is stored whole
    // at 224 and hunk 2 copies hunk 0.
    MapCase setup{"refused", {{0, 100}, {4, 0}, {5, 0}}};
    std::vector<ChdMapEntry> good = mapOf(setup.hunks, setup.hunkbytes, setup.firstOffset);
    struct Case {
        const char* name;
        std::function<void(std::vector<ChdMapEntry>&, MapCase&)> change;
    };
    const Case cases[] = {
        {"a hunk not at the running offset", [](auto& e, auto&) { e[1].offset += 1; }},
        {"a type past parent", [](auto& e, auto&) { e[2].type = 7; }},
        {"a length wider than 24 bits", [](auto& e, auto&) { e[0].length = 1 << 24; }},
        {"a copy's hunk past 32 bits", [](auto& e, auto&) { e[2].offset = uint64_t(1) << 32; }},
        {"no unit size", [](auto&, auto& c) { c.unitbytes = 0; }},
        {"hunks not made of units", [](auto&, auto& c) { c.unitbytes = 2000; }},
        {"a first offset past 48 bits",
         [](auto& e, auto& c) {
             // Both stored hunks move along with the first offset, hunk 1 staying 100 bytes behind
             // hunk 0. The map is still laid out back to back, and what is left to refuse is an
             // offset that needs 49 bits.
             c.firstOffset = uint64_t(1) << 48;
             e[0].offset = c.firstOffset;
             e[1].offset = c.firstOffset + 100;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row changes copies of the good map and its sizes, so one row's change does not
        // carry over into the next.
        std::vector<ChdMapEntry> entries = good;
        MapCase changed = setup;
        c.change(entries, changed);
        Output out(chdEncodedMapBound(3));
        EXPECT_EQ(chdEncodeMap(entries.data(), 3, changed.hunkbytes, changed.unitbytes,
                               changed.firstOffset, out.data(), out.room),
                  0u);
        EXPECT_TRUE(out.guardIntact());
    }
}

TEST(ChdEncodeMap, StaysInsideTheRoom) {
    MapCase c{"room", skewedHunks(300)};
    std::vector<ChdMapEntry> entries = mapOf(c.hunks, c.hunkbytes, c.firstOffset);
    Encoded whole = encodeAndDecode(entries, c);
    ASSERT_EQ(whole.why, "");
    // Tries every size short of the full one, so the room runs out at each point of the encoder's
    // work: in the header, in the code table, and among the types and fields.
    for (size_t room = 0; room < whole.bytes.size(); ++room) {
        Output out(room);
        ASSERT_EQ(chdEncodeMap(entries.data(), uint32_t(entries.size()), c.hunkbytes, c.unitbytes,
                               c.firstOffset, out.data(), out.room),
                  0u)
            << room;
        ASSERT_TRUE(out.guardIntact()) << room;
    }
    // One byte more than the last failing size must be enough, and the result must match the one
    // made with ample room. This rules out an encoder that asks for spare space it does not use.
    Output exact(whole.bytes.size());
    EXPECT_EQ(chdEncodeMap(entries.data(), uint32_t(entries.size()), c.hunkbytes, c.unitbytes,
                           c.firstOffset, exact.data(), exact.room),
              whole.bytes.size());
    EXPECT_TRUE(std::equal(whole.bytes.begin(), whole.bytes.end(), exact.bytes.begin()));
}

// chdman's own maps, expanded and sent again: the same entries, in no more bytes.
TEST(ChdEncodeMap, ChdmansMapsSentAgain) {
    for (const char* name : {"cd.chd", "dvd.chd"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> file = readFileBytes(isoFixturePath(name));
        ASSERT_GE(file.size(), 124u);
        // Fixed places in the CHD version 5 header: the logical size at byte 32, the map's offset
        // at 40, the hunk size at 56 and the unit size at 60.
        uint64_t logical = be(file.data() + 32, 8);
        uint64_t mapOffset = be(file.data() + 40, 8);
        MapCase c{name, {}, uint32_t(be(file.data() + 56, 4)), uint32_t(be(file.data() + 60, 4))};
        // Rounded up, since the last hunk of an image may be partly filled and has a map entry all
        // the same.
        auto hunks = uint32_t((logical + c.hunkbytes - 1) / c.hunkbytes);
        // The map's header must lie inside the file before its stream length is read from it, and
        // that length is then checked in the same way before the decoder follows it.
        ASSERT_LE(mapOffset + 16, file.size());
        const uint8_t* header = file.data() + mapOffset;
        size_t streamBytes = size_t(be(header, 4));
        ASSERT_LE(mapOffset + 16 + streamBytes, file.size());
        std::vector<ChdMapEntry> entries(hunks);
        const char* why = nullptr;
        ASSERT_EQ(chdDecodeMap(header, header + 16, streamBytes, hunks, c.hunkbytes, c.unitbytes,
                               entries.data(), &why),
                  0)
            << why;
        c.firstOffset = be(header + 4, 6);
        Encoded encoded = encodeAndDecode(entries, c);
        ASSERT_EQ(encoded.why, "");
        expectSameEntries(entries, encoded.decoded);
        EXPECT_LE(encoded.bytes.size(), 16 + streamBytes);
        // This CRC covers the expanded entries and not the stream, so it has to agree with
        // chdman's even where the two encoders chose different codes.
        EXPECT_EQ(be(encoded.bytes.data() + 10, 2), be(header + 10, 2)) << "CRC of the entries";
    }
}

// ---- huff, flac and cdfl hunks ----

struct Codecs {
    // Owned by this struct and released in its destructor. A copy of the struct would release the
    // same state twice, so each test keeps one by name and reuses it for all its hunks.
    ChdCodecs* codecs = chdCodecsCreate();
    ~Codecs() { chdCodecsDestroy(codecs); }
    // The hunk decoded, or empty when the decoder refuses it.
    std::vector<uint8_t> decode(uint32_t tag, const uint8_t* in, size_t size, uint32_t hunkbytes) {
        // A refusal comes back as an empty vector. The tests compare with hunks of at least one
        // byte, so it fails the comparison without a check of its own.
        std::vector<uint8_t> out(hunkbytes);
        uint64_t rebuilt = 0;
        if (chdDecompress(codecs, tag, in, uint32_t(size), out.data(), hunkbytes, &rebuilt) != 0)
            return {};
        return out;
    }
};

struct FlacEncoder {
    ChdFlacEncoder* encoder = chdFlacEncoderCreate();
    ~FlacEncoder() { chdFlacEncoderDestroy(encoder); }
};

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    return bytes;
}

// Stereo 16-bit samples of two tones with a little noise, in the given byte order.
std::vector<uint8_t> audioBytes(size_t size, bool bigEndian, uint32_t seed = 3) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    // Whole pairs of 4 bytes are filled in; if the size is not a multiple of 4, the bytes left
    // over stay 0.
    for (size_t i = 0; i + 4 <= size; i += 4) {
        double t = double(i / 4) / 44100;
        for (int channel = 0; channel < 2; ++channel) {
            // The left channel is a tone of 440 Hz and the right one of 550 Hz, both over a 97 Hz
            // tone. The sum stays within 12000 + 3000 + 32 = 15032 either way, so it fits 16 bits.
            double tone = std::sin(2 * std::numbers::pi * (440 + 110 * channel) * t) * 12000 +
                          std::sin(2 * std::numbers::pi * 97 * t) * 3000 + int(random() % 64) - 32;
            // The step through int16_t matters: converting a negative double straight to an
            // unsigned type is undefined.
            auto value = uint16_t(int16_t(tone));
            uint8_t* p = bytes.data() + i + 2 * channel;
            p[0] = uint8_t(bigEndian ? value >> 8 : value);
            p[1] = uint8_t(bigEndian ? value : value >> 8);
        }
    }
    return bytes;
}

// File-system-like bytes: text lines with numbers, and runs of zeros.
std::vector<uint8_t> textBytes(size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        // The multiplication scatters the numbers, 0, 919, 838 and so on, so that neighbouring
        // lines are alike without being equal.
        text += "/usr/share/doc/package-" + std::to_string(line * 7919 % 1000) + "/copyright\n";
        if (line % 13 == 0)
            text.append(200, '\0');
    }
    return std::vector<uint8_t>(text.begin(), text.begin() + ptrdiff_t(size));
}

// Symbol counts 1, 1, 2, 3, 5, 8, ...: an unlimited Huffman code would be 24 bits deep.
std::vector<uint8_t> fibonacciBytes() {
    std::vector<uint8_t> bytes;
    uint32_t a = 1, b = 1;
    // The 25 counts run from 1 to 75025 and add up to 196417 bytes, with the symbols spread over
    // the values 0 to 240.
    for (int symbol = 0; symbol < 25; ++symbol) {
        bytes.insert(bytes.end(), a, uint8_t(symbol * 10));
        uint32_t next = a + b;
        a = b;
        b = next;
    }
    // Mixes the symbols so that they do not lie in long runs. The order may differ between
    // standard libraries, but the counts, which decide the depth of the code, do not.
    std::shuffle(bytes.begin(), bytes.end(), std::mt19937(5));
    return bytes;
}

struct HunkCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<HunkCase> huffCases() {
    std::vector<uint8_t> everyByte(4096);
    for (size_t i = 0; i < everyByte.size(); ++i)
        everyByte[i] = uint8_t(i);
    std::vector<uint8_t> twoBytes(4096, 'a');
    twoBytes[100] = 'b';
    std::vector<uint8_t> skewed(19584);
    std::mt19937 random(9);
    // The number of trailing zero bits makes each value half as frequent as the one before: 0 half
    // the time, 9 a quarter, 18 an eighth. The bit set at the top keeps the count at 31 or less,
    // and from 29 on, where the product passes 255, the value is held at 255.
    for (uint8_t& b : skewed)
        b = uint8_t(std::min<uint32_t>(255, std::countr_zero(uint32_t(random()) | 1u << 31) * 9));
    return {
        {"zeros", std::vector<uint8_t>(4096, 0)},
        {"one byte 0xFF", std::vector<uint8_t>(4096, 0xFF)},
        {"a single byte", {42}},
        {"two symbols", twoBytes},
        {"every byte value", everyByte},
        {"random bytes", randomBytes(4096, 1)},
        {"text", textBytes(4096)},
        {"skewed symbols", skewed},
        {"counts that need a limited code", fibonacciBytes()},
        {"a large hunk", textBytes(512 * 1024)},
    };
}

TEST(ChdHuffCompress, RoundTripsThroughTheDecoder) {
    Codecs codecs;
    for (const HunkCase& c : huffCases()) {
        SCOPED_TRACE(c.name);
        auto size = uint32_t(c.bytes.size());
        // Room for the code and 16 bits of each byte.
        Output out(size * 2 + 512);
        size_t made = chdHuffCompress(c.bytes.data(), size, out.data(), out.room);
        ASSERT_GT(made, 0u);
        EXPECT_TRUE(out.guardIntact());
        EXPECT_EQ(codecs.decode(CHD_CODEC_HUFF, out.data(), made, size), c.bytes);
    }
}

TEST(ChdHuffCompress, CompressesLikeAHuffmanCode) {
    // Zeros take one bit each; text under 5 bits a byte; random bytes just over 8.
    const struct {
        HunkCase hunk;
        double mostBitsPerByte;
    } cases[] = {
        {{"zeros", std::vector<uint8_t>(4096, 0)}, 1.05},
        {{"text", textBytes(4096)}, 5.0},
        {{"random", randomBytes(4096, 2)}, 8.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hunk.name);
        // Twice the hunk, because random bytes come out longer than they went in and would
        // otherwise be refused instead of measured.
        Output out(8192);
        size_t made = chdHuffCompress(c.hunk.bytes.data(), 4096, out.data(), out.room);
        ASSERT_GT(made, 0u);
        // The limits leave little for the code table: 1.05 bits a byte allow the zeros 537 bytes,
        // of which 512 are the one bit for each byte.
        EXPECT_LE(double(made) * 8 / 4096, c.mostBitsPerByte);
    }
}

TEST(ChdHuffCompress, StaysInsideTheRoom) {
    for (const HunkCase& c :
         {HunkCase{"text", textBytes(3000)}, {"random", randomBytes(3000, 4)}}) {
        SCOPED_TRACE(c.name);
        Output whole(8192);
        size_t made = chdHuffCompress(c.bytes.data(), 3000, whole.data(), whole.room);
        ASSERT_GT(made, 0u);
        // The sizes stop the encoder before anything is written, near its start, halfway, and one
        // byte short of the end.
        for (size_t room : {size_t(0), size_t(1), size_t(40), made / 2, made - 1}) {
            Output out(room);
            EXPECT_EQ(chdHuffCompress(c.bytes.data(), 3000, out.data(), out.room), 0u) << room;
            EXPECT_TRUE(out.guardIntact()) << room;
        }
        Output exact(made);
        EXPECT_EQ(chdHuffCompress(c.bytes.data(), 3000, exact.data(), exact.room), made);
    }
}

std::vector<HunkCase> flacCases() {
    // Four bytes make one stereo pair, so 4096 bytes are 1024 pairs, 16384 bytes are two blocks of
    // 2048 pairs, and 64 bytes are the 16 pairs of FLAC's smallest block.
    return {
        {"silence", std::vector<uint8_t>(4096, 0)},
        {"little-endian audio", audioBytes(4096, false)},
        {"big-endian audio", audioBytes(4096, true)},
        {"random bytes", randomBytes(4096, 6)},
        {"file-system bytes", textBytes(4096)},
        {"two blocks of 2048", audioBytes(16384, false)},
        {"a CD hunk's worth", audioBytes(19584, true)},
        {"the largest hunk", audioBytes(512 * 1024, false)},
        {"the smallest block FLAC has", audioBytes(16 * 4, false)},
        // 4101 pairs in blocks of 1025: the last frame holds one pair.
        {"blocks that do not divide the hunk", audioBytes(4 * 4101, false)},
    };
}

TEST(ChdFlacCompress, RoundTripsThroughTheDecoder) {
    Codecs codecs;
    // Kept across hunks of different sizes and over two passes, so that anything a hunk leaves
    // behind in the encoder would spoil a later one.
    FlacEncoder flac;
    ASSERT_TRUE(flac.encoder);
    // One encoder for every hunk, in every size, twice over.
    for (int pass = 0; pass < 2; ++pass)
        for (const HunkCase& c : flacCases()) {
            SCOPED_TRACE(c.name);
            auto size = uint32_t(c.bytes.size());
            Output out(size * 2 + 1024);
            size_t made = chdFlacCompress(flac.encoder, c.bytes.data(), size, out.data(), out.room);
            ASSERT_GT(made, 1u);
            EXPECT_TRUE(out.guardIntact());
            // The first byte tells the decoder the byte order of the samples, and the FLAC frames
            // follow it. That is why a result of one byte would not be enough.
            EXPECT_TRUE(out.bytes[0] == 'L' || out.bytes[0] == 'B');
            EXPECT_EQ(codecs.decode(CHD_CODEC_FLAC, out.data(), made, size), c.bytes);
        }
}

TEST(ChdFlacCompress, KeepsTheSmallerByteOrder) {
    FlacEncoder flac;
    const struct {
        bool bigEndian;
        char marker;
    } cases[] = {{false, 'L'}, {true, 'B'}};
    for (const auto& c : cases) {
        // Read in the wrong order, the noisy low byte of a sample becomes its high byte and the
        // tones can hardly be predicted, so the two orders differ clearly in size.
        std::vector<uint8_t> audio = audioBytes(4096, c.bigEndian);
        Output out(8192);
        size_t made = chdFlacCompress(flac.encoder, audio.data(), 4096, out.data(), out.room);
        ASSERT_GT(made, 0u);
        EXPECT_EQ(char(out.bytes[0]), c.marker);
        // Tones compress to well under half.
        EXPECT_LT(made, 4096u / 2);
    }
}

TEST(ChdFlacCompress, StaysInsideTheRoom) {
    FlacEncoder flac;
    Codecs codecs;
    for (const HunkCase& c :
         {HunkCase{"audio", audioBytes(8192, false)}, HunkCase{"random", randomBytes(8192, 8)}}) {
        SCOPED_TRACE(c.name);
        Output whole(20000);
        size_t made = chdFlacCompress(flac.encoder, c.bytes.data(), 8192, whole.data(), whole.room);
        ASSERT_GT(made, 0u);
        for (size_t room : {size_t(0), size_t(1), size_t(2), made / 2, made - 1}) {
            Output out(room);
            EXPECT_EQ(chdFlacCompress(flac.encoder, c.bytes.data(), 8192, out.data(), out.room), 0u)
                << room;
            EXPECT_TRUE(out.guardIntact()) << room;
        }
        // The encoder is sound after the failures.
        Output exact(made);
        ASSERT_EQ(chdFlacCompress(flac.encoder, c.bytes.data(), 8192, exact.data(), exact.room),
                  made);
        EXPECT_EQ(codecs.decode(CHD_CODEC_FLAC, exact.data(), made, 8192), c.bytes);
    }
    // Sizes that are no sample pairs, or blocks smaller than FLAC's, are refused.
    Output out(100);
    // 6 is not a multiple of 4, while 4 and 60 are 1 and 15 pairs, short of the 16 that a FLAC
    // block needs.
    for (uint32_t size : {0u, 6u, 4u, 60u})
        EXPECT_EQ(chdFlacCompress(flac.encoder, out.data(), size, out.data(), out.room), 0u)
            << size;
}

// A cdfl hunk as the container's writer makes it: the FLAC frames of the sectors, then the
// subcode bytes as raw deflate.
std::vector<uint8_t> cdflHunk(ChdFlacEncoder* encoder, const std::vector<uint8_t>& frames,
                              uint32_t count) {
    // In the hunk's data each sector is followed by its own subcode. The two kinds are pulled
    // apart here, all sectors first and then all subcodes, each kind in frame order.
    std::vector<uint8_t> sectors, subcodes;
    for (uint32_t f = 0; f < count; ++f) {
        const uint8_t* frame = frames.data() + size_t(f) * CHD_FRAME_BYTES;
        sectors.insert(sectors.end(), frame, frame + CHD_SECTOR_BYTES);
        subcodes.insert(subcodes.end(), frame + CHD_SECTOR_BYTES, frame + CHD_FRAME_BYTES);
    }
    std::vector<uint8_t> hunk(frames.size() * 2);
    size_t made = chdFlacCompressSectors(encoder, sectors.data(), count, hunk.data(), hunk.size());
    EXPECT_GT(made, 0u);
    if (made == 0)
        return {};
    libdeflate_compressor* deflater = libdeflate_alloc_compressor(9);
    // The deflate data starts right where the FLAC frames stop and no length is put between them,
    // so the decoder has to find the boundary from the FLAC data itself.
    size_t packed = libdeflate_deflate_compress(deflater, subcodes.data(), subcodes.size(),
                                                hunk.data() + made, hunk.size() - made);
    libdeflate_free_compressor(deflater);
    EXPECT_GT(packed, 0u);
    hunk.resize(made + packed);
    return hunk;
}

TEST(ChdFlacCompressSectors, MakesCdflHunks) {
    Codecs codecs;
    FlacEncoder flac;
    const struct {
        const char* name;
        uint32_t frames;
        bool subcode;
    } cases[] = {
        {"8 frames, no subcode", 8, false},
        {"8 frames with subcode", 8, true},
        {"1 frame", 1, false},
        {"3 frames", 3, true},
        {"16 frames", 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as zeros, which is what the subcode stays in the cases that have none.
        std::vector<uint8_t> frames(size_t(c.frames) * CHD_FRAME_BYTES, 0);
        std::vector<uint8_t> audio = audioBytes(size_t(c.frames) * CHD_SECTOR_BYTES, true);
        std::vector<uint8_t> subcode = randomBytes(size_t(c.frames) * CHD_SUBCODE_BYTES, 11);
        for (uint32_t f = 0; f < c.frames; ++f) {
            uint8_t* frame = frames.data() + size_t(f) * CHD_FRAME_BYTES;
            std::memcpy(frame, audio.data() + size_t(f) * CHD_SECTOR_BYTES, CHD_SECTOR_BYTES);
            if (c.subcode)
                std::memcpy(frame + CHD_SECTOR_BYTES,
                            subcode.data() + size_t(f) * CHD_SUBCODE_BYTES, CHD_SUBCODE_BYTES);
        }
        std::vector<uint8_t> hunk = cdflHunk(flac.encoder, frames, c.frames);
        ASSERT_FALSE(hunk.empty());
        EXPECT_EQ(codecs.decode(CHD_CODEC_CDFL, hunk.data(), hunk.size(), uint32_t(frames.size())),
                  frames);
    }
}

TEST(ChdFlacCompressSectors, StaysInsideTheRoom) {
    FlacEncoder flac;
    std::vector<uint8_t> sectors = audioBytes(8 * CHD_SECTOR_BYTES, true);
    Output whole(sectors.size() * 2);
    size_t made = chdFlacCompressSectors(flac.encoder, sectors.data(), 8, whole.data(), whole.room);
    ASSERT_GT(made, 0u);
    for (size_t room : {size_t(0), size_t(10), made - 1}) {
        Output out(room);
        EXPECT_EQ(chdFlacCompressSectors(flac.encoder, sectors.data(), 8, out.data(), out.room),
                  0u);
        EXPECT_TRUE(out.guardIntact());
    }
    Output none(100);
    EXPECT_EQ(chdFlacCompressSectors(flac.encoder, sectors.data(), 0, none.data(), none.room), 0u);
}

#ifndef _WIN32
// The peer reads what the codes make: a CHD of the test's own (huff and flac hunks, stored
// ones, copies) with the map made here, expanded by `chdman extractraw` to the same bytes.
std::vector<uint8_t> chdOfCodes(const std::vector<uint8_t>& logical, uint32_t hunkbytes) {
    // The data must be a whole number of hunks; a remainder would be dropped from the map.
    auto hunks = uint32_t(logical.size() / hunkbytes);
    std::vector<uint8_t> file(124, 0);
    // Writes big-endian, from the last byte back to the first: put(12, 5, 4) leaves 00 00 00 05 at
    // byte 12.
    auto put = [&file](size_t at, uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i, value >>= 8)
            file[at + size_t(i)] = uint8_t(value);
    };
    std::memcpy(file.data(), "MComprHD", 8);
    put(8, 124, 4);
    put(12, 5, 4);
    // The order of these two is what the map's types refer to: type 0 means the first codec and
    // type 1 the second. It has to match the types given to the hunks below.
    put(16, CHD_CODEC_HUFF, 4);
    put(20, CHD_CODEC_FLAC, 4);
    put(32, logical.size(), 8);
    put(56, hunkbytes, 4);
    put(60, 2048, 4);
    FlacEncoder flac;
    std::vector<ChdMapEntry> entries(hunks);
    std::vector<uint8_t> huff(hunkbytes), flacBytes(hunkbytes);
    for (uint32_t h = 0; h < hunks; ++h) {
        const uint8_t* hunk = logical.data() + size_t(h) * hunkbytes;
        ChdMapEntry& entry = entries[h];
        entry.crc = chdCrc16(hunk, hunkbytes);
        uint32_t earlier = 0;
        // Finds the first hunk with the same bytes, or stops at h when there is none. The first of
        // several equal hunks is not a copy itself, so a copy does not lead to another copy.
        while (earlier < h &&
               std::memcmp(hunk, logical.data() + size_t(earlier) * hunkbytes, hunkbytes) != 0)
            ++earlier;
        if (earlier < h) {
            entry.type = 5;
            entry.offset = earlier;
            continue;
        }
        // One byte less than the hunk, so a result that saves nothing is reported as 0 and the
        // hunk is stored as it is.
        size_t a = chdHuffCompress(hunk, hunkbytes, huff.data(), hunkbytes - 1);
        size_t b = chdFlacCompress(flac.encoder, hunk, hunkbytes, flacBytes.data(), hunkbytes - 1);
        const std::vector<uint8_t>* packed = nullptr;
        // The shorter result wins and a tie goes to huff. A 0 means the codec did not fit and must
        // not be taken for the shortest.
        if (a && (!b || a <= b)) {
            entry.type = 0;
            entry.length = uint32_t(a);
            packed = &huff;
        } else if (b) {
            entry.type = 1;
            entry.length = uint32_t(b);
            packed = &flacBytes;
        } else {
            entry.type = 4;
            entry.length = hunkbytes;
        }
        // Hunks are appended in order and copies add nothing, so the offsets run on without gaps
        // from 124, the first offset that chdEncodeMap is given below.
        entry.offset = file.size();
        if (packed)
            file.insert(file.end(), packed->begin(), packed->begin() + entry.length);
        else
            file.insert(file.end(), hunk, hunk + hunkbytes);
    }
    std::vector<uint8_t> map(chdEncodedMapBound(hunks));
    size_t made = chdEncodeMap(entries.data(), hunks, hunkbytes, 2048, 124, map.data(), map.size());
    EXPECT_GT(made, 0u);
    // Filled in late because the map follows the last hunk, and before the map is appended, while
    // the file's size is still the map's position.
    put(40, file.size(), 8);
    file.insert(file.end(), map.begin(), map.begin() + ptrdiff_t(made));
    return file;
}

TEST(ChdEncodePeer, ChdmanExpandsWhatTheCodesMake) {
    constexpr uint32_t hunkbytes = 4096;
    std::vector<uint8_t> logical;
    for (int h = 0; h < 48; ++h) {
        // The text and the constant hunks are the same each time, so all but the first of each
        // become copies, 22 in all. Audio and random hunks take h as their seed and differ from
        // one another, with the audio switching byte order each time.
        std::vector<uint8_t> hunk = h % 4 == 0   ? textBytes(hunkbytes)
                                    : h % 4 == 1 ? audioBytes(hunkbytes, h % 8 == 1, h)
                                    : h % 4 == 2 ? randomBytes(hunkbytes, h)
                                                 : std::vector<uint8_t>(hunkbytes, 7);
        logical.insert(logical.end(), hunk.begin(), hunk.end());
    }
    std::filesystem::path dir = testScratchDir();
    std::filesystem::path chd = dir / "codes.chd", raw = dir / "codes.raw";
    writeFileBytes(chd, chdOfCodes(logical, hunkbytes));
    std::string command = "chdman extractraw -f -i " + chd.string() + " -o " + raw.string() + " >" +
                          (dir / "chdman.log").string() + " 2>&1";
    ASSERT_EQ(runPeerCommand(command), 0) << readFileText(dir / "chdman.log");
    // Compared as one truth value, so a mismatch does not print 196608 bytes from each side.
    EXPECT_TRUE(readFileBytes(raw) == logical);
}
#endif
} // namespace
