// Opening images: probing the plain geometries, the container magics and the ".Z" name, the
// volume type, multi-part sets, path limits and the lines isoOpen prints.
#include "tests/image/iso_test.h"
#include "tests/support/zv1_image.h"

#include <cstring>

#ifndef _WIN32
#include "tests/support/fifo_posix.h"
#endif

namespace {
std::string expectedOpenLines(const std::string& path, const IsoImage& image) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "isoOpen: %s ok\noffset = %d\nblockofs = %d\nblocksize = %d\nblocks = %d\n"
                  "type = %d\n",
                  path.c_str(), int(image.offset), int(image.blockofs), int(image.blocksize),
                  int(image.blocks), int(image.type));
    return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A block dump holding block 16 (and 0) of `iso` as 2048-byte blocks at blockofs 24.
std::vector<uint8_t> dumpOf(const std::vector<uint8_t>& iso, uint32_t blocksize = 2048,
                            uint32_t blockofs = 24) {
    std::vector<uint8_t> out = {'B', 'D', 'V', '2'};
    auto le = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    le(blocksize);
    le(uint32_t(iso.size() / 2048));
    le(blockofs);
    for (uint32_t lsn : {16u, 0u}) {
        le(lsn);
        out.insert(out.end(), iso.begin() + long(lsn) * 2048, iso.begin() + long(lsn + 1) * 2048);
    }
    return out;
}

} // namespace

class ProbeRows : public ::testing::TestWithParam<size_t> {};

// Every geometry of the probe table opens by its own row, with its block count, and reads each
// block's stored bytes from their place in the file.
TEST_P(ProbeRows, OpensByItsRow) {
    const IsoGeometry& g = isoProbeGeometries[GetParam()];
    std::vector<uint8_t> iso = cdIsoBytes();
    std::vector<uint8_t> file = isoInGeometry(iso, GetParam());
    auto path = testScratchDir() / "image.bin";
    writeFileBytes(path, file);

    std::string log;
    Image image = openImage(path, &log);
    ASSERT_NE(image, nullptr) << log;
    EXPECT_EQ(image->flags, 0u);
    EXPECT_EQ(image->blocksize, g.blocksize);
    EXPECT_EQ(image->offset, g.offset);
    EXPECT_EQ(image->blockofs, g.blockofs);
    EXPECT_EQ(image->type, IMAGE_CD);
    EXPECT_EQ(image->blocks, uint32_t((int64_t(file.size()) - g.offset) / g.blocksize));
    EXPECT_TRUE(endsWith(log, "detected blocksize = " + std::to_string(g.blocksize) + "\n" +
                                  expectedOpenLines(path.string(), *image)))
        << log;

    for (uint32_t lsn : {0u, 1u, 16u, image->blocks - 1}) {
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0) << lsn;
        std::vector<uint8_t> stored = isoStoredBlock(file, g, lsn);
        // The header bytes 12-15 are synthesised on a CD; compare around them.
        for (uint32_t i = 0; i < g.blocksize; ++i)
            if (g.blockofs + i < 12 || g.blockofs + i > 15) {
                ASSERT_EQ(sector[g.blockofs + i], stored[i]) << "lsn " << lsn << " byte " << i;
            }
        // The user data lies at byte 24 in every geometry.
        EXPECT_EQ(sector.range(24, 2048), std::vector<uint8_t>(iso.begin() + long(lsn) * 2048,
                                                               iso.begin() + long(lsn + 1) * 2048))
            << lsn;
        EXPECT_EQ(sector[g.blockofs + g.blocksize], 0xA5) << "past the block";
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, ProbeRows, ::testing::Range<size_t>(0, 10));

TEST(Detect, RootDirectoryLengthGivesTheType) {
    auto dir = testScratchDir();
    struct Case {
        std::vector<uint8_t> iso;
        int32_t type;
    } cases[] = {{cdIsoBytes(), IMAGE_CD}, {dvdIsoBytes(), IMAGE_DVD}};
    for (const Case& c : cases) {
        writeFileBytes(dir / "image.iso", c.iso);
        Image image = openImage(dir / "image.iso");
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->type, c.type);
    }
}

