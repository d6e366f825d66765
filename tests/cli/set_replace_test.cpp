// Replacing what the tool writes while others use it: a dump set over an older set opens as the
// old set whole or the new one at every instant, whatever rename fails or wherever a kill lands,
// and leaves none of the old set's files; what a killed run leaves goes with the next run that
// writes in the folder, but never a file a live run holds or one changed since; a finished image
// whose target another program holds at the end is waited for and then kept beside it, never
// thrown away.
#include "cli/tool.h"

#include "platform/file.h"
#include "spindle/image/forms.h"
#include "spindle/image/image.h"
#include "tests/cli/tool_run.h"
#include "tests/support/faulty_files.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr uint32_t RAW_SECTOR = 2352;

std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The files in `folder` and their bytes.
std::map<std::string, std::vector<uint8_t>> folderBytes(const fs::path& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : filesIn(folder))
        files[name] = readFileBytes(folder / name);
    return files;
}

// Every block of the image at `path` as the library reads it; empty when it does not open.
std::vector<uint8_t> discBytes(const fs::path& path) {
    std::vector<uint8_t> out;
    IsoImage* image = isoOpen(path.string().c_str());
    if (!image)
        return out;
    uint8_t buffer[ISO_RAW_BUFFER_SIZE];
    for (uint32_t lsn = 0; lsn < image->blocks; ++lsn) {
        if (isoReadBlock(image, lsn, buffer) != 0) {
            out.clear();
            break;
        }
        out.insert(out.end(), buffer + image->blockofs,
                   buffer + image->blockofs + image->blocksize);
    }
    isoRelease(image);
    return out;
}

// A set of `tracks` audio tracks, "STEM (Track N).bin" and "STEM.cue", in `folder`; `seed` makes
// its samples its own.
void writeSet(const fs::path& folder, const std::string& stem, int tracks, uint32_t seed,
              uint32_t sectors = 20) {
    fs::create_directories(folder);
    std::string sheet;
    for (int n = 1; n <= tracks; ++n) {
        std::string name = stem + " (Track " + std::to_string(n) + ").bin";
        std::vector<uint8_t> samples((sectors + n) * RAW_SECTOR);
        for (uint8_t& byte : samples) {
            seed = seed * 1103515245 + 12345;
            byte = uint8_t(seed >> 16);
        }
        writeFileBytes(folder / name, samples);
        sheet += "FILE \"" + name + "\" BINARY\r\n  TRACK 0" + std::to_string(n) +
                 " AUDIO\r\n    INDEX 01 00:00:00\r\n";
    }
    writeFileBytes(folder / (stem + ".cue"), std::vector<uint8_t>(sheet.begin(), sheet.end()));
}

// The old sets a new set of three tracks "d" replaces.
struct OldSet {
    const char* what;
    std::function<void(const fs::path&)> make;
};
const OldSet oldSets[] = {
    {"none", [](const fs::path&) {}},
    {"four tracks", [](const fs::path& folder) { writeSet(folder, "d", 4, 7); }},
    {"two tracks", [](const fs::path& folder) { writeSet(folder, "d", 2, 9); }},
    {"one file of other names",
     [](const fs::path& folder) {
         writeSet(folder, "other", 1, 11);
         fs::rename(folder / "other.cue", folder / "d.cue");
     }},
    {"a sheet that does not read",
     [](const fs::path& folder) {
         writeFileBytes(folder / "d.cue", {1, 2, 3});
     }},
};

// The names of the new set, and of the old set's files that must go.
const std::set<std::string> newNames = {"d (Track 1).bin", "d (Track 2).bin", "d (Track 3).bin",
                                        "d.cue"};

class SetReplacement : public testing::Test {
  protected:
    void TearDown() override { isoSetSharedReads(false); }
    fs::path dir = testScratchDir();
    fs::path source = dir / "new" / "d.cue";
    fs::path target = dir / "ri" / "d.cue";
    std::vector<uint8_t> newBytes;
    void SetUp() override {
        isoSetSharedReads(true); // as the tool reads its sources
        writeSet(source.parent_path(), "d", 3, 1);
        newBytes = discBytes(source);
        ASSERT_FALSE(newBytes.empty());
    }
    // Replaces ri/ with the old set; its disc bytes (empty when there is none).
    std::vector<uint8_t> makeOld(const OldSet& old) {
        fs::remove_all(target.parent_path());
        fs::create_directories(target.parent_path());
        old.make(target.parent_path());
        return discBytes(target);
    }
    int decompress(std::string* err) {
        DecompressOptions options;
        options.source = source.string();
        options.output = target.string();
        options.force = true;
        testing::internal::CaptureStderr();
        int status = commandDecompress(options);
        *err = testing::internal::GetCapturedStderr();
        return status;
    }
    // The set in place is the new one, and nothing else is beside it.
    void expectNewSet() {
        EXPECT_EQ(filesIn(target.parent_path()), newNames);
        EXPECT_TRUE(discBytes(target) == newBytes);
        for (const std::string& name : newNames) {
            if (name != "d.cue") {
                EXPECT_TRUE(readFileBytes(target.parent_path() / name) ==
                            readFileBytes(source.parent_path() / name))
                    << name;
            }
        }
    }
};
} // namespace

