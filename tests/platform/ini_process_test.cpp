// The platform pieces of the null plug-ins. The INI layer reads and writes the same way natively
// as the Windows profile functions do under Wine: the same cases run on both.
#include "platform/ini.h"
#include "platform/process.h"
#include "tests/support/scratch.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#ifdef SPINDLE_ON_WINE
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {
// The stream is a temporary, so the file is flushed and closed when the statement ends and a read
// right after sees the whole text. Binary mode keeps the line ends exactly as the cases spell
// them.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `size` must not exceed the 64 bytes of the buffer. The buffer starts with a marker text, so a
// call that writes nothing shows up as a wrong value instead of passing as an empty one. The
// returned count is checked in the same place for all callers: it is the length of the text
// without its terminator.
std::string read(const fs::path& file, const char* section, const char* key, uint32_t size = 64) {
    char buffer[64] = "untouched";
    uint32_t count = iniReadString(file.string().c_str(), section, key, "none", buffer, size);
    EXPECT_EQ(count, std::string(buffer).size());
    return buffer;
}

struct ReadCase {
    const char* text;
    const char* section;
    const char* key;
    const char* value;
};

TEST(Ini, Reads) {
    // The rules these cases fix: section and key names match in any letter case, blanks around
    // names and values are dropped, enclosing quotes are removed, and the first of two equal keys
    // wins. A key that is present with no value reads as empty, while a key found only in another
    // section, or before any section, gives the fallback "none".
    const ReadCase cases[] = {
        {"[Interface]\nLogging=1\n", "Interface", "Logging", "1"},
        {"[Interface]\r\nLogging=1\r\n", "Interface", "Logging", "1"},
        {"[INTERFACE]\nlogging=2\n", "Interface", "Logging", "2"},
        {"[ Interface ]\n  Logging  =  5  \n", "Interface", "Logging", "5"},
        {"[Interface]\nLogging=\"a b\"\n", "Interface", "Logging", "a b"},
        {"[Interface]\nLogging=3\nLogging=4\n", "Interface", "Logging", "3"},
        {"[Interface]\nLogging=\n", "Interface", "Logging", ""},
        {"[Other]\nLogging=1\n[Interface]\nX=1\n", "Interface", "Logging", "none"},
        {"[Interface]\nX=1\n[Other]\nLogging=1\n", "Interface", "Logging", "none"},
        {"Logging=1\n", "Interface", "Logging", "none"},
        {"", "Interface", "Logging", "none"},
        {"[Interface]\nLogging=1", "Interface", "Logging", "1"},
    };
    fs::path file = testScratchDir() / "read.ini";
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case reuses the one file, which is truncated first, so nothing of the case before
        // can be read.
        writeText(file, c.text);
        EXPECT_EQ(read(file, c.section, c.key), c.value);
    }
}

TEST(Ini, ReadIsBoundedAndMissingFileGivesTheFallback) {
    fs::path dir = testScratchDir();
    writeText(dir / "long.ini", "[S]\nK=abcdefgh\n");
    // The size counts the terminator: 4 leaves room for three characters of "abcdefgh", and the
    // count returned is 3.
    EXPECT_EQ(read(dir / "long.ini", "S", "K", 4), "abc");
    EXPECT_EQ(read(dir / "missing.ini", "S", "K"), "none");
}

TEST(Ini, WritesKeepEverythingElse) {
    struct Kept {
        const char* section;
        const char* key;
        const char* value;
    };
    struct WriteCase {
        const char* before; // none: no file
        const char* value;
        std::vector<Kept> kept;
    };
    // Each case writes Logging in [Interface], and `kept` lists the entries that must read the
    // same afterwards. The cases cover a key to replace, a section that lacks the key, a section
    // that is missing, and a last line without a line end.
    const WriteCase cases[] = {
        {nullptr, "1", {}},
        {"", "1", {}},
        {"[Interface]\nLogging=0\n", "1", {}},
        {"[interface]\nLOGGING = 0\nA=2\n", "7", {{"Interface", "A", "2"}}},
        {"[Interface]\nA=1\n\n[Other]\nB=2\n", "1", {{"Interface", "A", "1"}, {"Other", "B", "2"}}},
        {"[Interface]\nA=1\n[Other]\nLogging=9\n",
         "1",
         {{"Interface", "A", "1"}, {"Other", "Logging", "9"}}},
        {"[Other]\nLogging=9\n", "1", {{"Other", "Logging", "9"}}},
        {"; comment\n[Other]\nB=2", "1", {{"Other", "B", "2"}}},
    };
    fs::path file = testScratchDir() / "write.ini";
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(no file)");
        // Removed for every case, so the one without a starting text really begins with no file.
        // Removing a file that does not exist is no error here.
        fs::remove(file);
        if (c.before)
            writeText(file, c.before);
        ASSERT_EQ(iniWriteString(file.string().c_str(), "Interface", "Logging", c.value), 0);
        EXPECT_EQ(read(file, "Interface", "Logging"), c.value);
        for (const Kept& kept : c.kept)
            EXPECT_EQ(read(file, kept.section, kept.key), kept.value) << kept.key;
    }
}

TEST(Ini, WriteWithoutItsFolderFails) {
    fs::path file = testScratchDir() / "no-such-folder" / "x.ini";
    // The write may create a missing file but not the folder above it, which the next check
    // confirms.
    EXPECT_EQ(iniWriteString(file.string().c_str(), "S", "K", "1"), -1);
    EXPECT_FALSE(fs::exists(file.parent_path()));
}
TEST(Process, ExecutablePathIsWholeOrNone) {
#ifdef SPINDLE_ON_WINE
    char expected[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, expected, sizeof expected);
#else
    // The link leads to the running program's own file, which gives a path found independently of
    // the code under test.
    std::string expected = fs::read_symlink("/proc/self/exe").string();
#endif
    char path[256];
    uint32_t length = processExecutablePath(path, sizeof path);
    EXPECT_EQ(std::string(path), std::string(expected));
    EXPECT_EQ(length, std::string(path).size());
    // A buffer too small for the whole path gets none of it.
    char small[8] = "x";
    // The buffer begins as "x", so the empty string checked next shows that the call itself
    // cleared it.
    EXPECT_EQ(processExecutablePath(small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
    // The last separator stands just before the file name. For "/a/bin" that is 6 - 3 - 1 = 2.
    EXPECT_EQ(std::string(path).rfind(PATH_SEPARATOR),
              std::string(path).size() - fs::path(path).filename().string().size() - 1);
}

TEST(Process, FolderCreate) {
    fs::path dir = testScratchDir();
    std::string fresh = (dir / "inis").string();
    EXPECT_EQ(folderCreate(fresh.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(folderCreate(fresh.c_str()), 0) << "an existing folder is no error";
    // A plain file that already has the name is an error, unlike an existing folder.
    writeText(dir / "file", "x");
    EXPECT_EQ(folderCreate((dir / "file").string().c_str()), -1);
    // Only the last folder of a path is created; a missing parent makes the call fail.
    EXPECT_EQ(folderCreate((dir / "missing" / "inis").string().c_str()), -1);
}
} // namespace
