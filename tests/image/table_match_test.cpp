// A Z V2 or BZ V2 image file and its table belong together: the writer appends each entry and
// its data in lockstep, so 16 bytes plus the sum of the entries is the image file's length,
// whether the compression completed or was stopped. A pair that breaks this (the table of
// another image, as a crash between renaming the two into place could leave, a failed data
// write, a table or image file cut on its own, an entry too short to be a stream) is refused at
// open with a line; the writer's own files open as they always did.
#include "tests/image/iso_test.h"

#include "spindle/image/forms.h"

namespace {
namespace fs = std::filesystem;

struct Form {
    const char* name;
    uint32_t flags;
    const char* suffix;
};
constexpr Form forms[] = {{"Z V2", IMGF_Z2, ".Z2"}, {"BZ V2", IMGF_BZ2, ".BZ2"}};

std::string tableOf(const fs::path& path) {
    return path.string() + ".table";
}

// Replaces table entry `n` of `path` with `size`.
void setEntry(const fs::path& path, uint32_t n, uint32_t size) {
    uint8_t entry[4];
    writeLe32(entry, size);
    writeFileAt(tableOf(path), 4 * uint64_t(n), {entry, entry + 4});
}

uint32_t entryOf(const fs::path& path, uint32_t n) {
    std::vector<uint8_t> table = readFileBytes(tableOf(path));
    return readLe32(table.data() + 4 * size_t(n));
}

// The pair's files: an image file from `image`, a table from `table`'s.
void pairOf(const fs::path& image, const fs::path& table, const fs::path& target) {
    fs::copy_file(image, target, fs::copy_options::overwrite_existing);
    fs::copy_file(tableOf(table), tableOf(target), fs::copy_options::overwrite_existing);
}
} // namespace

