// CHD images: fixtures made at test time by chdman (from the ISO fixtures and from raw mode 1
// and mode 2 sector images with real EDC and ECC), and by a small writer of the test's own for
// the codecs chdman 0.251 does not write (zstd, cdzs) and for exact damage. Every block the
// reader serves must equal the source; damaged files must fail reads or be refused.
#include "spindle/image/chd/chd.h"
#include "spindle/image/forms.h"
#include "tests/image/iso_test.h"
#include "tests/support/cd_sectors.h"
#include "tests/support/helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <zlib.h>
#include <zstd.h>

namespace fs = std::filesystem;

namespace {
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
        sound = chdUnitSpan(state, unit, &position, &size) == 0 && position + size <= file.size() &&
                chdDecodeUnit(decoder, unit, file.data() + position, size,
                              out.data() + size_t(first) * g.blocksize, blocks * g.blocksize) == 0;
    }
    chdDecoderDestroy(decoder);
    return sound ? out : std::vector<uint8_t>{};
}

// Every block's stored bytes through isoReadBlocks, back to back; empty when one fails.
std::vector<uint8_t> storedBlocks(IsoImage* image) {
    std::vector<uint8_t> out(size_t(image->blocks) * image->blocksize);
    uint32_t failed = 0;
    Console console;
    int result = isoReadBlocks(image, 0, image->blocks, out.data(), &failed);
    console.text();
    return result == 0 ? out : std::vector<uint8_t>{};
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

// ---- A writer of the test's own: compressor 0 only, or hunks stored; a map whose type code
// gives every symbol 4 bits. Enough for codecs chdman 0.251 lacks and for exact damage. ----

struct BitWriter {
    std::vector<uint8_t> bytes;
    size_t bits = 0;
    void put(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (bits % 8 == 0)
                bytes.push_back(0);
            if ((value >> i) & 1)
                bytes.back() |= uint8_t(0x80 >> (bits % 8));
            ++bits;
        }
    }
};

void putBe(std::vector<uint8_t>& out, size_t at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[at + size_t(i)] = uint8_t(value);
}

struct Written {
    std::vector<uint8_t> bytes;
    uint64_t mapOffset = 0;
    std::vector<uint64_t> hunkOffsets;
};

using HunkEncoder = std::function<std::vector<uint8_t>(const uint8_t* hunk, uint32_t size)>;

// `crcOf` may change a hunk's map CRC (damage); metadata entries as (tag, payload).
Written writeChd(const std::vector<uint8_t>& logical, uint32_t hunkbytes, uint32_t unitbytes,
                 uint32_t codec, const HunkEncoder& encode,
                 const std::vector<std::pair<uint32_t, std::string>>& meta = {},
                 const std::function<uint16_t(uint32_t, uint16_t)>& crcOf = {},
                 uint64_t offsetShift = 0) {
    Written w;
    w.bytes.assign(124, 0);
    std::memcpy(w.bytes.data(), "MComprHD", 8);
    putBe(w.bytes, 8, 124, 4);
    putBe(w.bytes, 12, 5, 4);
    putBe(w.bytes, 16, codec, 4);
    putBe(w.bytes, 32, logical.size(), 8);
    putBe(w.bytes, 56, hunkbytes, 4);
    putBe(w.bytes, 60, unitbytes, 4);
    uint64_t previous = 48; // where the chain's next offset goes
    for (const auto& [tag, payload] : meta) {
        size_t at = w.bytes.size();
        putBe(w.bytes, size_t(previous), at, 8);
        w.bytes.resize(at + 16 + payload.size());
        putBe(w.bytes, at, tag, 4);
        putBe(w.bytes, at + 4, 0x01000000u | uint32_t(payload.size()), 4);
        std::memcpy(w.bytes.data() + at + 16, payload.data(), payload.size());
        previous = at + 8;
    }
    uint32_t hunks = uint32_t((logical.size() + hunkbytes - 1) / hunkbytes);
    std::vector<uint8_t> types;
    std::vector<uint32_t> lengths;
    std::vector<uint16_t> crcs;
    uint64_t first = w.bytes.size();
    for (uint32_t h = 0; h < hunks; ++h) {
        std::vector<uint8_t> hunk(hunkbytes, 0);
        size_t from = size_t(h) * hunkbytes;
        std::memcpy(hunk.data(), logical.data() + from,
                    std::min<size_t>(hunkbytes, logical.size() - from));
        std::vector<uint8_t> packed = encode(hunk.data(), hunkbytes);
        bool stored = packed.empty() || packed.size() >= hunkbytes;
        if (stored)
            packed = hunk;
        uint16_t crc = chdCrc16(hunk.data(), hunkbytes);
        crcs.push_back(crcOf ? crcOf(h, crc) : crc);
        types.push_back(stored ? 4 : 0);
        lengths.push_back(uint32_t(packed.size()));
        w.hunkOffsets.push_back(w.bytes.size());
        w.bytes.insert(w.bytes.end(), packed.begin(), packed.end());
    }
    BitWriter bits;
    for (int i = 0; i < 16; ++i)
        bits.put(4, 4);
    for (uint8_t type : types)
        bits.put(type, 4);
    uint16_t mapCrc = 0xFFFF;
    uint64_t offset = first + offsetShift;
    for (uint32_t h = 0; h < hunks; ++h) {
        if (types[h] == 0)
            bits.put(lengths[h], 24);
        bits.put(crcs[h], 16);
        std::vector<uint8_t> raw(12, 0);
        raw[0] = types[h];
        putBe(raw, 1, lengths[h], 3);
        putBe(raw, 4, offset, 6);
        putBe(raw, 10, crcs[h], 2);
        mapCrc = chdCrc16(raw.data(), 12, mapCrc);
        offset += lengths[h];
    }
    w.mapOffset = w.bytes.size();
    putBe(w.bytes, 40, w.mapOffset, 8);
    std::vector<uint8_t> header(16, 0);
    putBe(header, 0, bits.bytes.size(), 4);
    putBe(header, 4, first + offsetShift, 6);
    putBe(header, 10, mapCrc, 2);
    header[12] = 24;
    w.bytes.insert(w.bytes.end(), header.begin(), header.end());
    w.bytes.insert(w.bytes.end(), bits.bytes.begin(), bits.bytes.end());
    return w;
}

std::vector<uint8_t> zstdOf(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(ZSTD_compressBound(size));
    size_t made = ZSTD_compress(out.data(), out.size(), data, size, 3);
    out.resize(ZSTD_isError(made) ? 0 : made);
    return out;
}