TEST(Detect, NoVolumeOpensAsAudio) {
    auto path = testScratchDir() / "track.bin";
    std::vector<uint8_t> noise(40 * 2352 + 1000);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 7 + i / 2352);
    writeFileBytes(path, noise);
    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, IMAGE_AUDIO);
    EXPECT_EQ(image->offset, 0);
    EXPECT_EQ(image->blocksize, 2352u);
    EXPECT_EQ(image->blockofs, 0u);
    EXPECT_EQ(image->blocks, 40u);
}

TEST(Detect, EmptyFileTriesEveryRowAndOpensWithNoBlocks) {
    auto path = testScratchDir() / "empty.iso";
    writeFileBytes(path, {});
    std::string log;
    Image image = openImage(path, &log);
    ASSERT_NE(image, nullptr);
    std::string tries;
    for (int i = 0; i < 10; ++i)
        tries += "read error 0\n";
    EXPECT_EQ(log,
              tries + "detected blocksize = 2352\n" + expectedOpenLines(path.string(), *image));
    EXPECT_EQ(image->blocks, 0u);
    EXPECT_EQ(image->type, IMAGE_AUDIO);
}

TEST(Detect, TrailingPartialBlockIsNotCounted) {
    auto path = testScratchDir() / "image.iso";
    std::vector<uint8_t> iso = cdIsoBytes();
    size_t blocks = iso.size() / 2048;
    iso.resize(iso.size() + 100, 0x11);
    writeFileBytes(path, iso);
    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->blocks, blocks);
}

TEST(Detect, BlockDumpIsKnownByItsMagicWhateverItsName) {
    auto dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    // A name ending in I00 holding a container is that one container: no part scan.
    for (const char* name : {"image.iso", "image.bin", "imageI00"}) {
        writeFileBytes(dir / name, dumpOf(iso));
        Image image = openImage(dir / name);
        ASSERT_NE(image, nullptr) << name;
        EXPECT_EQ(image->flags, IMGF_DUMP) << name;
        EXPECT_EQ(image->blocks, iso.size() / 2048);
        EXPECT_EQ(image->type, IMAGE_CD);
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), 0, sector.data()), 0) << name;
        EXPECT_EQ(sector.range(24, 2048), std::vector<uint8_t>(iso.begin(), iso.begin() + 2048));
    }
}

// Each container made by the library's own writers opens by its magic, whatever its name;
// one whose name ends in I00 is served as that one file.
TEST(Detect, ContainersAreKnownByTheirMagic) {
    auto dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    const uint32_t blocks = 20;
    int made = 0;
    for (uint32_t flags : {IMGF_Z2, IMGF_BZ2, IMGF_DUMP}) {
        for (const char* name : {"image.bin", "imageI00"}) {
            auto path = dir / (std::to_string(made++) + name);
            {
                Console console;
                Image target(isoCreate(path.string().c_str(), flags));
                ASSERT_NE(target, nullptr);
                ASSERT_EQ(isoSetGeometry(target.get(), 24, 2048, blocks), 0);
                for (uint32_t lsn = 0; lsn < blocks; ++lsn) {
                    Sector sector;
                    std::copy(iso.begin() + long(lsn) * 2048, iso.begin() + long(lsn + 1) * 2048,
                              sector.bytes.begin() + 24);
                    ASSERT_EQ(isoStoreBlock(target.get(), lsn, sector.data()), 0);
                }
                console.text();
            }
            std::string log;
            Image image = openImage(path, &log);
            ASSERT_NE(image, nullptr) << log;
            EXPECT_EQ(image->flags, flags) << path;
            EXPECT_EQ(image->blocks, blocks);
            EXPECT_EQ(image->blocksize, 2048u);
            EXPECT_EQ(image->blockofs, 24u);
            EXPECT_EQ(image->offset, 0);
            EXPECT_EQ(image->type, IMAGE_CD);
            EXPECT_NE(isoTestFile(image.get()), nullptr);
            EXPECT_EQ(log,
                      "detected blocksize = 2048\n" + expectedOpenLines(path.string(), *image));
            Sector sector;
            ASSERT_EQ(isoReadBlock(image.get(), blocks - 1, sector.data()), 0);
            EXPECT_EQ(sector.range(24, 2048),
                      std::vector<uint8_t>(iso.begin() + long(blocks - 1) * 2048,
                                           iso.begin() + long(blocks) * 2048));
        }
    }
}

