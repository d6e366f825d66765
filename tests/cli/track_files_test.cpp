// The tool on discs with a track list, through the built program: the cue sets of every layout
// and the CHDs chdman makes of them list their tracks, hash as the files of their dump set, are
// found by check in a datafile of those files, and a CHD decompresses into that set, each .bin
// byte for byte the part of chdman's own extraction that holds its track.
#include "tests/cli/tool_run.h"
#include "tests/support/cue_fixtures.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

std::string digestOf(const char* tool, const fs::path& file) {
    std::string out = shellOutput(std::string(tool) + " " + quoted(file));
    return out.substr(0, out.find(' '));
}

// The names of the files in `folder`, sorted.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A datafile of one game whose roms are the files of `folder`, with their sums.
std::string datOf(const std::string& game, const fs::path& folder) {
    std::string text = "<?xml version=\"1.0\"?>\n<datafile>\n<game name=\"" + game + "\">\n";
    for (const std::string& name : filesIn(folder)) {
        fs::path file = folder / name;
        std::string crc = shellOutput("/usr/bin/python3 -c 'import sys,zlib;print(\"%08x\" % "
                                      "zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
                                      quoted(file));
        crc.resize(8);
        text += "<rom name=\"" + name + "\" size=\"" + std::to_string(fs::file_size(file)) +
                "\" crc=\"" + crc + "\" md5=\"" + digestOf("md5sum", file) + "\" sha1=\"" +
                digestOf("sha1sum", file) + "\"/>\n";
    }
    return text + "</game>\n</datafile>\n";
}

class TrackFiles : public ::testing::TestWithParam<CueLayout> {
  protected:
    fs::path dir = testScratchDir();
    fs::path log = dir / "chdman.log";
    ToolResult tool(const std::vector<std::string>& args) { return runSpindleFor(dir, args, 120); }
    json jsonOf(const std::vector<std::string>& args) {
        ToolResult result = tool(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(schemaFaults(dir, result.out), "");
        return json::parse(result.out);
    }
};
} // namespace