// cdzs: the ECC map (a frame whose sync and ECC can be computed again has them zeroed), the
// sector stream's length, then the sector and subcode streams, each one Zstandard frame.
std::vector<uint8_t> cdzsOf(const uint8_t* hunk, uint32_t size) {
    uint32_t frames = size / CHD_FRAME_BYTES;
    std::vector<uint8_t> sectors, subcodes, map((frames + 7) / 8, 0);
    for (uint32_t f = 0; f < frames; ++f) {
        const uint8_t* frame = hunk + size_t(f) * CHD_FRAME_BYTES;
        std::vector<uint8_t> sector(frame, frame + CHD_SECTOR_BYTES);
        std::vector<uint8_t> check = sector;
        cdromEccGenerate(check.data());
        if (std::memcmp(sector.data(), cdromSync, 12) == 0 && check == sector) {
            map[f / 8] |= uint8_t(1 << (f % 8));
            std::fill(sector.begin(), sector.begin() + 12, 0);
            std::fill(sector.begin() + 2076, sector.end(), 0);
        }
        sectors.insert(sectors.end(), sector.begin(), sector.end());
        subcodes.insert(subcodes.end(), frame + CHD_SECTOR_BYTES, frame + CHD_FRAME_BYTES);
    }
    std::vector<uint8_t> a = zstdOf(sectors.data(), sectors.size());
    std::vector<uint8_t> b = zstdOf(subcodes.data(), subcodes.size());
    std::vector<uint8_t> out = map;
    int lengthBytes = size < 65536 ? 2 : 3;
    for (int i = lengthBytes - 1; i >= 0; --i)
        out.push_back(uint8_t(a.size() >> (8 * i)));
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The frames of a MODE1_RAW track with no subcode, padded to a multiple of 4, and its entry.
std::vector<uint8_t> cdFrames(const std::vector<uint8_t>& raw, std::string* entry) {
    uint32_t frames = uint32_t(raw.size() / CHD_SECTOR_BYTES);
    std::vector<uint8_t> out(size_t((frames + 3) / 4 * 4) * CHD_FRAME_BYTES, 0);
    for (uint32_t f = 0; f < frames; ++f)
        std::memcpy(out.data() + size_t(f) * CHD_FRAME_BYTES, raw.data() + size_t(f) * 2352, 2352);
    *entry = "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
             " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    entry->push_back('\0');
    return out;
}

constexpr uint32_t tagCht2 = chdTag('C', 'H', 'T', '2');

class ChdTest : public ::testing::Test {
  protected:
    fs::path dir = testScratchDir();
    fs::path log = dir / "chdman.log";
};

// The CRC-16 of the hunks and the map, against its bit-by-bit definition: for lengths on both
// sides of where long runs are folded 64 bytes a step, from odd addresses, from any register.
TEST(ChdCrc16, MatchesTheBitwiseDefinition) {
    auto bitwise = [](const uint8_t* data, size_t size, uint16_t crc) {
        for (size_t i = 0; i < size; ++i) {
            crc = uint16_t(crc ^ data[i] << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
        }
        return crc;
    };
    EXPECT_EQ(chdCrc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x29B1);
    std::vector<uint8_t> bytes(70000);
    uint32_t seed = 12345;
    for (uint8_t& b : bytes)
        b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    for (size_t size : {0, 1, 15, 16, 255, 256, 257, 319, 320, 2048, 19584, 65536, 69990})
        for (uint16_t crc : {0xFFFF, 0x0000, 0x1234})
            for (size_t at : {0, 1, 7}) {
                SCOPED_TRACE(std::to_string(size) + " " + std::to_string(crc) + " " +
                             std::to_string(at));
                EXPECT_EQ(chdCrc16(bytes.data() + at, size, crc),
                          bitwise(bytes.data() + at, size, crc));
            }
}

// ---- chdman's files ----

TEST_F(ChdTest, CdFromIsoEachCodec) {
    fs::path iso = isoFixturePath("cd.iso");
    std::vector<uint8_t> data = cdIsoBytes();
    for (const char* codec : {"cdlz", "cdzl", "cdfl", "none", "default"}) {
        SCOPED_TRACE(codec);
        fs::path chd = dir / (std::string(codec) + ".chd");
        std::string option = std::strcmp(codec, "default") == 0 ? "" : std::string(" -c ") + codec;
        runChdman(std::string(CHDMAN) + " createcd -i " + iso.string() + " -o " + chd.string() +
                      option,
                  log);
        expectServes(chd, data, 24, 2048);
    }
}

// Raw tracks of cue sheets: the CD codecs drop the sync and the ECC that chdman finds it can
// compute again, and the reader puts them back, so they must be the ones the standard gives.
TEST_F(ChdTest, RawTracksEachCodecRebuildsEcc) {
    std::vector<uint8_t> data = cdIsoBytes();
    for (int mode : {1, 2}) {
        std::vector<uint8_t> raw = rawCdSectors(data, mode);
        fs::path bin = dir / ("mode" + std::to_string(mode) + ".bin");
        writeFileBytes(bin, raw);
        fs::path cue = dir / ("mode" + std::to_string(mode) + ".cue");
        std::ofstream(cue) << "FILE \"" << bin.filename().string() << "\" BINARY\n  TRACK 01 MODE"
                           << mode << "/2352\n    INDEX 01 00:00:00\n";
        // The plain .bin's blocks come out as stored, its own sync and headers included; a
        // mode 1 image's are read from 8 bytes early.
        {
            Image plain = openImage(bin);
            ASSERT_TRUE(plain);
            std::vector<uint8_t> expected = raw;
            if (mode == 1) {
                expected.insert(expected.begin(), 8, 0);
                expected.resize(raw.size());
            }
            EXPECT_TRUE(storedBlocks(plain.get()) == expected);
        }
        for (const char* codec : {"cdlz", "cdzl", "cdfl", "none"}) {
            SCOPED_TRACE(std::to_string(mode) + " " + codec);
            fs::path chd = dir / ("mode" + std::to_string(mode) + codec + ".chd");
            runChdman(std::string(CHDMAN) + " createcd -i " + cue.string() + " -o " + chd.string() +
                          " -c " + codec,
                      log);
            // Mode 1 sectors 8 bytes later, their user data at byte 24 as in mode 2.
            expectServes(chd, raw, mode == 1 ? 8 : 0, 2352);
            // Every sector as the .bin holds it, through isoReadBlock.
            {
                Image image = openImage(chd);
                ASSERT_TRUE(image);
                EXPECT_TRUE(storedBlocks(image.get()) == raw);
            }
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
            runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs " + std::to_string(hunk) +
                          " -i " + iso.string() + " -o " + chd.string() + option,
                      log);
            expectServes(chd, data, 24, 2048);
        }
    }
}

// Several tracks: the disc is served, every block a raw sector, with its track list and no
// line about it. Here an audio track of 10 frames comes first, so the data track starts at
// frame 12 of the CHD (the padding to 4) and at block 10 of the disc; the image is read block by
// block only. The audio track's samples come back as its .bin holds them, the data track's mode 1
// sectors with their user data at byte 24, and each track's .bin bytes as they were.
TEST_F(ChdTest, SeveralTracksServedAsTheDisc) {
    std::vector<uint8_t> audio(10 * 2352);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = uint8_t(i * 31 + i / 977);
    writeFileBytes(dir / "audio.bin", audio);
    std::vector<uint8_t> raw = rawCdSectors(cdIsoBytes(), 1);
    writeFileBytes(dir / "data.bin", raw);
    fs::path cue = dir / "disc.cue";
    std::ofstream(cue)
        << "FILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
        << "FILE \"data.bin\" BINARY\n  TRACK 02 MODE1/2352\n    INDEX 01 00:00:00\n";
    fs::path chd = dir / "disc.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + cue.string() + " -o " + chd.string(), log);
    Chd opened(chd);
    ASSERT_NE(opened.state, nullptr) << opened.log;
    EXPECT_EQ(opened.log, "");
    uint32_t dataBlocks = uint32_t(raw.size() / 2352);
    ChdGeometry g = chdGeometry(opened.state);
    EXPECT_EQ(g.blockofs, 0u);
    EXPECT_EQ(g.blocksize, 2352u);
    EXPECT_EQ(g.blocks, 10 + dataBlocks);
    EXPECT_EQ(chdUnitBlocks(opened.state), 0u);
    std::span<const IsoTrack> tracks = chdTracks(opened.state);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].type, IsoTrackType::Audio);
    EXPECT_EQ(tracks[0].start, 0u);
    EXPECT_EQ(tracks[0].length, 10u);
    EXPECT_EQ(tracks[1].type, IsoTrackType::Mode1);
    EXPECT_EQ(tracks[1].start, 10u);
    EXPECT_EQ(tracks[1].length, dataBlocks);
    EXPECT_EQ(tracks[1].sectorSize, 2352u);
    std::vector<uint8_t> sector(2352), bin(2352);
    for (uint32_t lsn : {0u, 9u, 10u, 26u, 10 + dataBlocks - 1}) {
        SCOPED_TRACE(lsn);
        ASSERT_EQ(chdReadSector(opened.state, lsn, sector.data()), 0);
        ASSERT_EQ(chdReadTrackSector(opened.state, lsn, bin.data()), 2352);
        const uint8_t* file =
            lsn < 10 ? audio.data() + size_t(lsn) * 2352 : raw.data() + size_t(lsn - 10) * 2352;
        EXPECT_TRUE(std::equal(bin.begin(), bin.end(), file));
        if (lsn < 10) {
            EXPECT_TRUE(std::equal(sector.begin(), sector.end(), file));
        } else {
            EXPECT_TRUE(std::equal(sector.begin(), sector.begin() + 16, file));
            EXPECT_TRUE(std::equal(sector.begin() + 24, sector.end(), file + 16));
        }
    }
    EXPECT_EQ(chdReadSector(opened.state, 10 + dataBlocks, sector.data()), -1);
    IsoTrackPosition position{};
    ASSERT_TRUE(chdTrackAt(opened.state, 12, &position));
    EXPECT_EQ(position.track->number, 2);
    EXPECT_EQ(position.relative, 2);
}

