// The `spindle` command-line tool: its commands run as the built program does, on images made
// from the genisoimage and xorriso fixtures, and in-process where a write has to fail or a stop
// has to arrive at a known point.
#include "cli/tool.h"

#include "platform/file.h"
#include "spindle/image/forms.h"
#include "spindle/image/image.h"
#include "tests/cli/tool_run.h"
#include "tests/support/faulty_files.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"
#include "tests/support/zv1_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {
struct ToolRun {
    int status; // exit status, or -1 when the program did not end normally
    std::string out;
    std::string err;
};

// Starts the built tool with `args`, its standard output and error going to files in `dir`.
// Returns its process id, or -1.
pid_t startTool(const fs::path& dir, const std::vector<std::string>& args) {
    return startSpindle((dir / "tool.out").string(), (dir / "tool.err").string(), args);
}

ToolRun finishTool(const fs::path& dir, pid_t pid) {
    if (pid < 0)
        return {-1, "", "spawn failed"};
    int wait = 0;
    waitpid(pid, &wait, 0);
    return {WIFEXITED(wait) ? WEXITSTATUS(wait) : -1, readFileText(dir / "tool.out"),
            readFileText(dir / "tool.err")};
}

ToolRun runTool(const fs::path& dir, const std::vector<std::string>& args) {
    return finishTool(dir, startTool(dir, args));
}

// The first `blocks` blocks of a 2048-byte ISO.
std::vector<uint8_t> firstBlocks(const std::vector<uint8_t>& iso, size_t blocks) {
    return std::vector<uint8_t>(iso.begin(), iso.begin() + long(blocks * 2048));
}

// What a decompression of `image` writes: the stored bytes of every block as the library reads
// them (for a CD image with blockofs 0 these carry the synthesized sector header).
std::vector<uint8_t> readBlocks(const std::string& image) {
    std::vector<uint8_t> out;
    IsoImage* source = isoOpen(image.c_str());
    if (!source)
        return out;
    uint8_t buffer[ISO_RAW_BUFFER_SIZE];
    for (uint32_t lsn = 0; lsn < source->blocks; ++lsn) {
        if (isoReadBlock(source, lsn, buffer) != 0)
            break;
        out.insert(out.end(), buffer + source->blockofs,
                   buffer + source->blockofs + source->blocksize);
    }
    isoRelease(source);
    return out;
}

// Every file of a folder with its bytes, but the tool's own output files: what a refused or
// failed run must leave exactly as it was.
std::map<std::string, std::vector<uint8_t>> folderState(const fs::path& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name != "tool.out" && name != "tool.err" && entry.is_regular_file())
            files[name] = readFileBytes(entry.path());
    }
    return files;
}

// The temporary files of conversions in a folder.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".spindle-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

// Waits until a conversion has a temporary file with bytes in it: it is copying blocks.
bool awaitCopying(const fs::path& dir) {
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& name : temporaries(dir)) {
            std::error_code error;
            if (fs::file_size(dir / name, error) > 0 && !error)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A 24 MiB image of noise behind the CD fixture's volume: slow enough to compress and expand
// that a signal or a second run arrives while it is being copied.
const std::vector<uint8_t>& bigImageBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> big = cdIsoBytes();
        uint32_t seed = 1;
        while (big.size() < 24u << 20) {
            seed = seed * 1103515245 + 12345;
            big.push_back(uint8_t(seed >> 16));
        }
        return big;
    }();
    return bytes;
}

// A file held by this process (another program than the tool), with an exclusive or a shared
// lock, as a drive or another reader holds an image.
struct HeldFile {
    int fd;
    HeldFile(const std::string& path, int lock) : fd(open(path.c_str(), O_RDONLY)) {
        if (fd >= 0 && flock(fd, lock | LOCK_NB) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~HeldFile() {
        if (fd >= 0)
            close(fd);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
};

class CliTool : public testing::Test {
  protected:
    fs::path dir;
    void SetUp() override { dir = testScratchDir(); }
    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
        writeFileBytes(dir / name, bytes);
        return (dir / name).string();
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    ToolRun run(const std::vector<std::string>& args) { return runTool(dir, args); }
};

// Compressing then decompressing gives back every stored byte, from any geometry, through
// either container, on one thread or several.
TEST_F(CliTool, RoundTripKeepsEveryStoredByte) {
    std::vector<uint8_t> cd = cdIsoBytes();
    struct Source {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t row; // probe geometry of the bytes
    };
    const Source sources[] = {
        {"cd.iso", cd, 0},
        {"dvd.iso", dvdIsoBytes(), 0},
        {"cd.bin", isoInGeometry(cd, 2), 2},
        {"cd.img", isoInGeometry(cd, 4), 4},
        {"cd.mdf", isoInGeometry(cd, 9), 9},
    };
    for (const Source& source : sources) {
        std::string image = put(source.name, source.bytes);
        std::vector<uint8_t> expected = readBlocks(image);
        ASSERT_FALSE(expected.empty());
        // From a plain 2048-byte ISO that is the file itself.
        if (source.row == 0) {
            ASSERT_TRUE(expected == source.bytes);
        }
        for (const char* format : {"z2", "bz2"}) {
            for (const char* jobs : {"1", "4"}) {
                SCOPED_TRACE(std::string(source.name) + " " + format + " jobs " + jobs);
                std::string packed = path(std::string(source.name) + "." + format + jobs);
                std::vector<std::string> args = {"compress", image, "--format", format,
                                                 "--jobs",   jobs,  "-o",       packed};
                // A header, or blocks that begin before the file: the blocks alone, told to.
                if (isoProbeGeometries[source.row].offset != 0)
                    args.push_back("--drop-extra-bytes");
                ToolRun compressed = run(args);
                ASSERT_EQ(compressed.status, 0) << compressed.err;
                std::string back = path(std::string(source.name) + ".back" + format + jobs);
                ToolRun expanded = run({"decompress", packed, "-o", back});
                ASSERT_EQ(expanded.status, 0) << expanded.err;
                EXPECT_TRUE(readFileBytes(back) == expected);
            }
        }
    }
}

// Every form the table marks writable, whatever rows it holds: plain -> form -> plain through
// the tool gives the image back, the compressed name adds the form's suffix and the expansion
// cuts it, -j 1 and -j 4 write the same bytes, and hash and verify (of the form alone and
// against the plain image) agree on any number of threads. A new row is covered here as it is.
TEST_F(CliTool, EveryWritableFormRoundTrips) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::string plainHash;
    size_t forms = 0;
    for (const IsoForm& form : isoForms()) {
        if (!form.encode || !form.suffix)
            continue;
        ++forms;
        SCOPED_TRACE(form.key);
        fs::path folder = dir / form.key;
        fs::create_directories(folder);
        std::string image = (folder / "disc.iso").string();
        writeFileBytes(image, cd);
        if (plainHash.empty())
            plainHash = run({"hash", image}).out;
        std::string packed = image + form.suffix;
        std::vector<uint8_t> serialBytes, serialTable;
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string("compress -j ") + jobs);
            ToolRun compressed = run({"compress", image, "-f", form.key, "-j", jobs, "--force"});
            ASSERT_EQ(compressed.status, 0) << compressed.err;
            ASSERT_TRUE(fs::exists(packed));
            EXPECT_EQ(fs::exists(packed + ".table"), form.entryBytes != 0);
            if (serialBytes.empty()) {
                serialBytes = readFileBytes(packed);
                serialTable = form.entryBytes ? readFileBytes(packed + ".table") : serialTable;
            } else {
                EXPECT_TRUE(readFileBytes(packed) == serialBytes);
                if (form.entryBytes) {
                    EXPECT_TRUE(readFileBytes(packed + ".table") == serialTable);
                }
            }
        }
        ToolRun info = run({"info", packed});
        EXPECT_TRUE(contains(info.out, std::string("  form:     ") + form.name + "\n")) << info.out;
        fs::remove(image);
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string("decompress, hash, verify -j ") + jobs);
            ToolRun expanded = run({"decompress", packed, "-j", jobs, "--force"});
            ASSERT_EQ(expanded.status, 0) << expanded.err;
            EXPECT_TRUE(readFileBytes(image) == cd);
            ToolRun hashed = run({"hash", packed, "-j", jobs});
            EXPECT_EQ(hashed.status, 0) << hashed.err;
            // The sums of the plain image, under the compressed image's name.
            EXPECT_EQ(hashed.out.substr(hashed.out.find('\n')),
                      plainHash.substr(plainHash.find('\n')));
            EXPECT_EQ(run({"verify", packed, "-j", jobs}).status, 0);
            EXPECT_EQ(run({"verify", packed, image, "-j", jobs}).status, 0);
        }
    }
    EXPECT_GE(forms, 4u);
}

