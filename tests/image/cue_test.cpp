// Cue sheets: the dump-set layouts read as the disc's blocks with their track list, the data
// track's geometry in each mode, the sheet's text as the parser takes it, the paths of its
// files, and the sheets and files that are refused, each with the line that shows why.
#include "spindle/image/cue/cue.h"
#include "spindle/image/tracks.h"
#include "tests/image/iso_test.h"
#include "tests/support/cue_fixtures.h"

#include <cstring>

#ifndef _WIN32
#include "tests/support/fifo_posix.h"
#endif

namespace {
std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// A single-track sheet of `mode` over "track.bin".
std::string oneTrackSheet(const char* mode) {
    return std::string("FILE \"track.bin\" BINARY\n  TRACK 01 ") + mode +
           "\n    INDEX 01 00:00:00\n";
}
} // namespace

class CueSets : public ::testing::TestWithParam<CueLayout> {};

// Every layout of the same disc opens as that disc: its blocks in order, each the 2352 bytes of
// its sector (a gap as zeros), nothing written past them, and the track list as the sheet says.
TEST_P(CueSets, ReadAsTheDiscWithItsTracks) {
    CueSet set = writeCueSet(testScratchDir(), GetParam());
    std::string log;
    Image image = openImage(set.sheet, &log);
    ASSERT_TRUE(image) << log;
    EXPECT_EQ(image->flags, IMGF_CUE);
    EXPECT_EQ(image->type, IMAGE_CD);
    EXPECT_EQ(image->blocksize, 2352u);
    EXPECT_EQ(image->blockofs, 0u);
    ASSERT_EQ(image->blocks, set.blocks());

    std::span<const IsoTrack> tracks = isoTracks(image.get());
    ASSERT_EQ(tracks.size(), set.tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        SCOPED_TRACE(i);
        const CueExpectedTrack& want = set.tracks[i];
        EXPECT_EQ(tracks[i].number, want.number);
        EXPECT_EQ(tracks[i].type, want.audio ? IsoTrackType::Audio : IsoTrackType::Mode1);
        EXPECT_EQ(tracks[i].start, want.start);
        EXPECT_EQ(tracks[i].length, want.length);
        EXPECT_EQ(tracks[i].pregap, want.pregap);
        EXPECT_EQ(tracks[i].sectorSize, 2352u);
    }

    for (uint32_t lsn = 0; lsn < set.blocks(); ++lsn) {
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0) << lsn;
        ASSERT_EQ(sector.range(0, CUE_RAW_SECTOR), set.block(lsn)) << lsn;
        ASSERT_EQ(sector[CUE_RAW_SECTOR], 0xA5) << lsn;
    }
    Sector sector;
    Console console;
    EXPECT_EQ(isoReadBlock(image.get(), set.blocks(), sector.data()), -1);
    EXPECT_EQ(console.text(), "read error 0\n");
}

// Each block as its track's file holds it: back to back, the held blocks are the sheet's files
// as they are (the data track's raw sectors whole, the audio samples); a PREGAP is held by no
// file; past the disc, and for an image without a track list, nothing.
TEST_P(CueSets, TrackSectorsAreTheFilesBytes) {
    std::filesystem::path dir = testScratchDir();
    CueSet set = writeCueSet(dir, GetParam());
    Image image = openImage(set.sheet);
    ASSERT_TRUE(image);
    std::vector<uint8_t> files = cueDataTrack(), held;
    for (int which : {1, 2})
        files.insert(files.end(), cueAudioTrack(which).begin(), cueAudioTrack(which).end());
    uint32_t gaps = 0;
    std::vector<uint8_t> sector(CUE_RAW_SECTOR);
    for (uint32_t lsn = 0; lsn < set.blocks(); ++lsn) {
        int got = isoReadTrackSector(image.get(), lsn, sector.data());
        ASSERT_TRUE(got == 0 || got == int(CUE_RAW_SECTOR)) << lsn;
        gaps += got == 0;
        held.insert(held.end(), sector.begin(), sector.begin() + got);
    }
    EXPECT_EQ(gaps, GetParam() == CueLayout::FilePerTrackPregap ? 150u : 0u);
    EXPECT_TRUE(held == files);
    EXPECT_EQ(isoReadTrackSector(image.get(), set.blocks(), sector.data()), -1);
    writeFileBytes(dir / "plain.iso", cdIsoBytes());
    Image plain = openImage(dir / "plain.iso");
    ASSERT_TRUE(plain);
    EXPECT_EQ(isoReadTrackSector(plain.get(), 0, sector.data()), -1);
}

