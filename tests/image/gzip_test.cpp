// gzip images: served block by block at random as the ISO they expand to, through the index of
// access points kept beside them, which is rebuilt when stale or damaged and kept in memory
// where it cannot be written; damage in the stream is told as the block it reached.
#include "tests/image/iso_test.h"
#include "tests/support/gzip_fixtures.h"

#include <zlib.h>

#include <random>

namespace {
// Access points closer than the default while alive, so that the small fixtures have several.
struct TestSpacing {
    explicit TestSpacing(uint64_t spanBytes) { isoTestGzipSpacing(spanBytes); }
    ~TestSpacing() { isoTestGzipSpacing(0); }
};

std::filesystem::path indexOf(const std::filesystem::path& image) {
    return image.string() + ".index";
}

// Reads every block of `image` in order and then in a shuffled order and compares each with
// block `lsn` of `plain` (2048-byte blocks).
void expectServesIso(const Image& image, const std::vector<uint8_t>& plain) {
    ASSERT_EQ(image->blocks, uint32_t(plain.size() / 2048));
    std::vector<uint32_t> order(image->blocks);
    for (uint32_t lsn = 0; lsn < image->blocks; ++lsn)
        order[lsn] = lsn;
    std::vector<uint32_t> shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    order.insert(order.end(), shuffled.begin(), shuffled.end());
    Console console;
    for (uint32_t lsn : order) {
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0) << "lsn " << lsn;
        ASSERT_TRUE(std::equal(plain.begin() + long(lsn) * 2048,
                               plain.begin() + long(lsn + 1) * 2048, sector.data() + 24))
            << "lsn " << lsn;
    }
    console.text();
}

// The bytes zlib's own gzip reader gets from `gz` before it stops, whatever stops it.
uint64_t expandedBeforeDamage(const std::vector<uint8_t>& gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
    std::vector<uint8_t> out(1 << 20);
    z.next_in = const_cast<uint8_t*>(gz.data());
    z.avail_in = uInt(gz.size());
    uint64_t total = 0;
    int result;
    do {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        result = inflate(&z, Z_NO_FLUSH);
        total += out.size() - z.avail_out;
    } while (result == Z_OK);
    inflateEnd(&z);
    return total;
}

// The value of `info`'s detail `name` of the image, "" when it shows none.
std::string detailOf(const Image& image, const std::string& name) {
    struct Wanted {
        std::string name, value;
        static void take(void* context, const char* key, const char* value) {
            auto* wanted = static_cast<Wanted*>(context);
            if (wanted->name == key)
                wanted->value = value;
        }
    } wanted{name, ""};
    image->form->details(image.get(), Wanted::take, &wanted);
    return wanted.value;
}

uint32_t crcOf(const uint8_t* data, size_t size) {
    return uint32_t(crc32(0, data, uInt(size)));
}

// The index file's bytes with its closing CRC-32 made right again after a change.
void resealIndex(std::vector<uint8_t>& index) {
    writeLe32(index.data() + index.size() - 4, crcOf(index.data(), index.size() - 4));
}
} // namespace

