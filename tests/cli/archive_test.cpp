// Dump sets inside .zip and .7z archives through the built program: a set of one .bin per track
// and its sheet, zipped and 7z'd, is present in check --dat and matched by hash --dat, each
// member hashed as its unpacked file; a member of other bytes fails the game; hostile members
// (names leaving the archive, nested archives, encrypted members, sizes no disc has) are skipped
// with their reason or the archive refused, and never followed. A tool built without libarchive
// says that it reads no archive. The Windows tool's archives are tested under Wine
// (cli_win32_test.cpp), with the same hostile names.
#include "tests/cli/tool_run.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef SPINDLE_WITH_ARCHIVES
#include "tests/cli/archive_fixtures.h"
#include "tests/support/fifo_posix.h"
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
std::string firstWord(const std::string& text) {
    return text.substr(0, text.find(' '));
}

// A <rom> of the file's name (its last component) and sums.
std::string romOf(const fs::path& file) {
    std::string quoted = "'" + file.string() + "'";
    std::string crc =
        firstWord(shellOutput("/usr/bin/python3 -c 'import sys,zlib;print(\"%08x \" % "
                              "zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
                              quoted));
    return "<rom name=\"" + file.filename().string() + "\" size=\"" +
           std::to_string(fs::file_size(file)) + "\" crc=\"" + crc + "\" md5=\"" +
           firstWord(shellOutput("md5sum " + quoted)) + "\" sha1=\"" +
           firstWord(shellOutput("sha1sum " + quoted)) + "\"/>";
}

// The fixture's dump set: a .bin per track and the sheet.
std::vector<fs::path> dumpSet() {
    fs::path folder = isoFixturePath("discs/files");
    return {folder / "disc.cue", folder / "disc (Track 1).bin", folder / "disc (Track 2).bin",
            folder / "disc (Track 3).bin"};
}

class CliArchive : public testing::Test {
  protected:
    fs::path dir;
    void SetUp() override { dir = testScratchDir(); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    ToolResult run(const std::vector<std::string>& args) { return runSpindleFor(dir, args, 120); }
    // A datafile of one game whose roms are `files`.
    std::string datOf(const std::vector<fs::path>& files) {
        std::string text = "<?xml version=\"1.0\"?>\n<datafile>\n<game name=\"Disc\">\n";
        for (const fs::path& file : files)
            text += romOf(file) + "\n";
        text += "</game>\n</datafile>\n";
        std::ofstream(dir / "set.dat", std::ios::binary) << text;
        return path("set.dat");
    }
};
} // namespace

#ifdef SPINDLE_WITH_ARCHIVES
namespace {
std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(json::parse(text.substr(at, end - at)));
    return lines;
}

std::vector<FixtureMember> setMembers(const std::string& folder = "") {
    std::vector<FixtureMember> members;
    for (const fs::path& file : dumpSet())
        members.push_back({folder + file.filename().string(), file, ""});
    members.push_back({folder + "readme.txt", {}, "notes about the dump\n"});
    return members;
}
} // namespace