// The drive serves every block of a disc of several tracks, in order and backwards, as the
// reader lays out its sectors (gaps the CHD does not hold, padding frames between the tracks
// skipped), and fails the block past the last with the reader's line.
TEST_F(ChdTest, DriveServesTheDiscInEitherOrder) {
    std::vector<uint8_t> audio(10 * 2352);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = uint8_t(i * 31 + i / 977);
    writeFileBytes(dir / "audio.bin", audio);
    writeFileBytes(dir / "audio2.bin", audio);
    std::vector<uint8_t> raw = rawCdSectors(cdIsoBytes(), 1);
    writeFileBytes(dir / "data.bin", raw);
    // A pregap the CHD does not hold, and one it holds.
    fs::path cue = dir / "disc.cue";
    std::ofstream(cue) << "FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                       << "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:00:03\n"
                       << "    INDEX 01 00:00:00\n"
                       << "FILE \"audio2.bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 00 00:00:00\n"
                       << "    INDEX 01 00:00:02\n";
    fs::path chd = dir / "disc.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + cue.string() + " -o " + chd.string(), log);
    // The reader's sectors, as laid out and as stored.
    std::vector<uint8_t> laid[2];
    uint32_t blocks = 0;
    {
        Chd reader(chd);
        ASSERT_NE(reader.state, nullptr) << reader.log;
        blocks = chdGeometry(reader.state).blocks;
        for (int stored : {0, 1}) {
            laid[stored].resize(size_t(blocks) * 2352);
            for (uint32_t lsn = 0; lsn < blocks; ++lsn)
                ASSERT_EQ(chdReadSector(reader.state, lsn, laid[stored].data() + size_t(lsn) * 2352,
                                        stored == 1),
                          0);
        }
    }
    Image image = openImage(chd);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->blocks, blocks);
    for (int stored : {0, 1}) {
        isoServeStoredHeaders(image.get(), stored == 1);
        for (bool backwards : {false, true}) {
            SCOPED_TRACE(std::string(stored ? "stored, " : "") +
                         (backwards ? "backwards" : "in order"));
            for (uint32_t i = 0; i < blocks; ++i) {
                uint32_t lsn = backwards ? blocks - 1 - i : i;
                Sector sector;
                ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0) << lsn;
                auto at = laid[stored].begin() + long(size_t(lsn) * 2352);
                ASSERT_TRUE(sector.range(0, 2352) == std::vector<uint8_t>(at, at + 2352))
                    << "block " << lsn;
            }
        }
    }
    Sector sector;
    Console console;
    EXPECT_EQ(isoReadBlock(image.get(), blocks, sector.data()), -1);
    EXPECT_EQ(console.text(), chd.string() + ": block " + std::to_string(blocks) +
                                  " past the last (" + std::to_string(blocks) + ")\n");
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::OutOfRange);
}

