// The Windows build of the `spindle` tool, run under Wine as a user runs it: the built program
// started with CreateProcess, its standard output and error going to files, on a fixture in a
// folder whose name holds a space, named by a drive-letter path and by a relative one.
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifdef SPINDLE_WITH_ARCHIVES
#include "tests/cli/archive_fixtures.h"

#include <bzlib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>
#include <zstd.h>
#endif

namespace fs = std::filesystem;

namespace {
struct ToolRun {
    int status; // exit code, or -1 when the program did not start
    std::string out;
    std::string err;
};

// One argument as the C runtime's command-line parser takes it back: quoted, with the
// backslashes before a quote (and before the closing one) doubled.
std::string commandLineArgument(const std::string& arg) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

HANDLE inheritableFile(const fs::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs the built tool with `args` in the folder `dir`, its output and error in files there.
ToolRun runTool(const fs::path& dir, const std::vector<std::string>& args) {
    std::string program = nativePath(SPINDLE_CLI_PROGRAM);
    std::string line = commandLineArgument(program);
    for (const std::string& arg : args)
        line += " " + commandLineArgument(arg);
    fs::path outPath = dir / "tool.out", errPath = dir / "tool.err";
    HANDLE out = inheritableFile(outPath), err = inheritableFile(errPath);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    std::string folder = dir.string();
    BOOL started = CreateProcessA(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, folder.c_str(), &startup, &process);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        return {-1, "", "CreateProcess failed: " + std::to_string(GetLastError())};
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return {int(code), readFileText(outPath), readFileText(errPath)};
}

class CliWindows : public testing::Test {
  protected:
    fs::path dir;
    std::string image; // drive-letter path, in a folder with a space in its name
    std::vector<uint8_t> iso;
    void SetUp() override {
        dir = testScratchDir() / "disc images";
        fs::create_directories(dir);
        iso = cdIsoBytes();
        image = (dir / "my disc.iso").string();
        writeFileBytes(image, iso);
        ASSERT_EQ(image.substr(1, 2), ":\\");
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    ToolRun run(const std::vector<std::string>& args) { return runTool(dir, args); }
};

TEST_F(CliWindows, InfoShowsTheImage) {
    ToolRun info = run({"info", image});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "my disc.iso")) << info.out;
    EXPECT_TRUE(contains(info.out, "  form:     plain")) << info.out;
    // A name relative to the current folder, with a space too.
    EXPECT_EQ(run({"info", "my disc.iso"}).status, 0);
    EXPECT_EQ(run({"info", path("none.iso")}).status, 1);
}

// Both containers, on one thread and several, back to the same bytes; verify agrees.
TEST_F(CliWindows, CompressAndDecompressGiveBackTheImage) {
    for (const char* format : {"z2", "bz2"}) {
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(format) + " jobs " + jobs);
            std::string packed = path(std::string("packed ") + jobs + "." + format);
            ToolRun compressed = run({"compress", image, "-f", format, "-j", jobs, "-o", packed});
            ASSERT_EQ(compressed.status, 0) << compressed.err;
            EXPECT_TRUE(fs::exists(packed + ".table"));
            ToolRun verified = run({"verify", image, packed});
            EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
            std::string back = path(std::string("back ") + jobs + "." + format + ".iso");
            ToolRun expanded = run({"decompress", packed, "-j", jobs, "-o", back});
            ASSERT_EQ(expanded.status, 0) << expanded.err;
            EXPECT_TRUE(readFileBytes(back) == iso);
        }
    }
    // The default target lies beside the source.
    ASSERT_EQ(run({"compress", image}).status, 0);
    ASSERT_EQ(run({"decompress", image + ".Z2", "-o", path("default back.iso")}).status, 0);
    EXPECT_TRUE(readFileBytes(path("default back.iso")) == iso);
    EXPECT_EQ(run({"compress", image}).status, 1); // exists, no --force
}

