// BZ V2: chunks of 16 blocks compressed with bzip2 behind the header, the table holding their
// sizes; a read keeps the chunk it decompressed.
#include "tests/image/codecs_test.h"

namespace {
std::vector<uint8_t> chunkBytes(const std::vector<std::vector<uint8_t>>& blocks, size_t k) {
    std::vector<uint8_t> chunk;
    for (size_t lsn = 16 * k; lsn < blocks.size() && lsn < 16 * k + 16; ++lsn)
        chunk.insert(chunk.end(), blocks[lsn].begin(), blocks[lsn].end());
    return chunk;
}

ContainerFile bz2Of(const std::vector<std::vector<uint8_t>>& blocks, uint32_t blockofs = 24) {
    ContainerFile file;
    file.magic = "BZV2";
    file.blocksize = uint32_t(blocks[0].size());
    file.blocks = uint32_t(blocks.size());
    file.blockofs = blockofs;
    for (size_t k = 0; 16 * k < blocks.size(); ++k)
        file.pieces.push_back(bzip2Compress(chunkBytes(blocks, k)));
    file.sizesFromPieces();
    return file;
}
} // namespace

// The writer completes a chunk at every 16th block and at the image's last block; the files it
// writes are the one-call compression of each chunk, and the loader indexes exactly those.
TEST(BZV2, ChunksOfEveryImageLength) {
    for (uint32_t count : {40u, 32u, 1u, 17u}) {
        auto dir = testScratchDir();
        auto blocks = syntheticBlocks(count, 2048);
        ASSERT_TRUE(writeImage(dir / "x.BZ2", IMGF_BZ2, blocks, 24));
        ContainerFile expected = bz2Of(blocks);
        expected.write(dir / "expected.BZ2");
        EXPECT_EQ(readFileBytes(dir / "x.BZ2"), readFileBytes(dir / "expected.BZ2")) << count;
        EXPECT_EQ(readFileBytes(dir / "x.BZ2.table"), readFileBytes(dir / "expected.BZ2.table"))
            << count;

        int loaded = -1;
        Image image = loadDirect(dir / "x.BZ2", &loaded);
        ASSERT_EQ(loaded, 0);
        EXPECT_EQ(uint64_t(factsOf(image).indexEntries), (count + 15) / 16) << count;
        for (uint32_t lsn = 0; lsn < count; ++lsn) {
            Sector sector;
            ASSERT_EQ(isoFormBZ2.read(image.get(), lsn, sector.data()), 0) << lsn;
            EXPECT_EQ(sector.range(24, 2048), blocks[lsn]) << count << " " << lsn;
        }
        Sector sector;
        // LSN `blocks` passes the bound of isoReadBlock; it is no block of the last chunk.
        EXPECT_EQ(isoFormBZ2.read(image.get(), count, sector.data()), -1) << count;
    }
}

// A read of the chunk that is cached costs no file access; another chunk is read and replaces
// it. Block 21 of 2048-byte blocks is bytes 10240 to 12287 of chunk 1, placed after 24 zeros.
TEST(BZV2, OneChunkIsCached) {
    auto dir = testScratchDir();
    auto blocks = syntheticBlocks(40, 2048);
    bz2Of(blocks).write(dir / "x.BZ2");
    struct Case {
        std::vector<uint32_t> lsns;
        int fileReads;
    };
    const Case cases[] = {{{17, 18}, 1}, {{17, 1, 17}, 3}, {{0, 15, 16, 31, 32, 39}, 3}};
    for (const Case& c : cases) {
        Image image = loadDirect(dir / "x.BZ2");
        ASSERT_TRUE(image);
        FaultyFiles counter;
        for (uint32_t lsn : c.lsns) {
            Sector sector;
            ASSERT_EQ(isoFormBZ2.read(image.get(), lsn, sector.data()), 0);
            EXPECT_EQ(sector.range(0, 24), std::vector<uint8_t>(24, 0));
            EXPECT_EQ(sector.range(24, 2048), blocks[lsn]);
            EXPECT_EQ(sector[24 + 2048], 0xA5);
            EXPECT_EQ(factsOf(image).heldUnit, int32_t(lsn / 16));
        }
        EXPECT_EQ(counter.reads, c.fileReads) << c.lsns.size();
    }
    Image image = loadDirect(dir / "x.BZ2");
    Sector sector;
    ASSERT_EQ(isoFormBZ2.read(image.get(), 21, sector.data()), 0);
    std::vector<uint8_t> chunk1 = chunkBytes(blocks, 1);
    EXPECT_EQ(sector.range(24, 2048),
              std::vector<uint8_t>(chunk1.begin() + 10240, chunk1.begin() + 12288));
}

// A table cut short by a stopped compress: the chunks it holds are served, the others fail
// with a line. A compress stopped after block 19 of 40 leaves one entry.
TEST(BZV2, StoppedWriteServesTheChunksItWrote) {
    auto dir = testScratchDir();
    auto blocks = syntheticBlocks(40, 2048);
    ASSERT_TRUE(writeImage(dir / "x.BZ2", IMGF_BZ2, blocks, 24, 20));
    EXPECT_EQ(std::filesystem::file_size(dir / "x.BZ2.table"), 4u);
    EXPECT_EQ(std::filesystem::file_size(dir / "x.BZ2"),
              16 + bzip2Compress(chunkBytes(blocks, 0)).size());

    int loaded = -1;
    Image image = loadDirect(dir / "x.BZ2", &loaded);
    ASSERT_EQ(loaded, 0);
    Sector sector;
    EXPECT_EQ(isoReadBlock(image.get(), 5, sector.data()), 0);
    EXPECT_EQ(sector.range(24, 2048), blocks[5]);
    ReadResult read = readLogged(image.get(), 19, sector.data());
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.log, "chunk 1 not in table\n");
    // Such an image does not open: its block 16 is in the missing chunk.
    image.reset();
    std::string log;
    EXPECT_FALSE(openImage(dir / "x.BZ2", &log));
    EXPECT_NE(log.find("chunk 1 not in table\n"), std::string::npos) << log;
}

