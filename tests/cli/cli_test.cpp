// The `spindle` command-line tool: its commands run as the built program does, on images made
// from the genisoimage and xorriso fixtures, and in-process where a write has to fail or a stop
// has to arrive at a known point.
#include "cli/tool.h"

#include "platform/file.h"
#include "spindle/iso/image.h"
#include "tests/support/faulty_files.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"
#include "tests/support/zv1_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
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
    std::string outPath = (dir / "tool.out").string(), errPath = (dir / "tool.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> argv0 = {SPINDLE_CLI_PROGRAM};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv0)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawn(&pid, SPINDLE_CLI_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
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

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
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

TEST(CliNames, DefaultTargetNames) {
    EXPECT_EQ(compressTargetName("disc.iso", IMGF_Z2), "disc.iso.Z2");
    EXPECT_EQ(compressTargetName("disc.iso.Z2", IMGF_BZ2), "disc.iso.Z2.BZ2");
    struct Case {
        const char* source;
        uint32_t flags;
        const char* target; // "" when the source gets no default target
    };
    const Case cases[] = {
        {"disc.iso.Z", IMGF_Z, "disc.iso"},
        {"disc.iso.Z2", IMGF_Z2, "disc.iso"},
        {"disc.iso.BZ2", IMGF_BZ2, "disc.iso"},
        {"disc.bin", IMGF_BZ2, "disc"},
        {"abcd", IMGF_BZ2, ""},
        {"abcde", IMGF_BZ2, "a"},
        {"disc.iso", 0, ""},
        {"disc.dump", IMGF_DUMP, ""},
        {"disc.I00", IMGF_MULTI, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decompressTargetName(c.source, c.flags), c.target) << c.source;
}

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
                ToolRun compressed =
                    run({"compress", image, "--format", format, "--jobs", jobs, "-o", packed});
                ASSERT_EQ(compressed.status, 0) << compressed.err;
                std::string back = path(std::string(source.name) + ".back" + format + jobs);
                ToolRun expanded = run({"decompress", packed, "-o", back});
                ASSERT_EQ(expanded.status, 0) << expanded.err;
                EXPECT_TRUE(readFileBytes(back) == expected);
            }
        }
    }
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
        {"compress", "x.iso", "--format", "gz"},
        {"compress", "x.iso", "--jobs", "0"},
        {"verify", "a.iso"},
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
// ends the conversion with the block named, and the target's files removed.
TEST_F(CliTool, FailedReadRemovesTheTarget) {
    std::string image = put("disc.iso", cdIsoBytes());
    std::string z2 = path("disc.iso.Z2");
    ASSERT_EQ(run({"compress", image}).status, 0);
    fs::resize_file(z2 + ".table", 300 * 4);

    ToolRun info = run({"info", z2});
    EXPECT_EQ(info.status, 0);
    EXPECT_TRUE(contains(info.out, "table:    300 of ")) << info.out;
    EXPECT_TRUE(contains(info.out, ", incomplete")) << info.out;

    ToolRun expanded = run({"decompress", z2, "-o", path("back.iso")});
    EXPECT_EQ(expanded.status, 1);
    EXPECT_TRUE(contains(expanded.err, "cannot read block 300 of " + z2)) << expanded.err;
    EXPECT_TRUE(contains(expanded.err, "removed the incomplete " + path("back.iso")));
    EXPECT_FALSE(fs::exists(path("back.iso")));

    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        std::string target = path(std::string("again.") + jobs + ".BZ2");
        ToolRun again = run({"compress", z2, "-f", "bz2", "-j", jobs, "-o", target});
        EXPECT_EQ(again.status, 1);
        EXPECT_TRUE(contains(again.err, "cannot read block 300")) << again.err;
        EXPECT_TRUE(
            contains(again.err, "removed the incomplete " + target + " and " + target + ".table"))
            << again.err;
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(target + ".table"));
    }
}

