// Z V1: raw sectors found through a table of (position, size) entries beside the image file.
#include "tests/image/codecs_test.h"
#include "tests/support/zv1_image.h"

namespace {
constexpr uint32_t rawSize = 2352;

// A Z V1 pair whose blocks are the raw sectors of cd.iso, stored in the file in reverse order
// (so entries are not in position order). `edit` may change the streams before they are laid
// out; the entries then follow what is written.
struct ZV1Image {
    std::vector<std::vector<uint8_t>> sectors;
    std::vector<std::vector<uint8_t>> streams;
    std::vector<ZV1Entry> entries;

    explicit ZV1Image(uint32_t count) {
        std::vector<uint8_t> iso = cdIsoBytes();
        for (uint32_t lsn = 0; lsn < count; ++lsn) {
            sectors.push_back(isoRawSector(iso, lsn, 2));
            streams.push_back(zlibCompress(sectors.back()));
        }
    }

    void write(const std::filesystem::path& path) {
        std::vector<uint8_t> file = {'Z', ' ', 'V', '2'}; // ignored: the name decides
        entries.assign(streams.size(), {});
        for (size_t i = streams.size(); i-- > 0;) {
            entries[i] = {uint32_t(file.size()), uint32_t(streams[i].size())};
            file.insert(file.end(), streams[i].begin(), streams[i].end());
        }
        writeFileBytes(path, file);
        writeTable(path);
    }

    void writeTable(const std::filesystem::path& path) const {
        writeFileBytes(path.string() + ".table", zv1TableBytes(entries));
    }
};
} // namespace

TEST(ZV1, ServesEveryRawSectorWhateverTheEntryOrder) {
    auto dir = testScratchDir();
    ZV1Image z(40);
    z.write(dir / "cd.Z");
    std::string log;
    Image image = openImage(dir / "cd.Z", &log);
    ASSERT_TRUE(image) << log;
    EXPECT_EQ(image->flags, IMGF_Z);
    EXPECT_EQ(image->blocks, 40u);
    EXPECT_EQ(image->type, IMAGE_CD);
    for (uint32_t lsn = 0; lsn < 40; ++lsn) {
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0) << lsn;
        // The fixture's raw sector carries the same address and mode that the read synthesises.
        EXPECT_EQ(sector.range(0, rawSize), z.sectors[lsn]) << lsn;
        EXPECT_EQ(sector[rawSize], 0xA5) << "nothing past the sector is written";
    }
}

TEST(ZV1, TableLengthGivesTheBlockCount) {
    auto dir = testScratchDir();
    for (size_t length : {size_t(6003), size_t(0), size_t(5), size_t(12)}) {
        writeFileBytes(dir / "x.Z", {});
        writeFileBytes(dir / "x.Z.table", std::vector<uint8_t>(length, 0));
        int loaded = -1;
        Image image(isoTestLoad((dir / "x.Z").string().c_str(), isoFormZ, &loaded));
        EXPECT_EQ(loaded, 0);
        EXPECT_EQ(image->blocks, uint32_t(length / 6)) << length;
    }
}

// Each row damages block 20 of a good image; the read of that block fails with its line, and
// the blocks around it still read.
TEST(ZV1, BlocksThatCannotBeServedAreFailedReads) {
    struct Case {
        const char* what;
        void (*damage)(ZV1Image& z);
        const char* line;
    };
    const Case cases[] = {
        {"stream does not decompress",
         [](ZV1Image& z) { z.streams[20][z.streams[20].size() / 2] ^= 0xFF; },
         "_isoReadBlockZ 20, 2352\n"},
        {"stream of a short sector",
         [](ZV1Image& z) {
             z.streams[20] = zlibCompress(
                 std::vector<uint8_t>(z.sectors[20].begin(), z.sectors[20].begin() + 2000));
         },
         "error on zlib: -3\n"},
        {"stream of a long sector",
         [](ZV1Image& z) {
             std::vector<uint8_t> longer = z.sectors[20];
             longer.resize(rawSize + 1);
             z.streams[20] = zlibCompress(longer);
         },
         "error on zlib: -5\n"},
    };
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        ZV1Image z(24);
        c.damage(z);
        z.write(dir / "cd.Z");
        Image image = openImage(dir / "cd.Z");
        ASSERT_TRUE(image) << c.what;
        Sector sector;
        ReadResult read = readLogged(image.get(), 20, sector.data());
        EXPECT_EQ(read.result, -1) << c.what;
        EXPECT_NE(read.log.find(c.line), std::string::npos) << c.what << ": " << read.log;
        EXPECT_EQ(isoReadBlock(image.get(), 21, sector.data()), 0) << c.what;
        EXPECT_EQ(sector.range(0, rawSize), z.sectors[21]) << c.what;
    }
}

TEST(ZV1, EntriesBeyondTheFileOrTheReadBufferAreRefused) {
    struct Case {
        const char* what;
        ZV1Entry entry;
        const char* line;
    };
    const Case cases[] = {
        {"past the end of the file", {1u << 30, 500}, "error reading block!!\n"},
        {"partly past the end", {0, 0}, "error reading block!!\n"}, // position set below
        {"larger than the read buffer", {4, 4709}, "block 20: size 4709 > 4708\n"},
    };
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        ZV1Image z(24);
        z.write(dir / "cd.Z");
        z.entries[20] = c.entry;
        if (c.entry.size == 0) {
            // The last bytes of the file and then beyond it.
            z.entries[20] = {uint32_t(std::filesystem::file_size(dir / "cd.Z") - 10), 100};
        }
        z.writeTable(dir / "cd.Z");
        Image image = openImage(dir / "cd.Z");
        ASSERT_TRUE(image) << c.what;
        Sector sector;
        ReadResult read = readLogged(image.get(), 20, sector.data());
        EXPECT_EQ(read.result, -1) << c.what;
        EXPECT_EQ(read.log, c.line) << c.what;
    }
}

TEST(ZV1, BlockAtTheCountHasNoEntry) {
    auto dir = testScratchDir();
    ZV1Image z(20);
    z.write(dir / "cd.Z");
    Image image = openImage(dir / "cd.Z");
    ASSERT_TRUE(image);
    Sector sector;
    ReadResult read = readLogged(image.get(), 20, sector.data());
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.log, "");
    EXPECT_EQ(sector[0], 0xA5) << "the buffer is untouched";
}

TEST(ZV1, MissingOrUnnameableTableIsRefused) {
    auto dir = testScratchDir();
    ZV1Image z(20);
    z.write(dir / "cd.Z");
    std::filesystem::remove(dir / "cd.Z.table");
    std::string log;
    EXPECT_FALSE(openImage(dir / "cd.Z", &log));
    EXPECT_NE(log.find("Error loading " + (dir / "cd.Z.table").string() + "\n"), std::string::npos)
        << log;

    // The table name is built in 260 bytes: a 254-character path does not fit, and the loader
    // refuses it without touching the table.
    std::string longPath = pathOfLength(dir, ".Z", 254);
    Console console;
    int loaded = 0;
    Image image(isoTestLoad(longPath.c_str(), isoFormZ, &loaded));
    EXPECT_EQ(loaded, -1);
    EXPECT_EQ(console.text(), "Error loading " + longPath + "\n");
    EXPECT_EQ(factsOf(image).indexEntries, -1);
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::PathTooLong);
}
