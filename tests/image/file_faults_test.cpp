// Failing file operations under the compressed readers and the table loaders: a read that falls
// short is a failed read with its line, and the next read is tried afresh.
#include "tests/image/codecs_test.h"

namespace {
struct Format {
    const char* name;
    uint32_t flags;
    const char* file;
};

constexpr Format formats[] = {
    {"Z V2", IMGF_Z2, "x.Z2"},
    {"BZ V2", IMGF_BZ2, "x.BZ2"},
};
} // namespace

// Blocks are read at their positions, without a seek.
TEST(FileFaults, ShortReadFailsTheRead) {
    struct Fault {
        const char* what;
        uint32_t shortCount;
    };
    const Fault faults[] = {
        {"read yields nothing", 0},
        {"read falls short", 5},
    };
    auto blocks = syntheticBlocks(40, 2048);
    for (const Format& format : formats)
        for (const Fault& fault : faults) {
            auto dir = testScratchDir();
            ASSERT_TRUE(writeImage(dir / format.file, format.flags, blocks, 24));
            Image image = loadDirect(dir / format.file);
            ASSERT_TRUE(image);
            Sector sector;
            ASSERT_EQ(isoReadBlock(image.get(), 3, sector.data()), 0);
            {
                FaultyFiles files;
                files.failRead = 1;
                files.shortCount = fault.shortCount;
                ReadResult read = readLogged(image.get(), 30, sector.data());
                EXPECT_EQ(read.result, -1) << format.name << ", " << fault.what;
                EXPECT_EQ(read.log, "error reading block!!\n") << format.name << ", " << fault.what;
            }
            if (format.flags == IMGF_BZ2) {
                EXPECT_EQ(factsOf(image).heldUnit, 0) << "the cached chunk stays";
            }
            ASSERT_EQ(isoReadBlock(image.get(), 30, sector.data()), 0) << format.name;
            EXPECT_EQ(sector.range(24, 2048), blocks[30]) << format.name << ", " << fault.what;
        }
}

// A table that yields fewer bytes than its length gives the entries that arrived, and no more.
TEST(FileFaults, ShortTableReadLoadsTheEntriesThatArrived) {
    auto blocks = syntheticBlocks(40, 2048);
    for (const Format& format : formats) {
        auto dir = testScratchDir();
        ASSERT_TRUE(writeImage(dir / format.file, format.flags, blocks, 24));
        int loaded = -1;
        Image image;
        {
            FaultyFiles files;
            files.failRead = 2; // the header, then the table
            files.shortCount = 10;
            image = loadDirect(dir / format.file, &loaded);
        }
        ASSERT_EQ(loaded, 0) << format.name;
        EXPECT_EQ(uint64_t(factsOf(image).indexEntries), 2u) << format.name;
        Sector sector;
        EXPECT_EQ(isoReadBlock(image.get(), 1, sector.data()), 0) << format.name;
        uint32_t beyond = format.flags == IMGF_BZ2 ? 32 : 2;
        EXPECT_EQ(readLogged(image.get(), beyond, sector.data()).result, -1) << format.name;
    }
}
