// The file layer behaves alike on Windows and natively: opens are exclusive, shared reads keep
// out every exclusive open, a create never empties a file that another handle holds, a rename
// replaces its target, positions are 64-bit.
#include "platform/file.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <string>

namespace {
struct FileLayer : ::testing::Test {
    std::filesystem::path dir = testScratchDir();
    std::string path(const char* name) const { return (dir / name).string(); }
    std::string withBytes(const char* name, const std::string& text) const {
        writeFileBytes(dir / name, std::vector<uint8_t>(text.begin(), text.end()));
        return path(name);
    }
};

TEST_F(FileLayer, ReadsWhatIsThereAndCountsShortReads) {
    std::string name = withBytes("a.bin", "0123456789");
    PlatformFile* f = fileOpenRead(name.c_str());
    ASSERT_NE(f, nullptr);
    char buffer[16] = {};
    ASSERT_EQ(fileSeek(f, 4, FileOrigin::Start), 0);
    EXPECT_EQ(fileRead(f, buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "4567");
    EXPECT_EQ(fileTell(f), 8);
    EXPECT_EQ(fileRead(f, buffer, 16), 2u) << "a read past the end brings what there is";
    EXPECT_EQ(fileRead(f, buffer, 16), 0u);
    ASSERT_EQ(fileSeek(f, 0, FileOrigin::End), 0);
    EXPECT_EQ(fileTell(f), 10);
    fileClose(f);
}

TEST_F(FileLayer, OpensAreExclusive) {
    std::string name = withBytes("held.bin", "data");
    PlatformFile* first = fileOpenRead(name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fileOpenRead(name.c_str()), nullptr) << "a second reader of a held file";
    EXPECT_EQ(fileCreateReplace(name.c_str()), nullptr) << "a writer of a held file";
    fileClose(first);
    EXPECT_EQ(readFileText(dir / "held.bin"), "data") << "the held file was emptied";
    PlatformFile* again = fileOpenRead(name.c_str());
    EXPECT_NE(again, nullptr) << "released files open again";
    fileClose(again);
}

// Shared readers hold a file together; while one does, no exclusive open or create succeeds,
// and a shared read does not open while an exclusive handle holds the file.
TEST_F(FileLayer, SharedReadsKeepOutExclusiveOpens) {
    std::string name = withBytes("shared.bin", "data");
    PlatformFile* first = fileOpenReadShared(name.c_str());
    ASSERT_NE(first, nullptr);
    PlatformFile* second = fileOpenReadShared(name.c_str());
    EXPECT_NE(second, nullptr) << "a second shared reader";
    char buffer[4] = {};
    EXPECT_EQ(fileRead(second, buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "data");
    EXPECT_EQ(fileOpenRead(name.c_str()), nullptr) << "an exclusive reader of a shared file";
    EXPECT_EQ(fileCreateReplace(name.c_str()), nullptr) << "a writer of a shared file";
    EXPECT_FALSE(fileIsFree(name.c_str()));
    fileClose(second);
    fileClose(first);
    EXPECT_EQ(readFileText(dir / "shared.bin"), "data");
    EXPECT_TRUE(fileIsFree(name.c_str()));

    PlatformFile* exclusive = fileOpenRead(name.c_str());
    ASSERT_NE(exclusive, nullptr);
    EXPECT_EQ(fileOpenReadShared(name.c_str()), nullptr) << "a shared reader of a held file";
    EXPECT_FALSE(fileIsFree(name.c_str()));
    fileClose(exclusive);
    EXPECT_EQ(fileOpenReadShared(dir.string().c_str()), nullptr) << "a folder is no image file";
}

TEST_F(FileLayer, RenameReplacesTheTargetAndFlushKeepsTheBytes) {
    std::string target = withBytes("target.bin", "old");
    std::string fresh = path("fresh.bin");
    PlatformFile* f = fileCreateNew(fresh.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fileWrite(f, "new bytes", 9), 9u);
    EXPECT_EQ(fileFlush(f), 0);
    fileClose(f);
    ASSERT_EQ(fileRename(fresh.c_str(), target.c_str()), 0);
    EXPECT_EQ(readFileText(dir / "target.bin"), "new bytes");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_NE(fileRename(path("missing").c_str(), target.c_str()), 0);
    EXPECT_EQ(readFileText(dir / "target.bin"), "new bytes");
}

TEST_F(FileLayer, CreateReplaceEmptiesAFreeFileAndHoldsIt) {
    std::string name = withBytes("old.bin", "old contents");
    PlatformFile* f = fileCreateReplace(name.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fileOpenRead(name.c_str()), nullptr) << "the new file is held exclusively";
    EXPECT_EQ(fileWrite(f, "new", 3), 3u);
    fileClose(f);
    EXPECT_EQ(readFileText(dir / "old.bin"), "new");
}

TEST_F(FileLayer, CreateNewRefusesAnExistingFile) {
    std::string name = withBytes("table", "entries");
    EXPECT_EQ(fileCreateNew(name.c_str()), nullptr);
    EXPECT_EQ(readFileText(dir / "table"), "entries");
    PlatformFile* f = fileCreateNew(path("fresh").c_str());
    ASSERT_NE(f, nullptr);
    fileClose(f);
    EXPECT_TRUE(std::filesystem::exists(dir / "fresh"));
}

TEST_F(FileLayer, RefusesWhatIsNoFile) {
    EXPECT_EQ(fileOpenRead(path("missing").c_str()), nullptr);
    EXPECT_EQ(fileOpenRead(dir.string().c_str()), nullptr) << "a folder is no image file";
    EXPECT_EQ(fileCreateReplace(path("no/such/folder/x").c_str()), nullptr);
}

TEST_F(FileLayer, PositionsPast4GiB) {
    // A sparse file: one byte written at 5 GiB.
    constexpr int64_t far = int64_t{5} << 30;
    PlatformFile* w = fileCreateReplace(path("sparse.bin").c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(fileSeek(w, far, FileOrigin::Start), 0);
    ASSERT_EQ(fileWrite(w, "x", 1), 1u);
    fileClose(w);
    PlatformFile* r = fileOpenRead(path("sparse.bin").c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(fileSeek(r, 0, FileOrigin::End), 0);
    EXPECT_EQ(fileTell(r), far + 1);
    ASSERT_EQ(fileSeek(r, far, FileOrigin::Start), 0);
    char c = 0;
    EXPECT_EQ(fileRead(r, &c, 1), 1u);
    EXPECT_EQ(c, 'x');
    fileClose(r);
    std::filesystem::remove(dir / "sparse.bin");
}

TEST_F(FileLayer, CloseOfNoneIsIgnored) {
    fileClose(nullptr);
}
} // namespace
