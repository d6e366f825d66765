// The drive's exports on a cue sheet's disc, through a fresh copy of the built plug-in per test:
// the track numbers and records, the table of contents with one entry per track, the sub-Q data
// of the pregap, the tracks and the lead-out, and sector reads that give an audio track's samples
// as its .bin holds them.
#include "tests/drive/drive_support.h"

#include "spindle/image/tracks.h"
#include "tests/support/cd_sectors.h"
#include "tests/support/cue_fixtures.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace {
std::array<uint8_t, 3> msf(uint32_t frames) {
    return {bcd(frames / 4500), bcd(frames / 75 % 60), bcd(frames % 75)};
}

class CueDrive : public ::testing::TestWithParam<CueLayout> {
  protected:
    std::filesystem::path scratch;
    std::unique_ptr<FreshDrive> drive;
    DriveExports cdvd{};
    CueSet set;

    void SetUp() override {
        scratch = testScratchDir();
        storeUse(scratch);
        storeClear();
        drive = std::make_unique<FreshDrive>(scratch);
        ASSERT_NE(drive->library, nullptr);
        cdvd = drive->cdvd;
        ASSERT_EQ(cdvd.init(), 0);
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

    void openSet(CueLayout layout) {
        set = writeCueSet(scratch / "set", layout);
        int32_t result = -99;
        UserSeen seen = userDuring([&] { result = cdvd.open(hostPath(set.sheet).c_str()); });
        EXPECT_TRUE(seen.messages.empty()) << seen.messages.front();
        ASSERT_EQ(result, 0);
    }

    std::vector<uint8_t> read(int32_t lsn, int32_t mode = 0) {
        EXPECT_EQ(cdvd.readTrack(lsn, mode), 0) << lsn;
        const uint8_t* at = cdvd.getBuffer();
        return {at, at + CUE_RAW_SECTOR};
    }

    std::array<uint8_t, 10> subQ(int32_t lsn) {
        std::array<uint8_t, 12> record;
        record.fill(0xEE);
        EXPECT_EQ(cdvd.readSubQ(lsn, reinterpret_cast<CdvdSubQ*>(record.data())), 0);
        EXPECT_EQ(record[10], 0xEE);
        std::array<uint8_t, 10> bytes;
        std::copy(record.begin(), record.begin() + 10, bytes.begin());
        return bytes;
    }
};

// The sub-Q record a drive gives for block `lsn` of a track: control/ADR, BCD track and index,
// the time from INDEX 01 (counting down in the pregap), 0, the disc's time.
std::array<uint8_t, 10> subQOf(const CueExpectedTrack& track, int32_t lsn) {
    bool pregap = lsn < int32_t(track.start);
    uint32_t relative = pregap ? track.start - uint32_t(lsn) : uint32_t(lsn) - track.start;
    auto t = msf(relative);
    auto d = msf(uint32_t(lsn + 150));
    return {uint8_t(track.audio ? 0x10 : 0x14),
            bcd(track.number),
            uint8_t(pregap ? 0 : 1),
            t[0],
            t[1],
            t[2],
            0,
            d[0],
            d[1],
            d[2]};
}
} // namespace

// First and last track, each track's start and type byte, track 0 the lead-out; a track the
// disc does not hold is refused.
TEST_P(CueDrive, TrackNumbersAndRecords) {
    openSet(GetParam());
    EXPECT_EQ(cdvd.getDiskType(), 0x12);
    CdvdTrackNumbers numbers{};
    ASSERT_EQ(cdvd.getTN(&numbers), 0);
    EXPECT_EQ(numbers.first, 1);
    EXPECT_EQ(numbers.last, 3);
    CdvdTrack record{};
    record.type = 0x77;
    ASSERT_EQ(cdvd.getTD(0, &record), 0);
    EXPECT_EQ(record.lsn, set.blocks());
    EXPECT_EQ(record.type, 0x77);
    for (const CueExpectedTrack& track : set.tracks) {
        ASSERT_EQ(cdvd.getTD(track.number, &record), 0);
        EXPECT_EQ(record.lsn, track.start);
        EXPECT_EQ(record.type, track.audio ? 0x01 : 0x41);
    }
    EXPECT_EQ(cdvd.getTD(4, &record), -1);
}

