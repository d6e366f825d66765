// Z V2: blocks compressed one by one behind the header, the table holding their sizes.
#include "tests/image/codecs_test.h"
#include "tests/support/faulty_files.h"

namespace {
// Z V2 pieces of the synthetic blocks, one zlib stream each.
ContainerFile z2Of(const std::vector<std::vector<uint8_t>>& blocks, uint32_t blockofs = 24) {
    ContainerFile file;
    file.magic = "Z V2";
    file.blocksize = uint32_t(blocks[0].size());
    file.blocks = uint32_t(blocks.size());
    file.blockofs = blockofs;
    for (const auto& block : blocks)
        file.pieces.push_back(zlibCompress(block));
    file.sizesFromPieces();
    return file;
}
} // namespace

TEST(ZV2, IndexPositionsFollowTheTableSizes) {
    auto dir = testScratchDir();
    ContainerFile file;
    file.blocks = 3;
    file.tableSizes = {100, 200, 50};
    for (uint32_t size : file.tableSizes)
        file.pieces.push_back(std::vector<uint8_t>(size, 0x55));
    file.write(dir / "x.Z2");
    int loaded = -1;
    Image image = loadDirect(dir / "x.Z2", &loaded);
    ASSERT_EQ(loaded, 0);
    ASSERT_EQ(uint64_t(factsOf(image).indexEntries), 3u);
    EXPECT_EQ(unitSpanOf(image, 0).first, 16u);
    EXPECT_EQ(unitSpanOf(image, 1).first, 116u);
    EXPECT_EQ(unitSpanOf(image, 2).first, 316u);
    EXPECT_EQ(unitSpanOf(image, 2).second, 50u);
}

// The table decides how many blocks can be read, never more than the header's `blocks`: a
// table cut short with its image file (a stopped compress) serves what it holds, a longer one
// is read no further.
TEST(ZV2, TableOfOtherLengthLoadsTheEntriesItHolds) {
    struct Case {
        size_t tableEntries;
        uint32_t expectLoaded;
    };
    const Case cases[] = {{40, 40}, {25, 25}, {0, 0}, {60, 40}};
    auto blocks = syntheticBlocks(40, 2048);
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        ContainerFile file = z2Of(blocks);
        file.tableSizes.resize(c.tableEntries, 7);
        file.pieces.resize(std::min<size_t>(c.tableEntries, 40));
        file.write(dir / "x.Z2");
        int loaded = -1;
        Image image = loadDirect(dir / "x.Z2", &loaded);
        ASSERT_EQ(loaded, 0) << c.tableEntries;
        EXPECT_EQ(uint64_t(factsOf(image).indexEntries), c.expectLoaded);
        Sector sector;
        for (uint32_t lsn : {0u, 16u, 24u, 25u, 39u}) {
            ReadResult read = readLogged(image.get(), lsn, sector.data());
            if (lsn < c.expectLoaded) {
                EXPECT_EQ(read.result, 0) << lsn;
                EXPECT_EQ(sector.range(24, 2048), blocks[lsn]);
            } else {
                EXPECT_EQ(read.result, -1) << lsn;
                EXPECT_EQ(read.log, "block " + std::to_string(lsn) + " not in table\n");
            }
        }
        // LSN `blocks` passes the bound of isoReadBlock and has no entry in any table.
        EXPECT_EQ(readLogged(image.get(), 40, sector.data()).log, "");
    }
}

// Each row damages block 20; its read fails with the row's line while its neighbours read.
TEST(ZV2, BlocksThatCannotBeServedAreFailedReads) {
    struct Case {
        const char* what;
        void (*damage)(ContainerFile& file, const std::vector<std::vector<uint8_t>>& blocks);
        std::string log;
    };
    auto blocks = syntheticBlocks(24, 2048);
    const Case cases[] = {
        {"stream does not decompress",
         [](ContainerFile& f, const auto&) { f.pieces[20][10] ^= 0xFF; }, ""},
        {"stream of a short block",
         [](ContainerFile& f, const auto& b) {
             f.pieces[20] = zlibCompress({b[20].begin(), b[20].begin() + 2000});
             f.sizesFromPieces();
         },
         "error on zlib: -3\n"},
        {"entry larger than the read buffer",
         [](ContainerFile& f, const auto&) {
             f.pieces[20].resize(16385);
             f.sizesFromPieces();
         },
         "block 20: size 16385 > 16384\n"},
    };
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        ContainerFile file = z2Of(blocks);
        c.damage(file, blocks);
        file.write(dir / "x.Z2");
        Image image = openImage(dir / "x.Z2");
        ASSERT_TRUE(image) << c.what;
        Sector sector;
        ReadResult read = readLogged(image.get(), 20, sector.data());
        EXPECT_EQ(read.result, -1) << c.what;
        if (c.log.empty()) {
            EXPECT_EQ(read.log.substr(0, 24), "_isoReadBlockZ2 20, 2048") << read.log;
            EXPECT_NE(read.log.find("error on zlib: "), std::string::npos) << read.log;
        } else {
            EXPECT_NE(read.log.find(c.log), std::string::npos) << c.what << ": " << read.log;
        }
        EXPECT_EQ(isoReadBlock(image.get(), 19, sector.data()), 0) << c.what;
        EXPECT_EQ(sector.range(24, 2048), blocks[19]) << c.what;
    }
}