// When a file's length cannot be learnt, the image does not open and the line names the file.
TEST(Detect, LengthThatCannotBeLearntFailsTheOpen) {
    auto dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(dir / "image.iso", iso);
    auto parts = writeIsoParts(dir / "discI00", iso, isoProbeGeometries[0], {100, 0});
    struct Case {
        std::filesystem::path open, named;
    } cases[] = {{dir / "image.iso", dir / "image.iso"}, {parts[0], parts[0]}};
    for (const Case& c : cases) {
        std::string log;
        {
            FaultyFiles faults;
            faults.failSeek = 1; // the length: the magic test and the blocks are read in place
            EXPECT_EQ(openImage(c.open, &log), nullptr);
        }
        EXPECT_TRUE(
            endsWith(log, "detected blocksize = 2048\nError loading " + c.named.string() + "\n"))
            << log;
        EXPECT_NE(openImage(c.open), nullptr) << "everything was released";
    }
}

// A header whose block does not fit the callers' 2448-byte buffers is refused before any
// container code runs, for every magic.
TEST(Detect, HeaderBeyondTheRawSectorIsRefused) {
    auto path = testScratchDir() / "image.bin";
    struct Case {
        uint32_t blocksize, blockofs;
    } cases[] = {{0, 24}, {2432, 24}, {2449, 0}, {24, 0xFFFFFFF0u}};
    std::vector<uint8_t> iso = cdIsoBytes();
    for (const char* magic : {"BDV2", "Z V2", "BZV2"}) {
        for (const Case& c : cases) {
            std::vector<uint8_t> file = dumpOf(iso, c.blocksize, c.blockofs);
            std::memcpy(file.data(), magic, 4);
            writeFileBytes(path, file);
            std::string log;
            EXPECT_EQ(openImage(path, &log), nullptr);
            char line[128];
            std::snprintf(line, sizeof line,
                          "container header refused: blockofs = %u, blocksize = %u\n", c.blockofs,
                          c.blocksize);
            EXPECT_EQ(log, line) << magic;
        }
    }
}

TEST(Detect, ShortHeaderLeavesMissingFieldsZero) {
    auto path = testScratchDir() / "image.bin";
    // "BDV2", blocksize 2048, then one byte of blocks: blocks 3, blockofs 0, no records.
    writeFileBytes(path, bytesOf({'B', 'D', 'V', '2', 0, 8, 0, 0, 3}));
    std::string log;
    EXPECT_EQ(openImage(path, &log), nullptr);
    EXPECT_EQ(log, "isoReadBlock: 16 > 3\n");
    // Shorter than a magic: a plain file.
    writeFileBytes(path, bytesOf({'B', 'D', 'V'}));
    Image image = openImage(path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, IMAGE_AUDIO);
}

TEST(Detect, ContainerWithoutVolumeDoesNotOpen) {
    auto path = testScratchDir() / "image.dump";
    std::vector<uint8_t> iso = cdIsoBytes();
    std::fill(iso.begin() + 16 * 2048, iso.begin() + 17 * 2048, 0);
    writeFileBytes(path, dumpOf(iso));
    EXPECT_EQ(openImage(path), nullptr);
}

// A file named as a container that holds no container's magic and no volume lost its header:
// it does not open (with the header it lacks as the reason), whatever the case of its suffix.
// A volume under such a name is still served as the plain image it is.
TEST(Detect, ContainerNameWithoutMagicOrVolumeIsRefused) {
    auto dir = testScratchDir();
    std::vector<uint8_t> noise(20 * 2352);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 13 + i / 977);
    const struct {
        const char* name;
        bool empty;
        const char* reason;
    } cases[] = {{"lost.chd", false, "it holds no CHD header"},
                 {"empty.chd", true, "it holds no CHD header"},
                 {"lost.cso", false, "it holds no CSO header"},
                 {"LOST.CSO", false, "it holds no CSO header"},
                 {"lost.zso", false, "it holds no ZSO header"},
                 {"lost.Z2", false, "it holds no Z V2 header"},
                 {"lost.BZ2", false, "it holds no BZ V2 header"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(dir / c.name, c.empty ? std::vector<uint8_t>{} : noise);
        EXPECT_EQ(openImage(dir / c.name), nullptr);
        EXPECT_EQ(isoLastError().code, IsoErrorCode::BadHeader);
        EXPECT_STREQ(isoLastError().text, c.reason);
    }
    writeFileBytes(dir / "plain.cso", cdIsoBytes());
    Image plain = openImage(dir / "plain.cso");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->flags, 0u);
    EXPECT_EQ(plain->type, IMAGE_CD);
}

