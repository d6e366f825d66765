// gzip images written by the tool (compress -f gz): gzip -t passes them and gunzip gives the
// source's blocks back; one and four threads write the same file; the index beside it is put
// in place with it and is the one its first open takes; verify, hash and decompress treat it
// as any other form.
#include "tests/cli/tool_run.h"
#include "tests/support/cd_sectors.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
// A source: the file the tool is given (in `folder`), and the bytes its blocks hold.
struct Source {
    fs::path image;
    std::vector<uint8_t> blocks;
};

struct SourceCase {
    const char* name;
    Source (*make)(const fs::path& folder);
    std::vector<std::string> options; // what compress needs to take it
    bool whole;                       // its blocks hold every byte of its files: verify holds
};

Source plain(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes,
             size_t blockBytes) {
    writeFileBytes(folder / name, bytes);
    return {folder / name, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(blockBytes))};
}

const SourceCase sources[] = {
    {"2048",
     [](const fs::path& f) {
         std::vector<uint8_t> iso = cdIsoBytes();
         return plain(f, "Game.iso", iso, iso.size());
     },
     {},
     true},
    {"2048 and a tail of 100 bytes, left out",
     [](const fs::path& f) {
         std::vector<uint8_t> iso = cdIsoBytes();
         size_t size = iso.size();
         iso.resize(size + 100, 'x');
         return plain(f, "Game.iso", iso, size);
     },
     {"--drop-extra-bytes"},
     false},
    {"raw 2352, mode 2",
     [](const fs::path& f) {
         std::vector<uint8_t> raw = rawCdSectors(cdIsoBytes(), 2);
         return plain(f, "Game.bin", raw, raw.size());
     },
     {},
     true},
    {"multi-part",
     [](const fs::path& f) {
         std::vector<uint8_t> iso = cdIsoBytes();
         std::vector<fs::path> parts =
             writeIsoParts(f / "Game.I00", iso, isoProbeGeometries[0], {300, 300});
         return Source{parts.front(), iso};
     },
     {},
     true},
};

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}
} // namespace

TEST(GzipCompress, GunzipGivesTheBlocksAtEveryThreadCount) {
    fs::path dir = testScratchDir();
    for (const SourceCase& sourceCase : sources) {
        fs::path folder = dir / sourceCase.name;
        fs::create_directories(folder);
        Source source = sourceCase.make(folder);
        fs::path expected = dir / (std::string(sourceCase.name) + ".expected");
        writeFileBytes(expected, source.blocks);
        std::set<std::string> before = namesIn(folder);
        std::vector<uint8_t> first;
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(sourceCase.name) + ", -j " + jobs);
            fs::path target = folder / "Game.gz";
            std::vector<std::string> args = {
                "compress", "-q",           "-f",      "gz",
                "-j",       jobs,           "--force", source.image.string(),
                "-o",       target.string()};
            args.insert(args.end(), sourceCase.options.begin(), sourceCase.options.end());
            ToolResult compressed = runSpindle(dir, args);
            ASSERT_EQ(compressed.status, 0) << compressed.err;

            // The target and its index, and nothing else left beside the source.
            std::set<std::string> names = before;
            names.insert({"Game.gz", "Game.gz.index"});
            EXPECT_EQ(namesIn(folder), names);
            EXPECT_EQ(shellOutput("gzip -t " + quoted(target) + " && echo ok"), "ok\n");
            EXPECT_EQ(shellOutput("gunzip -c < " + quoted(target) + " | cmp - " + quoted(expected) +
                                  " && echo same"),
                      "same\n");
            std::vector<uint8_t> bytes = readFileBytes(target);
            if (first.empty())
                first = bytes;
            else
                EXPECT_TRUE(bytes == first) << "not the file one thread writes";

            // The first open takes the index as written: it stays as it is.
            std::vector<uint8_t> index = readFileBytes(target.string() + ".index");
            ToolResult info = runSpindle(dir, {"info", target.string()});
            ASSERT_EQ(info.status, 0) << info.err;
            EXPECT_NE(info.out.find("gzip index: " + target.string() + ".index"), std::string::npos)
                << info.out;
            EXPECT_TRUE(readFileBytes(target.string() + ".index") == index)
                << "the index was built again";

            // The blocks are the source's; a tail left out is told.
            ToolResult verified = runSpindle(dir, {"verify", source.image.string(), target});
            EXPECT_EQ(verified.status, sourceCase.whole ? 0 : 1) << verified.out << verified.err;
            ToolResult hashed = runSpindle(dir, {"hash", target.string()});
            ASSERT_EQ(hashed.status, 0) << hashed.err;
            std::string sha1 = shellOutput("sha1sum " + quoted(expected)).substr(0, 40);
            EXPECT_NE(hashed.out.find("sha1:  " + sha1), std::string::npos) << hashed.out;
            fs::path back = dir / "back.img";
            ToolResult decompressed =
                runSpindle(dir, {"decompress", "-q", "--force", target.string(), "-o", back});
            ASSERT_EQ(decompressed.status, 0) << decompressed.err;
            EXPECT_TRUE(readFileBytes(back) == source.blocks);
        }
    }
}

