// Exact bytes through the built program: for every source the library opens and every form the
// tool writes, `decompress` of `compress` gives the source's own bytes back, or `compress`
// refuses with a reason and writes nothing; `verify SOURCE TARGET` exits 0 exactly when the
// target holds every byte of the source; `hash` of a plain file gives the sums of its bytes.
#include "tests/cli/tool_run.h"
#include "tests/support/cd_sectors.h"
#include "tests/support/cue_fixtures.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
// A source of the table: the files it is made of (a plain image, its parts, or a sheet and its
// .bin files), and which of them the tool is given.
struct Source {
    fs::path image;                 // what the tool is given
    std::vector<fs::path> contents; // the files whose bytes, back to back, the source holds
    bool sheet = false;             // a disc of tracks: a decompression writes its dump set
    fs::path plain; // a one-track sheet: its file, whose block containers are the sheet's
};

std::vector<uint8_t> concatenated(const std::vector<fs::path>& files) {
    std::vector<uint8_t> bytes;
    for (const fs::path& file : files) {
        std::vector<uint8_t> part = readFileBytes(file);
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

Source plainSource(const fs::path& folder, const std::string& name,
                   const std::vector<uint8_t>& bytes) {
    fs::create_directories(folder);
    writeFileBytes(folder / name, bytes);
    return {folder / name, {folder / name}, false, {}};
}

std::vector<uint8_t> withTail(std::vector<uint8_t> bytes, size_t tail) {
    for (size_t i = 0; i < tail; ++i)
        bytes.push_back(uint8_t('a' + i % 26));
    return bytes;
}

// A one-track sheet over Solo.bin: `mode` "MODE1/2352", "MODE2/2352" or "MODE1/2048". `plain`
// is the file alone, the plain image whose containers the sheet's must equal.
Source oneTrackSheet(const fs::path& folder, const std::string& mode) {
    fs::create_directories(folder);
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(folder / "Solo.bin", mode == "MODE1/2048"   ? iso
                                        : mode == "MODE1/2352" ? rawCdSectors(iso, 1)
                                                               : rawCdSectors(iso, 2));
    std::string text = "FILE \"Solo.bin\" BINARY\n  TRACK 01 " + mode + "\n    INDEX 01 00:00:00\n";
    writeFileBytes(folder / "Solo.cue", std::vector<uint8_t>(text.begin(), text.end()));
    return {folder / "Solo.cue", {folder / "Solo.bin"}, true, folder / "Solo.bin"};
}

// The files a sheet names, in its order, beside the sheet.
std::vector<fs::path> sheetBins(const fs::path& sheet) {
    std::vector<fs::path> bins;
    std::string text = readFileText(sheet);
    for (size_t at = text.find("FILE \""); at != std::string::npos;
         at = text.find("FILE \"", at + 1)) {
        size_t end = text.find('"', at + 6);
        bins.push_back(sheet.parent_path() / text.substr(at + 6, end - at - 6));
    }
    return bins;
}

Source cueSource(const fs::path& folder, CueLayout layout) {
    fs::create_directories(folder);
    CueSet set = writeCueSet(folder, layout);
    Source source{set.sheet, {}, true, {}};
    source.contents = sheetBins(set.sheet);
    return source;
}

struct SourceCase {
    const char* name;
    Source (*make)(const fs::path& folder);
};

const SourceCase sources[] = {
    {"2048", [](const fs::path& f) { return plainSource(f, "Game.iso", cdIsoBytes()); }},
    {"2048 and a tail of 100 bytes",
     [](const fs::path& f) { return plainSource(f, "Game.iso", withTail(cdIsoBytes(), 100)); }},
    {"raw mode 1",
     [](const fs::path& f) { return plainSource(f, "Solo.bin", rawCdSectors(cdIsoBytes(), 1)); }},
    {"raw mode 2",
     [](const fs::path& f) { return plainSource(f, "Game.bin", rawCdSectors(cdIsoBytes(), 2)); }},
    {"2448",
     [](const fs::path& f) {
         return plainSource(f, "Game.img", rawCdSectors(cdIsoBytes(), 2, true));
     }},
    {"2048 behind a 307200-byte header",
     [](const fs::path& f) { return plainSource(f, "Game.img", isoInGeometry(cdIsoBytes(), 4)); }},
    {"multi-part",
     [](const fs::path& f) {
         fs::create_directories(f);
         std::vector<fs::path> parts =
             writeIsoParts(f / "Game.I00", cdIsoBytes(), isoProbeGeometries[0], {300, 300});
         return Source{parts.front(), parts, false, {}};
     }},
    {"one-track sheet", [](const fs::path& f) { return oneTrackSheet(f, "MODE1/2352"); }},
    {"one-track sheet, raw mode 2",
     [](const fs::path& f) { return oneTrackSheet(f, "MODE2/2352"); }},
    {"one-track sheet, 2048", [](const fs::path& f) { return oneTrackSheet(f, "MODE1/2048"); }},
    {"multi-track sheet, one file",
     [](const fs::path& f) { return cueSource(f, CueLayout::OneFile); }},
    {"multi-track sheet, a file per track",
     [](const fs::path& f) { return cueSource(f, CueLayout::FilePerTrack); }},
};

// The forms the tool writes, and whether every source above must go into them (a CHD keeps raw
// sectors and track lists); the others may refuse what they cannot hold.
struct FormCase {
    const char* key;
    const char* suffix;
};
const FormCase forms[] = {{"z2", ".Z2"},    {"bz2", ".BZ2"}, {"cso", ".cso"},
                          {"cso2", ".cso"}, {"zso", ".zso"}, {"gz", ".gz"},
#ifdef SPINDLE_WITH_CHD
                          {"chd", ".chd"}
#endif
};

// Which sources a form must take: every form takes a plain 2048-byte image and a multi-part
// one; all but CSO (either version) and ZSO, which keep 2048-byte blocks only, raw mode 2
// sectors; a CHD also raw mode 1 sectors and discs of tracks. A sheet of one data track goes
// where its file goes.
bool mustTake(const std::string& form, const std::string& source) {
    if (source == "2048" || source == "multi-part" || source == "one-track sheet, 2048")
        return true;
    if (source == "raw mode 2" || source == "one-track sheet, raw mode 2")
        return form != "cso" && form != "cso2" && form != "zso";
    return form == "chd" && (source == "raw mode 1" || source == "one-track sheet" ||
                             source.rfind("multi-track", 0) == 0);
}

std::string sha1Of(const std::vector<uint8_t>& bytes, const fs::path& scratch) {
    writeFileBytes(scratch, bytes);
    std::string out = shellOutput("sha1sum '" + scratch.string() + "'");
    return out.substr(0, 40);
}

// The .bin files of a decompressed set in `folder`, in name order (the tracks' order).
std::vector<fs::path> binsIn(const fs::path& folder) {
    std::vector<fs::path> bins;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".bin")
            bins.push_back(entry.path());
    std::sort(bins.begin(), bins.end());
    return bins;
}
} // namespace

