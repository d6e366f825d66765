// The tool's inspection commands through the built program: info --json, read, toc and hash, on
// every storage form and geometry the library reads, made from the genisoimage and xorriso
// fixtures; the expected bytes and sums are worked out here from the fixtures' own bytes.
#include "spindle/image/image.h"
#include "tests/cli/tool_run.h"
#include "tests/support/cso_claim.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// One image in one storage form, with what it was made from: the plain bytes and their
// geometry (a container keeps its source's blocks).
struct FormImage {
    std::string label;
    std::string path;
    const char* format;
    std::vector<uint8_t> plain; // the source bytes, stored as `geometry`
    IsoGeometry geometry;
    int type; // 1 CD, 2 DVD
    uint32_t blocks;
    int parts;
    int records;     // -1 unless a block dump
    bool everyBlock; // every block reads (not a dump of a few)
    const char* volume;
};

// The BCD address and mode 2 the library writes at bytes 12 to 15 of a CD block's raw sector.
void putCdHeader(uint8_t* sector, uint32_t lsn) {
    uint32_t frames = lsn + 150;
    sector[12] = bcd(frames / 4500);
    sector[13] = bcd(frames / 75 % 60);
    sector[14] = bcd(frames % 75);
    sector[15] = 2;
}

// The stored bytes of every block, in order, as stored (a raw block's own sync and header
// included): what a decompression writes.
std::vector<uint8_t> plainImageOf(const FormImage& image) {
    std::vector<uint8_t> out;
    for (uint32_t lsn = 0; lsn < image.blocks; ++lsn) {
        std::vector<uint8_t> block = isoStoredBlock(image.plain, image.geometry, lsn);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// The drive's raw sector buffer after reading `lsns` in turn into one cleared buffer: each
// block's stored bytes at blockofs, and for a CD the synthesized header (BCD address, mode 2).
std::vector<uint8_t> rawSectors(const FormImage& image, const std::vector<uint32_t>& lsns) {
    uint32_t size = image.geometry.blocksize == 2448 ? 2448 : 2352;
    std::vector<uint8_t> buffer(2452, 0), out;
    for (uint32_t lsn : lsns) {
        std::vector<uint8_t> block = isoStoredBlock(image.plain, image.geometry, lsn);
        std::memcpy(buffer.data() + image.geometry.blockofs, block.data(), block.size());
        if (image.type == 1)
            putCdHeader(buffer.data(), lsn);
        out.insert(out.end(), buffer.begin(), buffer.begin() + size);
    }
    return out;
}

// The objects of JSON Lines output, one per line.
std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(json::parse(text.substr(at, end - at)));
    EXPECT_EQ(at, text.size()) << "output not ended by a line end";
    return lines;
}

std::string bytesText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class CliCommands : public testing::Test {
  protected:
    fs::path dir;
    std::vector<uint8_t> cd, dvd;
    void SetUp() override {
        dir = testScratchDir();
        cd = cdIsoBytes();
        dvd = dvdIsoBytes();
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
        writeFileBytes(dir / name, bytes);
        return path(name);
    }
    ToolResult run(const std::vector<std::string>& args) { return runSpindle(dir, args); }

    // A Z V1 image of raw 2352-byte sectors: each sector compressed alone, a table of 32-bit
    // position and 16-bit size per block.
    std::string putZ(const std::string& name, const std::vector<uint8_t>& raw) {
        std::vector<uint8_t> data, table;
        for (size_t at = 0; at < raw.size(); at += 2352) {
            std::vector<uint8_t> packed(compressBound(2352));
            uLongf size = packed.size();
            EXPECT_EQ(compress(packed.data(), &size, raw.data() + at, 2352), Z_OK);
            uint32_t position = uint32_t(data.size());
            for (int i = 0; i < 4; ++i)
                table.push_back(uint8_t(position >> (8 * i)));
            table.push_back(uint8_t(size));
            table.push_back(uint8_t(size >> 8));
            data.insert(data.end(), packed.begin(), packed.begin() + long(size));
        }
        put(name + ".table", table);
        return put(name, data);
    }

    // Every storage form the library reads: the ten plain geometries of the CD, the DVD, part
    // sets, Z V1, Z V2, BZ V2 (also of raw geometries) and a block dump of blocks 16 to 20.
    std::vector<FormImage> everyForm() {
        std::vector<FormImage> images;
        uint32_t cdBlocks = uint32_t(cd.size() / 2048), dvdBlocks = uint32_t(dvd.size() / 2048);
        for (size_t row = 0; row < std::size(isoProbeGeometries); ++row) {
            std::vector<uint8_t> bytes = isoInGeometry(cd, row);
            std::string name = "cd" + std::to_string(row) + ".img";
            images.push_back({"plain row " + std::to_string(row), put(name, bytes), "plain", bytes,
                              isoProbeGeometries[row], 1, cdBlocks, 1, -1, true, "SPINDLE_CD"});
        }
        images.push_back({"plain DVD", put("dvd.iso", dvd), "plain", dvd, isoProbeGeometries[0], 2,
                          dvdBlocks, 1, -1, true, "SPINDLE_DVD"});
        writeIsoParts(dir / "set.I00", cd, isoProbeGeometries[0], {300, 300, 100});
        images.push_back({"parts", path("set.I00"), "multi", cd, isoProbeGeometries[0], 1, cdBlocks,
                          3, -1, true, "SPINDLE_CD"});
        std::vector<uint8_t> raw = isoInGeometry(cd, 2);
        writeIsoParts(dir / "raw.I00", raw, isoProbeGeometries[2], {400, 200});
        images.push_back({"raw parts", path("raw.I00"), "multi", raw, isoProbeGeometries[2], 1,
                          cdBlocks, 2, -1, true, "SPINDLE_CD"});
        images.push_back({"Z V1", putZ("cd.bin.Z", raw), "z", raw, isoProbeGeometries[2], 1,
                          cdBlocks, 1, -1, true, "SPINDLE_CD"});
        struct Packed {
            const char* format;
            size_t source; // index into images
            const char* name;
        };
        const Packed packed[] = {{"z2", 0, "cd.Z2"},
                                 {"z2", 3, "cd2448.Z2"},
                                 {"bz2", 10, "dvd.BZ2"},
                                 {"bz2", 9, "cd9.BZ2"},
                                 {"z2", 7, "cd7.Z2"}};
        for (const Packed& p : packed) {
            FormImage image = images[p.source];
            // The blocks of rows 7 and 9 begin 8 bytes before their files: compressed as they
            // are read, told to.
            std::vector<std::string> args = {"compress", image.path, "-f",
                                             p.format,   "-o",       path(p.name)};
            if (image.geometry.offset != 0)
                args.push_back("--drop-extra-bytes");
            ToolResult made = run(args);
            EXPECT_EQ(made.status, 0) << made.err;
            image.label = std::string(p.format) + " of " + image.label;
            image.path = path(p.name);
            image.format = p.format;
            images.push_back(image);
        }
        // gzip images as gzip, pigz and pigz -i write them, of plain ones.
        const Packed gzipped[] = {{"gzip -9 -c", 0, "cd.iso.gz"},
                                  {"pigz -c", 2, "cd2.bin.gz"},
                                  {"pigz -i -c", 10, "dvd.iso.gz"}};
        for (const Packed& p : gzipped) {
            FormImage image = images[p.source];
            shellOutput(std::string(p.format) + " '" + image.path + "' >'" + path(p.name) + "'");
            image.label = std::string(p.format) + " of " + image.label;
            image.path = path(p.name);
            image.format = "gz";
            images.push_back(image);
        }
        // A block dump of blocks 16 to 20, stored through the library as the drive records one.
        IsoImage* source = isoOpen(images[0].path.c_str());
        IsoImage* dump = isoCreate(path("cd.dump").c_str(), IMGF_DUMP);
        EXPECT_TRUE(source && dump);
        if (source && dump) {
            EXPECT_EQ(isoSetGeometry(dump, source->blockofs, source->blocksize, source->blocks), 0);
            uint8_t buffer[ISO_RAW_BUFFER_SIZE];
            for (uint32_t lsn = 16; lsn <= 20; ++lsn)
                if (isoReadBlock(source, lsn, buffer) == 0)
                    isoStoreBlock(dump, lsn, buffer);
        }
        if (dump)
            isoRelease(dump);
        if (source)
            isoRelease(source);
        images.push_back({"dump", path("cd.dump"), "dump", cd, isoProbeGeometries[0], 1, cdBlocks,
                          1, 5, false, "SPINDLE_CD"});
        return images;
    }
};

TEST_F(CliCommands, InfoJsonOnEveryForm) {
    std::string outputs;
    for (const FormImage& image : everyForm()) {
        SCOPED_TRACE(image.label);
        ToolResult result = run({"info", "--json", image.path});
        ASSERT_EQ(result.status, 0) << result.err;
        outputs += result.out;
        // Standard output is one line of JSON and nothing else.
        ASSERT_EQ(jsonLines(result.out).size(), 1u) << result.out;
        json info = json::parse(result.out);
        EXPECT_EQ(info["command"], "info");
        EXPECT_EQ(info["path"], image.path);
        EXPECT_EQ(info["format"], image.format);
        EXPECT_EQ(info["type"], image.type);
        EXPECT_EQ(info["disc_type"], image.type == 1 ? 0x12 : 0x14);
        EXPECT_EQ(info["blockofs"], image.geometry.blockofs);
        EXPECT_EQ(info["blocksize"], image.geometry.blocksize);
        EXPECT_EQ(info["blocks"], image.blocks);
        EXPECT_EQ(info["parts"], image.parts);
        EXPECT_EQ(info["volume"], image.volume);
        EXPECT_EQ(info["plain_size"], uint64_t(image.blocks) * image.geometry.blocksize);
        if (image.records >= 0) {
            EXPECT_EQ(info["records"], image.records);
        } else {
            EXPECT_TRUE(info["records"].is_null());
        }
        if (std::string(image.format) == "plain") {
            EXPECT_EQ(info["offset"], image.geometry.offset);
        }
        bool tabled = contains("z z2 bz2", image.format);
        EXPECT_EQ(info["table"].is_object(), tabled) << info.dump();
        if (tabled) {
            EXPECT_EQ(info["table"]["complete"], true);
        }
        EXPECT_TRUE(info["size_on_disk"].is_number()) << info.dump();
        EXPECT_TRUE(info["allocated_on_disk"].is_number()) << info.dump();
        // Every entry of an index in a file without holes is held; a dump holds its LSNs.
        if (std::string(image.format) == "z") {
            EXPECT_EQ(info["index_held"], image.blocks);
        } else if (std::string(image.format) == "dump") {
            EXPECT_EQ(info["index_held"], image.records);
        } else {
            EXPECT_TRUE(info["index_held"].is_null()) << info.dump();
        }
        EXPECT_FALSE(info.contains("note"));
    }
    EXPECT_EQ(schemaFaults(dir, outputs), "");
}

// A CSO whose header claims 2^28 blocks, its index sparse up to them and its blocks after it:
// info says the file is sparse and how few of the index's entries are held.
TEST_F(CliCommands, InfoShowsWhatASparseImageHolds) {
    std::string cdPath = put("cd.iso", cd), csoPath = path("cd.cso");
    ASSERT_EQ(run({"compress", cdPath, "-f", "cso", "-o", csoPath}).status, 0);
    csoClaimBlocks(csoPath, uint64_t(1) << 28);
    uint64_t size = std::filesystem::file_size(csoPath);
    ASSERT_GT(size, uint64_t(1) << 30);
    ToolResult result = run({"info", "--json", csoPath});
    ASSERT_EQ(result.status, 0) << result.err;
    json info = json::parse(result.out);
    EXPECT_EQ(info["blocks"], 1u << 28);
    EXPECT_EQ(info["size_on_disk"], size);
    EXPECT_LT(info["allocated_on_disk"].get<int64_t>(), 16 << 20) << info.dump();
    EXPECT_LT(info["index_held"].get<int64_t>(), 1 << 20) << info.dump();
    EXPECT_EQ(schemaFaults(dir, result.out), "");
    ToolResult text = run({"info", csoPath});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "  sparse:   ")) << text.out;
    std::string held = std::to_string(info["index_held"].get<int64_t>());
    EXPECT_TRUE(
        contains(text.out, "  index:    " + held + " of 268435456 entries held in memory\n"))
        << text.out;
}

