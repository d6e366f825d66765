// CSO and ZSO: the library's writer through every other written form and back, the unit
// writer against the store path, the index shift and the block size, and files of the test's
// own writer (both versions, blocks of every size, stored blocks, padding, damage of every
// kind) read back.
#include "spindle/image/forms.h"
#include "tests/image/iso_test.h"

#include <algorithm>
#include <cstring>
#include <libdeflate.h>
#include <lz4.h>
#include <lz4hc.h>

namespace {
constexpr uint32_t kBlock = 2048;
constexpr uint32_t kMark = 0x80000000u;

struct FormCase {
    uint32_t flag;
    const char* magic;
};
constexpr FormCase forms[] = {{IMGF_CSO, "CISO"}, {IMGF_ZSO, "ZISO"}};

std::vector<uint8_t> rawDeflate(const uint8_t* data, size_t size) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::vector<uint8_t> out(size + 64);
    out.resize(libdeflate_deflate_compress(c, data, size, out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

std::vector<uint8_t> lz4Block(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(LZ4_compressBound(int(size)));
    out.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(data),
                                           reinterpret_cast<char*>(out.data()), int(size),
                                           int(out.size()))));
    return out;
}

// The test's own writer: a header, the index, then each piece padded to the alignment.
struct Piece {
    std::vector<uint8_t> bytes;
    bool marked;
};
struct Layout {
    const char* magic = "CISO";
    uint32_t headerSize = 24;
    uint32_t blocksize = kBlock;
    uint8_t version = 1;
    uint8_t shift = 0;
    uint64_t total = 0; // 0: the pieces' count of blocks
};

std::vector<uint8_t> craft(const Layout& layout, const std::vector<Piece>& pieces) {
    uint64_t align = uint64_t(1) << layout.shift;
    uint64_t at = 24 + 4 * (pieces.size() + 1);
    at = (at + align - 1) / align * align;
    std::vector<uint8_t> out(at, 0);
    std::memcpy(out.data(), layout.magic, 4);
    auto put32 = [&](size_t where, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[where + i] = uint8_t(v >> (8 * i));
    };
    uint64_t total = layout.total ? layout.total : uint64_t(pieces.size()) * layout.blocksize;
    put32(4, layout.headerSize);
    put32(8, uint32_t(total));
    put32(12, uint32_t(total >> 32));
    put32(16, layout.blocksize);
    out[20] = layout.version;
    out[21] = layout.shift;
    for (size_t n = 0; n < pieces.size(); ++n) {
        put32(24 + 4 * n, uint32_t(at >> layout.shift) | (pieces[n].marked ? kMark : 0));
        out.insert(out.end(), pieces[n].bytes.begin(), pieces[n].bytes.end());
        out.resize((out.size() + align - 1) / align * align, 0);
        at = out.size();
    }
    put32(24 + 4 * pieces.size(), uint32_t(at >> layout.shift));
    return out;
}

// The first 24 blocks of cd.iso: block 16 holds its volume descriptor.
std::vector<std::vector<uint8_t>> sourceBlocks() {
    std::vector<uint8_t> iso = cdIsoBytes();
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t n = 0; n < 24; ++n)
        out.emplace_back(iso.begin() + n * kBlock, iso.begin() + (n + 1) * kBlock);
    return out;
}

// The sectors gathered into blocks of `unitBytes`; the last one, of fewer sectors, padded with
// zeros to a whole block or not.
std::vector<std::vector<uint8_t>> unitsOf(const std::vector<std::vector<uint8_t>>& sectors,
                                          uint32_t unitBytes, bool padLast) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t n = 0; n < sectors.size(); ++n) {
        if (n % (unitBytes / kBlock) == 0)
            out.emplace_back();
        out.back().insert(out.back().end(), sectors[n].begin(), sectors[n].end());
    }
    if (padLast && !out.empty())
        out.back().resize(unitBytes, 0);
    return out;
}

enum class Coding { Deflate, Lz4, Stored };
std::vector<Piece> encodeAll(const std::vector<std::vector<uint8_t>>& blocks,
                             const std::vector<Coding>& codings, bool storedMarked = true) {
    std::vector<Piece> out;
    for (size_t n = 0; n < blocks.size(); ++n) {
        const std::vector<uint8_t>& b = blocks[n];
        switch (codings[n % codings.size()]) {
            case Coding::Deflate:
                out.push_back({rawDeflate(b.data(), b.size()), false});
                break;
            case Coding::Lz4:
                out.push_back({lz4Block(b.data(), b.size()), true});
                break;
            case Coding::Stored:
                out.push_back({b, storedMarked});
                break;
        }
    }
    return out;
}

std::vector<uint8_t> readUserData(IsoImage* image, uint32_t lsn, int* result) {
    Sector sector;
    *result = isoReadBlock(image, lsn, sector.data());
    return sector.range(24, kBlock);
}

// Converts `from` into a new image of `flags` at `path` through the library, as the tool's
// one-thread copy does.
bool convert(const std::filesystem::path& from, const std::filesystem::path& path, uint32_t flags,
             int level = 0) {
    Image source = openImage(from);
    if (!source)
        return false;
    Console console;
    Image target(isoCreate(path.string().c_str(), flags, level));
    if (!target)
        return false;
    bool ok =
        isoSetGeometry(target.get(), source->blockofs, source->blocksize, source->blocks) == 0 &&
        isoCopyBlocks(source.get(), target.get(), nullptr, nullptr) == IsoCopyResult::Done &&
        isoFinish(target.get()) == 0;
    console.text();
    return ok;
}

uint32_t le32At(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}
} // namespace