// Before each rename, the sheet opens as the old set whole or the new one (or is absent when
// there was none); at the end only the new set's files stand there.
TEST_F(SetReplacement, EveryInstantOpensAsOneSet) {
    for (const OldSet& old : oldSets) {
        SCOPED_TRACE(old.what);
        std::vector<uint8_t> oldBytes = makeOld(old);
        int renames = 0;
        std::string err;
        int status;
        {
            FaultyFiles watching;
            watching.beforeRename = [&](int rename) {
                std::vector<uint8_t> now = discBytes(target);
                EXPECT_TRUE(now == newBytes || now == oldBytes) << "before rename " << rename;
                renames = rename;
            };
            status = decompress(&err);
        }
        EXPECT_EQ(status, EXIT_OK) << err;
        EXPECT_GE(renames, 4);
        expectNewSet();
    }
}

// A rename that fails, at each step: the sheet opens as the old set or the new one, and the next
// run onto it ends with the new set alone, no temporary left.
TEST_F(SetReplacement, FailedRenameLeavesASetThatOpens) {
    const OldSet& old = oldSets[1];
    for (int fail = 1; fail <= 5; ++fail) {
        SCOPED_TRACE(fail);
        std::vector<uint8_t> oldBytes = makeOld(old);
        std::string err;
        int status;
        {
            FaultyFiles failing;
            failing.failRename = fail;
            status = decompress(&err);
        }
        EXPECT_EQ(status, EXIT_FAILED);
        EXPECT_TRUE(contains(err, "cannot rename ")) << err;
        std::vector<uint8_t> now = discBytes(target);
        EXPECT_TRUE(now == oldBytes || now == newBytes);
        if (now == oldBytes) {
            EXPECT_TRUE(contains(err, target.string() + " and its files are left as they were"))
                << err;
            EXPECT_TRUE(fs::exists(target.parent_path() / "d (Track 4).bin"));
        } else {
            EXPECT_TRUE(contains(err, target.string() + " opens as the new set")) << err;
        }
        status = decompress(&err);
        EXPECT_EQ(status, EXIT_OK) << err;
        if (now == newBytes) {
            EXPECT_TRUE(contains(err, "gave the files of the set " + target.string())) << err;
        }
        expectNewSet();
    }
}