// A CHD written by the Windows tool holds what chdman's of the same image holds: the same data
// and metadata checksums (rawsha1, sha1), no more than 1% larger; one and four threads write
// the same bytes, and decompress gives the image back.
TEST_F(CliWindows, CompressToChdAsChdmanSumsIt) {
    fs::path theirs = isoFixturePath("cd.chd");
    if (!fs::exists(theirs))
        GTEST_SKIP() << "no CHD fixture: built without CHD";
    std::vector<uint8_t> reference = readFileBytes(theirs);
    std::string one = path("packed 1.chd"), four = path("packed 4.chd");
    ToolRun compressed = run({"compress", image, "-f", "chd", "-j", "1", "-o", one});
    ASSERT_EQ(compressed.status, 0) << compressed.err;
    ASSERT_EQ(run({"compress", image, "-f", "chd", "-j", "4", "-o", four}).status, 0);
    std::vector<uint8_t> written = readFileBytes(one);
    EXPECT_TRUE(written == readFileBytes(four));
    ASSERT_GE(written.size(), 124u);
    ASSERT_GE(reference.size(), 124u);
    EXPECT_TRUE(std::equal(written.begin() + 64, written.begin() + 104, reference.begin() + 64));
    EXPECT_LE(written.size(), reference.size() * 101 / 100);
    std::string back = path("back chd.iso");
    ToolRun expanded = run({"decompress", one, "-o", back});
    ASSERT_EQ(expanded.status, 0) << expanded.err;
    EXPECT_TRUE(readFileBytes(back) == iso);
}

// The JSON form, and the sums of an image and of its containers, which hash as the image.
TEST_F(CliWindows, InfoJsonAndHash) {
    ToolRun json = run({"info", image, "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(contains(json.out, "\"format\":\"plain\"")) << json.out;
    EXPECT_TRUE(contains(json.out, "my disc.iso")) << json.out;
    ASSERT_EQ(run({"compress", image, "-f", "z2"}).status, 0);
    ASSERT_EQ(run({"compress", image, "-f", "bz2"}).status, 0);
    // The sums follow the first line, which names the image.
    auto sums = [&](const std::string& file) {
        ToolRun hashed = run({"hash", file});
        EXPECT_EQ(hashed.status, 0) << hashed.err;
        size_t line = hashed.out.find('\n');
        return line == std::string::npos ? std::string() : hashed.out.substr(line + 1);
    };
    std::string plain = sums(image);
    EXPECT_TRUE(contains(plain, "  sha1:  ")) << plain;
    EXPECT_EQ(sums(image + ".Z2"), plain);
    EXPECT_EQ(sums(image + ".BZ2"), plain);
}

// The value of `key` in a line of JSON output: the string after "key":".
std::string jsonString(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos)
        return "";
    at += key.size() + 4;
    return line.substr(at, line.find('"', at) - at);
}