TEST(TableMatch, PairsThatDoNotBelongTogetherAreRefused) {
    struct Case {
        const char* what;
        // Makes `t` (with the suffix) in `dir`, from cd.iso's container `a` and dvd.iso's `b`.
        void (*make)(const fs::path& dir, const Form& form, const fs::path& t);
        bool opens;
    };
    const Case cases[] = {
        {"written whole",
         [](const fs::path& dir, const Form&, const fs::path& t) {
             pairOf(dir / "a", dir / "a", t);
         },
         true},
        {"compression stopped after 40 blocks",
         [](const fs::path& dir, const Form& form, const fs::path& t) {
             EXPECT_EQ(writeContainerCopy(dir / "cd.iso", t, form.flags, 40),
                       IsoCopyResult::Stopped);
         },
         true},
        {"the table's last entry cut short (its write fell short)",
         [](const fs::path& dir, const Form&, const fs::path& t) {
             pairOf(dir / "a", dir / "a", t);
             std::vector<uint8_t> table = readFileBytes(tableOf(t));
             table.insert(table.end(), {0x10, 0x20});
             writeFileBytes(tableOf(t), table);
         },
         true},
        {"more entries than the header's blocks, read no further",
         [](const fs::path& dir, const Form&, const fs::path& t) {
             pairOf(dir / "a", dir / "b", t);
             std::vector<uint8_t> table = readFileBytes(tableOf(dir / "a"));
             table.resize(table.size() + 40, 0);
             writeFileBytes(tableOf(t), table);
         },
         true},
        {"cd's image file with dvd's table",
         [](const fs::path& dir, const Form&, const fs::path& t) {
             pairOf(dir / "a", dir / "b", t);
         },
         false},
        {"dvd's image file with cd's table",
         [](const fs::path& dir, const Form&, const fs::path& t) {
             pairOf(dir / "b", dir / "a", t);
         },
         false},
        {"a data write that fell short (a full disk)",
         [](const fs::path& dir, const Form& form, const fs::path& t) {
             // Z V2 writes an entry and a block per store; BZ V2 an entry and a chunk per 16.
             int write = form.flags == IMGF_Z2 ? 62 : 6;
             EXPECT_EQ(writeContainerCopy(dir / "cd.iso", t, form.flags, UINT32_MAX, write),
                       IsoCopyResult::StoreFailed);
         },
         false},
        {"the table's last entry gone",
         [](const fs::path& dir, const Form&, const fs::path& t) {
             pairOf(dir / "a", dir / "a", t);
             fs::resize_file(tableOf(t), fs::file_size(tableOf(t)) - 4);
         },
         false},
        {"the image file's last byte gone",
         [](const fs::path& dir, const Form&, const fs::path& t) {
             pairOf(dir / "a", dir / "a", t);
             fs::resize_file(t, fs::file_size(t) - 1);
         },
         false},
        {"an entry too short for a stream, the next one holding its bytes",
         [](const fs::path& dir, const Form&, const fs::path& t) {
             pairOf(dir / "a", dir / "a", t);
             setEntry(t, 3, entryOf(t, 2) + entryOf(t, 3));
             setEntry(t, 2, 0);
         },
         false},
        {"entries past 4 GiB that the image file does not reach",
         [](const fs::path& dir, const Form&, const fs::path& t) {
             pairOf(dir / "a", dir / "a", t);
             setEntry(t, 0, 0xFFFFFFFF);
             setEntry(t, 1, 0xFFFFFFFF);
         },
         false},
    };
    for (const Form& form : forms) {
        auto dir = testScratchDir();
        writeFileBytes(dir / "cd.iso", cdIsoBytes());
        writeFileBytes(dir / "dvd.iso", dvdIsoBytes());
        ASSERT_EQ(writeContainerCopy(dir / "cd.iso", dir / "a", form.flags), IsoCopyResult::Done);
        ASSERT_EQ(writeContainerCopy(dir / "dvd.iso", dir / "b", form.flags), IsoCopyResult::Done);
        ASSERT_NE(fs::file_size(dir / "a"), fs::file_size(dir / "b"));
        for (const Case& c : cases) {
            fs::path t = dir / (std::string("t") + form.suffix);
            fs::remove(t);
            fs::remove(tableOf(t));
            c.make(dir, form, t);
            std::string log;
            Image image = openImage(t, &log);
            std::string refusal = "table does not match " + t.string() + "\n";
            EXPECT_EQ(image != nullptr, c.opens) << form.name << ", " << c.what << "\n" << log;
            EXPECT_EQ(log.find(refusal) != std::string::npos, !c.opens)
                << form.name << ", " << c.what << "\n"
                << log;
            if (image) {
                EXPECT_EQ(image->flags, form.flags);
            }
        }
    }
}

// A stopped compression serves the blocks it wrote and fails the others with a line.
TEST(TableMatch, StoppedCompressionServesWhatItWrote) {
    for (const Form& form : forms) {
        auto dir = testScratchDir();
        writeFileBytes(dir / "cd.iso", cdIsoBytes());
        fs::path t = dir / (std::string("t") + form.suffix);
        ASSERT_EQ(writeContainerCopy(dir / "cd.iso", t, form.flags, 40), IsoCopyResult::Stopped);
        Image image = openImage(t);
        ASSERT_TRUE(image) << form.name;
        Image source = openImage(dir / "cd.iso");
        Sector sector, expected;
        ASSERT_EQ(isoReadBlock(image.get(), 31, sector.data()), 0) << form.name;
        ASSERT_EQ(isoReadBlock(source.get(), 31, expected.data()), 0);
        EXPECT_EQ(sector.range(24, 2048), expected.range(24, 2048)) << form.name;
        Console console;
        EXPECT_EQ(isoReadBlock(image.get(), 48, sector.data()), -1) << form.name;
        std::string line =
            form.flags == IMGF_Z2 ? "block 48 not in table\n" : "chunk 3 not in table\n";
        EXPECT_EQ(console.text(), line) << form.name;
    }
}