// gzip files of both fixtures, of one member, of independent blocks and of several members,
// with the default spacing (one access point) and with access points every 64 KiB, open as
// gzip images of the fixture's type and serve every block, in order and at random, as the ISO.
TEST(Gzip, ServesEveryBlockAsTheIso) {
    struct Maker {
        GzipMaker maker;
        const char* name;
    };
    const Maker makers[] = {{GzipMaker::OneMember, "one member"},
                            {GzipMaker::Independent, "independent blocks"},
                            {GzipMaker::Members, "three members"}};
    for (bool cd : {true, false})
        for (const Maker& maker : makers)
            for (uint64_t span : {uint64_t(0), uint64_t(64 * 1024)}) {
                SCOPED_TRACE(std::string(cd ? "CD, " : "DVD, ") + maker.name + ", span " +
                             std::to_string(span));
                TestSpacing spacing(span);
                std::vector<uint8_t> iso = cd ? cdIsoBytes() : dvdIsoBytes();
                auto path = testScratchDir() / "disc.iso.gz";
                writeFileBytes(path, gzipOf(iso, maker.maker));
                Image image = openImage(path);
                ASSERT_NE(image, nullptr) << isoLastError().text;
                EXPECT_EQ(image->flags, IMGF_GZIP);
                EXPECT_STREQ(image->form->key, "gz");
                EXPECT_EQ(image->type, cd ? IMAGE_CD : IMAGE_DVD);
                EXPECT_EQ(image->blocksize, 2048u);
                int64_t points = factsOf(image).indexEntries;
                if (span == 0)
                    EXPECT_EQ(points, 1);
                else
                    EXPECT_GE(points, 4);
                expectServesIso(image, iso);
                EXPECT_TRUE(std::filesystem::exists(indexOf(path)));
            }
}

#ifndef _WIN32
// The files gzip, pigz and pigz -i write of the CD fixture serve it as the ISO.
TEST(Gzip, FilesOfGzipAndPigzServeTheIso) {
    TestSpacing spacing(64 * 1024);
    auto dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(dir / "cd.iso", iso);
    for (const char* command : {"gzip -9 -c", "pigz -c", "pigz -i -c", "pigz -1 -i -b 32 -c"}) {
        SCOPED_TRACE(command);
        auto path = dir / "cd.iso.gz";
        std::filesystem::remove(indexOf(path));
        runPeer("(" + std::string(command) + " '" + (dir / "cd.iso").string() + "' >'" +
                    path.string() + "')",
                dir / "peer.log");
        Image image = openImage(path);
        ASSERT_NE(image, nullptr) << isoLastError().text;
        EXPECT_EQ(image->type, IMAGE_CD);
        EXPECT_GT(factsOf(image).indexEntries, 5);
        expectServesIso(image, iso);
    }
}
#endif

// The expanded bytes are probed as a plain file is: each geometry opens by its row.
TEST(Gzip, ExpandedBytesAreProbedAsAPlainFile) {
    std::vector<uint8_t> iso = cdIsoBytes();
    for (size_t row = 0; row < 10; ++row) {
        SCOPED_TRACE(row);
        const IsoGeometry& g = isoProbeGeometries[row];
        std::vector<uint8_t> file = isoInGeometry(iso, row);
        auto path = testScratchDir() / "image.bin.gz";
        writeFileBytes(path, gzipOf(file, GzipMaker::OneMember, 1));
        Image image = openImage(path);
        ASSERT_NE(image, nullptr) << isoLastError().text;
        EXPECT_EQ(image->blocksize, g.blocksize);
        EXPECT_EQ(image->offset, g.offset);
        EXPECT_EQ(image->blockofs, g.blockofs);
        EXPECT_EQ(image->blocks, uint32_t((int64_t(file.size()) - g.offset) / g.blocksize));
        // info tells the expanded bytes no block holds: a header, a last partial block.
        uint64_t unheld = uint64_t(std::max(g.offset, 0)) +
                          uint64_t(int64_t(file.size()) - g.offset) % g.blocksize;
        EXPECT_EQ(detailOf(image, "expanded bytes in no block"),
                  unheld ? std::to_string(unheld) : "");
        for (uint32_t lsn : {0u, 16u, image->blocks - 1}) {
            Sector sector;
            ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0) << lsn;
            std::vector<uint8_t> stored = isoStoredBlock(file, g, lsn);
            for (uint32_t i = 0; i < g.blocksize; ++i)
                if (g.blockofs + i < 12 || g.blockofs + i > 15) {
                    ASSERT_EQ(sector[g.blockofs + i], stored[i]) << "lsn " << lsn << " byte " << i;
                }
        }
    }
    // Padding after the last member is passed over.
    {
        auto padded = testScratchDir() / "padded.iso.gz";
        std::vector<uint8_t> bytes = gzipOf(iso, GzipMaker::Members);
        bytes.resize(bytes.size() + 512);
        writeFileBytes(padded, bytes);
        Image image = openImage(padded);
        ASSERT_NE(image, nullptr) << isoLastError().text;
        expectServesIso(image, iso);
    }
    // Bytes without a volume open as audio, and a name ending in .gz that is no gzip file is
    // refused.
    auto path = testScratchDir() / "noise.gz";
    writeFileBytes(path, gzipOf(std::vector<uint8_t>(2352 * 20, 0x5a), GzipMaker::OneMember));
    Image audio = openImage(path);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->type, IMAGE_AUDIO);
    EXPECT_EQ(audio->blocks, 20u);
    audio.reset();
    writeFileBytes(path, iso);
    EXPECT_EQ(openImage(path), nullptr);
    EXPECT_EQ(isoLastError().code, IsoErrorCode::BadHeader);
}