// The parallel path writes the same bytes as the block-by-block path through isoStoreBlock,
// also with a last chunk of fewer than 16 blocks and with more threads than batches.
TEST_F(CliTool, ParallelCompressionWritesTheSameBytes) {
    std::vector<uint8_t> cd = cdIsoBytes();
    struct Source {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Source sources[] = {
        {"cut.iso", firstBlocks(cd, 16 * 37 + 5)},
        {"small.iso", firstBlocks(cd, 17)},
        {"dvd.iso", dvdIsoBytes()},
        {"raw.bin", isoInGeometry(cd, 3)},
    };
    for (const Source& source : sources) {
        std::string image = put(source.name, source.bytes);
        for (const char* format : {"z2", "bz2"}) {
            std::string one = path(std::string(source.name) + ".one." + format);
            ASSERT_EQ(run({"compress", image, "-f", format, "-j", "1", "-o", one}).status, 0);
            for (const char* jobs : {"2", "3", "8"}) {
                SCOPED_TRACE(std::string(source.name) + " " + format + " jobs " + jobs);
                std::string many = path(std::string(source.name) + ".many" + jobs + "." + format);
                ToolRun result = run({"compress", image, "-f", format, "-j", jobs, "-o", many});
                ASSERT_EQ(result.status, 0) << result.err;
                EXPECT_TRUE(readFileBytes(many) == readFileBytes(one));
                EXPECT_TRUE(readFileBytes(many + ".table") == readFileBytes(one + ".table"));
            }
        }
    }
}

// Decoding on several threads writes the bytes of the block-by-block expansion, for every form
// read in units: with a last chunk of fewer than 16 blocks, fewer blocks than a batch, more
// threads than batches, raw CD sectors, whose header bytes the reader fills in, and blocks of
// noise, which CSO and ZSO keep stored between compressed ones.
TEST_F(CliTool, ParallelDecompressionWritesTheSameBytes) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::vector<uint8_t> noisy = cd;
    uint32_t seed = 1;
    for (uint32_t block = 0; block < 300; ++block)
        for (uint32_t i = 0; i < 2048; ++i) {
            seed = seed * 1103515245 + 12345;
            noisy.push_back(block % 2 ? uint8_t(seed >> 16) : uint8_t(i / 64));
        }
    struct Source {
        const char* name;
        std::vector<uint8_t> bytes;
        bool sectors; // 2048-byte blocks, which CSO and ZSO keep
    };
    const Source sources[] = {
        {"cut.iso", firstBlocks(cd, 16 * 37 + 5), true},
        {"small.iso", firstBlocks(cd, 17), true},
        {"dvd.iso", dvdIsoBytes(), true},
        {"noisy.iso", noisy, true},
        {"raw.bin", isoInGeometry(cd, 3), false},
        {"mode1.bin", isoInGeometry(cd, 8), false},
    };
    std::vector<std::string> packed;
    for (const Source& source : sources) {
        std::string image = put(source.name, source.bytes);
        for (const char* format : {"z2", "bz2", "cso", "cso2", "zso"}) {
            if (!source.sectors && format[1] == 's')
                continue;
            packed.push_back(path(std::string(source.name) + "." + format));
            std::vector<std::string> args = {"compress", image, "-f", format, "-o", packed.back()};
            // mode1.bin's blocks begin 8 bytes before its file: compressed as they are read.
            if (std::string(source.name) == "mode1.bin")
                args.push_back("--drop-extra-bytes");
            ASSERT_EQ(run(args).status, 0) << packed.back();
        }
    }
    // Stored blocks are marked by bit 31 of their index entries (24-byte header first).
    std::vector<uint8_t> noisyCso = readFileBytes(path("noisy.iso.cso"));
    uint32_t stored = 0;
    for (size_t at = 24; at + 4 <= noisyCso.size() && at < 24 + 4 * (noisy.size() / 2048); at += 4)
        stored += noisyCso[at + 3] >> 7;
    EXPECT_GE(stored, 150u);
    packed.push_back(path("disc.bin.Z"));
    writeZV1(packed.back(), cd);
    for (const std::string& image : packed) {
        std::string one = image + ".one";
        ToolRun serial = run({"decompress", image, "-j", "1", "-o", one});
        ASSERT_EQ(serial.status, 0) << serial.err;
        ASSERT_TRUE(readFileBytes(one) == readBlocks(image)) << image;
        for (const char* jobs : {"2", "3", "8"}) {
            SCOPED_TRACE(image + " jobs " + jobs);
            std::string many = image + ".many" + jobs;
            ToolRun result = run({"decompress", image, "-j", jobs, "-o", many});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(readFileBytes(many) == readFileBytes(one));
        }
    }
}

// A unit whose bytes are damaged fails the expansion on any number of threads alike: the block
// named, the library's reason under it, nothing left behind.
TEST_F(CliTool, DamagedUnitsFailAlikeOnEveryThreadCount) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::string image = put("disc.iso", cd);
    std::string z2 = path("disc.iso.Z2"), bz2 = path("disc.iso.BZ2"), z = path("disc.bin.Z");
    ASSERT_EQ(run({"compress", image, "-f", "z2"}).status, 0);
    ASSERT_EQ(run({"compress", image, "-f", "bz2"}).status, 0);
    writeZV1(z, cd);
    // Flips a byte in the middle of unit `unit`, found through a table of 4-byte sizes
    // (position 16 on) or of 6-byte entries.
    auto damage = [](const std::string& file, uint32_t unit, bool zv1) {
        auto le32 = [](const uint8_t* p) {
            return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
        };
        std::vector<uint8_t> table = readFileBytes(file + ".table");
        uint64_t position = 16, size = 0;
        if (zv1) {
            const uint8_t* entry = table.data() + 6 * unit;
            position = le32(entry);
            size = entry[4] | entry[5] << 8;
        } else {
            for (uint32_t i = 0; i < unit; ++i)
                position += le32(table.data() + 4 * i);
            size = le32(table.data() + 4 * unit);
        }
        std::vector<uint8_t> bytes = readFileBytes(file);
        bytes[position + size / 2] ^= 0x55;
        writeFileBytes(file, bytes);
    };
    damage(z2, 100, false);
    damage(bz2, 6, false);
    damage(z, 200, true);
    // CSO and ZSO: a compressed block overwritten with FF bytes (an invalid deflate block type;
    // an LZ4 literal run longer than the block), and a block whose next entry lies before it.
    std::string cso = path("disc.iso.cso"), zso = path("disc.iso.zso"), order = path("order.cso");
    ASSERT_EQ(run({"compress", image, "-f", "cso"}).status, 0);
    ASSERT_EQ(run({"compress", image, "-f", "zso"}).status, 0);
    ASSERT_EQ(run({"compress", image, "-f", "cso", "-o", order}).status, 0);
    auto entry = [](const std::vector<uint8_t>& bytes, uint32_t block) {
        const uint8_t* p = bytes.data() + 24 + 4 * block;
        return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
    };
    // The first block from 100 on that both keep compressed.
    uint32_t bad = 100;
    {
        std::vector<uint8_t> a = readFileBytes(cso), b = readFileBytes(zso);
        while (bad < cd.size() / 2048 && (entry(a, bad) | entry(b, bad)) >> 31)
            ++bad;
        ASSERT_LT(bad, cd.size() / 2048);
    }
    for (const std::string& file : {cso, zso}) {
        std::vector<uint8_t> bytes = readFileBytes(file);
        std::fill(bytes.begin() + entry(bytes, bad), bytes.begin() + entry(bytes, bad + 1), 0xFF);
        writeFileBytes(file, bytes);
    }
    std::string badBlock = "cannot read block " + std::to_string(bad) + " of ";
    std::string csoReason = "block " + std::to_string(bad) + ": deflate data is damaged";
    std::string zsoReason = "block " + std::to_string(bad) + ": LZ4 data is damaged";
    {
        std::vector<uint8_t> bytes = readFileBytes(order);
        uint32_t earlier = entry(bytes, 300) - 1;
        for (int i = 0; i < 4; ++i)
            bytes[24 + 4 * 301 + i] = uint8_t(earlier >> 8 * i);
        writeFileBytes(order, bytes);
    }
    struct Case {
        std::string image;
        std::string block;
        std::string reason;
    };
    const Case cases[] = {
        {z2, "cannot read block 100 of ", "block 100: zlib data is damaged"},
        {bz2, "cannot read block 96 of ", "block 96: bzip2 data is damaged"},
        {z, "cannot read block 200 of ", "block 200: zlib data is damaged"},
        {cso, badBlock, csoReason},
        {zso, badBlock, zsoReason},
        {order, "cannot read block 300 of ", "block 300: its index entries are out of order"},
    };
    for (const Case& c : cases) {
        std::string serial;
        for (const char* jobs : {"1", "4", "8"}) {
            SCOPED_TRACE(c.image + " jobs " + jobs);
            std::string target = path("back.iso");
            ToolRun result = run({"decompress", c.image, "-j", jobs, "-o", target});
            EXPECT_EQ(result.status, 1);
            if (serial.empty())
                serial = result.err;
            EXPECT_EQ(result.err, serial);
            // One line: the block, the image and the library's reason.
            EXPECT_TRUE(contains(result.err, c.block + c.image + ": " + c.reason)) << result.err;
            EXPECT_TRUE(contains(result.err, target + " not written\n")) << result.err;
            EXPECT_FALSE(fs::exists(target));
            // hash and verify of the image alone find the same block, and verify tells it on
            // its standard output.
            ToolRun hashed = run({"hash", c.image, "-j", jobs});
            EXPECT_EQ(hashed.status, 1);
            EXPECT_TRUE(contains(hashed.err, c.block + c.image + ": " + c.reason)) << hashed.err;
            ToolRun checked = run({"verify", c.image, "-j", jobs});
            EXPECT_EQ(checked.status, 1);
            EXPECT_TRUE(contains(checked.err, c.block + c.image + ": " + c.reason)) << checked.err;
            std::string damaged = c.block.substr(12, c.block.size() - 12 - 4);
            EXPECT_TRUE(contains(checked.out, c.image + " is damaged at " + damaged))
                << checked.out;
        }
    }
}

// An image without a data volume opens as audio, but a container of it would not open again
// (detection reads the volume descriptor of block 16): compress refuses it and writes nothing.
TEST_F(CliTool, ImagesWithoutVolumeAreNotCompressed) {
    std::vector<uint8_t> noise(64 * 2352);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 7 + i / 2352);
    for (const std::string& image : {put("empty.bin", {}), put("audio.bin", noise)}) {
        SCOPED_TRACE(image);
        ToolRun result = run({"compress", image, "-j", "4"});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, image + " holds no ISO 9660 volume")) << result.err;
        EXPECT_FALSE(fs::exists(image + ".Z2"));
        EXPECT_FALSE(fs::exists(image + ".Z2.table"));
    }
}

TEST_F(CliTool, DefaultTargetsLieBesideTheSource) {
    std::string image = put("disc.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", image}).status, 0);
    EXPECT_TRUE(fs::exists(path("disc.iso.Z2")));
    EXPECT_TRUE(fs::exists(path("disc.iso.Z2.table")));
    ASSERT_EQ(run({"compress", image, "--format", "BZ2"}).status, 0);
    EXPECT_TRUE(fs::exists(path("disc.iso.BZ2.table")));
    fs::remove(image);
    ToolRun expanded = run({"decompress", path("disc.iso.BZ2")});
    ASSERT_EQ(expanded.status, 0) << expanded.err;
    EXPECT_TRUE(readFileBytes(image) == cdIsoBytes());
}

