// Datafiles and `check` through the built program: a datafile opens as images do (never waiting
// on a FIFO), a malformed one is refused with its place, a large one is read in pieces, and a
// folder of images made from the genisoimage and xorriso fixtures is audited against a datafile
// written here.
#include "tests/cli/tool_run.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(json::parse(text.substr(at, end - at)));
    EXPECT_EQ(at, text.size()) << "output not ended by a line end";
    return lines;
}

// The first word of what a digest program prints for a file.
std::string digestOf(const char* tool, const fs::path& file) {
    std::string out = shellOutput(std::string(tool) + " '" + file.string() + "'");
    return out.substr(0, out.find(' '));
}

// A <rom> element with the file's size, CRC, MD5 and SHA-1 (each optional).
std::string romOf(const std::string& name, const fs::path& file, bool crc = true, bool md5 = true,
                  bool sha1 = true) {
    std::string text =
        "<rom name=\"" + name + "\" size=\"" + std::to_string(fs::file_size(file)) + "\"";
    if (crc)
        text += " crc=\"" +
                digestOf("/usr/bin/python3 -c 'import sys,zlib;print(\"%08x \" % "
                         "zlib.crc32(open(sys.argv[1],\"rb\").read()))'",
                         file) +
                "\"";
    if (md5)
        text += " md5=\"" + digestOf("md5sum", file) + "\"";
    if (sha1)
        text += " sha1=\"" + digestOf("sha1sum", file) + "\"";
    return text + "/>";
}

class CliCheck : public testing::Test {
  protected:
    fs::path dir;
    void SetUp() override { dir = testScratchDir(); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return path(name);
    }
    ToolResult run(const std::vector<std::string>& args) { return runSpindleFor(dir, args, 60); }
};