// Each row damages chunk 1 (blocks 16 to 31) of a 40-block image whose other chunks are good.
TEST(BZV2, ChunksThatCannotBeServedAreFailedReads) {
    struct Case {
        const char* what;
        void (*damage)(ContainerFile& file, const std::vector<std::vector<uint8_t>>& blocks);
        std::string log; // the whole output of the read of block 20; "" for the three lines
    };
    auto blocks = syntheticBlocks(40, 2048);
    const Case cases[] = {
        {"chunk does not decompress",
         [](ContainerFile& f, const auto&) { f.pieces[1][f.pieces[1].size() / 2] ^= 0xFF; }, ""},
        {"chunk of fewer blocks",
         [](ContainerFile& f, const auto& b) {
             std::vector<uint8_t> chunk = chunkBytes(b, 1);
             chunk.resize(15 * 2048);
             f.pieces[1] = bzip2Compress(chunk);
             f.sizesFromPieces();
         },
         ""},
        {"entry larger than the read buffer",
         [](ContainerFile& f, const auto&) {
             f.pieces[1].resize(65537);
             f.sizesFromPieces();
         },
         "chunk 1: size 65537 > 65536\n"},
    };
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        ContainerFile file = bz2Of(blocks);
        c.damage(file, blocks);
        file.write(dir / "x.BZ2");
        Image image = loadDirect(dir / "x.BZ2");
        ASSERT_TRUE(image);
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), 3, sector.data()), 0) << c.what;
        ASSERT_EQ(factsOf(image).heldUnit, 0);
        ReadResult read = readLogged(image.get(), 20, sector.data());
        EXPECT_EQ(read.result, -1) << c.what;
        if (c.log.empty()) {
            std::string position = std::to_string(16 + file.tableSizes[0]);
            std::string expect = "_isoReadBlockBZ2 20, 2048\n" + position + ", " +
                                 std::to_string(file.tableSizes[1]) + "\nerror on BZ2: ";
            EXPECT_EQ(read.log.substr(0, expect.size()), expect) << c.what;
            // The chunk buffer holds no good chunk any more, and the next read tries again.
            EXPECT_EQ(factsOf(image).heldUnit, -1) << c.what;
            FaultyFiles counter;
            EXPECT_EQ(readLogged(image.get(), 21, sector.data()).result, -1) << c.what;
            EXPECT_EQ(counter.reads, 1) << c.what;
        } else {
            EXPECT_EQ(read.log, c.log) << c.what;
            EXPECT_EQ(factsOf(image).heldUnit, 0) << c.what << ": the cached chunk stays";
        }
        ASSERT_EQ(isoReadBlock(image.get(), 3, sector.data()), 0) << c.what;
        EXPECT_EQ(sector.range(24, 2048), blocks[3]) << c.what;
    }
}

// The last chunk of a 40-block image holds 8 blocks: a stream that gives more, or fewer, is
// damaged, with bzip2's code for data that does not fit (BZ_DATA_ERROR), as a whole chunk's
// stream that gives fewer is; one that overruns even a whole chunk's room is told as such.
TEST(BZV2, ALastChunkOfAnotherLengthIsDamaged) {
    struct Case {
        const char* what;
        uint32_t blocks; // in the stream of chunk 2
        const char* code;
    };
    const Case cases[] = {
        {"more blocks", 16, "-4"},
        {"fewer blocks", 7, "-4"},
        {"more than a whole chunk", 17, "-8"},
    };
    auto blocks = syntheticBlocks(40, 2048);
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        ContainerFile file = bz2Of(blocks);
        std::vector<uint8_t> chunk(size_t(c.blocks) * 2048, 0x5A);
        file.pieces[2] = bzip2Compress(chunk);
        file.sizesFromPieces();
        file.write(dir / "x.BZ2");
        Image image = loadDirect(dir / "x.BZ2");
        ASSERT_TRUE(image);
        Sector sector;
        ReadResult read = readLogged(image.get(), 33, sector.data());
        EXPECT_EQ(read.result, -1) << c.what;
        std::string tail = std::string("error on BZ2: ") + c.code + "\n";
        ASSERT_GE(read.log.size(), tail.size()) << c.what;
        EXPECT_EQ(read.log.substr(read.log.size() - tail.size()), tail) << c.what << read.log;
        EXPECT_EQ(factsOf(image).heldUnit, -1) << c.what;
    }
}

// Before isoSetGeometry there is no chunk buffer to gather blocks in.
TEST(BZV2, StoreWithoutChunkBufferFails) {
    auto dir = testScratchDir();
    Quiet quiet;
    Image image(isoCreate((dir / "x.BZ2").string().c_str(), IMGF_BZ2));
    ASSERT_TRUE(image);
    std::vector<uint8_t> raw(ISO_RAW_BUFFER_SIZE);
    EXPECT_EQ(isoStoreBlock(image.get(), 0, raw.data()), -1);
}
