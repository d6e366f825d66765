// The reasons the library keeps beside its console lines: why an open or create returned none
// (isoLastError), and why a call on an image failed (isoError), as a code and a line.
#include "tests/image/codecs_test.h"
#include "tests/support/helpers.h"
#ifndef _WIN32
#include "tests/support/fifo_posix.h"
#endif

#include <cerrno>
#include <cstring>
#include <functional>

namespace {
std::vector<uint8_t> textBytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// 40 blocks of a CD in a Z V2 image written by the library, with its table.
std::filesystem::path writeZ2(const std::filesystem::path& dir, const char* name) {
    auto path = dir / name;
    EXPECT_TRUE(writeImage(path, IMGF_Z2, syntheticBlocks(40, 2048), 24));
    return path;
}
} // namespace

TEST(Errors, WhyAnOpenFailed) {
    struct Case {
        const char* what;
        std::function<std::string(const std::filesystem::path&)> make; // the path to open
        IsoErrorCode code;
        std::function<std::string(const std::string&)> mentions; // of the opened path
    };
    auto same = [](const std::string& path) { return path; };
    const Case cases[] = {
        {"no such file", [](const auto& dir) { return (dir / "missing.iso").string(); },
         IsoErrorCode::NoSuchFile, same},
        {"a folder",
         [](const auto& dir) {
             std::filesystem::create_directory(dir / "folder.iso");
             return (dir / "folder.iso").string();
         },
         IsoErrorCode::NotAFile, same},
#ifndef _WIN32
        {"a FIFO", [](const auto& dir) { return makeFifo(dir / "fifo.iso").string(); },
         IsoErrorCode::NotAFile, same},
#endif
        {"path too long", [](const auto& dir) { return pathOfLength(dir, ".iso", 256); },
         IsoErrorCode::PathTooLong, same},
        {"table missing",
         [](const auto& dir) {
             auto path = writeZ2(dir, "lone.Z2");
             std::filesystem::remove(path.string() + ".table");
             return path.string();
         },
         IsoErrorCode::NoSuchFile, [](const std::string& path) { return path + ".table"; }},
        {"table of another image",
         [](const auto& dir) {
             auto path = writeZ2(dir, "mixed.Z2");
             writeFileBytes(path.string() + ".table", {1, 0, 0, 0});
             return path.string();
         },
         IsoErrorCode::TableMismatch, same},
        {"cue sheet naming a file that is not there",
         [](const auto& dir) {
             writeFileBytes(dir / "sheet.cue", textBytes("FILE \"gone.bin\" BINARY\n"
                                                         "  TRACK 01 MODE1/2352\n"
                                                         "    INDEX 01 00:00:00\n"));
             return (dir / "sheet.cue").string();
         },
         IsoErrorCode::NoSuchFile,
         [](const std::string& path) {
             auto gone = std::filesystem::path(path).parent_path() / "gone.bin";
             return path + ", line 1: cannot open " + gone.string() + ": no such file";
         }},
        {"cue sheet that does not parse",
         [](const auto& dir) {
             writeFileBytes(dir / "odd.cue", textBytes("FILE \"a.bin\" BINARY\n"
                                                       "  TRACK 01 MODE7/2352\n"));
             return (dir / "odd.cue").string();
         },
         IsoErrorCode::BadHeader, [](const std::string& path) { return path + ", line 2: "; }},
        {"container header refused",
         [](const auto& dir) {
             std::vector<uint8_t> header = {'Z', ' ', 'V', '2', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
             writeFileBytes(dir / "header.Z2", header);
             return (dir / "header.Z2").string();
         },
         IsoErrorCode::BadHeader, same},
    };
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        std::string path = c.make(dir);
        std::string log;
        EXPECT_EQ(openImage(path, &log), nullptr) << c.what;
        IsoError error = isoLastError();
        EXPECT_EQ(error.code, c.code) << c.what << ": " << error.text;
        EXPECT_TRUE(contains(error.text, c.mentions(path))) << c.what << ": " << error.text;
    }
}

TEST(Errors, WhyABlockReadFailed) {
    auto dir = testScratchDir();
    auto blocks = syntheticBlocks(40, 2048);
    ContainerFile file;
    file.blocks = 40;
    for (const auto& block : blocks)
        file.pieces.push_back(zlibCompress(block));
    file.pieces[20][file.pieces[20].size() / 2] ^= 0xFF;
    file.sizesFromPieces();
    file.write(dir / "damaged.Z2");
    Image image = openImage(dir / "damaged.Z2");
    ASSERT_TRUE(image);
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::None);

    struct Case {
        uint32_t lsn;
        IsoErrorCode code;
        const char* text; // the reason's start
    };
    const Case cases[] = {
        {20, IsoErrorCode::Damaged, "block 20: zlib data is damaged"},
        {41, IsoErrorCode::OutOfRange, "block 41: past the image's 40 blocks"},
        {19, IsoErrorCode::None, ""},
    };
    for (const Case& c : cases) {
        Sector sector;
        readLogged(image.get(), c.lsn, sector.data());
        IsoError error = isoError(image.get());
        EXPECT_EQ(error.code, c.code) << c.lsn << ": " << error.text;
        if (c.code != IsoErrorCode::None) {
            EXPECT_EQ(std::string(error.text).rfind(c.text, 0), 0u) << error.text;
        }
    }

    // A block whose bytes the file does not hold.
    Sector sector;
    {
        FaultyFiles faults;
        faults.failRead = 1;
        readLogged(image.get(), 30, sector.data());
    }
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::ReadFailed) << isoError(image.get()).text;
}

