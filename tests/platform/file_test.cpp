// The file layer behaves alike on Windows and natively: opens are exclusive, shared reads keep
// out every exclusive open, a create never empties a file that another handle holds, a rename
// replaces its target, positions are 64-bit, only files on a disk open and nothing waits on a
// pipe, and a create does not follow a link.
#include "platform/file.h"
#include "tests/support/scratch.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include "tests/support/fifo_posix.h"

#include <sys/socket.h>
#include <sys/un.h>
#endif

namespace {
// Each test works in the folder that testScratchDir gives it. The helpers return strings by value,
// so a test that needs the name more than once keeps it in a variable for c_str().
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
    // Ten bytes are traced here: from position 4 a read of 4 gives "4567" and moves to 8, the next
    // read finds the last 2, and after that a read returns 0. A short count marks the end of the
    // file, not an error.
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
    // The refusal must come before the file is emptied, which the check of its contents after the
    // close confirms.
    EXPECT_EQ(fileCreateReplace(name.c_str()), nullptr) << "a writer of a held file";
    fileClose(first);
    EXPECT_EQ(readFileText(dir / "held.bin"), "data") << "the held file was emptied";
    PlatformFile* again = fileOpenRead(name.c_str());
    EXPECT_NE(again, nullptr) << "released files open again";
    // The handle is closed even if the check above failed; a null handle is ignored.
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
    // For fileIsFree a single shared reader already counts as holding the file. It answers true
    // again only once both readers have closed.
    EXPECT_FALSE(fileIsFree(name.c_str()));
    fileClose(second);
    fileClose(first);
    // The refused create must have left the contents alone.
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
    // The new bytes go into a file of their own and are flushed and closed before the rename, so
    // the target changes from old to new contents in one step.
    PlatformFile* f = fileCreateNew(fresh.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fileWrite(f, "new bytes", 9), 9u);
    EXPECT_EQ(fileFlush(f), 0);
    fileClose(f);
    ASSERT_EQ(fileRename(fresh.c_str(), target.c_str()), 0);
    EXPECT_EQ(readFileText(dir / "target.bin"), "new bytes");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // A rename whose source is missing fails and must leave the target as it was.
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
    // If the old file had been overwritten without being emptied, this would read "new contents".
    EXPECT_EQ(readFileText(dir / "old.bin"), "new");
}

TEST_F(FileLayer, CreateNewRefusesAnExistingFile) {
    std::string name = withBytes("table", "entries");
    // The file is held by nobody here; its existence alone is the reason for the refusal, unlike
    // with fileCreateReplace.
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
    // Folders missing from the path are not created along the way.
    EXPECT_EQ(fileCreateReplace(path("no/such/folder/x").c_str()), nullptr);
}