// A second open takes the index file; one of another file (a stale one: the image written
// since) is rebuilt, and so is an index file damaged anywhere, which is never trusted: also one
// whose CRC-32 was made right again, and one whose recorded span CRC does not match the stream,
// found when its span is read.
TEST(Gzip, StaleAndDamagedIndexesAreRebuilt) {
    TestSpacing spacing(64 * 1024);
    std::vector<uint8_t> iso = cdIsoBytes();
    auto path = testScratchDir() / "disc.iso.gz";
    writeFileBytes(path, gzipOf(iso, GzipMaker::Members));
    std::string log;
    ASSERT_NE(openImage(path, &log), nullptr);
    EXPECT_NE(log.find("gzip index of " + path.string() + ": building"), std::string::npos);
    const std::vector<uint8_t> good = readFileBytes(indexOf(path));
    ASSERT_GT(good.size(), 100u);
    ASSERT_NE(openImage(path, &log), nullptr);
    EXPECT_EQ(log.find("building"), std::string::npos) << log;

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        bool reseal;
    };
    const size_t point1 = 56 + 28; // the second point: the first has no window
    const Case cases[] = {
        {"a byte flipped", [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0x10; }, false},
        {"cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 9); }, false},
        {"a byte more", [](std::vector<uint8_t>& b) { b.push_back(0); }, false},
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, false},
        {"another magic", [](std::vector<uint8_t>& b) { b[7] = '9'; }, true},
        {"another length", [](std::vector<uint8_t>& b) { b[8] ^= 1; }, true},
        {"more bytes expanded", [](std::vector<uint8_t>& b) { b[24] ^= 0x40; }, true},
        {"damage of an unknown kind", [](std::vector<uint8_t>& b) { b[40] = 9; }, true},
        {"no members", [](std::vector<uint8_t>& b) { std::fill_n(b.begin() + 44, 4, 0); }, true},
        {"more points", [](std::vector<uint8_t>& b) { b[48] += 1; }, true},
        {"a point out of order", [&](std::vector<uint8_t>& b) { b[point1 + 2] ^= 0x7f; }, true},
        {"a point past the file", [&](std::vector<uint8_t>& b) { b[point1 + 8 + 5] = 1; }, true},
        {"nine bits", [&](std::vector<uint8_t>& b) { b[point1 + 26] = 9; }, true},
        {"a window of another length", [&](std::vector<uint8_t>& b) { b[point1 + 24] ^= 1; }, true},
        {"a damaged window", [&](std::vector<uint8_t>& b) { b[point1 + 28 + 20] ^= 0x55; }, true},
        {"another span CRC", [&](std::vector<uint8_t>& b) { b[point1 + 16] ^= 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.change(bytes);
        if (c.reseal)
            resealIndex(bytes);
        writeFileBytes(indexOf(path), bytes);
        Image image = openImage(path, &log);
        ASSERT_NE(image, nullptr) << log;
        expectServesIso(image, iso);
        EXPECT_EQ(readFileBytes(indexOf(path)), good);
    }

    // The image written since: the same bytes, a later modification time.
    auto written = std::filesystem::last_write_time(path);
    std::filesystem::last_write_time(path, written + std::chrono::seconds(5));
    Image image = openImage(path, &log);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(log.find("building"), std::string::npos) << log;
    EXPECT_NE(readFileBytes(indexOf(path)), good);
    expectServesIso(image, iso);
}

// Where the index file cannot be written (a read-only folder; a folder in the way of the
// temporary name) the index is kept in memory and the image served all the same.
TEST(Gzip, IndexThatCannotBeWrittenIsKeptInMemory) {
    std::vector<uint8_t> iso = dvdIsoBytes();
    auto dir = testScratchDir();
    std::vector<uint8_t> gz = gzipOf(iso, GzipMaker::OneMember);
    auto check = [&](const std::filesystem::path& path) {
        std::string log;
        Image image = openImage(path, &log);
        ASSERT_NE(image, nullptr) << log;
        EXPECT_NE(log.find("kept in memory"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::is_regular_file(indexOf(path)));
        EXPECT_FALSE(std::filesystem::is_regular_file(path.string() + ".index.new"));
        EXPECT_EQ(detailOf(image, "gzip index"), "in memory");
        expectServesIso(image, iso);
    };
    {
        SCOPED_TRACE("folder in the way");
        auto path = dir / "blocked.iso.gz";
        writeFileBytes(path, gz);
        std::filesystem::create_directory(path.string() + ".index.new");
        check(path);
    }
#ifndef _WIN32
    {
        SCOPED_TRACE("read-only folder");
        auto folder = dir / "ro";
        std::filesystem::create_directory(folder);
        auto path = folder / "disc.iso.gz";
        writeFileBytes(path, gz);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::remove);
        // A user who may write anywhere (root) is not held back by the folder's bits.
        FILE* probe = std::fopen((folder / "probe").c_str(), "wb");
        if (probe)
            std::fclose(probe);
        else
            check(path);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
#endif
}

// A cut stream, a member's CRC-32 or length that does not match its bytes, and deflate data
// that does not decode are told as the block the stream reached there: the blocks before it
// read, that block fails as damaged, and the blocks of members after a bad trailer read again.
TEST(Gzip, DamageIsToldAsTheBlockItReached) {
    std::vector<uint8_t> iso = cdIsoBytes();
    std::vector<uint8_t> one = gzipOf(iso, GzipMaker::OneMember);
    std::vector<uint8_t> members = gzipOf(iso, GzipMaker::Members);
    const uint32_t blocks = uint32_t(iso.size() / 2048);
    // The first member of `members` ends where its trailer is: found by zlib's reader.
    auto firstMemberEnd = [&]() {
        z_stream z{};
        inflateInit2(&z, 31);
        std::vector<uint8_t> out(iso.size());
        z.next_in = members.data();
        z.avail_in = uInt(members.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        uint64_t expanded = z.total_out;
        size_t trailerEnd = z.total_in;
        inflateEnd(&z);
        return std::make_pair(expanded, trailerEnd);
    };
    auto [firstExpanded, firstEnd] = firstMemberEnd();

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t damagedBlock;
        uint32_t blocks;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> bytes(one.begin(), one.begin() + long(one.size() * 2 / 3));
        uint32_t reached = uint32_t(expandedBeforeDamage(bytes) / 2048);
        cases.push_back({"cut", bytes, reached, reached + 1});
    }
    // A member whose trailer is cut holds its bytes, unchecked: told at its last block.
    for (size_t missing : {5, 8})
        cases.push_back({"cut in the trailer",
                         std::vector<uint8_t>(one.begin(), one.end() - long(missing)), blocks - 1,
                         blocks});
    {
        std::vector<uint8_t> bytes = one;
        bytes[bytes.size() - 8] ^= 1;
        cases.push_back({"CRC-32", bytes, blocks - 1, blocks});
        bytes = one;
        bytes[bytes.size() - 3] ^= 1;
        cases.push_back({"length", bytes, blocks - 1, blocks});
        bytes = members;
        bytes[firstEnd - 8] ^= 0x80;
        cases.push_back(
            {"CRC-32 of the first member", bytes, uint32_t((firstExpanded - 1) / 2048), blocks});
        bytes = members;
        bytes.resize(firstEnd + 5);
        cases.push_back({"cut in the second header", bytes, uint32_t(firstExpanded / 2048),
                         uint32_t(firstExpanded / 2048) + 1});
        bytes = members;
        bytes[firstEnd + 2] = 9; // a method other than deflate
        cases.push_back({"damaged second header", bytes, uint32_t(firstExpanded / 2048),
                         uint32_t(firstExpanded / 2048) + 1});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = testScratchDir() / "damaged.iso.gz";
        std::filesystem::remove(indexOf(path));
        writeFileBytes(path, c.bytes);
        Image image = openImage(path);
        ASSERT_NE(image, nullptr) << isoLastError().text;
        EXPECT_EQ(image->blocks, c.blocks);
        Console console;
        for (uint32_t lsn = 0; lsn < image->blocks; ++lsn) {
            Sector sector;
            int result = isoReadBlock(image.get(), lsn, sector.data());
            if (lsn == c.damagedBlock) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::Damaged);
                EXPECT_EQ(std::string(isoError(image.get()).text)
                              .rfind("block " + std::to_string(lsn) + ": ", 0),
                          0u)
                    << isoError(image.get()).text;
            } else {
                ASSERT_EQ(result, 0) << lsn << ": " << isoError(image.get()).text;
                ASSERT_TRUE(std::equal(iso.begin() + long(lsn) * 2048,
                                       iso.begin() + long(lsn + 1) * 2048, sector.data() + 24));
            }
        }
        console.text();
    }

    // Damage before block 16 leaves no volume: the image does not open.
    std::vector<uint8_t> early(one.begin(), one.begin() + 25);
    ASSERT_LT(expandedBeforeDamage(early), 17u * 2048);
    auto path = testScratchDir() / "early.iso.gz";
    writeFileBytes(path, early);
    EXPECT_EQ(openImage(path), nullptr);
    EXPECT_EQ(isoLastError().code, IsoErrorCode::Damaged);
}