// Several images give one line each, in order; one that does not open fails the command and
// leaves an error object whose reason is the one on standard error.
TEST_F(CliCommands, InfoJsonOnSeveralImages) {
    std::string cdPath = put("cd.iso", cd), dvdPath = put("dvd.iso", dvd);
    ToolResult result = run({"info", "--json", cdPath, path("missing.iso"), dvdPath});
    EXPECT_EQ(result.status, 1);
    std::vector<json> all = jsonLines(result.out);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["volume"], "SPINDLE_CD");
    EXPECT_EQ(all[1]["path"], path("missing.iso"));
    EXPECT_EQ(all[1]["error"]["code"], "not_found");
    std::string message = all[1]["error"]["message"];
    EXPECT_EQ(message, "cannot open " + path("missing.iso") + ": no such file");
    EXPECT_TRUE(contains(result.err, "spindle: " + message + "\n")) << result.err;
    EXPECT_EQ(all[2]["volume"], "SPINDLE_DVD");
    EXPECT_EQ(schemaFaults(dir, result.out), "");
}

// Every failure of info, toc and hash --json is an object with a code and the very message on
// standard error, and the command goes on to the next image.
TEST_F(CliCommands, JsonFailuresCarryTheReasonShown) {
    std::string cdPath = put("cd.iso", cd);
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo(path("pipe.iso").c_str(), 0644), 0);
    put("lone.Z", std::vector<uint8_t>(100, 1)); // a Z V1 image without its table
    struct Case {
        std::string path, code, message;
    };
    const Case cases[] = {
        {path("missing.iso"), "not_found", "cannot open " + path("missing.iso") + ": no such file"},
        {path("folder"), "is_folder", "cannot open " + path("folder") + ": it is a folder"},
        {path("pipe.iso"), "not_regular",
         "cannot open " + path("pipe.iso") + ": it is not a regular file"},
        {path("lone.Z"), "cannot_open",
         "cannot open " + path("lone.Z") + ": " + path("lone.Z.table") + ": no such file"},
    };
    for (const char* command : {"info", "toc", "hash"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.path);
            std::vector<std::string> args = {command, "--json", c.path};
            if (std::string(command) != "toc")
                args.push_back(cdPath);
            ToolResult result = runSpindleFor(dir, args, 20);
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_EQ(schemaFaults(dir, result.out), "");
            std::vector<json> lines = jsonLines(result.out);
            ASSERT_EQ(lines.size(), args.size() - 2);
            EXPECT_EQ(lines[0], (json{{"command", command},
                                      {"path", c.path},
                                      {"error", {{"code", c.code}, {"message", c.message}}}}));
            EXPECT_TRUE(contains(result.err, "spindle: " + c.message + "\n")) << result.err;
            if (lines.size() > 1) {
                EXPECT_EQ(lines[1]["path"], cdPath);
                EXPECT_FALSE(lines[1].contains("error"));
            }
        }
    }
}