// Without -o a CSO, ZSO or CHD whose cut name has no suffix gets one that says what is written:
// .iso for 2048-byte blocks, the set NAME.cue and NAME.bin for a CHD of one raw track; a cut that
// leaves a suffix, and Z V2 and BZ V2, keep the cut alone. Each gives the source's bytes back.
TEST_F(CliTool, DefaultNamesSayWhatIsWritten) {
    std::vector<uint8_t> cd = cdIsoBytes(), raw;
    for (uint32_t lsn = 0; lsn < cd.size() / 2048; ++lsn) {
        std::vector<uint8_t> sector = isoRawSector(cd, lsn, 1);
        raw.insert(raw.end(), sector.begin(), sector.end());
    }
    struct Case {
        const char* packed; // what the source is compressed to
        const char* format;
        bool raw;
        std::vector<std::string> written; // what decompress writes; the first holds the bytes
    };
    const Case cases[] = {
        {"Game.cso", "cso", false, {"Game.iso"}},
        {"Game.zso", "zso", false, {"Game.iso"}},
        {"Game.chd", "chd", false, {"Game.iso"}},
        {"Game v1.0.cso", "cso", false, {"Game v1.0.iso"}},
        {"Game.iso.cso", "cso", false, {"Game.iso"}},
        {"Game.img.chd", "chd", false, {"Game.img"}},
        {"Game.Z2", "z2", false, {"Game"}},
        {"Game.BZ2", "bz2", false, {"Game"}},
        {"Raw.chd", "chd", true, {"Raw.bin", "Raw.cue"}},
        {"Raw.bin.chd", "chd", true, {"Raw.bin"}},
    };
    std::string cdImage = put("cd.iso", cd), rawImage = put("raw.bin", raw);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packed);
        fs::path folder = dir / c.format / (c.raw ? "raw" : "cd");
        fs::create_directories(folder);
        std::string packed = (folder / c.packed).string();
        ToolRun compressed =
            run({"compress", c.raw ? rawImage : cdImage, "-f", c.format, "-o", packed});
        ASSERT_EQ(compressed.status, 0) << compressed.err;
        std::set<std::string> before;
        for (const auto& entry : fs::directory_iterator(folder))
            before.insert(entry.path().filename().string());
        ToolRun expanded = run({"decompress", packed});
        ASSERT_EQ(expanded.status, 0) << expanded.err;
        std::set<std::string> after = before;
        after.insert(c.written.begin(), c.written.end());
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.insert(entry.path().filename().string());
        EXPECT_EQ(found, after);
        EXPECT_TRUE(readFileBytes(folder / c.written[0]) == (c.raw ? raw : cd));
        for (const std::string& name : c.written)
            fs::remove(folder / name);
    }
}

// -o naming a folder (one that exists, or a name ending in a separator) puts the default names
// in it, for one image and for several; a folder that is not there is said and nothing is
// written.
TEST_F(CliTool, FolderTakesTheDefaultNames) {
    std::vector<uint8_t> cd = cdIsoBytes(), dvd = dvdIsoBytes();
    std::string a = put("a.iso", cd), b = put("b.iso", dvd);
    fs::create_directories(dir / "packed");
    fs::create_directories(dir / "back");
    ToolRun several = run({"compress", a, b, "-o", path("packed") + "/"});
    ASSERT_EQ(several.status, 0) << several.err;
    EXPECT_TRUE(fs::exists(path("packed/a.iso.Z2")) && fs::exists(path("packed/a.iso.Z2.table")));
    EXPECT_TRUE(fs::exists(path("packed/b.iso.Z2")));
    ToolRun one = run({"compress", a, "-f", "cso", "-o", path("packed")});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(fs::exists(path("packed/a.iso.cso")));

    ToolRun expanded =
        run({"decompress", path("packed/a.iso.Z2"), path("packed/b.iso.Z2"), "-o", path("back")});
    ASSERT_EQ(expanded.status, 0) << expanded.err;
    EXPECT_TRUE(readFileBytes(path("back/a.iso")) == cd);
    EXPECT_TRUE(readFileBytes(path("back/b.iso")) == dvd);
    fs::create_directories(dir / "cso");
    ToolRun cso = run({"decompress", path("packed/a.iso.cso"), "-o", path("cso") + "/"});
    ASSERT_EQ(cso.status, 0) << cso.err;
    EXPECT_TRUE(readFileBytes(path("cso/a.iso")) == cd);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"decompress", path("packed/a.iso.Z2"), "-o",
                                   path("missing") + "/"},
          std::vector<std::string>{"compress", a, b, "-o", path("missing") + "/"}}) {
        SCOPED_TRACE(args[0]);
        ToolRun refused = run(args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(contains(refused.err, "no such folder " + path("missing"))) << refused.err;
        EXPECT_FALSE(fs::exists(path("missing")));
    }
}

// No command replaces a file without --force; with it, compress makes room for its table.
TEST_F(CliTool, ExistingTargetsAreRefusedUnlessForced) {
    std::string image = put("disc.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", image}).status, 0);
    std::string z2 = path("disc.iso.Z2");
    std::vector<uint8_t> z2Bytes = readFileBytes(z2);
    const std::vector<uint8_t> marker = {1, 2, 3};
    struct Case {
        const char* what;
        std::string existing; // the file that is in the way
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"compress target", put("other.Z2", marker), {"compress", image, "-o", path("other.Z2")}},
        {"compress table",
         put("lone.Z2.table", marker),
         {"compress", image, "-o", path("lone.Z2")}},
        {"decompress target",
         put("plain.iso", marker),
         {"decompress", z2, "-o", path("plain.iso")}},
        {"extract target", put("out.iso", marker), {"extract", image, "-o", path("out.iso")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun refused = run(c.args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(contains(refused.err, c.existing + " exists; use --force")) << refused.err;
        EXPECT_TRUE(readFileBytes(c.existing) == marker);
        std::vector<std::string> forced = c.args;
        forced.push_back("--force");
        ToolRun replaced = run(forced);
        EXPECT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_FALSE(readFileBytes(c.existing) == marker);
    }
    EXPECT_TRUE(readFileBytes(z2) == z2Bytes);
    // Not even --force lets a target be the source itself.
    ToolRun self = run({"decompress", z2, "-o", z2, "--force"});
    EXPECT_EQ(self.status, 1);
    EXPECT_TRUE(readFileBytes(z2) == z2Bytes);
}

// A Z V1 image (the system reads it but never writes it): each 2352-byte raw sector compressed
// on its own, the table holding a 32-bit position and a 16-bit size per block. Decompressing
// disc.bin.Z gives disc.bin, the raw sectors.
TEST_F(CliTool, ZV1ImagesExpandToRawSectors) {
    std::vector<uint8_t> raw = isoInGeometry(cdIsoBytes(), 2);
    std::string image = path("disc.bin.Z");
    writeZV1(image, cdIsoBytes());
    ToolRun info = run({"info", image});
    EXPECT_TRUE(contains(info.out, "  form:     Z V1\n")) << info.out;
    ToolRun expanded = run({"decompress", image});
    ASSERT_EQ(expanded.status, 0) << expanded.err;
    EXPECT_TRUE(readFileBytes(path("disc.bin")) == raw);
}

// Names the library cannot hold are refused before anything is written.
TEST_F(CliTool, TooLongTargetNamesAreRefused) {
    std::string image = put("disc.iso", cdIsoBytes());
    std::string longName = path(std::string(254 - path("").size(), 'n'));
    ASSERT_EQ(longName.size(), 254u);
    ToolRun result = run({"compress", image, "-o", longName});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "is too long: at most 253 characters")) << result.err;
    EXPECT_FALSE(fs::exists(longName + ".table"));
}

// A Z V2 header that claims 0xFFFFFFFF blocks beside a table of the real ones: every command
// that reads every block fails at the first block the table lacks, on one thread or several,
// and writes nothing; none wraps the count to nothing done and reports success.
TEST_F(CliTool, BlockCountsNearTwoToThe32FailAtTheFirstMissingBlock) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::string image = put("cd.iso", cd);
    std::string z2 = path("claims.Z2");
    ASSERT_EQ(run({"compress", image, "-o", z2}).status, 0);
    std::vector<uint8_t> bytes = readFileBytes(z2);
    for (int i = 0; i < 4; ++i)
        bytes[8 + i] = 0xFF;
    writeFileBytes(z2, bytes);
    std::string missing = "cannot read block " + std::to_string(cd.size() / 2048) + " of " + z2;
    std::string target = path("out.img");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"decompress", z2, "-j", "1", "-o", target}, missing},
        {{"decompress", z2, "-j", "8", "-o", target}, missing},
        {{"compress", z2, "-f", "bz2", "-j", "1", "-o", target}, missing},
        {{"compress", z2, "-f", "bz2", "-j", "8", "-o", target}, missing},
        // CSO's index holds 32-bit positions: it refuses such a count before copying.
        {{"compress", z2, "-f", "cso", "-j", "8", "-o", target}, "cannot set the geometry"},
        {{"hash", z2, "-j", "4"}, missing},
        {{"verify", z2, "-j", "4"}, missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 3]);
        ToolRun result = run(c.args);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(target + ".table"));
        EXPECT_TRUE(temporaries(dir).empty());
    }
}

TEST_F(CliTool, DecompressRefusesImagesThatAreNotCompressed) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::string image = put("disc.iso.Z2", cd); // a plain image, whatever its name says
    ToolRun result = run({"decompress", image});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "spindle: " + image + " is not a compressed image\n"))
        << result.err;
    EXPECT_FALSE(fs::exists(path("disc.iso")));
}

TEST_F(CliTool, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"compress"},
        {"compress", "x.iso", "--format", "dax"},
        {"compress", "x.iso", "--jobs", "0"},
        {"extract", "x.iso"},
        {"extract", "x.iso", "-o", "y", "--count", "-3"},
    };
    for (const auto& args : cases) {
        ToolRun result = run(args);
        EXPECT_EQ(result.status, 2) << (args.empty() ? "" : args[0]) << ": " << result.err;
    }
    EXPECT_EQ(run({"--help"}).status, 0);
}

