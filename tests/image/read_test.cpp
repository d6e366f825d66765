// Reading blocks: the bound, the sector header of CD images, the raw-sector layout, short
// reads and failed seeks, and the BCD address.
#include "tests/image/iso_test.h"

namespace {
struct MsfCase {
    uint32_t lsn;
    uint8_t m, s, f;
};

// Through 99:59:74 the BCD address of lsn + 150; past it the 8-bit arithmetic runs on.
constexpr MsfCase msfCases[] = {
    {0, 0x00, 0x02, 0x00},      {16, 0x00, 0x02, 0x16},     {74, 0x00, 0x02, 0x74},
    {75, 0x00, 0x03, 0x00},     {4350, 0x01, 0x00, 0x00},   {449849, 0x99, 0x59, 0x74},
    {449850, 0xA0, 0x00, 0x00}, {449925, 0xA0, 0x01, 0x00},
};

std::vector<uint8_t> block(const std::vector<uint8_t>& iso, uint32_t lsn) {
    return {iso.begin() + long(lsn) * 2048, iso.begin() + long(lsn + 1) * 2048};
}

// An opened plain image written from `bytes`.
Image openBytes(const std::vector<uint8_t>& bytes, const char* name = "image.bin") {
    auto path = testScratchDir() / name;
    writeFileBytes(path, bytes);
    return openImage(path);
}
} // namespace

TEST(LsnToMsfBcd, AddressesAndTheEightBitRules) {
    for (const MsfCase& c : msfCases) {
        uint8_t msf[3] = {};
        lsnToMsfBcd(c.lsn, msf);
        EXPECT_EQ(msf[0], c.m) << c.lsn;
        EXPECT_EQ(msf[1], c.s) << c.lsn;
        EXPECT_EQ(msf[2], c.f) << c.lsn;
    }
}

TEST(ReadBlock, CdImagesGetTheSectorHeader) {
    std::vector<uint8_t> iso = cdIsoBytes();
    Image image = openBytes(iso);
    ASSERT_NE(image, nullptr);
    for (const MsfCase& c : msfCases) {
        if (c.lsn >= image->blocks)
            continue;
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), c.lsn, sector.data()), 0);
        EXPECT_EQ(sector.range(0, 12), std::vector<uint8_t>(12, 0));
        EXPECT_EQ(sector.range(12, 4), bytesOf({c.m, c.s, c.f, 2})) << c.lsn;
        EXPECT_EQ(sector.range(16, 8), std::vector<uint8_t>(8, 0));
        EXPECT_EQ(sector.range(24, 2048), block(iso, c.lsn));
        EXPECT_EQ(sector[2072], 0xA5);
    }
}

TEST(ReadBlock, DvdImagesGetNoSynthesisedBytes) {
    Image image = openBytes(dvdIsoBytes());
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->type, IMAGE_DVD);
    Sector sector;
    ASSERT_EQ(isoReadBlock(image.get(), 16, sector.data()), 0);
    EXPECT_EQ(sector.range(0, 24), std::vector<uint8_t>(24, 0));
}

// In a raw image the library gives the stored sector as stored, its sync, header and
// sub-header included, and the drive's header goes over the stored one; a raw mode 1 image,
// whose blocks are read from 8 bytes early, keeps its sync at bytes 8 to 19.
TEST(ReadBlock, RawCdSectorKeepsItsOwnHeader) {
    struct Case {
        size_t row;      // of isoProbeGeometries
        uint32_t stored; // raw-sector byte of the sector's first byte
        uint32_t blocksize;
    };
    const Case cases[] = {{3, 0, 2448}, {8, 8, 2352}, {9, 8, 2448}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        std::vector<uint8_t> file = isoInGeometry(cdIsoBytes(), c.row);
        const uint32_t lsn = 20;
        const IsoGeometry& g = isoProbeGeometries[c.row];
        size_t start = size_t(lsn * g.blocksize + g.offset) + c.stored;
        for (int i = 0; i < 24; ++i)
            file[start + size_t(i)] = uint8_t(0xE0 + i);
        Image image = openBytes(file);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->blocksize, c.blocksize);
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0);
        std::vector<uint8_t> stored(file.begin() + long(lsn * g.blocksize + g.offset),
                                    file.begin() +
                                        long(lsn * g.blocksize + g.offset + g.blocksize));
        EXPECT_EQ(sector.range(0, c.blocksize), stored);
        EXPECT_EQ(sector[c.blocksize], 0xA5) << "a block ends at its blocksize";
        isoPlaceDriveHeader(image.get(), lsn, sector.data());
        EXPECT_EQ(sector.range(12, 4), bytesOf({0x00, 0x02, 0x20, 0x02}));
        EXPECT_EQ(sector.range(16, 8),
                  std::vector<uint8_t>(stored.begin() + 16, stored.begin() + 24));
    }
}