TEST_F(FileLayer, PositionsPast4GiB) {
    // A sparse file: one byte written at 5 GiB.
    constexpr int64_t beyond = int64_t{5} << 30;
    PlatformFile* w = fileCreateReplace(path("sparse.bin").c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(fileSeek(w, beyond, FileOrigin::Start), 0);
    ASSERT_EQ(fileWrite(w, "x", 1), 1u);
    // The writer has to be closed before the file is opened again, as its handle is exclusive.
    fileClose(w);
    PlatformFile* r = fileOpenRead(path("sparse.bin").c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(fileSeek(r, 0, FileOrigin::End), 0);
    // The file ends right after the single byte written, so its size is the offset plus one.
    EXPECT_EQ(fileTell(r), beyond + 1);
    ASSERT_EQ(fileSeek(r, beyond, FileOrigin::Start), 0);
    char c = 0;
    EXPECT_EQ(fileRead(r, &c, 1), 1u);
    EXPECT_EQ(c, 'x');
    fileClose(r);
    // The file is removed at once, since it counts as more than 5 GiB to whatever copies or
    // measures the folder.
    std::filesystem::remove(dir / "sparse.bin");
}

// A file of 4 KiB, a hole of 1 MiB and 4 KiB again. Where the system tells holes (natively,
// when its allocated bytes fall short of the length), the data after the hole is found from
// inside it; where it cannot, the position itself comes back. Asking leaves the file's position
// where it was.
TEST_F(FileLayer, AllocatedBytesAndDataPastAHole) {
    constexpr int64_t piece = 4096, hole = 1 << 20, length = 2 * piece + hole;
    std::vector<char> bytes(piece, 'd');
    PlatformFile* w = fileCreateReplace(path("holed.bin").c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(fileWrite(w, bytes.data(), piece), uint32_t(piece));
    ASSERT_EQ(fileSeek(w, piece + hole, FileOrigin::Start), 0);
    ASSERT_EQ(fileWrite(w, bytes.data(), piece), uint32_t(piece));
    fileClose(w);
    PlatformFile* r = fileOpenRead(path("holed.bin").c_str());
    ASSERT_NE(r, nullptr);
    int64_t allocated = fileAllocatedBytes(r);
    EXPECT_GE(allocated, 0);
    EXPECT_EQ(pathAllocatedBytes(path("holed.bin").c_str()), allocated);
    ASSERT_EQ(fileSeek(r, 100, FileOrigin::Start), 0);
    EXPECT_EQ(fileDataFrom(r, 0), 0);
    EXPECT_EQ(fileDataFrom(r, 10), 10);
    int64_t data = fileDataFrom(r, 2 * piece);
#ifdef _WIN32
    // Windows reports the ranges of files marked sparse; Wine reports none.
    EXPECT_TRUE(data == 2 * piece || data == piece + hole) << data;
#else
    if (allocated >= 0 && allocated < length) {
        EXPECT_EQ(data, piece + hole);
    } else {
        EXPECT_EQ(data, 2 * piece);
    }
#endif
    EXPECT_EQ(fileDataFrom(r, piece + hole + 10), piece + hole + 10);
    EXPECT_EQ(fileDataFrom(r, length), length);
    EXPECT_EQ(fileTell(r), 100);
    char c = 0;
    EXPECT_EQ(fileRead(r, &c, 1), 1u);
    EXPECT_EQ(c, 'd');
    fileClose(r);
    EXPECT_EQ(pathAllocatedBytes(path("missing.bin").c_str()), -1);
}

TEST_F(FileLayer, TruncateCutsTheFile) {
    PlatformFile* f = fileCreateReplace(path("cut.bin").c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fileWrite(f, "0123456789", 10), 10u);
    EXPECT_EQ(fileTruncate(f, 4), 0);
    // The test seeks to the end and does not rely on where truncating leaves the position. The end
    // is now 4, so "ab" follows "0123".
    ASSERT_EQ(fileSeek(f, 0, FileOrigin::End), 0);
    EXPECT_EQ(fileTell(f), 4);
    EXPECT_EQ(fileWrite(f, "ab", 2), 2u);
    fileClose(f);
    EXPECT_EQ(readFileText(dir / "cut.bin"), "0123ab");
}

#ifdef _WIN32
// A pipe and a character device are no files on a disk: every open and create refuses them.
TEST_F(FileLayer, RefusesPipesAndDevices) {
    const char* pipeName = "\\\\.\\pipe\\spindle-file-test";
    // The pipe has a server with free instances, so a refusal is due to its kind and not to a
    // missing or busy name.
    HANDLE server =
        CreateNamedPipeA(pipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    for (const char* name : {pipeName, "NUL", "CONOUT$"}) {
        SCOPED_TRACE(name);
        PlatformFile* read = fileOpenRead(name);
        EXPECT_EQ(read, nullptr);
        // Closing matters only if the open wrongly succeeded; it keeps that handle from
        // influencing the create that follows.
        fileClose(read);
        PlatformFile* replaced = fileCreateReplace(name);
        EXPECT_EQ(replaced, nullptr);
        fileClose(replaced);
    }
    CloseHandle(server);
}
#else
// A FIFO opens at once and is refused, whether or not its other end is open; a create neither
// waits for a reader nor writes into one. Sockets and character devices are refused alike.
TEST_F(FileLayer, RefusesFifosSocketsAndDevices) {
    std::filesystem::path fifo = makeFifo(dir / "pipe");
    using Open = PlatformFile* (*)(const char*);
    // The four functions share one signature, so each is tried both on a FIFO with no other end
    // and on one held open.
    for (Open open : {fileOpenRead, fileOpenReadShared, fileCreateReplace, fileCreateNew}) {
        for (bool otherEnd : {false, true}) {
            SCOPED_TRACE(otherEnd ? "with a reader and writer" : "alone");
            // Opening for reading and writing keeps both ends present without waiting for a
            // partner. With -1 nobody holds the FIFO, the state in which a plain blocking open
            // would wait.
            int held = otherEnd ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
            PlatformFile* file = nullptr;
            // The open runs under a helper that checks that it comes back promptly, so an open
            // that waits shows as a failure.
            returnsPromptly(fifo, [&] { file = open(fifo.c_str()); });
            EXPECT_EQ(file, nullptr);
            fileClose(file);
            if (held >= 0)
                ::close(held);
        }
    }
    // Refusing is not enough: a create that removed the name and made a regular file would have
    // destroyed the FIFO.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << "a create replaced the FIFO";

    std::filesystem::path socketPath = dir / "socket";
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path field of a socket address is short and strcpy does not check its size. The length
    // must be strictly less, to leave room for the terminator.
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket's name in the folder.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    for (const std::string& name : {socketPath.string(), std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        // Just the two reading opens are tried on these names.
        for (Open open : {fileOpenRead, fileOpenReadShared}) {
            PlatformFile* file = open(name.c_str());
            EXPECT_EQ(file, nullptr);
            fileClose(file);
        }
    }
    ::close(server);
}

// A block device (an optical drive) reads as an image does. Skipped without a readable one.
TEST_F(FileLayer, BlockDeviceOpensForReading) {
    // The first name that is a readable block device decides the test, and the rest are not tried.
    for (const char* candidate :
         {"/dev/sr0", "/dev/cdrom", "/dev/loop0", "/dev/loop1", "/dev/sda", "/dev/vda"}) {
        struct stat info;
        if (::stat(candidate, &info) != 0 || !S_ISBLK(info.st_mode) ||
            ::access(candidate, R_OK) != 0)
            continue;
        // Permission to read does not mean that the device can be opened at the moment, so it is
        // tried with a plain open first. After that, a null from fileOpenRead is the file layer's
        // own refusal.
        int probe = ::open(candidate, O_RDONLY | O_NONBLOCK);
        if (probe < 0)
            continue;
        ::close(probe);
        PlatformFile* file = fileOpenRead(candidate);
        EXPECT_NE(file, nullptr) << candidate;
        fileClose(file);
        return;
    }
    GTEST_SKIP() << "no readable block device";
}

// A create refuses a name that is a symbolic link, whether it points at a file or nowhere, and
// leaves the file it points at alone.
TEST_F(FileLayer, CreateDoesNotFollowALink) {
    std::string target = withBytes("image.iso", "the image");
    std::filesystem::create_symlink(target, dir / "link");
    // This link points at nothing. A create that followed it would bring "missing" into being,
    // which is checked at the end.
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_TRUE(fileIsLink(path("link").c_str()));
    EXPECT_FALSE(fileIsLink(target.c_str()));
    // A name that does not exist is reported as no link, not as an error.
    EXPECT_FALSE(fileIsLink(path("nothing here").c_str()));
    for (const char* name : {"link", "dangling"}) {
        SCOPED_TRACE(name);
        // Each kind of create meets each link: the refusal must hold for replacing as well as for
        // making a new file.
        for (auto create : {fileCreateReplace, fileCreateNew}) {
            PlatformFile* file = create(path(name).c_str());
            EXPECT_EQ(file, nullptr);
            fileClose(file);
        }
    }
    EXPECT_EQ(readFileText(target), "the image");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    // Only creating refuses links; reading follows them to the file.
    PlatformFile* read = fileOpenRead(path("link").c_str());
    EXPECT_NE(read, nullptr) << "an image is still read through a link";
    fileClose(read);
}
#endif

// A close of none reaches no close of the operations table and leaves an open handle as it
// was; a close of a handle reaches it once.
TEST_F(FileLayer, CloseOfNoneIsIgnored) {
    static int closes = 0;
    closes = 0;
    FileOps counting = fileDefaultOps();
    counting.close = [](PlatformFile* file) {
        ++closes;
        fileDefaultOps().close(file);
    };
    std::string name = withBytes("open.bin", "data");
    PlatformFile* open = fileOpenRead(name.c_str());
    ASSERT_NE(open, nullptr);
    const FileOps* previous = fileSetOps(&counting);
    fileClose(nullptr);
    EXPECT_EQ(closes, 0);
    char buffer[4] = {};
    EXPECT_EQ(fileReadAt(open, 0, buffer, 4), 4u) << "the open handle still reads";
    EXPECT_EQ(fileOpenRead(name.c_str()), nullptr) << "and still holds its file";
    fileClose(open);
    EXPECT_EQ(closes, 1);
    fileSetOps(previous);
}
} // namespace