// ".Z" (a capital Z) decides by the name alone, before any magic; ".z" and ".Z2" do not.
TEST(Detect, DotZNameIsZV1WhateverTheFileHolds) {
    auto dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    std::vector<uint8_t> zv2Start = {'Z', ' ', 'V', '2'};

    std::string log;
    writeFileBytes(dir / "lone.Z", zv2Start);
    EXPECT_EQ(openImage(dir / "lone.Z", &log), nullptr);
    EXPECT_EQ(log.rfind("Error loading " + (dir / "lone.Z").string() + ".table\n", 0), 0u) << log;

    writeZV1(dir / "image.Z", iso, zv2Start);
    Image image = openImage(dir / "image.Z", &log);
    ASSERT_NE(image, nullptr) << log;
    EXPECT_EQ(image->flags, IMGF_Z);
    EXPECT_EQ(image->blocksize, 2352u);
    EXPECT_EQ(image->blockofs, 0u);
    EXPECT_EQ(image->blocks, iso.size() / 2048);
    EXPECT_EQ(image->type, IMAGE_CD);

    // Other stems: a Windows file system does not tell .z from .Z.
    for (const char* name : {"other.z", "other.Z2"}) {
        writeFileBytes(dir / name, iso);
        Image plain = openImage(dir / name);
        ASSERT_NE(plain, nullptr) << name;
        EXPECT_EQ(plain->flags, 0u) << name;
    }
}

TEST(Detect, SecondOpenOfAHeldImageFails) {
    auto path = testScratchDir() / "image.iso";
    writeFileBytes(path, cdIsoBytes());
    Image first = openImage(path);
    ASSERT_NE(first, nullptr);
    std::string log;
    EXPECT_EQ(openImage(path, &log), nullptr);
    EXPECT_EQ(log, "Error loading " + path.string() + "\n");
    first.reset();
    EXPECT_NE(openImage(path), nullptr);
}

TEST(Detect, PathLongerThanItsBufferIsRefused) {
    auto dir = testScratchDir();
    std::string fits = pathOfLength(dir, ".iso", 255);
    writeFileBytes(fits, cdIsoBytes());
    EXPECT_NE(openImage(fits), nullptr);

    std::string longer = fits + "x";
    writeFileBytes(longer, cdIsoBytes());
    std::string log;
    EXPECT_EQ(openImage(longer, &log), nullptr);
    EXPECT_EQ(log, "Error loading " + longer + "\n");
}

// The table name of a ".Z" image must fit a 260-byte buffer with ".table": 253 characters.
TEST(Detect, TableImagePathLeavesRoomForItsTableName) {
    auto dir = testScratchDir();
    std::string longest = pathOfLength(dir, ".Z", 253);
    writeZV1(longest, cdIsoBytes());
    std::string log;
    EXPECT_NE(openImage(longest, &log), nullptr) << log;

    std::string longer = pathOfLength(dir, ".Z", 254);
    writeFileBytes(longer, {});
    EXPECT_EQ(openImage(longer, &log), nullptr);
    EXPECT_EQ(log, "Error loading " + longer + "\n");
}

class MultiPart : public ::testing::Test {
  protected:
    std::filesystem::path dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
};

