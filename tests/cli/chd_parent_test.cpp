// Child CHDs and their parents: the tool writes children that chdman verifies and extracts
// against the parent, and reads chdman's children of the same sources, also where the
// parent's last hunk is partial, with Debian's chdman and with chdman 0.289; every reading command
// finds a parent that is not beside the child through --parent. info lists the metadata entries as
// chdman does; loops of parents and of the metadata chain, and a read past the end, say what they
// are.
#include "tests/cli/tool_run.h"
#include "tests/support/helpers.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {
// 2570 sectors of random bytes (block 16 marked as a volume): 2572 frames as a CD CHD, so that its
// last hunk of 8 frames is half past the data.
constexpr uint32_t parentSectors = 2570;

// A volume descriptor's type and identifier, in block 16: the image opens as a disc.
constexpr uint8_t descriptor[] = {1, 'C', 'D', '0', '0', '1'};

std::vector<uint8_t> parentImage() {
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(size_t(parentSectors) * 2048);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    std::copy(std::begin(descriptor), std::end(descriptor), bytes.begin() + 16 * 2048);
    return bytes;
}

class ChdParent : public ::testing::Test {
  protected:
    fs::path dir = testScratchDir();
    fs::path log = dir / "chdman.log";
    fs::path parentIso = dir / "parent.iso";
    fs::path parent = dir / "parent.chd";
    std::string chdman = CHDMAN; // the chdman that judges

    void SetUp() override {
        writeFileBytes(parentIso, parentImage());
        judge("createcd -i " + parentIso.string() + " -o " + parent.string());
    }

    // chdman with `arguments`; fails the test when it is missing or does not succeed.
    void judge(const std::string& arguments) {
        ASSERT_TRUE(fs::exists(chdman))
            << chdman << " is missing: tools/install-deps.sh installs it";
        runPeer("'" + chdman + "' " + arguments, log);
    }

    ToolResult spindle(const std::vector<std::string>& args) { return runSpindle(dir, args); }

    fs::path source(const std::string& name, const std::vector<uint8_t>& bytes) {
        writeFileBytes(dir / name, bytes);
        return dir / name;
    }
};

// What a child holds against the parent: one sector changed (every other hunk the parent's at
// its own position, the last one too, whose bytes past the data chdman's parent leaves as they
// come), sectors put in near the start (the parent's hunks from units that are no hunk's
// start), and an uncompressed child (the parent's hunks at their own position).
struct ChildCase {
    const char* name;
    std::vector<uint8_t> (*bytes)();
    std::vector<std::string> options;
};

std::vector<uint8_t> oneSectorChanged() {
    std::vector<uint8_t> bytes = parentImage();
    bytes[size_t(100) * 2048 + 5] ^= 0xFF;
    return bytes;
}

std::vector<uint8_t> sectorsPutIn() {
    std::vector<uint8_t> bytes = parentImage();
    std::vector<uint8_t> inserted(3 * 2048, 0x5A);
    bytes.insert(bytes.begin() + 20 * 2048, inserted.begin(), inserted.end());
    return bytes;
}