TEST(Errors, WhyACreateFailed) {
    auto dir = testScratchDir();
    struct Case {
        const char* what;
        std::string path;
        uint32_t flags;
        int level;
        IsoErrorCode code;
    };
    const Case cases[] = {
        {"no such folder", (dir / "none" / "x.iso").string(), 0, 0, IsoErrorCode::CannotOpen},
        {"a level beyond the form's", (dir / "x.cso").string(), IMGF_CSO, 13,
         IsoErrorCode::Refused},
        {"a level for a form without levels", (dir / "x.Z2").string(), IMGF_Z2, 1,
         IsoErrorCode::Refused},
        {"a form that is only read", (dir / "x.Z").string(), IMGF_Z, 0, IsoErrorCode::Refused},
        {"two forms at once", (dir / "x.img").string(), IMGF_Z2 | IMGF_BZ2, 0,
         IsoErrorCode::Refused},
    };
    for (const Case& c : cases) {
        Console console;
        EXPECT_EQ(isoCreate(c.path.c_str(), c.flags, c.level), nullptr) << c.what;
        console.text();
        EXPECT_EQ(isoLastError().code, c.code) << c.what << ": " << isoLastError().text;
    }
    Console console;
    Image image(isoCreate((dir / "x.cso").string().c_str(), IMGF_CSO, 12));
    console.text();
    ASSERT_TRUE(image) << "the highest level is taken";
    EXPECT_EQ(image->level, 12);

    // Then why a store or the finish failed.
    Quiet quiet;
    ASSERT_EQ(isoSetGeometry(image.get(), 24, 2048, 10), 0);
    Sector sector;
    EXPECT_EQ(isoStoreBlock(image.get(), 5, sector.data()), -1);
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::Refused);
    EXPECT_EQ(std::string(isoError(image.get()).text),
              "block 5 stored out of order: block 0 comes next");
    EXPECT_EQ(isoStoreBlock(image.get(), 0, sector.data()), 0);
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::None) << "the good store clears it";
    EXPECT_EQ(isoFinish(image.get()), -1);
    EXPECT_EQ(std::string(isoError(image.get()).text),
              "1 of 10 blocks stored: the index is not written");
}

// A write that fails gives the system's reason for it, carried from the file layer into the
// image's reason, for every form that is written: at its header (the first write) and further
// on; without a reason from the system, the write came up short. A flush that fails too.
TEST(Errors, WhyAWriteFailed) {
    auto blocks = syntheticBlocks(40, 2048);
    struct Fault {
        int error; // the system's reason the failing writes give; 0: none
        const char* text;
    };
    const Fault faults[] = {
        {ENOSPC, std::strerror(ENOSPC)},
        {EFBIG, std::strerror(EFBIG)},
        {0, "came up short"},
    };
    IsoWriteOptions options;
    options.sourceType = IMAGE_CD;
    for (const IsoForm& form : isoForms()) {
        if (!form.store)
            continue;
        for (int failWrite : {1, 3})
            for (const Fault& fault : faults) {
                SCOPED_TRACE(testing::Message()
                             << form.name << ", write " << failWrite << ", " << fault.text);
                auto dir = testScratchDir();
                Image image;
                bool failed = false;
                {
                    Quiet quiet;
                    image.reset(isoCreate((dir / "x").string().c_str(), form.flag, 0, &options));
                    FaultyFiles files;
                    files.failWrite = failWrite;
                    files.keepFailing = true;
                    files.failError = fault.error;
                    failed = !image || isoSetGeometry(image.get(), 24, 2048, 40) != 0;
                    for (uint32_t lsn = 0; !failed && lsn < blocks.size(); ++lsn)
                        failed =
                            isoStoreBlock(image.get(), lsn, rawOf(blocks[lsn], 24).data()) != 0;
                    failed = failed || isoFinish(image.get()) != 0;
                }
                ASSERT_TRUE(image);
                ASSERT_TRUE(failed);
                IsoError error = isoError(image.get());
                EXPECT_EQ(error.code, IsoErrorCode::WriteFailed) << error.text;
                EXPECT_TRUE(contains(error.text, fault.text)) << error.text;
            }
    }

    auto dir = testScratchDir();
    Image image;
    int flushed = 0;
    {
        Quiet quiet;
        image.reset(isoCreate((dir / "flushed.iso").string().c_str(), 0));
        ASSERT_TRUE(image);
        ASSERT_EQ(isoSetGeometry(image.get(), 24, 2048, 1), 0);
        ASSERT_EQ(isoStoreBlock(image.get(), 0, rawOf(blocks[0], 24).data()), 0);
        FaultyFiles files;
        files.failFlush = 1;
        files.failError = EIO;
        flushed = isoFlush(image.get());
    }
    EXPECT_EQ(flushed, -1);
    EXPECT_EQ(std::string(isoError(image.get()).text),
              (dir / "flushed.iso").string() +
                  ": cannot be written out to the disk: " + std::strerror(EIO));
}