TEST(RoundTrip, EveryFormOfEverySourceGivesItsBytesBackOrRefuses) {
    fs::path dir = testScratchDir();
    for (const SourceCase& sourceCase : sources) {
        for (const FormCase& form : forms) {
            SCOPED_TRACE(std::string(sourceCase.name) + " into " + form.key);
            fs::path folder = dir / (std::string(form.key) + "-" + sourceCase.name);
            Source source = sourceCase.make(folder / "in");
            std::vector<uint8_t> bytes = concatenated(source.contents);
            fs::path target = folder / ("Game" + std::string(form.suffix));
            ToolResult compressed = runSpindleFor(
                dir, {"compress", "-q", "-f", form.key, source.image.string(), "-o", target}, 120);
            // A sheet of one data track into a block container: exactly its file's container,
            // or refused as that file is.
            bool asPlain = !source.plain.empty() && std::string(form.key) != "chd";
            fs::path plainTarget = folder / ("Plain" + std::string(form.suffix));
            ToolResult plain;
            if (asPlain)
                plain = runSpindleFor(
                    dir,
                    {"compress", "-q", "-f", form.key, source.plain.string(), "-o", plainTarget},
                    120);
            if (asPlain && plain.status == 0) {
                EXPECT_EQ(compressed.status, 0) << compressed.err;
                EXPECT_TRUE(readFileBytes(target) == readFileBytes(plainTarget))
                    << "not the container of the sheet's file";
            } else if (asPlain) {
                EXPECT_NE(compressed.status, 0) << "taken, but its file is refused";
            }
            fs::remove(plainTarget);
            fs::remove(plainTarget.string() + ".table");
            fs::remove(plainTarget.string() + ".index");
            if (compressed.status != 0) {
                EXPECT_FALSE(mustTake(form.key, sourceCase.name)) << compressed.err;
                EXPECT_EQ(compressed.status, 1) << compressed.err;
                EXPECT_NE(compressed.err, "");
                EXPECT_FALSE(fs::exists(target));
                for (const auto& entry : fs::directory_iterator(folder))
                    EXPECT_EQ(entry.path().filename(), "in") << "left behind: " << entry.path();
                continue;
            }
            // The target holds every byte of the source: verify says so both ways round.
            ToolResult verified = runSpindleFor(dir, {"verify", source.image, target}, 120);
            EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

            fs::path out = folder / "out";
            fs::create_directories(out);
            // A CHD of one 2048-byte track, like every image of cooked sectors, decompresses to
            // its plain image.
            bool set =
                source.sheet && !asPlain && std::string(sourceCase.name) != "one-track sheet, 2048";
            fs::path back = out / (set ? "Game.cue" : "Game.img");
            ToolResult decompressed =
                runSpindleFor(dir, {"decompress", "-q", target.string(), "-o", back}, 120);
            ASSERT_EQ(decompressed.status, 0) << decompressed.err;
            if (set)
                EXPECT_TRUE(concatenated(binsIn(out)) == bytes)
                    << "the set's tracks back to back are not the source's bytes";
            else
                EXPECT_TRUE(readFileBytes(back) == bytes) << "not the source's bytes";
        }
    }
}

