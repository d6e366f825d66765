// Block dumps: records written by the drive's store, counted and indexed at load, the first
// record of an LSN served, and the failures of each step.
#include "tests/image/iso_test.h"

namespace {
std::vector<uint8_t> block(const std::vector<uint8_t>& iso, uint32_t lsn) {
    return {iso.begin() + long(lsn) * 2048, iso.begin() + long(lsn + 1) * 2048};
}

// A dump made through the library: header for `blocks` blocks of 2048 bytes at blockofs 24,
// then one record per LSN of `lsns`, holding that block of `iso` (or, for a repeated LSN,
// its bytes with 1 added to each, so tests can tell the records apart).
std::filesystem::path writeDump(const std::filesystem::path& path, const std::vector<uint8_t>& iso,
                                const std::vector<uint32_t>& lsns) {
    Console console;
    Image dump(isoCreate(path.string().c_str(), IMGF_DUMP));
    EXPECT_NE(dump, nullptr);
    EXPECT_EQ(isoSetGeometry(dump.get(), 24, 2048, uint32_t(iso.size() / 2048)), 0);
    std::vector<uint32_t> seen;
    for (uint32_t lsn : lsns) {
        Sector sector;
        std::vector<uint8_t> data = block(iso, lsn);
        if (std::count(seen.begin(), seen.end(), lsn))
            for (uint8_t& b : data)
                ++b;
        seen.push_back(lsn);
        std::copy(data.begin(), data.end(), sector.bytes.begin() + 24);
        EXPECT_EQ(isoStoreBlock(dump.get(), lsn, sector.data()), 0);
    }
    console.text();
    return path;
}
} // namespace

class Dump : public ::testing::Test {
  protected:
    std::filesystem::path dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
};

TEST_F(Dump, RecordsAreTheLsnThenTheStoredBytes) {
    auto path = writeDump(dir / "a.dump", iso, {16, 17, 5});
    std::vector<uint8_t> file = readFileBytes(path);
    ASSERT_EQ(file.size(), 16u + 3 * 2052);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 16, file.begin() + 20), bytesOf({16, 0, 0, 0}));
    // The record of LSN 5, stored third, holds its data from byte 20 + 2 * 2052 = 4124.
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4120, file.begin() + 4124),
              bytesOf({5, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4124, file.end()), block(iso, 5));
}

TEST_F(Dump, OpensServesTheFirstRecordAndClearsTheLeadingBytes) {
    auto path = writeDump(dir / "a.dump", iso, {16, 17, 16, 5, 17});
    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->flags, IMGF_DUMP);
    EXPECT_EQ(factsOf(image).records, 5);
    EXPECT_EQ(image->blocks, iso.size() / 2048);
    for (uint32_t lsn : {16u, 17u, 5u}) {
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0);
        EXPECT_EQ(sector.range(24, 2048), block(iso, lsn)) << lsn;
        EXPECT_EQ(sector.range(0, 12), std::vector<uint8_t>(12, 0));
        EXPECT_EQ(sector[2072], 0xA5);
    }
    Sector sector;
    Console console;
    EXPECT_EQ(isoReadBlock(image.get(), 6, sector.data()), -1);
    EXPECT_EQ(console.text(), "block 6 not found in dump\n");
    EXPECT_EQ(sector.range(0, 24), std::vector<uint8_t>(24, 0));
}

TEST_F(Dump, CountIgnoresAPartialRecord) {
    auto path = writeDump(dir / "a.dump", iso, {16, 0, 1});
    std::vector<uint8_t> file = readFileBytes(path);
    file.resize(file.size() + 100, 0x10);
    writeFileBytes(path, file);
    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(factsOf(image).records, 3);
}

TEST_F(Dump, HeaderOnlyDumpDoesNotOpen) {
    auto path = writeDump(dir / "a.dump", iso, {});
    std::string log;
    EXPECT_EQ(openImage(path, &log), nullptr);
    EXPECT_EQ(log, "block 16 not found in dump\n");
}

// A load cut short keeps the records whose LSNs were read: with block 16 among them the dump
// opens.
TEST_F(Dump, LoadCutShortServesWhatWasRead) {
    auto path = writeDump(dir / "a.dump", iso, {16, 17, 5});
    Image image;
    {
        FaultyFiles faults;
        faults.failRead = 2; // the header, then the records: two LSNs arrive
        faults.shortCount = 2052 + 4;
        image = openImage(path);
    }
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(factsOf(image).records, 2);
    Sector sector;
    EXPECT_EQ(isoReadBlock(image.get(), 17, sector.data()), 0);
    Console console;
    EXPECT_EQ(isoReadBlock(image.get(), 5, sector.data()), -1);
    EXPECT_EQ(console.text(), "block 5 not found in dump\n");
}