// What chdman writes and reads, judged by each chdman: Debian's, and 0.289 where it is installed.
class ChdmanJudges : public ChdParent, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "0289") {
            chdman = newerChdman();
            if (!fs::exists(chdman))
                GTEST_SKIP() << "skipped: " << chdman
                             << " is missing (tools/install-deps.sh installs chdman 0.289 there)";
            std::string banner = shellOutput("'" + chdman + "' 2>/dev/null | head -n 1");
            ASSERT_TRUE(contains(banner, " 0.289 "))
                << chdman << " is not chdman 0.289: " << banner;
        }
        ChdParent::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Chdmans, ChdmanJudges, ::testing::Values("debian", "0289"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(ChdmanJudges, ChildrenVerifyAndExtractWithChdman) {
    const ChildCase cases[] = {
        {"changed", oneSectorChanged, {}},
        {"shifted", sectorsPutIn, {}},
        {"uncompressed", oneSectorChanged, {"--codecs", "none"}},
    };
    for (const ChildCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path iso = source(std::string(c.name) + ".iso", c.bytes());
        bool compressed = c.options.empty();
        // chdman's own child of the source reads as the source. (chdman's look at the parent on
        // several threads now and then crashes or hangs under load: one thread.)
        fs::path theirs = dir / (std::string(c.name) + "-chdman.chd");
        judge("createcd -i " + iso.string() + " -o " + theirs.string() + " -op " + parent.string() +
              " -np 1" + (compressed ? "" : " -c none"));
        ToolResult read = spindle({"verify", theirs.string(), iso.string()});
        EXPECT_EQ(read.status, 0) << read.out << read.err;

        fs::path child = dir / (std::string(c.name) + ".chd");
        std::vector<std::string> args = {"compress", "-q",          "-f",       "chd",
                                         "--media",  "cd",          "--parent", parent.string(),
                                         "-o",       child.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(iso.string());
        ToolResult made = spindle(args);
        ASSERT_EQ(made.status, 0) << made.err;
        // As small as chdman's child; uncompressed, chdman stores every hunk, this child only
        // the changed one after the header and map (a hunk's room).
        uint64_t bound = compressed ? fs::file_size(theirs) * 101 / 100 : 2 * 19584;
        EXPECT_LE(fs::file_size(child), bound);

        // chdman verifies what it can (it checks no uncompressed CHD) and extracts the source's
        // bytes against the parent.
        if (compressed)
            judge("verify -i " + child.string() + " -ip " + parent.string());
        fs::path bin = dir / (std::string(c.name) + "-back.bin");
        judge("extractcd -i " + child.string() + " -ip " + parent.string() + " -o " +
              (dir / (std::string(c.name) + "-back.cue")).string() + " -ob " + bin.string());
        EXPECT_TRUE(readFileBytes(bin) == readFileBytes(iso));
        ToolResult same = spindle({"verify", child.string(), iso.string()});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
        ToolResult sound = spindle({"verify", child.string()});
        EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
    }
}

// A parent that cannot be taken is refused, and nothing is written: one of another unit size,
// one that does not open or is no CHD, the target itself, and --parent of another form.
TEST_F(ChdParent, ParentsThatCannotBeTakenAreRefused) {
    fs::path iso = source("child.iso", oneSectorChanged());
    fs::path existing = dir / "existing.chd";
    fs::copy_file(parent, existing);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        fs::path target;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"dvd",
         {"-f", "chd", "--media", "dvd", "--parent", parent.string()},
         dir / "dvd.chd",
         1,
         "units of 2448 bytes, not 2048"},
        {"missing",
         {"-f", "chd", "--parent", (dir / "none.chd").string()},
         dir / "m.chd",
         1,
         "the parent: " + (dir / "none.chd").string() + " does not open"},
        {"not a chd",
         {"-f", "chd", "--parent", iso.string()},
         dir / "n.chd",
         1,
         "the parent: " + iso.string() + ": not a CHD file"},
        {"itself",
         {"-f", "chd", "--force", "--parent", existing.string()},
         existing,
         2,
         "is the parent and the target"},
        {"cso", {"-f", "cso", "--parent", parent.string()}, dir / "x.cso", 2, "takes no --parent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"compress", "-q", "-o", c.target.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(iso.string());
        ToolResult made = spindle(args);
        EXPECT_EQ(made.status, c.status);
        EXPECT_NE(made.err.find(c.says), std::string::npos) << made.err;
        if (c.target != existing) {
            EXPECT_FALSE(fs::exists(c.target));
        }
    }
    EXPECT_TRUE(readFileBytes(existing) == readFileBytes(parent));
}

// chdman's child of a parent whose last hunk is partial refers to that hunk past the parent's
// data; it reads. Moved away from its parent, every reading command opens it with --parent
// and refuses it without, saying which parent it needs.
TEST_P(ChdmanJudges, ChdmansChildReadsBesideOrThroughParentOption) {
    fs::path iso = source("child.iso", oneSectorChanged());
    fs::path child = dir / "child.chd";
    judge("createcd -i " + iso.string() + " -o " + child.string() + " -op " + parent.string() +
          " -np 1");
    ToolResult same = spindle({"verify", child.string(), iso.string()});
    EXPECT_EQ(same.status, 0) << same.out << same.err;

    fs::create_directories(dir / "away");
    fs::path moved = dir / "away" / "child.chd";
    fs::copy_file(child, moved);
    fs::path datafile = dir / "set.dat";
    std::string dat = "<?xml version=\"1.0\"?>\n<datafile><game name=\"g\"><rom name=\"child.chd\" "
                      "size=\"1\" crc=\"00000000\"/></game></datafile>\n";
    writeFileBytes(datafile, std::vector<uint8_t>(dat.begin(), dat.end()));
    const std::vector<std::vector<std::string>> commands = {
        {"info", moved.string()},
        {"read", moved.string(), "16"},
        {"toc", moved.string()},
        {"hash", moved.string()},
        {"verify", moved.string()},
        {"verify", moved.string(), iso.string()},
        {"decompress", "-o", (dir / "back.iso").string(), moved.string()},
        {"extract", "-o", (dir / "part.bin").string(), "--count", "4", moved.string()},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        ToolResult alone = spindle(command);
        EXPECT_EQ(alone.status, 1);
        EXPECT_NE(alone.err.find("needs its parent CHD"), std::string::npos) << alone.err;
        std::vector<std::string> withParent = command;
        withParent.insert(withParent.begin() + 1, {"--parent", parent.string()});
        ToolResult found = spindle(withParent);
        EXPECT_EQ(found.status, 0) << found.err;
    }
    EXPECT_TRUE(readFileBytes(dir / "back.iso") == readFileBytes(iso));
    // A --parent that is not the parent is named in the refusal.
    ToolResult wrong = spindle({"info", "--parent", iso.string(), moved.string()});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("nor does " + iso.string()), std::string::npos) << wrong.err;
    // check opens the image through --parent too: the set's rom is then wrong, not unreadable.
    ToolResult blind = spindle({"check", "--json", "--dat", datafile.string(), moved.string()});
    EXPECT_NE(blind.out.find("cannot_open"), std::string::npos) << blind.out;
    ToolResult audit = spindle({"check", "--json", "--dat", datafile.string(), "--parent",
                                parent.string(), moved.string()});
    EXPECT_EQ(audit.out.find("cannot_open"), std::string::npos) << audit.out;
}