// The table: A0, A1 and A2 as on a one-track disc (the lead-out with its frames), then one entry
// per track with its control/ADR, number and start; bytes past the table untouched.
TEST_P(CueDrive, TableOfContents) {
    openSet(GetParam());
    std::vector<uint8_t> want(CDVD_TOC_SIZE, 0xAB);
    std::fill(want.begin(), want.begin() + 1024, 0);
    want[0] = 0x41;
    want[2] = 0xA0;
    want[7] = 0x01;
    want[12] = 0xA1;
    want[17] = 0x03;
    want[22] = 0xA2;
    auto leadOut = msf(set.blocks() + 150);
    std::copy(leadOut.begin(), leadOut.end(), want.begin() + 27);
    for (size_t i = 0; i < set.tracks.size(); ++i) {
        const CueExpectedTrack& track = set.tracks[i];
        uint8_t* entry = want.data() + 40 + 10 * i;
        entry[0] = track.audio ? 0x01 : 0x41;
        entry[2] = bcd(track.number);
        auto start = msf(track.start + 150);
        std::copy(start.begin(), start.end(), entry + 7);
    }
    std::vector<uint8_t> got(CDVD_TOC_SIZE, 0xAB);
    ASSERT_EQ(cdvd.getTOC(got.data()), 0);
    EXPECT_EQ(got, want);
}

// Sub-Q data at each track's first, INDEX 01 and last block, and past the disc's end.
TEST_P(CueDrive, SubQOfEveryTrack) {
    openSet(GetParam());
    for (const CueExpectedTrack& track : set.tracks) {
        SCOPED_TRACE(int(track.number));
        for (uint32_t lsn : {track.start - track.pregap, track.start, track.start + 1,
                             track.start + track.length - 1})
            EXPECT_EQ(subQ(int32_t(lsn)), subQOf(track, int32_t(lsn))) << lsn;
    }
    auto d = msf(set.blocks() + 150);
    std::array<uint8_t, 10> leadOut = {0x10, 0xAA, 0x01, 0, 0, 0, 0, d[0], d[1], d[2]};
    EXPECT_EQ(subQ(int32_t(set.blocks())), leadOut);
}

// Every export's read of a block gives the disc's sector: the data track's raw sectors, the
// audio tracks' samples as the .bin holds them (no header written over them), a gap as zeros;
// mode 2 points 24 bytes in, -1 is the last block.
TEST_P(CueDrive, SectorReads) {
    openSet(GetParam());
    const CueExpectedTrack& audio2 = set.tracks[1];
    const CueExpectedTrack& audio3 = set.tracks[2];
    for (int32_t lsn :
         {0, 16, int32_t(audio2.start - audio2.pregap), int32_t(audio2.start),
          int32_t(audio2.start + 7), int32_t(audio3.start), int32_t(set.blocks() - 1)})
        EXPECT_EQ(read(lsn), set.block(uint32_t(lsn))) << lsn;
    std::vector<uint8_t> last = read(-1);
    EXPECT_EQ(last, set.block(set.blocks() - 1));
    // The data track's user data at the pointer of mode 2, its header at that of mode 1.
    std::vector<uint8_t> iso = cdIsoBytes();
    ASSERT_EQ(cdvd.readTrack(16, 2), 0);
    EXPECT_EQ(std::vector<uint8_t>(cdvd.getBuffer(), cdvd.getBuffer() + 2048),
              std::vector<uint8_t>(iso.begin() + 16 * 2048, iso.begin() + 17 * 2048));
    ASSERT_EQ(cdvd.readTrack(16, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(cdvd.getBuffer(), cdvd.getBuffer() + 4),
              (std::vector<uint8_t>{0x00, 0x02, 0x16, 0x01}));
    ASSERT_EQ(cdvd.readTrack(int32_t(audio2.start), 2), 0);
    std::vector<uint8_t> sector = set.block(audio2.start);
    EXPECT_EQ(std::vector<uint8_t>(cdvd.getBuffer(), cdvd.getBuffer() + 64),
              std::vector<uint8_t>(sector.begin() + 24, sector.begin() + 88));
}

INSTANTIATE_TEST_SUITE_P(Layouts, CueDrive,
                         ::testing::Values(CueLayout::OneFile, CueLayout::OneFileIndex00,
                                           CueLayout::FilePerTrack, CueLayout::FilePerTrackPregap),
                         [](const auto& info) { return std::string(cueLayoutName(info.param)); });

// The same answers as literal bytes for one layout, worked out by hand: 809 data blocks, track 2
// from block 809 with 150 blocks of INDEX 00, track 3 from 1184, 1309 blocks.
TEST_F(CueDrive, OneFileIndex00ByHand) {
    openSet(CueLayout::OneFileIndex00);
    ASSERT_EQ(set.blocks(), 1309u);
    std::vector<uint8_t> got(CDVD_TOC_SIZE, 0xAB);
    ASSERT_EQ(cdvd.getTOC(got.data()), 0);
    // Lead-out 1459 frames: 00:19:34. Tracks at 150, 1109 (00:14:59) and 1334 (00:17:59) frames.
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 20, got.begin() + 30),
              (std::vector<uint8_t>{0, 0, 0xA2, 0, 0, 0, 0, 0x00, 0x19, 0x34}));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 40, got.begin() + 70),
              (std::vector<uint8_t>{0x41, 0, 0x01, 0, 0, 0, 0, 0x00, 0x02, 0x00,
                                    0x01, 0, 0x02, 0, 0, 0, 0, 0x00, 0x14, 0x59,
                                    0x01, 0, 0x03, 0, 0, 0, 0, 0x00, 0x17, 0x59}));
    // Block 809, the first of track 2's pregap: 150 frames before INDEX 01, disc time 00:12:59.
    EXPECT_EQ(subQ(809), (std::array<uint8_t, 10>{0x10, 0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                                                  0x12, 0x59}));
    // Block 0 of the data track: as the one-track answer's first byte, then its own times.
    EXPECT_EQ(subQ(0), (std::array<uint8_t, 10>{0x14, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x02, 0x00}));
}