// A source that fails part-way (a Z V2 image whose compression was cut off after 300 blocks)
// ends the conversion with the block named; its temporary files go, and a target that existed
// (replaced with --force) is left as it was.
TEST_F(CliTool, FailedReadLeavesEveryFileAsItWas) {
    std::string image = put("disc.iso", cdIsoBytes());
    std::string z2 = path("disc.iso.Z2");
    ASSERT_EQ(run({"compress", image}).status, 0);
    // Cut as a compress stopped after block 300 leaves it: the table and the image file.
    std::vector<uint8_t> table = readFileBytes(z2 + ".table");
    uint64_t kept = 16;
    for (size_t n = 0; n < 300; ++n)
        kept += uint32_t(table[4 * n]) | uint32_t(table[4 * n + 1]) << 8 |
                uint32_t(table[4 * n + 2]) << 16 | uint32_t(table[4 * n + 3]) << 24;
    fs::resize_file(z2 + ".table", 300 * 4);
    fs::resize_file(z2, kept);

    ToolRun info = run({"info", z2});
    EXPECT_EQ(info.status, 0);
    EXPECT_TRUE(contains(info.out, "table:    300 of ")) << info.out;
    EXPECT_TRUE(contains(info.out, ", incomplete")) << info.out;

    const std::vector<uint8_t> marker = {1, 2, 3};
    struct Case {
        const char* what;
        std::string target;
        std::vector<std::string> args;
        bool tabled;
    };
    const Case cases[] = {
        {"decompress",
         path("back.iso"),
         {"decompress", z2, "-j", "1", "-o", path("back.iso")},
         false},
        {"decompress parallel",
         path("back.4.iso"),
         {"decompress", z2, "-j", "4", "-o", path("back.4.iso")},
         false},
        {"compress",
         path("again.1.BZ2"),
         {"compress", z2, "-f", "bz2", "-j", "1", "-o", path("again.1.BZ2")},
         true},
        {"compress parallel",
         path("again.4.BZ2"),
         {"compress", z2, "-f", "bz2", "-j", "4", "-o", path("again.4.BZ2")},
         true},
        {"extract", path("out.iso"), {"extract", z2, "-o", path("out.iso")}, false},
    };
    for (const Case& c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (existing ? " onto an existing target" : ""));
            std::vector<std::string> args = c.args;
            if (existing) {
                put(fs::path(c.target).filename().string(), marker);
                if (c.tabled)
                    put(fs::path(c.target).filename().string() + ".table", marker);
                args.push_back("--force");
            }
            auto before = folderState(dir);
            ToolRun result = run(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_TRUE(contains(result.err, "cannot read block 300 of " + z2)) << result.err;
            EXPECT_TRUE(contains(result.err,
                                 c.target + (existing ? " is left as it was\n" : " not written\n")))
                << result.err;
            EXPECT_TRUE(folderState(dir) == before);
            EXPECT_TRUE(temporaries(dir).empty());
            fs::remove(c.target);
            fs::remove(c.target + ".table");
        }
    }
}

// A write, flush or rename that fails, in the header, among the blocks or at the end, on one
// thread or several, in any conversion, leaves every file as it was: no target or table when
// none existed, the old ones byte for byte when --force was to replace them, no temporary.
TEST_F(CliTool, FailedWriteFlushOrRenameLeavesEveryFileAsItWas) {
    std::string image = put("disc.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", image, "-o", path("disc.Z2")}).status, 0);
    const std::vector<uint8_t> marker = {1, 2, 3};
    struct Fault {
        int write, flush, rename;
        const char* message;
    };
    enum class Command { Compress, Decompress, Extract };
    struct Case {
        Command command;
        uint32_t flag;
        unsigned jobs;
        Fault fault;
    };
    std::vector<Case> cases;
    for (uint32_t flag : {IMGF_Z2, IMGF_BZ2}) {
        for (unsigned jobs : {1u, 4u}) {
            cases.push_back(
                {Command::Compress, flag, jobs, {3, 0, 0, "cannot set the geometry of "}});
            // Among the blocks: a parallel copy writes a batch of them at once.
            cases.push_back({Command::Compress, flag, jobs, {10, 0, 0, "cannot store block "}});
        }
        cases.push_back({Command::Compress, flag, 4, {0, 1, 0, " out to the disk"}});
        cases.push_back({Command::Compress, flag, 4, {0, 0, 1, "cannot rename "}});
    }
    // On several threads: the last block first (its length), then a batch of blocks per write.
    cases.push_back({Command::Decompress, 0, 4, {1, 0, 0, "cannot store block "}});
    cases.push_back({Command::Decompress, 0, 4, {3, 0, 0, "cannot store block "}});
    cases.push_back({Command::Decompress, 0, 4, {0, 1, 0, " out to the disk"}});
    for (Command command : {Command::Decompress, Command::Extract}) {
        cases.push_back({command, 0, 1, {2, 0, 0, "cannot "}});
        cases.push_back({command, 0, 1, {0, 1, 0, " out to the disk"}});
        cases.push_back({command, 0, 1, {0, 0, 1, "cannot rename "}});
    }
    for (const Case& c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "command " << int(c.command) << " flag " << c.flag << " jobs " << c.jobs
                         << " write " << c.fault.write << " flush " << c.fault.flush << " rename "
                         << c.fault.rename << (existing ? " forced" : ""));
            std::string target = path("failed.img");
            if (existing) {
                put("failed.img", marker);
                if (c.command == Command::Compress)
                    put("failed.img.table", marker);
            }
            auto before = folderState(dir);
            int status;
            testing::internal::CaptureStderr();
            {
                FaultyFiles failing;
                failing.failWrite = c.fault.write;
                failing.failFlush = c.fault.flush;
                failing.failRename = c.fault.rename;
                failing.keepFailing = true;
                if (c.command == Command::Compress) {
                    CompressOptions options;
                    options.source = image;
                    options.output = target;
                    options.flag = c.flag;
                    options.jobs = c.jobs;
                    options.force = existing;
                    status = commandCompress(options);
                } else if (c.command == Command::Decompress) {
                    DecompressOptions options;
                    options.source = path("disc.Z2");
                    options.output = target;
                    options.jobs = c.jobs;
                    options.force = existing;
                    status = commandDecompress(options);
                } else {
                    ExtractOptions options;
                    options.source = image;
                    options.output = target;
                    options.force = existing;
                    status = commandExtract(options);
                }
            }
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(status, EXIT_FAILED);
            EXPECT_TRUE(contains(err, c.fault.message)) << err;
            EXPECT_TRUE(
                contains(err, target + (existing ? " is left as it was\n" : " not written\n")))
                << err;
            EXPECT_TRUE(folderState(dir) == before);
            EXPECT_TRUE(temporaries(dir).empty());
            fs::remove(target);
            fs::remove(target + ".table");
        }
    }
}

// A write that fails says the system's reason (a full disk, a file size limit) in the message of
// every command that writes: compress into every form, on one thread or several, decompress
// (the last block first, then the batches) and extract. With the fault-injecting file
// operations, and for real under a file size limit in a child (SIGXFSZ ignored, as a shell's
// trap leaves it for the programs it starts).
TEST_F(CliTool, FailedWriteSaysTheSystemsReason) {
    std::string image = put("disc.iso", cdIsoBytes());
    std::string z2 = path("disc.Z2");
    ASSERT_EQ(run({"compress", image, "-o", z2}).status, 0);
    enum class Command { Compress, Decompress, Extract };
    struct Case {
        Command command;
        const IsoForm* form; // of a compression
        unsigned jobs;
        int write; // the first write that fails
    };
    std::vector<Case> cases;
    for (const IsoForm& form : isoForms())
        if (form.encode)
            for (unsigned jobs : {1u, 4u})
                for (int write : {1, 6})
                    cases.push_back({Command::Compress, &form, jobs, write});
    for (unsigned jobs : {1u, 4u})
        for (int write : {1, 2})
            cases.push_back({Command::Decompress, nullptr, jobs, write});
    for (int write : {1, 3})
        cases.push_back({Command::Extract, nullptr, 1, write});
    auto arguments = [&](const Case& c) {
        std::string target = path("failed.img");
        if (c.command == Command::Compress)
            return std::vector<std::string>{
                "compress", image, "-f", c.form->key, "-j", std::to_string(c.jobs), "-o", target};
        if (c.command == Command::Decompress)
            return std::vector<std::string>{"decompress",           z2,   "-j",
                                            std::to_string(c.jobs), "-o", target};
        return std::vector<std::string>{"extract", image, "-o", target};
    };
    for (const Case& c : cases) {
        for (int error : {ENOSPC, EFBIG}) {
            std::vector<std::string> args = arguments(c);
            SCOPED_TRACE(testing::Message() << args[0] << " " << args[3] << " -j " << c.jobs
                                            << ", write " << c.write << ": " << error);
            int status;
            testing::internal::CaptureStderr();
            {
                FaultyFiles failing;
                failing.failWrite = c.write;
                failing.keepFailing = true;
                failing.failError = error;
                if (c.command == Command::Compress) {
                    CompressOptions options;
                    options.source = image;
                    options.output = args.back();
                    options.flag = c.form->flag;
                    options.jobs = c.jobs;
                    status = commandCompress(options);
                } else if (c.command == Command::Decompress) {
                    DecompressOptions options;
                    options.source = z2;
                    options.output = args.back();
                    options.jobs = c.jobs;
                    status = commandDecompress(options);
                } else {
                    ExtractOptions options;
                    options.source = image;
                    options.output = args.back();
                    status = commandExtract(options);
                }
            }
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(status, EXIT_FAILED);
            EXPECT_TRUE(contains(err, std::string(": ") + std::strerror(error) + "\n")) << err;
            EXPECT_TRUE(contains(err, args.back() + " not written\n")) << err;
            EXPECT_TRUE(temporaries(dir).empty());
        }
    }

    // A limit of 2048 bytes on every file written: each of these writes more.
    for (const Case& c : cases) {
        if (c.write != 1)
            continue;
        std::vector<std::string> args = arguments(c);
        SCOPED_TRACE(testing::Message() << args[0] << " " << args[3] << " -j " << c.jobs);
        std::string line = "ulimit -f 4; trap '' XFSZ; '" SPINDLE_CLI_PROGRAM "'";
        for (const std::string& arg : args)
            line += " '" + arg + "'";
        std::string said = shellOutput(line + " 2>&1; echo \"status $?\"");
        EXPECT_TRUE(contains(said, std::string(": ") + std::strerror(EFBIG) + "\n")) << said;
        EXPECT_TRUE(contains(said, "\nstatus 1\n")) << said;
        EXPECT_FALSE(fs::exists(args.back()));
        EXPECT_TRUE(temporaries(dir).empty());
    }
}

