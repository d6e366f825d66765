// The drive's exports as a host drives them, through a fresh copy of the built plug-in per test:
// sessions and the image path, sector reads in every geometry and mode, the table of contents
// and sub-Q data, the block dump, and the settings store.
#include "tests/drive/drive_support.h"

#include "platform/file.h"
#include "spindle/image/image.h"
#include "tests/support/dax_image.h"
#include "tests/support/gzip_fixtures.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <algorithm>
#include <array>
#include <bzlib.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

#ifdef SPINDLE_ON_WINE
#include <windows.h>
#else
#include "tests/support/fifo_posix.h"
#endif

namespace {
constexpr uint32_t readModeOffset(int32_t mode) {
    return mode == 1 ? 12 : (mode == 2 || mode == 3) ? 24 : 0;
}

std::vector<uint8_t> le32(uint32_t v) {
    return dwordValue(v);
}

class Drive : public ::testing::Test {
  protected:
    std::filesystem::path scratch;
    std::unique_ptr<FreshDrive> drive;
    DriveExports cdvd{};

    void SetUp() override {
        scratch = testScratchDir();
        storeUse(scratch);
        storeClear();
        loadFreshDrive();
    }

    void TearDown() override {
        if (drive && drive->library) {
            cdvd.close();
            cdvd.shutdown();
        }
        drive.reset();
        storeClear();
        storeRelease();
    }

    void loadFreshDrive() {
        if (drive && drive->library) {
            cdvd.close();
            cdvd.shutdown();
        }
        drive = std::make_unique<FreshDrive>(scratch);
        ASSERT_NE(drive->library, nullptr);
        cdvd = drive->cdvd;
        ASSERT_EQ(cdvd.init(), 0);
    }

    std::filesystem::path image(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::filesystem::path path = (scratch / name).make_preferred();
        std::filesystem::create_directories(path.parent_path());
        writeImage(path, bytes);
        return path;
    }

    // Opens with the host's path (or none) and expects no message box.
    int32_t open(const char* path) {
        int32_t result = -99;
        UserSeen seen = userDuring([&] { result = cdvd.open(path); });
        EXPECT_TRUE(seen.messages.empty()) << seen.messages.front();
        EXPECT_FALSE(seen.chooserShown);
        return result;
    }
    int32_t open(const std::filesystem::path& path) { return open(hostPath(path).c_str()); }

    // Opens expecting the "Error loading" box for `shown`.
    UserSeen openFails(const char* path, const std::string& shown, const UserReply& reply = {}) {
        int32_t result = 0;
        UserSeen seen = userDuring([&] { result = cdvd.open(path); }, reply);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(seen.messages, std::vector<std::string>{"Error loading " + shown});
        return seen;
    }

    uint32_t blockCount() {
        CdvdTrack track{};
        EXPECT_EQ(cdvd.getTD(0, &track), 0);
        return track.lsn;
    }

    // The raw sector of the last read, from its start whatever the mode.
    const uint8_t* rawSector(int32_t mode) { return cdvd.getBuffer() - readModeOffset(mode); }