// The bound lets LSN `blocks` through to the reader and refuses what lies beyond, printing
// the LSN as signed; the buffer stays untouched then.
TEST(ReadBlock, BoundAndTheBlockJustPastTheEnd) {
    Image image = openBytes(cdIsoBytes());
    ASSERT_NE(image, nullptr);
    uint32_t blocks = image->blocks;
    struct Case {
        uint32_t lsn;
        std::string line;
        bool touched;
    } cases[] = {
        {blocks, "read error 0\n", true},
        {blocks + 1,
         "isoReadBlock: " + std::to_string(blocks + 1) + " > " + std::to_string(blocks) + "\n",
         false},
        {uint32_t(-1), "isoReadBlock: -1 > " + std::to_string(blocks) + "\n", false},
    };
    for (const Case& c : cases) {
        Sector sector;
        Console console;
        EXPECT_EQ(isoReadBlock(image.get(), c.lsn, sector.data()), -1);
        EXPECT_EQ(console.text(), c.line);
        EXPECT_EQ(sector[0], c.touched ? 0 : 0xA5) << c.line;
        EXPECT_EQ(sector[12], c.touched ? 0 : 0xA5) << "no header on a failed read";
    }
}

TEST(ReadBlock, PartialLastBlockIsAShortRead) {
    std::vector<uint8_t> iso = cdIsoBytes();
    uint32_t blocks = uint32_t(iso.size() / 2048);
    iso.resize(iso.size() + 100, 0x33);
    Image image = openBytes(iso);
    ASSERT_NE(image, nullptr);
    Sector sector;
    EXPECT_EQ(isoReadBlock(image.get(), blocks - 1, sector.data()), 0);
    Console console;
    EXPECT_EQ(isoReadBlock(image.get(), blocks, sector.data()), -1);
    EXPECT_EQ(console.text(), "read error 100\n");
}

// Block 0 of an image stored 8 bytes early: the missing bytes read as zero and the file's
// first bytes land 8 bytes into the block.
TEST(ReadBlock, NegativeOffsetBlockZeroReadsMissingBytesAsZero) {
    std::vector<uint8_t> iso = cdIsoBytes();
    for (size_t row : {7u, 8u, 9u}) {
        const IsoGeometry& g = isoProbeGeometries[row];
        std::vector<uint8_t> file = isoInGeometry(iso, row);
        file[0] = 0x5A;
        Image image = openBytes(file);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->offset, -8);
        Sector sector;
        Console console;
        ASSERT_EQ(isoReadBlock(image.get(), 0, sector.data()), 0);
        EXPECT_EQ(console.text(), "");
        // Eight zero bytes, then the file from its first byte.
        std::vector<uint8_t> expected = isoStoredBlock(file, g, 0);
        ASSERT_EQ(expected.size(), g.blocksize);
        std::vector<uint8_t> got = sector.range(g.blockofs, g.blocksize);
        for (int i = 12; i < 16; ++i) // the synthesised header of a raw sector
            if (g.blockofs == 0)
                got[i] = expected[i];
        EXPECT_EQ(got, expected) << row;
        EXPECT_EQ(sector.range(g.blockofs, 8), std::vector<uint8_t>(8, 0));
        EXPECT_EQ(sector[g.blockofs + 8], 0x5A);
    }
}

// A failed read changes nothing: a short read gives "read error %d" with the bytes that arrived,
// and the next read works. A block is one positioned read: no seek comes before it.
TEST(ReadBlock, ShortReads) {
    std::vector<uint8_t> iso = cdIsoBytes();
    Image image = openBytes(iso);
    ASSERT_NE(image, nullptr);
    struct Case {
        uint32_t shortCount;
        const char* line;
    } cases[] = {{1000, "read error 1000\n"}, {0, "read error 0\n"}};
    for (const Case& c : cases) {
        Sector sector;
        {
            FaultyFiles faults;
            faults.failRead = 1;
            faults.shortCount = c.shortCount;
            Console console;
            EXPECT_EQ(isoReadBlock(image.get(), 20, sector.data()), -1);
            EXPECT_EQ(console.text(), c.line);
            EXPECT_EQ(faults.reads, 1);
            EXPECT_EQ(faults.seeks, 0);
        }
        ASSERT_EQ(isoReadBlock(image.get(), 20, sector.data()), 0);
        EXPECT_EQ(sector.range(24, 2048), block(iso, 20));
    }
}

// During probing a row whose block 16 does not arrive is passed over like one without a volume.
TEST(ReadBlock, ProbeGoesOnAfterAFailedRead) {
    auto path = testScratchDir() / "image.iso";
    writeFileBytes(path, cdIsoBytes());
    FaultyFiles faults;
    faults.failRead = 2; // the first read is the magic test, the second row 1's block 16
    std::string log;
    Image image = openImage(path, &log);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(log.rfind("read error 0\n", 0), 0u) << log;
    // No later row finds the descriptor of a 2048-byte image, which falls back to audio.
    EXPECT_EQ(image->type, IMAGE_AUDIO);
}

