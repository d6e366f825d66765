// The tool on CHD images: decompress gives the plain image the CHD holds, byte for byte what
// chdman's own extraction writes (extractcd's .bin, extractraw), at one and at several decoding
// threads; info, hash and extract reach the CHD through the storage-form table.
#include "tests/cli/tool_run.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {
// Raw mode 1, or mode 2 form 1, sectors of 2048-byte user data (no EDC or ECC: chdman keeps
// such sectors as they are).
std::vector<uint8_t> rawSectors(const std::vector<uint8_t>& data, int mode) {
    size_t count = data.size() / 2048;
    std::vector<uint8_t> out(count * 2352, 0);
    for (size_t n = 0; n < count; ++n) {
        uint8_t* s = out.data() + n * 2352;
        std::memset(s + 1, 0xFF, 10);
        uint32_t frames = uint32_t(n) + 150;
        s[12] = bcd(frames / 4500);
        s[13] = bcd(frames / 75 % 60);
        s[14] = bcd(frames % 75);
        s[15] = uint8_t(mode);
        if (mode == 2)
            s[18] = s[22] = 0x08;
        std::memcpy(s + (mode == 1 ? 16 : 24), data.data() + n * 2048, 2048);
    }
    return out;
}

class ChdTool : public ::testing::Test {
  protected:
    fs::path dir = testScratchDir();
    // Built from dir, so it must be declared after it.
    fs::path log = dir / "chdman.log";
};