    std::vector<uint8_t> toc() {
        std::vector<uint8_t> bytes(CDVD_TOC_SIZE, 0xAB);
        EXPECT_EQ(cdvd.getTOC(bytes.data()), 0);
        return bytes;
    }
};

// ---- No image open -------------------------------------------------------------------------

// Before the first open, after a failed one and after a close: reads and the layout queries that
// need the image fail and touch nothing; the others answer as always.
TEST_F(Drive, WithoutAnImageOnlyTheImageFreeQueriesAnswer) {
    std::filesystem::path cd = image("cd.iso", cdIsoBytes());
    auto checkNoImage = [&](const char* state, const uint8_t* pointerBefore,
                            const std::vector<uint8_t>& bytesBefore) {
        SCOPED_TRACE(state);
        EXPECT_EQ(cdvd.readTrack(16, 0), -1);
        EXPECT_EQ(cdvd.getBuffer(), pointerBefore);
        if (pointerBefore) {
            EXPECT_EQ(std::vector<uint8_t>(pointerBefore, pointerBefore + 2352), bytesBefore);
        }
        CdvdTrack whole{0x11111111, 0xEE};
        EXPECT_EQ(cdvd.getTD(0, &whole), -1);
        EXPECT_EQ(whole.lsn, 0x11111111u);
        EXPECT_EQ(whole.type, 0xEE);
        std::vector<uint8_t> tocBytes(CDVD_TOC_SIZE, 0xAB);
        EXPECT_EQ(cdvd.getTOC(tocBytes.data()), -1);
        EXPECT_EQ(tocBytes, std::vector<uint8_t>(CDVD_TOC_SIZE, 0xAB));

        CdvdTrackNumbers numbers{9, 9};
        EXPECT_EQ(cdvd.getTN(&numbers), 0);
        EXPECT_EQ(numbers.first, 1);
        EXPECT_EQ(numbers.last, 1);
        for (uint8_t track : {1, 7, 255}) {
            CdvdTrack record{0x11111111, 0xEE};
            EXPECT_EQ(cdvd.getTD(track, &record), 0);
            EXPECT_EQ(record.lsn, 0u);
            EXPECT_EQ(record.type, 0x41);
        }
        CdvdSubQ subq{};
        EXPECT_EQ(cdvd.readSubQ(0, &subq), 0);
        EXPECT_EQ(subq.control, 0x14);
        EXPECT_EQ(cdvd.getTrayStatus(), 0);
        EXPECT_EQ(cdvd.ctrlTrayOpen(), 0);
        EXPECT_EQ(cdvd.ctrlTrayClose(), 0);
    };

    EXPECT_EQ(cdvd.getDiskType(), 0);
    EXPECT_EQ(cdvd.getBuffer(), nullptr);
    checkNoImage("loaded", nullptr, {});

    std::string missing = hostPath(scratch / "missing.iso");
    openFails(missing.c_str(), missing);
    EXPECT_EQ(cdvd.getDiskType(), 0);
    checkNoImage("after a failed first open", nullptr, {});

    ASSERT_EQ(open(cd), 0);
    EXPECT_EQ(cdvd.getTrayStatus(), 0);
    EXPECT_EQ(cdvd.ctrlTrayOpen(), 0);
    EXPECT_EQ(cdvd.ctrlTrayClose(), 0);
    ASSERT_EQ(cdvd.readTrack(16, 2), 0);
    uint8_t* pointer = cdvd.getBuffer();
    std::vector<uint8_t> lastRead(pointer - 24, pointer - 24 + 2352);
    cdvd.close();
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
    checkNoImage("after close", pointer, std::vector<uint8_t>(pointer, pointer + 2352));

    // A failed open keeps the disc type of the last image.
    openFails(missing.c_str(), missing);
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
    checkNoImage("after a failed later open", pointer,
                 std::vector<uint8_t>(pointer, pointer + 2352));
    EXPECT_EQ(std::vector<uint8_t>(pointer - 24, pointer - 24 + 2352), lastRead);

    // So does one that comes while a session is open: that session is ended first, and the
    // type stays the one of its image although no image is open any more.
    std::filesystem::path dvd = image("dvd.iso", dvdIsoBytes());
    ASSERT_EQ(open(dvd), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x14);
    openFails(missing.c_str(), missing);
    EXPECT_EQ(cdvd.getDiskType(), 0x14);
    EXPECT_EQ(cdvd.readTrack(16, 2), -1);
    cdvd.close();
    EXPECT_EQ(cdvd.getDiskType(), 0x14);
}

// ---- Sector reads --------------------------------------------------------------------------

struct GeometryCase {
    bool cd;
    size_t row;
};

class DriveGeometry : public Drive, public ::testing::WithParamInterface<GeometryCase> {};

// Every sector of a CD and a DVD ISO stored in each probe geometry, read in a rotation of read
// modes: the raw sector is the stored block at blockofs, zeros before it, the synthesized header
// on a CD, and the host's pointer lies at the mode's offset.
TEST_P(DriveGeometry, ReadsEverySectorInEveryMode) {
    const GeometryCase& c = GetParam();
    const IsoGeometry& g = isoProbeGeometries[c.row];
    std::vector<uint8_t> bytes = isoInGeometry(c.cd ? cdIsoBytes() : dvdIsoBytes(), c.row);
    ASSERT_EQ(open(image("disc.img", bytes)), 0);
    EXPECT_EQ(cdvd.getDiskType(), c.cd ? 0x12 : 0x14);
    const uint32_t blocks = uint32_t((int64_t(bytes.size()) - g.offset) / g.blocksize);
    ASSERT_EQ(blockCount(), blocks);

    constexpr std::array<int32_t, 7> modes = {0, 1, 2, 3, 4, -1, 0x7FFFFFFF};
    const uint8_t* start = nullptr;
    for (uint32_t lsn = 0; lsn < blocks; ++lsn) {
        int32_t mode = modes[lsn % modes.size()];
        int32_t result = cdvd.readTrack(int32_t(lsn), mode);
        const uint8_t* raw = rawSector(mode);
        if (!start)
            start = raw;
        ASSERT_EQ(raw, start) << "lsn " << lsn << " mode " << mode;
        // Block 0 of an image that starts before its file may be refused by the library.
        if (lsn == 0 && g.offset < 0 && result != 0)
            continue;
        ASSERT_EQ(result, 0) << "lsn " << lsn;
        std::vector<uint8_t> expected =
            expectedRawSector(isoStoredBlock(bytes, g, lsn), g.blockofs, lsn, c.cd);
        ASSERT_EQ(std::vector<uint8_t>(raw, raw + expected.size()), expected) << "lsn " << lsn;
    }

    // Negative numbers count from the end once; past the end is an error with the pointer set.
    auto rawOf = [&](int32_t lsn, int32_t mode) {
        EXPECT_EQ(cdvd.readTrack(lsn, mode), 0) << lsn;
        const uint8_t* raw = rawSector(mode);
        return std::vector<uint8_t>(raw, raw + g.blockofs + g.blocksize);
    };
    EXPECT_EQ(rawOf(-1, 0), rawOf(int32_t(blocks - 1), 0));
    EXPECT_EQ(rawOf(-int32_t(blocks) + 16, 2), rawOf(16, 2));
    for (int32_t lsn : {-int32_t(blocks) - 1, int32_t(blocks), int32_t(blocks) + 1, INT32_MIN}) {
        EXPECT_EQ(cdvd.readTrack(lsn, 2), -1) << lsn;
        EXPECT_EQ(cdvd.getBuffer(), start + 24);
    }
}

std::vector<GeometryCase> geometryCases() {
    std::vector<GeometryCase> cases;
    for (bool cd : {true, false})
        for (size_t row = 0; row < std::size(isoProbeGeometries); ++row)
            cases.push_back({cd, row});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryProbeRow, DriveGeometry, ::testing::ValuesIn(geometryCases()),
                         [](const auto& info) {
                             const IsoGeometry& g = isoProbeGeometries[info.param.row];
                             std::string offset = g.offset < 0 ? "minus" + std::to_string(-g.offset)
                                                               : std::to_string(g.offset);
                             return std::string(info.param.cd ? "Cd" : "Dvd") + "_" +
                                    std::to_string(g.blocksize) + "_at_" + offset;
                         });

// An image without an ISO 9660 volume is an audio disc, answered with the CD layout.
TEST_F(Drive, AudioImageIsAnAudioDisc) {
    std::vector<uint8_t> noise(2352 * 40);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 7 + i / 2352);
    ASSERT_EQ(open(image("track.bin", noise)), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0xFD);
    EXPECT_EQ(blockCount(), 40u);
    ASSERT_EQ(cdvd.readTrack(3, 0), 0);
    const uint8_t* raw = cdvd.getBuffer();
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 2352),
              std::vector<uint8_t>(noise.begin() + 3 * 2352, noise.begin() + 4 * 2352));
    std::vector<uint8_t> bytes = toc();
    EXPECT_EQ(bytes[0], 0x41);
    EXPECT_EQ(bytes[2], 0xA0);
}

// ---- Table of contents and sub-Q -----------------------------------------------------------

std::vector<uint8_t> cdToc(uint8_t leadOutMinutes, uint8_t leadOutSeconds) {
    std::vector<uint8_t> bytes(CDVD_TOC_SIZE, 0xAB);
    std::fill(bytes.begin(), bytes.begin() + 1024, 0);
    for (auto [at, value] : std::initializer_list<std::pair<size_t, uint8_t>>{{0, 0x41},
                                                                              {2, 0xA0},
                                                                              {7, 0x01},
                                                                              {12, 0xA1},
                                                                              {17, 0x01},
                                                                              {22, 0xA2},
                                                                              {27, leadOutMinutes},
                                                                              {28, leadOutSeconds},
                                                                              {40, 0x41},
                                                                              {42, 0x01},
                                                                              {48, 0x02}})
        bytes[at] = value;
    return bytes;
}

std::vector<uint8_t> dvdToc(bool dual, uint32_t layer1 = 0) {
    std::vector<uint8_t> bytes(CDVD_TOC_SIZE, 0);
    const uint8_t head[6] = {
        uint8_t(dual ? 0x24 : 0x04), 0x02, 0xF2, 0x00, uint8_t(dual ? 0x41 : 0x86),
        uint8_t(dual ? 0x95 : 0x72)};
    std::memcpy(bytes.data(), head, 6);
    bytes[14] = dual ? 0x60 : 0x00;
    bytes[17] = 0x03;
    if (dual)
        for (int i = 0; i < 4; ++i)
            bytes[20 + i] = uint8_t(layer1 >> (24 - 8 * i));
    return bytes;
}