// Positions are 64-bit: a block past 4 GiB of a plain image, or of a part file, is read from
// its own place, not from where a 32-bit position would wrap to.
TEST(ReadBlock, BlocksPast4GiBAreReadFromTheirOwnPosition) {
    auto dir = testScratchDir();
    const uint32_t far = 2200000; // byte 4 505 600 000
    std::vector<uint8_t> marker(2048, 0x6B);
    for (const char* name : {"big.iso", "bigI00"}) {
        writeFileBytes(dir / name, cdIsoBytes());
        std::filesystem::resize_file(dir / name, uint64_t(far + 10) * 2048);
        writeFileAt(dir / name, uint64_t(far) * 2048, marker);
        Image image = openImage(dir / name);
        ASSERT_NE(image, nullptr) << name;
        EXPECT_EQ(image->blocks, far + 10);
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), far, sector.data()), 0);
        EXPECT_EQ(sector.range(24, 2048), marker) << name;
    }
}

// isoBlockMayHold answers false only where a full read would fail quietly or hold other bytes:
// on a BZ V2 image from the chunk it holds or from the start of another one, decoded only that
// far; a chunk that does not decode is left to the full read and its lines. Other forms say true.
TEST(BlockMayHold, FalseOnlyWhereTheReadDisagrees) {
    auto dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    uint32_t blocks = uint32_t(iso.size() / 2048);
    auto path = dir / "disc.BZ2";
    {
        Console console;
        Image bz2(isoCreate(path.string().c_str(), IMGF_BZ2));
        ASSERT_NE(bz2, nullptr);
        ASSERT_EQ(isoSetGeometry(bz2.get(), 24, 2048, blocks), 0);
        for (uint32_t lsn = 0; lsn < blocks; ++lsn)
            ASSERT_EQ(isoStoreBlock(bz2.get(), lsn, isoRawSector(iso, lsn, 2).data()), 0);
        console.text();
    }
    const uint8_t id[5] = {'C', 'D', '0', '0', '1'};
    const uint8_t other[5] = {'C', 'D', '0', '0', '2'};
    auto bytesAt = [&](uint32_t lsn, uint32_t at) { return iso.data() + size_t(lsn) * 2048 + at; };
    {
        Image image = openImage(path);
        ASSERT_NE(image, nullptr);
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), 40, sector.data()), 0); // holds chunk 2
        Console console;
        for (uint32_t lsn : {16u, 40u, 17u, 33u}) { // chunk 1 decoded in part, chunk 2 held
            SCOPED_TRACE(lsn);
            EXPECT_TRUE(isoBlockMayHold(image.get(), lsn, 1, bytesAt(lsn, 1), 5));
            EXPECT_TRUE(isoBlockMayHold(image.get(), lsn, 2000, bytesAt(lsn, 2000), 48));
        }
        EXPECT_TRUE(isoBlockMayHold(image.get(), 16, 1, id, 5));
        EXPECT_FALSE(isoBlockMayHold(image.get(), 16, 1, other, 5));
        EXPECT_FALSE(isoBlockMayHold(image.get(), 40, 1, id, 5));
        EXPECT_FALSE(isoBlockMayHold(image.get(), blocks, 1, id, 5)) << "fails without a line";
        EXPECT_TRUE(isoBlockMayHold(image.get(), blocks + 1, 1, id, 5)) << "left to its line";
        EXPECT_EQ(console.text(), "");
        EXPECT_EQ(factsOf(image).heldUnit, 2) << "the held chunk stays";
    }
    // Chunk 2's stream spoilt from its start: true, and the full read says what it always said.
    ASSERT_GT(blocks, 48u);
    std::vector<uint8_t> file = readFileBytes(path);
    std::vector<uint8_t> table = readFileBytes(path.string() + ".table");
    auto entry = [&](size_t k) {
        return table[4 * k] | table[4 * k + 1] << 8 | table[4 * k + 2] << 16 |
               uint32_t(table[4 * k + 3]) << 24;
    };
    for (size_t i = 16 + entry(0) + entry(1); i < 16 + entry(0) + entry(1) + 8; ++i)
        file[i] ^= 0xFF;
    writeFileBytes(path, file);
    {
        Image image = openImage(path);
        ASSERT_NE(image, nullptr);
        Console console;
        EXPECT_TRUE(isoBlockMayHold(image.get(), 40, 1, id, 5));
        EXPECT_EQ(console.text(), "");
        Sector sector;
        Console reading;
        EXPECT_EQ(isoReadBlock(image.get(), 40, sector.data()), -1);
        EXPECT_NE(reading.text().find("error on BZ2: "), std::string::npos);
    }
    // Other forms always say true.
    writeFileBytes(dir / "plain.iso", iso);
    Image plain = openImage(dir / "plain.iso");
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(isoBlockMayHold(plain.get(), 40, 1, id, 5));
}