// A sheet of one audio track is an audio disc whose track record and table say audio.
TEST_F(CueDrive, AudioOnlySheet) {
    auto dir = scratch / "audio";
    std::filesystem::create_directories(dir);
    writeFileBytes(dir / "a.bin", cueAudioTrack(2));
    std::string text = "FILE \"a.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    writeFileBytes(dir / "a.cue", std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(cdvd.open(hostPath(dir / "a.cue").c_str()), 0);
    EXPECT_EQ(cdvd.getDiskType(), 0xFD);
    CdvdTrack record{};
    ASSERT_EQ(cdvd.getTD(1, &record), 0);
    EXPECT_EQ(record.lsn, 0u);
    EXPECT_EQ(record.type, 0x01);
    std::vector<uint8_t> got(CDVD_TOC_SIZE, 0xAB);
    ASSERT_EQ(cdvd.getTOC(got.data()), 0);
    EXPECT_EQ(got[0], 0x01);
    EXPECT_EQ(got[40], 0x01);
    EXPECT_EQ(read(5), std::vector<uint8_t>(cueAudioTrack(2).begin() + 5 * CUE_RAW_SECTOR,
                                            cueAudioTrack(2).begin() + 6 * CUE_RAW_SECTOR));
}

// A sheet of one track of raw sectors serves the sectors of its .bin opened as a plain image, in
// every read mode, as does a CHD of it (the library's own, as the tool writes it): mode 1 and
// mode 2 sectors alike, a raw mode 1 one read from 8 bytes early as the drive takes its .bin.
TEST_F(CueDrive, OneRawTrackServedAsItsFile) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        auto dir = scratch / ("raw" + std::to_string(mode));
        std::filesystem::create_directories(dir);
        writeFileBytes(dir / "Solo.bin", rawCdSectors(cdIsoBytes(), mode));
        std::string text = "FILE \"Solo.bin\" BINARY\n  TRACK 01 MODE" + std::to_string(mode) +
                           "/2352\n    INDEX 01 00:00:00\n";
        writeFileBytes(dir / "Solo.cue", std::vector<uint8_t>(text.begin(), text.end()));
        std::vector<std::filesystem::path> holders = {dir / "Solo.cue"};
#ifdef SPINDLE_WITH_CHD
        for (const char* from : {"Solo.bin", "Solo.cue"}) {
            std::filesystem::path chd = dir / (std::string(from) + ".chd");
            IsoImage* source = isoOpen(hostPath(dir / from).c_str());
            ASSERT_NE(source, nullptr);
            IsoWriteOptions options;
            options.sourceType = source->type;
            IsoImage* target = isoCreate(hostPath(chd).c_str(), IMGF_CHD, 0, &options);
            ASSERT_NE(target, nullptr);
            ASSERT_EQ(isoSetGeometryFor(target, source), 0);
            ASSERT_EQ(isoCopyBlocks(source, target, nullptr, nullptr), IsoCopyResult::Done);
            ASSERT_EQ(isoFinish(target), 0);
            isoRelease(target);
            isoRelease(source);
            holders.push_back(chd);
        }
