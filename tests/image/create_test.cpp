// Creating images: the files made, the container header, path limits, the plain writer and
// the failures of each write.
#include "tests/image/codecs_test.h"
#include "tests/image/iso_test.h"

namespace {
Image createImage(const std::string& path, uint32_t flags, std::string* log = nullptr) {
    Console console;
    Image image(isoCreate(path.c_str(), flags));
    std::string text = console.text();
    if (log)
        *log = text;
    return image;
}

int setGeometry(IsoImage* image, uint32_t blockofs, uint32_t blocksize, uint32_t blocks,
                std::string* log = nullptr) {
    Console console;
    int result = isoSetGeometry(image, blockofs, blocksize, blocks);
    std::string text = console.text();
    if (log)
        *log = text;
    return result;
}

struct Kind {
    uint32_t flags;
    const char* magic;
    bool table;
};

constexpr Kind kinds[] = {
    {0, nullptr, false},
    {IMGF_Z2, "Z V2", true},
    {IMGF_BZ2, "BZV2", true},
    {IMGF_DUMP, "BDV2", false},
};
} // namespace

// Each kind: the lines printed, the table file made or not, an existing image emptied, and
// the header of the example geometry, 1000 blocks of 2048 bytes at blockofs 24.
TEST(Create, FilesAndHeaderOfEachKind) {
    auto dir = testScratchDir();
    for (const Kind& kind : kinds) {
        std::string path = (dir / ("image" + std::to_string(kind.flags))).string();
        writeFileBytes(path, std::vector<uint8_t>(5000, 0x77));
        std::string log;
        Image image = createImage(path, kind.flags, &log);
        ASSERT_NE(image, nullptr) << kind.flags;
        EXPECT_EQ(log, "isoCreate: " + path + " ok\noffset = 0\n");
        EXPECT_EQ(image->type, IMAGE_NONE);
        EXPECT_EQ(image->blockofs, 24u);
        EXPECT_EQ(image->blocksize, 2048u);
        EXPECT_EQ(image->blocks, 0u);
        EXPECT_EQ(std::filesystem::exists(path + ".table"), kind.table);
        EXPECT_EQ(std::filesystem::file_size(path), 0u) << "an existing file is replaced";

        ASSERT_EQ(setGeometry(image.get(), 24, 2048, 1000, &log), 0);
        EXPECT_EQ(log, "blockofs = 24\nblocksize = 2048\nblocks = 1000\n");
        if (kind.flags == IMGF_BZ2) {
            EXPECT_EQ(factsOf(image).heldUnit, -1);
        }
        image.reset();
        std::vector<uint8_t> expected;
        if (kind.magic) {
            expected.assign(kind.magic, kind.magic + 4);
            std::vector<uint8_t> fields = bytesOf({0, 8, 0, 0, 0xE8, 3, 0, 0, 0x18, 0, 0, 0});
            expected.insert(expected.end(), fields.begin(), fields.end());
        }
        EXPECT_EQ(readFileBytes(path), expected) << kind.flags;
    }
}

// A table file is only ever made new: when one is there, nothing is touched and none is given.
TEST(Create, ExistingTableFileRefusesTheImage) {
    auto dir = testScratchDir();
    for (uint32_t flags : {IMGF_Z2, IMGF_BZ2}) {
        std::string path = (dir / "image").string();
        writeFileBytes(path, bytesOf({1, 2, 3}));
        writeFileBytes(path + ".table", bytesOf({4, 5}));
        std::string log;
        EXPECT_EQ(createImage(path, flags, &log), nullptr);
        EXPECT_EQ(log, "");
        EXPECT_EQ(readFileBytes(path), bytesOf({1, 2, 3}));
        EXPECT_EQ(readFileBytes(path + ".table"), bytesOf({4, 5}));
    }
}

TEST(Create, ImageThatCannotBeMadeLeavesItsEmptyTable) {
    auto dir = testScratchDir();
    std::filesystem::create_directory(dir / "folder");
    std::string path = (dir / "folder").string();
    std::string log;
    EXPECT_EQ(createImage(path, IMGF_Z2, &log), nullptr);
    EXPECT_EQ(log, "Error loading " + path + "\n");
    ASSERT_TRUE(std::filesystem::exists(path + ".table"));
    EXPECT_EQ(std::filesystem::file_size(path + ".table"), 0u);
}