// A CD of one audio track holds no volume: it opens as an audio disc, as its sheet does, and
// serves the samples as the .bin holds them.
TEST_F(ChdTest, OneAudioTrackOpensAsAnAudioDisc) {
    std::vector<uint8_t> audio(80 * 2352);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = uint8_t(i * 37 + i / 613);
    writeFileBytes(dir / "song.bin", audio);
    fs::path cue = dir / "song.cue";
    std::ofstream(cue) << "FILE \"song.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    fs::path chd = dir / "song.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + cue.string() + " -o " + chd.string(), log);
    Image image = openImage(chd);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->type, IMAGE_AUDIO);
    EXPECT_EQ(image->blocksize, 2352u);
    EXPECT_TRUE(storedBlocks(image.get()) == audio);
}

// A DVD CHD of a newer chdman: the raw layout with a "DVD " entry. chdman adds entries to
// uncompressed files only; its copy then compresses one with the entry kept.
TEST_F(ChdTest, DvdEntry) {
    fs::path iso = isoFixturePath("dvd.iso");
    fs::path plain = dir / "dvd-none.chd";
    fs::path packed = dir / "dvd.chd";
    fs::path nul = dir / "nul";
    writeFileBytes(nul, {0});
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 4096 -c none -i " + iso.string() +
                  " -o " + plain.string(),
              log);
    runChdman(std::string(CHDMAN) + " addmeta -i " + plain.string() + " -t 'DVD ' -vf " +
                  nul.string(),
              log);
    runChdman(std::string(CHDMAN) + " copy -i " + plain.string() + " -o " + packed.string(), log);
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
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 4096 -i " +
                  isoFixturePath("dvd.iso").string() + " -o " + parent.string(),
              log);
    std::vector<uint8_t> changed = data;
    for (size_t at = 40 * 2048; at < 48 * 2048 + 100; ++at)
        changed[at] = uint8_t(at * 7);
    fs::path changedIso = dir / "changed.iso";
    writeFileBytes(changedIso, changed);
    // chdman's look at the parent on several threads now and then crashes or hangs under
    // load: one thread.
    fs::path child = dir / "child.chd";
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 8192 -i " + changedIso.string() +
                  " -o " + child.string() + " -op " + parent.string() + " -np 1",
              log);
    expectServes(child, changed, 24, 2048);
    // An uncompressed child: its 4-byte map marks the parent's hunks with 0.
    fs::path plainChild = dir / "plain-child.chd";
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 4096 -c none -i " +
                  changedIso.string() + " -o " + plainChild.string() + " -op " + parent.string() +
                  " -np 1",
              log);
    expectServes(plainChild, changed, 24, 2048);

    std::string info = shellOutputOf(std::string(CHDMAN) + " info -i " + parent.string());
    fs::remove(parent);
    Chd orphan(child);
    EXPECT_EQ(orphan.state, nullptr);
    size_t at = info.find("SHA1:");
    ASSERT_NE(at, std::string::npos);
    std::string sha1 = info.substr(info.find_first_not_of(' ', at + 5), 40);
    EXPECT_NE(orphan.log.find(sha1), std::string::npos) << orphan.log;
    EXPECT_NE(orphan.log.find("parent"), std::string::npos) << orphan.log;
}
// ---- Codecs chdman 0.251 does not write ----

TEST_F(ChdTest, CodecsAndTrackEntriesChdmanDoesNotWrite) {
    std::vector<uint8_t> data = dvdIsoBytes();
    for (uint32_t hunk : {4096u, 65536u}) {
        SCOPED_TRACE(hunk);
        fs::path chd = dir / ("zstd" + std::to_string(hunk) + ".chd");
        writeFileBytes(chd, writeChd(data, hunk, 2048, CHD_CODEC_ZSTD, zstdOf).bytes);
        expectServes(chd, data, 24, 2048);
    }
    std::vector<uint8_t> raw = rawCdSectors(cdIsoBytes(), 1);
    std::string entry;
    std::vector<uint8_t> frames = cdFrames(raw, &entry);
    // 8 frames a hunk, and 32, whose sector stream's length takes 3 bytes.
    for (uint32_t perHunk : {8u, 32u}) {
        SCOPED_TRACE(perHunk);
        fs::path chd = dir / ("cdzs" + std::to_string(perHunk) + ".chd");
        writeFileBytes(chd, writeChd(frames, perHunk * CHD_FRAME_BYTES, CHD_FRAME_BYTES,
                                     CHD_CODEC_CDZS, cdzsOf, {{tagCht2, entry}})
                                .bytes);
        expectServes(chd, raw, 8, 2352);
    }
    // A raw mode 2 track with RW subcode: 2448-byte blocks, the subcode after each sector.
    std::vector<uint8_t> mode2 = rawCdSectors(cdIsoBytes(), 2);
    uint32_t sectors = uint32_t(mode2.size() / CHD_SECTOR_BYTES);
    std::vector<uint8_t> withSubcode(size_t(sectors) * CHD_FRAME_BYTES);
    for (uint32_t f = 0; f < sectors; ++f) {
        uint8_t* frame = withSubcode.data() + size_t(f) * CHD_FRAME_BYTES;
        std::memcpy(frame, mode2.data() + size_t(f) * CHD_SECTOR_BYTES, CHD_SECTOR_BYTES);
        for (uint32_t i = 0; i < CHD_SUBCODE_BYTES; ++i)
            frame[CHD_SECTOR_BYTES + i] = uint8_t(f + i * 3);
    }
    std::vector<uint8_t> padded = withSubcode;
    padded.resize(size_t((sectors + 3) / 4 * 4) * CHD_FRAME_BYTES);
    std::string rw = "TRACK:1 TYPE:MODE2_RAW SUBTYPE:RW FRAMES:" + std::to_string(sectors) +
                     " PREGAP:0 PGTYPE:MODE2_RAW PGSUB:RW POSTGAP:0";
    rw.push_back('\0');
    fs::path subcoded = dir / "subcode.chd";
    writeFileBytes(subcoded, writeChd(padded, 8 * CHD_FRAME_BYTES, CHD_FRAME_BYTES, CHD_CODEC_CDZS,
                                      cdzsOf, {{tagCht2, rw}})
                                 .bytes);
    expectServes(subcoded, withSubcode, 0, CHD_FRAME_BYTES);

    // The older track entry (CHTR, without the pregap fields) of a cooked track: 2048 bytes at
    // each frame's start.
    std::vector<uint8_t> cooked = cdIsoBytes();
    uint32_t count = uint32_t(cooked.size() / 2048);
    std::vector<uint8_t> cookedFrames(size_t((count + 3) / 4 * 4) * CHD_FRAME_BYTES, 0);
    for (uint32_t f = 0; f < count; ++f)
        std::memcpy(cookedFrames.data() + size_t(f) * CHD_FRAME_BYTES,
                    cooked.data() + size_t(f) * 2048, 2048);
    std::string chtr = "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:" + std::to_string(count);
    chtr.push_back('\0');
    fs::path old = dir / "chtr.chd";
    writeFileBytes(old, writeChd(cookedFrames, 8 * CHD_FRAME_BYTES, CHD_FRAME_BYTES, CHD_CODEC_ZSTD,
                                 zstdOf, {{chdTag('C', 'H', 'T', 'R'), chtr}})
                            .bytes);
    expectServes(old, cooked, 24, 2048);
}