#endif
        auto served = [&](const std::filesystem::path& path) {
            std::vector<uint8_t> bytes;
            EXPECT_EQ(cdvd.open(hostPath(path).c_str()), 0) << path;
            uint32_t blocks = uint32_t(cdIsoBytes().size() / 2048);
            for (uint32_t lsn = 0; lsn < blocks; ++lsn)
                for (int32_t readMode : {0, 1, 2}) {
                    EXPECT_EQ(cdvd.readTrack(int32_t(lsn), readMode), 0) << lsn;
                    const uint8_t* at = cdvd.getBuffer();
                    bytes.insert(bytes.end(), at, at + CUE_RAW_SECTOR - 12 * readMode);
                }
            cdvd.close();
            return bytes;
        };
        std::vector<uint8_t> plain = served(dir / "Solo.bin");
        for (const std::filesystem::path& holder : holders)
            EXPECT_TRUE(served(holder) == plain) << holder << " serves other sectors";
    }
}

// A disc of 99 one-block tracks: the table runs past byte 1024 to its last entry at 1020-1029,
// track numbers in BCD, and leaves the bytes after it alone.
TEST_F(CueDrive, NinetyNineTracks) {
    auto dir = scratch / "many";
    std::filesystem::create_directories(dir);
    writeFileBytes(dir / "a.bin", std::vector<uint8_t>(99 * CUE_RAW_SECTOR, 0x5A));
    std::string text = "FILE \"a.bin\" BINARY\n";
    for (uint32_t n = 1; n <= 99; ++n)
        text += "TRACK " + std::string(n < 10 ? "0" : "") + std::to_string(n) +
                " AUDIO\nINDEX 01 " + cueTime(n - 1) + "\n";
    writeFileBytes(dir / "a.cue", std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(cdvd.open(hostPath(dir / "a.cue").c_str()), 0);
    CdvdTrackNumbers numbers{};
    ASSERT_EQ(cdvd.getTN(&numbers), 0);
    EXPECT_EQ(numbers.last, 99);
    std::vector<uint8_t> got(CDVD_TOC_SIZE, 0xAB);
    ASSERT_EQ(cdvd.getTOC(got.data()), 0);
    EXPECT_EQ(got[17], 0x99);
    EXPECT_EQ(got[40 + 10 * 9 + 2], 0x10); // track 10
    auto start = msf(98 + 150);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1020, got.begin() + 1030),
              (std::vector<uint8_t>{0x01, 0, 0x99, 0, 0, 0, 0, start[0], start[1], start[2]}));
    EXPECT_EQ(got[1030], 0xAB);
    EXPECT_EQ(got[2047], 0xAB);
    CdvdTrack record{};
    ASSERT_EQ(cdvd.getTD(99, &record), 0);
    EXPECT_EQ(record.lsn, 98u);
}