// A file without an ISO 9660 volume (text, empty) opens as the drive serves it, and info says so
// in words, in text and in JSON.
TEST_F(CliCommands, InfoSaysWhenThereIsNoVolume) {
    std::string text = put("notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    std::string empty = put("empty.iso", {});
    const std::string note = "no ISO 9660 volume: served as an audio image";
    for (const std::string& file : {text, empty}) {
        SCOPED_TRACE(file);
        ToolResult shown = run({"info", file});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_TRUE(contains(shown.out, "  content:  " + note + "\n")) << shown.out;
        ToolResult result = run({"info", "--json", file});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(schemaFaults(dir, result.out), "");
        json info = json::parse(result.out);
        EXPECT_EQ(info["note"], note);
        EXPECT_EQ(info["type"], 3);
        EXPECT_TRUE(info["volume"].is_null());
    }
}

// A file named as a container that holds neither its magic nor a volume (a header zeroed, a file
// of no bytes) is no audio image: info says which header it lacks and verify fails on it.
TEST_F(CliCommands, ContainerNameWithoutItsHeaderFails) {
    std::vector<uint8_t> noise(20 * 2352);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 13 + i / 977);
    const struct {
        const char* name;
        size_t bytes;
        const char* header;
    } cases[] = {{"lost.chd", noise.size(), "CHD"},
                 {"empty.chd", 0, "CHD"},
                 {"LOST.CSO", noise.size(), "CSO"},
                 {"lost.zso", noise.size(), "ZSO"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file =
            put(c.name, std::vector<uint8_t>(noise.begin(), noise.begin() + long(c.bytes)));
        ToolResult shown = run({"info", file});
        EXPECT_EQ(shown.status, 1) << shown.out;
        EXPECT_TRUE(contains(shown.err, "it holds no " + std::string(c.header) + " header"))
            << shown.err;
        ToolResult verified = run({"verify", file});
        EXPECT_EQ(verified.status, 1) << verified.out;
    }
}

// Paths that are not UTF-8 keep their bytes in path_bytes, so two of them that differ only in
// such bytes stay apart; a UTF-8 path has none. Text output escapes control characters.
TEST_F(CliCommands, PathsThatAreNotUtf8StayApart) {
    std::string first = put("disc\xff.iso", cd), second = put("disc\xfe.iso", cd);
    std::string accented = put("d\xc3\xa9j\xc3\xa0.iso", cd);
    ToolResult result = run({"info", "--json", first, second, accented});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(schemaFaults(dir, result.out), "");
    std::vector<json> lines = jsonLines(result.out);
    ASSERT_EQ(lines.size(), 3u);
    const std::string* raw[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        // The code points of path_bytes are the path's bytes.
        std::u32string points;
        std::string utf8 = lines[i]["path_bytes"];
        for (size_t k = 0; k < utf8.size(); ++k) {
            auto b = uint8_t(utf8[k]);
            if (b < 0x80) {
                points += char32_t(b);
            } else {
                points += char32_t((b & 0x1F) << 6 | (uint8_t(utf8[k + 1]) & 0x3F));
                ++k;
            }
        }
        std::string back(points.begin(), points.end());
        EXPECT_EQ(back, *raw[i]);
        EXPECT_TRUE(contains(lines[i]["path"], "disc\xef\xbf\xbd.iso")) << lines[i]["path"];
    }
    EXPECT_EQ(lines[0]["path"], lines[1]["path"]);
    EXPECT_NE(lines[0]["path_bytes"], lines[1]["path_bytes"]);
    EXPECT_EQ(lines[2]["path"], accented);
    EXPECT_FALSE(lines[2].contains("path_bytes"));

    std::string control = put("two\nlines\x1b[2J.iso", cd);
    ToolResult text = run({"info", control});
    EXPECT_TRUE(contains(text.out, "two\\x0alines\\x1b[2J.iso\n  form:")) << text.out;
}

// read gives the drive's bytes: mode 3's user data, or the raw sector as CDVDreadTrack leaves
// it, from every form; negative block numbers count from the end.
TEST_F(CliCommands, ReadServesBlocksAsTheDrive) {
    std::vector<uint8_t> userData(cd.begin() + 16 * 2048, cd.begin() + 20 * 2048);
    for (const FormImage& image : everyForm()) {
        SCOPED_TRACE(image.label);
        ToolResult data = run({"read", image.path, "16", "--count", "4"});
        ASSERT_EQ(data.status, 0) << data.err;
        const std::vector<uint8_t>& iso = image.type == 1 ? cd : dvd;
        EXPECT_TRUE(data.out == bytesText({iso.begin() + 16 * 2048, iso.begin() + 20 * 2048}));
        if (image.type == 1) {
            EXPECT_TRUE(data.out == bytesText(userData));
        }

        ToolResult raw = run({"read", image.path, "17", "--count", "2", "--raw"});
        ASSERT_EQ(raw.status, 0) << raw.err;
        EXPECT_TRUE(raw.out == bytesText(rawSectors(image, {17, 18})));
        if (!image.everyBlock)
            continue;
        std::string last = std::to_string(image.blocks - 1);
        ToolResult fromEnd = run({"read", image.path, "-2", "--count", "2", "--raw"});
        ASSERT_EQ(fromEnd.status, 0) << fromEnd.err;
        EXPECT_TRUE(fromEnd.out ==
                    bytesText(rawSectors(image, {image.blocks - 2, image.blocks - 1})));
        EXPECT_TRUE(run({"read", image.path, "-1"}).out == run({"read", image.path, last}).out);
    }
}

// A block that cannot be read ends the output there, with exit status 1 and the reason: the
// blocks before it are written.
TEST_F(CliCommands, ReadFailsOnBlocksItCannotServe) {
    std::string image = put("cd.iso", cd);
    uint32_t blocks = uint32_t(cd.size() / 2048);
    struct Case {
        std::vector<std::string> args;
        size_t bytes; // written before the failure
        std::string error;
    };
    const Case cases[] = {
        {{"read", image, std::to_string(blocks - 2), "--count", "4"},
         2 * 2048,
         "cannot read block " + std::to_string(blocks) + " of " + image},
        {{"read", image, "-" + std::to_string(blocks + 1)},
         0,
         "cannot read block -" + std::to_string(blocks + 1)},
        {{"read", image, "2147483647", "--count", "2"}, 0, "past the largest block number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        ToolResult result = run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.size(), c.bytes);
        EXPECT_TRUE(contains(result.err, c.error)) << result.err;
    }
    ToolResult dump = run({"read", path("missing.dump"), "0"});
    EXPECT_EQ(dump.status, 1);
    EXPECT_TRUE(contains(dump.err, "cannot open")) << dump.err;
}

// The volume descriptor of block 16 of the DVD fixture: a DVD-type descriptor (its root
// directory is not 2048 bytes long), for sparse images of any size.
std::vector<uint8_t> dvdDescriptor(const std::vector<uint8_t>& dvd) {
    return std::vector<uint8_t>(dvd.begin() + 16 * 2048, dvd.begin() + 17 * 2048);
}

// A sparse file of `size` bytes with `blocks` written at their byte positions.
void writeSparse(const fs::path& file, uint64_t size,
                 const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& blocks) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& [at, bytes] : blocks) {
        out.seekp(std::streamoff(at));
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    out.seekp(std::streamoff(size - 1));
    out.put('\0');
}

std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// toc shows the drive's table: a CD's one-track lead-in layout, a small DVD's single-layer
// table, and for DVDs of 0x300000 blocks the layer search, found or not.
TEST_F(CliCommands, TocShowsTheDrivesTable) {
    const uint64_t dualSize = 0x300000ull * 2048;
    std::vector<uint8_t> descriptor = dvdDescriptor(dvd);
    writeSparse(dir / "dual.iso", dualSize,
                {{16 * 2048, descriptor}, {0x1A0000ull * 2048, descriptor}});
    writeSparse(dir / "single.iso", dualSize, {{16 * 2048, descriptor}});
    std::string cdPath = put("cd.iso", cd), dvdPath = put("dvd.iso", dvd);
    uint32_t cdBlocks = uint32_t(cd.size() / 2048);
    uint32_t leadOut = cdBlocks + 150;
    struct Case {
        std::string image;
        int discType;
        uint32_t blocks;
        std::vector<std::pair<size_t, uint8_t>> bytes; // (position, value) the table must hold
        size_t tocSize;
        json layer1;
        std::string verbose; // a line the search logs, on standard error with --verbose
    };
    const Case cases[] = {
        {cdPath,
         0x12,
         cdBlocks,
         {{0, 0x41},
          {2, 0xA0},
          {7, 0x01},
          {12, 0xA1},
          {17, 0x01},
          {22, 0xA2},
          {27, bcd(leadOut / 4500)},
          {28, bcd(leadOut / 75 % 60)},
          {40, 0x41},
          {42, 0x01},
          {48, 0x02}},
         1024,
         nullptr,
         ""},
        {dvdPath,
         0x14,
         uint32_t(dvd.size() / 2048),
         {{0, 0x04}, {1, 0x02}, {2, 0xF2}, {4, 0x86}, {5, 0x72}, {14, 0x00}, {17, 0x03}, {20, 0}},
         2048,
         nullptr,
         ""},
        {path("dual.iso"),
         0x14,
         0x300000,
         {{0, 0x24},
          {1, 0x02},
          {2, 0xF2},
          {4, 0x41},
          {5, 0x95},
          {14, 0x60},
          {17, 0x03},
          {20, 0x00},
          {21, 0x1C},
          {22, 0xFF},
          {23, 0xFF}},
         2048,
         json{{"found", true}, {"block", 0x1A0000}, {"start", 0x1CFFFF}},
         "CDVD: searching for layer1...found at 0x001a0000\n"},
        {path("single.iso"),
         0x14,
         0x300000,
         {{0, 0x04}, {1, 0x02}, {2, 0xF2}, {4, 0x86}, {5, 0x72}, {17, 0x03}, {21, 0x00}},
         2048,
         json{{"found", false}},
         "CDVD: searching for layer1...Couldn't find second layer on dual layer... ignoring\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        ToolResult result = run({"toc", c.image, "--json"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(schemaFaults(dir, result.out), "");
        json toc = json::parse(result.out);
        EXPECT_EQ(toc["disc_type"], c.discType);
        EXPECT_EQ(toc["first_track"], 1);
        EXPECT_EQ(toc["last_track"], 1);
        ASSERT_EQ(toc["tracks"].size(), 2u);
        EXPECT_EQ(toc["tracks"][0]["lsn"], c.blocks);
        EXPECT_EQ(toc["tracks"][1]["lsn"], 0);
        EXPECT_EQ(toc["tracks"][1]["number"], 1);
        EXPECT_EQ(toc["tracks"][1]["track_type"], 0x41);
        EXPECT_EQ(toc["layer1"], c.layer1);
        std::vector<uint8_t> bytes = hexBytes(toc["toc"]);
        ASSERT_EQ(bytes.size(), c.tocSize);
        size_t nonZero = 0;
        for (uint8_t byte : bytes)
            nonZero += byte != 0;
        size_t expectedNonZero = 0;
        for (const auto& [at, value] : c.bytes) {
            EXPECT_EQ(bytes[at], value) << "byte " << at;
            expectedNonZero += value != 0;
        }
        // The bytes named are the only ones set.
        EXPECT_EQ(nonZero, expectedNonZero) << toc["toc"];

        ToolResult text = run({"-v", "toc", c.image});
        ASSERT_EQ(text.status, 0);
        EXPECT_TRUE(contains(text.out, c.image + "\n  disc type: ")) << text.out;
        if (!c.verbose.empty()) {
            // The search's two pieces arrive as one line, on standard error only.
            EXPECT_TRUE(contains(text.err, c.verbose)) << text.err;
            EXPECT_FALSE(contains(text.out, "CDVD:")) << text.out;
        }
    }
}

// What md5sum and sha1sum print for a file: the hex digest.
std::string digestOfFile(const char* tool, const std::string& file) {
    std::string out = shellOutput(std::string(tool) + " '" + file + "'");
    return out.substr(0, out.find(' '));
}

// hash gives the sums of a plain image's own files (its header and the bytes outside its
// blocks too) and of the plain image a decompression writes from every other form; as the
// system's md5sum and sha1sum and zlib's CRC32 of those bytes give them.
TEST_F(CliCommands, HashMatchesTheSumsOfThePlainImage) {
    std::vector<FormImage> images = everyForm();
    std::vector<std::string> args = {"hash", "--json"};
    std::vector<std::vector<uint8_t>> plains;
    for (const FormImage& image : images) {
        if (!image.everyBlock)
            continue;
        args.push_back(image.path);
        bool plain = image.format == std::string("plain") || image.format == std::string("multi");
        plains.push_back(plain ? image.plain : plainImageOf(image));
    }
    ToolResult result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(schemaFaults(dir, result.out), "");
    std::vector<json> all = jsonLines(result.out);
    ASSERT_EQ(all.size(), plains.size());
    for (size_t i = 0; i < plains.size(); ++i) {
        SCOPED_TRACE(all[i]["path"].get<std::string>());
        std::string plain = put("plain" + std::to_string(i), plains[i]);
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08lx", crc32(0, plains[i].data(), uInt(plains[i].size())));
        EXPECT_EQ(all[i]["path"], args[i + 2]);
        // An image without a track list is a set of one file: its plain contents.
        ASSERT_EQ(all[i]["files"].size(), 1u);
        const json& file = all[i]["files"][0];
        EXPECT_EQ(file["name"], fs::path(args[i + 2]).filename().string());
        EXPECT_EQ(file["size"], plains[i].size());
        EXPECT_EQ(file["crc32"], std::string(crc));
        EXPECT_EQ(file["md5"], digestOfFile("md5sum", plain));
        EXPECT_EQ(file["sha1"], digestOfFile("sha1sum", plain));
    }
}

// Several images: each one's result, the ones that fail (missing, a dump without every block)
// named on standard error, exit status 1.
TEST_F(CliCommands, HashOfSeveralImagesGoesOnPastFailures) {
    std::vector<FormImage> images = everyForm();
    std::string cdPath = images[0].path, dump = images.back().path;
    ToolResult result = run({"hash", cdPath, path("missing.iso"), dump, path("dvd.iso")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, cdPath + "\n  size:  " + std::to_string(cd.size()) +
                                         " bytes, 809 blocks of 2048\n  crc32: "))
        << result.out;
    EXPECT_TRUE(contains(result.out, "  md5:   " + digestOfFile("md5sum", path("dvd.iso"))))
        << result.out;
    EXPECT_TRUE(contains(result.err, "cannot open " + path("missing.iso"))) << result.err;
    // The library's reason shows in the failure's line.
    EXPECT_TRUE(
        contains(result.err, "cannot read block 0 of " + dump + ": block 0: not in the dump\n"))
        << result.err;
    // As JSON: one line each, a failure to read with the message shown.
    ToolResult json = run({"hash", "--json", cdPath, dump});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(schemaFaults(dir, json.out), "");
    std::vector<nlohmann::json> lines = jsonLines(json.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["error"], (nlohmann::json{{"code", "read_failed"},
                                                 {"message", "cannot read block 0 of " + dump +
                                                                 ": block 0: not in the dump"}}));
}

std::string upper(std::string text) {
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// --dat names the game and rom whose size and sums are the image's, says when none is, and
// refuses a file that is not a datafile before hashing anything.
TEST_F(CliCommands, HashChecksAgainstADatafile) {
    std::string cdPath = put("cd.iso", cd), dvdPath = put("dvd.iso", dvd);
    std::string md5 = digestOfFile("md5sum", cdPath), sha1 = digestOfFile("sha1sum", cdPath);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx", crc32(0, cd.data(), uInt(cd.size())));
    std::string size = std::to_string(cd.size());
    // A rom of the right size and CRC but another SHA-1 comes first: it must not match.
    std::string wrongSha1(40, '0');
    put("good.dat", std::vector<uint8_t>{});
    {
        std::ofstream out(dir / "good.dat");
        out << "<?xml version=\"1.0\"?>\n<datafile>\n  <header><name>Discs</name></header>\n"
            << "  <game name=\"Other Disc\"><rom name=\"other.iso\" size=\"" << size << "\" crc=\""
            << crc << "\" sha1=\"" << wrongSha1 << "\"/></game>\n"
            << "  <game name=\"Spindle &amp; Test\">\n"
            << "    <rom name=\"track.bin\" size=\"12\" crc=\"00000000\"/>\n"
            << "    <rom name=\"cd.iso\" size=\"" << size << "\" crc=\"" << upper(crc)
            << "\" md5=\"" << md5 << "\" sha1=\"" << upper(sha1) << "\"/>\n"
            << "  </game>\n</datafile>\n";
    }
    put("broken.dat", std::vector<uint8_t>{'<', 'd', 'a', 't', 'a', 'f', 'i', 'l', 'e', '>', '<',
                                           'g', 'a', 'm', 'e', ' ', 'n', '=', '"'});
    {
        std::ofstream out(dir / "other.dat");
        out << "<?xml version=\"1.0\"?>\n<catalog><game name=\"x\"/></catalog>\n";
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"hash", cdPath, "--dat", path("good.dat")},
         0,
         "  dat:   game \"Spindle & Test\", rom \"cd.iso\"\n",
         ""},
        {{"hash", dvdPath, "--dat", path("good.dat")},
         1,
         "  dat:   no entry of " + path("good.dat") + " matches\n",
         ""},
        {{"hash", cdPath, "--dat", path("broken.dat")},
         1,
         "",
         path("broken.dat") + " is not well-formed XML: "},
        {{"hash", cdPath, "--dat", path("other.dat")}, 1, "", "has no <datafile> element"},
        {{"hash", cdPath, "--dat", path("none.dat")}, 1, "", "cannot read the datafile "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[3]);
        ToolResult result = run(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.out.empty()) {
            EXPECT_EQ(result.out, ""); // refused before any image is hashed
        } else {
            EXPECT_TRUE(contains(result.out, c.out)) << result.out;
        }
        EXPECT_TRUE(contains(result.err, c.err)) << result.err;
    }
    ToolResult both = run({"hash", "--json", cdPath, dvdPath, "--dat", path("good.dat")});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(schemaFaults(dir, both.out), "");
    std::vector<json> all = jsonLines(both.out);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["files"][0]["matches"],
              json::array({{{"game", "Spindle & Test"}, {"rom", "cd.iso"}}}));
    EXPECT_EQ(all[1]["files"][0]["matches"], json::array());
    // A datafile that does not load still gives an object, with the reason shown.
    ToolResult broken = run({"hash", "--json", cdPath, "--dat", path("broken.dat")});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(schemaFaults(dir, broken.out), "");
    std::vector<json> failed = jsonLines(broken.out);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["path"], path("broken.dat"));
    EXPECT_EQ(failed[0]["error"]["code"], "dat_malformed");
    EXPECT_TRUE(contains(broken.err, failed[0]["error"]["message"])) << broken.err;
}
} // namespace

