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
// The bytes are copied from begin to end, so no terminating zero follows the text and the cue
// sheets below end exactly where their last line does.
std::vector<uint8_t> textBytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// 40 blocks of a CD in a Z V2 image written by the library, with its table.
std::filesystem::path writeZ2(const std::filesystem::path& dir, const char* name) {
    // A failed write is recorded by EXPECT_TRUE without stopping, so the path comes back either
    // way and the case that asked for it goes on. The table lies beside the image under the same
    // name with ".table" added, which is what the callers remove or overwrite.
    auto path = dir / name;
    EXPECT_TRUE(writeImage(path, IMGF_Z2, syntheticBlocks(40, 2048), 24));
    return path;
}
} // namespace

TEST(Errors, WhyAnOpenFailed) {
    struct Case {
        const char* what;
        // Runs inside the loop against that pass's folder, so a case's files are made just before
        // its path is opened.
        std::function<std::string(const std::filesystem::path&)> make; // the path to open
        IsoErrorCode code;
        // Builds a piece of text that the reason must contain. It is a function because the path
        // is known once make has run, and because the reason may name something other than the
        // opened path, such as the table or the file a cue sheet names.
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
             // A complete image is written first and its table then removed, so the missing table
             // is the one thing wrong and the reason must name the table, not the image.
             auto path = writeZ2(dir, "lone.Z2");
             std::filesystem::remove(path.string() + ".table");
             return path.string();
         },
         IsoErrorCode::NoSuchFile, [](const std::string& path) { return path + ".table"; }},
        {"table of another image",
         [](const auto& dir) {
             auto path = writeZ2(dir, "mixed.Z2");
             // Four bytes take the place of the table written for 40 blocks. The file still exists
             // and can be read, so the case reaches the comparison with the image instead of
             // ending as NoSuchFile.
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
             // The name in the sheet is relative and is expected to be looked up in the sheet's
             // own folder: for dir/sheet.cue the reason names dir/gone.bin.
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
        // Taken straight after the failed open, before another library call, so that the code and
        // text belong to this case.
        IsoError error = isoLastError();
        EXPECT_EQ(error.code, c.code) << c.what << ": " << error.text;
        // A containment check: the reason may carry more words around the expected piece. The
        // exact texts are compared in EachFailureIsToldOnceWithItsReason.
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
    // Inverts one byte in the middle of the compressed block 20. Its length stays the same, so the
    // sizes derived from the pieces still fit, the image opens, and the damage shows when that
    // block is expanded.
    file.pieces[20][file.pieces[20].size() / 2] ^= 0xFF;
    file.sizesFromPieces();
    file.write(dir / "damaged.Z2");
    Image image = openImage(dir / "damaged.Z2");
    ASSERT_TRUE(image);
    // Opening leaves no reason behind on the image, so what the loop finds later comes from its
    // own reads.
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::None);

    struct Case {
        uint32_t lsn;
        IsoErrorCode code;
        const char* text; // the reason's start
    };
    // The order matters: the good read of block 19 comes last, after two failures on the same
    // image, and so proves that a successful read resets the reason to None.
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
            // Searching backwards from position 0 can match at the very start alone, so this means
            // "begins with". The rest of the reason is free to differ.
            EXPECT_EQ(std::string(error.text).rfind(c.text, 0), 0u) << error.text;
        }
    }

    // A block whose bytes the file does not hold.
    Sector sector;
    {
        // The fault lasts as long as this object, and a count of 1 hits the next read. Block 30
        // has not been asked for before in this test, so its bytes have to come from the file.
        FaultyFiles faults;
        faults.failRead = 1;
        readLogged(image.get(), 30, sector.data());
    }
    // Checked once the fault is gone: the reason is kept in the image and does not depend on the
    // file layer still failing.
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
    // Level 13 is one above the highest that CSO takes. The same path is created below with level
    // 12, so the level alone decides between refusal and success.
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
        // Takes the captured output and drops it, since this test looks at the kept reason alone.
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
    // The geometry has to be known before blocks are stored: 2048 bytes at offset 24 of each
    // sector, 10 blocks in all. The 10 is what isoFinish later counts against.
    ASSERT_EQ(isoSetGeometry(image.get(), 24, 2048, 10), 0);
    Sector sector;
    // Blocks are stored in ascending order from 0. The refused block 5 does not move the position,
    // which is why block 0 is still accepted afterwards.
    EXPECT_EQ(isoStoreBlock(image.get(), 5, sector.data()), -1);
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::Refused);
    EXPECT_EQ(std::string(isoError(image.get()).text),
              "block 5 stored out of order: block 0 comes next");
    EXPECT_EQ(isoStoreBlock(image.get(), 0, sector.data()), 0);
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::None) << "the good store clears it";
    // One block of 10 has been stored, so finishing is refused instead of writing an index for an
    // incomplete image.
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
    // The expected words come from strerror at run time, because the system's message differs
    // between platforms. With error 0 there is no such message, and the reason must speak of a
    // short write instead.
    const Fault faults[] = {
        {ENOSPC, std::strerror(ENOSPC)},
        {EFBIG, std::strerror(EFBIG)},
        {0, "came up short"},
    };
    IsoWriteOptions options;
    options.sourceType = IMAGE_CD;
    for (const IsoForm& form : isoForms()) {
        // A form without a store function can be read but not written, so it has no write to fail.
        if (!form.store)
            continue;
        for (int failWrite : {1, 3})
            for (const Fault& fault : faults) {
                SCOPED_TRACE(testing::Message()
                             << form.name << ", write " << failWrite << ", " << fault.text);
                auto dir = testScratchDir();
                // Declared outside the inner block so that the image outlives the fault and can
                // still be asked for its reason.
                Image image;
                bool failed = false;
                {
                    Quiet quiet;
                    // Created before the faults are set up, so the create itself succeeds and the
                    // count of writes starts after it. Level 0 is used because it suits forms with
                    // and without levels.
                    image.reset(isoCreate((dir / "x").string().c_str(), form.flag, 0, &options));
                    FaultyFiles files;
                    files.failWrite = failWrite;
                    // Writes after the chosen one fail as well, so a form cannot recover by trying
                    // again.
                    files.keepFailing = true;
                    files.failError = fault.error;
                    // The null test comes first, so a create that returned nothing is not passed
                    // on to isoSetGeometry.
                    failed = !image || isoSetGeometry(image.get(), 24, 2048, 40) != 0;
                    // Stops at the first failure. Going on could lose the reason, since a later
                    // store that succeeds clears it, as WhyACreateFailed shows.
                    for (uint32_t lsn = 0; !failed && lsn < blocks.size(); ++lsn)
                        failed =
                            isoStoreBlock(image.get(), lsn, rawOf(blocks[lsn], 24).data()) != 0;
                    // Finishing is tried when the stores went through, because a form may do its
                    // remaining writes there. A failure already seen skips it and keeps its
                    // reason.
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
    // Starts at 0, the value of success, so the check for -1 below passes through the flush's own
    // result alone.
    int flushed = 0;
    {
        Quiet quiet;
        image.reset(isoCreate((dir / "flushed.iso").string().c_str(), 0));
        ASSERT_TRUE(image);
        ASSERT_EQ(isoSetGeometry(image.get(), 24, 2048, 1), 0);
        ASSERT_EQ(isoStoreBlock(image.get(), 0, rawOf(blocks[0], 24).data()), 0);
        // Set up after the block has been stored, so the write goes through and the flush is the
        // operation that fails.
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

namespace {
// The header of a CHD of version 5 whose fields the open reads before anything else: no codec,
// `hunkbytes`-byte hunks of 2048-byte units holding 4 units, the map behind the header, its own
// SHA-1 and its parent's (all bytes `sha1`, `parent`; 0: none).
std::vector<uint8_t> chdHeader(uint32_t hunkbytes, uint8_t sha1, uint8_t parent) {
    // Starting from zeros leaves the fields not set below at 0, the codec fields among them, which
    // stands for no codec.
    std::vector<uint8_t> header(124, 0);
    // Writes a number with its highest byte first, as CHD stores them. For 2048 in 4 bytes the
    // shifts are 24, 16, 8 and 0, giving 0, 0, 8, 0.
    auto be = [&](size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            header[at + size_t(i)] = uint8_t(value >> (8 * (bytes - 1 - i)));
    };
    std::memcpy(header.data(), "MComprHD", 8);
    be(8, 124, 4);
    be(12, 5, 4);
    // 4 units of 2048 bytes are 8192 logical bytes. The map's offset of 124 is also the length of
    // the header, so the map would start exactly where these bytes end.
    be(32, 4 * 2048, 8); // the logical bytes
    be(40, 124, 8);      // the map's offset
    be(56, hunkbytes, 4);
    be(60, 2048, 4);
    // The two SHA-1 fields are 20 bytes each, at 84 to 103 and 104 to 123, and the second one ends
    // the header.
    std::fill(header.begin() + 84, header.begin() + 104, sha1);
    std::fill(header.begin() + 104, header.begin() + 124, parent);
    return header;
}

// How many of the lines of `text` are `line` (its line end included).
size_t linesEqualTo(const std::string& text, const std::string& line) {
    size_t count = 0;
    // Walks the text line by line, keeping each newline with its line. In "a\nb\na\n" the pieces
    // are "a\n", "b\n" and "a\n", so "a\n" counts 2. A last line without a newline is compared as
    // it is and does not match a line that has one.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // Whole lines are compared, so a text that merely occurs inside a longer line is not
        // counted.
        count += text.compare(at, end - at, line) == 0;
        at = end;
    }
    return count;
}
} // namespace

// A failure is told once: its console line printed once, and its reason kept for the caller,
// in every form and in the CHD reader (whose parent's refusal becomes its child's).
TEST(Errors, EachFailureIsToldOnceWithItsReason) {
    struct Case {
        const char* what;
        // Makes the files and returns the path that fails to open (or, with `level`, to be
        // created), and the lines and reason expected of it.
        std::function<std::string(const std::filesystem::path&)> make;
        // The complete console lines, newline included, each expected exactly once. They are
        // listed apart from the reason because the two can be worded differently, as for the
        // refused container header.
        std::function<std::vector<std::string>(const std::string&)> lines;
        std::function<std::string(const std::string&)> reason;
        IsoErrorCode code;
        uint32_t createFlags = 0;
        // Any level from 0 up turns the case into a create with createFlags. The defaults let the
        // cases that open a path leave both fields out.
        int level = -1; // -1: the path is opened
    };
    // Makes a maker that writes fixed bytes under a name. The bytes are captured by copy because
    // the parameter is gone by the time the loop calls the maker.
    auto at = [](const char* name, std::vector<uint8_t> bytes) {
        return [name, bytes](const std::filesystem::path& dir) {
            writeFileBytes(dir / name, bytes);
            return (dir / name).string();
        };
    };
    // A CSO header alone, with numbers lowest byte first: 0x2000 = 8192 expanded bytes at offset 8
    // and 0x800 = 2048 bytes a block at offset 16 make 4 blocks. The file ends after these 24
    // bytes, so there is no room for their index.
    std::vector<uint8_t> cso = {'C', 'I', 'S', 'O', 24, 0, 0, 0, 0, 0x20, 0, 0,
                                0,   0,   0,   0,   0,  8, 0, 0, 1, 0,    0, 0};
    // The hex form of twenty bytes 0x11, the parent SHA-1 that chdHeader(2048, 0x22, 0x11) puts
    // into the child.
    const std::string parent = "1111111111111111111111111111111111111111";
    const Case cases[] = {
        {"a file that is not there", [](const auto& dir) { return (dir / "gone.iso").string(); },
         [](const std::string& p) { return std::vector<std::string>{"Error loading " + p + "\n"}; },
         [](const std::string& p) { return p + ": no such file"; }, IsoErrorCode::NoSuchFile},
        {"a container header that does not fit",
         at("header.Z2", {'Z', ' ', 'V', '2', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
         [](const std::string&) {
             return std::vector<std::string>{
                 "container header refused: blockofs = 0, blocksize = 0\n"};
         },
         [](const std::string& p) {
             return p + ": header refused: blockofs 0, blocksize 0 do not fit a raw sector";
         },
         IsoErrorCode::BadHeader},
        {"a container without its table",
         [](const auto& dir) {
             auto path = writeZ2(dir, "lone.Z2");
             std::filesystem::remove(path.string() + ".table");
             return path.string();
         },
         [](const std::string& p) {
             return std::vector<std::string>{"Error loading " + p + ".table\n"};
         },
         [](const std::string& p) { return p + ".table: no such file"; }, IsoErrorCode::NoSuchFile},
        {"a CSO index past the end of the file", at("short.cso", cso),
         [](const std::string&) {
             return std::vector<std::string>{"index of 4 blocks does not fit in 24 bytes\n"};
         },
         [](const std::string& p) { return p + ": an index of 4 blocks does not fit in 24 bytes"; },
         IsoErrorCode::BadHeader},
        {"a gzip name on bytes that are not gzip", at("odd.gz", std::vector<uint8_t>(4096, 'x')),
         [](const std::string& p) { return std::vector<std::string>{"Error loading " + p + "\n"}; },
         [](const std::string& p) { return p + ": not a gzip file"; }, IsoErrorCode::BadHeader},
        {"a level the form does not take", [](const auto& dir) { return (dir / "x.cso").string(); },
         [](const std::string& p) { return std::vector<std::string>{"Error loading " + p + "\n"}; },
         [](const std::string&) { return std::string("level 13: CSO takes levels 1 to 12"); },
         IsoErrorCode::Refused, IMGF_CSO, 13},
#ifdef SPINDLE_WITH_CHD
        {"a CHD of an unknown version",
         at("seven.chd", {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D', 0, 0, 0, 124, 0, 0, 0, 7}),
         [](const std::string& p) {
             return std::vector<std::string>{p + ": unknown CHD version 7\n"};
         },
         [](const std::string& p) { return p + ": unknown CHD version 7"; },
         IsoErrorCode::BadHeader},
        {"a child CHD whose parent is nowhere", at("child.chd", chdHeader(2048, 0x22, 0x11)),
         [parent](const std::string& p) {
             return std::vector<std::string>{p + " needs its parent CHD, whose SHA-1 is " + parent +
                                             ": no CHD in its folder has it\n"};
         },
         [parent](const std::string& p) {
             return p + " needs its parent CHD, whose SHA-1 is " + parent +
                    ": no CHD in its folder has it";
         },
         IsoErrorCode::NoSuchFile},
        {"a child CHD whose parent is refused",
         [](const auto& dir) {
             // The parent carries the SHA-1 0x11 that the child asks for, so it is found, and its
             // hunk size of 0 then gets it refused. The child fails through its parent, not for
             // want of one.
             writeFileBytes(dir / "parent.chd", chdHeader(0, 0x11, 0));
             writeFileBytes(dir / "child.chd", chdHeader(2048, 0x22, 0x11));
             return (dir / "child.chd").string();
         },
         [](const std::string& p) {
             std::string refused = (std::filesystem::path(p).parent_path() / "parent.chd").string();
             // Two lines are expected: the parent's own refusal, then the child's, which quotes
             // it. Because linesEqualTo compares whole lines, the quotation does not count as a
             // second printing of the first.
             return std::vector<std::string>{
                 refused + ": CHD hunks of 0 bytes in units of 2048 refused\n",
                 p + ": its parent " + refused + " does not open: " + refused +
                     ": CHD hunks of 0 bytes in units of 2048 refused\n"};
         },
         [](const std::string& p) {
             std::string refused = (std::filesystem::path(p).parent_path() / "parent.chd").string();
             return p + ": its parent " + refused + " does not open: " + refused +
                    ": CHD hunks of 0 bytes in units of 2048 refused";
         },
         IsoErrorCode::BadHeader},
        {"a CHD whose parent is its own child",
         [](const auto& dir) {
             // Each file names the other as its parent: child.chd is 0x22 with parent 0x11,
             // parent.chd is 0x11 with parent 0x22. Following the chain from child.chd leads back
             // to it after one step through parent.chd.
             writeFileBytes(dir / "parent.chd", chdHeader(2048, 0x11, 0x22));
             writeFileBytes(dir / "child.chd", chdHeader(2048, 0x22, 0x11));
             return (dir / "child.chd").string();
         },
         [](const std::string& p) {
             std::string other = (std::filesystem::path(p).parent_path() / "parent.chd").string();
             return std::vector<std::string>{p + ": its chain of parents loops: " + p +
                                             ", whose parent is " + other + ", whose parent is " +
                                             p + " again\n"};
         },
         [](const std::string& p) {
             std::string other = (std::filesystem::path(p).parent_path() / "parent.chd").string();
             return p + ": its chain of parents loops: " + p + ", whose parent is " + other +
                    ", whose parent is " + p + " again";
         },
         IsoErrorCode::BadHeader},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dir = testScratchDir();
        // The files are made before the capture starts, so output from writing them does not mix
        // with the lines of the failing open or create.
        std::string path = c.make(dir);
        Console console;
        Image image(c.level < 0 ? isoOpen(path.c_str())
                                : isoCreate(path.c_str(), c.createFlags, c.level));
        std::string log = console.text();
        EXPECT_EQ(image, nullptr);
        // Checks the listed lines and how often they occur. Further lines in the log do not fail
        // the test, but the log is shown when a count is wrong.
        for (const std::string& line : c.lines(path))
            EXPECT_EQ(linesEqualTo(log, line), 1u) << line << "in:\n" << log;
        EXPECT_EQ(isoLastError().code, c.code) << isoLastError().text;
        // The full text is compared here, so a change in the wording of a reason has to be made in
        // the matching case too.
        EXPECT_EQ(std::string(isoLastError().text), c.reason(path));
    }
}