TEST_F(Dump, ShortDataReadFailsQuietly) {
    auto path = writeDump(dir / "a.dump", iso, {16, 17});
    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    Sector sector;
    FaultyFiles faults;
    faults.failRead = 1;
    faults.shortCount = 2047;
    Console console;
    EXPECT_EQ(isoReadBlock(image.get(), 17, sector.data()), -1);
    EXPECT_EQ(console.text(), "");
}

// A record written in part is cut back: the store fails, the file keeps only whole records, and
// the records stored after it lie at their places, so every LSN serves its own block and the
// one whose store failed is not found. The fault comes on the third record's write, at a few
// lengths: nothing, inside the LSN, inside the bytes, one byte short.
TEST_F(Dump, RecordWrittenInPartIsCutBack) {
    for (uint32_t written : {0u, 2u, 700u, 2051u}) {
        SCOPED_TRACE(written);
        auto path = dir / "cut.dump";
        Console console;
        Image dump(isoCreate(path.string().c_str(), IMGF_DUMP));
        ASSERT_NE(dump, nullptr);
        ASSERT_EQ(isoSetGeometry(dump.get(), 24, 2048, uint32_t(iso.size() / 2048)), 0);
        {
            FaultyFiles faults;
            faults.failWrite = 3;
            faults.shortCount = written;
            for (uint32_t lsn : {16u, 17u, 0u, 18u, 19u}) {
                Sector sector;
                std::vector<uint8_t> data = block(iso, lsn);
                std::copy(data.begin(), data.end(), sector.bytes.begin() + 24);
                EXPECT_EQ(isoStoreBlock(dump.get(), lsn, sector.data()), lsn == 0 ? -1 : 0) << lsn;
            }
        }
        dump.reset();
        EXPECT_EQ(console.text().find("block dump"), std::string::npos) << "nothing to tell";
        EXPECT_EQ(std::filesystem::file_size(path), 16u + 4 * 2052);

        Image image = openImage(path);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(factsOf(image).records, 4);
        for (uint32_t lsn : {16u, 17u, 18u, 19u}) {
            Sector sector;
            ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0) << lsn;
            EXPECT_EQ(sector.range(24, 2048), block(iso, lsn)) << lsn;
        }
        Sector sector;
        Console missing;
        EXPECT_EQ(isoReadBlock(image.get(), 0, sector.data()), -1);
        EXPECT_EQ(missing.text(), "block 0 not found in dump\n");
    }
}

// When the partial record cannot be cut back (or the position not set back), the dump takes no
// more records, says so once, and what it holds still serves: the partial record, last in the
// file, is ignored at load.
TEST_F(Dump, RecordThatCannotBeCutBackEndsTheDump) {
    for (bool seekFails : {false, true}) {
        SCOPED_TRACE(seekFails ? "seek fails" : "truncate fails");
        auto path = dir / "stopped.dump";
        Console console;
        Image dump(isoCreate(path.string().c_str(), IMGF_DUMP));
        ASSERT_NE(dump, nullptr);
        ASSERT_EQ(isoSetGeometry(dump.get(), 24, 2048, uint32_t(iso.size() / 2048)), 0);
        console.text();
        std::string lines;
        {
            FaultyFiles faults;
            faults.failWrite = 2;
            faults.shortCount = 1000;
            if (seekFails)
                faults.failSeek = 1;
            else
                faults.failTruncate = 1;
            Console stores;
            for (uint32_t lsn : {16u, 17u, 18u, 19u}) {
                Sector sector;
                std::vector<uint8_t> data = block(iso, lsn);
                std::copy(data.begin(), data.end(), sector.bytes.begin() + 24);
                EXPECT_EQ(isoStoreBlock(dump.get(), lsn, sector.data()), lsn == 16 ? 0 : -1) << lsn;
            }
            lines = stores.text();
            EXPECT_EQ(faults.writes, 2) << "no write after the dump stopped";
        }
        EXPECT_EQ(lines, "block dump: record of block 17 written in part; no more blocks are "
                         "stored\n");
        dump.reset();
        // A failed seek comes after the cut: the file is whole, but its position is not known.
        EXPECT_EQ(std::filesystem::file_size(path), 16u + 2052 + (seekFails ? 0 : 1000));

        Image image = openImage(path);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(factsOf(image).records, 1);
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), 16, sector.data()), 0);
        EXPECT_EQ(sector.range(24, 2048), block(iso, 16));
    }
}