// A container and its table are replaced as a pair: the old table goes aside, the new table
// and then the new container take their names, and the old table goes. At every rename the
// target opens (for the tool and the drive alike: the library's open) as the complete old pair
// or the complete new one; a rename that fails leaves the old pair; what a kill between two
// renames leaves opens as one pair and is settled by the next run.
TEST_F(CliTool, PairIsReplacedWhole) {
    std::string cd = put("cd.iso", cdIsoBytes());
    std::string dvd = put("dvd.iso", dvdIsoBytes());
    std::string pair = path("pair.Z2"), prior = path("pair.Z2.prior");
    ASSERT_EQ(run({"compress", cd, "-o", path("fresh.Z2")}).status, 0);
    std::vector<uint8_t> oldBlocks = readBlocks(dvd), newBlocks = readBlocks(cd);
    auto makeOldPair = [&] { ASSERT_EQ(run({"compress", dvd, "-o", pair, "--force"}).status, 0); };
    auto compressOnto = [&](std::function<void(int)> beforeRename, int failRename) {
        CompressOptions options;
        options.source = cd;
        options.output = pair;
        options.flag = IMGF_Z2;
        options.force = true;
        testing::internal::CaptureStderr();
        int status;
        {
            FaultyFiles failing;
            failing.beforeRename = beforeRename;
            failing.failRename = failRename;
            status = commandCompress(options);
        }
        std::string err = testing::internal::GetCapturedStderr();
        return std::make_pair(status, err);
    };

    // At every instant.
    makeOldPair();
    std::vector<int> seen;
    auto [status, err] = compressOnto(
        [&](int rename) {
            std::vector<uint8_t> now = readBlocks(pair);
            EXPECT_TRUE(now == oldBlocks || now == newBlocks) << "before rename " << rename;
            seen.push_back(rename);
        },
        0);
    EXPECT_EQ(status, EXIT_OK) << err;
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(readBlocks(pair) == newBlocks);
    EXPECT_FALSE(fs::exists(prior));

    // Each rename failing.
    for (int fail : {1, 2, 3}) {
        SCOPED_TRACE(fail);
        makeOldPair();
        auto [failed, message] = compressOnto(nullptr, fail);
        EXPECT_EQ(failed, EXIT_FAILED);
        EXPECT_TRUE(contains(message, "cannot rename ")) << message;
        EXPECT_TRUE(contains(message, pair + " is left as it was\n")) << message;
        EXPECT_TRUE(readBlocks(pair) == oldBlocks);
        EXPECT_FALSE(fs::exists(prior));
        EXPECT_TRUE(temporaries(dir).empty());
    }

    // What a kill leaves: the new table beside the old container with the old table aside
    // (after the second rename), or the new pair with the old table aside (after the third).
    std::vector<uint8_t> oldTable;
    for (bool containerMoved : {false, true}) {
        SCOPED_TRACE(containerMoved ? "killed before removing the old table"
                                    : "killed between the table and the container");
        makeOldPair();
        oldTable = readFileBytes(pair + ".table");
        writeFileBytes(prior, oldTable);
        writeFileBytes(pair + ".table", readFileBytes(path("fresh.Z2.table")));
        if (containerMoved)
            writeFileBytes(pair, readFileBytes(path("fresh.Z2")));
        EXPECT_TRUE(readBlocks(pair) == (containerMoved ? newBlocks : oldBlocks));
        ToolRun info = run({"info", pair});
        EXPECT_EQ(info.status, 0) << info.err;
        ToolRun again = run({"compress", dvd, "-o", pair, "--force"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(readBlocks(pair) == oldBlocks);
        EXPECT_FALSE(fs::exists(prior));
    }
}

// The tool killed outright at each of its renames (strace delivers SIGKILL as the n-th rename
// begins): the target opens as the old pair, and the next run onto it settles what was left.
TEST_F(CliTool, KillAtEachRenameLeavesAPairThatOpens) {
    if (shellOutput("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    std::string cd = put("cd.iso", cdIsoBytes());
    std::string dvd = put("dvd.iso", dvdIsoBytes());
    std::string pair = path("pair.Z2");
    std::vector<uint8_t> oldBlocks = readBlocks(dvd), newBlocks = readBlocks(cd);
    for (int rename : {1, 2, 3}) {
        SCOPED_TRACE(rename);
        ASSERT_EQ(run({"compress", dvd, "-o", pair, "--force"}).status, 0);
        std::string killed =
            shellOutput("strace -f -qq -o /dev/null -e inject=rename:signal=KILL:when=" +
                        std::to_string(rename) + " '" SPINDLE_CLI_PROGRAM "' compress '" + cd +
                        "' -o '" + pair + "' --force -q 2>/dev/null; echo $?");
        EXPECT_NE(killed, "0\n");
        EXPECT_TRUE(readBlocks(pair) == oldBlocks);
        ToolRun again = run({"compress", cd, "-o", pair, "--force"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(readBlocks(pair) == newBlocks);
        EXPECT_FALSE(fs::exists(path("pair.Z2.prior")));
        for (const std::string& name : temporaries(dir))
            fs::remove(dir / name);
    }
}

// Two conversions onto one target place their files one after the other: a rival that arrives
// while the first is between its renames waits for it, and the pair left is the whole pair of
// the one that placed last.
TEST_F(CliTool, ConversionsOntoOneTargetTakeTurns) {
    std::string cd = put("cd.iso", cdIsoBytes());
    std::string dvd = put("dvd.iso", dvdIsoBytes());
    std::string pair = path("pair.Z2");
    ASSERT_EQ(run({"compress", cd, "-o", pair}).status, 0);
    fs::path rivalDir = dir / "rival";
    fs::create_directories(rivalDir);
    pid_t rival = -1;
    CompressOptions options;
    options.source = cd;
    options.output = pair;
    options.flag = IMGF_Z2;
    options.force = true;
    testing::internal::CaptureStderr();
    int status;
    {
        FaultyFiles pausing;
        pausing.beforeRename = [&](int rename) {
            if (rename != 2)
                return;
            rival = startTool(rivalDir, {"compress", dvd, "-o", pair, "--force"});
            // The rival either waits for this run's lock or, without one, runs to its end.
            for (;;) {
                if (contains(readFileText(rivalDir / "tool.err"), "waiting for another program"))
                    break;
                int wait = 0;
                if (waitpid(rival, &wait, WNOHANG) == rival) {
                    ADD_FAILURE() << "the rival placed its files in between";
                    rival = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        status = commandCompress(options);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, EXIT_OK) << err;
    ASSERT_GT(rival, 0);
    ToolRun second = finishTool(rivalDir, rival);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(readBlocks(pair) == readBlocks(dvd));
    EXPECT_TRUE(temporaries(dir).empty());
}

// A signal that ends a run from outside (Ctrl-C, a request to end, a closed terminal or pipe,
// a quit) during a compress or decompress removes the temporary files; a target that was to be
// replaced with --force is left as it was. In-process, with the tool's own signal handlers: the
// run stands at a write in the middle of its copy (the fault-injecting file operations hold it
// there) when the signal arrives, and goes on once it has.
TEST_F(CliTool, SignalsLeaveNoTemporaryAndTheOldTarget) {
    std::string image = put("disc.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", image, "-f", "bz2", "-o", path("disc.BZ2")}).status, 0);
    const std::vector<uint8_t> marker = {1, 2, 3};
    struct Case {
        int signal;
        bool decompress;
    };
    const Case cases[] = {
        {SIGINT, false},  {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false},
        {SIGPIPE, false}, {SIGINT, true},   {SIGTERM, true}, {SIGHUP, true},
    };
    for (const Case& c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "signal " << c.signal << (c.decompress ? " decompress" : " compress")
                         << (existing ? " forced" : ""));
            std::string target = path(c.decompress ? "target.iso" : "target.BZ2");
            if (existing) {
                put(fs::path(target).filename().string(), marker);
                if (!c.decompress)
                    put("target.BZ2.table", marker);
            }
            auto convert = [&](const std::string& to, bool force) {
                if (c.decompress) {
                    DecompressOptions options;
                    options.source = path("disc.BZ2");
                    options.output = to;
                    options.force = force;
                    return commandDecompress(options);
                }
                CompressOptions options;
                options.source = image;
                options.output = to;
                options.flag = IMGF_BZ2;
                options.force = force;
                return commandCompress(options);
            };
            // The writes of a whole run, counted on a run of its own; the signal comes at the
            // middle one, and never before the first block's (the first write is the header).
            int writes = 0;
            {
                testing::internal::CaptureStderr();
                FaultyFiles counting;
                EXPECT_EQ(convert(path("counted"), false), EXIT_OK);
                writes = counting.writes;
                testing::internal::GetCapturedStderr();
                fs::remove(path("counted"));
                fs::remove(path("counted.table"));
            }
            ASSERT_GE(writes, 3);
            auto before = folderState(dir);
            toolInstallStopHandlers();
            int status = -99;
            testing::internal::CaptureStderr();
            {
                FaultyFiles files;
                files.pauseWrite = std::max(2, writes / 2);
                std::thread running([&] { status = convert(target, existing); });
                EXPECT_TRUE(files.awaitPause());
                std::raise(c.signal);
                files.release();
                running.join();
            }
            std::string err = testing::internal::GetCapturedStderr();
            for (int restored : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
                std::signal(restored, SIG_DFL);
            toolStopRequested = 0;
            EXPECT_EQ(status, EXIT_FAILED) << err;
            EXPECT_TRUE(contains(err, std::string("spindle: interrupted: ") +
                                          (c.decompress ? "decompression" : "compression") +
                                          " not finished\n"))
                << err;
            EXPECT_TRUE(folderState(dir) == before);
            EXPECT_TRUE(temporaries(dir).empty());
            fs::remove(target);
            fs::remove(target + ".table");
        }
    }
}

// A run that is killed outright leaves only a temporary name: never a file under the target's
// name (a short plain image would show as a smaller disc), and the old target as it was.
TEST_F(CliTool, KillLeavesOnlyATemporaryName) {
    std::string image = put("big.iso", bigImageBytes());
    ASSERT_EQ(run({"compress", image, "-f", "bz2", "-o", path("big.BZ2")}).status, 0);
    const std::vector<uint8_t> marker = {1, 2, 3};
    for (bool decompress : {false, true}) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(testing::Message() << (decompress ? "decompress" : "compress")
                                            << (existing ? " forced" : ""));
            std::string target = path(decompress ? "target.iso" : "target.BZ2");
            std::vector<std::string> args =
                decompress ? std::vector<std::string>{"decompress", path("big.BZ2"), "-o", target}
                           : std::vector<std::string>{"compress", image, "-f", "bz2",
                                                      "-j",       "1",   "-o", target};
            if (existing) {
                put(fs::path(target).filename().string(), marker);
                args.push_back("--force");
            }
            pid_t pid = startTool(dir, args);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(awaitCopying(dir));
            kill(pid, SIGKILL);
            EXPECT_EQ(finishTool(dir, pid).status, -1);
            if (existing)
                EXPECT_TRUE(readFileBytes(target) == marker);
            else
                EXPECT_FALSE(fs::exists(target));
            EXPECT_FALSE(fs::exists(target + ".table"));
            EXPECT_FALSE(temporaries(dir).empty());
            for (const std::string& name : temporaries(dir))
                fs::remove(dir / name);
            fs::remove(target);
        }
    }
}

// The temporaries of a run that is still under way (here stopped, holding its files) are left
// alone by another run onto the same target; once that run is killed outright, the next run onto
// the target removes them, its table's too, and says so in one line.
TEST_F(CliTool, NextRunRemovesWhatAKilledRunLeft) {
    std::string big = put("big.iso", bigImageBytes());
    std::string small = put("small.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", big, "-f", "bz2", "-o", path("big.BZ2")}).status, 0);
    ASSERT_EQ(run({"compress", small, "-f", "bz2", "-o", path("small.BZ2")}).status, 0);
    struct Case {
        std::vector<std::string> killed; // the run that is stopped, then killed
        std::vector<std::string> next;   // a run onto the same target
        bool tabled;
    };
    const Case cases[] = {
        {{"compress", big, "-f", "bz2", "-j", "1", "-o", path("target.BZ2")},
         {"compress", small, "-f", "bz2", "-o", path("target.BZ2"), "--force"},
         true},
        {{"compress", big, "-f", "cso", "-j", "1", "-o", path("target.cso")},
         {"compress", small, "-f", "cso", "-o", path("target.cso"), "--force"},
         false},
        {{"decompress", path("big.BZ2"), "-o", path("target.iso")},
         {"decompress", path("small.BZ2"), "-o", path("target.iso"), "--force"},
         false},
    };
    fs::path killedDir = dir / "killed";
    fs::create_directories(killedDir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.killed[0] + " " + c.killed.back());
        pid_t pid = startTool(killedDir, c.killed);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(awaitCopying(dir));
        kill(pid, SIGSTOP);
        std::vector<std::string> left = temporaries(dir);
        std::string temporary;
        for (const std::string& name : left)
            if (fs::path(name).extension() != ".lock" && fs::path(name).extension() != ".table")
                temporary = name;
        ASSERT_FALSE(temporary.empty());
        EXPECT_EQ(left.size(), c.tabled ? 3u : 2u);

        ToolRun beside = run(c.next);
        EXPECT_EQ(beside.status, 0) << beside.err;
        EXPECT_FALSE(contains(beside.err, "removed")) << beside.err;
        for (const std::string& name : left)
            EXPECT_TRUE(fs::exists(dir / name)) << name << " of the run under way";

        kill(pid, SIGKILL);
        EXPECT_EQ(finishTool(killedDir, pid).status, -1);
        ToolRun next = run(c.next);
        EXPECT_EQ(next.status, 0) << next.err;
        std::string line = "spindle: removed what a run that did not finish left: " + temporary +
                           (c.tabled ? ", " + temporary + ".table" : "") + " (";
        EXPECT_TRUE(contains(next.err, line)) << next.err;
        EXPECT_EQ(std::count(next.err.begin(), next.err.end(), '\n'), 1) << next.err;
        EXPECT_TRUE(temporaries(dir).empty());
        ToolRun again = run(c.next);
        EXPECT_EQ(again.err, "");
    }
}

// A target (or table) that another program holds, reading it or serving it, is not replaced
// even with --force: refused before anything is written, and also when the hold begins while
// the new image is being written (the finished image is then kept beside it).
TEST_F(CliTool, ForceOntoAHeldTargetFails) {
    std::string image = put("disc.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", image, "-o", path("disc.Z2")}).status, 0);
    ASSERT_EQ(run({"compress", image, "-o", path("old.Z2")}).status, 0);
    put("old.iso", {1, 2, 3});
    struct Case {
        std::string held;
        int lock;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {path("old.Z2"), LOCK_EX, {"compress", image, "-f", "z2", "-o", path("old.Z2")}},
        {path("old.Z2.table"), LOCK_EX, {"compress", image, "-f", "z2", "-o", path("old.Z2")}},
        {path("old.Z2"), LOCK_SH, {"compress", image, "-f", "z2", "-j", "4", "-o", path("old.Z2")}},
        {path("old.iso"), LOCK_EX, {"decompress", path("disc.Z2"), "-o", path("old.iso")}},
        {path("old.iso"), LOCK_SH, {"extract", image, "-o", path("old.iso")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held + (c.lock == LOCK_EX ? " held exclusively" : " held shared"));
        auto before = folderState(dir);
        HeldFile hold(c.held, c.lock);
        ASSERT_GE(hold.fd, 0);
        std::vector<std::string> args = c.args;
        args.push_back("--force");
        ToolRun result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, c.held + " is in use by another program")) << result.err;
        EXPECT_TRUE(folderState(dir) == before);
        EXPECT_TRUE(temporaries(dir).empty());
    }

    // The hold begins after the checks at the start, while the new image is written.
    std::string big = put("big.iso", bigImageBytes());
    for (const std::string& held : {path("old.Z2"), path("old.Z2.table")}) {
        SCOPED_TRACE(held + " held while writing");
        auto before = folderState(dir);
        pid_t pid = startTool(
            dir, {"compress", big, "-f", "bz2", "-j", "8", "-o", path("old.Z2"), "--force"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(awaitCopying(dir));
        ToolRun result;
        {
            HeldFile hold(held, LOCK_SH);
            ASSERT_GE(hold.fd, 0);
            result = finishTool(dir, pid);
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, held + " is in use by another program")) << result.err;
        // The finished image is kept beside the target, which is left as it was.
        auto after = folderState(dir);
        EXPECT_TRUE(after.erase("old.new.Z2") && after.erase("old.new.Z2.table"));
        EXPECT_TRUE(after == before);
        EXPECT_TRUE(temporaries(dir).empty());
        fs::remove(path("old.new.Z2"));
        fs::remove(path("old.new.Z2.table"));
    }
}