// For each layout: the sheet and its CHD list the same tracks in info and toc; decompress writes
// the set whose .bin files, back to back, are chdman's single .bin, and which are the sheet's own
// files where it has one per track; hash gives the CHD the sums of that set; check finds the game
// of that set in the folder of the set and in the folder of the CHD alone.
TEST_P(TrackFiles, SheetChdAndTheSetTheyMake) {
    CueSet set = writeCueSet(dir / "sheet", GetParam());
    fs::path chd = dir / "chd" / "disc.chd";
    fs::create_directories(chd.parent_path());
    runChdman(std::string(CHDMAN) + " createcd -i " + quoted(set.sheet) + " -o " + quoted(chd),
              log);
    fs::path extracted = dir / "extracted.bin";
    runChdman(std::string(CHDMAN) + " extractcd -i " + quoted(chd) + " -o " +
                  quoted(dir / "extracted.cue") + " -ob " + quoted(extracted),
              log);

    // The tracks as the drive lists them, in info and toc of both.
    for (const fs::path& image : {set.sheet, chd}) {
        SCOPED_TRACE(image.string());
        json info = jsonOf({"info", "--json", image.string()});
        ASSERT_EQ(info["tracks"].size(), set.tracks.size());
        json toc = jsonOf({"toc", "--json", image.string()});
        for (size_t i = 0; i < set.tracks.size(); ++i) {
            const CueExpectedTrack& want = set.tracks[i];
            const json& track = info["tracks"][i];
            EXPECT_EQ(track["number"], want.number);
            EXPECT_EQ(track["type"], want.audio ? "audio" : "mode1");
            EXPECT_EQ(track["sector_size"], 2352);
            EXPECT_EQ(track["start"], want.start);
            EXPECT_EQ(track["length"], want.length);
            EXPECT_EQ(track["pregap"], want.pregap);
            const json& listed = toc["tracks"][i + 1];
            EXPECT_EQ(listed["lsn"], want.start);
            EXPECT_EQ(listed["length"], want.length);
            EXPECT_EQ(listed["pregap"], want.pregap);
        }
        ToolResult text = tool({"info", image.string()});
        EXPECT_NE(text.out.find("track 2   audio, 2352-byte sectors, start " +
                                std::to_string(set.tracks[1].start)),
                  std::string::npos)
            << text.out;
    }

    fs::path out = dir / "out";
    fs::create_directories(out);
    ToolResult decompressed = tool({"decompress", chd.string(), "-o", (out / "disc").string()});
    ASSERT_EQ(decompressed.status, 0) << decompressed.err;
    std::set<std::string> written = {"disc (Track 1).bin", "disc (Track 2).bin",
                                     "disc (Track 3).bin", "disc.cue"};
    ASSERT_EQ(filesIn(out), written);
    std::vector<uint8_t> joined;
    for (int n = 1; n <= 3; ++n) {
        std::vector<uint8_t> bin =
            readFileBytes(out / ("disc (Track " + std::to_string(n) + ").bin"));
        if (GetParam() == CueLayout::FilePerTrack || GetParam() == CueLayout::FilePerTrackPregap) {
            EXPECT_TRUE(bin == readFileBytes(set.sheet.parent_path() /
                                             ("disc (Track " + std::to_string(n) + ").bin")))
                << n;
        }
        joined.insert(joined.end(), bin.begin(), bin.end());
    }
    EXPECT_TRUE(joined == readFileBytes(extracted));

    // The written sheet is a disc of its own, the same as the CHD's.
    json fromChd = jsonOf({"toc", "--json", chd.string()});
    json fromSet = jsonOf({"toc", "--json", (out / "disc.cue").string()});
    EXPECT_EQ(fromSet["tracks"], fromChd["tracks"]);
    EXPECT_EQ(fromSet["toc"], fromChd["toc"]);

    // hash: the CHD as the set it writes, the sheet as its own files.
    json chdSums = jsonOf({"hash", "--json", chd.string()});
    json setSums = jsonOf({"hash", "--json", (out / "disc.cue").string()});
    EXPECT_EQ(chdSums["files"], setSums["files"]);
    ASSERT_EQ(setSums["files"].size(), 4u);
    for (const json& file : setSums["files"])
        EXPECT_EQ(file["md5"], digestOf("md5sum", out / file["name"].get<std::string>()))
            << file["name"];
    json sheetSums = jsonOf({"hash", "--json", set.sheet.string()});
    EXPECT_EQ(sheetSums["files"].back()["name"], "disc.cue");
    EXPECT_EQ(sheetSums["files"].back()["md5"], digestOf("md5sum", set.sheet));
    EXPECT_EQ(sheetSums["files"].size(), filesIn(set.sheet.parent_path()).size());

    // check: the game of the set, from the set's folder and from the CHD's.
    fs::path dat = dir / "disc.dat";
    std::string datText = datOf("disc", out);
    writeFileBytes(dat, std::vector<uint8_t>(datText.begin(), datText.end()));
    for (const fs::path& folder : {out, chd.parent_path()}) {
        SCOPED_TRACE(folder.string());
        ToolResult check = tool({"check", "--dat", dat.string(), folder.string()});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_NE(check.out.find("1 of 1 games present"), std::string::npos) << check.out;
        ToolResult lines = tool({"check", "--json", "--dat", dat.string(), folder.string()});
        EXPECT_EQ(schemaFaults(dir, lines.out), "");
    }
    ToolResult hashed = tool({"hash", "--dat", dat.string(), chd.string()});
    EXPECT_EQ(hashed.status, 0) << hashed.out << hashed.err;
    EXPECT_NE(hashed.out.find("rom \"disc (Track 3).bin\""), std::string::npos) << hashed.out;

    // A sheet over one .bin of every track is hashed as that set too, the CHD's own files, so a
    // datafile of one .bin per track finds it by hash and check; a sheet of one file per track is
    // that set itself and has no split.
    bool merged = GetParam() == CueLayout::OneFile || GetParam() == CueLayout::OneFileIndex00;
    if (!merged) {
        EXPECT_FALSE(sheetSums.contains("split")) << sheetSums.dump();
        return;
    }
    EXPECT_EQ(sheetSums["split"], chdSums["files"]);
    ToolResult sheetHashed = tool({"hash", "--dat", dat.string(), set.sheet.string()});
    EXPECT_EQ(sheetHashed.status, 0) << sheetHashed.out << sheetHashed.err;
    EXPECT_NE(sheetHashed.out.find("split one .bin per track, the 4 files of the same disc:\n"
                                   "  file:   disc (Track 1).bin\n"),
              std::string::npos)
        << sheetHashed.out;
    json sheetMatched = jsonOf({"hash", "--json", "--dat", dat.string(), set.sheet.string()});
    for (const json& file : sheetMatched["split"])
        EXPECT_EQ(file["matches"], json::array({{{"game", "disc"}, {"rom", file["name"]}}}))
            << file.dump();
    ToolResult check = tool({"check", "--json", "--dat", dat.string(), set.sheet.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(schemaFaults(dir, check.out), "");
    size_t at = check.out.find("{\"command\":\"check\",\"kind\":\"game\"");
    ASSERT_NE(at, std::string::npos) << check.out;
    EXPECT_EQ(json::parse(check.out.substr(at, check.out.find('\n', at) - at))["status"], "present")
        << check.out;
    // Against a datafile of the sheet's own files, its own files match, the split ones do not.
    fs::path own = dir / "own.dat";
    std::string ownText = datOf("own", set.sheet.parent_path());
    writeFileBytes(own, std::vector<uint8_t>(ownText.begin(), ownText.end()));
    ToolResult ownCheck = tool({"check", "--dat", own.string(), set.sheet.parent_path().string()});
    EXPECT_EQ(ownCheck.status, 0) << ownCheck.out << ownCheck.err;
    EXPECT_NE(ownCheck.out.find("1 of 1 games present"), std::string::npos) << ownCheck.out;
    EXPECT_EQ(tool({"hash", "--dat", own.string(), set.sheet.string()}).status, 0);
}

// decompress --one-file writes the sheet and the one .bin of every track that chdman's extraction
// writes, byte for byte, for each layout; the split set stays the default beside it.
TEST_P(TrackFiles, OneFileIsThePeersExtraction) {
    CueSet set = writeCueSet(dir / "sheet", GetParam());
    fs::path chd = dir / "disc.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + quoted(set.sheet) + " -o " + quoted(chd),
              log);
    fs::path peer = dir / "peer";
    fs::create_directories(peer);
    runChdman(std::string(CHDMAN) + " extractcd -i " + quoted(chd) + " -o " +
                  quoted(peer / "Game.cue") + " -ob " + quoted(peer / "Game.bin"),
              log);
    fs::path out = dir / "out";
    fs::create_directories(out);
    ToolResult result =
        tool({"decompress", "--one-file", chd.string(), "-o", (out / "Game.cue").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(filesIn(out), (std::set<std::string>{"Game.bin", "Game.cue"}));
    EXPECT_EQ(readFileText(out / "Game.cue"), readFileText(peer / "Game.cue"));
    EXPECT_TRUE(readFileBytes(out / "Game.bin") == readFileBytes(peer / "Game.bin"));
    // The set it wrote reads as the disc it came from.
    ToolResult written = tool({"toc", "--json", (out / "Game.cue").string()});
    ToolResult original = tool({"toc", "--json", set.sheet.string()});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(json::parse(written.out)["tracks"], json::parse(original.out)["tracks"]);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TrackFiles,
                         ::testing::Values(CueLayout::OneFile, CueLayout::OneFileIndex00,
                                           CueLayout::FilePerTrack, CueLayout::FilePerTrackPregap),
                         [](const auto& info) { return std::string(cueLayoutName(info.param)); });

namespace {
class TrackFileSets : public ::testing::Test {
  protected:
    fs::path dir = testScratchDir();
    fs::path log = dir / "chdman.log";
    ToolResult tool(const std::vector<std::string>& args) { return runSpindleFor(dir, args, 120); }
};
} // namespace

// The sheet decompress writes, in the layout of the usual dump sets: a FILE per track, INDEX 00
// where the file holds the pregap, PREGAP where it does not, CRLF line ends.
TEST_F(TrackFileSets, SheetLayout) {
    CueSet set = writeCueSet(dir / "sheet", CueLayout::FilePerTrackPregap);
    fs::path chd = dir / "Game.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + quoted(set.sheet) + " -o " + quoted(chd),
              log);
    ToolResult result = tool({"decompress", chd.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFileText(dir / "Game.cue"),
              "FILE \"Game (Track 1).bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n"
              "    INDEX 01 00:00:00\r\n"
              "FILE \"Game (Track 2).bin\" BINARY\r\n  TRACK 02 AUDIO\r\n"
              "    PREGAP 00:02:00\r\n    INDEX 01 00:00:00\r\n"
              "FILE \"Game (Track 3).bin\" BINARY\r\n  TRACK 03 AUDIO\r\n"
              "    INDEX 00 00:00:00\r\n    INDEX 01 00:01:00\r\n");
}

// Ten tracks and more: the track numbers of the file names take two digits.
TEST_F(TrackFileSets, TenTracksNameTwoDigits) {
    std::string sheet;
    std::vector<uint8_t> bin;
    for (unsigned n = 1; n <= 10; ++n) {
        for (uint32_t i = 0; i < 20 * CUE_RAW_SECTOR; ++i)
            bin.push_back(uint8_t(i * n + i / 7));
        sheet += std::string("  TRACK ") + (n < 10 ? "0" : "") + std::to_string(n) +
                 " AUDIO\n    INDEX 01 " + cueTime((n - 1) * 20) + "\n";
    }
    writeFileBytes(dir / "ten.bin", bin);
    sheet = "FILE \"ten.bin\" BINARY\n" + sheet;
    writeFileBytes(dir / "ten.cue", std::vector<uint8_t>(sheet.begin(), sheet.end()));
    runChdman(std::string(CHDMAN) + " createcd -i " + quoted(dir / "ten.cue") + " -o " +
                  quoted(dir / "ten.chd"),
              log);
    fs::path out = dir / "out";
    fs::create_directories(out);
    ToolResult result =
        tool({"decompress", (dir / "ten.chd").string(), "-o", (out / "ten.cue").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    std::set<std::string> names = filesIn(out);
    EXPECT_EQ(names.size(), 11u);
    EXPECT_TRUE(names.count("ten (Track 01).bin"));
    EXPECT_TRUE(names.count("ten (Track 10).bin"));
    EXPECT_EQ(readFileBytes(out / "ten (Track 04).bin"),
              std::vector<uint8_t>(bin.begin() + 3 * 20 * CUE_RAW_SECTOR,
                                   bin.begin() + 4 * 20 * CUE_RAW_SECTOR));
}

// A set that cannot be written whole is not written at all: a target that exists (without
// --force) or that is a folder refuses the set before anything is written, a block that does
// not read stops it, and no temporary stays; standard output takes no set.
TEST_F(TrackFileSets, NoPartOfASetThatFails) {
    CueSet set = writeCueSet(dir / "sheet", CueLayout::FilePerTrack);
    fs::path chd = dir / "disc.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + quoted(set.sheet) + " -o " + quoted(chd),
              log);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* said; // of the file in the way
    };
    const Case cases[] = {
        {"track 3 exists",
         [](const fs::path& out) {
             writeFileBytes(out / "disc (Track 3).bin", {1, 2, 3});
         },
         "disc (Track 3).bin exists"},
        {"the sheet exists", [](const fs::path& out) { writeFileBytes(out / "disc.cue", {4}); },
         "disc.cue exists"},
        {"track 2 is a folder",
         [](const fs::path& out) { fs::create_directories(out / "disc (Track 2).bin"); },
         "disc (Track 2).bin is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path out = dir / c.name;
        fs::create_directories(out);
        c.prepare(out);
        std::set<std::string> before = filesIn(out);
        ToolResult result = tool({"decompress", chd.string(), "-o", (out / "disc.cue").string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(filesIn(out), before) << result.err;
        // The file in the way, then the set by its sheet's name.
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_NE(result.err.find((out / "disc.cue").string() + " and its files not written"),
                  std::string::npos)
            << result.err;
    }
    // A hunk of the last track damaged: the blocks before it are written, then the read fails,
    // and nothing of the set stays.
    std::vector<uint8_t> bytes = readFileBytes(chd);
    for (size_t i = bytes.size() * 3 / 4; i < bytes.size() * 3 / 4 + 64; ++i)
        bytes[i] ^= 0x5A;
    fs::path damaged = dir / "damaged.chd";
    writeFileBytes(damaged, bytes);
    fs::path out = dir / "damaged";
    fs::create_directories(out);
    ToolResult failed = tool({"decompress", damaged.string(), "-o", (out / "disc.cue").string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("does not read"), std::string::npos) << failed.err;
    EXPECT_EQ(filesIn(out), std::set<std::string>{});

    ToolResult piped = tool({"decompress", chd.string(), "-o", "-"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("disc of 3 tracks"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.out, "");
}

// A set whose file cannot be written says the system's reason (here a file size limit in the
// child, SIGXFSZ ignored as a shell's trap leaves it), and no file of it stays.
TEST_F(TrackFileSets, FailedWriteOfASetSaysTheSystemsReason) {
    CueSet set = writeCueSet(dir / "sheet", CueLayout::FilePerTrack);
    fs::path chd = dir / "disc.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + quoted(set.sheet) + " -o " + quoted(chd),
              log);
    fs::path out = dir / "limited";
    fs::create_directories(out);
    std::string said =
        shellOutput("ulimit -f 4; trap '' XFSZ; '" SPINDLE_CLI_PROGRAM "' decompress " +
                    quoted(chd) + " -o " + quoted(out / "disc.cue") + " 2>&1; echo \"status $?\"");
    EXPECT_NE(said.find(std::string(": ") + std::strerror(EFBIG) + "\n"), std::string::npos)
        << said;
    EXPECT_NE(said.find("\nstatus 1\n"), std::string::npos) << said;
    EXPECT_EQ(filesIn(out), std::set<std::string>{});
}

// The block containers keep one sector layout: compress refuses a disc of tracks, sheet or CHD,
// rather than lose its audio tracks, and writes nothing.
TEST_F(TrackFileSets, CompressRefusesADiscOfTracks) {
    CueSet set = writeCueSet(dir / "sheet", CueLayout::OneFile);
    fs::path chd = dir / "disc.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + quoted(set.sheet) + " -o " + quoted(chd),
              log);
    for (const fs::path& image : {set.sheet, chd})
        for (const char* format : {"z2", "cso"}) {
            SCOPED_TRACE(image.string() + " " + format);
            fs::path target = dir / (std::string("packed.") + format);
            ToolResult result =
                tool({"compress", image.string(), "-f", format, "-o", target.string()});
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find("disc of 3 tracks, 2 of them audio"), std::string::npos)
                << result.err;
            EXPECT_FALSE(fs::exists(target));
        }
}

// A CD CHD of one raw track stands for its set as one of several tracks does: decompress writes
// its sheet, giving the gaps back, and NAME.bin, byte for byte chdman's; check finds the game of
// that set from the CHD alone; a target named with a suffix of another kind takes the .bin alone.
// --one-file is refused, writing nothing, for an image without tracks, a cue sheet (whose set is
// copied file by file) and standard output.
TEST_F(TrackFileSets, OneFileRefusals) {
    CueSet set = writeCueSet(dir / "sheet", CueLayout::FilePerTrack);
    fs::path chd = dir / "disc.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + quoted(set.sheet) + " -o " + quoted(chd),
              log);
    fs::path iso = dir / "plain.iso";
    writeFileBytes(iso, cdIsoBytes());
    fs::path bz2 = dir / "plain.iso.BZ2";
    ASSERT_EQ(tool({"compress", "-f", "bz2", iso.string(), "-o", bz2.string()}).status, 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"no tracks", {bz2.string()}, "holds no tracks"},
        {"cue sheet", {set.sheet.string()}, "is a cue sheet"},
        {"standard output", {chd.string(), "-o", "-"}, "not standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        std::vector<std::string> args = {"decompress", "--one-file"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args.size() == 1)
            args.insert(args.end(), {"-o", (out / "x.cue").string()});
        ToolResult result = tool(args);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_TRUE(filesIn(out).empty());
    }
}

TEST_F(TrackFileSets, OneTrackChdIsItsSet) {
    const struct {
        const char* name;
        std::string sheet;
    } cases[] = {
        {"plain", "FILE \"Solo.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"},
        {"gaps", "FILE \"Solo.bin\" BINARY\n  TRACK 01 MODE1/2352\n    PREGAP 00:02:00\n"
                 "    INDEX 01 00:00:00\n    POSTGAP 00:01:00\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path base = dir / c.name;
        for (const char* folder : {"sheet", "chd", "peer", "o1", "default"})
            fs::create_directories(base / folder);
        writeFileBytes(base / "sheet" / "Solo.bin", cueDataTrack());
        writeFileBytes(base / "sheet" / "Solo.cue",
                       std::vector<uint8_t>(c.sheet.begin(), c.sheet.end()));
        fs::path chd = base / "chd" / "Solo.chd";
        runChdman(std::string(CHDMAN) + " createcd -i " + quoted(base / "sheet" / "Solo.cue") +
                      " -o " + quoted(chd),
                  log);
        runChdman(std::string(CHDMAN) + " extractcd -i " + quoted(chd) + " -o " +
                      quoted(base / "peer" / "Solo.cue"),
                  log);
        std::vector<uint8_t> peerBin = readFileBytes(base / "peer" / "Solo.bin");
        ASSERT_FALSE(peerBin.empty());

        fs::path out = base / "o1";
        ToolResult result = tool({"decompress", chd.string(), "-o", (out / "Solo.cue").string()});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(filesIn(out), (std::set<std::string>{"Solo.bin", "Solo.cue"}));
        EXPECT_TRUE(readFileBytes(out / "Solo.bin") == peerBin);
        ToolResult written = tool({"toc", "--json", (out / "Solo.cue").string()});
        ToolResult original = tool({"toc", "--json", (base / "sheet" / "Solo.cue").string()});
        ASSERT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(json::parse(written.out)["tracks"], json::parse(original.out)["tracks"]);
        EXPECT_EQ(json::parse(written.out)["toc"], json::parse(original.out)["toc"]);

        fs::path dat = base / "solo.dat";
        std::string datText = datOf("Solo", out);
        writeFileBytes(dat, std::vector<uint8_t>(datText.begin(), datText.end()));
        ToolResult check = tool({"check", "--dat", dat.string(), chd.parent_path().string()});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_NE(check.out.find("1 of 1 games present"), std::string::npos) << check.out;

        // Without -o: the set beside the CHD, NAME.cue and NAME.bin.
        fs::copy_file(chd, base / "default" / "Solo.chd");
        ToolResult named = tool({"decompress", (base / "default" / "Solo.chd").string()});
        ASSERT_EQ(named.status, 0) << named.err;
        EXPECT_EQ(filesIn(base / "default"),
                  (std::set<std::string>{"Solo.bin", "Solo.chd", "Solo.cue"}));
        EXPECT_EQ(readFileText(base / "default" / "Solo.cue"), readFileText(out / "Solo.cue"));

        fs::create_directories(base / "single");
        ToolResult single =
            tool({"decompress", chd.string(), "-o", (base / "single" / "Solo.img").string()});
        ASSERT_EQ(single.status, 0) << single.err;
        EXPECT_EQ(filesIn(base / "single"), std::set<std::string>{"Solo.img"});
        EXPECT_TRUE(readFileBytes(base / "single" / "Solo.img") == peerBin);
    }
}

// A cue sheet holds nothing compressed: decompress copies its set whole under the sheet name
// given, each file byte for byte, the names that begin with the sheet's stem taking the new one,
// and the sheet's own bytes with only its file names changed; into a folder under the names it
// has. Without a new name or place it refuses, and nothing is written.
TEST_F(TrackFileSets, SheetSetIsCopiedWhole) {
    const struct {
        CueLayout layout;
        std::vector<std::pair<std::string, std::string>> renamed;
    } cases[] = {
        {CueLayout::OneFile, {{"disc.bin", "copy.bin"}}},
        {CueLayout::FilePerTrackPregap,
         {{"disc (Track 1).bin", "copy (Track 1).bin"},
          {"disc (Track 2).bin", "copy (Track 2).bin"},
          {"disc (Track 3).bin", "copy (Track 3).bin"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(cueLayoutName(c.layout));
        fs::path base = dir / cueLayoutName(c.layout);
        CueSet set = writeCueSet(base / "sheet", c.layout);
        fs::path sheets = set.sheet.parent_path();
        fs::path out = base / "d5";
        fs::create_directories(out);
        ToolResult result =
            tool({"decompress", set.sheet.string(), "-o", (out / "copy.cue").string()});
        ASSERT_EQ(result.status, 0) << result.err;
        std::set<std::string> names = {"copy.cue"};
        std::string text = set.text;
        for (const auto& [from, to] : c.renamed) {
            names.insert(to);
            EXPECT_TRUE(readFileBytes(out / to) == readFileBytes(sheets / from)) << to;
            text.replace(text.find("\"" + from + "\""), from.size() + 2, "\"" + to + "\"");
        }
        EXPECT_EQ(filesIn(out), names);
        EXPECT_EQ(readFileText(out / "copy.cue"), text);
        json copied = json::parse(tool({"toc", "--json", (out / "copy.cue").string()}).out);
        json original = json::parse(tool({"toc", "--json", set.sheet.string()}).out);
        EXPECT_EQ(copied["toc"], original["toc"]);

        fs::path into = base / "into";
        fs::create_directories(into);
        ToolResult folder = tool({"decompress", set.sheet.string(), "-o", into.string() + "/"});
        ASSERT_EQ(folder.status, 0) << folder.err;
        EXPECT_EQ(filesIn(into), filesIn(sheets));
        for (const std::string& name : filesIn(sheets))
            EXPECT_TRUE(readFileBytes(into / name) == readFileBytes(sheets / name)) << name;

        std::set<std::string> before = filesIn(sheets);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"decompress", set.sheet.string()},
              std::vector<std::string>{"decompress", set.sheet.string(), "-o", "-"},
              std::vector<std::string>{"decompress", set.sheet.string(), "-o",
                                       sheets.string() + "/", "--force"}}) {
            SCOPED_TRACE(args.back());
            ToolResult refused = tool(args);
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(filesIn(sheets), before) << refused.err;
            EXPECT_EQ(readFileText(set.sheet), set.text);
        }
    }
}

#ifndef _WIN32
// Names a sheet cannot hold (a quote, a tab, a backslash that its reader takes as a folder, a
// colon, a device's name) are replaced in the names of the files a set's sheet names, and said
// so; every sheet written opens again as the disc it was made from. (Windows names hold none of
// these characters.)
TEST_F(TrackFileSets, NamesASheetCannotHoldAreReplaced) {
    fs::path source = dir / "source";
    fs::create_directories(source);
    writeFileBytes(source / "Solo.bin", cueDataTrack());
    std::string text = "FILE \"Solo.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
    writeFileBytes(source / "Solo.cue", std::vector<uint8_t>(text.begin(), text.end()));
    fs::path chd = dir / "Solo.chd";
    ASSERT_EQ(
        tool({"compress", "-q", "-f", "chd", (source / "Solo.cue").string(), "-o", chd.string()})
            .status,
        0);
    CueSet set = writeCueSet(dir / "set", CueLayout::FilePerTrack);
    const struct {
        const char* stem;
        const char* bin;    // of the one-track CHD's set
        bool copiesRenamed; // "NAME (Track 1).bin" and on: no device's name
    } cases[] = {{"a\"b", "a_b.bin", true},
                 {"a\tb", "a_b.bin", true},
                 {"a\\b", "a_b.bin", true},
                 {"e:f", "e_f.bin", true},
                 {"CON", "_CON.bin", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        fs::path out = dir / ("out" + std::to_string(n++));
        fs::create_directories(out);
        fs::path sheet = out / (std::string(c.stem) + ".cue");
        ToolResult made = tool({"decompress", chd.string(), "-o", sheet.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_NE(made.err.find("a cue sheet cannot name"), std::string::npos) << made.err;
        EXPECT_EQ(filesIn(out), (std::set<std::string>{sheet.filename().string(), c.bin}));
        ToolResult verified = tool({"verify", sheet.string(), chd.string()});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

        fs::path copy = out / "copy";
        fs::create_directories(copy);
        fs::path copied = copy / (std::string(c.stem) + ".cue");
        ToolResult again = tool({"decompress", set.sheet.string(), "-o", copied.string()});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err.find("a cue sheet cannot name") != std::string::npos, c.copiesRenamed)
            << again.err;
        ToolResult same = tool({"verify", copied.string(), set.sheet.string()});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
    }
}
#endif