// check over a folder given by a relative path, with an image and its Z V2 container, against a
// datafile written from the image's sums; a folder named as the datafile is refused.
TEST_F(CliWindows, CheckAuditsAFolder) {
    ToolRun sums = run({"hash", "--json", image});
    ASSERT_EQ(sums.status, 0) << sums.err;
    fs::create_directories(dir / "collection" / "packed");
    ASSERT_EQ(run({"compress", image, "-o", path("collection\\packed\\my disc.iso.Z2")}).status, 0);
    fs::copy_file(image, dir / "collection" / "my disc.iso");
    std::string dat =
        "<?xml version=\"1.0\"?>\n<datafile><game name=\"My Disc\"><rom name=\"my disc.iso\" "
        "size=\"" +
        std::to_string(iso.size()) + "\" crc=\"" + jsonString(sums.out, "crc32") + "\" md5=\"" +
        jsonString(sums.out, "md5") + "\" sha1=\"" + jsonString(sums.out, "sha1") +
        "\"/></game></datafile>\n";
    writeFileBytes(dir / "discs.dat", std::vector<uint8_t>(dat.begin(), dat.end()));
    ToolRun text = run({"check", "--dat", "discs.dat", "collection"});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_TRUE(
        contains(text.out, "  present     My Disc: \"my disc.iso\" as collection\\my disc.iso"))
        << text.out;
    EXPECT_TRUE(contains(text.out, "1 of 1 games present, 0 incomplete, 0 with a wrong hash, 0 "
                                   "missing; 2 files matched"))
        << text.out;
    ToolRun json = run({"check", "--json", "--dat", "discs.dat", "collection", "-j", "2"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(contains(
        json.out, "\"path\":\"collection\\\\packed\\\\my disc.iso.Z2\",\"status\":\"matched\""))
        << json.out;
    ToolRun folder = run({"check", "--json", "--dat", "collection", "collection"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_TRUE(contains(folder.out, "\"code\":\"dat_is_folder\"")) << folder.out;
    EXPECT_TRUE(contains(folder.err, "cannot read the datafile collection: it is a folder"))
        << folder.err;
}

#ifdef SPINDLE_WITH_ARCHIVES
namespace {
std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    return lines;
}

void putLittle(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += char(value >> (8 * i));
}

// A zip of `members` written by the test, stored (`method` 0) or packed by libbzip2 (12) or
// libzstd (93): libarchive writes only stored and deflated zip members, and on Windows turns
// the backslashes of their names into slashes. `given`: the packed bytes of a zip of one member
// by a method the test cannot pack itself (14 LZMA with its end marker, 95 xz).
std::string zipBy(uint16_t method, const std::vector<FixtureMember>& members,
                  const std::string& given = "") {
    std::string local, central;
    for (const FixtureMember& member : members) {
        std::string bytes = member.bytes;
        if (!member.from.empty()) {
            std::vector<uint8_t> file = readFileBytes(member.from);
            bytes.assign(file.begin(), file.end());
        }
        std::string packed = given.empty() ? bytes : given;
        if (given.empty() && method == 12) {
            packed.resize(bytes.size() + bytes.size() / 100 + 600);
            unsigned int size = unsigned(packed.size());
            EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &size, bytes.data(),
                                               unsigned(bytes.size()), 9, 0, 0),
                      BZ_OK);
            packed.resize(size);
        } else if (given.empty() && method == 93) {
            packed.resize(ZSTD_compressBound(bytes.size()));
            size_t size =
                ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 3);
            EXPECT_FALSE(ZSTD_isError(size));
            packed.resize(size);
        }
        uint32_t crc =
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
        std::string common;
        putLittle(common, 63, 2);                   // version needed
        putLittle(common, method == 14 ? 2 : 0, 2); // flags: LZMA's end marker
        putLittle(common, method, 2);
        putLittle(common, 0, 4); // time and date
        putLittle(common, crc, 4);
        putLittle(common, packed.size(), 4);
        putLittle(common, bytes.size(), 4);
        putLittle(common, member.name.size(), 2);
        putLittle(common, 0, 2); // extra field
        std::string header;
        putLittle(header, 0x04034b50, 4);
        std::string entry;
        putLittle(entry, 0x02014b50, 4);
        putLittle(entry, 63, 2); // made by
        entry += common;
        putLittle(entry, 0, 2 + 2 + 2 + 4); // comment, disk, attributes
        putLittle(entry, local.size(), 4);
        central += entry + member.name;
        local += header + common + member.name + packed;
    }
    std::string end;
    putLittle(end, 0x06054b50, 4);
    putLittle(end, 0, 4);
    putLittle(end, members.size(), 2);
    putLittle(end, members.size(), 2);
    putLittle(end, central.size(), 4);
    putLittle(end, local.size(), 4);
    putLittle(end, 0, 2);
    return local + central + end;
}
} // namespace