// 255 characters fit `path`; with ".table" a Z V2 or BZ V2 image's path fits 253, the same
// bound as opening one, so every image that can be made can be opened again.
TEST(Create, PathsThatDoNotFitAreRefused) {
    auto dir = testScratchDir();
    struct Case {
        uint32_t flags;
        size_t longest;
    } cases[] = {{0, 255}, {IMGF_DUMP, 255}, {IMGF_Z2, 253}, {IMGF_BZ2, 253}};
    for (const Case& c : cases) {
        std::string fits = pathOfLength(dir, "." + std::to_string(c.flags), c.longest);
        EXPECT_NE(createImage(fits, c.flags), nullptr) << c.longest;
        std::string longer = pathOfLength(dir, "." + std::to_string(c.flags), c.longest + 1);
        std::string log;
        EXPECT_EQ(createImage(longer, c.flags, &log), nullptr);
        EXPECT_EQ(log, "Error loading " + longer + "\n");
        EXPECT_FALSE(std::filesystem::exists(longer));
        EXPECT_FALSE(std::filesystem::exists(longer + ".table"));
    }
}

TEST(Create, UnknownFlagsAreRefused) {
    auto dir = testScratchDir();
    for (uint32_t flags : {IMGF_Z, IMGF_MULTI, IMGF_Z2 | IMGF_BZ2}) {
        std::string path = (dir / "image").string();
        std::string log;
        EXPECT_EQ(createImage(path, flags, &log), nullptr) << flags;
        EXPECT_EQ(log, "Error loading " + path + "\n");
    }
}

// Each of the header's four writes may come up short: the geometry fails and nothing more
// is written.
TEST(Create, ShortHeaderWriteStopsTheHeader) {
    auto dir = testScratchDir();
    for (int failing = 1; failing <= 4; ++failing) {
        std::string path = (dir / ("image" + std::to_string(failing))).string();
        Image image = createImage(path, IMGF_DUMP);
        ASSERT_NE(image, nullptr);
        {
            FaultyFiles faults;
            faults.failWrite = failing;
            faults.shortCount = 3;
            EXPECT_EQ(setGeometry(image.get(), 24, 2048, 10), -1);
            EXPECT_EQ(faults.writes, failing);
        }
        image.reset();
        EXPECT_EQ(std::filesystem::file_size(path), uintmax_t(4 * (failing - 1) + 3));
    }
}

TEST(Create, GeometryBeyondTheRawSectorIsRefused) {
    auto path = testScratchDir() / "image";
    Image image = createImage(path.string(), IMGF_DUMP);
    ASSERT_NE(image, nullptr);
    std::string log;
    EXPECT_EQ(setGeometry(image.get(), 24, 2432, 10, &log), -1);
    EXPECT_EQ(log, "geometry refused: blockofs = 24, blocksize = 2432\n");
    EXPECT_EQ(setGeometry(image.get(), 0, 0, 10, &log), -1);
    image.reset();
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// Decompressing a source with a 307200-byte file header: block 0 of the plain image is at
// byte 0, and every block of the source comes out in place.
TEST(Create, PlainCopyOfAnImageBehindAFileHeader) {
    auto dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(dir / "source.bin", isoInGeometry(iso, 4));
    Image source = openImage(dir / "source.bin");
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->offset, 307200);
    Image target = createImage((dir / "plain.iso").string(), 0);
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(setGeometry(target.get(), source->blockofs, source->blocksize, source->blocks), 0);
    for (uint32_t lsn = 0; lsn < source->blocks; ++lsn) {
        Sector sector;
        ASSERT_EQ(isoReadBlock(source.get(), lsn, sector.data()), 0);
        ASSERT_EQ(isoStoreBlock(target.get(), lsn, sector.data()), 0);
    }
    target.reset();
    EXPECT_EQ(readFileBytes(dir / "plain.iso"), iso);
}