// The CD table byte for byte: lead-out at blocks + 150 frames, bytes 1024-2047 untouched.
TEST_F(Drive, CdTableOfContents) {
    std::vector<uint8_t> cdBytes = cdIsoBytes();
    ASSERT_EQ(open(image("cd.iso", cdBytes)), 0);
    uint32_t frames = uint32_t(cdBytes.size() / 2048) + 150;
    EXPECT_EQ(toc(), cdToc(bcd(frames / 4500), bcd(frames / 75 % 60)));
    cdvd.close();

    // 300,000 blocks: the lead-out at 300,150 frames is 66:42, its frames byte stays 0.
    writeSparseImage(scratch / "long.iso", 300000ull * 2048, {{16 * 2048, volumeDescriptor(2048)}});
    ASSERT_EQ(open(scratch / "long.iso"), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
    EXPECT_EQ(toc(), cdToc(0x66, 0x42));
}

TEST_F(Drive, SubQRecords) {
    struct Case {
        int32_t lsn;
        std::array<uint8_t, 10> bytes;
    };
    const Case cases[] = {
        {0, {0x14, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00}},
        {16, {0x14, 0x01, 0x01, 0x00, 0x02, 0x16, 0x00, 0x00, 0x04, 0x16}},
        {4350, {0x14, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00}},
        {449849, {0x14, 0x01, 0x01, 0x99, 0x59, 0x74, 0x00, 0xA0, 0x01, 0x74}},
        {449850, {0x14, 0x01, 0x01, 0xA0, 0x00, 0x00, 0x00, 0xA0, 0x02, 0x00}},
        {-150, {0x14, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
        // Below -150 a time reads as 00:00:00; far out the counts wrap, never overflow.
        {-301, {0x14, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {INT32_MIN, {0x14, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 12> record;
        record.fill(0xEE);
        EXPECT_EQ(cdvd.readSubQ(c.lsn, reinterpret_cast<CdvdSubQ*>(record.data())), 0);
        EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 10),
                  std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()))
            << "lsn " << c.lsn;
        EXPECT_EQ(record[10], 0xEE) << "lsn " << c.lsn;
    }
    // INT32_MAX + 150 wraps to a negative count: no overflow, a defined answer.
    CdvdSubQ wrapped{};
    EXPECT_EQ(cdvd.readSubQ(INT32_MAX, &wrapped), 0);
}

TEST_F(Drive, TrackRecordOfTrackZeroIsTheBlockCount) {
    std::vector<uint8_t> cdBytes = cdIsoBytes();
    ASSERT_EQ(open(image("cd.iso", cdBytes)), 0);
    CdvdTrack whole{0, 0xEE};
    EXPECT_EQ(cdvd.getTD(0, &whole), 0);
    EXPECT_EQ(whole.lsn, cdBytes.size() / 2048);
    EXPECT_EQ(whole.type, 0xEE);
}

// DVD images below 0x300000 blocks are single-layer without any search.
TEST_F(Drive, SmallDvdIsSingleLayerWithoutSearch) {
    ASSERT_EQ(open(image("dvd.iso", dvdIsoBytes())), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x14);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(consoleDuring([&] { bytes = toc(); }), "");
    EXPECT_EQ(bytes, dvdToc(false));
    cdvd.close();

    writeSparseImage(
        scratch / "big.iso", 0x2FFFFFull * 2048,
        {{16 * 2048, volumeDescriptor(4096)}, {0x1A0000ull * 2048, volumeDescriptor(4096)}});
    ASSERT_EQ(open(scratch / "big.iso"), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x14);
    EXPECT_EQ(consoleDuring([&] { bytes = toc(); }), "");
    EXPECT_EQ(bytes, dvdToc(false));
}

// A DVD image of `blocks` 2048-byte blocks stored as BZ V2 (blockofs 24): every block zero but
// the volume descriptors at `descriptors` (block 16 and the start of another chunk), as a
// compressed sparse image is. Written directly: one compressed zero chunk, repeated.
void writeSparseBZ2(const std::filesystem::path& path, uint32_t blocks,
                    const std::vector<uint32_t>& descriptors) {
    auto compressed = [](const std::vector<uint8_t>& chunk) {
        std::vector<uint8_t> out(chunk.size() + chunk.size() / 100 + 600);
        unsigned size = unsigned(out.size());
        EXPECT_EQ(
            BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                     reinterpret_cast<char*>(const_cast<uint8_t*>(chunk.data())),
                                     unsigned(chunk.size()), 9, 0, 30),
            BZ_OK);
        out.resize(size);
        return out;
    };
    std::vector<uint8_t> chunk(16 * 2048, 0);
    std::vector<uint8_t> zero = compressed(chunk);
    std::vector<uint8_t> descriptor = volumeDescriptor(4096);
    std::copy(descriptor.begin(), descriptor.end(), chunk.begin());
    std::vector<uint8_t> withDescriptor = compressed(chunk);
    std::vector<uint8_t> data = {'B', 'Z', 'V', '2'}, table;
    for (uint32_t v : {2048u, blocks, 24u})
        for (uint8_t b : le32(v))
            data.push_back(b);
    for (uint32_t k = 0; k < blocks / 16; ++k) {
        bool held = std::count(descriptors.begin(), descriptors.end(), k * 16) != 0;
        const std::vector<uint8_t>& stored = held ? withDescriptor : zero;
        data.insert(data.end(), stored.begin(), stored.end());
        for (uint8_t b : le32(uint32_t(stored.size())))
            table.push_back(b);
    }
    writeImage(path, data);
    writeImage(path.string() + ".table", table);
}

// A dual-layer image whose layer-1 descriptor lies at 0x1A0000: one search, its console lines,
// bytes 20-23 00 1C FF FF, plain or BZ V2 alike. The search leaves the host's sector and the dump
// alone.
TEST_F(Drive, LayerSearchFindsTheSecondVolumeOnce) {
    const uint64_t size = 0x300000ull * 2048;
    writeSparseImage(
        scratch / "dual.iso", size,
        {{16 * 2048, volumeDescriptor(4096)}, {0x1A0000ull * 2048, volumeDescriptor(4096)}});
    writeSparseBZ2(scratch / "dual.BZ2", 0x300000, {16, 0x1A0000});
    storeWrite("BlockDump", dwordValue(1), StoreType::Dword);
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");

    for (const char* name : {"dual.iso", "dual.BZ2"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(open(scratch / name), 0);
        ASSERT_EQ(cdvd.readTrack(16, 2), 0);
        uint8_t* pointer = cdvd.getBuffer();
        std::vector<uint8_t> sector(pointer - 24, pointer - 24 + 2352);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(consoleDuring([&] { bytes = toc(); }),
                  "CDVD: searching for layer1...found at 0x001a0000\n");
        EXPECT_EQ(bytes, dvdToc(true, 0x1CFFFF));
        EXPECT_EQ(bytes[20], 0x00);
        EXPECT_EQ(bytes[21], 0x1C);
        EXPECT_EQ(bytes[22], 0xFF);
        EXPECT_EQ(bytes[23], 0xFF);
        EXPECT_EQ(cdvd.getBuffer(), pointer);
        EXPECT_EQ(std::vector<uint8_t>(pointer - 24, pointer - 24 + 2352), sector);
        EXPECT_EQ(consoleDuring([&] { bytes = toc(); }), "");
        EXPECT_EQ(bytes, dvdToc(true, 0x1CFFFF));
        cdvd.close();
        // One record: block 16 read by the host; the probes are not recorded.
        EXPECT_EQ(std::filesystem::file_size(scratch / "run" / "dual.dump"), 16u + 2052u);
    }
}

// The result belongs to the image it was found in: a close and reopen of that path, even across
// shutdown and init, reuses it without a search; an image of another path is searched anew,
// once, whatever the last result was.
TEST_F(Drive, LayerSearchResultIsKeptPerImage) {
    const uint64_t size = 0x300000ull * 2048;
    writeSparseImage(
        scratch / "dual.iso", size,
        {{16 * 2048, volumeDescriptor(4096)}, {0x1A0000ull * 2048, volumeDescriptor(4096)}});
    writeSparseImage(scratch / "single.iso", size, {{16 * 2048, volumeDescriptor(4096)}});
    const std::string found = "CDVD: searching for layer1...found at 0x001a0000\n";
    const std::string notFound =
        "CDVD: searching for layer1...Couldn't find second layer on dual layer... ignoring\n";
    struct Step {
        const char* image;
        bool reload; // shutdown and init before the open
        const std::string& console;
    };
    const Step steps[] = {
        {"dual.iso", false, found},      {"dual.iso", false, ""},   {"dual.iso", true, ""},
        {"single.iso", false, notFound}, {"single.iso", false, ""}, {"dual.iso", false, found},
        {"single.iso", false, notFound},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << n++ << " " << step.image);
        if (step.reload) {
            cdvd.shutdown();
            cdvd.init();
        }
        ASSERT_EQ(open(scratch / step.image), 0);
        bool dual = std::string(step.image) == "dual.iso";
        std::vector<uint8_t> bytes;
        EXPECT_EQ(consoleDuring([&] { bytes = toc(); }), step.console);
        EXPECT_EQ(bytes, dvdToc(dual, 0x1CFFFF));
        EXPECT_EQ(consoleDuring([&] { bytes = toc(); }), "");
        EXPECT_EQ(bytes, dvdToc(dual, 0x1CFFFF));
        cdvd.close();
    }
}

// The result belongs to the file, not to its name: another dual-layer image copied over the
// path (a new size) or renamed into its place (a new file of the same size) is searched anew;
// the same unchanged file, reopened, is not.
TEST_F(Drive, LayerSearchResultFollowsTheFileNotTheName) {
    const uint64_t size = 0x300000ull * 2048;
    auto dualAt = [&](const std::filesystem::path& path, uint64_t bytes, uint64_t layer1) {
        writeSparseImage(
            path, bytes,
            {{16 * 2048, volumeDescriptor(4096)}, {layer1 * 2048, volumeDescriptor(4096)}});
    };
    auto foundAt = [](const char* block) {
        return std::string("CDVD: searching for layer1...found at 0x") + block + "\n";
    };
    const std::filesystem::path game = scratch / "game.iso";
    struct Step {
        const char* label;
        std::function<void()> replace; // none: the file is left as it is
        std::string console;
        uint32_t layer1Start;
    };
    const Step steps[] = {
        {"first open", [&] { dualAt(game, size, 0x1A0000); }, foundAt("001a0000"), 0x1CFFFF},
        {"unchanged", nullptr, "", 0x1CFFFF},
        {"copied over", [&] { dualAt(game, size + 16 * 2048, 0x1B0000); }, foundAt("001b0000"),
         0x1DFFFF},
        {"unchanged again", nullptr, "", 0x1DFFFF},
        {"renamed into place",
         [&] {
             dualAt(scratch / "other.iso", size + 16 * 2048, 0x1C0000);
             std::filesystem::rename(scratch / "other.iso", game);
         },
         foundAt("001c0000"), 0x1EFFFF},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        if (step.replace)
            step.replace();
        ASSERT_EQ(open(game), 0);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(consoleDuring([&] { bytes = toc(); }), step.console);
        EXPECT_EQ(bytes, dvdToc(true, step.layer1Start));
        cdvd.close();
    }
}

// Without a second descriptor: one search with its "Couldn't find" line, then the single-layer
// table on every call, also when nothing could be probed (an image so large that its first
// probe lies past 0x200000), plain or BZ V2 alike.
TEST_F(Drive, LayerSearchWithoutSecondVolumeFallsBackToSingleLayer) {
    struct Case {
        const char* name;
        uint32_t blocks;
    };
    for (Case c :
         {Case{"exact.iso", 0x300000}, Case{"huge.iso", 0x400040}, Case{"exact.BZ2", 0x300000}}) {
        SCOPED_TRACE(c.name);
        loadFreshDrive();
        if (std::filesystem::path(c.name).extension() == ".BZ2")
            writeSparseBZ2(scratch / c.name, c.blocks, {16});
        else
            writeSparseImage(scratch / c.name, uint64_t(c.blocks) * 2048,
                             {{16 * 2048, volumeDescriptor(4096)}});
        ASSERT_EQ(open(scratch / c.name), 0);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(consoleDuring([&] { bytes = toc(); }),
                  "CDVD: searching for layer1...Couldn't find second layer on dual layer... "
                  "ignoring\n");
        EXPECT_EQ(bytes, dvdToc(false));
        EXPECT_EQ(consoleDuring([&] { bytes = toc(); }), "");
        EXPECT_EQ(bytes, dvdToc(false));
        cdvd.close();
        std::filesystem::remove(scratch / c.name);
    }
}

// ---- Sessions ------------------------------------------------------------------------------

// Which image a session opens: the host's path, else the stored one, else the last session's,
// else the user's pick.
TEST_F(Drive, ImagePathPrecedence) {
    std::filesystem::path cd = image("a/cd.iso", cdIsoBytes());
    std::filesystem::path dvd = image("b/dvd.iso", dvdIsoBytes());
    storeWrite("IsoFile", pathValue(hostPath(dvd)));

    ASSERT_EQ(open(cd), 0); // the host's path wins over the stored one
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
    cdvd.close();
    ASSERT_EQ(open(nullptr), 0); // no path from the host: the stored one
    EXPECT_EQ(cdvd.getDiskType(), 0x14);
    cdvd.close();

    // Empty text from the host sets the stored path aside: the last session's image opens.
    ASSERT_EQ(open(cd), 0);
    cdvd.close();
    ASSERT_EQ(open(""), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
    cdvd.close();

    // With the store empty the last image reopens without asking, until shutdown and init.
    storeWrite("IsoFile", pathValue(""));
    ASSERT_EQ(open(nullptr), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
    cdvd.close();
    cdvd.shutdown();
    cdvd.init();
    // Nothing is picked: the empty path does not open.
    int32_t result = 0;
    UserSeen seen = userDuring([&] { result = cdvd.open(nullptr); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(seen.messages, std::vector<std::string>{"Error loading "});
#ifdef SPINDLE_ON_WINE
    EXPECT_TRUE(seen.chooserShown);
#endif
}

// Empty text from the host, a stored path and no last image: the chooser is shown; when the user
// picks nothing, the stored path opens and the store is left with an empty IsoFile.
TEST_F(Drive, NothingPickedOpensTheStoredPathAndEmptiesIt) {
    std::filesystem::path dvd = image("dvd.iso", dvdIsoBytes());
    storeWrite("IsoFile", pathValue(hostPath(dvd)));
    int32_t result = -1;
    UserSeen seen = userDuring([&] { result = cdvd.open(""); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(seen.messages.empty());
#ifdef SPINDLE_ON_WINE
    EXPECT_TRUE(seen.chooserShown);
#endif
    EXPECT_EQ(cdvd.getDiskType(), 0x14);
    auto stored = storeRead("IsoFile");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 256u);
    EXPECT_EQ((*stored)[0], 0);
}

// A host path of 255 characters is tried; one of 256 is refused before any open is tried, with
// the same box.
TEST_F(Drive, HostPathLongerThan255IsRefused) {
    std::string base = hostPath(scratch / "");
    std::string fits = base + std::string(255 - base.size(), 'f');
    std::string tooLong = base + std::string(256 - base.size(), 'l');
    std::string console = consoleDuring([&] { openFails(fits.c_str(), fits); });
    EXPECT_NE(console.find("Error loading " + fits + "\n"), std::string::npos) << console;
    console = consoleDuring([&] { openFails(tooLong.c_str(), tooLong); });
    EXPECT_EQ(console.find("Error loading"), std::string::npos) << console;
    EXPECT_EQ(cdvd.readTrack(16, 0), -1);
}

// A second open without a close first releases the earlier session's image, so the same image
// opens again; CDVDtest fails while a session holds the image (no sharing) and succeeds after.
TEST_F(Drive, SecondOpenReleasesTheFirstAndTestSeesSharing) {
    std::filesystem::path cd = image("cd.iso", cdIsoBytes());
    std::filesystem::path dvd = image("dvd.iso", dvdIsoBytes());
    EXPECT_EQ(cdvd.test(), 0); // empty IsoFile
    ASSERT_EQ(open(cd), 0);
    EXPECT_NE(consoleDuring([&] {
                  EXPECT_EQ(cdvd.test(), -1);
              }).find("Error loading " + hostPath(cd) + "\n"),
              std::string::npos);
    ASSERT_EQ(cdvd.readTrack(16, 2), 0); // the session still reads
    EXPECT_EQ(std::memcmp(cdvd.getBuffer() + 1, "CD001", 5), 0);
    ASSERT_EQ(open(cd), 0);
    ASSERT_EQ(cdvd.readTrack(16, 2), 0);
    ASSERT_EQ(open(dvd), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x14);
    // The first image is free again.
    PlatformFile* file = fileOpenRead(hostPath(cd).c_str());
    EXPECT_NE(file, nullptr);
    fileClose(file);
    cdvd.close();
    EXPECT_EQ(cdvd.test(), 0);

    std::string missing = hostPath(scratch / "missing.iso");
    openFails(missing.c_str(), missing);
    EXPECT_EQ(cdvd.test(), -1);
}

// ---- Compressed forms ----------------------------------------------------------------------

// An image of a fixture (`plain`: the CD's or the DVD's 2048-byte ISO) in one of the forms the
// drive serves, written under `folder` as `name`; its path.
struct ServedForm {
    std::string what;
    std::function<std::filesystem::path(const std::filesystem::path& folder, bool cd,
                                        const std::vector<uint8_t>& plain)>
        make;
    bool indexBeside = false; // the first open builds an index file beside the image (gzip)
};

// A CSO or ZSO image of `plain` with blocks of `blockBytes`, written by the image library as the
// tool writes it.
std::filesystem::path writtenByLibrary(const std::filesystem::path& folder,
                                       const std::vector<uint8_t>& plain, uint32_t flag,
                                       uint32_t blockBytes) {
    std::filesystem::path source = (folder / "plain.iso").make_preferred();
    writeImage(source, plain);
    std::filesystem::path path = (folder / "disc.img").make_preferred();
    IsoImage* from = isoOpen(hostPath(source).c_str());
    EXPECT_NE(from, nullptr);
    if (!from)
        return path;
    IsoWriteOptions options;
    options.blockBytes = blockBytes;
    IsoImage* to = isoCreate(hostPath(path).c_str(), flag, 0, &options);
    EXPECT_NE(to, nullptr);
    if (to) {
        EXPECT_EQ(isoSetGeometry(to, from->blockofs, from->blocksize, from->blocks), 0);
        EXPECT_EQ(isoCopyBlocks(from, to, nullptr, nullptr), IsoCopyResult::Done);
        EXPECT_EQ(isoFinish(to), 0);
        isoRelease(to);
    }
    isoRelease(from);
    return path;
}

// Every form the drive serves besides the plain one: CSO, CSO v2 and ZSO written by the library
// with 2048-byte and 16 KiB blocks; DAX laid out as maxcso writes it (version 0, every frame a
// zlib stream, the last one padded to a whole frame), of version 1 with areas stored whole, and
// with a last stream of the image's bytes alone; gzip of one member, of independent blocks as
// pigz -i writes them, and of several members; the CHD fixtures chdman wrote at build time (a
// CD of cd.iso, a raw CHD of dvd.iso).
std::vector<ServedForm> servedForms() {
    std::vector<ServedForm> rows;
    for (uint32_t flag : {IMGF_CSO, IMGF_CSO2, IMGF_ZSO})
        for (uint32_t blockBytes : {2048u, 16384u})
            rows.push_back({std::string(flag == IMGF_CSO    ? "CSO "
                                        : flag == IMGF_CSO2 ? "CSO v2 "
                                                            : "ZSO ") +
                                std::to_string(blockBytes),
                            [flag, blockBytes](const std::filesystem::path& folder, bool,
                                               const std::vector<uint8_t>& plain) {
                                return writtenByLibrary(folder, plain, flag, blockBytes);
                            }});
    const std::pair<const char*, DaxLayout> daxLayouts[] = {
        {"DAX as maxcso writes it", {}},
        {"DAX with areas stored whole", {1, {{0, 2}, {5, 1}, {140, 9}}, true}},
        {"DAX with its last frame unpadded", {0, {}, false}},
    };
    for (const auto& [what, shape] : daxLayouts)
        rows.push_back({what, [layout = shape](const std::filesystem::path& folder, bool,
                                               const std::vector<uint8_t>& plain) {
                            std::filesystem::path path = (folder / "disc.dax").make_preferred();
                            writeImage(path, daxImageBytes(plain, layout));
                            return path;
                        }});
    const std::pair<const char*, GzipMaker> gzipMakers[] = {
        {"gzip of one member", GzipMaker::OneMember},
        {"gzip of independent blocks", GzipMaker::Independent},
        {"gzip of several members", GzipMaker::Members},
    };
    for (const auto& [what, how] : gzipMakers)
        rows.push_back({what,
                        [maker = how](const std::filesystem::path& folder, bool,
                                      const std::vector<uint8_t>& plain) {
                            std::filesystem::path path = (folder / "disc.iso.gz").make_preferred();
                            writeImage(path, gzipOf(plain, maker));
                            std::filesystem::remove(path.string() + ".index");
                            return path;
                        },
                        true});
#ifdef SPINDLE_WITH_CHD
    rows.push_back({"CHD written by chdman",
                    [](const std::filesystem::path& folder, bool cd, const std::vector<uint8_t>&) {
                        std::filesystem::path path = (folder / "disc.chd").make_preferred();
                        writeImage(path, readFileBytes(isoFixturePath(cd ? "cd.chd" : "dvd.chd")));
                        return path;
                    }});
#endif
    return rows;
}

// Each form's image of each fixture serves every sector in a rotation of read modes as the
// plain image does, and nothing past its last block; one session opens them one after another.
TEST_F(Drive, ServesEveryCompressedForm) {
    constexpr std::array<int32_t, 5> modes = {0, 1, 2, 3, 4};
    const IsoGeometry& g = isoProbeGeometries[0];
    for (const ServedForm& row : servedForms())
        for (bool cd : {true, false}) {
            SCOPED_TRACE(std::string(cd ? "CD, " : "DVD, ") + row.what);
            std::vector<uint8_t> plain = cd ? cdIsoBytes() : dvdIsoBytes();
            std::filesystem::path path = row.make(scratch, cd, plain);
            ASSERT_EQ(open(path), 0);
            if (row.indexBeside) {
                EXPECT_TRUE(std::filesystem::exists(path.string() + ".index"));
            }
            EXPECT_EQ(cdvd.getDiskType(), cd ? 0x12 : 0x14);
            const uint32_t blocks = uint32_t(plain.size() / 2048);
            ASSERT_EQ(blockCount(), blocks);
            for (uint32_t lsn = 0; lsn < blocks; ++lsn) {
                int32_t mode = modes[lsn % modes.size()];
                ASSERT_EQ(cdvd.readTrack(int32_t(lsn), mode), 0) << "lsn " << lsn;
                const uint8_t* raw = rawSector(mode);
                std::vector<uint8_t> expected =
                    expectedRawSector(isoStoredBlock(plain, g, lsn), g.blockofs, lsn, cd);
                ASSERT_EQ(std::vector<uint8_t>(raw, raw + expected.size()), expected)
                    << "lsn " << lsn;
            }
            EXPECT_EQ(cdvd.readTrack(int32_t(blocks), 2), -1);
            cdvd.close();
        }
}

// ---- Block dump ----------------------------------------------------------------------------

// With BlockDump on, the dump is named after the image's last component without its extension,
// lands in the process's current folder, carries the image's geometry, and records every block
// read successfully, repeats included, under the adjusted number.
TEST_F(Drive, BlockDumpRecordsEveryBlockRead) {
    struct Case {
        const char* image;
        size_t row;
        const char* dump;
    };
    const Case cases[] = {
        {"games/Some.Game.iso", 0, "Some.Game.dump"},
        {"dir.v1/Game", 2, "Game.dump"},
        {"x/a.b.c.bin", 8, "a.b.c.dump"},
    };
    storeWrite("BlockDump", dwordValue(1), StoreType::Dword);
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    std::vector<uint8_t> cdBytes = cdIsoBytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const IsoGeometry& g = isoProbeGeometries[c.row];
        std::vector<uint8_t> bytes = isoInGeometry(cdBytes, c.row);
        std::filesystem::path path = image(c.image, bytes);
        ASSERT_EQ(open(path), 0);
        uint32_t blocks = blockCount();
        EXPECT_FALSE(std::filesystem::exists(path.parent_path() / c.dump));
        for (int32_t lsn : {16, 16, 17, int32_t(blocks), -1, -int32_t(blocks) - 1})
            cdvd.readTrack(lsn, 2);
        cdvd.close();

        std::vector<uint8_t> expected = {'B', 'D', 'V', '2'};
        for (uint32_t v : {g.blocksize, blocks, g.blockofs})
            for (uint8_t b : le32(v))
                expected.push_back(b);
        for (uint32_t lsn : {16u, 16u, 17u, blocks - 1}) {
            for (uint8_t b : le32(lsn))
                expected.push_back(b);
            std::vector<uint8_t> stored = isoStoredBlock(bytes, g, lsn);
            // The dump holds the stored bytes as the host received them: on a CD with the
            // synthesized header where the geometry keeps the header (blockofs 0).
            std::vector<uint8_t> raw = expectedRawSector(stored, g.blockofs, lsn, true);
            expected.insert(expected.end(), raw.begin() + g.blockofs, raw.end());
        }
        EXPECT_EQ(readFileBytes(scratch / "run" / c.dump), expected);
    }
}

// A dump the drive recorded serves as a disc image itself: the blocks it holds read back as the
// host first received them, a block it never recorded fails.
TEST_F(Drive, RecordedDumpServesItsBlocks) {
    storeWrite("BlockDump", dwordValue(1), StoreType::Dword);
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    std::filesystem::path cd = image("cd.iso", cdIsoBytes());
    ASSERT_EQ(open(cd), 0);
    std::vector<std::vector<uint8_t>> received;
    for (int32_t lsn : {16, 17, 40}) {
        ASSERT_EQ(cdvd.readTrack(lsn, 0), 0);
        received.emplace_back(cdvd.getBuffer(), cdvd.getBuffer() + 2072);
    }
    cdvd.close();

    storeWrite("BlockDump", dwordValue(0), StoreType::Dword);
    ASSERT_EQ(open("cd.dump"), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
    EXPECT_EQ(blockCount(), cdIsoBytes().size() / 2048);
    size_t i = 0;
    for (int32_t lsn : {16, 17, 40}) {
        ASSERT_EQ(cdvd.readTrack(lsn, 0), 0) << lsn;
        EXPECT_EQ(std::vector<uint8_t>(cdvd.getBuffer(), cdvd.getBuffer() + 2072), received[i++])
            << lsn;
    }
    std::string console = consoleDuring([&] { EXPECT_EQ(cdvd.readTrack(18, 0), -1); });
    EXPECT_NE(console.find("block 18 not found in dump\n"), std::string::npos) << console;
}

// A dump that cannot be created (its name is the image the session holds) or whose name does not
// fit leaves the session running without one.
TEST_F(Drive, SessionGoesOnWithoutADumpItCannotHave) {
    storeWrite("BlockDump", dwordValue(1), StoreType::Dword);
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    std::vector<uint8_t> cdBytes = cdIsoBytes();
    writeImage(scratch / "run" / "Game.dump", cdBytes);
    ASSERT_EQ(open("Game.dump"), 0);
    ASSERT_EQ(cdvd.readTrack(16, 2), 0);
    EXPECT_EQ(std::memcmp(cdvd.getBuffer() + 1, "CD001", 5), 0);
    cdvd.close();
    EXPECT_EQ(readFileBytes(scratch / "run" / "Game.dump"), cdBytes);

    // 251 characters and no extension: with ".dump" the name needs 257 bytes.
    std::string name(251, 'n');
    writeImage(scratch / "run" / name, cdBytes);
    std::string console = consoleDuring([&] { ASSERT_EQ(open(name.c_str()), 0); });
    EXPECT_NE(console.find("block dump name too long: " + name + "\n"), std::string::npos);
    ASSERT_EQ(cdvd.readTrack(16, 2), 0);
    cdvd.close();
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch / "run"))
        files += entry.path().extension() == ".dump" ? 1 : 0;
    EXPECT_EQ(files, 1u); // Game.dump alone
}

// The dump's name is a symbolic link (here to the image the session reads): refused with a
// line, the linked file untouched, the session goes on without a dump. Links are not made
// under Wine here.
TEST_F(Drive, DumpNameThatIsALinkIsRefused) {
#ifdef SPINDLE_ON_WINE
    GTEST_SKIP() << "symbolic links are a native matter";
#else
    storeWrite("BlockDump", dwordValue(1), StoreType::Dword);
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    std::vector<uint8_t> cdBytes = cdIsoBytes();
    std::filesystem::path cd = image("cd.iso", cdBytes);
    std::filesystem::create_symlink(cd, scratch / "run" / "cd.dump");
    std::string console = consoleDuring([&] { ASSERT_EQ(open(cd), 0); });
    EXPECT_NE(console.find("block dump cd.dump is a link: no block dump this session\n"),
              std::string::npos)
        << console;
    ASSERT_EQ(cdvd.readTrack(16, 2), 0);
    EXPECT_EQ(std::memcmp(cdvd.getBuffer() + 1, "CD001", 5), 0);
    cdvd.close();
    EXPECT_EQ(readFileBytes(cd), cdBytes);
    EXPECT_TRUE(std::filesystem::is_symlink(scratch / "run" / "cd.dump"));
#endif
}

#ifndef SPINDLE_ON_WINE
// A FIFO as the image: the open fails at once with its message; as the dump's name: the dump is
// refused at once and the session goes on without one.
TEST_F(Drive, FifoIsNeitherImageNorDump) {
    std::filesystem::path fifo = makeFifo(scratch / "pipe.iso");
    returnsPromptly(fifo, [&] { openFails(fifo.c_str(), fifo.string()); });

    storeWrite("BlockDump", dwordValue(1), StoreType::Dword);
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    std::filesystem::path cd = image("cd.iso", cdIsoBytes());
    std::filesystem::path dump = makeFifo(scratch / "run" / "cd.dump");
    int32_t result = -99;
    std::string console;
    returnsPromptly(dump, [&] { console = consoleDuring([&] { result = open(cd); }); });
    EXPECT_EQ(result, 0);
    EXPECT_NE(console.find("Error loading cd.dump\n"), std::string::npos) << console;
    EXPECT_EQ(cdvd.readTrack(16, 2), 0);
    cdvd.close();
    EXPECT_TRUE(std::filesystem::is_fifo(dump));
}
#endif

#ifndef SPINDLE_ON_WINE
// A FIFO in the settings store, in a value's place or in the place of the temporary file a save
// writes: CDVDopen neither waits on it nor reads it as a value. The value is missing, so the
// setting keeps what it had (an empty IsoFile, BlockDump 0), and a save puts a regular file in
// place of the temporary name.
TEST_F(Drive, FifoInTheSettingsStoreDoesNotBlockTheOpen) {
    std::filesystem::path cd = image("cd.iso", cdIsoBytes());
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    struct Case {
        const char* fifo;
        bool storedPath; // else an empty IsoFile: the chooser runs and the settings are saved
        int32_t result;
        bool dump;
    };
    const Case cases[] = {
        {"IsoFile", true, -1, false},
        {"BlockDump", true, 0, false},
        {"CurrentWorkingFolder", true, 0, true},
        {"IsoFile.new", false, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fifo);
        loadFreshDrive();
        storeClear();
        storeWrite("IsoFile", pathValue(c.storedPath ? hostPath(cd) : ""));
        storeWrite("CurrentWorkingFolder", pathValue(""));
        storeWrite("BlockDump", dwordValue(1), StoreType::Dword);
        std::filesystem::path fifo = storeFolder() / c.fifo;
        std::filesystem::remove(fifo);
        makeFifo(fifo);
        int32_t result = -99;
        returnsPromptly(fifo, [&] { consoleDuring([&] { result = cdvd.open(nullptr); }); });
        EXPECT_EQ(result, c.result);
        if (result == 0) {
            EXPECT_EQ(cdvd.readTrack(16, 2), 0);
        }
        cdvd.close();
        EXPECT_EQ(std::filesystem::exists(scratch / "run" / "cd.dump"), c.dump);
        std::filesystem::remove(scratch / "run" / "cd.dump");
        if (!c.storedPath) {
            // The save replaced what lay under the temporary name and put the value in place.
            EXPECT_FALSE(std::filesystem::exists(storeFolder() / "IsoFile.new"));
            EXPECT_EQ(storeRead("IsoFile"), std::vector<uint8_t>(256, 0));
        }
    }
}
#endif

// ---- Settings store ------------------------------------------------------------------------

// The first load for a user without the key creates it with the settings in memory: empty paths
// and BlockDump 0, as 256-byte binary values and a 32-bit value.
TEST_F(Drive, FirstLoadCreatesTheKey) {
    std::filesystem::path cd = image("cd.iso", cdIsoBytes());
    ASSERT_FALSE(storeKeyExists());
    ASSERT_EQ(open(cd), 0);
    ASSERT_TRUE(storeKeyExists());
    StoreType type = StoreType::Dword;
    EXPECT_EQ(storeRead("IsoFile", &type), std::vector<uint8_t>(256, 0));
#ifdef SPINDLE_ON_WINE
    EXPECT_EQ(type, StoreType::Binary);
#endif
    EXPECT_EQ(storeRead("CurrentWorkingFolder", &type), std::vector<uint8_t>(256, 0));
    type = StoreType::Binary;
    EXPECT_EQ(storeRead("BlockDump", &type), dwordValue(0));
#ifdef SPINDLE_ON_WINE
    EXPECT_EQ(type, StoreType::Dword);
#endif
    // The host's path is not written back at open or close.
    cdvd.close();
    EXPECT_EQ(storeRead("IsoFile"), std::vector<uint8_t>(256, 0));
}

// Load and save keep whole buffers: after a session start that saves (empty host path, nothing
// picked), every stored byte is back, bytes after the NUL included, IsoFile's first byte zero.
TEST_F(Drive, SettingsRoundTripByteForByte) {
    std::vector<uint8_t> isoFile = pathValue(hostPath(scratch / "missing.iso"));
    std::vector<uint8_t> folder = pathValue(hostPath(scratch));
    for (size_t i = 200; i < 256; ++i) {
        isoFile[i] = uint8_t(i);
        folder[i] = uint8_t(255 - i);
    }
    storeWrite("IsoFile", isoFile);
    storeWrite("CurrentWorkingFolder", folder);
    storeWrite("BlockDump", dwordValue(0x12345678), StoreType::Dword);
    openFails("", hostPath(scratch / "missing.iso"));

    isoFile[0] = 0;
    StoreType type = StoreType::Dword;
    EXPECT_EQ(storeRead("IsoFile", &type), isoFile);
#ifdef SPINDLE_ON_WINE
    EXPECT_EQ(type, StoreType::Binary);
#endif
    EXPECT_EQ(storeRead("CurrentWorkingFolder"), folder);
    EXPECT_EQ(storeRead("BlockDump", &type), dwordValue(0x12345678));
#ifdef SPINDLE_ON_WINE
    EXPECT_EQ(type, StoreType::Dword);
#endif
}

// Stored values that do not fit their setting are ignored; the stored type is not looked at.
TEST_F(Drive, StoredValuesAreCheckedAgainstTheirBuffers) {
    std::filesystem::path cd = image("cd.iso", cdIsoBytes());
    std::string path = hostPath(cd);
    std::vector<uint8_t> exact(path.begin(), path.end());
    exact.push_back(0);
    std::vector<uint8_t> tooLong = pathValue(path);
    tooLong.resize(300, 0);
    std::vector<uint8_t> noNul(256, 'x');

    struct Case {
        const char* what;
        std::vector<uint8_t> isoFile;
        bool opens;
    };
    const Case cases[] = {
        {"shorter than 256 bytes", exact, true},
        {"longer than 256 bytes", tooLong, false},
        {"no NUL in 256 bytes", noNul, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loadFreshDrive();
        storeClear();
        storeWrite("IsoFile", c.isoFile);
        if (c.opens) {
            ASSERT_EQ(open(nullptr), 0);
            EXPECT_EQ(cdvd.getDiskType(), 0x12);
        } else {
            openFails(nullptr, "");
        }
        cdvd.close();
    }

    // BlockDump of any type is read when it is 4 bytes long, and ignored otherwise.
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    struct DumpCase {
        std::vector<uint8_t> value;
        StoreType type;
        bool dumps;
    };
    const DumpCase dumpCases[] = {
        {{1, 0, 0, 0}, StoreType::Binary, true},
        {{1, 0}, StoreType::Binary, false},
        {{1, 0, 0, 0, 0, 0}, StoreType::Binary, false},
    };
    for (const DumpCase& c : dumpCases) {
        loadFreshDrive();
        std::filesystem::remove(scratch / "run" / "cd.dump");
        storeClear();
        storeWrite("BlockDump", c.value, c.type);
        ASSERT_EQ(open(cd), 0);
        cdvd.close();
        EXPECT_EQ(std::filesystem::exists(scratch / "run" / "cd.dump"), c.dumps)
            << c.value.size() << " bytes";
    }
}

// A key without BlockDump leaves the setting at its value in memory.
TEST_F(Drive, MissingBlockDumpKeepsTheValueInMemory) {
    std::filesystem::path cd = image("cd.iso", cdIsoBytes());
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    storeWrite("BlockDump", dwordValue(1), StoreType::Dword);
    ASSERT_EQ(open(cd), 0);
    cdvd.close();
    ASSERT_TRUE(std::filesystem::remove(scratch / "run" / "cd.dump"));
    storeRemove("BlockDump");
    ASSERT_EQ(open(cd), 0);
    cdvd.close();
    EXPECT_TRUE(std::filesystem::exists(scratch / "run" / "cd.dump"));
}

#ifndef SPINDLE_ON_WINE
// Natively the store is a folder mirroring the key path under $XDG_CONFIG_HOME, or ~/.config
// when that is unset or not an absolute path.
TEST_F(Drive, NativeStoreLivesUnderTheConfigFolder) {
    std::filesystem::path cd = image("cd.iso", cdIsoBytes());
    std::filesystem::path home = scratch / "home";
    std::filesystem::create_directories(home);
    const char* savedHome = std::getenv("HOME");
    std::string previousHome = savedHome ? savedHome : "";
    setenv("HOME", home.c_str(), 1);
    for (const char* config : {static_cast<const char*>(nullptr), "relative/config"}) {
        SCOPED_TRACE(config ? config : "unset");
        if (config)
            setenv("XDG_CONFIG_HOME", config, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(home / ".config");
        ASSERT_EQ(open(cd), 0);
        cdvd.close();
        std::filesystem::path key =
            home / ".config" / "Software" / "EMUPplugin" / "CDVD" / "Spindle";
        EXPECT_EQ(std::filesystem::file_size(key / "IsoFile"), 256u);
        EXPECT_EQ(std::filesystem::file_size(key / "CurrentWorkingFolder"), 256u);
        EXPECT_EQ(readFileBytes(key / "BlockDump"), dwordValue(0));
    }
    setenv("HOME", previousHome.c_str(), 1);
    storeUse(scratch);
}
#endif

#ifdef SPINDLE_ON_WINE
// ---- Windows: exports by ordinal, the image chooser -----------------------------------------

TEST_F(Drive, ExportsSitAtTheirOrdinals) {
    for (const DriveExportName& e : driveExportNames) {
        void* byOrdinal = libraryOrdinal(drive->library, e.ordinal);
        EXPECT_NE(byOrdinal, nullptr) << e.name;
        EXPECT_EQ(byOrdinal, librarySymbol(drive->library, e.name)) << e.name;
    }
    // Configure (19) and about (21) belong to the configuration dialog; nothing lies past 21.
    EXPECT_EQ(libraryOrdinal(drive->library, 19), librarySymbol(drive->library, "CDVDconfigure"));
    EXPECT_EQ(libraryOrdinal(drive->library, 21), librarySymbol(drive->library, "CDVDabout"));
    EXPECT_EQ(libraryOrdinal(drive->library, 22), nullptr);
}

// No path known: the chooser opens in CurrentWorkingFolder; the user browses to another folder
// and picks an image there. It opens, the store keeps an empty IsoFile and the picked folder,
// and the process's folder is restored.
TEST_F(Drive, ChooserPickOpensTheImage) {
    std::filesystem::path cd = image("picked/cd.iso", cdIsoBytes());
    std::filesystem::create_directories(scratch / "start");
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    char before[MAX_PATH];
    GetCurrentDirectoryA(sizeof before, before);
    storeWrite("CurrentWorkingFolder", pathValue(hostPath(scratch / "start")));

    int32_t result = -1;
    UserSeen seen = userDuring([&] { result = cdvd.open(nullptr); }, {true, hostPath(cd)});
    EXPECT_TRUE(seen.chooserShown);
    EXPECT_EQ(seen.folderAtChooser, hostPath(scratch / "start"));
    EXPECT_TRUE(seen.messages.empty());
    ASSERT_EQ(result, 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
    char after[MAX_PATH];
    GetCurrentDirectoryA(sizeof after, after);
    EXPECT_STREQ(after, before);

    auto isoFile = storeRead("IsoFile");
    ASSERT_TRUE(isoFile);
    ASSERT_EQ(isoFile->size(), 256u);
    EXPECT_EQ((*isoFile)[0], 0);
    // The bytes behind the cleared first byte are the pick's.
    std::string picked = hostPath(cd);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(isoFile->data()) + 1), picked.substr(1));
    auto folder = storeRead("CurrentWorkingFolder");
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(folder->data())),
              hostPath(scratch / "picked"));

    // The pick is the session's image: it reopens without asking.
    cdvd.close();
    ASSERT_EQ(open(nullptr), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
}

// Cancel: nothing changes but IsoFile, the empty path does not open, the folder is restored.
TEST_F(Drive, ChooserCancelOpensNothing) {
    std::filesystem::create_directories(scratch / "start");
    std::filesystem::create_directories(scratch / "run");
    CurrentDirectory inRun(scratch / "run");
    char before[MAX_PATH];
    GetCurrentDirectoryA(sizeof before, before);
    storeWrite("CurrentWorkingFolder", pathValue(hostPath(scratch / "start")));
    EXPECT_TRUE(openFails(nullptr, "").chooserShown);
    char after[MAX_PATH];
    GetCurrentDirectoryA(sizeof after, after);
    EXPECT_STREQ(after, before);
    EXPECT_EQ(storeRead("CurrentWorkingFolder"), pathValue(hostPath(scratch / "start")));
    EXPECT_EQ(storeRead("IsoFile"), pathValue(""));
}
#endif
} // namespace
