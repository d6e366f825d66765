// Every byte of a plain image's files, through the built program: hash and check give the sums
// of the files' own bytes (a header, the bytes after the last whole block, a raw mode 1 image's
// sectors as the file holds them), compress refuses a source whose bytes its blocks do not all
// hold (unless told to drop them), and verify fails where one image holds bytes the other does
// not, but finds a raw mode 1 image and its cue sheet or CHD alike.
#include "tests/cli/tool_run.h"
#include "tests/support/cd_sectors.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
std::string sha1Of(const fs::path& file) {
    std::string out = shellOutput("sha1sum '" + file.string() + "'");
    return out.substr(0, out.find(' '));
}

std::string sha1OfBytes(const fs::path& dir, const std::vector<uint8_t>& bytes) {
    fs::path file = dir / "sha1-input";
    writeFileBytes(file, bytes);
    std::string sum = sha1Of(file);
    fs::remove(file);
    return sum;
}

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 100 bytes that no 2048-byte block holds.
std::vector<uint8_t> tailBytes(uint8_t seed) {
    std::vector<uint8_t> tail(100);
    for (size_t i = 0; i < tail.size(); ++i)
        tail[i] = uint8_t(seed + i * 7);
    return tail;
}

class PlainBytes : public ::testing::Test {
  protected:
    fs::path dir = testScratchDir();
    std::vector<uint8_t> cd = cdIsoBytes();
    // Raw mode 1 sectors with real EDC and ECC: read 8 bytes early, as the drive takes them.
    std::vector<uint8_t> solo = rawCdSectors(cd, 1);

    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
        writeFileBytes(dir / name, bytes);
        return (dir / name).string();
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    ToolResult run(const std::vector<std::string>& args) { return runSpindle(dir, args); }
    // The one-track cue sheet of Solo.bin.
    std::string soloSheet() {
        std::string text =
            "FILE \"Solo.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
        return put("Solo.cue", std::vector<uint8_t>(text.begin(), text.end()));
    }
};

TEST_F(PlainBytes, HashGivesTheFilesOwnBytes) {
    std::vector<uint8_t> text = {'t', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '\n'};
    std::vector<uint8_t> tailed = joined(cd, tailBytes(1));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"tailed.iso", tailed},
        {"text.txt", text},
        {"header.bin", isoInGeometry(cd, 5)}, // raw sectors behind a 307200-byte header
        {"Solo.bin", solo},
        {"solo-tailed.bin", joined(solo, tailBytes(2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = put(c.name, c.bytes);
        ToolResult result = run({"hash", "--json", file});
        ASSERT_EQ(result.status, 0) << result.err;
        json files = json::parse(result.out)["files"];
        ASSERT_EQ(files.size(), 1u) << result.out;
        EXPECT_EQ(files[0]["name"], c.name);
        EXPECT_EQ(files[0]["sha1"], sha1Of(file));
        EXPECT_EQ(files[0]["size"], c.bytes.size());
    }
    // A multi-part image: its parts one after the other, the bytes after the last part's last
    // whole block too.
    IsoGeometry plain = isoProbeGeometries[0];
    writeIsoParts(dir / "parts.I00", tailed, plain, {300, 300});
    ToolResult parts = run({"hash", "--json", path("parts.I00")});
    ASSERT_EQ(parts.status, 0) << parts.err;
    EXPECT_EQ(json::parse(parts.out)["files"][0]["sha1"], sha1OfBytes(dir, tailed));
}

// A datafile entry of the blocks alone is not the file: check finds the file by its own sums.
TEST_F(PlainBytes, CheckMatchesByTheFilesOwnBytes) {
    fs::create_directory(dir / "games");
    std::vector<uint8_t> tailed = joined(cd, tailBytes(3));
    writeFileBytes(dir / "games" / "tailed.iso", tailed);
    std::string blocksSum = sha1OfBytes(dir, cd);
    std::string fileSum = sha1Of(dir / "games" / "tailed.iso");
    struct Case {
        std::string size, sha1;
        int status;
    };
    const Case cases[] = {
        {std::to_string(cd.size()), blocksSum, 1},
        {std::to_string(tailed.size()), fileSum, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sha1);
        put("games.dat", {});
        std::string dat = "<?xml version=\"1.0\"?>\n<datafile><game name=\"Tailed\"><rom "
                          "name=\"tailed.iso\" size=\"" +
                          c.size + "\" sha1=\"" + c.sha1 + "\"/></game></datafile>\n";
        put("games.dat", std::vector<uint8_t>(dat.begin(), dat.end()));
        ToolResult result = run({"check", "--dat", path("games.dat"), path("games")});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
    }
}

TEST_F(PlainBytes, CompressRefusesBytesNoBlockHolds) {
    std::string tailed = put("tailed.iso", joined(cd, tailBytes(4)));
    std::string header = put("header.bin", isoInGeometry(cd, 5));
    std::string raw = put("Solo.bin", solo);
    struct Case {
        std::string source;
        const char* form;
        std::string says;
    };
    const Case cases[] = {
        {tailed, "z2",
         "no block holds the last 100 bytes of tailed.iso (from byte " + std::to_string(cd.size()) +
             " on), after its last whole block of 2048 bytes"},
        {tailed, "cso", "a CSO image of its blocks would lose them"},
        {tailed, "chd", "the last 100 bytes of tailed.iso"},
        {header, "bz2", "no block holds the first 307200 bytes of header.bin, before its block 0"},
        {header, "chd", "the first 307200 bytes of header.bin"},
        {raw, "z2",
         "its blocks start 8 bytes before the file (raw mode 1 sectors, read as the drive takes "
         "them): a Z V2 image of them would begin with 8 zero bytes the file does not hold and "
         "lack the file's last 8 bytes, and not give the file back; a CHD keeps the file's "
         "sectors as they are (-f chd)"},
        {raw, "bz2", "a BZ V2 image of them would begin with 8 zero bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.form);
        ToolResult result = run({"compress", "-f", c.form, "-o", path("target"), c.source});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, c.says)) << result.err;
        EXPECT_TRUE(contains(result.err, "--drop-extra-bytes")) << result.err;
        EXPECT_FALSE(fs::exists(path("target")));
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().find("target"), std::string::npos)
                << entry.path();
    }

    // Told to, the blocks alone are compressed, and decompress gives them back.
    ToolResult dropped =
        run({"compress", "-f", "cso", "--drop-extra-bytes", "-o", path("blocks.cso"), tailed});
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_TRUE(contains(dropped.err, "they are left out")) << dropped.err;
    ASSERT_EQ(run({"decompress", path("blocks.cso"), "-o", path("blocks.iso")}).status, 0);
    EXPECT_TRUE(readFileBytes(path("blocks.iso")) == cd);
}