// ---- Damage ----

// Every block of a damaged file either fails to read or holds the source's bytes.
void expectNoWrongBytes(const fs::path& path, const std::vector<uint8_t>& expected,
                        uint32_t* failed = nullptr) {
    Chd chd(path);
    if (!chd.state)
        return;
    ChdGeometry g = chdGeometry(chd.state);
    std::vector<uint8_t> block(g.blocksize);
    uint32_t failures = 0;
    for (uint32_t lsn = 0; lsn < g.blocks; ++lsn) {
        Console console;
        if (chdReadBlock(chd.state, lsn, block.data()) != 0) {
            ++failures;
            EXPECT_FALSE(console.text().empty()) << "block " << lsn << " failed without a line";
            continue;
        }
        console.text();
        ASSERT_LE(size_t(lsn + 1) * g.blocksize, expected.size());
        ASSERT_TRUE(std::equal(block.begin(), block.end(),
                               expected.begin() + long(size_t(lsn) * g.blocksize)))
            << path << " block " << lsn;
    }
    if (failed)
        *failed = failures;
}

// Opening `bytes` is refused with a console line that holds `words`.
void expectRefused(const fs::path& path, const std::vector<uint8_t>& bytes, const char* words) {
    writeFileBytes(path, bytes);
    Chd chd(path);
    EXPECT_EQ(chd.state, nullptr) << path;
    EXPECT_NE(chd.log.find(words), std::string::npos) << chd.log;
    Image image = openImage(path);
    EXPECT_FALSE(image);
}

TEST_F(ChdTest, DamagedHeaderMapAndChainRefused) {
    std::vector<uint8_t> data = dvdIsoBytes();
    data.resize(200 * 2048);
    std::string entry;
    std::vector<uint8_t> raw = rawCdSectors(data, 1);
    std::vector<uint8_t> frames = cdFrames(raw, &entry);
    Written w = writeChd(frames, 8 * CHD_FRAME_BYTES, CHD_FRAME_BYTES, CHD_CODEC_CDZS, cdzsOf,
                         {{tagCht2, entry}});
    fs::path path = dir / "damaged.chd";
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* words;
    };
    const Case cases[] = {
        {"version 4", [](auto& b) { b[15] = 4; }, "version 4"},
        {"version 6", [](auto& b) { b[15] = 6; }, "version"},
        {"unknown codec", [](auto& b) { b[16] = 'x'; }, "codec"},
        {"no hunk bytes", [](auto& b) { std::fill(b.begin() + 56, b.begin() + 60, 0); }, "hunks"},
        {"more hunks than 32 bits", [](auto& b) { b[32] = 0x7F; }, "hunks refused"},
        {"more hunks than the map holds", [](auto& b) { b[35] = 0x10; }, "cannot hold"},
        {"truncated", [&](auto& b) { b.resize(b.size() / 2); }, "past the end"},
        {"map CRC", [&](auto& b) { b[w.mapOffset + 10] ^= 0x5A; }, "CRC"},
        {"map stream cut", [&](auto& b) { putBe(b, w.mapOffset, 3, 4); }, "map"},
        {"metadata loops",
         [](auto& b) {
             std::memcpy(b.data() + 124, "ABCD", 4);
             putBe(b, 124 + 8, 124, 8);
         },
         "loops"},
        {"metadata past the end", [](auto& b) { putBe(b, 48, b.size() - 4, 8); }, "past the end"},
        {"binary CD tracks", [](auto& b) { std::memcpy(b.data() + 124, "CHCD", 4); }, "CHCD"},
        {"track past the data", [](auto& b) { std::memcpy(b.data() + 124 + 16 + 43, "999", 3); },
         "past"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = w.bytes;
        c.damage(bytes);
        expectRefused(path, bytes, c.words);
    }
    // Hunks placed past the end by a map whose CRC matches: the bounds refuse it.
    Written far = writeChd(frames, 8 * CHD_FRAME_BYTES, CHD_FRAME_BYTES, CHD_CODEC_CDZS, cdzsOf,
                           {{tagCht2, entry}}, {}, w.bytes.size());
    expectRefused(path, far.bytes, "outside the file");
}

// A CHD of one stored hunk of `hunk` and a map whose type stream then repeats `symbol` for
// `repeats` runs of 274 hunks: the map of a huge disc in a few bytes a thousand hunks (but for
// the CRC field of each stored hunk). Its map CRC is that of the expanded entries, as
// `expanded` gives the entry of each hunk after the first.
std::vector<uint8_t> repeatingMapChd(const std::vector<uint8_t>& hunk, uint8_t symbol,
                                     uint32_t repeats,
                                     const std::function<ChdMapEntry(uint32_t)>& expanded) {
    const uint32_t hunkbytes = uint32_t(hunk.size());
    const uint32_t hunks = 2 + repeats * 274;
    std::vector<uint8_t> bytes(124, 0);
    std::memcpy(bytes.data(), "MComprHD", 8);
    putBe(bytes, 8, 124, 4);
    putBe(bytes, 12, 5, 4);
    putBe(bytes, 16, CHD_CODEC_ZLIB, 4);
    putBe(bytes, 32, uint64_t(hunks) * hunkbytes, 8);
    putBe(bytes, 56, hunkbytes, 4);
    putBe(bytes, 60, 2048, 4);
    uint64_t first = bytes.size();
    bytes.insert(bytes.end(), hunk.begin(), hunk.end());
    BitWriter bits;
    for (int i = 0; i < 16; ++i)
        bits.put(4, 4); // every symbol 4 bits
    bits.put(CHD_MAP_STORED, 4);
    bits.put(symbol, 4);
    for (uint32_t r = 0; r < repeats; ++r) {
        bits.put(CHD_MAP_RLE_LARGE, 4); // 2 + 16 + 0xFF repeats after its own hunk
        bits.put(15, 4);
        bits.put(15, 4);
    }
    uint16_t crc = chdCrc16(hunk.data(), hunkbytes);
    bits.put(crc, 16);
    for (uint32_t h = 1; h < hunks; ++h)
        if (expanded(h).type == CHD_MAP_STORED)
            bits.put(0, 16);
    std::vector<uint8_t> raw(12, 0);
    raw[0] = CHD_MAP_STORED;
    putBe(raw, 1, hunkbytes, 3);
    putBe(raw, 4, first, 6);
    putBe(raw, 10, crc, 2);
    uint16_t mapCrc = chdCrc16(raw.data(), 12);
    for (uint32_t h = 1; h < hunks; ++h) {
        ChdMapEntry entry = expanded(h);
        raw.assign(12, 0);
        raw[0] = entry.type;
        putBe(raw, 1, entry.length, 3);
        putBe(raw, 4, entry.offset, 6);
        mapCrc = chdCrc16(raw.data(), 12, mapCrc);
    }
    std::vector<uint8_t> header(16, 0);
    putBe(header, 0, bits.bytes.size(), 4);
    putBe(header, 4, first, 6);
    putBe(header, 10, mapCrc, 2);
    putBe(bytes, 40, bytes.size(), 8);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), bits.bytes.begin(), bits.bytes.end());
    return bytes;
}