// plain -> CSO/ZSO -> Z V2 -> BZ V2 -> plain gives back every byte of both fixtures, and the
// CSO/ZSO image opens as its form with the fixture's content type and keeps stored blocks.
TEST(Ciso, RoundTripThroughEveryWrittenForm) {
    auto dir = testScratchDir();
    for (const char* name : {"cd.iso", "dvd.iso"}) {
        std::vector<uint8_t> plain = name[0] == 'c' ? cdIsoBytes() : dvdIsoBytes();
        std::filesystem::path start = dir / name;
        writeFileBytes(start, plain);
        for (const FormCase& form : forms) {
            SCOPED_TRACE(std::string(name) + " " + form.magic);
            auto ciso = dir / (std::string(name) + "." + form.magic);
            ASSERT_TRUE(convert(start, ciso, form.flag));
            {
                Image image = openImage(ciso);
                ASSERT_NE(image, nullptr);
                EXPECT_EQ(image->flags, form.flag);
                EXPECT_EQ(image->type, name[0] == 'c' ? IMAGE_CD : IMAGE_DVD);
                EXPECT_EQ(image->blocks, plain.size() / kBlock);
                EXPECT_EQ(image->blockofs, 24u);
            }
            std::vector<uint8_t> bytes = readFileBytes(ciso);
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), form.magic);
            EXPECT_EQ(bytes[20], 1) << "version 1";
            EXPECT_EQ(bytes[21], 0) << "index shift 0";
            uint32_t blocks = uint32_t(plain.size() / kBlock);
            uint32_t stored = 0;
            for (uint32_t n = 0; n < blocks; ++n)
                stored += (le32At(bytes, 24 + 4 * n) & kMark) != 0;
            EXPECT_GT(stored, 0u) << "random bytes do not shrink";
            EXPECT_LT(stored, blocks);

            auto z2 = dir / "step.Z2", bz2 = dir / "step.BZ2", back = dir / "back.iso";
            std::filesystem::remove(z2.string() + ".table");
            std::filesystem::remove(bz2.string() + ".table");
            ASSERT_TRUE(convert(ciso, z2, IMGF_Z2));
            ASSERT_TRUE(convert(z2, bz2, IMGF_BZ2));
            ASSERT_TRUE(convert(bz2, back, 0));
            EXPECT_TRUE(readFileBytes(back) == plain);
        }
    }
}

// The unit writer (encoder and append, as the tool's threads use them) writes the same bytes
// as the store path at the same level; the level reaches both, and a higher one is smaller.
TEST(Ciso, UnitWriterMatchesTheStorePath) {
    auto dir = testScratchDir();
    std::vector<uint8_t> plain = cdIsoBytes();
    auto start = dir / "cd.iso";
    writeFileBytes(start, plain);
    uint32_t blocks = uint32_t(plain.size() / kBlock);
    for (const FormCase& form : forms) {
        const IsoForm& row = isoFormOf(form.flag);
        uint64_t levelOneSize = 0;
        for (int level : {1, 0}) {
            SCOPED_TRACE(std::string(form.magic) + " level " + std::to_string(level));
            auto stored = dir / "store.img";
            ASSERT_TRUE(convert(start, stored, form.flag, level));

            auto units = dir / "units.img";
            Console console;
            Image target(isoCreate(units.string().c_str(), form.flag, level));
            ASSERT_NE(target, nullptr);
            ASSERT_EQ(isoSetGeometry(target.get(), 24, kBlock, blocks), 0);
            IsoEncoder* encoder = isoUnitEncoderCreate(target.get());
            ASSERT_NE(encoder, nullptr);
            uint32_t unitBlocks = 0, room = 0;
            ASSERT_TRUE(isoWriteUnit(row, target.get(), &unitBlocks, &room));
            ASSERT_EQ(unitBlocks, 1u);
            std::vector<uint8_t> out(room);
            for (uint32_t n = 0; n < blocks; ++n) {
                uint32_t size = 0;
                ASSERT_EQ(row.encode(encoder, plain.data() + n * kBlock, kBlock, out.data(), &size),
                          0);
                ASSERT_LE(size, kBlock);
                ASSERT_EQ(row.append(target.get(), out.data(), size), 0);
            }
            row.encoderDestroy(encoder);
            ASSERT_EQ(isoFinish(target.get()), 0);
            target.reset();
            console.text();
            std::vector<uint8_t> a = readFileBytes(stored);
            EXPECT_TRUE(a == readFileBytes(units));
            if (level == 1)
                levelOneSize = a.size();
            else
                EXPECT_LT(a.size(), levelOneSize) << "the default level packs tighter";
        }
    }
}