TEST_F(MultiPart, PartsFollowOneAnotherFromLsnZero) {
    // Raw 2352-byte sectors behind a 307200-byte header: every part carries the header.
    const IsoGeometry& g = isoProbeGeometries[5];
    std::vector<uint8_t> image = isoInGeometry(iso, 5);
    uint32_t total = uint32_t((image.size() - 307200) / 2352);
    auto paths = writeIsoParts(dir / "discI00", image, g, {300, 200, 0});
    ASSERT_EQ(paths.size(), 3u);

    std::string log;
    Image opened = openImage(paths[0], &log);
    ASSERT_NE(opened, nullptr) << log;
    EXPECT_EQ(opened->flags, IMGF_MULTI);
    EXPECT_EQ(isoTestFile(opened.get()), nullptr);
    EXPECT_EQ(opened->blocks, total);
    IsoFormFacts parts = factsOf(opened);
    EXPECT_EQ(parts.partFirst[0], 0u);
    EXPECT_EQ(parts.partLast[0], 299u);
    EXPECT_EQ(parts.partFirst[1], 300u);
    EXPECT_EQ(parts.partLast[1], 499u);
    EXPECT_EQ(parts.partFirst[2], 500u);
    EXPECT_EQ(parts.partLast[2], total - 1);
    EXPECT_EQ(parts.parts, 3) << "no part after the third";
    EXPECT_TRUE(endsWith(log, expectedOpenLines(paths[0].string(), *opened))) << log;

    for (uint32_t lsn : {0u, 299u, 300u, 499u, 500u, total - 1}) {
        Sector sector;
        ASSERT_EQ(isoReadBlock(opened.get(), lsn, sector.data()), 0) << lsn;
        EXPECT_EQ(sector.range(24, 2048), std::vector<uint8_t>(iso.begin() + long(lsn) * 2048,
                                                               iso.begin() + long(lsn + 1) * 2048))
            << lsn;
    }
    Console console;
    Sector sector;
    EXPECT_EQ(isoReadBlock(opened.get(), total, sector.data()), -1);
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(sector[0], 0xA5) << "untouched when no part holds the block";
}

TEST_F(MultiPart, ScanStopsAtTheFirstMissingNumberAndAfterEight) {
    std::vector<uint32_t> nine(9, 20);
    auto paths = writeIsoParts(dir / "discI00", iso, isoProbeGeometries[0], nine);
    Image all = openImage(paths[0]);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->blocks, 8u * 20);
    EXPECT_EQ(factsOf(all).parts, 8);
    all.reset();

    // The parts end where the numbers do: parts 0 and 1 alone are an image of two parts.
    for (size_t i = 2; i < paths.size(); ++i)
        std::filesystem::remove(paths[i]);
    Image two = openImage(paths[0]);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->blocks, 2u * 20);
    EXPECT_EQ(factsOf(two).parts, 2);
}

// A part that is there but does not open, or a missing part with later ones after it, would
// end the image early: the image is refused, naming the part.
TEST_F(MultiPart, PartThatDoesNotOpenOrIsMissingBeforeOthersIsRefused) {
    using Spoil = void (*)(const std::filesystem::path& part);
    struct Case {
        const char* what;
        Spoil spoil;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"missing before others",
         [](const std::filesystem::path& part) { std::filesystem::remove(part); },
         "the part is missing, and "},
        {"a folder",
         [](const std::filesystem::path& part) {
             std::filesystem::remove(part);
             std::filesystem::create_directory(part);
         },
         "a folder, not a file"},
    };
#ifndef _WIN32
    cases.push_back({"a FIFO", [](const std::filesystem::path& part) { makeFifo(part); },
                     "not a regular file"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto paths = writeIsoParts(dir / "discI00", iso, isoProbeGeometries[0], {300, 300, 0});
        ASSERT_EQ(paths.size(), 3u);
        c.spoil(paths[1]);
        std::string log;
        Image image = openImage(paths[0], &log);
        EXPECT_EQ(image, nullptr);
        EXPECT_NE(log.find("Error loading " + paths[1].string() + "\n"), std::string::npos) << log;
        std::string why = isoLastError().text;
        EXPECT_NE(why.find(paths[1].string() + ": " + c.reason), std::string::npos) << why;
    }
}

// A part without whole blocks holds no LSN, not even when it is part 0 (whose range would
// otherwise run from 0 to the largest LSN).
TEST_F(MultiPart, PartWithoutBlocksHoldsNone) {
    std::vector<uint8_t> noise(30 * 2352);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i / 2352 + 1);
    writeFileBytes(dir / "trackI00", {});
    writeFileBytes(dir / "trackI01", std::vector<uint8_t>(100, 0));
    writeFileBytes(dir / "trackI02", noise);
    Image image = openImage(dir / "trackI00");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, IMAGE_AUDIO);
    EXPECT_EQ(image->blocks, 30u);
    Sector sector;
    ASSERT_EQ(isoReadBlock(image.get(), 0, sector.data()), 0);
    EXPECT_EQ(sector[0], 1);
    ASSERT_EQ(isoReadBlock(image.get(), 29, sector.data()), 0);
    EXPECT_EQ(sector[0], 30);
}