// A map that stands for millions of hunks in a few kilobytes takes memory in step with its
// bytes, not with its hunks, and serves every hunk as the map says; one whose hunks need more
// bytes than the file holds is refused before its map is made.
TEST_F(ChdTest, MapMemoryBoundedByTheFile) {
    std::vector<uint8_t> data = dvdIsoBytes();
    std::vector<uint8_t> hunk(data.begin(), data.begin() + 4096);
    const uint32_t repeats = 8000; // 2.2 million hunks
    struct Case {
        const char* name;
        uint8_t symbol;
        std::function<ChdMapEntry(uint32_t)> expanded;
        const char* refusal; // none: opens
    };
    const Case cases[] = {
        {"copies of hunk 0", CHD_MAP_SELF_0,
         [](uint32_t) {
             return ChdMapEntry{0, 0, 0, CHD_MAP_SELF};
         },
         nullptr},
        {"stored hunks past the file", CHD_MAP_STORED,
         [](uint32_t h) {
             return ChdMapEntry{124 + uint64_t(h) * 4096, 4096, 0, CHD_MAP_STORED};
         },
         "the map's hunks take 8978440192 bytes, more than the file's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = repeatingMapChd(hunk, c.symbol, repeats, c.expanded);
        fs::path path = dir / "repeats.chd";
        if (c.refusal) {
            expectRefused(path, bytes, c.refusal);
            continue;
        }
        writeFileBytes(path, bytes);
        Chd chd(path);
        ASSERT_TRUE(chd.state) << chd.log;
        EXPECT_LE(chdMapBytes(chd.state), 32 * bytes.size());
        ChdGeometry g = chdGeometry(chd.state);
        ASSERT_EQ(g.blocks, (2 + repeats * 274) * 2);
        std::vector<uint8_t> block(g.blocksize);
        for (uint32_t lsn : {0u, 1u, 3u, g.blocks / 2 + 1, g.blocks - 1}) {
            ASSERT_EQ(chdReadBlock(chd.state, lsn, block.data()), 0) << lsn;
            EXPECT_TRUE(std::equal(block.begin(), block.end(), hunk.begin() + (lsn % 2) * 2048))
                << lsn;
        }
    }
}

// A hunk whose decoded bytes do not match its CRC, or whose codec gives another count, fails
// its reads with a line; the other hunks read.
TEST_F(ChdTest, DamagedHunksFailTheirReads) {
    std::vector<uint8_t> data = dvdIsoBytes();
    fs::path path = dir / "hunks.chd";
    Written badCrc =
        writeChd(data, 4096, 2048, CHD_CODEC_ZSTD, zstdOf, {},
                 [](uint32_t h, uint16_t crc) { return h == 3 ? uint16_t(crc ^ 1) : crc; });
    writeFileBytes(path, badCrc.bytes);
    uint32_t failed = 0;
    expectNoWrongBytes(path, data, &failed);
    EXPECT_EQ(failed, 2u);

    // Hunk 5 compressed from one byte fewer: its codec gives 4095 bytes.
    int count = 0;
    Written shortHunk =
        writeChd(data, 4096, 2048, CHD_CODEC_ZSTD, [&count](const uint8_t* hunk, uint32_t size) {
            return zstdOf(hunk, count++ == 5 ? size - 1 : size);
        });
    writeFileBytes(path, shortHunk.bytes);
    expectNoWrongBytes(path, data, &failed);
    EXPECT_EQ(failed, 2u);

    // A byte of a compressed hunk of chdman's flipped, in a CD and in a raw CHD.
    for (const char* kind : {"createcd", "createraw -us 2048 -hs 4096"}) {
        SCOPED_TRACE(kind);
        bool cd = std::strncmp(kind, "createcd", 8) == 0;
        fs::path chd = dir / "chdman.chd";
        fs::path iso = isoFixturePath(cd ? "cd.iso" : "dvd.iso");
        runChdman(std::string(CHDMAN) + " " + kind + " -f -i " + iso.string() + " -o " +
                      chd.string(),
                  log);
        std::vector<uint8_t> source = cd ? cdIsoBytes() : dvdIsoBytes();
        std::vector<uint8_t> bytes = readFileBytes(chd);
        // The hunks lie between the metadata and the map, which chdman writes last.
        uint64_t mapOffset = 0;
        for (int i = 0; i < 8; ++i)
            mapOffset = mapOffset << 8 | bytes[40 + size_t(i)];
        uint32_t total = 0;
        for (uint64_t at = 400; at + 1000 < mapOffset; at += (mapOffset - 400) / 7) {
            std::vector<uint8_t> damaged = bytes;
            damaged[at] ^= 0x10;
            writeFileBytes(path, damaged);
            expectNoWrongBytes(path, source, &failed);
            total += failed;
        }
        EXPECT_GT(total, 0u);
    }
}

// Every block through the drive's read (isoReadBlock), in order and from the last block back:
// the stored bytes at blockofs, and for a raw mode 1 track, served 8 bytes early, the bytes
// before them the last 8 of the block before (zeros before block 0).
void expectDriveServes(const fs::path& path, const std::vector<uint8_t>& expected) {
    Image image = openImage(path);
    ASSERT_TRUE(image) << path;
    uint32_t blocks = image->blocks, ofs = image->blockofs, size = image->blocksize;
    ASSERT_EQ(uint64_t(blocks) * size, expected.size());
    for (bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "backwards" : "in order");
        for (uint32_t i = 0; i < blocks; ++i) {
            uint32_t lsn = backwards ? blocks - 1 - i : i;
            Sector sector;
            Console console;
            int result = isoReadBlock(image.get(), lsn, sector.data());
            std::string said = console.text();
            ASSERT_EQ(result, 0) << "block " << lsn << ": " << said;
            EXPECT_EQ(said, "");
            auto at = expected.begin() + long(size_t(lsn) * size);
            ASSERT_TRUE(sector.range(ofs, size) == std::vector<uint8_t>(at, at + size))
                << "block " << lsn;
            if (ofs == 8) {
                std::vector<uint8_t> early(8, 0);
                if (lsn > 0)
                    early.assign(at - 8, at);
                ASSERT_TRUE(sector.range(0, 8) == early) << "block " << lsn;
            }
            EXPECT_EQ(sector[ofs + size], 0xA5) << "block " << lsn;
        }
    }
}