// Runs of the tool read one source together: info, hash-like reads (verify), a second
// compression and a decompression run while a compression reads it, and none of them can
// replace the source being read. The drive's exclusive hold keeps the tool out.
TEST_F(CliTool, ToolsShareTheSourceTheyRead) {
    std::string image = put("big.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", image, "-o", path("big.Z2")}).status, 0);
    fs::path otherDir = dir / "second";
    fs::create_directories(otherDir);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text; // in the output, or in the errors when the run fails
    };
    const Case cases[] = {
        {{"info", image}, 0, "volume:   SPINDLE_CD"},
        {{"verify", image, path("big.Z2")}, 0, "hold the same"},
        {{"compress", image, "-f", "z2", "-j", "4", "-o", path("second/again.Z2")}, 0, "blocks of"},
        {{"extract", image, "--first", "16", "--count", "4", "-o", path("second/part.iso")},
         0,
         "4 blocks"},
        {{"decompress", path("big.Z2"), "-o", image, "--force"},
         1,
         image + " is in use by another program"},
    };
    auto sourceBefore = readFileBytes(image);
    // A compression in-process, reading the source as the tool does (shared), holds still at
    // a write in the middle of its copy while the other runs go on: it is under way all along.
    isoSetSharedReads(true);
    int status = -99;
    {
        FaultyFiles files;
        files.pauseWrite = 10;
        std::thread compressing([&] {
            CompressOptions options;
            options.source = image;
            options.output = path("long.BZ2");
            options.flag = IMGF_BZ2;
            status = commandCompress(options);
        });
        EXPECT_TRUE(files.awaitPause());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[0]);
            ToolRun result = runTool(otherDir, c.args);
            EXPECT_EQ(result.status, c.status) << result.err;
            EXPECT_TRUE(contains(c.status == 0 ? result.out : result.err, c.text))
                << result.out << result.err;
        }
        files.release();
        compressing.join();
    }
    isoSetSharedReads(false);
    EXPECT_EQ(status, EXIT_OK);
    EXPECT_TRUE(readFileBytes(image) == sourceBefore);

    // The drive holds its image exclusively: the tool does not open it meanwhile.
    IsoImage* held = isoOpen(image.c_str());
    ASSERT_NE(held, nullptr);
    ToolRun info = run({"info", image});
    EXPECT_EQ(info.status, 1);
    EXPECT_TRUE(contains(info.err, "cannot open " + image)) << info.err;
    isoRelease(held);
}