// Blocks of a chosen size: the store path and the unit writer (the encoder and the unit of
// the created image, as the tool's threads use them) write the same file; it reads back sector
// by sector, and the tool's decoder gives each unit's sectors, the last one's fewer.
TEST(Ciso, ChosenBlockSizesRoundTrip) {
    auto dir = testScratchDir();
    std::vector<uint8_t> plain = cdIsoBytes();
    auto start = dir / "cd.iso";
    writeFileBytes(start, plain);
    uint32_t blocks = uint32_t(plain.size() / kBlock);
    for (const FormCase& form : forms) {
        const IsoForm& row = isoFormOf(form.flag);
        for (uint32_t unitBytes : {4096u, 16384u, 65536u}) {
            SCOPED_TRACE(std::string(form.magic) + " " + std::to_string(unitBytes));
            uint32_t unitSectors = unitBytes / kBlock;
            ASSERT_NE(blocks % unitSectors, 0u) << "the last block holds fewer sectors";
            IsoWriteOptions options;
            options.blockBytes = unitBytes;
            auto stored = dir / "store.img", units = dir / "units.img";
            {
                Image source = openImage(start);
                ASSERT_NE(source, nullptr);
                Console console;
                Image target(isoCreate(stored.string().c_str(), form.flag, 0, &options));
                ASSERT_NE(target, nullptr);
                ASSERT_EQ(isoSetGeometry(target.get(), 24, kBlock, blocks), 0);
                ASSERT_EQ(isoCopyBlocks(source.get(), target.get(), nullptr, nullptr),
                          IsoCopyResult::Done);
                ASSERT_EQ(isoFinish(target.get()), 0);
                console.text();
            }
            {
                Console console;
                Image target(isoCreate(units.string().c_str(), form.flag, 0, &options));
                ASSERT_NE(target, nullptr);
                ASSERT_EQ(isoSetGeometry(target.get(), 24, kBlock, blocks), 0);
                uint32_t unitBlocks = 0, room = 0;
                ASSERT_TRUE(isoWriteUnit(row, target.get(), &unitBlocks, &room));
                EXPECT_EQ(unitBlocks, unitSectors);
                IsoEncoder* encoder = isoUnitEncoderCreate(target.get());
                ASSERT_NE(encoder, nullptr);
                std::vector<uint8_t> out(room);
                for (uint32_t first = 0; first < blocks; first += unitSectors) {
                    uint32_t count = std::min(unitSectors, blocks - first);
                    uint32_t size = 0;
                    ASSERT_EQ(row.encode(encoder, plain.data() + size_t(first) * kBlock,
                                         count * kBlock, out.data(), &size),
                              0);
                    ASSERT_LE(size, unitBytes);
                    ASSERT_EQ(row.append(target.get(), out.data(), size), 0);
                }
                row.encoderDestroy(encoder);
                ASSERT_EQ(isoFinish(target.get()), 0);
                console.text();
            }
            std::vector<uint8_t> bytes = readFileBytes(stored);
            ASSERT_TRUE(bytes == readFileBytes(units));
            EXPECT_EQ(le32At(bytes, 16), unitBytes);

            Image image = openImage(stored);
            ASSERT_NE(image, nullptr);
            ASSERT_EQ(image->blocks, blocks);
            EXPECT_EQ(isoUnitBlocks(row, image.get()), unitSectors);
            for (uint32_t n = 0; n < blocks; ++n) {
                int result = -1;
                std::vector<uint8_t> got = readUserData(image.get(), n, &result);
                ASSERT_EQ(result, 0) << n;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + size_t(n) * kBlock))
                    << n;
            }
            uint32_t lastUnit = (blocks - 1) / unitSectors;
            IsoDecoder* decoder = row.decoderCreate(image.get());
            ASSERT_NE(decoder, nullptr);
            for (uint32_t unit : {0u, lastUnit}) {
                auto [position, size] = unitSpanOf(image, unit);
                std::vector<uint8_t> in(size);
                ASSERT_EQ(isoReadAt(image.get(), position, in.data(), size), size);
                uint32_t sectors = std::min(unitSectors, blocks - unit * unitSectors);
                std::vector<uint8_t> out(size_t(sectors) * kBlock);
                ASSERT_EQ(
                    row.decode(decoder, unit, in.data(), size, out.data(), uint32_t(out.size())), 0)
                    << unit;
                EXPECT_TRUE(
                    std::equal(out.begin(), out.end(), plain.begin() + size_t(unit) * unitBytes))
                    << unit;
                // The last unit holds fewer sectors than a whole block asks for.
                std::vector<uint8_t> whole(unitBytes);
                if (unit == lastUnit) {
                    EXPECT_NE(row.decode(decoder, unit, in.data(), size, whole.data(), unitBytes),
                              0);
                }
            }
            row.decoderDestroy(decoder);
        }
    }
}