// hash of a plain file: the sums of the file's own bytes, whatever its geometry or tail; verify
// of two plain files that differ only past the last whole block fails.
TEST(RoundTrip, HashOfAPlainFileIsTheSumOfItsBytes) {
    fs::path dir = testScratchDir();
    for (const SourceCase& sourceCase : sources) {
        fs::path folder = dir / sourceCase.name;
        Source source = sourceCase.make(folder);
        if (source.sheet || source.contents.size() != 1)
            continue;
        SCOPED_TRACE(sourceCase.name);
        ToolResult hashed = runSpindle(dir, {"hash", source.image});
        ASSERT_EQ(hashed.status, 0) << hashed.err;
        std::string sha1 = sha1Of(readFileBytes(source.image), dir / "copy");
        EXPECT_NE(hashed.out.find("sha1:  " + sha1), std::string::npos) << hashed.out;
    }
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(dir / "a.iso", withTail(iso, 100));
    writeFileBytes(dir / "b.iso", iso);
    ToolResult verified = runSpindle(dir, {"verify", dir / "a.iso", dir / "b.iso"});
    EXPECT_EQ(verified.status, 1) << verified.out;
    writeFileBytes(dir / "note.txt", {'t', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '\n'});
    ToolResult text = runSpindle(dir, {"hash", dir / "note.txt"});
    if (text.status == 0) {
        EXPECT_NE(text.out.find("sha1:  " + sha1Of(readFileBytes(dir / "note.txt"), dir / "c2")),
                  std::string::npos)
            << text.out;
    }
}