#ifdef SPINDLE_WITH_CHD
// ---- CHDs of sheets ------------------------------------------------------------------------
//
// A CHD that chdman made of a sheet is the same disc: every export answers on it as on the sheet.
// Natively the CHDs are made at test time from the sets above; the sets made at build time
// (tools/make-fixtures.sh: a MODE1/2048 data track, gaps of both kinds, an audio disc) are
// compared on every system, under Wine too.
namespace {
// Everything the exports tell of an open disc.
struct DiscAnswers {
    int32_t diskType = -1;
    CdvdTrackNumbers numbers{};
    std::vector<CdvdTrack> tracks; // 0 to last
    std::vector<uint8_t> toc;
    std::vector<std::array<uint8_t, 10>> subQ; // of every block and the lead-out
    std::vector<uint8_t> sectors;              // every block, mode 0
};

DiscAnswers answersOf(const DriveExports& cdvd, const std::filesystem::path& path) {
    DiscAnswers answers;
    if (cdvd.open(hostPath(path).c_str()) != 0) {
        ADD_FAILURE() << path << " does not open";
        return answers;
    }
    answers.diskType = cdvd.getDiskType();
    EXPECT_EQ(cdvd.getTN(&answers.numbers), 0);
    for (unsigned n = 0; n <= answers.numbers.last; ++n) {
        CdvdTrack record{};
        EXPECT_EQ(cdvd.getTD(uint8_t(n), &record), 0) << n;
        answers.tracks.push_back(record);
    }
    answers.toc.assign(CDVD_TOC_SIZE, 0xAB);
    EXPECT_EQ(cdvd.getTOC(answers.toc.data()), 0);
    uint32_t blocks = answers.tracks[0].lsn;
    for (uint32_t lsn = 0; lsn <= blocks; ++lsn) {
        std::array<uint8_t, 12> record{};
        EXPECT_EQ(cdvd.readSubQ(int32_t(lsn), reinterpret_cast<CdvdSubQ*>(record.data())), 0);
        std::array<uint8_t, 10> bytes;
        std::copy(record.begin(), record.begin() + 10, bytes.begin());
        answers.subQ.push_back(bytes);
        if (lsn == blocks)
            break;
        EXPECT_EQ(cdvd.readTrack(int32_t(lsn), 0), 0) << lsn;
        answers.sectors.insert(answers.sectors.end(), cdvd.getBuffer(),
                               cdvd.getBuffer() + CUE_RAW_SECTOR);
    }
    EXPECT_EQ(cdvd.readTrack(int32_t(blocks), 0), -1);
    cdvd.close();
    return answers;
}

void expectSameDisc(const DiscAnswers& sheet, const DiscAnswers& chd) {
    EXPECT_EQ(chd.diskType, sheet.diskType);
    EXPECT_EQ(chd.numbers.first, sheet.numbers.first);
    EXPECT_EQ(chd.numbers.last, sheet.numbers.last);
    ASSERT_EQ(chd.tracks.size(), sheet.tracks.size());
    for (size_t n = 0; n < sheet.tracks.size(); ++n) {
        EXPECT_EQ(chd.tracks[n].lsn, sheet.tracks[n].lsn) << n;
        if (n > 0) {
            EXPECT_EQ(chd.tracks[n].type, sheet.tracks[n].type) << n;
        }
    }
    EXPECT_EQ(chd.toc, sheet.toc);
    ASSERT_EQ(chd.subQ.size(), sheet.subQ.size());
    for (size_t lsn = 0; lsn < sheet.subQ.size(); ++lsn)
        ASSERT_EQ(chd.subQ[lsn], sheet.subQ[lsn]) << "block " << lsn;
    ASSERT_EQ(chd.sectors.size(), sheet.sectors.size());
    for (size_t at = 0; at < sheet.sectors.size(); at += CUE_RAW_SECTOR) {
        ASSERT_TRUE(std::equal(sheet.sectors.begin() + long(at),
                               sheet.sectors.begin() + long(at + CUE_RAW_SECTOR),
                               chd.sectors.begin() + long(at)))
            << "block " << at / CUE_RAW_SECTOR;
    }
}
} // namespace

#ifndef SPINDLE_ON_WINE
// chdman's CHD of each layout's sheet: the sheet's answers, and the fixture's expected tracks.
TEST_P(CueDrive, ChdOfTheSheet) {
    set = writeCueSet(scratch / "set", GetParam());
    std::filesystem::path chd = scratch / "set" / "disc.chd";
    runChdman(std::string(CHDMAN) + " createcd -i '" + set.sheet.string() + "' -o '" +
                  chd.string() + "'",
              scratch / "chdman.log");
    if (HasFatalFailure())
        return;
    DiscAnswers sheet = answersOf(cdvd, set.sheet);
    DiscAnswers fromChd = answersOf(cdvd, chd);
    expectSameDisc(sheet, fromChd);
    ASSERT_EQ(fromChd.tracks.size(), set.tracks.size() + 1);
    for (const CueExpectedTrack& track : set.tracks)
        EXPECT_EQ(fromChd.tracks[track.number].lsn, track.start);
    EXPECT_EQ(fromChd.sectors, set.disc);
}
#endif

// The sets chdman made at build time, each CHD against its sheet.
TEST_F(CueDrive, ChdFixturesAnswerAsTheirSheets) {
    for (const char* disc : {"files", "one"}) {
        SCOPED_TRACE(disc);
        std::filesystem::path from = isoFixturePath(std::string("discs/") + disc);
        std::filesystem::path to = scratch / disc;
        std::filesystem::create_directories(to);
        for (const auto& entry : std::filesystem::directory_iterator(from))
            std::filesystem::copy_file(entry.path(), to / entry.path().filename());
        expectSameDisc(answersOf(cdvd, to / "disc.cue"), answersOf(cdvd, to / "disc.chd"));
    }
}
#endif