// A datafile is opened as an image is: a FIFO, a folder or a missing file is refused at once
// with its reason, and a file that is no well-formed datafile names its fault and where; each
// in text and as one JSON error object, for hash --dat and check alike.
TEST_F(CliCheck, DatafilesThatDoNotLoad) {
    std::string cd = isoFixturePath("cd.iso").string();
    ASSERT_EQ(::mkfifo(path("pipe.dat").c_str(), 0644), 0);
    fs::create_directory(dir / "folder.dat");
    struct Case {
        std::string name, text; // text written to the file; empty: the name is made above
        std::string code, message;
    };
    const Case cases[] = {
        {"pipe.dat", "", "dat_not_regular", "cannot read the datafile %: it is not a regular file"},
        {"folder.dat", "", "dat_is_folder", "cannot read the datafile %: it is a folder"},
        {"none.dat", "", "dat_not_found", "cannot read the datafile %: no such file"},
        {"empty.dat", " ", "dat_not_datafile", "% is not a datafile: it has no <datafile> element"},
        {"other.dat", "<?xml version=\"1.0\"?><catalog/>", "dat_not_datafile",
         "% is not a datafile: it has no <datafile> element"},
        {"cut.dat", "<datafile><game name=\"a\"><rom name=\"", "dat_malformed",
         "% is not well-formed XML: end of data inside markup at byte 25"},
        {"open.dat", "<datafile><game name=\"a\"></game>", "dat_malformed",
         "% is not well-formed XML: end of data inside <datafile> at byte 32"},
        {"mismatch.dat",
         "<datafile>\n<game name=\"a\"><rom name=\"x\" crc=\"1\"></game></datafile>",
         "dat_malformed", "% is not well-formed XML: </game> where <rom> is open at byte 48"},
        {"close.dat", "<datafile><game name=\"a\"/></machine>", "dat_malformed",
         "% is not well-formed XML: </machine> where <datafile> is open at byte 26"},
        {"text.dat", "<datafile/>trailing", "dat_malformed",
         "% is not well-formed XML: text outside the root element at byte 11"},
        {"utf16.dat", std::string("\xFF\xFE<\0d\0", 6), "dat_encoding",
         "% is in UTF-16 or UTF-32: datafiles are read in UTF-8 or Latin-1"},
        {"ebcdic.dat", "<?xml version=\"1.0\" encoding=\"EBCDIC\"?><datafile/>", "dat_encoding",
         "% is in the encoding ebcdic: datafiles are read in UTF-8 or Latin-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dat = c.text.empty() ? path(c.name) : write(c.name, c.text);
        std::string message = c.message;
        message.replace(message.find('%'), 1, dat);
        for (bool asCheck : {false, true}) {
            std::vector<std::string> args =
                asCheck ? std::vector<std::string>{"check", "--dat", dat, cd}
                        : std::vector<std::string>{"hash", cd, "--dat", dat};
            ToolResult text = run(args);
            EXPECT_EQ(text.status, 1) << text.err; // -1 would be a hang ended by the test
            EXPECT_EQ(text.out, "");
            EXPECT_TRUE(contains(text.err, "spindle: " + message)) << text.err;
            args.push_back("--json");
            ToolResult result = run(args);
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_EQ(schemaFaults(dir, result.out), "");
            std::vector<json> lines = jsonLines(result.out);
            ASSERT_EQ(lines.size(), 1u) << result.out;
            EXPECT_EQ(lines[0]["command"], asCheck ? "check" : "hash");
            if (asCheck) {
                EXPECT_EQ(lines[0]["kind"], "dat");
                EXPECT_EQ(lines[0]["status"], "failed");
            }
            EXPECT_EQ(lines[0]["path"], dat);
            EXPECT_EQ(lines[0]["error"]["code"], c.code);
            std::string shown = lines[0]["error"]["message"];
            EXPECT_TRUE(contains(shown, message)) << shown;
            EXPECT_TRUE(contains(result.err, "spindle: " + shown + "\n")) << result.err;
        }
    }
}

// A datafile much larger than the pieces it is read in: games spread over many reads and
// parsed runs, one game larger than a read, markup that looks like an end of game inside a
// comment, CDATA and a quoted value, Latin-1 names; the entries at its start, middle and end
// are all found.
TEST_F(CliCheck, LargeDatafileIsReadInPieces) {
    fs::path cd = isoFixturePath("cd.iso"), dvd = isoFixturePath("dvd.iso");
    std::string filler(180, 'x');
    std::ofstream out(dir / "large.dat", std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE datafile [\n"
           "<!ELEMENT datafile (header, game*)>\n]>\n<datafile>\n<header><name>L</name></header>\n"
        << "<game name=\"First\xE9\">" << romOf("cd.iso", cd) << "</game>\n";
    for (int i = 0; i < 60000; ++i) {
        out << "<game name=\"Game " << i << "\"><description>" << filler
            << "</description><rom name=\"g" << i << ".iso\" size=\"" << i << "\" crc=\"0000"
            << (1000 + i % 9000) << "\"/></game>\n";
        if (i == 30000) {
            out << "<!-- </game></datafile> --><game name=\"Middle\" note=\"a > b </game>\">"
                << "<description><![CDATA[</game></datafile>]]></description>"
                << romOf("dvd.iso", dvd) << "</game>\n";
            out << "<game name=\"Huge\"><description>" << std::string(9 << 20, 'h')
                << "</description><rom name=\"h.iso\" size=\"1\" crc=\"1\"/></game>\n";
        }
    }
    out << "<machine name=\"Last\">" << romOf("cd.iso", cd, false, false, true) << "</machine>\n"
        << "</datafile>\n<!-- end -->\n";
    out.close();
    ASSERT_GT(fs::file_size(dir / "large.dat"), size_t(20) << 20);
    ToolResult result =
        run({"hash", "--json", "--dat", path("large.dat"), cd.string(), dvd.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<json> lines = jsonLines(result.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0]["files"][0]["matches"],
        json::parse(R"([{"game":"First\u00e9","rom":"cd.iso"},{"game":"Last","rom":"cd.iso"}])"));
    EXPECT_EQ(lines[1]["files"][0]["matches"],
              json::parse(R"([{"game":"Middle","rom":"dvd.iso"}])"));
}

// A folder of images in several storage forms, a cue sheet game, a damaged copy, an image the
// datafile does not know and a file that is no image, against a datafile written here.
TEST_F(CliCheck, AuditsAFolderAgainstADatafile) {
    fs::path cd = isoFixturePath("cd.iso"), dvd = isoFixturePath("dvd.iso");
    fs::path top = dir / "games";
    fs::create_directories(top / "more" / "deep");
    fs::copy_file(cd, top / "cd.iso");
    ASSERT_EQ(
        run({"compress", "-q", dvd.string(), "-o", (top / "more" / "dvd.iso.Z2").string()}).status,
        0);
    ASSERT_EQ(run({"compress", "-q", cd.string(), "-f", "bz2", "-o",
                   (top / "more" / "deep" / "copy.BZ2").string()})
                  .status,
              0);
    // A game of a cue sheet and its data track (the CD as raw 2352-byte sectors).
    std::vector<uint8_t> raw = isoInGeometry(cdIsoBytes(), 2);
    writeFileBytes(top / "track01.bin", raw);
    std::ofstream(top / "disc.cue")
        << "FILE \"track01.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    // A damaged copy under a rom's name, an image no rom has, and a file that is no image.
    std::vector<uint8_t> damaged = readFileBytes(cd);
    damaged[20 * 2048 + 5] ^= 1;
    writeFileBytes(top / "bad.iso", damaged);
    std::vector<uint8_t> other = readFileBytes(dvd);
    other[30 * 2048] ^= 1;
    writeFileBytes(top / "other.iso", other);
    std::ofstream(top / "README") << "my games\n";
    // Raw mode 1 sectors: the library serves them with mode 2 in the header, so the file is
    // matched by its own bytes, as the datafile lists them.
    std::vector<uint8_t> mode1;
    std::vector<uint8_t> cdBytes = cdIsoBytes();
    for (uint32_t lsn = 0; lsn < cdBytes.size() / 2048; ++lsn) {
        std::vector<uint8_t> sector = isoRawSector(cdBytes, lsn, 1);
        mode1.insert(mode1.end(), sector.begin(), sector.end());
    }
    writeFileBytes(top / "mode1.bin", mode1);

    fs::path reference = dir / "reference";
    fs::create_directory(reference);
    {
        std::vector<uint8_t> changed = readFileBytes(cd);
        changed[0] ^= 0xFF;
        writeFileBytes(reference / "bad.iso", changed);
    }
    std::ofstream dat(dir / "games.dat");
    dat << "<?xml version=\"1.0\"?>\n<datafile><header><name>Games</name></header>\n"
        << "<game name=\"CD Game\">" << romOf("cd.iso", cd) << "</game>\n"
        << "<game name=\"DVD Game\">" << romOf("dvd.iso", dvd, true, false, false) << "</game>\n"
        << "<game name=\"Cue Game\">" << romOf("disc.cue", top / "disc.cue")
        << romOf("track01.bin", top / "track01.bin") << "</game>\n"
        << "<game name=\"Two Track Game\">" << romOf("disc.cue", top / "disc.cue")
        << "<rom name=\"track02.bin\" size=\"2352\" crc=\"12345678\"/></game>\n"
        << "<game name=\"Mode 1 Game\">" << romOf("mode1.bin", top / "mode1.bin") << "</game>\n"
        << "<game name=\"Bad Game\">" << romOf("bad.iso", reference / "bad.iso") << "</game>\n"
        << "<game name=\"Absent Game\"><rom name=\"absent.iso\" size=\"2048\" md5=\""
        << std::string(32, 'a') << "\"/><rom name=\"x.iso\" status=\"nodump\"/></game>\n"
        << "<game name=\"Esc&#27;[2J&#10;Game\"><rom name=\"esc&#9;.iso\" size=\"1\" "
           "crc=\"2\"/></game>\n"
        << "<game name=\"Disks only\"><disk name=\"d\" sha1=\"" << std::string(40, '0')
        << "\"/></game>\n</datafile>\n";
    dat.close();

    std::string g = top.string();
    const std::map<std::string, std::string> fileStatus = {
        {g + "/README", "skipped"},          {g + "/bad.iso", "wrong_hash"},
        {g + "/cd.iso", "matched"},          {g + "/disc.cue", "matched"},
        {g + "/mode1.bin", "matched"},       {g + "/more/deep/copy.BZ2", "matched"},
        {g + "/more/dvd.iso.Z2", "matched"}, {g + "/other.iso", "unmatched"},
    };
    const std::map<std::string, std::string> gameStatus = {
        {"CD Game", "present"},           {"DVD Game", "present"},    {"Cue Game", "present"},
        {"Two Track Game", "incomplete"}, {"Bad Game", "wrong_hash"}, {"Absent Game", "missing"},
        {"Esc\x1b[2J\nGame", "missing"},  {"Mode 1 Game", "present"},
    };
    std::string firstOutput;
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        ToolResult result = run({"check", "--json", "--dat", path("games.dat"), g, "-j", jobs});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(schemaFaults(dir, result.out), "");
        std::vector<json> lines = jsonLines(result.out);
        ASSERT_EQ(lines.size(), fileStatus.size() + gameStatus.size() + 1) << result.out;
        // Files in path order, then games in datafile order, then the summary.
        auto file = fileStatus.begin();
        for (size_t i = 0; i < fileStatus.size(); ++i, ++file) {
            EXPECT_EQ(lines[i]["kind"], "file");
            EXPECT_EQ(lines[i]["path"], file->first);
            EXPECT_EQ(lines[i]["status"], file->second) << lines[i].dump();
        }
        std::vector<std::string> order = {"CD Game",        "DVD Game",        "Cue Game",
                                          "Two Track Game", "Mode 1 Game",     "Bad Game",
                                          "Absent Game",    "Esc\x1b[2J\nGame"};
        for (size_t k = 0; k < order.size(); ++k) {
            const json& game = lines[fileStatus.size() + k];
            EXPECT_EQ(game["kind"], "game");
            EXPECT_EQ(game["game"], order[k]);
            EXPECT_EQ(game["status"], gameStatus.at(order[k])) << game.dump();
        }
        EXPECT_EQ(lines[2]["matches"], json::parse(R"([{"game":"CD Game","rom":"cd.iso"}])"));
        // A plain image is a set of one file, as a disc of tracks is a set of several.
        ASSERT_EQ(lines[2]["files"].size(), 1u) << lines[2].dump();
        EXPECT_EQ(lines[2]["files"][0]["name"], "cd.iso");
        EXPECT_EQ(lines[2]["files"][0]["matches"], lines[2]["matches"]);
        EXPECT_FALSE(lines[2].contains("plain_size"));
        EXPECT_EQ(lines[1]["expected"], json::parse(R"([{"game":"Bad Game","rom":"bad.iso"}])"));
        const json& cdGame = lines[fileStatus.size()];
        EXPECT_EQ(cdGame["roms"][0]["path"], g + "/cd.iso");
        const json& twoTracks = lines[fileStatus.size() + 3];
        EXPECT_EQ(twoTracks["roms"], json::parse("[{\"rom\":\"disc.cue\",\"status\":\"present\","
                                                 "\"path\":\"" +
                                                 g +
                                                 "/disc.cue\"},{\"rom\":\"track02.bin\","
                                                 "\"status\":\"missing\"}]"));
        // The absent game's rom without a dump is left out.
        EXPECT_EQ(lines[fileStatus.size() + 6]["roms"].size(), 1u);
        // A plain image's sums are its file's own bytes: no note that they are.
        EXPECT_FALSE(lines[4].contains("note")) << lines[4].dump();
        EXPECT_EQ(lines.back(),
                  json::parse(R"({"command":"check","kind":"summary","dat":")" + path("games.dat") +
                              R"(","status":"failed","games":{"total":8,)"
                              R"("present":4,"incomplete":1,"wrong_hash":1,)"
                              R"("missing":2},"files":{"total":8,"matched":5,)"
                              R"("wrong_hash":1,"unmatched":1,"skipped":1,)"
                              R"("failed":0}})"));
        if (firstOutput.empty())
            firstOutput = result.out;
        else
            EXPECT_EQ(result.out, firstOutput); // the same whatever the number of jobs
    }

    // As text: one line per file and per game, names with control characters escaped.
    ToolResult text = run({"check", "--dat", path("games.dat"), g});
    EXPECT_EQ(text.status, 1);
    for (const std::string& line :
         {"  matched     " + g + "/cd.iso: game \"CD Game\", rom \"cd.iso\"\n",
          "  wrong hash  " + g + "/bad.iso: not the sums of game \"Bad Game\", rom \"bad.iso\"\n",
          "  no match    " + g + "/other.iso\n",
          "  skipped     " + g + "/README: no ISO 9660 volume: not checked\n",
          "  present     CD Game: \"cd.iso\" as " + g + "/cd.iso\n",
          "  present     DVD Game: \"dvd.iso\" as " + g + "/more/dvd.iso.Z2\n",
          "  incomplete  Two Track Game: \"disc.cue\" as " + g +
              "/disc.cue, \"track02.bin\" missing\n",
          "  wrong hash  Bad Game: \"bad.iso\" wrong in " + g + "/bad.iso\n",
          std::string("  missing     Esc\\x1b[2J\\x0aGame\n"),
          std::string("4 of 8 games present, 1 incomplete, 1 with a wrong hash, 2 missing; 5 "
                      "files matched, 1 with a wrong hash, 1 matched nothing, 1 skipped, 0 "
                      "failed\n")})
        EXPECT_TRUE(contains(text.out, line)) << line << "\n" << text.out;

    // Only files that match: exit status 0. From the current folder by default.
    ToolResult good = run({"check", "--dat", path("games.dat"), g + "/cd.iso", g + "/more",
                           g + "/./more/dvd.iso.Z2"});
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_TRUE(contains(good.out, "; 3 files matched,")) << good.out; // each file once
    std::string here =
        shellOutput("cd '" + g + "/more' && '" SPINDLE_CLI_PROGRAM "' check --dat '" +
                    path("games.dat") + "' --json; echo status $?");
    EXPECT_TRUE(contains(here, "\"path\":\"./deep/copy.BZ2\",\"status\":\"matched\"")) << here;
    EXPECT_TRUE(contains(here, "\nstatus 0\n")) << here;

    // A path that is not there is an error object and fails the check; a folder without
    // images is no success either.
    fs::create_directory(dir / "nothing");
    ToolResult missing =
        run({"check", "--json", "--dat", path("games.dat"), path("gone"), g + "/cd.iso"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(schemaFaults(dir, missing.out), "");
    std::vector<json> lines = jsonLines(missing.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["kind"], "file");
    EXPECT_EQ(lines[0]["status"], "failed");
    EXPECT_EQ(lines[0]["error"]["code"], "not_found");
    EXPECT_TRUE(contains(missing.err, lines[0]["error"]["message"])) << missing.err;
    ToolResult empty = run({"check", "--dat", path("games.dat"), path("nothing")});
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(contains(empty.err, "no image to check under " + path("nothing"))) << empty.err;
}
// What is an image: a file that is one by what it is (a container's magic or name, a cue
// sheet's name, a plain image's suffix) but does not open, read or decode fails the check with
// its reason; a plain file without a volume under an image's suffix is hashed as its bytes; only
// a file that is no image at all is skipped. Each case's folder is checked beside an image that
// matches, so the exit status and the summary tell a failure from a skip.
TEST_F(CliCheck, DamagedImagesFailAndOnlyOtherFilesAreSkipped) {
    fs::path cd = isoFixturePath("cd.iso");
    write("cd.dat", "<datafile><game name=\"CD\">" + romOf("cd.iso", cd) + "</game></datafile>");
    std::vector<uint8_t> chd;
#ifdef SPINDLE_WITH_CHD
    ASSERT_EQ(run({"compress", "-q", cd.string(), "-f", "chd", "-o", path("cd.chd")}).status, 0);
    chd = readFileBytes(dir / "cd.chd");
#endif
    std::vector<uint8_t> noise(100000);
    uint32_t seed = 12345;
    for (uint8_t& byte : noise)
        byte = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
    struct Case {
        const char* name; // the file (or folder) in the case's own folder
        bool chd;         // made from the CHD of cd.iso
        std::function<void(const fs::path&)> make;
        const char* status; // of its file line; empty: it gives none
        const char* code;   // of a failure
        const char* shows;  // part of the failure's message or the file's note
    };
    auto text = [](const std::string& content) {
        return
            [content](const fs::path& file) { std::ofstream(file, std::ios::binary) << content; };
    };
    const Case cases[] = {
        {"truncated.chd", true,
         [&](const fs::path& file) {
             writeFileBytes(file, std::vector<uint8_t>(chd.begin(), chd.begin() + chd.size() / 2));
         },
         "failed", "cannot_open", "cannot open %"},
        {"damaged.chd", true,
         [&](const fs::path& file) {
             std::vector<uint8_t> bytes = chd;
             for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
                 bytes[i] ^= 0x5A;
             writeFileBytes(file, bytes);
         },
         "failed", "read_failed", "of %: "},
        {"missing.cue", false,
         text("FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"), "failed",
         "cannot_open", "cannot open %"},
        {"bad line.cue", false,
         text("FILE \"" + cd.string() +
              "\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n  BOGUS 1\n"),
         "failed", "cannot_open", "cannot open %"},
        {"headless.cso", false, text(std::string(40000, 'c')), "failed", "cannot_open",
         "cannot open %: it holds no CSO header"},
        {"silence.bin", false, text(std::string(20 * 2352, '\0')), "unmatched", "",
         "no ISO 9660 volume: hashed as the file's own bytes"},
        {"notes.txt", false, text("my games\n"), "skipped", "", "no ISO 9660 volume: not checked"},
        {"noise", false, [&](const fs::path& file) { writeFileBytes(file, noise); }, "skipped", "",
         "no ISO 9660 volume: not checked"},
        {"folder.iso", false, [](const fs::path& file) { fs::create_directory(file); }, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef SPINDLE_WITH_CHD
        if (c.chd)
            continue;
#endif
        fs::path folder = dir / "cases" / c.name;
        fs::create_directories(folder);
        c.make(folder / c.name);
        std::string file = (folder / c.name).string();
        std::string shows = c.shows;
        if (shows.find('%') != std::string::npos)
            shows.replace(shows.find('%'), 1, file);
        bool fails = std::string(c.status) == "failed" || std::string(c.status) == "unmatched";

        ToolResult result =
            run({"check", "--json", "--dat", path("cd.dat"), cd.string(), folder.string()});
        EXPECT_EQ(result.status, fails ? 1 : 0) << result.out << result.err;
        EXPECT_EQ(schemaFaults(dir, result.out), "");
        std::vector<json> lines = jsonLines(result.out);
        size_t fileLines = *c.status ? 2 : 1;
        ASSERT_EQ(lines.size(), fileLines + 2) << result.out;
        EXPECT_EQ(lines[0]["status"], "matched");
        const json& summary = lines.back();
        EXPECT_EQ(summary["status"], fails ? "failed" : "passed");
        EXPECT_EQ(summary["files"]["failed"], std::string(c.status) == "failed" ? 1 : 0);
        EXPECT_EQ(summary["files"]["skipped"], std::string(c.status) == "skipped" ? 1 : 0);
        if (!*c.status)
            continue;
        const json& line = lines[1];
        EXPECT_EQ(line["kind"], "file");
        EXPECT_EQ(line["path"], file);
        EXPECT_EQ(line["status"], c.status) << line.dump();
        if (std::string(c.status) == "failed") {
            EXPECT_EQ(line["error"]["code"], c.code);
            std::string message = line["error"]["message"];
            EXPECT_TRUE(contains(message, shows)) << message;
            EXPECT_TRUE(contains(result.err, "spindle: " + message + "\n")) << result.err;
        } else {
            EXPECT_EQ(line["note"], shows);
        }

        ToolResult shown = run({"check", "--dat", path("cd.dat"), cd.string(), folder.string()});
        EXPECT_EQ(shown.status, result.status);
        std::string label = std::string(c.status) == "failed"    ? "  failed      "
                            : std::string(c.status) == "skipped" ? "  skipped     "
                                                                 : "  no match    ";
        EXPECT_TRUE(contains(shown.out, label + file)) << shown.out;
        if (std::string(c.status) == "failed") {
            EXPECT_TRUE(contains(shown.out, ", 1 failed\n")) << shown.out;
        }
    }
}

// Compressed images of every form the tool writes, checked side by side: the library's decoders
// share their state among images, so this shows whether check keeps them apart.
TEST_F(CliCheck, CompressedImagesCheckedSideBySide) {
    fs::path cd = isoFixturePath("cd.iso"), dvd = isoFixturePath("dvd.iso");
    fs::create_directory(dir / "packed");
    std::vector<std::string> names;
    for (const char* format : {"z2", "bz2", "cso", "cso2", "zso"}) {
        for (const fs::path& source : {cd, dvd}) {
            for (int copy = 0; copy < 2; ++copy) {
                std::string name = source.stem().string() + std::to_string(copy) + "." + format;
                ASSERT_EQ(run({"compress", "-q", source.string(), "-f", format, "-o",
                               (dir / "packed" / name).string()})
                              .status,
                          0);
                names.push_back(name);
            }
        }
    }
    write("both.dat", "<datafile><game name=\"CD\">" + romOf("cd.iso", cd) +
                          "</game><game name=\"DVD\">" + romOf("dvd.iso", dvd) +
                          "</game></datafile>");
    for (int round = 0; round < 3; ++round) {
        ToolResult result = run({"check", "--dat", path("both.dat"), path("packed"), "-j", "8"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(contains(result.out, "2 of 2 games present, 0 incomplete, 0 with a wrong hash, "
                                         "0 missing; 20 files matched, 0 with a wrong hash, 0 "
                                         "matched nothing, 0 skipped, 0 failed\n"))
            << result.out << result.err;
    }
    // A compressed image whose sums differ is taken for the rom of its name without the suffix.
    std::vector<uint8_t> damaged = readFileBytes(cd);
    damaged[100 * 2048] ^= 1;
    writeFileBytes(dir / "damaged.iso", damaged);
    fs::create_directory(dir / "wrong");
    ASSERT_EQ(run({"compress", "-q", path("damaged.iso"), "-o", path("wrong/cd.iso.Z2")}).status,
              0);
    ToolResult wrong = run({"check", "--dat", path("both.dat"), path("wrong")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(contains(wrong.out, "  wrong hash  " + path("wrong/cd.iso.Z2") +
                                        ": not the sums of game \"CD\", rom \"cd.iso\"\n"))
        << wrong.out;
}
} // namespace