// Where each block lies: the pregap is index 0 counting towards INDEX 01, the track from INDEX 01
// on index 1; past the disc nothing.
TEST_P(CueSets, TrackPositions) {
    CueSet set = writeCueSet(testScratchDir(), GetParam());
    Image image = openImage(set.sheet);
    ASSERT_TRUE(image);
    for (const CueExpectedTrack& track : set.tracks) {
        SCOPED_TRACE(int(track.number));
        IsoTrackPosition at{};
        ASSERT_TRUE(isoTrackAt(image.get(), track.start, &at));
        EXPECT_EQ(at.track->number, track.number);
        EXPECT_EQ(at.index, 1);
        EXPECT_EQ(at.relative, 0);
        ASSERT_TRUE(isoTrackAt(image.get(), track.start + track.length - 1, &at));
        EXPECT_EQ(at.track->number, track.number);
        EXPECT_EQ(at.relative, int32_t(track.length - 1));
        if (track.pregap) {
            ASSERT_TRUE(isoTrackAt(image.get(), track.start - track.pregap, &at));
            EXPECT_EQ(at.track->number, track.number);
            EXPECT_EQ(at.index, 0);
            EXPECT_EQ(at.relative, -int32_t(track.pregap));
        }
    }
    IsoTrackPosition at{};
    EXPECT_FALSE(isoTrackAt(image.get(), set.blocks(), &at));
}

INSTANTIATE_TEST_SUITE_P(Layouts, CueSets,
                         ::testing::Values(CueLayout::OneFile, CueLayout::OneFileIndex00,
                                           CueLayout::FilePerTrack, CueLayout::FilePerTrackPregap),
                         [](const auto& info) { return std::string(cueLayoutName(info.param)); });

// The data track's mode gives the geometry of a plain image of its sector size, and its block 16
// the volume; a cooked sector gets the sync field and its mode's header in front of its bytes.
TEST(CueImage, DataTrackModes) {
    std::vector<uint8_t> iso = cdIsoBytes();
    uint32_t sectors = uint32_t(iso.size() / 2048);
    struct Case {
        const char* mode;
        uint32_t sectorSize, blockofs;
        int rawMode;   // sectors made by isoRawSector; 0: the ISO's own blocks
        uint32_t from; // first byte of the raw sector that the file holds
        uint8_t header;
    };
    const Case cases[] = {
        {"MODE1/2048", 2048, 24, 0, 0, 1}, {"MODE1/2352", 2352, 0, 1, 0, 1},
        {"MODE2/2352", 2352, 0, 2, 0, 2},  {"MODE2/2336", 2336, 16, 2, 16, 2},
        {"mode2/2352", 2352, 0, 2, 0, 2}, // keywords in any case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto dir = testScratchDir() / c.mode;
        std::filesystem::create_directories(dir);
        std::vector<uint8_t> file;
        for (uint32_t lsn = 0; lsn < sectors; ++lsn) {
            std::vector<uint8_t> sector =
                c.rawMode ? isoRawSector(iso, lsn, c.rawMode)
                          : std::vector<uint8_t>(iso.begin() + long(lsn) * 2048,
                                                 iso.begin() + long(lsn + 1) * 2048);
            file.insert(file.end(), sector.begin() + c.from, sector.end());
        }
        writeFileBytes(dir / "track.bin", file);
        writeFileBytes(dir / "disc.cue", bytesOf(oneTrackSheet(c.mode)));
        std::string log;
        Image image = openImage(dir / "disc.cue", &log);
        ASSERT_TRUE(image) << log;
        EXPECT_EQ(image->type, IMAGE_CD);
        EXPECT_EQ(image->blocksize, c.sectorSize);
        EXPECT_EQ(image->blockofs, c.blockofs);
        EXPECT_EQ(image->blocks, sectors);
        EXPECT_EQ(isoTracks(image.get()).front().type,
                  c.header == 1 ? IsoTrackType::Mode1 : IsoTrackType::Mode2);

        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), 16, sector.data()), 0);
        std::vector<uint8_t> raw = isoRawSector(iso, 16, c.header);
        if (c.rawMode == 2) {
            EXPECT_EQ(sector.range(0, CUE_RAW_SECTOR), raw);
        } else if (c.rawMode == 1) {
            // As the plain .bin is served: 8 bytes early, the sector before's last 8 bytes
            // first, the header a plain image gets at bytes 12 to 15; the user data at 24.
            std::vector<uint8_t> before = isoRawSector(iso, 15, 1);
            EXPECT_EQ(sector.range(0, 8), std::vector<uint8_t>(before.end() - 8, before.end()));
            EXPECT_EQ(sector.range(8, 4), std::vector<uint8_t>(raw.begin(), raw.begin() + 4));
            EXPECT_EQ(sector.range(12, 4), (std::vector<uint8_t>{0x00, 0x02, 0x16, 0x02}));
            EXPECT_EQ(sector.range(16, CUE_RAW_SECTOR - 16),
                      std::vector<uint8_t>(raw.begin() + 8, raw.end() - 8));
        } else {
            EXPECT_EQ(sector.range(0, 16), std::vector<uint8_t>(raw.begin(), raw.begin() + 16));
            EXPECT_EQ(sector.range(24, 2048),
                      std::vector<uint8_t>(iso.begin() + 16 * 2048, iso.begin() + 17 * 2048));
        }
    }
}