// A store that fails, in the header or among the blocks, on one thread or several, leaves
// neither the target nor its table behind.
TEST_F(CliTool, FailedWriteRemovesTargetAndTable) {
    std::string image = put("disc.iso", cdIsoBytes());
    for (uint32_t flag : {IMGF_Z2, IMGF_BZ2}) {
        for (unsigned jobs : {1u, 4u}) {
            for (int after : {2, 40}) {
                SCOPED_TRACE(testing::Message()
                             << "flag " << flag << " jobs " << jobs << " writes " << after);
                CompressOptions options;
                options.source = image;
                options.output = path("failed.img");
                options.flag = flag;
                options.jobs = jobs;
                int status;
                testing::internal::CaptureStderr();
                {
                    // The first `after` writes succeed, every later one fails.
                    FaultyFiles failing;
                    failing.failWrite = after + 1;
                    failing.keepFailing = true;
                    status = commandCompress(options);
                }
                std::string err = testing::internal::GetCapturedStderr();
                EXPECT_EQ(status, EXIT_FAILED);
                EXPECT_TRUE(contains(err, after == 2 ? "cannot set the geometry of "
                                                     : "cannot store block "))
                    << err;
                EXPECT_TRUE(contains(err, "removed the incomplete " + options.output + " and "))
                    << err;
                EXPECT_FALSE(fs::exists(options.output));
                EXPECT_FALSE(fs::exists(options.output + ".table"));
            }
        }
    }
}

// A stop request (SIGINT, SIGTERM) ends a conversion at the next block and removes its files.
TEST_F(CliTool, StopRemovesTheTarget) {
    std::string image = put("disc.iso", cdIsoBytes());
    ASSERT_EQ(run({"compress", image}).status, 0);
    for (unsigned jobs : {1u, 4u}) {
        CompressOptions options;
        options.source = image;
        options.output = path("stopped.BZ2");
        options.flag = IMGF_BZ2;
        options.jobs = jobs;
        toolStopRequested = 1;
        EXPECT_EQ(commandCompress(options), EXIT_FAILED);
        DecompressOptions expand;
        expand.source = path("disc.iso.Z2");
        expand.output = path("stopped.iso");
        EXPECT_EQ(commandDecompress(expand), EXIT_FAILED);
        toolStopRequested = 0;
        EXPECT_FALSE(fs::exists(options.output));
        EXPECT_FALSE(fs::exists(options.output + ".table"));
        EXPECT_FALSE(fs::exists(expand.output));
    }
}

// The same through a real SIGINT to the running program, once it has created its target.
TEST_F(CliTool, InterruptRemovesTheTarget) {
    std::vector<uint8_t> big = cdIsoBytes();
    uint32_t seed = 1;
    while (big.size() < 24u << 20) {
        seed = seed * 1103515245 + 12345;
        big.push_back(uint8_t(seed >> 16));
    }
    std::string image = put("big.iso", big);
    std::string target = image + ".BZ2";
    pid_t pid = startTool(dir, {"compress", image, "-f", "bz2", "-j", "1"});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && !fs::exists(target); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGINT);
    ToolRun result = finishTool(dir, pid);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "spindle: interrupted: compression not finished\n"))
        << result.err;
    EXPECT_TRUE(
        contains(result.err, "removed the incomplete " + target + " and " + target + ".table\n"))
        << result.err;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".table"));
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

// Held-back library lines: shown with --verbose, and shown under an error they explain.
TEST_F(CliTool, LibraryLinesOnlyWhereTheyHelp) {
    std::string image = put("cd.iso", cdIsoBytes());
    for (const auto& args : std::vector<std::vector<std::string>>{{"--verbose", "info", image},
                                                                  {"info", image, "-v"}}) {
        ToolRun verbose = run(args);
        EXPECT_EQ(verbose.status, 0);
        EXPECT_TRUE(contains(verbose.out, "isoOpen: " + image + " ok\n")) << verbose.out;
    }

    ASSERT_EQ(run({"compress", image, "-o", path("cd.Z2")}).status, 0);
    fs::remove(path("cd.Z2.table"));
    ToolRun missing = run({"info", path("cd.Z2")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "spindle: cannot open " + path("cd.Z2") +
                                          "\n    Error loading " + path("cd.Z2.table") + "\n"))
        << missing.err;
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
        std::string a, b;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {image, path("cd.BZ2"), 0, "hold the same " + std::to_string(blocks) + " blocks\n"},
        {raw, path("cd.BZ2"), 0, "comparing bytes 24 to 2071 of each sector"},
        {image, image, 0, "are the same file\n"},
        {path("cd.BZ2"), other, 1, "differ at block 100, byte 29 of the sector: "},
        {image, shorter, 1,
         image + " has " + std::to_string(blocks) + " blocks, " + shorter + " has 100\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " " + c.b);
        ToolRun result = run({"verify", c.a, c.b});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(contains(result.out, c.line)) << result.out;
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
        EXPECT_TRUE(contains(result.err, "cannot extract")) << result.err;
        EXPECT_FALSE(fs::exists(path("bad.iso")));
    }
}
} // namespace