// The set zipped and 7z'd (at the top and in a folder of the archive): the game is present, the
// archive matched with a file entry per member, the readme told as not read; hash --dat matches
// every member with the sums of its file.
TEST_F(CliArchive, ZippedAnd7zdDumpSetsArePresent) {
    std::string dat = datOf(dumpSet());
    for (bool sevenZip : {false, true})
        for (std::string folder : {"", "Disc/"}) {
            SCOPED_TRACE(std::string(sevenZip ? "7z" : "zip") + " " + folder);
            std::string archive = path(sevenZip ? "Disc.7z" : "Disc.zip");
            writeArchive(archive, sevenZip, setMembers(folder));
            ToolResult checked = run({"check", "--dat", dat, archive, "--json"});
            EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
            std::vector<json> lines = jsonLines(checked.out);
            ASSERT_EQ(lines.size(), 3u) << checked.out;
            EXPECT_EQ(lines[0]["status"], "matched");
            ASSERT_EQ(lines[0]["files"].size(), 4u);
            for (const json& file : lines[0]["files"])
                EXPECT_EQ(file["matches"].size(), 1u) << file;
            EXPECT_EQ(lines[0]["archive_skipped"][0]["name"], folder + "readme.txt");
            EXPECT_EQ(lines[1]["status"], "present");
            EXPECT_EQ(lines[2]["status"], "passed");
            EXPECT_EQ(schemaFaults(dir, checked.out), "");

            ToolResult text = run({"check", "--dat", dat, archive});
            EXPECT_EQ(text.status, 0);
            EXPECT_TRUE(contains(text.out, "present     Disc")) << text.out;
            EXPECT_TRUE(contains(text.out, "not read    " + archive + ": " + folder +
                                               "readme.txt in it: not an image or a track file"))
                << text.out;

            ToolResult hashed = run({"hash", "--dat", dat, archive, "--json"});
            EXPECT_EQ(hashed.status, 0) << hashed.err;
            std::vector<json> hash = jsonLines(hashed.out);
            ASSERT_EQ(hash.size(), 1u);
            ASSERT_EQ(hash[0]["files"].size(), 4u);
            for (size_t i = 0; i < 4; ++i) {
                std::string sha1 =
                    firstWord(shellOutput("sha1sum '" + dumpSet()[i].string() + "'"));
                EXPECT_EQ(hash[0]["files"][i]["sha1"], sha1);
                EXPECT_EQ(hash[0]["files"][i]["name"], folder + dumpSet()[i].filename().string());
            }
            EXPECT_EQ(schemaFaults(dir, hashed.out), "");
            fs::remove(archive);
        }
}

// A member of other bytes under a rom's name: the game has a wrong hash, check and hash fail.
TEST_F(CliArchive, AMemberOfOtherBytesFailsTheGame) {
    std::string dat = datOf(dumpSet());
    std::vector<FixtureMember> members = setMembers();
    members[2] = {members[2].name, {}, std::string(2352 * 3, 'x')};
    std::string archive = path("Disc.7z");
    writeArchive(archive, true, members);
    ToolResult checked = run({"check", "--dat", dat, archive, "--json"});
    EXPECT_EQ(checked.status, 1);
    std::vector<json> lines = jsonLines(checked.out);
    ASSERT_EQ(lines.size(), 3u) << checked.out;
    EXPECT_EQ(lines[1]["status"], "wrong_hash");
    EXPECT_EQ(lines[1]["roms"][2]["status"], "wrong_hash");
    EXPECT_EQ(run({"hash", "--dat", dat, archive}).status, 1);
}

// Hostile members are skipped with their reason, and only the members that are images or track
// files are read; names are judged under the path rules of both systems wherever the tool runs
// (backslashes, drive letters, device names and streams too), while names that only look like
// those are read. An archive whose every member is skipped, a member that claims 2^63 bytes, a
// FIFO, a folder or a missing file named as an archive and a damaged archive fail with the
// reason.
TEST_F(CliArchive, HostileMembersAreSkippedOrRefused) {
    std::string image(2048, 'c');
    const std::vector<HostileMemberName>& hostile = hostileMemberNames();
    const std::vector<std::string>& fine = lookalikeMemberNames();
    std::vector<FixtureMember> members = hostileAndLookalikeMembers(image);
    for (std::string archive : {path("hostile.zip"), path("hostile.7z")}) {
        SCOPED_TRACE(archive);
        writeArchive(archive, archive.ends_with(".7z"), members);
        ToolResult hashed = run({"hash", archive, "--json"});
        EXPECT_EQ(hashed.status, 0) << hashed.err;
        std::vector<json> lines = jsonLines(hashed.out);
        ASSERT_EQ(lines.size(), 1u) << hashed.out;
        ASSERT_EQ(lines[0]["files"].size(), fine.size()) << hashed.out;
        for (size_t i = 0; i < fine.size(); ++i)
            EXPECT_EQ(lines[0]["files"][i]["name"], fine[i]);
        const json& skipped = lines[0]["archive_skipped"];
        ASSERT_EQ(skipped.size(), hostile.size()) << hashed.out;
        for (size_t i = 0; i < hostile.size(); ++i) {
            EXPECT_EQ(skipped[i]["name"], hostile[i].name);
            EXPECT_TRUE(contains(skipped[i]["note"].get<std::string>(), hostile[i].reason))
                << hostile[i].name << ": " << skipped[i]["note"];
        }
        ToolResult text = run({"hash", archive});
        EXPECT_TRUE(contains(text.out, "hashed as its " + std::to_string(fine.size()) + " members"))
            << text.out;
        EXPECT_TRUE(contains(text.out, "not read: ../evil.bin: its name leads outside the archive"))
            << text.out;
    }
    EXPECT_FALSE(fs::exists(dir / "evil.bin"));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "evil.bin"));

    // Encrypted members (zip's own encryption) are not read.
    std::ofstream(dir / "disc.iso", std::ios::binary) << image;
    shellOutput("cd '" + dir.string() + "' && zip -q -e -P secret encrypted.zip disc.iso");
    ToolResult encrypted = run({"hash", path("encrypted.zip")});
    EXPECT_EQ(encrypted.status, 1);
    EXPECT_TRUE(contains(encrypted.err, "disc.iso: encrypted: not read")) << encrypted.err;

    // A stored member of 5000 bytes whose zip64 field claims 2^N: 2^50 bytes (more than a disc
    // holds) is skipped, 2^63 refused, and 2^20 fails where its bytes end early.
    std::ofstream(dir / "forge.py") << R"(import struct, sys, zlib