// A sheet of audio tracks alone is an audio disc of raw sectors; a data track without a volume
// is refused.
TEST(CueImage, AudioOnlyAndDataWithoutVolume) {
    auto dir = testScratchDir();
    writeFileBytes(dir / "track.bin", cueAudioTrack(1));
    writeFileBytes(dir / "audio.cue", bytesOf(oneTrackSheet("AUDIO")));
    Image image = openImage(dir / "audio.cue");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->type, IMAGE_AUDIO);
    EXPECT_EQ(image->blocksize, 2352u);
    EXPECT_EQ(image->blocks, CUE_AUDIO1_SECTORS);
    ASSERT_EQ(isoTracks(image.get()).size(), 1u);
    EXPECT_EQ(isoTracks(image.get())[0].type, IsoTrackType::Audio);
    image.reset(); // it holds track.bin

    writeFileBytes(dir / "data.cue", bytesOf(oneTrackSheet("MODE1/2352")));
    std::string log;
    EXPECT_FALSE(openImage(dir / "data.cue", &log));
    EXPECT_NE(log.find("track 1 holds no ISO 9660 volume"), std::string::npos) << log;
}

// Images of every other form have no track list. A copy of the fixture: an open holds its file
// exclusively, and other test programs read the fixture at the same time.
TEST(CueImage, OtherImagesHaveNoTrackList) {
    auto dir = testScratchDir();
    writeFileBytes(dir / "cd.iso", cdIsoBytes());
    Image image = openImage(dir / "cd.iso");
    ASSERT_TRUE(image);
    EXPECT_TRUE(isoTracks(image.get()).empty());
    IsoTrackPosition at{};
    EXPECT_FALSE(isoTrackAt(image.get(), 0, &at));
    EXPECT_TRUE(isoTracks(nullptr).empty());
}