// The fixture's dump set (a sheet and a .bin per track) and a readme, in a folder of an archive
// of each form and method the tool reads, at a drive-letter path in a folder with a space:
// hash gives each member's size and sums as its file's, the readme told as not read, and check
// finds the game present in every archive. Zip members of .xz and LZMA read too.
TEST_F(CliWindows, ArchivedDumpSetsAreRead) {
    fs::path folder = isoFixturePath("discs/files");
    std::vector<fs::path> set = {folder / "disc.cue", folder / "disc (Track 1).bin",
                                 folder / "disc (Track 2).bin", folder / "disc (Track 3).bin"};
    std::vector<FixtureMember> members;
    for (const fs::path& file : set)
        members.push_back({"Disc/" + file.filename().string(), file, ""});
    members.push_back({"Disc/readme.txt", {}, "notes about the dump\n"});
    struct Form {
        std::string name;
        bool sevenZip;
        const char* options;
    };
    std::vector<std::string> archives;
    for (const Form& form :
         {Form{"deflate.zip", false, nullptr}, Form{"stored.zip", false, "zip:compression=store"},
          Form{"lzma.7z", true, nullptr}, Form{"bzip2.7z", true, "7zip:compression=bzip2"},
          Form{"deflate.7z", true, "7zip:compression=deflate"},
          Form{"ppmd.7z", true, "7zip:compression=ppmd"},
          Form{"stored.7z", true, "7zip:compression=store"}}) {
        archives.push_back(path("my set " + form.name));
        writeArchive(archives.back(), form.sevenZip, members, form.options);
    }
    for (uint16_t method : {12, 93}) {
        archives.push_back(path("my set " + std::to_string(method) + ".zip"));
        std::string zip = zipBy(method, members);
        writeFileBytes(archives.back(), std::vector<uint8_t>(zip.begin(), zip.end()));
    }
    std::string dat = "<?xml version=\"1.0\"?>\n<datafile><game name=\"Disc\">";
    for (size_t i = 0; i < archives.size(); ++i) {
        SCOPED_TRACE(archives[i]);
        ToolRun hashed = run({"hash", archives[i], "--json"});
        EXPECT_EQ(hashed.status, 0) << hashed.err;
        std::vector<nlohmann::json> lines = jsonLines(hashed.out);
        ASSERT_EQ(lines.size(), 1u) << hashed.out;
        const nlohmann::json& files = lines[0]["files"];
        ASSERT_EQ(files.size(), set.size()) << hashed.out;
        for (size_t f = 0; f < set.size(); ++f) {
            std::vector<uint8_t> bytes = readFileBytes(set[f]);
            char crc[9];
            std::snprintf(crc, sizeof crc, "%08lx",
                          crc32(0, bytes.data(), uInt(bytes.size())) & 0xffffffffUL);
            EXPECT_EQ(files[f]["name"], "Disc/" + set[f].filename().string());
            EXPECT_EQ(files[f]["size"], bytes.size());
            EXPECT_EQ(files[f]["crc32"], crc);
            if (i == 0)
                dat += "<rom name=\"" + set[f].filename().string() + "\" size=\"" +
                       std::to_string(bytes.size()) + "\" crc=\"" + crc + "\" md5=\"" +
                       files[f]["md5"].get<std::string>() + "\" sha1=\"" +
                       files[f]["sha1"].get<std::string>() + "\"/>";
            else
                EXPECT_EQ(
                    files[f]["sha1"],
                    jsonLines(run({"hash", archives[0], "--json"}).out).at(0)["files"][f]["sha1"]);
        }
        EXPECT_EQ(lines[0]["archive_skipped"][0]["name"], "Disc/readme.txt");
    }
    // Zip members of .xz and LZMA, packed beforehand (Python's lzma module) from 2048 bytes 'c'.
    std::string pad(2048, 'c');
    struct Given {
        uint16_t method;
        std::string hex;
    };
    for (const Given& given :
         {Given{95, "fd377a585a000004e6d6b4460200210116000000742fe5a3e007ff00115d0031effbbffea3b1"
                    "5ee5f83fb2a88193960000000000f7a2a71020d1e08100012d801000000038259899b1c467fb"
                    "020000000004595a"},
          Given{14, "090405005d000080000031effbbffea3b15ee5f83fb2a88296db9effff8a2a0000"}}) {
        SCOPED_TRACE(given.method);
        std::string packed;
        for (size_t at = 0; at < given.hex.size(); at += 2)
            packed += char(std::stoi(given.hex.substr(at, 2), nullptr, 16));
        std::string zip = zipBy(given.method, {{"pad.iso", {}, pad}}, packed);
        std::string archive = path("my pad " + std::to_string(given.method) + ".zip");
        writeFileBytes(archive, std::vector<uint8_t>(zip.begin(), zip.end()));
        ToolRun hashed = run({"hash", archive, "--json"});
        EXPECT_EQ(hashed.status, 0) << hashed.err;
        std::vector<nlohmann::json> lines = jsonLines(hashed.out);
        ASSERT_EQ(lines.size(), 1u) << hashed.out;
        ASSERT_EQ(lines[0]["files"].size(), 1u) << hashed.out;
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08lx",
                      crc32(0, reinterpret_cast<const Bytef*>(pad.data()), uInt(pad.size())) &
                          0xffffffffUL);
        EXPECT_EQ(lines[0]["files"][0]["size"], pad.size());
        EXPECT_EQ(lines[0]["files"][0]["crc32"], crc);
    }

    dat += "</game></datafile>\n";
    writeFileBytes(dir / "set.dat", std::vector<uint8_t>(dat.begin(), dat.end()));
    for (const std::string& archive : archives) {
        SCOPED_TRACE(archive);
        ToolRun checked = run({"check", "--dat", "set.dat", archive, "--json"});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        std::vector<nlohmann::json> lines = jsonLines(checked.out);
        ASSERT_EQ(lines.size(), 3u) << checked.out;
        EXPECT_EQ(lines[0]["status"], "matched");
        EXPECT_EQ(lines[1]["status"], "present");
    }
}