TEST_F(CliTool, InfoNamesFormGeometryContentAndVolume) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::string cdPath = put("cd.iso", cd);
    std::string dvdPath = put("dvd.iso", dvdIsoBytes());
    std::string raw = put("cd.bin", isoInGeometry(cd, 6));
    ASSERT_EQ(run({"compress", cdPath, "-o", path("cd.Z2")}).status, 0);
    ASSERT_EQ(run({"compress", cdPath, "-f", "bz2", "-o", path("cd.BZ2")}).status, 0);
    writeIsoParts(dir / "set.I00", cd, isoProbeGeometries[0], {300, 300});
    // A block dump of blocks 16 to 20, stored through the library as the drive records one.
    {
        IsoImage* source = isoOpen(cdPath.c_str());
        ASSERT_NE(source, nullptr);
        IsoImage* dump = isoCreate(path("cd.dump").c_str(), IMGF_DUMP);
        ASSERT_NE(dump, nullptr);
        ASSERT_EQ(isoSetGeometry(dump, source->blockofs, source->blocksize, source->blocks), 0);
        uint8_t buffer[ISO_RAW_BUFFER_SIZE];
        for (uint32_t lsn = 16; lsn <= 20; ++lsn) {
            ASSERT_EQ(isoReadBlock(source, lsn, buffer), 0);
            ASSERT_EQ(isoStoreBlock(dump, lsn, buffer), 0);
        }
        isoRelease(dump);
        isoRelease(source);
    }
    uint32_t blocks = uint32_t(cd.size() / 2048);
    std::string geometry2048 =
        "geometry: offset 0, blockofs 24, blocksize 2048, blocks " + std::to_string(blocks) + "\n";
    struct Case {
        std::string image;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {cdPath,
         {"form:     plain\n", geometry2048, "content:  CD\n", "volume:   SPINDLE_CD\n",
          "size:     " + std::to_string(cd.size()) + " bytes on disk, " +
              std::to_string(cd.size()) + " plain (100.0%)\n"}},
        {dvdPath, {"form:     plain\n", "content:  DVD\n", "volume:   SPINDLE_DVD\n"}},
        {raw,
         {"geometry: offset 307200, blockofs 0, blocksize 2448, blocks " + std::to_string(blocks),
          "volume:   SPINDLE_CD\n"}},
        {path("cd.Z2"),
         {"form:     Z V2\n", geometry2048, "volume:   SPINDLE_CD\n",
          "table:    " + std::to_string(blocks) + " of " + std::to_string(blocks) + " entries\n"}},
        {path("cd.BZ2"),
         {"form:     BZ V2\n", "table:    " + std::to_string((blocks + 15) / 16) + " of "}},
        {path("set.I00"), {"form:     multi-part, 2 parts\n", geometry2048}},
        {path("cd.dump"), {"form:     block dump, 5 records\n", geometry2048, "content:  CD\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        ToolRun result = run({"info", c.image});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.out, c.image + "\n")) << result.out;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(contains(result.out, "  " + line)) << result.out;
        // The library's own lines are held back.
        EXPECT_FALSE(contains(result.out, "isoOpen:")) << result.out;
    }
    // Several images at once; those that do not open (a missing file, a folder) fail the
    // command but not the others.
    ToolRun several = run({"info", cdPath, path("missing.iso"), dir.string(), dvdPath});
    EXPECT_EQ(several.status, 1);
    EXPECT_TRUE(contains(several.out, "SPINDLE_CD") && contains(several.out, "SPINDLE_DVD"));
    EXPECT_TRUE(contains(several.err, "cannot open " + path("missing.iso") + ": no such file\n"));
    EXPECT_TRUE(contains(several.err, "cannot open " + dir.string() + ": it is a folder\n"))
        << several.err;
}

// The library's own lines: shown on standard error with --verbose only; a failure is one line
// with the library's reason.
TEST_F(CliTool, LibraryLinesOnlyWhereTheyHelp) {
    std::string image = put("cd.iso", cdIsoBytes());
    for (const auto& args : std::vector<std::vector<std::string>>{{"--verbose", "info", image},
                                                                  {"info", image, "-v"}}) {
        ToolRun verbose = run(args);
        EXPECT_EQ(verbose.status, 0);
        EXPECT_TRUE(contains(verbose.err, "isoOpen: " + image + " ok\n")) << verbose.err;
        EXPECT_FALSE(contains(verbose.out, "isoOpen:")) << verbose.out;
    }

    ASSERT_EQ(run({"compress", image, "-o", path("cd.Z2")}).status, 0);
    fs::remove(path("cd.Z2.table"));
    ToolRun missing = run({"info", path("cd.Z2")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "spindle: cannot open " + path("cd.Z2") + ": " + path("cd.Z2.table") +
                               ": no such file\n");
    EXPECT_TRUE(missing.out.empty()) << missing.out;
}

TEST_F(CliTool, VerifyComparesStoredBytesAcrossForms) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::string image = put("cd.iso", cd);
    ASSERT_EQ(run({"compress", image, "-f", "bz2", "-o", path("cd.BZ2")}).status, 0);
    std::string raw = put("cd.bin", isoInGeometry(cd, 2));
    std::vector<uint8_t> changed = cd;
    changed[100 * 2048 + 5] ^= 0x5A;
    std::string other = put("changed.iso", changed);
    std::string shorter = put("short.iso", firstBlocks(cd, 100));
    uint32_t blocks = uint32_t(cd.size() / 2048);

    struct Case {
        std::string a, b; // b empty: A alone
        int status;
        std::string line;
    };
    std::string whole = "every one of its " + std::to_string(blocks) + " blocks reads and decodes";
    const Case cases[] = {
        {image, path("cd.BZ2"), 0, "hold the same " + std::to_string(blocks) + " blocks\n"},
        // One image, or the same file twice: every block read and checked.
        {path("cd.BZ2"), "", 0, path("cd.BZ2") + ": " + whole},
        {image, image, 0, image + ": " + whole},
        // Blocks of another size: the user data both store matches, the rest was not compared.
        {raw, path("cd.BZ2"), 1,
         "hold the same bytes 24 to 2071 of each of their " + std::to_string(blocks) +
             " blocks, but " + raw +
             " stores bytes 0 to 23 and 2072 to 2351 of each sector, which " + path("cd.BZ2") +
             " does not: not every byte is in both"},
        {path("cd.BZ2"), other, 1,
         "differ at block 100, byte 29 of the sector (byte 204805 of the plain image): "},
        {raw, other, 1,
         "differ at block 100, byte 29 of the sector (byte 235229 of the first plain image, 204805 "
         "of the second): "},
        {image, shorter, 1,
         image + " has " + std::to_string(blocks) + " blocks, " + shorter + " has 100\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " " + c.b);
        std::vector<std::string> args = {"verify", c.a};
        if (!c.b.empty())
            args.push_back(c.b);
        ToolRun result = run(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(contains(result.out, c.line)) << result.out;
    }
    // Asked only about the bytes both store, such images match.
    ToolRun common = run({"verify", "--common-bytes", raw, path("cd.BZ2")});
    EXPECT_EQ(common.status, 0) << common.out;
    EXPECT_TRUE(contains(common.out, "comparing bytes 24 to 2071 of each sector"));
    EXPECT_TRUE(contains(common.out, "hold the same bytes 24 to 2071 of each of their " +
                                         std::to_string(blocks) + " blocks\n"))
        << common.out;
    // An image that does not open (its table gone) fails, also named twice.
    ASSERT_EQ(run({"compress", image, "-o", path("cd.Z2")}).status, 0);
    fs::remove(path("cd.Z2.table"));
    for (int names : {1, 2}) {
        std::vector<std::string> args = {"verify", path("cd.Z2")};
        if (names == 2)
            args.push_back(path("cd.Z2"));
        ToolRun result = run(args);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_TRUE(contains(result.err, "cannot open " + path("cd.Z2"))) << result.err;
    }
}

TEST_F(CliTool, ExtractWritesUserDataOrStoredBytes) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::vector<uint8_t> rawBytes = isoInGeometry(cd, 2);
    std::string raw = put("cd.bin", rawBytes);
    ASSERT_EQ(run({"compress", raw, "-f", "bz2", "-o", path("cd.BZ2")}).status, 0);
    uint32_t blocks = uint32_t(cd.size() / 2048);

    ToolRun some = run({"extract", raw, "-o", path("some.iso"), "--first", "16", "--count", "4"});
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_TRUE(readFileBytes(path("some.iso")) ==
                std::vector<uint8_t>(cd.begin() + 16 * 2048, cd.begin() + 20 * 2048));

    ASSERT_EQ(run({"extract", path("cd.BZ2"), "-o", path("all.iso")}).status, 0);
    EXPECT_TRUE(readFileBytes(path("all.iso")) == cd);

    ASSERT_EQ(run({"extract", raw, "-o", path("tail.bin"), "--first", std::to_string(blocks - 2),
                   "--stored"})
                  .status,
              0);
    EXPECT_TRUE(readFileBytes(path("tail.bin")) ==
                std::vector<uint8_t>(rawBytes.end() - 2 * 2352, rawBytes.end()));

    for (const auto& range : std::vector<std::vector<std::string>>{
             {"--first", std::to_string(blocks + 1)},
             {"--first", std::to_string(blocks - 1), "--count", "2"}}) {
        std::vector<std::string> args = {"extract", raw, "-o", path("bad.iso")};
        args.insert(args.end(), range.begin(), range.end());
        ToolRun result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, " has " + std::to_string(blocks) + " blocks"))
            << result.err;
        EXPECT_FALSE(fs::exists(path("bad.iso")));
    }
}
// compress and decompress take several images: each is converted in turn, one result line per
// image, and one that fails fails the run but not the others. -o names one target only.
// --quiet drops the result lines, never the errors.
TEST_F(CliTool, SeveralImagesInOneRun) {
    std::vector<uint8_t> cd = cdIsoBytes(), dvd = dvdIsoBytes();
    std::string a = put("a.iso", cd), b = put("b.iso", dvd);
    std::string missing = path("missing.iso");
    ToolRun compressed = run({"compress", a, missing, b});
    EXPECT_EQ(compressed.status, 1);
    EXPECT_TRUE(contains(compressed.err, "cannot open " + missing + ": no such file\n"))
        << compressed.err;
    EXPECT_TRUE(contains(compressed.out, a + ".Z2: ") && contains(compressed.out, b + ".Z2: "))
        << compressed.out;
    EXPECT_EQ(std::count(compressed.out.begin(), compressed.out.end(), '\n'), 2);

    fs::remove(a);
    fs::remove(b);
    ToolRun expanded = run({"decompress", a + ".Z2", b + ".Z2"});
    EXPECT_EQ(expanded.status, 0) << expanded.err;
    EXPECT_EQ(std::count(expanded.out.begin(), expanded.out.end(), '\n'), 2) << expanded.out;
    EXPECT_TRUE(readFileBytes(a) == cd);
    EXPECT_TRUE(readFileBytes(b) == dvd);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"compress", a, b, "-o", path("one.Z2")},
          std::vector<std::string>{"decompress", a + ".Z2", b + ".Z2", "-o", path("one.iso")}}) {
        SCOPED_TRACE(args[0]);
        ToolRun refused = run(args);
        EXPECT_EQ(refused.status, 2);
        EXPECT_TRUE(contains(refused.err, "-o names the target of one image")) << refused.err;
        EXPECT_FALSE(fs::exists(path("one.Z2")) || fs::exists(path("one.iso")));
    }

    for (const char* quiet : {"--quiet", "-q"}) {
        SCOPED_TRACE(quiet);
        ToolRun silent = run({"compress", a, missing, "-f", "bz2", "--force", quiet});
        EXPECT_EQ(silent.status, 1);
        EXPECT_TRUE(silent.out.empty()) << silent.out;
        EXPECT_TRUE(contains(silent.err, "cannot open " + missing)) << silent.err;
        EXPECT_TRUE(fs::exists(a + ".BZ2"));
    }
}

// Runs the tool with its standard error on a new terminal; returns what the terminal showed.
// A terminal `columns` wide, or of no known width with 0.
std::string runOnTerminal(const fs::path& dir, const std::vector<std::string>& args, int* status,
                          unsigned short columns = 0) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return "no terminal";
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = columns ? 24 : 0;
    ioctl(master, TIOCSWINSZ, &size);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string outPath = (dir / "tool.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    std::vector<std::string> argv0 = {SPINDLE_CLI_PROGRAM};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv0)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawn(&pid, SPINDLE_CLI_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    std::string shown;
    bool ended = spawned != 0;
    *status = -1;
    for (;;) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(master, buffer, sizeof buffer)) > 0)
            shown.append(buffer, size_t(got));
        if (ended)
            break;
        int wait = 0;
        if (waitpid(pid, &wait, WNOHANG) == pid) {
            *status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
            ended = true;
            continue; // read what is left
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(slave);
    close(master);
    return shown;
}