TEST_F(MultiPart, OnlyACapitalI00EndingScans) {
    // Distinct stems: a Windows file system does not tell i00 from I00.
    writeIsoParts(dir / "discI00", iso, isoProbeGeometries[0], {100, 0});
    std::filesystem::copy_file(dir / "discI00", dir / "solei00");
    std::filesystem::copy_file(dir / "discI01", dir / "solei01");
    std::filesystem::copy_file(dir / "discI00", dir / "I00");
    Image lower = openImage(dir / "solei00");
    ASSERT_NE(lower, nullptr);
    EXPECT_EQ(lower->flags, 0u);
    EXPECT_EQ(lower->blocks, 100u);

    CurrentDirectory here(dir);
    Image bare = openImage("I00");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->flags, 0u);
}

#ifndef _WIN32
// A FIFO where the library expects a file (the image, a table, a part) is refused at once, as a
// file that does not open is: nothing waits for the FIFO's writer. A folder is refused alike.
TEST(NonRegularFiles, AreRefusedAtOnce) {
    auto dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    // A Z V2 image made by the library, whose table is then swapped for a FIFO.
    {
        Console console;
        Image z2(isoCreate((dir / "disc.Z2").string().c_str(), IMGF_Z2));
        ASSERT_NE(z2, nullptr);
        ASSERT_EQ(isoSetGeometry(z2.get(), 24, 2048, uint32_t(iso.size() / 2048)), 0);
        for (uint32_t lsn = 0; lsn < iso.size() / 2048; ++lsn)
            ASSERT_EQ(isoStoreBlock(z2.get(), lsn, isoRawSector(iso, lsn, 2).data()), 0);
        console.text();
    }
    makeFifo(dir / "disc.Z2.table");
    writeZV1(dir / "disc.Z", iso);
    makeFifo(dir / "disc.Z.table");
    makeFifo(dir / "pipe.iso");
    auto parts = writeIsoParts(dir / "discI00", iso, isoProbeGeometries[0], {100, 0});
    makeFifo(parts[1]);
    std::filesystem::create_directories(dir / "folder.iso");

    struct Case {
        std::string image;
        std::string fifo; // the FIFO the open meets
        std::string line; // the line that tells of it
        uint32_t blocks;  // 0: the open fails
    };
    const Case cases[] = {
        {"pipe.iso", "pipe.iso", "Error loading " + (dir / "pipe.iso").string() + "\n", 0},
        {"disc.Z2", "disc.Z2.table", "Error loading " + (dir / "disc.Z2.table").string() + "\n", 0},
        {"disc.Z", "disc.Z.table", "Error loading " + (dir / "disc.Z.table").string() + "\n", 0},
        // Part I01 is a FIFO: the image is refused, naming the part, without waiting on it.
        {"discI00", "discI01", "Error loading " + (dir / "discI01").string() + "\n", 0},
        {"folder.iso", "pipe.iso", "Error loading " + (dir / "folder.iso").string() + "\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        Image image;
        std::string log;
        returnsPromptly(dir / c.fifo, [&] { image = openImage(dir / c.image, &log); });
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (c.blocks == 0) {
            EXPECT_EQ(image, nullptr);
            continue;
        }
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->blocks, c.blocks);
        EXPECT_EQ(factsOf(image).parts, 1);
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "disc.Z2.table"));
}

// A create meets a FIFO under the target's name: refused at once, and the FIFO stays.
TEST(NonRegularFiles, CreateThroughAFifoIsRefused) {
    auto dir = testScratchDir();
    for (uint32_t flags : {0u, IMGF_Z2, IMGF_BZ2, IMGF_DUMP}) {
        SCOPED_TRACE(flags);
        std::filesystem::path target = makeFifo(dir / "target");
        std::filesystem::remove(dir / "target.table");
        Image image;
        std::string log;
        returnsPromptly(target, [&] {
            Console console;
            image.reset(isoCreate(target.string().c_str(), flags));
            log = console.text();
        });
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(log, "Error loading " + target.string() + "\n");
        EXPECT_TRUE(std::filesystem::is_fifo(target));
    }
    // A FIFO as the new table of a Z V2 image.
    makeFifo(dir / "t.Z2.table");
    Image image;
    returnsPromptly(dir / "t.Z2.table", [&] {
        Console console;
        image.reset(isoCreate((dir / "t.Z2").string().c_str(), IMGF_Z2));
        console.text();
    });
    EXPECT_EQ(image, nullptr);
}
#endif