// A gzip image takes every command as the ISO it expands to: decompress (".gz" cut) writes the
// ISO's bytes, verify finds it the same as the ISO and whole alone, hash --dat and check find
// the ISO's datafile entry; a member whose CRC-32 does not match fails verify and hash, which
// name the block.
TEST_F(CliCommands, GzipImagesTakeEveryCommand) {
    std::string original = put("original.iso", cd);
    std::string gz = path("game.iso.gz");
    shellOutput("pigz -c '" + original + "' >'" + gz + "'");
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx", crc32(0, cd.data(), uInt(cd.size())));
    {
        std::ofstream out(dir / "games.dat");
        out << "<?xml version=\"1.0\"?>\n<datafile>\n  <header><name>Discs</name></header>\n"
            << "  <game name=\"Game\"><rom name=\"game.iso\" size=\"" << cd.size() << "\" crc=\""
            << crc << "\" sha1=\"" << digestOfFile("sha1sum", original) << "\"/></game>\n"
            << "</datafile>\n";
    }
    ToolResult result = run({"decompress", gz});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFileBytes(dir / "game.iso"), cd);
    fs::remove(dir / "game.iso");
    result = run({"verify", original, gz});
    EXPECT_EQ(result.status, 0) << result.err;
    result = run({"verify", gz});
    EXPECT_EQ(result.status, 0) << result.err;
    result = run({"hash", gz, "--dat", path("games.dat")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "  dat:   game \"Game\", rom \"game.iso\"\n")) << result.out;
    result = run({"check", "--dat", path("games.dat"), gz});
    EXPECT_EQ(result.status, 0) << result.out << result.err;

    std::vector<uint8_t> damaged = readFileBytes(gz);
    damaged[damaged.size() - 8] ^= 1;
    std::string bad = put("bad.iso.gz", damaged);
    std::string block = "block " + std::to_string(cd.size() / 2048 - 1);
    for (const char* command : {"verify", "hash"}) {
        SCOPED_TRACE(command);
        result = run({command, bad});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, block)) << result.err;
    }
}