// Hostile members are skipped with their reason under Windows' own path rules (backslashes,
// drive letters, device names, streams), and nothing is made of them; encrypted members are
// not read, and a damaged archive and a folder named as one fail.
TEST_F(CliWindows, HostileArchiveMembersAreNotFollowed) {
    std::string image(2048, 'c');
    const std::vector<HostileMemberName>& hostile = hostileMemberNames();
    const std::vector<std::string>& fine = lookalikeMemberNames();
    std::vector<FixtureMember> members = hostileAndLookalikeMembers(image);
    std::string zip = zipBy(0, members);
    writeFileBytes(path("hostile set.zip"), std::vector<uint8_t>(zip.begin(), zip.end()));
    writeArchive(path("hostile set.7z"), true, members);
    for (std::string archive : {path("hostile set.zip"), path("hostile set.7z")}) {
        SCOPED_TRACE(archive);
        ToolRun hashed = run({"hash", archive, "--json"});
        EXPECT_EQ(hashed.status, 0) << hashed.err;
        std::vector<nlohmann::json> lines = jsonLines(hashed.out);
        ASSERT_EQ(lines.size(), 1u) << hashed.out;
        ASSERT_EQ(lines[0]["files"].size(), fine.size()) << hashed.out;
        for (size_t i = 0; i < fine.size(); ++i)
            EXPECT_EQ(lines[0]["files"][i]["name"], fine[i]);
        const nlohmann::json& skipped = lines[0]["archive_skipped"];
        ASSERT_EQ(skipped.size(), hostile.size()) << hashed.out;
        for (size_t i = 0; i < hostile.size(); ++i) {
            EXPECT_EQ(skipped[i]["name"], hostile[i].name);
            EXPECT_TRUE(contains(skipped[i]["note"].get<std::string>(), hostile[i].reason))
                << hostile[i].name << ": " << skipped[i]["note"];
        }
    }
    for (const char* made : {"evil", "up.iso", "disc.iso", "games"}) {
        EXPECT_FALSE(fs::exists(dir / made)) << made;
        EXPECT_FALSE(fs::exists(dir.parent_path() / made)) << made;
    }

    writeArchive(path("secret.zip"), false, {{"disc.iso", {}, image}}, "zip:encryption=zipcrypt",
                 "secret");
    ToolRun encrypted = run({"hash", path("secret.zip")});
    EXPECT_EQ(encrypted.status, 1);
    EXPECT_TRUE(contains(encrypted.err, "disc.iso: encrypted: not read")) << encrypted.err;

    writeArchive(path("cut set.7z"), true, members);
    fs::resize_file(dir / "cut set.7z", fs::file_size(dir / "cut set.7z") / 2);
    ToolRun cut = run({"hash", path("cut set.7z")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(contains(cut.err, "cut set.7z")) << cut.err;

    fs::create_directory(dir / "folder.zip");
    ToolRun folder = run({"hash", path("folder.zip")});
    EXPECT_EQ(folder.status, 1);
    EXPECT_TRUE(contains(folder.err, "cannot open " + path("folder.zip") + ": it is a folder"))
        << folder.err;
}
#else
// A Windows tool built without libarchive reads no .zip or .7z archive, and says so rather than
// taking it for an image.
TEST_F(CliWindows, ArchivesAreNotRead) {
    writeFileBytes(dir / "my disc.zip", std::vector<uint8_t>{'P', 'K', 3, 4});
    ToolRun hashed = run({"hash", path("my disc.zip")});
    EXPECT_EQ(hashed.status, 1);
    EXPECT_TRUE(contains(hashed.err, "this build of the tool does not read archives"))
        << hashed.err;
}
#endif

TEST_F(CliWindows, ExtractWritesTheBlocksAsked) {
    std::string target = path("volume descriptor.bin");
    ToolRun extracted = run({"extract", image, "--first", "16", "--count", "2", "-o", target});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    std::vector<uint8_t> expected(iso.begin() + 16 * 2048, iso.begin() + 18 * 2048);
    EXPECT_TRUE(readFileBytes(target) == expected);
}

TEST_F(CliWindows, DifferentImagesAndUsageErrors) {
    std::vector<uint8_t> other = iso;
    other[20 * 2048 + 7] ^= 1;
    writeFileBytes(path("other disc.iso"), other);
    EXPECT_EQ(run({"verify", image, path("other disc.iso")}).status, 1);
    ToolRun unknown = run({"frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(contains(unknown.err, "frobnicate is not a command")) << unknown.err;
    EXPECT_EQ(run({"compress", image, "--jobs", "0"}).status, 2);
    ToolRun count = run({"extract", image, "-o", path("x.iso"), "--count", "-1"});
    EXPECT_EQ(count.status, 2);
    EXPECT_TRUE(contains(count.err, "must be a whole number of blocks")) << count.err;
    // A folder as the target takes the default name inside it; a folder that is not there is
    // refused, nothing written.
    fs::create_directories(dir / "a folder");
    ToolRun folder = run({"compress", image, "-o", path("a folder")});
    EXPECT_EQ(folder.status, 0) << folder.err;
    EXPECT_TRUE(fs::exists(dir / "a folder" / "my disc.iso.Z2"));
    ToolRun missing = run({"compress", image, "-o", path("no folder") + "\\"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "no such folder")) << missing.err;
    EXPECT_FALSE(fs::exists(dir / "no folder"));
}

// One image checked alone decodes every block, a damaged unit named; hash and verify take -j;
// -o - writes the plain image to standard output.
TEST_F(CliWindows, VerifyAloneHashJobsAndStandardOutput) {
    std::string packed = path("my disc.iso.BZ2");
    ASSERT_EQ(run({"compress", image, "-f", "bz2"}).status, 0);
    ToolRun checked = run({"verify", packed, "-j", "4"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(contains(checked.out, "every one of its")) << checked.out;
    ToolRun serial = run({"hash", packed, "-j", "1"});
    EXPECT_EQ(serial.status, 0) << serial.err;
    EXPECT_EQ(run({"hash", packed, "-j", "4"}).out, serial.out);
    ToolRun streamed = run({"decompress", packed, "-j", "4", "-o", "-"});
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_TRUE(std::vector<uint8_t>(streamed.out.begin(), streamed.out.end()) == iso);
    std::vector<uint8_t> bytes = readFileBytes(packed);
    bytes[bytes.size() / 2] ^= 0x55;
    writeFileBytes(packed, bytes);
    ToolRun damaged = run({"verify", packed, "-j", "4"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(contains(damaged.out, " is damaged at block ")) << damaged.out;
}

// Replacing a pair: no NAME.prior or lock file is left, and the new pair opens; a pair whose
// new table stands beside the old container (a replacement cut off) opens as the old pair.
TEST_F(CliWindows, PairIsReplacedWhole) {
    std::vector<uint8_t> dvd = dvdIsoBytes();
    writeFileBytes(path("dvd.iso"), dvd);
    ASSERT_EQ(run({"compress", path("dvd.iso"), "-o", path("pair.Z2")}).status, 0);
    ASSERT_EQ(run({"compress", image, "-o", path("fresh.Z2")}).status, 0);
    ToolRun replaced = run({"compress", image, "-o", path("pair.Z2"), "--force"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_FALSE(fs::exists(path("pair.Z2.prior")));
    EXPECT_FALSE(fs::exists(path(".pair.Z2.spindle-lock")));
    EXPECT_EQ(run({"verify", path("pair.Z2"), image}).status, 0);
    ASSERT_EQ(run({"compress", path("dvd.iso"), "-o", path("pair.Z2"), "--force"}).status, 0);
    writeFileBytes(path("pair.Z2.prior"), readFileBytes(path("pair.Z2.table")));
    writeFileBytes(path("pair.Z2.table"), readFileBytes(path("fresh.Z2.table")));
    EXPECT_EQ(run({"verify", path("pair.Z2"), path("dvd.iso")}).status, 0);
}
} // namespace

#ifdef SPINDLE_WITH_CHD
// A CHD of several tracks (made at build time with its sheet) decompresses into the files of its
// dump set, each the sheet's own file byte for byte, sheet included; both hash alike, and a set
// whose target exists is not written at all.
TEST_F(CliWindows, ChdOfTracksToItsDumpSet) {
    fs::path from = isoFixturePath("discs/files");
    fs::path set = dir / "sheet set";
    fs::create_directories(set);
    for (const auto& entry : fs::directory_iterator(from))
        fs::copy_file(entry.path(), set / entry.path().filename());
    fs::create_directories(dir / "out set");
    ToolRun written = run({"decompress", (set / "disc.chd").string(), "-o", "out set\\disc.cue"});
    ASSERT_EQ(written.status, 0) << written.err;
    for (const char* name :
         {"disc (Track 1).bin", "disc (Track 2).bin", "disc (Track 3).bin", "disc.cue"})
        EXPECT_TRUE(readFileBytes(dir / "out set" / name) == readFileBytes(set / name)) << name;
    auto sums = [&](const std::string& file) {
        ToolRun hashed = run({"hash", file});
        EXPECT_EQ(hashed.status, 0) << hashed.err;
        size_t line = hashed.out.find('\n');
        return line == std::string::npos ? std::string() : hashed.out.substr(line + 1);
    };
    std::string fromChd = sums((set / "disc.chd").string());
    EXPECT_TRUE(contains(fromChd, "  file:   disc (Track 3).bin")) << fromChd;
    EXPECT_EQ(sums("out set\\disc.cue"), fromChd);
    fs::create_directories(dir / "taken");
    writeFileBytes(dir / "taken" / "disc (Track 2).bin", {1});
    ToolRun refused = run({"decompress", (set / "disc.chd").string(), "-o", "taken\\disc.cue"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "taken"), fs::directory_iterator()), 1);
}
#endif