// Damaged sheets and files are refused with the sheet's name and the line that shows the fault.
TEST(CueImage, RefusedWithTheLine) {
    const std::string audio = "FILE \"a.bin\" BINARY\nTRACK 01 AUDIO\n";
    struct Case {
        const char* name;
        std::string sheet;
        uint64_t binBytes; // of a.bin
        unsigned line;     // 0: the sheet as a whole
        const char* says;
    };
    const uint64_t ten = 10 * 2352;
    const Case cases[] = {
        {"unknown command", audio + "INDEX 01 00:00:00\nARRANGER \"x\"\n", ten, 4,
         "unknown command \"ARRANGER\""},
        {"missing file", "FILE \"missing.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", ten, 1,
         "cannot open"},
        {"track past its file's end",
         audio + "INDEX 01 00:00:05\nTRACK 02 AUDIO\nINDEX 01 00:00:20\n", ten, 4,
         "track 2 lies past the end of a.bin"},
        {"index past its file's end", audio + "INDEX 01 00:00:10\n", ten, 3, "lies past the end"},
        {"empty file", audio + "INDEX 01 00:00:00\n", 0, 3, "lies past the end"},
        {"file ends inside a sector", audio + "INDEX 01 00:00:00\n", ten + 100, 1,
         "ends inside a sector"},
        {"overlapping indexes", audio + "INDEX 01 00:00:05\nTRACK 02 AUDIO\nINDEX 01 00:00:05\n",
         ten, 5, "overlaps"},
        {"decreasing indexes", audio + "INDEX 00 00:00:06\nINDEX 01 00:00:02\n", ten, 4,
         "overlaps"},
        {"index out of order", audio + "INDEX 02 00:00:00\n", ten, 3, "out of order"},
        {"wave file", "FILE \"a.wav\" WAVE\n", ten, 1, "only BINARY"},
        {"track before file", "TRACK 01 AUDIO\n", ten, 1, "TRACK before any FILE"},
        {"unknown mode", "FILE \"a.bin\" BINARY\nTRACK 01 MODE2/2048\n", ten, 2,
         "track mode \"MODE2/2048\""},
        {"no INDEX 01", audio + "TRACK 02 AUDIO\nINDEX 01 00:00:00\n", ten, 2, "has no INDEX 01"},
        {"tracks not in order", audio + "INDEX 01 00:00:00\nTRACK 03 AUDIO\n", ten, 4,
         "does not follow track 1"},
        {"file without a track", audio + "INDEX 01 00:00:00\nFILE \"b.bin\" BINARY\n", ten, 4,
         "has no track"},
        {"bad time", audio + "INDEX 01 00:60:00\n", ten, 3, "is not mm:ss:ff"},
        {"pregap after index", audio + "INDEX 01 00:00:00\nPREGAP 00:02:00\n", ten, 4,
         "PREGAP after INDEX"},
        {"unclosed quote", "FILE \"a.bin BINARY\n", ten, 1, "quote"},
        {"device name", "FILE \"NUL.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", ten, 1,
         "names a device"},
        {"stream name", "FILE \"a.bin:x\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", ten, 1,
         "stream name"},
        {"folder", "FILE \"sub\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", ten, 1,
         "cannot open"},
        // A name outside the sheet's folder is looked for beside the sheet alone.
        {"above the folder", "FILE \"../x.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", ten,
         1, "\"../x.bin\" lies outside the sheet's folder, and no x.bin lies beside the sheet"},
        {"network share",
         "REM\nFILE \"\\\\127.0.0.1\\share\\cd.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         ten, 2, "lies outside the sheet's folder, and no cd.bin lies beside the sheet"},
        {"network share in slashes",
         "FILE \"//host/share/cd.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", ten, 1,
         "lies outside the sheet's folder, and no cd.bin lies beside the sheet"},
        {"no track", "REM nothing\n", ten, 0, "holds no track"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = testScratchDir() / "case";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "sub");
        writeFileBytes(dir / "a.bin", std::vector<uint8_t>(c.binBytes, 0x11));
        auto sheet = dir / "disc.cue";
        writeFileBytes(sheet, bytesOf(c.sheet));
        std::string log;
        EXPECT_FALSE(openImage(sheet, &log));
        std::string where = "cue sheet " + sheet.string() +
                            (c.line ? ", line " + std::to_string(c.line) + ": " : ": ");
        EXPECT_NE(log.find(where), std::string::npos) << log;
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
    }
}

// 100 MB of text is refused after the first MiB is read, naming the line where it passes it.
TEST(CueImage, LongSheetRefused) {
    auto sheet = testScratchDir() / "long.cue";
    const std::string line = "REM padding padding padding padding padding padding padding pad\n";
    std::string text;
    while (text.size() < 100'000'000)
        text += line;
    writeFileBytes(sheet, bytesOf(text));
    std::string log;
    EXPECT_FALSE(openImage(sheet, &log));
    unsigned expectedLine = unsigned(CUE_MAX_SHEET_BYTES / line.size() + 1);
    EXPECT_NE(log.find("line " + std::to_string(expectedLine) + ": the sheet is longer than"),
              std::string::npos)
        << log;
}

#ifndef _WIN32
// A FIFO named by the sheet, or as the sheet, is refused without waiting for a writer.
TEST(CueImage, FifoNeverWaitedOn) {
    auto dir = testScratchDir();
    makeFifo(dir / "track.bin");
    writeFileBytes(dir / "disc.cue", bytesOf(oneTrackSheet("AUDIO")));
    returnsPromptly(dir / "track.bin", [&] { EXPECT_FALSE(openImage(dir / "disc.cue")); });
    makeFifo(dir / "pipe.cue");
    returnsPromptly(dir / "pipe.cue", [&] { EXPECT_FALSE(openImage(dir / "pipe.cue")); });
}
#endif

// What the parser takes: keywords in any case, a byte-order mark, CR, LF and CRLF line ends,
// names quoted or bare, the lines it ignores, INDEX beyond 01, gaps.
TEST(CueParse, AcceptedSheets) {
    std::string text = "\xEF\xBB\xBF"
                       "REM GENRE Game\rCATALOG 0000000000000\r\nPERFORMER \"Someone\"\n"
                       "TITLE \"A disc\"\nfile \"name with spaces.bin\" binary\n"
                       "  track 01 mode2/2352\n    FLAGS DCP\n    ISRC ABCDE1234567\n"
                       "    SONGWRITER \"x\"\n    index 01 00:00:00\n"
                       "FILE bare.bin BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n"
                       "    INDEX 01 00:00:00\n    INDEX 02 01:02:03\n    POSTGAP 00:00:10\n";
    CueSheet sheet;
    CueError error;
    ASSERT_TRUE(cueParse(text, sheet, error)) << error.line << ": " << error.message;
    ASSERT_EQ(sheet.files.size(), 2u);
    EXPECT_EQ(sheet.files[0].name, "name with spaces.bin");
    EXPECT_EQ(sheet.files[0].line, 5u);
    EXPECT_EQ(sheet.files[1].name, "bare.bin");
    ASSERT_EQ(sheet.tracks.size(), 2u);
    EXPECT_EQ(sheet.tracks[0].mode, CueMode::Mode2_2352);
    const CueTrack& audio = sheet.tracks[1];
    EXPECT_EQ(audio.mode, CueMode::Audio);
    EXPECT_EQ(audio.file, 1u);
    EXPECT_EQ(audio.pregap, 150u);
    EXPECT_EQ(audio.postgap, 10u);
    ASSERT_EQ(audio.indexes.size(), 2u);
    EXPECT_EQ(audio.indexes[1].frame, (62u * 75) + 3);

    // On the disc: track 1 of 10 sectors, 150 zero blocks, track 2 with its second index, and the
    // postgap after it.
    const uint64_t sizes[] = {10 * 2352, 5000 * 2352};
    CueDisc disc;
    ASSERT_TRUE(cueLayout(sheet, sizes, disc, error)) << error.message;
    ASSERT_EQ(disc.tracks.size(), 2u);
    EXPECT_EQ(disc.tracks[1].begin, 10u);
    EXPECT_EQ(disc.tracks[1].start, 160u);
    EXPECT_EQ(disc.tracks[1].indexStarts, (std::vector<uint32_t>{160, 160 + 62 * 75 + 3}));
    EXPECT_EQ(disc.tracks[1].length, 5010u);
    EXPECT_EQ(disc.blocks, 10u + 150 + 5000 + 10);
    ASSERT_EQ(disc.runs.size(), 4u);
    EXPECT_EQ(disc.runs[1].file, -1);
    EXPECT_EQ(disc.runs[3].file, -1);
}

#ifdef _WIN32
#define NATIVE_SEPARATOR "\\"
#else
#define NATIVE_SEPARATOR "/"
#endif

// Where a file's name places it: beside the sheet, as named inside the sheet's folder, by its
// last component when it is absolute, on a drive or a share, or climbs out of the folder; a
// device, a stream, a folder or an overlong path is refused.
TEST(CueParse, FilePaths) {
    struct Case {
        const char* sheet;
        const char* name;
        const char* path; // none: refused
        bool moved = false;
    };
    const Case cases[] = {
        {"/d/s/disc.cue", "a.bin", "/d/s/a.bin"},
        {"disc.cue", "a.bin", "a.bin"},
        {"/d/s/disc.cue", "sub/f.bin", "/d/s/sub/f.bin"},
        {"/d/s/disc.cue", "sub\\f.bin", "/d/s/sub" NATIVE_SEPARATOR "f.bin"},
        {"/d/s/disc.cue", "sub/../f.bin", "/d/s/f.bin"},
        {"/d/s/disc.cue", "./sub//f.bin", "/d/s/sub" NATIVE_SEPARATOR "f.bin"},
        {"/d/disc.cue", "console.bin", "/d/console.bin"},
        {"/d/disc.cue", "COM10.bin", "/d/COM10.bin"},
        {"/d/s/disc.cue", "../b.bin", "/d/s/b.bin", true},
        {"/d/s/disc.cue", "sub/../../b.bin", "/d/s/b.bin", true},
        {"/d/s/disc.cue", "/e/c.bin", "/d/s/c.bin", true},
        {"/d/s/disc.cue", "D:\\burn\\f.bin", "/d/s/f.bin", true},
        {"/d/s/disc.cue", "C:f.bin", "/d/s/f.bin", true},
        {"/d/s/disc.cue", "\\\\127.0.0.1\\share\\cd.bin", "/d/s/cd.bin", true},
        {"/d/s/disc.cue", "//host/share/cd.bin", "/d/s/cd.bin", true},
        {"/d/s/disc.cue", "\\burn\\f.bin", "/d/s/f.bin", true},
        {"/d/disc.cue", "", nullptr},
        {"/d/disc.cue", "nul", nullptr},
        {"/d/disc.cue", "sub/Con.txt", nullptr},
        {"/d/disc.cue", "lpt1 .bin", nullptr},
        {"/d/disc.cue", "COM\xB9.bin", nullptr},
        {"/d/disc.cue", "lpt\xC2\xB2", nullptr},
        {"/d/disc.cue", "C:\\x\\NUL", nullptr},
        {"/d/disc.cue", "\\\\.\\PhysicalDrive0", nullptr},
        {"/d/disc.cue", "//?/C:/x.bin", nullptr},
        {"/d/disc.cue", "\\\\?\\UNC\\host\\share\\x.bin", nullptr},
        {"/d/disc.cue", "a.bin:stream", nullptr},
        {"/d/disc.cue", "C:", nullptr},
        {"/d/disc.cue", "sub/", nullptr},
        {"/d/disc.cue", "..", nullptr},
        {"/d/disc.cue", ".../x.bin", nullptr},
        {"/d/disc.cue", ". ./x.bin", nullptr},
        {"/d/disc.cue", "a\tb.bin", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sheet) + " | " + c.name);
        std::string path, why;
        bool moved = false;
        bool placed = cuePlaceFile(c.sheet, c.name, 256, path, moved, why);
        EXPECT_EQ(placed, c.path != nullptr) << why;
        if (c.path && placed) {
            EXPECT_EQ(path, c.path);
            EXPECT_EQ(moved, c.moved);
        }
    }
    std::string path, why;
    bool moved;
    EXPECT_FALSE(cuePlaceFile("/d/disc.cue", std::string(253, 'x'), 256, path, moved, why));
    EXPECT_TRUE(cuePlaceFile("/d/disc.cue", std::string(252, 'x'), 256, path, moved, why));
}

