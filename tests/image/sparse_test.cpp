// Indexes in sparse files: a Z V1 table and a CSO index with a long run of zeros between
// entries that read, written once with every byte on disk and once with the run as a hole. Both
// give the same result and the same bytes for every block (the hole reads as the zeros it is);
// the sparse one holds only the windows that are not zeros.
#include "tests/image/iso_test.h"
#include "tests/support/zv1_image.h"

#include "platform/file.h"
#include "spindle/image/forms.h"

namespace {
// An index file's bytes with a run of zeros in [holeStart, holeEnd): written whole (`dense`),
// or with that run left out as a hole (`sparse`).
void writeBoth(const std::filesystem::path& dense, const std::filesystem::path& sparse,
               const std::vector<uint8_t>& bytes, size_t holeStart, size_t holeEnd) {
    writeFileBytes(dense, bytes);
    writeFileBytes(sparse, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(holeStart)));
    writeFileAt(sparse, holeEnd, std::vector<uint8_t>(bytes.begin() + long(holeEnd), bytes.end()));
}

struct Made {
    std::filesystem::path dense, sparse;
    uint32_t far;       // blocks far..far+8 read as blocks 16..24
    uint32_t hole;      // a block whose entries lie in the hole
    uint32_t lastEntry; // index entries of the claim
};

// Z V1 of cd.iso, its table grown to `far` + 9 entries: zeros after the real ones, then copies
// of the entries of blocks 16 to 24. The image files are the same, made long enough (sparsely)
// for the table's entries to be served.
Made makeZ(const std::filesystem::path& dir) {
    Made made{dir / "dense.Z", dir / "sparse.Z", 1000000, 500000, 1000009};
    writeZV1(made.dense, cdIsoBytes());
    std::filesystem::copy_file(made.dense, made.sparse);
    std::filesystem::resize_file(made.dense, 64u << 20);
    std::filesystem::resize_file(made.sparse, 64u << 20);
    std::vector<uint8_t> table = readFileBytes(made.dense.string() + ".table");
    size_t real = table.size();
    table.resize(size_t(made.far + 9) * 6, 0);
    std::copy_n(table.begin() + 16 * 6, 9 * 6, table.begin() + long(made.far) * 6);
    writeBoth(made.dense.string() + ".table", made.sparse.string() + ".table", table, real,
              size_t(made.far) * 6);
    return made;
}

// CSO of cd.iso claiming `far` + 9 blocks: its index grown to them, zeros after the real
// entries, then copies of the entries of blocks 16 to 25, and the blocks after the index.
Made makeCso(const std::filesystem::path& dir) {
    Made made{dir / "dense.cso", dir / "sparse.cso", 2000000, 1000000, 2000009};
    writeFileBytes(dir / "cd.iso", cdIsoBytes());
    EXPECT_EQ(writeContainerCopy(dir / "cd.iso", dir / "cd.cso", IMGF_CSO), IsoCopyResult::Done);
    std::vector<uint8_t> old = readFileBytes(dir / "cd.cso");
    uint32_t blocks =
        uint32_t((uint64_t(readLe32(&old[8])) | uint64_t(readLe32(&old[12])) << 32) / 2048);
    EXPECT_EQ(old[21], 0) << "an index shift of 0 keeps positions as they are";
    uint32_t claim = made.far + 9;
    uint32_t oldStart = readLe32(&old[24]) & 0x7FFFFFFF;
    uint32_t newStart = 24 + 4 * (claim + 1);
    std::vector<uint8_t> file(newStart, 0);
    std::copy_n(old.begin(), 24, file.begin());
    uint64_t total = uint64_t(claim) * 2048;
    writeLe32(&file[8], uint32_t(total));
    writeLe32(&file[12], uint32_t(total >> 32));
    auto entry = [&](uint32_t n) { return readLe32(&old[24 + 4 * size_t(n)]); };
    for (uint32_t n = 0; n <= blocks; ++n)
        writeLe32(&file[24 + 4 * size_t(n)], entry(n) - oldStart + newStart);
    for (uint32_t j = 0; j <= 9; ++j)
        writeLe32(&file[24 + 4 * size_t(made.far + j)], entry(16 + j) - oldStart + newStart);
    file.insert(file.end(), old.begin() + oldStart, old.end());
    writeBoth(made.dense, made.sparse, file, 24 + 4 * size_t(blocks + 1),
              24 + 4 * size_t(made.far));
    return made;
}

struct Read {
    int result;
    std::vector<uint8_t> bytes;
    bool operator==(const Read&) const = default;
};

Read readOf(const Image& image, uint32_t lsn) {
    Sector sector;
    Console console;
    int result = isoReadBlock(image.get(), lsn, sector.data());
    console.text();
    // The bytes after a CD sector's header, whose address the read sets from the block.
    std::vector<uint8_t> stored;
    uint32_t from = image->blockofs > 16 ? image->blockofs : 16;
    if (result == 0)
        stored = sector.range(from, image->blockofs + image->blocksize - from);
    return {result, stored};
}
} // namespace

TEST(SparseIndex, HolesReadAsTheirZerosAndAreNotHeld) {
    struct Case {
        const char* what;
        Made (*make)(const std::filesystem::path& dir);
    };
    const Case cases[] = {{"Z V1 table", makeZ}, {"CSO index", makeCso}};
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        Made made = c.make(dir);
        Image dense = openImage(made.dense);
        Image sparse = openImage(made.sparse);
        ASSERT_TRUE(dense && sparse) << c.what;
        EXPECT_EQ(sparse->blocks, dense->blocks) << c.what;
        for (uint32_t lsn : {0u, 16u, 100u, made.hole, made.far - 1, made.far, made.far + 4,
                             made.far + 8, made.far + 9}) {
            Read fromDense = readOf(dense, lsn);
            EXPECT_EQ(readOf(sparse, lsn), fromDense) << c.what << ": block " << lsn;
            if (lsn >= made.far && lsn < made.far + 9) {
                EXPECT_EQ(fromDense.result, 0) << c.what << ": block " << lsn;
                EXPECT_EQ(fromDense, readOf(dense, lsn - made.far + 16))
                    << c.what << ": block " << lsn;
            }
        }
        EXPECT_EQ(readOf(dense, made.hole).result, -1) << c.what;
        IsoFormFacts denseFacts = factsOf(dense), sparseFacts = factsOf(sparse);
        EXPECT_EQ(sparseFacts.indexEntries, denseFacts.indexEntries) << c.what;
        EXPECT_EQ(denseFacts.indexHeld, denseFacts.indexEntries) << c.what;
        // Where the system reports the hole, its million entries are not held: the real
        // entries, the copies and the windows around them are.
        std::string index = made.sparse.string() + (c.make == makeZ ? ".table" : "");
        if (pathAllocatedBytes(index.c_str()) < int64_t(std::filesystem::file_size(index))) {
            EXPECT_LT(sparseFacts.indexHeld, 20000) << c.what;
        }
        dense.reset();
        sparse.reset();
        std::filesystem::remove_all(dir);
    }
}
