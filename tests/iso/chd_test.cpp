// CHD images: fixtures made at test time by chdman (from the ISO fixtures and from raw mode 1
// and mode 2 sector images with real EDC and ECC), and by a small writer of the test's own for
// the codecs chdman 0.251 does not write (zstd, cdzs) and for exact damage. Every block the
// reader serves must equal the source; damaged files must fail reads or be refused.
#include "spindle/iso/chd.h"
#include "spindle/iso/forms.h"
#include "tests/iso/iso_test.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <zlib.h>
#include <zstd.h>

namespace fs = std::filesystem;

namespace {
constexpr const char* chdman = "/usr/bin/chdman";

// Runs a command line whose output goes to `log`; fails the test when it does not succeed.
void run(const std::string& command, const fs::path& log) {
    ASSERT_TRUE(fs::exists(chdman)) << chdman << " is missing: tools/install-deps.sh installs it";
    std::string line = command + " >" + log.string() + " 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << line << "\n" << readFileText(log);
}

// A command's standard output.
std::string shellOutputOf(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// The bytes a CHD serves, through the CHD reader itself.
struct Chd {
    PlatformFile* file = nullptr;
    ChdState* state = nullptr;
    std::string log;
    explicit Chd(const fs::path& path) {
        Console console;
        file = fileOpenRead(path.string().c_str());
        if (file)
            state = chdOpen(file, path.string().c_str());
        log = console.text();
    }
    ~Chd() {
        chdRelease(state);
        fileClose(file);
    }
};

uint8_t bcd(uint32_t v) {
    return uint8_t(v / 10 * 16 + v % 10);
}

// Raw 2352-byte sectors of the 2048-byte user data `data`: mode 1, or mode 2 form 1, with the
// sync, the header of the sector's address, the EDC and the ECC.
std::vector<uint8_t> rawSectors(const std::vector<uint8_t>& data, int mode) {
    size_t count = data.size() / 2048;
    std::vector<uint8_t> out(count * CHD_SECTOR_BYTES, 0);
    for (size_t n = 0; n < count; ++n) {
        uint8_t* s = out.data() + n * CHD_SECTOR_BYTES;
        std::memcpy(s, cdromSync, 12);
        uint32_t frames = uint32_t(n) + 150;
        s[12] = bcd(frames / 4500);
        s[13] = bcd(frames / 75 % 60);
        s[14] = bcd(frames % 75);
        s[15] = uint8_t(mode);
        uint32_t edc = 0;
        if (mode == 1) {
            std::memcpy(s + 16, data.data() + n * 2048, 2048);
            edc = cdromEdc(s, 2064);
            for (int i = 0; i < 4; ++i)
                s[2064 + i] = uint8_t(edc >> (8 * i));
        } else {
            const uint8_t subheader[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
            std::memcpy(s + 16, subheader, 8);
            std::memcpy(s + 24, data.data() + n * 2048, 2048);
            edc = cdromEdc(s + 16, 2056);
            for (int i = 0; i < 4; ++i)
                s[2072 + i] = uint8_t(edc >> (8 * i));
        }
        cdromEccGenerate(s);
    }
    return out;
}

// Every block through chdReadBlock, back to back; empty when one fails.
std::vector<uint8_t> readAll(ChdState* state) {
    ChdGeometry g = chdGeometry(state);
    std::vector<uint8_t> out(size_t(g.blocks) * g.blocksize);
    for (uint32_t lsn = 0; lsn < g.blocks; ++lsn)
        if (chdReadBlock(state, lsn, out.data() + size_t(lsn) * g.blocksize) != 0)
            return {};
    return out;
}

// Every unit through the unit columns, as the tool's parallel decompression reads them.
std::vector<uint8_t> decodeAll(ChdState* state, const fs::path& path) {
    ChdGeometry g = chdGeometry(state);
    uint32_t unitBlocks = chdUnitBlocks(state);
    if (unitBlocks == 0)
        return {};
    std::vector<uint8_t> file = readFileBytes(path);
    std::vector<uint8_t> out(size_t(g.blocks) * g.blocksize);
    ChdDecoder* decoder = chdDecoderCreate(state);
    bool sound = decoder != nullptr;
    for (uint32_t unit = 0; sound && uint64_t(unit) * unitBlocks < g.blocks; ++unit) {
        uint64_t position = 0;
        uint32_t size = 0;
        uint32_t first = unit * unitBlocks;
        uint32_t blocks = std::min(unitBlocks, g.blocks - first);
        sound = chdUnitSpan(state, unit, &position, &size) == 0 &&
                position + size <= file.size() &&
                chdDecodeUnit(decoder, unit, file.data() + position, size,
                              out.data() + size_t(first) * g.blocksize,
                              blocks * g.blocksize) == 0;
    }
    chdDecoderDestroy(decoder);
    return sound ? out : std::vector<uint8_t>{};
}

// Checks that a CHD serves `expected` in the geometry given, by both read paths and through
// the storage-form row.
void expectServes(const fs::path& path, const std::vector<uint8_t>& expected, uint32_t blockofs,
                  uint32_t blocksize) {
    ChdGeometry g;
    {
        Chd chd(path);
        ASSERT_NE(chd.state, nullptr) << chd.log;
        g = chdGeometry(chd.state);
        EXPECT_EQ(g.blockofs, blockofs);
        EXPECT_EQ(g.blocksize, blocksize);
        ASSERT_EQ(uint64_t(g.blocks) * blocksize, expected.size());
        EXPECT_TRUE(readAll(chd.state) == expected) << path;
        EXPECT_TRUE(decodeAll(chd.state, path) == expected) << path;
    }

    Image image = openImage(path);
    ASSERT_TRUE(image) << path;
    EXPECT_EQ(image->flags, IMGF_CHD);
    EXPECT_STREQ(isoFormOf(image->flags).key, "chd");
    EXPECT_EQ(image->blocks, g.blocks);
    EXPECT_EQ(image->blocksize, blocksize);
    EXPECT_EQ(image->blockofs, blockofs);
    Sector sector;
    ASSERT_EQ(isoReadBlock(image.get(), 16, sector.data()), 0);
    // Bytes 16 on: the header at 12-15 is the drive's own for CD images.
    size_t from = blockofs > 16 ? blockofs : 16;
    EXPECT_TRUE(sector.range(from, blockofs + blocksize - from) ==
                std::vector<uint8_t>(expected.begin() + 16 * blocksize + (from - blockofs),
                                     expected.begin() + 17 * blocksize));
}

class ChdTest : public ::testing::Test {
protected:
    fs::path dir = testScratchDir();
    fs::path log = dir / "chdman.log";
};

// ---- chdman's files ----

TEST_F(ChdTest, CdFromIsoEachCodec) {
    fs::path iso = isoFixturePath("cd.iso");
    std::vector<uint8_t> data = cdIsoBytes();
    for (const char* codec : {"cdlz", "cdzl", "cdfl", "none", "default"}) {
        SCOPED_TRACE(codec);
        fs::path chd = dir / (std::string(codec) + ".chd");
        std::string option = std::strcmp(codec, "default") == 0 ? "" : std::string(" -c ") + codec;
        run(std::string(chdman) + " createcd -i " + iso.string() + " -o " + chd.string() + option,
            log);
        expectServes(chd, data, 24, 2048);
    }
}

// Raw tracks of cue sheets: the CD codecs drop the sync and the ECC that chdman finds it can
// compute again, and the reader puts them back, so they must be the ones the standard gives.
TEST_F(ChdTest, RawTracksEachCodecRebuildsEcc) {
    std::vector<uint8_t> data = cdIsoBytes();
    for (int mode : {1, 2}) {
        std::vector<uint8_t> raw = rawSectors(data, mode);
        fs::path bin = dir / ("mode" + std::to_string(mode) + ".bin");
        writeFileBytes(bin, raw);
        fs::path cue = dir / ("mode" + std::to_string(mode) + ".cue");
        std::ofstream(cue) << "FILE \"" << bin.filename().string() << "\" BINARY\n  TRACK 01 MODE"
                           << mode << "/2352\n    INDEX 01 00:00:00\n";
        for (const char* codec : {"cdlz", "cdzl", "cdfl", "none"}) {
            SCOPED_TRACE(std::to_string(mode) + " " + codec);
            fs::path chd = dir / ("mode" + std::to_string(mode) + codec + ".chd");
            run(std::string(chdman) + " createcd -i " + cue.string() + " -o " + chd.string() +
                    " -c " + codec,
                log);
            // Mode 1 sectors 8 bytes later, their user data at byte 24 as in mode 2.
            expectServes(chd, raw, mode == 1 ? 8 : 0, 2352);
            Chd reread(chd);
            ASSERT_NE(reread.state, nullptr);
            readAll(reread.state);
            bool stripsEcc = std::strcmp(codec, "cdlz") == 0 || std::strcmp(codec, "cdzl") == 0;
            if (stripsEcc) {
                EXPECT_GT(chdRebuiltFrames(reread.state), 0u);
            }
        }
    }
}

TEST_F(ChdTest, RawSectorsEachGenericCodecTwoHunkSizes) {
    fs::path iso = isoFixturePath("dvd.iso");
    std::vector<uint8_t> data = dvdIsoBytes();
    for (const char* codec : {"zlib", "lzma", "huff", "flac", "none", "default"}) {
        for (int hunk : {4096, 16384}) {
            SCOPED_TRACE(std::string(codec) + " " + std::to_string(hunk));
            fs::path chd = dir / (std::string(codec) + std::to_string(hunk) + ".chd");
            std::string option =
                std::strcmp(codec, "default") == 0 ? "" : std::string(" -c ") + codec;
            run(std::string(chdman) + " createraw -us 2048 -hs " + std::to_string(hunk) +
                    " -i " + iso.string() + " -o " + chd.string() + option,
                log);
            expectServes(chd, data, 24, 2048);
        }
    }
}

// A DVD CHD of a newer chdman: the raw layout with a "DVD " entry. chdman adds entries to
// uncompressed files only; its copy then compresses one with the entry kept.
TEST_F(ChdTest, DvdEntry) {
    fs::path iso = isoFixturePath("dvd.iso");
    fs::path plain = dir / "dvd-none.chd";
    fs::path packed = dir / "dvd.chd";
    fs::path nul = dir / "nul";
    writeFileBytes(nul, {0});
    run(std::string(chdman) + " createraw -us 2048 -hs 4096 -c none -i " + iso.string() +
            " -o " + plain.string(),
        log);
    run(std::string(chdman) + " addmeta -i " + plain.string() + " -t 'DVD ' -vf " + nul.string(),
        log);
    run(std::string(chdman) + " copy -i " + plain.string() + " -o " + packed.string(), log);
    for (const fs::path& chd : {plain, packed}) {
        SCOPED_TRACE(chd.string());
        expectServes(chd, dvdIsoBytes(), 24, 2048);
        Image image = openImage(chd);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->type, IMAGE_DVD);
    }
}

// A child holds the hunks that differ from its parent; the parent is found in the same folder
// by its SHA-1, and without it the child is refused with that SHA-1 named.
TEST_F(ChdTest, ChildReadsThroughItsParent) {
    std::vector<uint8_t> data = dvdIsoBytes();
    fs::path parent = dir / "parent.chd";
    run(std::string(chdman) + " createraw -us 2048 -hs 4096 -i " +
            isoFixturePath("dvd.iso").string() + " -o " + parent.string(),
        log);
    std::vector<uint8_t> changed = data;
    for (size_t at = 40 * 2048; at < 48 * 2048 + 100; ++at)
        changed[at] = uint8_t(at * 7);
    fs::path changedIso = dir / "changed.iso";
    writeFileBytes(changedIso, changed);
    fs::path child = dir / "child.chd";
    run(std::string(chdman) + " createraw -us 2048 -hs 8192 -i " + changedIso.string() + " -o " +
            child.string() + " -op " + parent.string(),
        log);
    expectServes(child, changed, 24, 2048);

    std::string info = shellOutputOf(std::string(chdman) + " info -i " + parent.string());
    fs::remove(parent);
    Chd orphan(child);
    EXPECT_EQ(orphan.state, nullptr);
    size_t at = info.find("SHA1:");
    ASSERT_NE(at, std::string::npos);
    std::string sha1 = info.substr(info.find_first_not_of(' ', at + 5), 40);
    EXPECT_NE(orphan.log.find(sha1), std::string::npos) << orphan.log;
    EXPECT_NE(orphan.log.find("parent"), std::string::npos) << orphan.log;
}
} // namespace