TEST_F(ChdTool, DecompressGivesChdmansExtraction) {
    // Raw tracks of both modes: a mode 1 track's sectors, served 8 bytes late, come out with
    // their own sync and header.
    // The sheets lie apart from where the CHDs decompress to.
    fs::path sheets = dir / "sheets";
    fs::create_directories(sheets);
    for (int mode : {1, 2}) {
        std::string name = "mode" + std::to_string(mode);
        writeFileBytes(sheets / (name + ".bin"), rawSectors(cdIsoBytes(), mode));
        std::ofstream(sheets / (name + ".cue"))
            << "FILE \"" << name << ".bin\" BINARY\n  TRACK 01 MODE" << mode
            << "/2352\n    INDEX 01 00:00:00\n";
    }
    struct Case {
        const char* name;
        std::string create;
        bool cd;
        const char* named; // what decompress writes without -o: the plain image, or the set's .bin
    };
    const Case cases[] = {
        {"iso", "createcd -i " + isoFixturePath("cd.iso").string(), true, "iso.iso"},
        {"mode1", "createcd -i " + (sheets / "mode1.cue").string(), true, "mode1.bin"},
        {"mode2", "createcd -i " + (sheets / "mode2.cue").string(), true, "mode2.bin"},
        {"raw", "createraw -us 2048 -hs 8192 -i " + isoFixturePath("dvd.iso").string(), false,
         "raw.iso"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path chd = dir / (std::string(c.name) + ".chd");
        runChdman(std::string(CHDMAN) + " " + c.create + " -o " + chd.string(), log);
        fs::path extracted = dir / (std::string(c.name) + ".extracted");
        if (c.cd)
            runChdman(std::string(CHDMAN) + " extractcd -i " + chd.string() + " -o " +
                          (dir / (std::string(c.name) + "-out.cue")).string() + " -ob " +
                          extracted.string(),
                      log);
        else
            runChdman(std::string(CHDMAN) + " extractraw -i " + chd.string() + " -o " +
                          extracted.string(),
                      log);
        std::vector<uint8_t> expected = readFileBytes(extracted);
        ASSERT_FALSE(expected.empty());
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(jobs);
            fs::path out = dir / (std::string(c.name) + "-" + jobs + ".out");
            ToolResult result =
                runSpindle(dir, {"decompress", "-q", "-j", jobs, "-o", out.string(), chd.string()});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(readFileBytes(out) == expected);
        }
        // Without -o the suffix is cut and one that says what is written takes its place:
        // NAME.iso for 2048-byte sectors, the set NAME.cue and NAME.bin for a raw track.
        ToolResult result = runSpindle(dir, {"decompress", "-q", chd.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(readFileBytes(dir / c.named) == expected);
        EXPECT_FALSE(fs::exists(dir / c.name));
    }
}

// A child's hunks of its parent are read by every decoding thread at once.
TEST_F(ChdTool, DecompressOfAChildInParallel) {
    std::vector<uint8_t> data = dvdIsoBytes();
    fs::path parent = dir / "parent.chd";
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 4096 -i " +
                  isoFixturePath("dvd.iso").string() + " -o " + parent.string(),
              log);
    for (size_t at = 100 * 2048; at < 300 * 2048; at += 4096)
        data[at] ^= 0x55;
    fs::path changed = dir / "changed.iso";
    writeFileBytes(changed, data);
    // chdman's look at the parent on several threads now and then crashes or hangs under
    // load: one thread.
    fs::path child = dir / "child.chd";
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 4096 -i " + changed.string() + " -o " +
                  child.string() + " -op " + parent.string() + " -np 1",
              log);
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(jobs);
        fs::path out = dir / (std::string("child-") + jobs + ".iso");
        ToolResult result =
            runSpindle(dir, {"decompress", "-q", "-j", jobs, "-o", out.string(), child.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(readFileBytes(out) == data);
    }
}

TEST_F(ChdTool, InfoHashAndExtract) {
    fs::path chd = dir / "cd.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + isoFixturePath("cd.iso").string() + " -o " +
                  chd.string(),
              log);
    ToolResult info = runSpindle(dir, {"info", chd.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("CHD"), std::string::npos) << info.out;
    std::string facts = shellOutput(std::string(CHDMAN) + " info -i " + chd.string());
    std::string sha1 = facts.substr(facts.find("SHA1:") + 5);
    sha1 = sha1.substr(sha1.find_first_not_of(' '), 40);
    for (const std::string& line :
         {std::string("  hunks:    19584 bytes, 102 of them, in units of 2448 bytes\n"),
          std::string("  codecs:   cdlz, cdzl, cdfl\n"),
          std::string("  tracks:   1 MODE1, 809 frames (served)\n"), "  sha1:     " + sha1})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
    ToolResult json = runSpindle(dir, {"info", "--json", chd.string()});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"codecs\":[\"cdlz\",\"cdzl\",\"cdfl\"]"), std::string::npos)
        << json.out;
    EXPECT_EQ(schemaFaults(dir, json.out), "");
    ToolResult hashChd = runSpindle(dir, {"hash", chd.string()});
    ToolResult hashIso = runSpindle(dir, {"hash", isoFixturePath("cd.iso").string()});
    ASSERT_EQ(hashChd.status, 0) << hashChd.err;
    std::string plainSha1 = hashIso.out.substr(hashIso.out.find("sha1:"));
    EXPECT_NE(hashChd.out.find(plainSha1.substr(0, plainSha1.find('\n'))), std::string::npos)
        << hashChd.out;

    // A damaged hunk: decompress fails with a clear line and leaves no target.
    std::vector<uint8_t> bytes = readFileBytes(chd);
    bytes[bytes.size() / 3] ^= 0xFF;
    fs::path damaged = dir / "damaged.chd";
    writeFileBytes(damaged, bytes);
    ToolResult failed = runSpindle(dir, {"decompress", "-q", "-j", "4", damaged.string()});
    EXPECT_NE(failed.status, 0);
    EXPECT_NE(failed.err.find("damaged.chd"), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(dir / "damaged"));
}

uint64_t beAt(const std::vector<uint8_t>& bytes, size_t at, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[at + size_t(i)];
    return value;
}