// Files of the test's own writer in every layout a reader meets: both forms, version 2's LZ4
// and stored blocks, stored blocks of version 1, header size 0, index shifts 0 to 3 (padding
// after each block), blocks of 2048 bytes to 128 KiB, a last block of fewer sectors padded to
// a whole block or not. Every sector reads back as its source, the block it lies in held.
TEST(Ciso, ReadsEveryLayout) {
    auto dir = testScratchDir();
    using C = Coding;
    struct Case {
        const char* what;
        Layout layout;
        std::vector<Coding> codings;
        bool storedMarked;
        uint32_t sectors = 24;
        bool padLast = true;
    };
    const Case cases[] = {
        {"CSO v1", {"CISO", 24, kBlock, 1, 0}, {C::Deflate, C::Stored}, true},
        {"CSO v1 shift 2", {"CISO", 24, kBlock, 1, 2}, {C::Deflate, C::Deflate, C::Stored}, true},
        {"CSO v1 header size 0", {"CISO", 0, kBlock, 1, 0}, {C::Deflate}, true},
        {"CSO v2", {"CISO", 24, kBlock, 2, 0}, {C::Deflate, C::Lz4, C::Stored}, false},
        {"CSO v2 shift 2", {"CISO", 24, kBlock, 2, 2}, {C::Lz4, C::Deflate, C::Stored}, false},
        {"ZSO v1", {"ZISO", 24, kBlock, 1, 0}, {C::Lz4, C::Stored}, true},
        {"ZSO v1 shift 2", {"ZISO", 24, kBlock, 1, 2}, {C::Lz4, C::Stored, C::Lz4}, true},
        {"CSO v1 16 KiB", {"CISO", 24, 16384, 1, 0}, {C::Deflate, C::Stored}, true},
        {"CSO v1 16 KiB shift 1, last padded",
         {"CISO", 24, 16384, 1, 1},
         {C::Stored, C::Deflate},
         true,
         21},
        {"CSO v1 64 KiB, last unpadded", {"CISO", 24, 65536, 1, 0}, {C::Deflate}, true, 21, false},
        {"CSO v1 128 KiB shift 3", {"CISO", 24, 131072, 1, 3}, {C::Deflate}, true, 23},
        {"CSO v2 8 KiB", {"CISO", 24, 8192, 2, 0}, {C::Lz4, C::Deflate, C::Stored}, false, 21},
        {"CSO v2 4 KiB shift 1, last unpadded",
         {"CISO", 24, 4096, 2, 1},
         {C::Deflate, C::Lz4},
         false,
         23,
         false},
        {"ZSO v1 32 KiB shift 2, last stored unpadded",
         {"ZISO", 24, 32768, 1, 2},
         {C::Lz4, C::Stored},
         true,
         21,
         false},
        {"ZSO v1 4 KiB, last unpadded", {"ZISO", 24, 4096, 1, 0}, {C::Lz4}, true, 21, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> blocks = sourceBlocks();
        blocks.resize(c.sectors);
        std::vector<Piece> pieces =
            encodeAll(unitsOf(blocks, c.layout.blocksize, c.padLast), c.codings, c.storedMarked);
        // A ZSO's LZ4 blocks are unmarked; only version 2 of CSO marks them.
        if (c.layout.magic[0] == 'Z')
            for (size_t n = 0; n < pieces.size(); ++n)
                pieces[n].marked = c.codings[n % c.codings.size()] == C::Stored;
        Layout layout = c.layout;
        layout.total = uint64_t(c.sectors) * kBlock;
        auto path = dir / "image.img";
        writeFileBytes(path, craft(layout, pieces));
        Image image = openImage(path);
        ASSERT_NE(image, nullptr);
        // Version 2 opens as its own form, CSO v2.
        uint32_t flag = c.layout.magic[0] == 'Z' ? IMGF_ZSO
                        : c.layout.version == 2  ? IMGF_CSO2
                                                 : IMGF_CSO;
        EXPECT_EQ(image->flags, flag);
        EXPECT_EQ(image->type, IMAGE_CD);
        ASSERT_EQ(image->blocks, blocks.size());
        // In order, then backwards (every read its own file read).
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t i = 0; i < blocks.size(); ++i) {
                uint32_t n = pass ? uint32_t(blocks.size()) - 1 - i : i;
                int result = -1;
                std::vector<uint8_t> got = readUserData(image.get(), n, &result);
                ASSERT_EQ(result, 0) << n;
                ASSERT_TRUE(got == blocks[n]) << n;
                ASSERT_EQ(factsOf(image).heldUnit, n / (c.layout.blocksize / kBlock)) << n;
            }
    }
}