// A gzip file is served as the plain image it expands to: where that image holds bytes no
// block holds (a tail after the last whole block), hash, decompress and compress of its blocks
// are refused, saying so, rather than giving another file's bytes; a gzip file of a whole image
// hashes and decompresses as that image.
TEST(RoundTrip, GzipOfAnImageWithBytesNoBlockHoldsIsRefused) {
    fs::path dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(dir / "whole.iso", iso);
    writeFileBytes(dir / "tail.iso", withTail(iso, 100));
    shellOutput("gzip -k '" + (dir / "whole.iso").string() + "' '" + (dir / "tail.iso").string() +
                "'");
    ASSERT_TRUE(fs::exists(dir / "tail.iso.gz"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hash", dir / "tail.iso.gz"},
          std::vector<std::string>{"decompress", dir / "tail.iso.gz", "-o", dir / "back.iso"},
          std::vector<std::string>{"compress", "-f", "cso", dir / "tail.iso.gz", "-o",
                                   dir / "tail.cso"}}) {
        SCOPED_TRACE(args[0]);
        ToolResult refused = runSpindle(dir, args);
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_NE(refused.err.find("no block holds 100 bytes"), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(fs::exists(dir / "back.iso"));
    EXPECT_FALSE(fs::exists(dir / "tail.cso"));

    ToolResult hashed = runSpindle(dir, {"hash", dir / "whole.iso.gz"});
    ASSERT_EQ(hashed.status, 0) << hashed.err;
    EXPECT_NE(hashed.out.find("sha1:  " + sha1Of(iso, dir / "copy")), std::string::npos)
        << hashed.out;
    ASSERT_EQ(
        runSpindle(dir, {"decompress", "-q", dir / "whole.iso.gz", "-o", dir / "back.iso"}).status,
        0);
    EXPECT_TRUE(readFileBytes(dir / "back.iso") == iso);
}

// compress --measure says the bytes the image and its table take, as compress writes them, for
// every form and with one thread or several, and leaves the folder as it was: no new file, an
// existing target untouched without --force.
TEST(RoundTrip, MeasureIsTheSizeCompressWritesAndWritesNothing) {
    fs::path run = testScratchDir();
    fs::path dir = run / "images";
    fs::create_directories(dir);
    writeFileBytes(dir / "a.iso", cdIsoBytes());
    writeFileBytes(dir / "a.iso.cso", {'o', 'l', 'd'});
    for (const char* form : {"z2", "bz2", "cso", "cso2", "zso", "gz", "chd"}) {
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(form) + " -j " + jobs);
            std::set<std::string> before;
            for (const auto& entry : fs::directory_iterator(dir))
                before.insert(entry.path().filename().string());
            ToolResult measured =
                runSpindle(run, {"compress", "-f", form, "-j", jobs, "--measure", dir / "a.iso"});
            ASSERT_EQ(measured.status, 0) << measured.err;
            std::set<std::string> after;
            for (const auto& entry : fs::directory_iterator(dir))
                after.insert(entry.path().filename().string());
            EXPECT_EQ(after, before);
            size_t at = measured.out.find(": would take ");
            ASSERT_NE(at, std::string::npos) << measured.out;
            unsigned long long bytes = std::stoull(measured.out.substr(at + 13));
            fs::path written = run / "written";
            fs::create_directories(written);
            ToolResult compressed = runSpindle(
                run, {"compress", "-f", form, "-j", jobs, dir / "a.iso", "-o", written / "a"});
            ASSERT_EQ(compressed.status, 0) << compressed.err;
            uintmax_t size = fs::file_size(written / "a");
            if (fs::exists(written / "a.table"))
                size += fs::file_size(written / "a.table");
            if (fs::exists(written / "a.index"))
                size += fs::file_size(written / "a.index");
            EXPECT_EQ(bytes, size);
            fs::remove_all(written);
        }
    }
    EXPECT_EQ(readFileBytes(dir / "a.iso.cso"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}