// Many records, many repeats: every LSN is served from its first record.
TEST_F(Dump, IndexFindsTheFirstRecordAmongMany) {
    auto path = dir / "many.dump";
    const uint32_t records = 3000, distinct = 1000;
    std::vector<uint8_t> file = {'B', 'D', 'V', '2', 0, 8, 0, 0, 0xE8, 3, 0, 0, 24, 0, 0, 0};
    std::vector<int64_t> first(distinct, -1);
    auto addRecord = [&file](uint32_t lsn, const std::vector<uint8_t>& data) {
        for (int b = 0; b < 4; ++b)
            file.push_back(uint8_t(lsn >> (8 * b)));
        file.insert(file.end(), data.begin(), data.end());
    };
    addRecord(16, block(iso, 16)); // the volume descriptor, so the dump opens
    first[16] = 0;
    for (uint32_t i = 1; i < records; ++i) {
        uint32_t lsn = (i * 7919u) % distinct;
        std::vector<uint8_t> data(2048, 0);
        for (int b = 0; b < 4; ++b)
            data[b] = uint8_t(i >> (8 * b));
        addRecord(lsn, data);
        if (first[lsn] < 0)
            first[lsn] = i;
    }
    writeFileBytes(path, file);
    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(factsOf(image).records, int32_t(records));
    for (uint32_t lsn = 0; lsn < distinct; ++lsn) {
        if (lsn == 16)
            continue;
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0) << lsn;
        uint32_t record =
            sector[24] | sector[25] << 8 | sector[26] << 16 | uint32_t(sector[27]) << 24;
        EXPECT_EQ(record, first[lsn]) << lsn;
    }
}

// Record positions are 64-bit: a record past 4 GiB is read from its own place.
TEST_F(Dump, RecordsPast4GiBAreReadFromTheirOwnPosition) {
    auto path = writeDump(dir / "big.dump", iso, {16});
    const uint64_t far = 2100000; // record 2 100 000 starts at byte 4 309 200 016
    std::vector<uint8_t> record = bytesOf({7, 0, 0, 0});
    record.resize(4 + 2048, 0x6B);
    writeFileAt(path, 16 + far * 2052, record);
    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(factsOf(image).records, int32_t(far + 1));
    Sector sector;
    ASSERT_EQ(isoReadBlock(image.get(), 7, sector.data()), 0);
    EXPECT_EQ(sector.range(24, 2048), std::vector<uint8_t>(2048, 0x6B));
}

// The index takes one word per distinct LSN, within 2 bytes of index per byte of the file: a
// dump of 1-byte blocks (5-byte records) whose LSNs all differ keeps every LSN, and one of
// repeated records (a sparse file reads as records of LSN 0) keeps one word.
TEST_F(Dump, IndexIsBoundedByTheFileAndKeepsEveryLsn) {
    struct Case {
        const char* what;
        uint32_t records;
        bool distinct;
    };
    const Case cases[] = {{"every LSN once", 100000, true}, {"LSN 0 only", 100000, false}};
    for (const Case& c : cases) {
        auto path = dir / "tiny.dump";
        std::vector<uint8_t> file = {'B', 'D', 'V', '2', 1, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0};
        writeLe32(file.data() + 8, c.records);
        for (uint32_t i = 0; i < c.records; ++i) {
            uint32_t lsn = c.distinct ? (i * 7919u) % c.records : 0;
            for (int b = 0; b < 4; ++b)
                file.push_back(uint8_t(lsn >> (8 * b)));
            file.push_back(uint8_t(lsn * 13));
        }
        writeFileBytes(path, file);
        Image image(isoTestLoad(path.string().c_str(), isoFormDump));
        ASSERT_NE(isoTestFile(image.get()), nullptr);
        EXPECT_EQ(factsOf(image).records, int32_t(c.records)) << c.what;
        uint64_t words = factsOf(image).indexWords;
        EXPECT_LE(words * 8, 2 * file.size()) << c.what;
        EXPECT_EQ(factsOf(image).indexHeld, c.distinct ? int64_t(c.records) : 1) << c.what;
        if (!c.distinct) {
            EXPECT_EQ(words, 1u) << c.what;
        }
        uint32_t served = 0;
        for (uint32_t lsn = 0; lsn < (c.distinct ? c.records : 1); ++lsn) {
            Sector sector;
            served += isoReadBlock(image.get(), lsn, sector.data()) == 0 &&
                      sector[24] == uint8_t(lsn * 13);
        }
        EXPECT_EQ(served, c.distinct ? c.records : 1) << c.what;
    }
}