// Without -o the target is the source's name with ".gz" added (a compressed source's own
// suffix replaced); a source whose file holds bytes no block holds is refused without
// --drop-extra-bytes, and nothing is written.
TEST(GzipCompress, DefaultNamesAndRefusals) {
    fs::path dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(dir / "Game.iso", iso);
    ASSERT_EQ(runSpindle(dir, {"compress", "-q", "-f", "gz", dir / "Game.iso"}).status, 0);
    EXPECT_TRUE(fs::exists(dir / "Game.iso.gz"));
    EXPECT_TRUE(fs::exists(dir / "Game.iso.gz.index"));
    ASSERT_EQ(runSpindle(dir, {"compress", "-q", "-f", "cso", dir / "Game.iso"}).status, 0);
    fs::path other = dir / "other";
    fs::create_directories(other);
    fs::rename(dir / "Game.iso.cso", other / "Game.iso.cso");
    ASSERT_EQ(runSpindle(dir, {"compress", "-q", "-f", "gz", other / "Game.iso.cso"}).status, 0);
    EXPECT_TRUE(readFileBytes(other / "Game.iso.gz") == readFileBytes(dir / "Game.iso.gz"));

    std::vector<uint8_t> tailed = iso;
    tailed.resize(iso.size() + 100, 'x');
    fs::path refused = dir / "refused";
    fs::create_directories(refused);
    writeFileBytes(refused / "Tail.iso", tailed);
    ToolResult result = runSpindle(dir, {"compress", "-f", "gz", refused / "Tail.iso"});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.err.find("no block holds"), std::string::npos) << result.err;
    EXPECT_EQ(namesIn(refused), std::set<std::string>{"Tail.iso"});
}

// Replacing a gzip image puts the new index in place of the old one; a measure counts the
// index and leaves nothing.
TEST(GzipCompress, ReplacementCarriesTheIndex) {
    fs::path run = testScratchDir();
    fs::path dir = run / "images";
    fs::create_directories(dir);
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(dir / "a.iso", iso);
    std::vector<uint8_t> raw = rawCdSectors(iso, 2);
    writeFileBytes(dir / "b.bin", raw);
    ASSERT_EQ(
        runSpindle(run, {"compress", "-q", "-f", "gz", dir / "a.iso", "-o", dir / "t.gz"}).status,
        0);
    std::vector<uint8_t> oldIndex = readFileBytes(dir / "t.gz.index");
    ToolResult measured =
        runSpindle(run, {"compress", "-f", "gz", "--measure", dir / "b.bin", "-o", dir / "m.gz"});
    ASSERT_EQ(measured.status, 0) << measured.err;
    ASSERT_EQ(runSpindle(
                  run, {"compress", "-q", "-f", "gz", "--force", dir / "b.bin", "-o", dir / "t.gz"})
                  .status,
              0);
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"a.iso", "b.bin", "t.gz", "t.gz.index"}));
    EXPECT_FALSE(readFileBytes(dir / "t.gz.index") == oldIndex);
    size_t at = measured.out.find(": would take ");
    ASSERT_NE(at, std::string::npos) << measured.out;
    EXPECT_EQ(std::stoull(measured.out.substr(at + 13)),
              fs::file_size(dir / "t.gz") + fs::file_size(dir / "t.gz.index"));
    std::vector<uint8_t> index = readFileBytes(dir / "t.gz.index");
    ToolResult verified = runSpindle(run, {"verify", dir / "b.bin", dir / "t.gz"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_TRUE(readFileBytes(dir / "t.gz.index") == index) << "the index was built again";
}

// check of a folder of gzip images: each matches its datafile entry by the blocks it expands
// to, and its index beside it goes with it, not checked as a file of its own.
TEST(GzipCompress, CheckMatchesTheImageAndPassesOverItsIndex) {
    fs::path run = testScratchDir();
    fs::path folder = run / "collection";
    fs::create_directories(folder);
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(run / "Game.iso", iso);
    ASSERT_EQ(runSpindle(run, {"compress", "-q", "-f", "gz", run / "Game.iso", "-o",
                               folder / "Game.iso.gz"})
                  .status,
              0);
    std::string sha1 = shellOutput("sha1sum " + quoted(run / "Game.iso")).substr(0, 40);
    std::string dat = "<datafile><game name=\"G\"><rom name=\"Game.iso\" size=\"" +
                      std::to_string(iso.size()) + "\" sha1=\"" + sha1 + "\"/></game></datafile>";
    writeFileBytes(run / "g.dat", std::vector<uint8_t>(dat.begin(), dat.end()));
    ToolResult checked = runSpindle(run, {"check", "--dat", run / "g.dat", folder});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("1 of 1 games present"), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find(".index"), std::string::npos) << checked.out;
}

// What a run killed while it wrote a gzip image leaves beside the target (its temporary, the
// temporary's index or the index's own temporary, the lock file) is removed by the next run onto
// that target, which says so.
TEST(GzipCompress, ANextRunRemovesWhatAKilledOneLeft) {
    fs::path run = testScratchDir();
    fs::path dir = run / "images";
    fs::create_directories(dir);
    writeFileBytes(dir / "a.iso", cdIsoBytes());
    const std::string left[] = {".t.gz.spindle-AbCdEf", ".t.gz.spindle-AbCdEf.index",
                                ".t.gz.spindle-GhIjKl", ".t.gz.spindle-GhIjKl.index.new",
                                ".t.gz.spindle-GhIjKl.lock"};
    for (const std::string& name : left)
        writeFileBytes(dir / name, {'x'});
    ToolResult compressed =
        runSpindle(run, {"compress", "-f", "gz", dir / "a.iso", "-o", dir / "t.gz"});
    ASSERT_EQ(compressed.status, 0) << compressed.err;
    EXPECT_NE(compressed.err.find("removed what a run that did not finish left"), std::string::npos)
        << compressed.err;
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"a.iso", "t.gz", "t.gz.index"}));
}