TEST(ZV2, ReadClearsTheBytesBeforeBlockofs) {
    auto dir = testScratchDir();
    writeFileBytes(dir / "dvd.iso", dvdIsoBytes());
    Image source = openImage(dir / "dvd.iso");
    ASSERT_TRUE(source);
    ASSERT_TRUE(writeImageFrom(source.get(), dir / "dvd.Z2", IMGF_Z2));
    Image image = openImage(dir / "dvd.Z2");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->type, IMAGE_DVD);
    Sector sector;
    ASSERT_EQ(isoReadBlock(image.get(), 16, sector.data()), 0);
    EXPECT_EQ(sector.range(0, 24), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(sector[24 + 2048], 0xA5);
}

// Writing stopped after 10 blocks leaves 10 table entries and 16 bytes plus 10 streams.
TEST(ZV2, StoppedWriteLeavesTheBlocksStoredSoFar) {
    auto dir = testScratchDir();
    auto blocks = syntheticBlocks(1000, 2048);
    ASSERT_TRUE(writeImage(dir / "x.Z2", IMGF_Z2, blocks, 24, 10));
    EXPECT_EQ(std::filesystem::file_size(dir / "x.Z2.table"), 40u);
    std::vector<uint8_t> table = readFileBytes(dir / "x.Z2.table");
    uint64_t data = 0;
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(readLe32(table.data() + 4 * i), zlibCompress(blocks[i]).size());
        data += readLe32(table.data() + 4 * i);
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "x.Z2"), 16 + data);
}

// Sequential reads take the following blocks along from the file: runs of sequential reads
// from random starts, and runs that alternate between two images whose blocks lie at the same
// positions, each get their own blocks.
TEST(ZV2, ReadsInAnyOrderAndFromTwoImagesGetTheirOwnBlocks) {
    auto dir = testScratchDir();
    auto first = syntheticBlocks(300, 2048);
    auto second = syntheticBlocks(300, 2048);
    for (auto& block : second)
        block[100] ^= 0x80;
    ASSERT_TRUE(writeImage(dir / "a.Z2", IMGF_Z2, first, 24));
    ASSERT_TRUE(writeImage(dir / "b.Z2", IMGF_Z2, second, 24));
    Image a = loadDirect(dir / "a.Z2");
    Image b = loadDirect(dir / "b.Z2");
    ASSERT_TRUE(a && b);
    auto readRun = [](IsoImage* image, const std::vector<std::vector<uint8_t>>& blocks,
                      uint32_t from, uint32_t count) {
        for (uint32_t lsn = from; lsn < from + count && lsn < 300; ++lsn) {
            Sector sector;
            ASSERT_EQ(isoReadBlock(image, lsn, sector.data()), 0) << lsn;
            EXPECT_EQ(sector.range(24, 2048), blocks[lsn]) << lsn;
        }
    };
    for (uint32_t start : {0u, 150u, 7u, 299u, 40u, 41u, 39u, 250u, 0u}) {
        readRun(a.get(), first, start, 12);
        readRun(b.get(), second, start, 12);
        readRun(a.get(), first, start + 12, 12);
        readRun(a.get(), first, start + 3, 2);
    }
}

// Each image keeps its own read-ahead window: reading two images block by block in turn costs
// about one file read per window of each, not one per block as a window shared by both would.
TEST(ZV2, TwoImagesReadInTurnEachKeepTheirReadAhead) {
    auto dir = testScratchDir();
    auto blocks = syntheticBlocks(200, 2048);
    ASSERT_TRUE(writeImage(dir / "a.Z2", IMGF_Z2, blocks, 24));
    ASSERT_TRUE(writeImage(dir / "b.Z2", IMGF_Z2, blocks, 24));
    Image a = loadDirect(dir / "a.Z2");
    Image b = loadDirect(dir / "b.Z2");
    ASSERT_TRUE(a && b);
    FaultyFiles counting;
    for (uint32_t lsn = 0; lsn < 200; ++lsn)
        for (IsoImage* image : {a.get(), b.get()}) {
            Sector sector;
            ASSERT_EQ(isoReadBlock(image, lsn, sector.data()), 0) << lsn;
            ASSERT_EQ(sector.range(24, 2048), blocks[lsn]) << lsn;
        }
    EXPECT_LT(counting.reads.load(), 100) << "file reads for 400 blocks";
}