// The tool killed outright as each of its renames begins (strace delivers SIGKILL): the sheet
// opens as the old set or the new one, and the next run onto it ends with the new set alone.
TEST_F(SetReplacement, KillAtEachRenameLeavesASetThatOpens) {
    if (shellOutput("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    const OldSet& old = oldSets[1];
    for (int rename = 1; rename <= 5; ++rename) {
        SCOPED_TRACE(rename);
        std::vector<uint8_t> oldBytes = makeOld(old);
        std::string killed = shellOutput(
            "strace -f -qq -o /dev/null -e inject=rename:signal=KILL:when=" +
            std::to_string(rename) + " '" SPINDLE_CLI_PROGRAM "' decompress '" + source.string() +
            "' -o '" + target.string() + "' --force -q 2>/dev/null; echo $?");
        EXPECT_NE(killed, "0\n");
        std::vector<uint8_t> now = discBytes(target);
        EXPECT_TRUE(now == oldBytes || now == newBytes);
        ToolResult again =
            runSpindle(dir, {"decompress", source.string(), "-o", target.string(), "--force"});
        EXPECT_EQ(again.status, 0) << again.err;
        expectNewSet();
    }
}

// The tool killed outright before each rename and each removal of a set's replacement (its
// temporaries written, the sheet placed, the old tracks removed, the final names given), over an
// old set of more tracks of the same names, one of other names, and none: the sheet opens as the
// old set or the new one, and the next run of any command that writes in the folder leaves there
// exactly the old set's files or the new set's: no temporary, no old track the new sheet does not
// name, no new track without its sheet, no set under interim names.
TEST_F(SetReplacement, KillAtEachStepLeavesNothingOnceAnotherRunWritesThere) {
    if (shellOutput("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    fs::path folder = target.parent_path();
    fs::path iso = dir / "other.iso";
    writeFileBytes(iso, cdIsoBytes());
    for (const OldSet* old : {&oldSets[1], &oldSets[3], &oldSets[0]}) {
        for (const char* call : {"rename", "unlink"}) {
            bool finished = false;
            for (int when = 1; !finished && when <= 60; ++when) {
                SCOPED_TRACE(std::string(old->what) + ", killed at " + call + " " +
                             std::to_string(when));
                std::vector<uint8_t> oldBytes = makeOld(*old);
                std::map<std::string, std::vector<uint8_t>> oldFiles = folderBytes(folder);
                std::string status = shellOutput(
                    "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e inject=" +
                    std::string(call) + ":signal=KILL:when=" + std::to_string(when) +
                    " '" SPINDLE_CLI_PROGRAM "' decompress '" + source.string() + "' -o '" +
                    target.string() + "' --force -q 2>/dev/null; echo $?");
                finished = status != "137\n";
                if (finished) {
                    EXPECT_EQ(status, "0\n");
                }
                std::vector<uint8_t> now = discBytes(target);
                EXPECT_TRUE(now == oldBytes || now == newBytes);
                ToolResult other = runSpindle(dir, {"compress", iso.string(), "-f", "cso", "-o",
                                                    (folder / "other.cso").string(), "--force"});
                EXPECT_EQ(other.status, 0) << other.err;
                fs::remove(folder / "other.cso");
                if (folderBytes(folder) != oldFiles) {
                    expectNewSet();
                }
            }
            EXPECT_TRUE(finished);
        }
    }
}

// An old track that a killed run was to remove (the new sheet placed, the old track not yet
// removed) goes with the next run in the folder only as it was left: written since, or named by a
// sheet there again, it stays.
TEST_F(SetReplacement, AnOldTrackLeftGoesOnlyAsItWasLeft) {
    if (shellOutput("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    fs::path folder = target.parent_path(), track = folder / "d (Track 4).bin";
    fs::path iso = dir / "other.iso";
    writeFileBytes(iso, cdIsoBytes());
    const std::string keepSheet = "FILE \"d (Track 4).bin\" BINARY\r\n  TRACK 01 AUDIO\r\n"
                                  "    INDEX 01 00:00:00\r\n";
    struct Case {
        const char* what;
        std::function<void()> change;
        bool stays;
    };
    const Case cases[] = {
        {"as left", [] {}, false},
        {"written since",
         [&] {
             std::vector<uint8_t> bytes = readFileBytes(track);
             bytes.resize(bytes.size() + RAW_SECTOR, 0x33);
             writeFileBytes(track, bytes);
         },
         true},
        {"named by another sheet",
         [&] {
             writeFileBytes(folder / "keep.cue",
                            std::vector<uint8_t>(keepSheet.begin(), keepSheet.end()));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first kill that leaves the new sheet in place and the old fourth track beside it.
        bool left = false;
        for (int when = 1; !left && when <= 60; ++when) {
            makeOld(oldSets[1]);
            shellOutput("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e "
                        "inject=unlink:signal=KILL:when=" +
                        std::to_string(when) + " '" SPINDLE_CLI_PROGRAM "' decompress '" +
                        source.string() + "' -o '" + target.string() + "' --force -q 2>/dev/null");
            left = fs::exists(track) && discBytes(target) == newBytes;
        }
        ASSERT_TRUE(left);
        c.change();
        std::vector<uint8_t> bytes = readFileBytes(track);
        ToolResult other = runSpindle(dir, {"compress", iso.string(), "-f", "cso", "-o",
                                            (folder / "other.cso").string(), "--force"});
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_EQ(fs::exists(track), c.stays);
        if (c.stays) {
            EXPECT_TRUE(readFileBytes(track) == bytes);
        } else {
            EXPECT_TRUE(contains(other.err, "removed what a run that did not finish left: d "
                                            "(Track 4).bin"))
                << other.err;
        }
        EXPECT_TRUE(discBytes(target) == newBytes);
        for (const std::string& name : filesIn(folder))
            EXPECT_FALSE(contains(name, ".spindle-")) << name;
    }
}

// A run's temporaries in a folder, of any target, go with the next run that writes there only
// when no live run holds their lock, and so does a target's lock file; what goes is said.
TEST(Leftovers, OnlyWhatNoLiveRunHoldsGoes) {
    fs::path dir = testScratchDir();
    fs::path folder = dir / "f";
    fs::create_directories(folder);
    writeFileBytes(dir / "other.iso", cdIsoBytes());
    struct Case {
        const char* name; // in the folder
        bool held;        // its lock (for a temporary, NAME.lock) held by a live run
        bool said;        // named in the line of what was removed
    };
    const Case cases[] = {
        {".a.bin.spindle-AbCdE1", false, true}, {".a.bin.spindle-AbCdE2", true, false},
        {".spindle-AbCdE3", false, true},       {".b.cue.spindle-lock", false, false},
        {".c.cue.spindle-lock", true, false},
    };
    std::vector<PlatformFile*> holds;
    for (const Case& c : cases) {
        bool lock = contains(c.name, "spindle-lock");
        if (!lock)
            writeFileBytes(folder / c.name, std::vector<uint8_t>(100, 1));
        std::string held = (folder / c.name).string() + (lock ? "" : ".lock");
        if (c.held)
            holds.push_back(fileLockTake(held.c_str()));
        else
            writeFileBytes(held, {});
    }
    ToolResult run = runSpindle(dir, {"compress", (dir / "other.iso").string(), "-f", "cso", "-o",
                                      (folder / "other.cso").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "removed what a run that did not finish left: ")) << run.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(folder / c.name), c.held);
        EXPECT_EQ(contains(run.err, c.name), c.said) << run.err;
    }
    for (size_t i = 0, held = 0; i < std::size(cases); ++i)
        if (cases[i].held)
            fileLockRelease(holds[held++],
                            ((folder / cases[i].name).string() +
                             (contains(cases[i].name, "spindle-lock") ? "" : ".lock"))
                                .c_str());
    ToolResult again = runSpindle(dir, {"compress", (dir / "other.iso").string(), "-f", "cso", "-o",
                                        (folder / "other.cso").string(), "--force"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(filesIn(folder), std::set<std::string>{"other.cso"});
}

// The old set's files that the new sheet does not name go, but never a file the run reads nor
// one another sheet beside it names: an old sheet that names the files of another set there, or
// the source's own files, leaves them.
TEST_F(SetReplacement, FilesOfOtherSetsTheOldSheetNamesStay) {
    fs::path folder = target.parent_path();
    for (bool ownSource : {false, true}) {
        SCOPED_TRACE(ownSource ? "the source's files" : "another set's files");
        fs::remove_all(folder);
        writeSet(folder, "other", 4, 5);
        std::map<std::string, std::vector<uint8_t>> otherFiles;
        for (const std::string& name : filesIn(folder))
            otherFiles[name] = readFileBytes(folder / name);
        fs::copy_file(folder / "other.cue", target);
        fs::path from = ownSource ? folder / "other.cue" : source;
        std::vector<uint8_t> bytes = discBytes(from);
        DecompressOptions options;
        options.source = from.string();
        options.output = target.string();
        options.force = true;
        testing::internal::CaptureStderr();
        int status = commandDecompress(options);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, EXIT_OK) << err;
        for (const auto& [name, content] : otherFiles)
            EXPECT_TRUE(readFileBytes(folder / name) == content) << name;
        EXPECT_TRUE(discBytes(target) == bytes);
    }
}

namespace {
// A file held by this process, as a reader or a drive holds an image.
struct HeldFile {
    int fd;
    explicit HeldFile(const fs::path& path) : fd(open(path.c_str(), O_RDONLY)) {
        if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~HeldFile() { let(); }
    void let() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};
} // namespace

// A target that another program comes to hold while the work runs: the finished work waits a
// few seconds for it (said); held still, the new image (its table too), or the new set, is kept
// beside it as NAME.new.EXT, opens as the new one, and the target is left as it was, exit 1; let
// go within the wait, the target is replaced.
TEST(HeldAtTheEnd, FinishedWorkIsKeptOrWaitsForTheTarget) {
    fs::path dir = testScratchDir();
    // Big enough that the hold begins while the work runs, after its checks at the start.
    std::vector<uint8_t> big = cdIsoBytes();
    for (uint32_t seed = 1; big.size() < 24u << 20;) {
        seed = seed * 1103515245 + 12345;
        big.push_back(uint8_t(seed >> 16));
    }
    writeFileBytes(dir / "big.iso", big);
    writeFileBytes(dir / "dvd.iso", dvdIsoBytes());
    writeSet(dir / "new", "d", 3, 1, 4000);
    std::string bigIso = (dir / "big.iso").string(), dvd = (dir / "dvd.iso").string();
    std::string z2 = (dir / "t.Z2").string(), iso = (dir / "t.iso").string();
    std::string cue = (dir / "old" / "d.cue").string();
    struct Case {
        const char* what;
        std::vector<std::string> args; // the command, whose target is `target`
        std::string target, held, kept;
        std::vector<std::string> keptFiles; // beside the kept name
        std::function<void()> makeOld;
    };
    auto oldZ2 = [&] {
        ASSERT_EQ(runSpindle(dir, {"compress", dvd, "-f", "z2", "-o", z2, "--force"}).status, 0);
    };
    const Case cases[] = {
        {"compress z2",
         {"compress", bigIso, "-f", "z2", "-j", "1", "-o", z2},
         z2,
         z2,
         (dir / "t.new.Z2").string(),
         {"t.new.Z2.table"},
         oldZ2},
        {"compress z2, its table held",
         {"compress", bigIso, "-f", "z2", "-j", "1", "-o", z2},
         z2,
         z2 + ".table",
         (dir / "t.new.Z2").string(),
         {"t.new.Z2.table"},
         oldZ2},
        {"extract",
         {"extract", bigIso, "-o", iso},
         iso,
         iso,
         (dir / "t.new.iso").string(),
         {},
         [&] { fs::copy_file(dvd, iso, fs::copy_options::overwrite_existing); }},
        {"a set",
         {"decompress", (dir / "new" / "d.cue").string(), "-o", cue},
         cue,
         (dir / "old" / "d (Track 2).bin").string(),
         (dir / "old" / "d.new.cue").string(),
         {"d (Track 1).new.bin", "d (Track 2).new.bin", "d (Track 3).new.bin"},
         [&] { writeSet(dir / "old", "d", 3, 2); }},
    };
    for (const Case& c : cases) {
        for (bool letGo : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (letGo ? ", let go in the wait" : ", held"));
            c.makeOld();
            std::vector<uint8_t> oldBytes = discBytes(c.target);
            std::vector<uint8_t> newBytes =
                discBytes(c.target == cue ? dir / "new" / "d.cue" : dir / "big.iso");
            ASSERT_FALSE(oldBytes.empty());
            ASSERT_FALSE(newBytes.empty());
            std::vector<std::string> args = c.args;
            args.push_back("--force");
            fs::path folder = fs::path(c.target).parent_path();
            ToolResult result;
            {
                pid_t pid =
                    startSpindle((dir / "tool.out").string(), (dir / "tool.err").string(), args);
                ASSERT_GT(pid, 0);
                // The hold begins once the temporary of the target (of a set: its sheet, the last
                // one reserved) stands: past the run's checks.
                std::string mark = "." + fs::path(c.target).filename().string() + ".spindle-";
                std::unique_ptr<HeldFile> hold;
                for (int i = 0; i < 20000 && !hold; ++i) {
                    for (const auto& entry : fs::directory_iterator(folder))
                        if (!hold && contains(entry.path().filename().string(), mark))
                            hold = std::make_unique<HeldFile>(c.held);
                    if (!hold)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                ASSERT_TRUE(hold && hold->fd >= 0);
                for (int i = 0; i < 6000; ++i) {
                    if (contains(readFileText(dir / "tool.err"), "waiting up to"))
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (letGo)
                    hold->let();
                int wait = 0;
                waitpid(pid, &wait, 0);
                result = {WIFEXITED(wait) ? WEXITSTATUS(wait) : -1, readFileText(dir / "tool.out"),
                          readFileText(dir / "tool.err")};
            }
            EXPECT_TRUE(contains(result.err, c.held + " is in use by another program; waiting up "
                                                      "to 5 seconds for it to be let go\n"))
                << result.err;
            if (letGo) {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_TRUE(discBytes(c.target) == newBytes);
                EXPECT_FALSE(fs::exists(c.kept));
            } else {
                EXPECT_EQ(result.status, 1) << result.err;
                EXPECT_TRUE(contains(result.err, "kept beside it as " + c.kept)) << result.err;
                EXPECT_TRUE(discBytes(c.target) == oldBytes);
                EXPECT_TRUE(discBytes(c.kept) == newBytes);
                for (const std::string& name : c.keptFiles)
                    EXPECT_TRUE(fs::exists(folder / name)) << name;
                fs::remove(c.kept);
                for (const std::string& name : c.keptFiles)
                    fs::remove(folder / name);
            }
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_FALSE(contains(entry.path().filename().string(), ".spindle-"))
                    << entry.path();
        }
    }
}

namespace {
// Starts the tool with `args` under strace, which kills it outright as the `when`-th of its
// renames begins; its standard error to `err`.
pid_t startKilledAtRename(const std::vector<std::string>& args, int when, const fs::path& err) {
    std::vector<std::string> words = {"env",
                                      "ASAN_OPTIONS=detect_leaks=0",
                                      "strace",
                                      "-f",
                                      "-qq",
                                      "-o",
                                      "/dev/null",
                                      "-e",
                                      "inject=rename:signal=KILL:when=" + std::to_string(when),
                                      SPINDLE_CLI_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string errPath = err.string();
    pid_t pid = fork();
    if (pid == 0) {
        int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nul = open("/dev/null", O_RDWR);
        if (errFd < 0 || nul < 0)
            _exit(127);
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(errFd, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}
} // namespace

// Killed as it keeps a finished set beside an old one another program holds (before each rename
// of the kept files and of their sheet): the next run that writes in the folder leaves the old
// set as it was and the kept set whole or none of it, never a kept file without its sheet.
TEST(HeldAtTheEnd, KillWhileKeepingASetLeavesNoKeptFileWithoutItsSheet) {
    if (shellOutput("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    fs::path dir = testScratchDir(), folder = dir / "old", cue = folder / "d.cue";
    writeSet(dir / "new", "d", 3, 1, 4000);
    writeFileBytes(dir / "other.iso", cdIsoBytes());
    std::vector<uint8_t> newBytes = discBytes(dir / "new" / "d.cue");
    const std::set<std::string> keptNames = {"d (Track 1).new.bin", "d (Track 2).new.bin",
                                             "d (Track 3).new.bin", "d.new.cue"};
    bool finished = false;
    for (int when = 1; !finished && when <= 8; ++when) {
        SCOPED_TRACE("killed at rename " + std::to_string(when));
        fs::remove_all(folder);
        writeSet(folder, "d", 3, 2);
        std::map<std::string, std::vector<uint8_t>> oldFiles = folderBytes(folder);
        std::vector<uint8_t> oldBytes = discBytes(cue);
        pid_t pid = startKilledAtRename(
            {"decompress", (dir / "new" / "d.cue").string(), "-o", cue.string(), "--force"}, when,
            dir / "tool.err");
        ASSERT_GT(pid, 0);
        // The hold begins once the sheet's temporary stands: past the run's checks.
        std::unique_ptr<HeldFile> hold;
        for (int i = 0; i < 20000 && !hold; ++i) {
            for (const auto& entry : fs::directory_iterator(folder))
                if (!hold && contains(entry.path().filename().string(), ".d.cue.spindle-"))
                    hold = std::make_unique<HeldFile>(folder / "d (Track 2).bin");
            if (!hold)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(hold && hold->fd >= 0);
        int wait = 0;
        waitpid(pid, &wait, 0);
        finished = WIFEXITED(wait) && WEXITSTATUS(wait) != 137;
        std::string err = readFileText(dir / "tool.err");
        EXPECT_TRUE(contains(err, "waiting up to")) << err;
        if (finished) {
            EXPECT_EQ(WEXITSTATUS(wait), 1) << err;
            EXPECT_TRUE(contains(err, "kept beside it as " + (folder / "d.new.cue").string()))
                << err;
        }
        hold->let();
        ToolResult other = runSpindle(dir, {"compress", (dir / "other.iso").string(), "-f", "cso",
                                            "-o", (folder / "other.cso").string(), "--force"});
        EXPECT_EQ(other.status, 0) << other.err;
        fs::remove(folder / "other.cso");
        std::set<std::string> kept;
        for (const std::string& name : filesIn(folder))
            if (!oldFiles.count(name))
                kept.insert(name);
        for (const auto& [name, bytes] : oldFiles)
            EXPECT_TRUE(readFileBytes(folder / name) == bytes) << name;
        EXPECT_TRUE(discBytes(cue) == oldBytes);
        EXPECT_TRUE(kept.empty() || kept == keptNames) << *kept.begin();
        if (!kept.empty()) {
            EXPECT_TRUE(discBytes(folder / "d.new.cue") == newBytes);
        }
    }
    EXPECT_TRUE(finished);
}