// Damaged files: a header that is refused does not open; an index the file cannot hold is
// refused before any memory is taken for it; a damaged block is a failed read with a console
// line, and the other blocks still read.
TEST(Ciso, DamageIsRefusedWithALine) {
    auto dir = testScratchDir();
    std::vector<std::vector<uint8_t>> blocks = sourceBlocks();
    std::vector<uint8_t> good = craft({}, encodeAll(blocks, {Coding::Deflate}));
    std::vector<uint8_t> zso = craft({"ZISO"}, encodeAll(blocks, {Coding::Lz4}, false));
    for (size_t n = 0; n < blocks.size(); ++n)
        zso[24 + 4 * n + 3] &= 0x7F; // ZSO's LZ4 blocks are unmarked
    auto setEntry = [&](std::vector<uint8_t>& bytes, size_t n, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[24 + 4 * n + i] = uint8_t(v >> (8 * i));
    };
    auto entry = [&](const std::vector<uint8_t>& bytes, size_t n) {
        return le32At(bytes, 24 + 4 * n);
    };
    // A block replaced by the stream of other bytes, keeping the entries of the rest.
    auto replaceBlock = [&](std::vector<Piece> pieces, size_t n, std::vector<uint8_t> bytes,
                            const char* magic, bool marked) {
        pieces[n] = {std::move(bytes), marked};
        Layout layout;
        layout.magic = magic;
        return craft(layout, pieces);
    };
    std::vector<uint8_t> half(blocks[5].begin(), blocks[5].begin() + 1024);
    std::vector<uint8_t> longer = blocks[5];
    longer.insert(longer.end(), blocks[6].begin(), blocks[6].end());
    std::vector<Piece> deflated = encodeAll(blocks, {Coding::Deflate});
    // Three 16 KiB blocks of eight sectors each.
    Layout bigLayout;
    bigLayout.blocksize = 16384;
    std::vector<Piece> bigPieces = encodeAll(unitsOf(blocks, 16384, true), {Coding::Deflate});
    std::vector<uint8_t> big = craft(bigLayout, bigPieces);
    std::vector<Piece> lz4ed = encodeAll(blocks, {Coding::Lz4}, false);
    for (Piece& p : lz4ed)
        p.marked = false;

    struct Case {
        std::string what;
        std::vector<uint8_t> bytes;
        bool opens;
        uint32_t badBlock;            // when it opens: the block that fails to read
        const char* line;             // in the console
        const char* reason = nullptr; // when it does not open: in the reason isoOpen gives
        uint32_t badCount = 1;        // the blocks from badBlock on that fail
    };
    std::vector<Case> cases;
    auto mutated = [&](std::vector<uint8_t> bytes, auto change) {
        change(bytes);
        return bytes;
    };
    cases.push_back({"shorter than its header",
                     std::vector<uint8_t>(good.begin(), good.begin() + 20), false, 0,
                     "Error loading"});
    cases.push_back(
        {"header size 7", mutated(good, [](auto& b) { b[4] = 7; }), false, 0, "header refused"});
    // The block size: a power of two from 2048 to 1 MiB.
    for (uint32_t size : {0u, 1024u, 3072u, 6144u, 2u << 20, 0x80000000u}) {
        std::string what = "block size " + std::to_string(size);
        cases.push_back({what, mutated(good, [&](auto& b) { writeLe32(&b[16], size); }), false, 0,
                         "header refused", "power of two from 2048 to 1048576"});
    }
    cases.push_back(
        {"version 0", mutated(good, [](auto& b) { b[20] = 0; }), false, 0, "header refused"});
    cases.push_back(
        {"CSO version 3", mutated(good, [](auto& b) { b[20] = 3; }), false, 0, "header refused"});
    cases.push_back(
        {"ZSO version 2", mutated(zso, [](auto& b) { b[20] = 2; }), false, 0, "header refused"});
    cases.push_back({"index shift 32", mutated(good, [](auto& b) { b[21] = 32; }), false, 0,
                     "header refused", "index shift is above 31"});
    cases.push_back({"index shift 255", mutated(good, [](auto& b) { b[21] = 255; }), false, 0,
                     "header refused", "index shift is above 31"});
    // A total size of one block more or less gives an index that ends elsewhere than where the
    // first block starts.
    auto totalPlus = [&](std::vector<uint8_t> b, int64_t delta) {
        writeLe32(&b[8], uint32_t(int64_t(le32At(b, 8)) + delta));
        return b;
    };
    cases.push_back({"total one block more", totalPlus(good, kBlock), false, 0,
                     "does not match the index", "does not match the index"});
    cases.push_back({"total one block less", totalPlus(good, -int64_t(kBlock)), false, 0,
                     "does not match the index", "does not match the index"});
    cases.push_back({"16 KiB blocks, total 8 blocks more",
                     mutated(big, [&](auto& b) { b = totalPlus(b, 8 * kBlock); }), false, 0,
                     "does not match the index", "does not match the index"});
    // 2^40 bytes would be an index of 2 GiB: the file holds far less.
    cases.push_back({"index larger than the file", mutated(good, [](auto& b) { b[13] = 1; }), false,
                     0, "does not fit"});
    cases.push_back({"entries out of order",
                     mutated(good, [&](auto& b) { setEntry(b, 6, entry(b, 5) - 1); }), true, 5,
                     "out of order"});
    cases.push_back(
        {"last entry past the end of the file",
         mutated(good, [&](auto& b) { setEntry(b, blocks.size(), entry(b, blocks.size()) + 1); }),
         true, uint32_t(blocks.size() - 1), "past the end"});
    cases.push_back({"stored block shorter than a block",
                     mutated(good, [&](auto& b) { setEntry(b, 5, entry(b, 5) | kMark); }), true, 5,
                     "stored in"});
    cases.push_back({"deflate block of half a block",
                     replaceBlock(deflated, 5, rawDeflate(half.data(), half.size()), "CISO", false),
                     true, 5, "does not decompress"});
    cases.push_back(
        {"deflate block of two blocks",
         replaceBlock(deflated, 5, rawDeflate(longer.data(), longer.size()), "CISO", false), true,
         5, "does not decompress"});
    cases.push_back({"deflate block of garbage",
                     replaceBlock(deflated, 5, std::vector<uint8_t>(300, 0xFF), "CISO", false),
                     true, 5, "does not decompress"});
    cases.push_back({"LZ4 block of half a block",
                     replaceBlock(lz4ed, 5, lz4Block(half.data(), half.size()), "ZISO", false),
                     true, 5, "does not decompress"});
    cases.push_back(
        {"LZ4 block cut short",
         replaceBlock(lz4ed, 5,
                      std::vector<uint8_t>(lz4ed[5].bytes.begin(), lz4ed[5].bytes.end() - 10),
                      "ZISO", false),
         true, 5, "does not decompress"});
    cases.push_back({"LZ4 block of garbage",
                     replaceBlock(lz4ed, 5, std::vector<uint8_t>(300, 0xFF), "ZISO", false), true,
                     5, "does not decompress"});
    cases.push_back({"empty block", mutated(good, [&](auto& b) { setEntry(b, 6, entry(b, 5)); }),
                     true, 5, "does not decompress"});
    // A damaged 16 KiB block fails its eight sectors, each read saying which block holds it.
    bigPieces[1] = {std::vector<uint8_t>(300, 0xFF), false};
    cases.push_back({"16 KiB block of garbage", craft(bigLayout, bigPieces), true, 8,
                     "block 8 (in block 1 of 16384 bytes) at", nullptr, 8});
    bigPieces[1] = {std::vector<uint8_t>(blocks[0].begin(), blocks[0].end()), true};
    cases.push_back({"16 KiB block stored in 2048 bytes", craft(bigLayout, bigPieces), true, 8,
                     "stored in 2048 bytes", nullptr, 8});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = dir / "damaged.img";
        writeFileBytes(path, c.bytes);
        std::string log;
        Image image = openImage(path, &log);
        if (!c.opens) {
            EXPECT_EQ(image, nullptr);
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            if (c.reason) {
                EXPECT_NE(std::string(isoLastError().text).find(c.reason), std::string::npos)
                    << isoLastError().text;
            }
            continue;
        }
        ASSERT_NE(image, nullptr) << log;
        for (uint32_t n = 0; n < image->blocks; ++n) {
            Console console;
            int result = -1;
            std::vector<uint8_t> got = readUserData(image.get(), n, &result);
            std::string text = console.text();
            if (n >= c.badBlock && n < c.badBlock + c.badCount) {
                EXPECT_EQ(result, -1) << n;
                if (n == c.badBlock) {
                    EXPECT_NE(text.find(c.line), std::string::npos) << text;
                }
            } else if (n != c.badBlock + 1 || c.what != "entries out of order") {
                // Moving block 5's end moves block 6's start too.
                EXPECT_EQ(result, 0) << n << text;
            }
        }
    }
}