// The drive serves every block of a CHD of one track as its source holds it, whichever order
// it reads them in: a CD from an ISO, a DVD whose hunk size the blocks do not fill, a child
// read through that DVD, a raw mode 1 track (8 bytes early) with hunks compressed and stored.
TEST_F(ChdTest, DriveServesEveryBlockInEitherOrder) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::vector<uint8_t> dvd = dvdIsoBytes();
    fs::path fromIso = dir / "cd.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + isoFixturePath("cd.iso").string() + " -o " +
                  fromIso.string(),
              log);
    fs::path dvdChd = dir / "dvd.chd";
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 6144 -i " +
                  isoFixturePath("dvd.iso").string() + " -o " + dvdChd.string(),
              log);
    // A child whose hunks are mostly its parent's: they take no bytes of its own file. (chdman
    // writes a child right only in its parent's hunk size.)
    std::vector<uint8_t> changed = dvd;
    for (size_t at = 40 * 2048; at < 48 * 2048 + 100; ++at)
        changed[at] = uint8_t(at * 7);
    fs::path changedIso = dir / "changed.iso";
    writeFileBytes(changedIso, changed);
    fs::path child = dir / "child.chd";
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 6144 -i " + changedIso.string() +
                  " -o " + child.string() + " -op " + dvdChd.string() + " -np 1",
              log);
    std::vector<uint8_t> raw = rawCdSectors(cd, 1);
    raw.resize(size_t(61) * 2352); // the last hunk holds one frame of the track
    std::string entry;
    std::vector<uint8_t> frames = cdFrames(raw, &entry);
    fs::path rawChd = dir / "raw.chd";
    int count = 0;
    // Every third hunk stored as it is.
    writeFileBytes(rawChd, writeChd(frames, 4 * CHD_FRAME_BYTES, CHD_FRAME_BYTES, CHD_CODEC_ZSTD,
                                    [&count](const uint8_t* hunk, uint32_t size) {
                                        return count++ % 3 == 1 ? std::vector<uint8_t>{}
                                                                : zstdOf(hunk, size);
                                    },
                                    {{tagCht2, entry}})
                               .bytes);
    const struct {
        const char* name;
        fs::path path;
        const std::vector<uint8_t>& expected;
    } cases[] = {
        {"CD from an ISO", fromIso, cd},
        {"DVD, 3 blocks a hunk", dvdChd, dvd},
        {"child of that DVD", child, changed},
        {"raw mode 1 track", rawChd, raw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectDriveServes(c.path, c.expected);
    }
}