// A CHD keeps a raw mode 1 image as the file's sectors: it hashes, verifies and decompresses as
// the file.
TEST_F(PlainBytes, RawModeOneKeptWholeByChd) {
    std::string raw = put("Solo.bin", solo);
    ToolResult compressed = run({"compress", "-q", "-f", "chd", raw});
    ASSERT_EQ(compressed.status, 0) << compressed.err;
    // A CD CHD of one raw track stands for its dump set: the sheet and the .bin that is the file.
    ToolResult hashed = run({"hash", "--json", path("Solo.bin.chd")});
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    json files = json::parse(hashed.out)["files"];
    ASSERT_EQ(files.size(), 2u) << hashed.out;
    EXPECT_EQ(files[0]["sha1"], sha1Of(raw));
    ASSERT_EQ(run({"decompress", path("Solo.bin.chd"), "-o", path("back.bin")}).status, 0);
    EXPECT_TRUE(readFileBytes(path("back.bin")) == solo);
}

TEST_F(PlainBytes, VerifyCoversEveryByteOfBoth) {
    std::vector<uint8_t> tail = tailBytes(5);
    std::string tailed = put("tailed.iso", joined(cd, tail));
    std::string same = put("same.iso", joined(cd, tail));
    std::vector<uint8_t> changedTail = tail;
    changedTail[40] ^= 0x5A;
    std::string changed = put("changed.iso", joined(cd, changedTail));
    std::string longer = put("longer.iso", joined(joined(cd, tail), {1, 2, 3}));
    std::string iso = put("cd.iso", cd);
    ASSERT_EQ(
        run({"compress", "-q", "-f", "cso", "--drop-extra-bytes", "-o", path("tailed.cso"), tailed})
            .status,
        0);
    std::string raw = put("Solo.bin", solo);
    std::string sheet = soloSheet();
    ASSERT_EQ(run({"compress", "-q", "-f", "chd", "-o", path("Solo.chd"), raw}).status, 0);
    ASSERT_EQ(
        run({"compress", "-q", "-f", "bz2", "--drop-extra-bytes", "-o", path("Solo.BZ2"), raw})
            .status,
        0);
    // A disc of a raw mode 1 track and an audio track, and its CHD.
    std::vector<uint8_t> audio(2352 * 20);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = uint8_t(i * 13);
    put("audio.bin", audio);
    std::string text = "FILE \"Solo.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                       "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
    std::string disc = put("Disc.cue", std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(run({"compress", "-q", "-f", "chd", "-o", path("Disc.chd"), disc}).status, 0);
    std::string blocks = std::to_string(cd.size() / 2048);
    std::string sectors = std::to_string(solo.size() / 2352);

    struct Case {
        std::string a, b;
        int status;
        std::string line;
    };
    std::string noBlock = "no block holds the last 100 bytes of tailed.iso (from byte " +
                          std::to_string(cd.size()) + " on)";
    const Case cases[] = {
        {tailed, path("tailed.cso"), 1,
         noBlock + ", after its last whole block of 2048 bytes: " + path("tailed.cso") +
             " does not hold them\n"},
        {path("tailed.cso"), tailed, 1, noBlock},
        {tailed, iso, 1, noBlock},
        {tailed, same, 0,
         "hold the same " + blocks + " blocks and the same 100 bytes beside them\n"},
        {tailed, changed, 1,
         "differ in the last 100 bytes of tailed.iso (from byte " + std::to_string(cd.size()) +
             " on), after its last whole block of 2048 bytes, at byte " +
             std::to_string(cd.size() + 40) + " of the file: "},
        {tailed, longer, 1, "no block holds the last 103 bytes of longer.iso"},
        // A raw mode 1 image against its cue sheet and its CHD: the file's sectors in all three.
        {raw, sheet, 0, "hold the same " + sectors + " blocks\n"},
        {raw, path("Solo.chd"), 0, "hold the same " + sectors + " blocks\n"},
        {sheet, path("Solo.chd"), 0, "hold the same " + sectors + " blocks\n"},
        {disc, path("Disc.chd"), 0,
         "hold the same " + std::to_string(solo.size() / 2352 + 20) + " blocks\n"},
        // Its blocks as the drive takes them, 8 bytes early, are not the file's sectors.
        {raw, path("Solo.BZ2"), 1, "differ at block 0, byte 1 of the sector"},
        // Against 2048-byte blocks, the user data both store is compared, and the rest of the
        // raw sectors is in one image only.
        {raw, iso, 1, "not every byte is in both"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " " + c.b);
        ToolResult result = run({"verify", c.a, c.b});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(contains(result.out, c.line)) << result.out;
    }
}
} // namespace