// A child of a child (which chdman's -ip, one parent, does not read): written against the
// middle one, whose own parent lies beside it; read, each CHD in a folder of its own, through
// --parent for both parents. With one, the error gives the middle one's reason.
TEST_F(ChdParent, ParentsOfParentsThroughTheOption) {
    std::vector<uint8_t> middleBytes = oneSectorChanged();
    std::vector<uint8_t> lastBytes = middleBytes;
    lastBytes[size_t(2000) * 2048] ^= 0x11;
    fs::path middleIso = source("middle.iso", middleBytes);
    fs::path lastIso = source("last.iso", lastBytes);
    fs::path middle = dir / "middle.chd";
    fs::path last = dir / "last.chd";
    for (auto [iso, chd, of] : {std::tuple{middleIso, middle, parent}, {lastIso, last, middle}}) {
        ToolResult made = spindle({"compress", "-q", "-f", "chd", "--media", "cd", "--parent",
                                   of.string(), "-o", chd.string(), iso.string()});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    for (const char* folder : {"a", "b", "c"})
        fs::create_directories(dir / folder);
    fs::rename(parent, dir / "a" / "parent.chd");
    fs::rename(middle, dir / "b" / "middle.chd");
    fs::rename(last, dir / "c" / "last.chd");
    fs::path moved = dir / "c" / "last.chd";
    ToolResult one = spindle({"verify", "--parent", (dir / "b" / "middle.chd").string(),
                              moved.string(), lastIso.string()});
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("middle.chd needs its parent CHD"), std::string::npos) << one.err;
    ToolResult both =
        spindle({"verify", "--parent", (dir / "b" / "middle.chd").string(), "--parent",
                 (dir / "a" / "parent.chd").string(), moved.string(), lastIso.string()});
    EXPECT_EQ(both.status, 0) << both.out << both.err;
}