// A sparse file the size of a dual-layer DVD (8.5 GB), index shift 2, every block stored:
// only its index, the volume descriptor and the last block are written. Positions past 4 GiB
// read right.
TEST(Ciso, DvdSizedImageWithShiftTwo) {
    auto dir = testScratchDir();
    constexpr uint32_t blocks = 4173824;
    std::vector<std::vector<uint8_t>> source = sourceBlocks();
    uint64_t dataStart = 24 + 4 * (uint64_t(blocks) + 1); // a multiple of 4
    std::vector<uint8_t> head(dataStart, 0);
    std::memcpy(head.data(), "CISO", 4);
    uint64_t total = uint64_t(blocks) * kBlock;
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            head[at + i] = uint8_t(v >> (8 * i));
    };
    put32(4, 24);
    put32(8, uint32_t(total));
    put32(12, uint32_t(total >> 32));
    put32(16, kBlock);
    head[20] = 1;
    head[21] = 2;
    for (uint64_t n = 0; n <= blocks; ++n)
        put32(24 + 4 * n, uint32_t((dataStart + n * kBlock) >> 2) | (n < blocks ? kMark : 0));
    auto path = dir / "dvd.cso";
    writeFileBytes(path, head);
    writeFileAt(path, dataStart + 16 * kBlock, source[16]);
    std::vector<uint8_t> last(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i)
        last[i] = uint8_t(i * 7 + 3);
    writeFileAt(path, dataStart + uint64_t(blocks - 1) * kBlock, last);

    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->blocks, blocks);
    int result = -1;
    EXPECT_TRUE(readUserData(image.get(), 16, &result) == source[16]);
    EXPECT_TRUE(readUserData(image.get(), blocks - 1, &result) == last);
    EXPECT_EQ(result, 0);
    for (uint32_t n : {blocks / 2, 3000000u, blocks - 2}) {
        EXPECT_TRUE(readUserData(image.get(), n, &result) == std::vector<uint8_t>(kBlock, 0)) << n;
        EXPECT_EQ(result, 0) << n;
    }
}

// The writer picks the block size (the chosen one, else 16 KiB for an image of 2 GiB or more
// and 2048 bytes below) and the smallest index shift at which every position fits 31 bits
// even when nothing shrinks, keeps the index's room, and an image whose index was never
// written (no isoFinish) does not open. Geometries it cannot keep, a block size that is not a
// power of two from 2048 to 1 MiB, blocks out of order and a finish before the last block are
// refused.
TEST(Ciso, WriterShiftAndRefusals) {
    auto dir = testScratchDir();
    struct Case {
        uint32_t blocks;
        uint8_t shift;
        uint32_t blockBytes; // in the header
        uint32_t chosen = 0;
    };
    // 1046000 blocks: just under 2 GiB with the index; 1048575: 2 GiB less a block; 1048576:
    // 2 GiB; 4173824: a dual-layer DVD; 8360000: just under 16 GiB.
    for (Case c : {Case{1000, 0, kBlock}, Case{1046000, 0, kBlock}, Case{1048575, 1, kBlock},
                   Case{1048576, 1, 16384}, Case{1049000, 1, 16384}, Case{4173824, 2, 16384},
                   Case{8360000, 3, 16384}, Case{1000, 0, 65536, 65536},
                   Case{4173824, 2, kBlock, kBlock}, Case{4173824, 2, 1 << 20, 1 << 20}}) {
        SCOPED_TRACE(std::to_string(c.blocks) + " blocks, " + std::to_string(c.chosen));
        auto path = dir / "shift.cso";
        {
            Console console;
            IsoWriteOptions options;
            options.blockBytes = c.chosen;
            Image image(isoCreate(path.string().c_str(), IMGF_CSO, 0, &options));
            ASSERT_NE(image, nullptr);
            ASSERT_EQ(isoSetGeometry(image.get(), 24, kBlock, c.blocks), 0);
            console.text();
        }
        std::vector<uint8_t> header(24);
        {
            std::ifstream in(path, std::ios::binary);
            ASSERT_TRUE(in.read(reinterpret_cast<char*>(header.data()), 24));
        }
        EXPECT_EQ(header[21], c.shift);
        EXPECT_EQ(le32At(header, 16), c.blockBytes);
        EXPECT_EQ(uint64_t(le32At(header, 8)) | uint64_t(le32At(header, 12)) << 32,
                  uint64_t(c.blocks) * kBlock);
        uint64_t units = (uint64_t(c.blocks) + c.blockBytes / kBlock - 1) / (c.blockBytes / kBlock);
        uint64_t align = uint64_t(1) << c.shift;
        EXPECT_EQ(std::filesystem::file_size(path),
                  (24 + 4 * (units + 1) + align - 1) / align * align);
        std::string log;
        EXPECT_EQ(openImage(path, &log), nullptr) << "no index written";
    }
    for (uint32_t chosen : {1024u, 3072u, 2u << 20}) {
        SCOPED_TRACE(chosen);
        Console console;
        IsoWriteOptions options;
        options.blockBytes = chosen;
        Image image(isoCreate((dir / "size.cso").string().c_str(), IMGF_CSO, 0, &options));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(isoSetGeometry(image.get(), 24, kBlock, 100), -1);
        EXPECT_NE(console.text().find("block size " + std::to_string(chosen) + " refused"),
                  std::string::npos);
    }

    auto path = dir / "refused.zso";
    Console console;
    Image image(isoCreate(path.string().c_str(), IMGF_ZSO));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(isoSetGeometry(image.get(), 0, 2352, 10), -1);
    EXPECT_NE(console.text().find("geometry refused"), std::string::npos);
    Console second;
    ASSERT_EQ(isoSetGeometry(image.get(), 24, kBlock, 3), 0);
    Sector sector;
    EXPECT_EQ(isoStoreBlock(image.get(), 1, sector.data()), -1);
    EXPECT_EQ(isoStoreBlock(image.get(), 0, sector.data()), 0);
    EXPECT_EQ(isoFinish(image.get()), -1);
    std::string text = second.text();
    EXPECT_NE(text.find("out of order"), std::string::npos) << text;
    EXPECT_NE(text.find("1 of 3 blocks stored"), std::string::npos) << text;
}