data = b"x" * 5000
claim = 1 << int(sys.argv[2])
name = b"huge.bin"
crc = zlib.crc32(data)
extra = struct.pack("<HHQQ", 1, 16, claim, len(data))
local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, 0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                    len(name), len(extra)) + name + extra + data
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 0, 0, 0, crc, 0xFFFFFFFF,
                      0xFFFFFFFF, len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central), len(local), 0)
open(sys.argv[1], "wb").write(local + central + end)
)";
    struct Claim {
        int power;
        std::string reason;
    };
    for (Claim claim : {Claim{50, "huge.bin: it claims more bytes than a disc image holds"},
                        Claim{63, "cannot read " + path("huge.zip") + ": "},
                        Claim{20, "cannot read huge.bin in " + path("huge.zip")}}) {
        SCOPED_TRACE(claim.power);
        shellOutput("/usr/bin/python3 '" + path("forge.py") + "' '" + path("huge.zip") + "' " +
                    std::to_string(claim.power));
        ToolResult huge = run({"hash", path("huge.zip")});
        EXPECT_EQ(huge.status, 1);
        EXPECT_TRUE(contains(huge.err, claim.reason)) << huge.err;
    }

    // Names that are no archive's file are refused at once: a FIFO is never waited on.
    makeFifo(dir / "pipe.zip");
    fs::create_directory(dir / "folder.7z");
    struct Refused {
        std::string name;
        std::string reason;
    };
    for (const Refused& refused :
         {Refused{"pipe.zip", "it is not a regular file"}, Refused{"folder.7z", "it is a folder"},
          Refused{"none.zip", "no such file"}}) {
        SCOPED_TRACE(refused.name);
        ToolResult result;
        returnsPromptly(dir / "pipe.zip", [&] { result = run({"hash", path(refused.name)}); });
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(
            contains(result.err, "cannot open " + path(refused.name) + ": " + refused.reason))
            << result.err;
    }

    // A damaged archive: its member's bytes end early.
    writeArchive(path("cut.zip"), false, setMembers());
    fs::resize_file(dir / "cut.zip", 100000);
    ToolResult cut = run({"check", "--dat", datOf(dumpSet()), path("cut.zip"), "--json"});
    EXPECT_EQ(cut.status, 1);
    std::vector<json> lines = jsonLines(cut.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["status"], "failed") << cut.out;
}
#else
// Without libarchive the tool reads no archive, and says so.
TEST_F(CliArchive, ToolWithoutArchivesSaysSo) {
    std::ofstream(dir / "disc.iso", std::ios::binary) << std::string(2048, 'c');
    shellOutput("cd '" + dir.string() + "' && zip -q Disc.zip disc.iso");
    ToolResult hashed = run({"hash", path("Disc.zip")});
    EXPECT_EQ(hashed.status, 1);
    EXPECT_TRUE(contains(hashed.err, "this build of the tool does not read archives"))
        << hashed.err;
    ToolResult checked = run({"check", "--dat", datOf(dumpSet()), path("Disc.zip")});
    EXPECT_EQ(checked.status, 1);
    EXPECT_TRUE(contains(checked.out, "does not read archives")) << checked.out;
}
#endif