// The progress line shows on a terminal only: the image's name, the share done, the speed and
// the times; nothing with --quiet, nothing when standard error is a file.
TEST_F(CliTool, ProgressLineOnlyOnATerminal) {
    std::string image = put("big.iso", bigImageBytes());
    struct Case {
        std::vector<std::string> extra;
        bool shown;
    };
    const Case cases[] = {{{}, true}, {{"--quiet"}, false}, {{"-q"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "" : c.extra[0]);
        std::vector<std::string> args = {"compress", image,        "-j",     "2",
                                         "-o",       path("p.Z2"), "--force"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        int status;
        std::string shown = runOnTerminal(dir, args, &status);
        EXPECT_EQ(status, 0) << shown;
        for (const char* part : {"\rp.Z2: ", "%, ", " MiB/s, ", " elapsed, ", " left", "100%"})
            EXPECT_EQ(contains(shown, part), c.shown) << part << ": " << shown;
    }
    ToolRun toFile = run({"compress", image, "-j", "2", "-o", path("p.Z2"), "--force"});
    EXPECT_EQ(toFile.status, 0);
    EXPECT_FALSE(contains(toFile.err, "\r")) << toFile.err;
}

// On a narrow terminal every state of the line fits in one row (the name shortened in its
// middle), and the time left shows only with the rate it comes from.
TEST_F(CliTool, ProgressLineFitsTheTerminal) {
    std::string name = "a-rather-long-name-for-an-image-that-would-wrap.Z2";
    std::string image = put("big.iso", bigImageBytes());
    for (unsigned short columns : {40, 60}) {
        SCOPED_TRACE(columns);
        int status;
        std::string shown = runOnTerminal(
            dir, {"compress", image, "-j", "2", "-o", path(name), "--force"}, &status, columns);
        EXPECT_EQ(status, 0) << shown;
        size_t lines = 0;
        for (size_t at = shown.find('\r'); at != std::string::npos;) {
            size_t next = shown.find_first_of("\r\n", at + 1);
            std::string line =
                shown.substr(at + 1, next == std::string::npos ? next : next - at - 1);
            at = next != std::string::npos && shown[next] == '\r' ? next : std::string::npos;
            // Trailing blanks only clear what the line before left.
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            if (line.empty())
                continue;
            ++lines;
            EXPECT_LT(line.size(), size_t(columns)) << line;
            if (contains(line, " left")) {
                EXPECT_TRUE(contains(line, " MiB/s")) << line;
            }
            EXPECT_TRUE(contains(line, "...")) << line;
        }
        EXPECT_GT(lines, 0u) << shown;
    }
}

// Runs the tool with its standard output going to `outPath`; its status and standard error.
ToolRun runWithOutput(const fs::path& dir, const std::string& outPath,
                      const std::vector<std::string>& args) {
    pid_t pid = startSpindle(outPath, (dir / "tool.err").string(), args);
    if (pid < 0)
        return {-1, "", "spawn failed"};
    int wait = 0;
    waitpid(pid, &wait, 0);
    return {WIFEXITED(wait) ? WEXITSTATUS(wait) : -1, "", readFileText(dir / "tool.err")};
}

// A command whose results cannot be written to standard output (a device that is always full)
// fails with the system's reason, whether the write fails at once or at the final flush.
TEST_F(CliTool, StandardOutputThatCannotBeWrittenFails) {
    std::string image = put("cd.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", image, "-o", path("cd.Z2")}).status, 0);
    const std::vector<std::vector<std::string>> cases = {
        {"hash", image},
        {"hash", "--json", image},
        {"info", image},
        {"info", "--json", image, path("cd.Z2")},
        {"toc", image},
        {"toc", "--json", image},
        {"verify", image, path("cd.Z2")},
        {"verify", path("cd.Z2")},
        {"read", image, "16", "--count", "300"},
        {"decompress", path("cd.Z2"), "-o", "-"},
        {"extract", image, "-o", "-"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ToolRun result = runWithOutput(dir, "/dev/full", args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "standard output: No space left on device")) << result.err;
    }
}

// A reader that closes its end of the pipe early (`| head -c 10`) ends the command quietly
// with status 0, as the README says.
TEST_F(CliTool, ClosedPipeEndsTheCommandQuietly) {
    std::string image = put("big.iso", bigImageBytes());
    ASSERT_EQ(run({"compress", image, "-o", path("big.Z2")}).status, 0);
    const std::vector<std::string> cases = {
        "read '" + image + "' 0 --count 12000",
        "decompress '" + path("big.Z2") + "' -o -",
        "extract '" + image + "' -o -",
    };
    for (const std::string& command : cases) {
        SCOPED_TRACE(command);
        std::string err = path("pipe.err");
        std::string status =
            shellOutput("bash -c \"set -o pipefail; '" SPINDLE_CLI_PROGRAM "' " + command + " 2>'" +
                        err + "' | head -c 10 >/dev/null; echo \\$?\"");
        EXPECT_EQ(status, "0\n");
        EXPECT_EQ(readFileText(err), "");
    }
}

// Under a file size limit a write fails with EFBIG instead of the signal ending the run: the
// usual clean-up removes the temporary files.
TEST_F(CliTool, FileSizeLimitFailsTheWriteAndLeavesNoTemporary) {
    std::string image = put("big.iso", bigImageBytes());
    ASSERT_EQ(run({"compress", image, "-o", path("big.Z2")}).status, 0);
    fs::create_directories(dir / "out");
    const std::vector<std::string> cases = {
        "compress '" + image + "' -f z2 -j 4 -o '" + path("out/t.Z2") + "'",
        "compress '" + image + "' -f bz2 -j 1 -o '" + path("out/t.BZ2") + "'",
        "decompress '" + path("big.Z2") + "' -j 4 -o '" + path("out/t.iso") + "'",
        "extract '" + image + "' -o '" + path("out/t.iso") + "'",
    };
    for (const std::string& command : cases) {
        SCOPED_TRACE(command);
        std::string err = path("limit.err");
        std::string status = shellOutput("bash -c \"ulimit -f 2048; '" SPINDLE_CLI_PROGRAM "' " +
                                         command + " 2>'" + err + "'; echo \\$?\"");
        EXPECT_EQ(status, "1\n") << readFileText(err);
        EXPECT_TRUE(contains(readFileText(err), " not written\n")) << readFileText(err);
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
}

// `-o -` writes the plain image or the blocks to standard output; a compression, which needs a
// file and its table, refuses it.
TEST_F(CliTool, DashIsStandardOutput) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::string image = put("cd.iso", cd);
    ASSERT_EQ(run({"compress", image, "-f", "bz2", "-o", path("cd.BZ2")}).status, 0);
    for (const char* jobs : {"1", "4"}) {
        ToolRun expanded = run({"decompress", path("cd.BZ2"), "-j", jobs, "-o", "-"});
        EXPECT_EQ(expanded.status, 0) << expanded.err;
        EXPECT_TRUE(std::vector<uint8_t>(expanded.out.begin(), expanded.out.end()) == cd);
    }
    ToolRun some = run({"extract", path("cd.BZ2"), "-o", "-", "--first", "16", "--count", "2"});
    EXPECT_EQ(some.status, 0) << some.err;
    EXPECT_TRUE(std::vector<uint8_t>(some.out.begin(), some.out.end()) ==
                std::vector<uint8_t>(cd.begin() + 16 * 2048, cd.begin() + 18 * 2048));
    ToolRun read = run({"read", image, "16", "-o", "-"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out.size(), 2048u);
    ToolRun refused = run({"compress", image, "-o", "-"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.err, "-o - (standard output) is not possible")) << refused.err;
    EXPECT_FALSE(fs::exists(dir / "-") || fs::exists(fs::current_path() / "-"));
}

// What a user who gets something wrong is told: the thing that is wrong, in the user's terms,
// never a wrapped number or a range of the option parser's.
TEST_F(CliTool, MessagesSayWhatIsWrong) {
    std::vector<uint8_t> cd = cdIsoBytes();
    std::string image = put("cd.iso", cd);
    std::string blocks = std::to_string(cd.size() / 2048);
    fs::create_directories(dir / "folder");
    std::string folder = path("folder");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"extract", image, "-o", path("x.iso"), "--first", "20000"},
         1,
         image + " has " + blocks + " blocks (0 to " + std::to_string(cd.size() / 2048 - 1) +
             "): --first 20000 lies past its end\n"},
        {{"extract", image, "-o", path("x.iso"), "--first", "100", "--count", "20000"},
         1,
         image + " has " + blocks + " blocks: from block 100 on there are " +
             std::to_string(cd.size() / 2048 - 100) + ", not 20000\n"},
        {{"extract", image, "-o", path("x.iso"), "--count", "-1"},
         2,
         "--count: must be a whole number of blocks"},
        {{"extract", image, "-o", path("x.iso"), "--first", "-5"},
         2,
         "--first: must be a whole number of blocks"},
        {{"bogus", image},
         2,
         "bogus is not a command; the commands are info, compress, decompress, verify, "
         "extract, read, toc, hash"},
        {{"-v", "bogus"}, 2, "bogus is not a command"},
        {{"extract", image, "-o", folder, "--force"}, 1, folder + " is a folder"},
        {{"compress", image, "-o", "/nonexistent/dir/x.bz2"},
         1,
         "cannot create a temporary file beside /nonexistent/dir/x.bz2: no such folder "
         "/nonexistent/dir\n"},
        {{"compress", image, "-o", path("cd.iso/x.Z2")},
         1,
         "cannot create a temporary file beside " + path("cd.iso/x.Z2") + ": " + image +
             " is not a folder\n"},
        {{"read", image, "0", "-o", path("r.bin")}, 2, "-o"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ToolRun result = run(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_FALSE(contains(result.err, "18446744073709")) << result.err;
        EXPECT_FALSE(fs::exists(path("x.iso")));
    }
}

// A compressed source's own suffix gives way to the target's: a.iso.zso becomes a.iso.cso, not
// a.iso.zso.cso; a source named otherwise keeps its name before the new suffix.
TEST_F(CliTool, CompressReplacesACompressedSourcesSuffix) {
    std::string image = put("a.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", image, "-f", "zso"}).status, 0);
    ASSERT_EQ(run({"compress", image, "-f", "z2", "-o", path("b.img")}).status, 0);
    struct Case {
        std::string source;
        const char* format;
        std::string target;
    };
    const Case cases[] = {
        {path("a.iso.zso"), "cso", path("a.iso.cso")},
        {path("a.iso.zso"), "bz2", path("a.iso.BZ2")},
        {path("b.img"), "cso", path("b.img.cso")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.format);
        ToolRun result = run({"compress", c.source, "-f", c.format});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(fs::exists(c.target));
        EXPECT_TRUE(readBlocks(c.target) == readBlocks(image));
    }
}
} // namespace