// A block the drive cannot be given fails alone, with the console line that says why and the
// reason of the image; the blocks around it still read.
TEST_F(ChdTest, DriveReadFailuresTellWhy) {
    std::vector<uint8_t> data = dvdIsoBytes();
    auto hunkCrc = [&data](uint32_t hunk) {
        return chdCrc16(data.data() + size_t(hunk) * 4096, 4096);
    };
    Written badCrc =
        writeChd(data, 4096, 2048, CHD_CODEC_ZSTD, zstdOf, {},
                 [](uint32_t h, uint16_t crc) { return h == 3 ? uint16_t(crc ^ 1) : crc; });
    int count = 0;
    Written shortHunk =
        writeChd(data, 4096, 2048, CHD_CODEC_ZSTD, [&count](const uint8_t* hunk, uint32_t size) {
            return zstdOf(hunk, count++ == 5 ? size - 1 : size);
        });
    Written good = writeChd(data, 4096, 2048, CHD_CODEC_ZSTD, zstdOf);
    uint32_t blocks = uint32_t(data.size() / 2048);
    // A raw mode 1 track whose hunk 0 fails: block 4, the first of hunk 1, needs the end of
    // block 3.
    std::string entry;
    std::vector<uint8_t> raw = rawCdSectors(cdIsoBytes(), 1);
    std::vector<uint8_t> frames = cdFrames(raw, &entry);
    Written rawCrc = writeChd(
        frames, 4 * CHD_FRAME_BYTES, CHD_FRAME_BYTES, CHD_CODEC_ZSTD, zstdOf, {{tagCht2, entry}},
        [](uint32_t h, uint16_t crc) { return h == 0 ? uint16_t(crc ^ 1) : crc; });
    uint16_t rawHunk0 = chdCrc16(frames.data(), 4 * CHD_FRAME_BYTES);
    // A disc of that track and 8 audio frames, whose first lies in hunk `audioHunk`.
    std::vector<uint8_t> disc = frames;
    uint32_t audioHunk = uint32_t(disc.size() / (4 * CHD_FRAME_BYTES));
    for (size_t i = 0; i < 8 * CHD_FRAME_BYTES; ++i)
        disc.push_back(uint8_t(i * 13 + i / 999));
    std::string audioEntry = "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:8 PREGAP:0 PGTYPE:MODE1 "
                             "PGSUB:NONE POSTGAP:0";
    audioEntry.push_back('\0');
    uint32_t firstAudio = uint32_t(raw.size() / 2352);
    Written discCrc =
        writeChd(disc, 4 * CHD_FRAME_BYTES, CHD_FRAME_BYTES, CHD_CODEC_ZSTD, zstdOf,
                 {{tagCht2, entry}, {tagCht2, audioEntry}}, [audioHunk](uint32_t h, uint16_t crc) {
                     return h == audioHunk ? uint16_t(crc ^ 1) : crc;
                 });
    Written discGood = writeChd(disc, 4 * CHD_FRAME_BYTES, CHD_FRAME_BYTES, CHD_CODEC_ZSTD, zstdOf,
                                {{tagCht2, entry}, {tagCht2, audioEntry}});
    uint16_t audioCrc =
        chdCrc16(disc.data() + size_t(audioHunk) * 4 * CHD_FRAME_BYTES, 4 * CHD_FRAME_BYTES);

    auto hex = [](uint16_t value) {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", value);
        return std::string(text);
    };
    fs::path path = dir / "failing.chd";
    const std::string p = path.string();
    const struct {
        const char* name;
        const Written& written;
        uint64_t cutAt; // the file cut there once open; 0: kept whole
        uint32_t lsn;
        uint32_t sound; // a block of sound hunks
        std::string line;
        IsoErrorCode code;
        std::string reason;
    } cases[] = {
        {"CRC", badCrc, 0, 7, 17,
         p + ": hunk 3: CRC " + hex(hunkCrc(3)) + ", the map says " + hex(hunkCrc(3) ^ 1) + "\n",
         IsoErrorCode::Damaged, "block 7: its hunk cannot be read or decoded"},
        {"codec", shortHunk, 0, 10, 17,
         p + ": hunk 5 (zstd, " +
             std::to_string(shortHunk.hunkOffsets[6] - shortHunk.hunkOffsets[5]) + " bytes at " +
             std::to_string(shortHunk.hunkOffsets[5]) + ") does not decompress to 4096 bytes\n",
         IsoErrorCode::Damaged, "block 10: its hunk cannot be read or decoded"},
        {"cut", good, good.hunkOffsets[4] + 1, 9, 1, p + ": hunk 4 does not read\n",
         IsoErrorCode::Damaged, "block 9: its hunk cannot be read or decoded"},
        {"past the end", good, 0, blocks, 17,
         p + ": block " + std::to_string(blocks) + " past the last (" + std::to_string(blocks) +
             ")\n",
         IsoErrorCode::OutOfRange,
         "block " + std::to_string(blocks) + " lies past the end: the image has " +
             std::to_string(blocks)},
        {"raw mode 1, the block before", rawCrc, 0, 4, 9,
         p + ": hunk 0: CRC " + hex(rawHunk0) + ", the map says " + hex(rawHunk0 ^ 1) + "\n",
         IsoErrorCode::Damaged, "block 3: its hunk cannot be read or decoded"},
        {"disc of tracks, CRC", discCrc, 0, firstAudio + 1, 17,
         p + ": hunk " + std::to_string(audioHunk) + ": CRC " + hex(audioCrc) + ", the map says " +
             hex(audioCrc ^ 1) + "\n",
         IsoErrorCode::Damaged,
         "block " + std::to_string(firstAudio + 1) + ": its hunk cannot be read or decoded"},
        {"disc of tracks, cut", discGood, discGood.hunkOffsets[100] + 1, 400, 1,
         p + ": hunk 100 does not read\n", IsoErrorCode::Damaged,
         "block 400: its hunk cannot be read or decoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(path, c.written.bytes);
        Image image = openImage(path);
        ASSERT_TRUE(image);
        if (c.cutAt)
            fs::resize_file(path, c.cutAt);
        Sector sector;
        Console console;
        EXPECT_EQ(isoReadBlock(image.get(), c.lsn, sector.data()), -1);
        EXPECT_EQ(console.text(), c.line);
        EXPECT_EQ(isoError(image.get()).code, c.code);
        EXPECT_STREQ(isoError(image.get()).text, c.reason.c_str());
        // The same block fails again the same way, and a block of a sound hunk still reads.
        {
            Console again;
            EXPECT_EQ(isoReadBlock(image.get(), c.lsn, sector.data()), -1);
            EXPECT_EQ(again.text(), c.line);
        }
        Console quiet;
        EXPECT_EQ(isoReadBlock(image.get(), c.sound, sector.data()), 0);
        EXPECT_EQ(quiet.text(), "");
    }
}

// The lines chdVerify tells, each with whether it holds.
std::vector<std::pair<bool, std::string>> verifyLines(const fs::path& path,
                                                      IsoCheckResult* result) {
    std::vector<std::pair<bool, std::string>> lines;
    Chd chd(path);
    if (!chd.state)
        return lines;
    IsoCheckHooks hooks;
    hooks.context = &lines;
    hooks.tell = [](void* context, bool holds, const char* line) {
        static_cast<std::vector<std::pair<bool, std::string>>*>(context)->emplace_back(holds, line);
    };
    Console console;
    *result = chdVerify(chd.state, hooks);
    console.text();
    return lines;
}

// The check names each damaged hunk by what is wrong with it: a CRC that does not match, a codec
// that gives another count. The other hunks pass, and no SHA-1 is made of data it lacks.
TEST_F(ChdTest, VerifyNamesEachDamagedHunk) {
    std::vector<uint8_t> data = dvdIsoBytes();
    uint32_t hunks = uint32_t(data.size() / 4096);
    int count = 0;
    const struct {
        const char* name;
        Written written;
        std::string line;
    } cases[] = {
        {"CRC",
         writeChd(data, 4096, 2048, CHD_CODEC_ZSTD, zstdOf, {},
                  [](uint32_t h, uint16_t crc) { return h == 3 ? uint16_t(crc ^ 1) : crc; }),
         "hunk 3 of " + std::to_string(hunks) + ": its bytes do not match the map's CRC-16"},
        {"codec",
         writeChd(data, 4096, 2048, CHD_CODEC_ZSTD,
                  [&count](const uint8_t* hunk, uint32_t size) {
                      return zstdOf(hunk, count++ == 5 ? size - 1 : size);
                  }),
         "hunk 5 of " + std::to_string(hunks) + ": it does not decompress to a whole hunk"},
    };
    fs::path path = dir / "verify.chd";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(path, c.written.bytes);
        IsoCheckResult result = IsoCheckResult::Holds;
        auto lines = verifyLines(path, &result);
        EXPECT_EQ(result, IsoCheckResult::Fails);
        std::vector<std::string> failing;
        for (const auto& [holds, line] : lines)
            if (!holds)
                failing.push_back(line);
        // Then the sha1, which this writer leaves zero.
        ASSERT_EQ(failing.size(), 3u);
        EXPECT_EQ(failing[0], c.line);
        EXPECT_NE(failing[1].find("1 of its " + std::to_string(hunks) + " hunks damaged"),
                  std::string::npos)
            << failing[1];
    }
}

// Bytes flipped all over a small CHD of every chdman CD codec: each copy is refused, or every
// block fails or holds the source's bytes.
TEST_F(ChdTest, FlippedBytesNeverGiveWrongBytes) {
    std::vector<uint8_t> data = cdIsoBytes();
    data.resize(96 * 2048);
    fs::path iso = dir / "small.iso";
    writeFileBytes(iso, data);
    fs::path chd = dir / "small.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + iso.string() + " -o " + chd.string(), log);
    std::vector<uint8_t> bytes = readFileBytes(chd);
    fs::path path = dir / "flipped.chd";
    for (size_t at = 0; at < bytes.size(); at += 1 + bytes.size() / 300) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> damaged = bytes;
        damaged[at] ^= 0xA5;
        writeFileBytes(path, damaged);
        expectNoWrongBytes(path, data);
        if (HasFatalFailure())
            return;
    }
}
} // namespace