TEST(Create, PlainBlocksStoredOutOfOrderLandInPlace) {
    auto path = testScratchDir() / "plain.bin";
    Image image = createImage(path.string(), 0);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(setGeometry(image.get(), 16, 2336, 6), 0);
    for (uint32_t lsn : {5u, 2u, 0u}) {
        Sector sector;
        std::fill(sector.bytes.begin(), sector.bytes.end(), uint8_t(0xC0 + lsn));
        ASSERT_EQ(isoStoreBlock(image.get(), lsn, sector.data()), 0);
    }
    image.reset();
    std::vector<uint8_t> file = readFileBytes(path);
    ASSERT_EQ(file.size(), 6u * 2336);
    for (uint32_t lsn = 0; lsn < 6; ++lsn) {
        uint8_t expected = lsn == 5 || lsn == 2 || lsn == 0 ? uint8_t(0xC0 + lsn) : 0;
        EXPECT_EQ(file[lsn * 2336], expected) << lsn;
        EXPECT_EQ(file[lsn * 2336 + 2335], expected) << lsn;
    }
}

// A plain store that fails to seek or writes short gives -1, nothing else.
TEST(Create, PlainWriteFailuresGiveMinusOne) {
    auto path = testScratchDir() / "plain.bin";
    Image image = createImage(path.string(), 0);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(setGeometry(image.get(), 24, 2048, 4), 0);
    Sector sector;
    for (int seekFails : {0, 1}) {
        FaultyFiles faults;
        faults.failSeek = seekFails;
        faults.failWrite = seekFails ? 0 : 1;
        faults.shortCount = 2047;
        Console console;
        EXPECT_EQ(isoStoreBlock(image.get(), 1, sector.data()), -1);
        EXPECT_EQ(console.text(), "");
    }
    EXPECT_EQ(isoStoreBlock(image.get(), 1, sector.data()), 0);
}

// A BZ V2 image given a second, larger geometry whose header cannot be written keeps no chunk
// buffer of the first size: the store refuses instead of writing past it.
TEST(Create, FailedSecondGeometryLeavesNoChunkBufferOfTheOldSize) {
    auto path = testScratchDir() / "disc.BZ2";
    Image image = createImage(path.string(), IMGF_BZ2);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(setGeometry(image.get(), 24, 2048, 40), 0);
    {
        FaultyFiles faults;
        faults.failWrite = 1;
        faults.shortCount = 0;
        std::string log;
        EXPECT_EQ(setGeometry(image.get(), 0, 2448, 40, &log), -1);
    }
    Sector sector;
    EXPECT_EQ(isoStoreBlock(image.get(), 15, sector.data()), -1);
}

// A second geometry starts the units afresh: blocks gathered under the first one, short of a
// whole unit of an index that takes its blocks in order, are forgotten, and the image written
// afterwards is the one a single geometry writes.
TEST(Create, SecondGeometryStartsTheUnitsAfresh) {
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t firstOfs, firstSize; // the first geometry, under which 3 blocks are stored
        uint32_t blockofs, blocksize;
        uint32_t unitBytes; // CSO's block size, 0 for the default
    };
    const Case cases[] = {
        {"CSO, 8 sectors to a block", IMGF_CSO, 24, 2048, 24, 2048, 16384},
        {"ZSO, 4 sectors to a block", IMGF_ZSO, 24, 2048, 24, 2048, 8192},
    };
    constexpr uint32_t blocks = 40;
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        auto write = [&](const std::filesystem::path& path, bool twice) {
            Quiet quiet;
            IsoWriteOptions options;
            options.blockBytes = c.unitBytes;
            Image image(isoCreate(path.string().c_str(), c.flags, 0, &options));
            ASSERT_NE(image, nullptr);
            if (twice) {
                ASSERT_EQ(isoSetGeometry(image.get(), c.firstOfs, c.firstSize, blocks), 0);
                for (uint32_t lsn = 0; lsn < 3; ++lsn)
                    ASSERT_EQ(
                        isoStoreBlock(image.get(), lsn,
                                      rawOf(syntheticBlocks(1, c.firstSize)[0], c.firstOfs).data()),
                        0);
            }
            ASSERT_EQ(isoSetGeometry(image.get(), c.blockofs, c.blocksize, blocks), 0);
            auto data = syntheticBlocks(blocks, c.blocksize);
            for (uint32_t lsn = 0; lsn < blocks; ++lsn)
                ASSERT_EQ(isoStoreBlock(image.get(), lsn, rawOf(data[lsn], c.blockofs).data()), 0)
                    << lsn;
            ASSERT_EQ(isoFinish(image.get()), 0);
        };
        write(dir / "once.img", false);
        write(dir / "twice.img", true);
        EXPECT_EQ(readFileBytes(dir / "twice.img"), readFileBytes(dir / "once.img")) << c.what;
    }
}