// CSO v2 as the library writes it, of a table of sources and block sizes: a version 2 header
// (the CSO magic, header size 24, the total, the block size, index shift 0, zeros after it), and
// each block, decoded here on its own, kept in the shorter of its raw deflate stream and its LZ4
// block (marked by bit 31), or stored whole, unmarked, where neither is shorter than the block;
// never longer than the same block of CSO version 1. The file opens as CSO v2 and reads back
// sector by sector.
TEST(Ciso, Version2KeepsEachBlockInTheShorterCodec) {
    auto dir = testScratchDir();
    std::vector<uint8_t> noisy = cdIsoBytes();
    // Blocks of text after the volume: LZ4's and deflate's lengths differ on them.
    for (size_t at = 40 * kBlock; at < 80 * kBlock; ++at)
        noisy[at] = uint8_t("spindle keeps every block "[at % 26]);
    struct Source {
        const char* what;
        std::vector<uint8_t> bytes;
        bool text; // LZ4 wins some of its blocks
    };
    const Source sources[] = {{"cd.iso", cdIsoBytes(), false},
                              {"dvd.iso", dvdIsoBytes(), false},
                              {"cd.iso with text", noisy, true}};
    libdeflate_compressor* deflater = libdeflate_alloc_compressor(12);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    std::vector<char> lz4State(static_cast<size_t>(LZ4_sizeofStateHC()));
    for (const Source& source : sources) {
        auto start = dir / "source.iso";
        writeFileBytes(start, source.bytes);
        uint32_t blocks = uint32_t(source.bytes.size() / kBlock);
        for (uint32_t unitBytes : {2048u, 16384u, 65536u}) {
            SCOPED_TRACE(std::string(source.what) + ", " + std::to_string(unitBytes));
            IsoWriteOptions options;
            options.blockBytes = unitBytes;
            std::vector<uint8_t> files[2];
            for (int version : {1, 2}) {
                auto path = dir / ("v" + std::to_string(version) + ".cso");
                Image from = openImage(start);
                ASSERT_NE(from, nullptr);
                Console console;
                Image target(isoCreate(path.string().c_str(), version == 2 ? IMGF_CSO2 : IMGF_CSO,
                                       0, &options));
                ASSERT_NE(target, nullptr);
                ASSERT_EQ(isoSetGeometry(target.get(), 24, kBlock, blocks), 0);
                ASSERT_EQ(isoCopyBlocks(from.get(), target.get(), nullptr, nullptr),
                          IsoCopyResult::Done);
                ASSERT_EQ(isoFinish(target.get()), 0);
                // Released before it is read back: Windows shares no file the image holds.
                target.reset();
                console.text();
                files[version - 1] = readFileBytes(path);
            }
            const std::vector<uint8_t>& v1 = files[0];
            const std::vector<uint8_t>& v2 = files[1];
            ASSERT_GE(v2.size(), 24u);
            EXPECT_EQ(std::string(v2.begin(), v2.begin() + 4), "CISO");
            EXPECT_EQ(le32At(v2, 4), 24u);
            EXPECT_EQ(uint64_t(le32At(v2, 8)) | uint64_t(le32At(v2, 12)) << 32,
                      uint64_t(blocks) * kBlock);
            EXPECT_EQ(le32At(v2, 16), unitBytes);
            EXPECT_EQ(v2[20], 2);
            EXPECT_EQ(v2[21], 0);
            EXPECT_EQ(v2[22] | v2[23], 0);
            uint32_t units = (blocks + unitBytes / kBlock - 1) / (unitBytes / kBlock);
            ASSERT_EQ(le32At(v2, 24 + 4 * size_t(units)), v2.size()) << "the end entry";
            EXPECT_EQ(le32At(v2, 24), 24 + 4 * (units + 1)) << "the first block";
            std::vector<uint8_t> plain = source.bytes;
            plain.resize(size_t(units) * unitBytes, 0); // the last block padded
            int kinds[3] = {};
            for (uint32_t n = 0; n < units; ++n) {
                SCOPED_TRACE(n);
                uint32_t entry = le32At(v2, 24 + 4 * size_t(n));
                uint32_t at = entry & ~kMark, end = le32At(v2, 24 + 4 * size_t(n) + 4) & ~kMark;
                ASSERT_LE(at, end);
                ASSERT_LE(end, v2.size());
                const uint8_t* bytes = v2.data() + at;
                uint32_t length = end - at;
                const uint8_t* unit = plain.data() + size_t(n) * unitBytes;
                uint32_t v1Length = (le32At(v1, 28 + 4 * size_t(n)) & ~kMark) -
                                    (le32At(v1, 24 + 4 * size_t(n)) & ~kMark);
                EXPECT_LE(length, v1Length);
                std::vector<uint8_t> out(unitBytes);
                // Room past the block: a deflater held to the block stops short of some
                // streams that fit.
                std::vector<uint8_t> other(2 * size_t(unitBytes));
                int lz4 = LZ4_compress_HC_extStateHC(
                    lz4State.data(), reinterpret_cast<const char*>(unit),
                    reinterpret_cast<char*>(other.data()), int(unitBytes), int(unitBytes), 12);
                size_t deflated = libdeflate_deflate_compress(deflater, unit, unitBytes,
                                                              other.data(), other.size());
                if (length >= unitBytes) {
                    ++kinds[2];
                    EXPECT_EQ(length, unitBytes);
                    EXPECT_EQ(entry & kMark, 0u) << "a stored block is unmarked";
                    EXPECT_TRUE(std::equal(bytes, bytes + length, unit));
                    EXPECT_TRUE(lz4 <= 0 || uint32_t(lz4) >= unitBytes) << "LZ4 is shorter";
                    EXPECT_TRUE(deflated == 0 || deflated >= unitBytes) << "deflate is shorter";
                } else if (entry & kMark) {
                    ++kinds[1];
                    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(bytes),
                                                  reinterpret_cast<char*>(out.data()), int(length),
                                                  int(unitBytes)),
                              int(unitBytes));
                    EXPECT_TRUE(out == std::vector<uint8_t>(unit, unit + unitBytes));
                    EXPECT_TRUE(deflated == 0 || deflated > length) << "deflate is not longer";
                } else {
                    ++kinds[0];
                    size_t made = 0;
                    ASSERT_EQ(libdeflate_deflate_decompress(inflater, bytes, length, out.data(),
                                                            unitBytes, &made),
                              LIBDEFLATE_SUCCESS);
                    EXPECT_EQ(made, unitBytes);
                    EXPECT_TRUE(out == std::vector<uint8_t>(unit, unit + unitBytes));
                    EXPECT_TRUE(lz4 <= 0 || uint32_t(lz4) >= length) << "LZ4 is shorter";
                }
            }
            EXPECT_GT(kinds[0], 0) << "deflated blocks";
            if (unitBytes == kBlock) {
                EXPECT_GT(kinds[2], 0) << "stored blocks";
            }
            if (source.text) {
                EXPECT_GT(kinds[1], 0) << "LZ4 blocks";
            }
            EXPECT_LE(v2.size(), v1.size());

            Image image = openImage(dir / "v2.cso");
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->flags, IMGF_CSO2);
            EXPECT_EQ(image->form, &isoFormCso2);
            ASSERT_EQ(image->blocks, blocks);
            for (uint32_t n = 0; n < blocks; ++n) {
                int result = -1;
                std::vector<uint8_t> got = readUserData(image.get(), n, &result);
                ASSERT_EQ(result, 0) << n;
                ASSERT_TRUE(
                    std::equal(got.begin(), got.end(), source.bytes.begin() + size_t(n) * kBlock))
                    << n;
            }
        }
    }
    libdeflate_free_compressor(deflater);
    libdeflate_free_decompressor(inflater);
}