// info lists each metadata entry as chdman's info does (tag, index, length; the text in full),
// and --json gives the header's facts and the entries as fields of their own, which the
// schema takes.
TEST_P(ChdmanJudges, InfoListsMetadataAsChdmanDoes) {
    fs::path iso = source("child.iso", oneSectorChanged());
    fs::path child = dir / "child.chd";
    judge("createcd -i " + iso.string() + " -o " + child.string() + " -op " + parent.string() +
          " -np 1");
    std::string theirs = shellOutput("'" + chdman + "' info -i " + child.string());
    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(theirs, found,
                          std::regex("Tag='(....)'  Index=(\\d+)  Length=(\\d+) bytes\\n\\s+"
                                     "([^\\n]*)")))
        << theirs;

    ToolResult text = spindle({"info", child.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    std::string line = "  metadata: " + found[1].str() + " " + found[2].str() + ", flags 0x01, " +
                       found[3].str() + " bytes: " + found[4].str();
    // chdman cuts a long text; it is whole here.
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out << "\n" << line;
    EXPECT_NE(text.out.find("  parent:   " + parent.string()), std::string::npos) << text.out;

    ToolResult json = spindle({"info", "--json", child.string()});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(schemaFaults(dir, json.out), "");
    nlohmann::json details = nlohmann::json::parse(json.out)["details"];
    EXPECT_EQ(details["hunk_bytes"], 19584);
    EXPECT_EQ(details["hunks"], 322);
    EXPECT_EQ(details["unit_bytes"], 2448);
    EXPECT_EQ(details["codecs"], nlohmann::json({"cdlz", "cdzl", "cdfl"}));
    EXPECT_EQ(details["parent"], parent.string());
    std::smatch sums;
    ASSERT_TRUE(std::regex_search(theirs, sums, std::regex("Parent SHA1:\\s+([0-9a-f]{40})")));
    EXPECT_EQ(details["parent_sha1"], sums[1].str());
    ASSERT_EQ(details["metadata"].size(), 1u);
    const nlohmann::json& entry = details["metadata"][0];
    EXPECT_EQ(entry["tag"], found[1].str());
    EXPECT_EQ(entry["index"], std::stoi(found[2].str()));
    EXPECT_EQ(entry["length"], std::stoi(found[3].str()));
    EXPECT_EQ(entry["checksummed"], true);
    EXPECT_EQ(entry["text"].get<std::string>().rfind(found[4].str(), 0), 0u);

    // A disc of two tracks: an entry of each, numbered among the entries of their tag, in
    // chdman's order.
    std::vector<uint8_t> data(300 * 2048, 0x21);
    std::copy(std::begin(descriptor), std::end(descriptor), data.begin() + 16 * 2048);
    writeFileBytes(dir / "data.iso", data);
    writeFileBytes(dir / "audio.raw", std::vector<uint8_t>(203 * 2352, 0x42));
    std::string sheet = "FILE \"data.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                        "FILE \"audio.raw\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
    writeFileBytes(dir / "disc.cue", std::vector<uint8_t>(sheet.begin(), sheet.end()));
    fs::path disc = dir / "disc.chd";
    judge("createcd -i " + (dir / "disc.cue").string() + " -o " + disc.string());
    std::string discFacts = shellOutput("'" + chdman + "' info -i " + disc.string());
    ToolResult discText = spindle({"info", disc.string()});
    ASSERT_EQ(discText.status, 0) << discText.err;
    ToolResult discJson = spindle({"info", "--json", disc.string()});
    EXPECT_EQ(schemaFaults(dir, discJson.out), "");
    nlohmann::json entries = nlohmann::json::parse(discJson.out)["details"]["metadata"];
    std::regex each("Tag='(....)'  Index=(\\d+)  Length=(\\d+) bytes\\n\\s+([^\\n]*)");
    size_t count = 0;
    for (auto at = std::sregex_iterator(discFacts.begin(), discFacts.end(), each);
         at != std::sregex_iterator(); ++at, ++count) {
        const std::smatch& entry = *at;
        EXPECT_NE(discText.out.find("  metadata: " + entry[1].str() + " " + entry[2].str() +
                                    ", flags 0x01, " + entry[3].str() +
                                    " bytes: " + entry[4].str()),
                  std::string::npos)
            << discText.out;
        ASSERT_LT(count, entries.size());
        EXPECT_EQ(entries[count]["index"], std::stoi(entry[2].str()));
    }
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(entries.size(), 2u);

    // A CHD without a parent: null where a child has its parent's facts. A DVD's entry holds
    // a NUL alone, no text.
    fs::path dvd = dir / "dvd.chd";
    ToolResult made = spindle(
        {"compress", "-q", "-f", "chd", "--media", "dvd", "-o", dvd.string(), iso.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    ToolResult alone = spindle({"info", "--json", dvd.string()});
    EXPECT_EQ(schemaFaults(dir, alone.out), "");
    nlohmann::json facts = nlohmann::json::parse(alone.out)["details"];
    EXPECT_TRUE(facts["parent_sha1"].is_null());
    EXPECT_TRUE(facts["parent"].is_null());
    EXPECT_EQ(facts["unit_bytes"], 2048);
    EXPECT_EQ(facts["codecs"], nlohmann::json({"lzma", "zlib", "huff", "flac"}));
    ASSERT_EQ(facts["metadata"].size(), 1u);
    EXPECT_EQ(facts["metadata"][0]["tag"], "DVD ");
    EXPECT_EQ(facts["metadata"][0]["length"], 1);
    EXPECT_TRUE(facts["metadata"][0]["text"].is_null());
    ToolResult dvdText = spindle({"info", dvd.string()});
    EXPECT_NE(dvdText.out.find("  metadata: DVD  0, flags 0x01, 1 byte\n"), std::string::npos)
        << dvdText.out;
}

// The faults that used to be told as something else say what they are.
TEST_P(ChdmanJudges, LoopsAndReadsPastTheEndSayWhatTheyAre) {
    std::vector<uint8_t> parentBytes = readFileBytes(parent);
    fs::path iso = source("child.iso", oneSectorChanged());
    fs::path child = dir / "child.chd";
    judge("createcd -i " + iso.string() + " -o " + child.string() + " -op " + parent.string() +
          " -np 1");
    std::vector<uint8_t> childBytes = readFileBytes(child);

    // The parent names the child as its own parent.
    std::vector<uint8_t> looped = parentBytes;
    std::copy(childBytes.begin() + 84, childBytes.begin() + 104, looped.begin() + 104);
    writeFileBytes(parent, looped);
    ToolResult loop = spindle({"info", child.string()});
    EXPECT_EQ(loop.status, 1);
    EXPECT_NE(loop.err.find("its chain of parents loops: " + child.string() + ", whose parent is " +
                            parent.string() + ", whose parent is " + child.string() + " again"),
              std::string::npos)
        << loop.err;
    writeFileBytes(parent, parentBytes);

    // The metadata entry names itself as the next.
    fs::path metaLoop = dir / "metaloop.chd";
    std::vector<uint8_t> meta = parentBytes;
    uint64_t first = 0;
    for (int i = 48; i < 56; ++i)
        first = first << 8 | meta[size_t(i)];
    for (int i = 0; i < 8; ++i)
        meta[size_t(first + 8 + i)] = uint8_t(first >> (56 - 8 * i));
    writeFileBytes(metaLoop, meta);
    ToolResult chain = spindle({"info", metaLoop.string()});
    EXPECT_EQ(chain.status, 1);
    EXPECT_NE(chain.err.find("the metadata chain loops: after 1 entry it comes back to the entry "
                             "at byte " +
                             std::to_string(first)),
              std::string::npos)
        << chain.err;

    ToolResult past = spindle({"read", parent.string(), std::to_string(parentSectors)});
    EXPECT_EQ(past.status, 1);
    EXPECT_NE(past.err.find("block 2570 lies past the end: the image has 2570"), std::string::npos)
        << past.err;
}
} // namespace