// verify of a CHD checks it as chdman verify does: intact files of each kind pass, and a byte
// flipped in a hunk, in the metadata, in either SHA-1 of the header or in the map's CRC fails
// with a line that names the part at fault, where chdman verify fails too.
TEST_F(ChdTool, VerifyChecksHunksMapAndBothSha1s) {
    fs::path cd = dir / "cd.chd";
    runChdman(std::string(CHDMAN) + " createcd -i " + isoFixturePath("cd.iso").string() + " -o " +
                  cd.string(),
              log);
    fs::path none = dir / "none.chd";
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 4096 -c none -i " +
                  isoFixturePath("dvd.iso").string() + " -o " + none.string(),
              log);
    fs::path parent = dir / "parent.chd";
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 4096 -i " +
                  isoFixturePath("dvd.iso").string() + " -o " + parent.string(),
              log);
    std::vector<uint8_t> changed = dvdIsoBytes();
    changed[200 * 2048] ^= 0x55;
    writeFileBytes(dir / "changed.iso", changed);
    // chdman's look at the parent on several threads now and then crashes or hangs under
    // load: one thread.
    fs::path child = dir / "child.chd";
    runChdman(std::string(CHDMAN) + " createraw -us 2048 -hs 4096 -i " +
                  (dir / "changed.iso").string() + " -o " + child.string() + " -op " +
                  parent.string() + " -np 1",
              log);
    // One thread and several tell the same lines (the hunks are checked on every thread).
    auto verify = [&](const fs::path& path) {
        ToolResult serial = runSpindle(dir, {"verify", "-j", "1", path.string()});
        ToolResult result = runSpindle(dir, {"verify", "-j", "4", path.string()});
        EXPECT_EQ(serial.status, result.status);
        EXPECT_EQ(serial.out, result.out);
        return result;
    };
    for (const fs::path& intact : {cd, none, child}) {
        SCOPED_TRACE(intact.filename());
        ToolResult result = verify(intact);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        // chdman writes no SHA-1s into an uncompressed file.
        EXPECT_NE(result.out.find(intact == none ? "holds no SHA-1s" : "rawsha1 "),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("every check of its CHD form holds"), std::string::npos)
            << result.out;
    }

    std::vector<uint8_t> bytes = readFileBytes(cd);
    std::string text(bytes.begin(), bytes.end());
    size_t mapOffset = size_t(beAt(bytes, 40, 8));
    struct Case {
        const char* name;
        size_t at;
        const char* line; // what the tool's output says of the part at fault
    };
    const Case cases[] = {
        {"hunk", bytes.size() / 3, "hunks damaged: the SHA-1 of its data (rawsha1) not made"},
        // A byte of every hunk's worth from the first hunk to the map: more than are told.
        {"many hunks", 0, "more damaged hunks"},
        // Past the four fields the reader takes from a track entry: it still opens.
        {"metadata", text.find("PGSUB:NONE") + 6, "sha1: the header says"},
        {"rawsha1", 64 + 5, "rawsha1: the header says"},
        {"sha1", 84 + 19, "sha1: the header says"},
        {"map CRC", mapOffset + 10, "map CRC does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> damaged = bytes;
        // A run of bytes, so that the fault never lies only in bits a decoder passes over (the
        // first byte of an LZMA stream, the padding after a deflate stream's last code).
        if (c.at > 0)
            for (size_t i = 0; i < (c.at == bytes.size() / 3 ? 16u : 1u); ++i)
                damaged[c.at + i] ^= 0x01;
        else
            for (size_t at = 4096; at < mapOffset; at += 2448 * 8)
                damaged[at] ^= 0x01;
        fs::path path = dir / "damaged.chd";
        writeFileBytes(path, damaged);
        ToolResult result = verify(path);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE((result.out + result.err).find(c.line), std::string::npos)
            << result.out << result.err;
        // chdman verify tells of the fault too (with status 0 for a SHA-1 that differs).
        std::string told =
            shellOutput(std::string(CHDMAN) + " verify -i " + path.string() + " 2>&1");
        EXPECT_NE(told.find("Error"), std::string::npos) << told;
    }
}
} // namespace