// Under an index shift, a compressed version 2 block padded to the alignment must stay shorter
// than a block, or a reader takes it for a stored one: the encoder keeps such a block stored,
// and the appending refuses an encoded block that would reach a block's length.
TEST(Ciso, Version2CompressedBlocksStayShorterThanABlockUnderAShift) {
    auto dir = testScratchDir();
    Console console;
    // 2 GiB of 2048-byte blocks: index shift 1.
    IsoWriteOptions options;
    options.blockBytes = kBlock;
    Image target(isoCreate((dir / "shift.cso").string().c_str(), IMGF_CSO2, 0, &options));
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(isoSetGeometry(target.get(), 24, kBlock, 1048576), 0);
    const IsoForm& row = isoFormOf(IMGF_CSO2);
    uint32_t unitBlocks = 0, room = 0;
    ASSERT_TRUE(isoWriteUnit(row, target.get(), &unitBlocks, &room));
    IsoEncoder* encoder = isoUnitEncoderCreate(target.get());
    ASSERT_NE(encoder, nullptr);
    // Noise after a run of zeros: deflate gains a few bytes at most, and one of these blocks
    // deflates to 2047 bytes, which pads to a block.
    libdeflate_compressor* deflater = libdeflate_alloc_compressor(12);
    std::vector<uint8_t> block(kBlock), deflated(2 * kBlock);
    bool boundary = false;
    for (uint32_t zeros = 0; zeros < 400; ++zeros) {
        SCOPED_TRACE(zeros);
        uint32_t seed = 2463534242u;
        for (uint32_t i = 0; i < kBlock; ++i) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            block[i] = i < zeros ? 0 : uint8_t(seed);
        }
        boundary |= libdeflate_deflate_compress(deflater, block.data(), kBlock, deflated.data(),
                                                deflated.size()) == kBlock - 1;
        std::vector<uint8_t> out(room);
        uint32_t size = 0;
        ASSERT_EQ(row.encode(encoder, block.data(), kBlock, out.data(), &size), 0);
        // The encoded unit's last byte says how it is kept: the block itself, or a stream whose
        // length, padded to 2 bytes, is under a block.
        uint32_t length = size - 1;
        EXPECT_TRUE(length == kBlock || (length + 1) / 2 * 2 < kBlock) << length;
    }
    EXPECT_TRUE(boundary) << "no block deflates to 2047 bytes";
    libdeflate_free_compressor(deflater);
    row.encoderDestroy(encoder);
    // An encoded deflate stream of 2047 bytes (the kind byte 0 after it) pads to a block.
    std::vector<uint8_t> made(kBlock, 0x11);
    made[kBlock - 1] = 0;
    EXPECT_EQ(row.append(target.get(), made.data(), kBlock), -1);
    made[kBlock - 2] = 0;
    EXPECT_EQ(row.append(target.get(), made.data(), kBlock - 1), 0);
    console.text();
}