// With the default spacing the index of an image of many MiB has several access points and
// costs at most 1% of the gzip file, and random blocks read as the plain bytes.
TEST(Gzip, IndexCostsAtMostOnePercent) {
    std::vector<uint8_t> plain = cdIsoBytes();
    std::mt19937 random(3);
    // Random bytes, text and zeros after the fixture: 24 MiB in all.
    while (plain.size() < (24u << 20)) {
        for (int n = 0; n < 300000; ++n)
            plain.push_back(uint8_t(random()));
        for (int n = 0; n < 20000; ++n)
            for (char c : std::string("line of text "))
                plain.push_back(uint8_t(c));
        plain.resize(plain.size() + 500000);
    }
    plain.resize(24u << 20);
    auto path = testScratchDir() / "large.iso.gz";
    std::vector<uint8_t> gz = gzipOf(plain, GzipMaker::OneMember);
    writeFileBytes(path, gz);
    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    EXPECT_GE(factsOf(image).indexEntries, 3);
    EXPECT_LE(std::filesystem::file_size(indexOf(path)) * 100, gz.size());
    std::mt19937 pick(5);
    for (int n = 0; n < 40; ++n) {
        uint32_t lsn = uint32_t(pick() % image->blocks);
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0);
        ASSERT_TRUE(std::equal(plain.begin() + long(lsn) * 2048,
                               plain.begin() + long(lsn + 1) * 2048, sector.data() + 24))
            << lsn;
    }
}