// A sheet's files are read from beside it: a name that leaves its folder reads the file of its
// last component there, never the one it names; a name whose spelling names nothing there
// reads the one file that matches it without regard to case; a CD-Text file is never opened.
TEST(CueImage, FilesFoundBesideTheSheet) {
    auto top = testScratchDir();
    auto dir = top / "sheet";
    std::filesystem::create_directories(dir / "Sub");
    const std::vector<uint8_t>& inside = cueAudioTrack(1);
    writeFileBytes(dir / "cd.bin", inside);
    writeFileBytes(dir / "Sub" / "Track.Bin", inside);
    writeFileBytes(dir / "twice.bin", inside);
    writeFileBytes(dir / "Twice.bin", inside);
    // What the names outside the folder would reach: another track, which must not be read.
    writeFileBytes(top / "cd.bin", cueAudioTrack(2));
    struct Case {
        std::string name;
        bool opens;
    };
    const Case cases[] = {
        {"cd.bin", true},
        {"../cd.bin", true},
        {(top / "cd.bin").string(), true},
        {"C:\\Users\\someone\\Desktop\\cd.bin", true},
        {"\\\\127.0.0.1\\share\\cd.bin", true},
        {"sub\\track.bin", true},
        {"SUB/TRACK.BIN", true},
        {"CD.BIN", true},
        {"../CD.bin", true},
#ifndef _WIN32
        // Two files match: neither is taken. (A Windows folder holds no such pair: its names
        // are told apart without regard to case, and the system finds the one.)
        {"TWICE.BIN", false},
#endif
        {"sub/../cd.bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(dir / "disc.cue", bytesOf("CDTEXTFILE \"../missing.cdt\"\nFILE \"" + c.name +
                                                 "\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"));
        std::string log;
        Image image = openImage(dir / "disc.cue", &log);
        ASSERT_EQ(bool(image), c.opens) << log;
        if (!image) {
            EXPECT_NE(log.find("line 2: cannot open"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(image->blocks, CUE_AUDIO1_SECTORS);
        Sector sector;
        ASSERT_EQ(isoReadBlock(image.get(), 0, sector.data()), 0);
        EXPECT_EQ(sector.range(0, CUE_RAW_SECTOR),
                  std::vector<uint8_t>(inside.begin(), inside.begin() + CUE_RAW_SECTOR));
    }
}
