// Writing gzip images: one member that zlib's own gzip reader expands to the blocks (its
// trailer's CRC-32 and length checked by it), the same bytes whether the units are appended as
// the blocks are stored or encoded apart on other encoders, and the index of the units' starts
// beside it, which the first open loads (no pass over the stream) and serves every block from.
#include "tests/image/iso_test.h"
#include "tests/support/cd_sectors.h"

#include <zlib.h>

#include <random>

namespace fs = std::filesystem;

namespace {
constexpr uint32_t unitBytes = 256 * 1024;

uint64_t readLe64(const uint8_t* p) {
    uint64_t value = 0;
    for (int n = 7; n >= 0; --n)
        value = value << 8 | p[n];
    return value;
}

std::vector<uint8_t> resized(std::vector<uint8_t> bytes, size_t blocks) {
    bytes.resize(blocks * 2048);
    return bytes;
}

// The image's blocks as they go in: `plain` cut into blocks of `blocksize`.
struct WriteCase {
    const char* name;
    std::vector<uint8_t> plain;
    uint32_t blocksize;
    uint32_t blockofs;
    int level;
    uint8_t extraFlags; // the header's, for the level
};

std::vector<WriteCase> writeCases() {
    std::vector<uint8_t> iso = cdIsoBytes();
    return {
        {"2048, a short last unit", iso, 2048, 24, 0, 0},
        {"2048, whole units only", resized(iso, 6 * 128), 2048, 24, 0, 0},
        {"2048, a last unit shorter than a span's tail", resized(iso, 129), 2048, 24, 0, 0},
        {"2048, level 1", iso, 2048, 24, 1, 4},
        {"2048, level 9", iso, 2048, 24, 9, 2},
        {"raw 2352, mode 2", rawCdSectors(iso, 2), 2352, 0, 0, 0},
    };
}

// Stores every block of `plain` into a new gzip image at `path` and finishes it: the reason of
// the step that failed, None when none did.
IsoErrorCode writeGzip(const fs::path& path, const WriteCase& row) {
    Console console;
    Image image(isoCreate(path.string().c_str(), IMGF_GZIP, row.level));
    if (!image)
        return isoLastError().code;
    uint32_t blocks = uint32_t(row.plain.size() / row.blocksize);
    bool good = isoSetGeometry(image.get(), row.blockofs, row.blocksize, blocks) == 0;
    Sector sector;
    for (uint32_t lsn = 0; good && lsn < blocks; ++lsn) {
        std::copy_n(row.plain.begin() + long(lsn) * row.blocksize, row.blocksize,
                    sector.data() + row.blockofs);
        good = isoStoreBlock(image.get(), lsn, sector.data()) == 0;
    }
    good = good && isoFinish(image.get()) == 0;
    console.text();
    return good ? IsoErrorCode::None : isoError(image.get()).code;
}

// What zlib's gzip reader makes of `gz`: the expanded bytes when it is one whole member (its
// trailer checked) with nothing after it, else none.
bool inflateMember(const std::vector<uint8_t>& gz, std::vector<uint8_t>* out) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return false;
    out->assign(8 * 1024 * 1024, 0);
    z.next_in = const_cast<uint8_t*>(gz.data());
    z.avail_in = uInt(gz.size());
    z.next_out = out->data();
    z.avail_out = uInt(out->size());
    int result = inflate(&z, Z_FINISH);
    out->resize(out->size() - z.avail_out);
    bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

std::string detail(const Image& image, const char* name) {
    struct Find {
        const char* name;
        std::string value;
    } find{name, {}};
    image->form->details(
        image.get(),
        [](void* context, const char* key, const char* value) {
            auto* f = static_cast<Find*>(context);
            if (std::string(key) == f->name)
                f->value = value;
        },
        &find);
    return find.value;
}
} // namespace

TEST(GzipWrite, OneMemberOfTheBlocksWithAnIndexOfItsUnits) {
    for (const WriteCase& row : writeCases()) {
        SCOPED_TRACE(row.name);
        fs::path dir = testScratchDir();
        fs::path path = dir / "disc.iso.gz";
        ASSERT_EQ(writeGzip(path, row), IsoErrorCode::None);
        std::vector<uint8_t> gz = readFileBytes(path);

        // A header without a name or time, so that the same blocks give the same file.
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(std::vector<uint8_t>(gz.begin(), gz.begin() + 10),
                  bytesOf({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, row.extraFlags, 255}));
        std::vector<uint8_t> expanded;
        ASSERT_TRUE(inflateMember(gz, &expanded)) << "not one whole gzip member";
        EXPECT_TRUE(expanded == row.plain) << "the member does not expand to the blocks";

        // The index: one point at each unit's start, each with an empty window and on a byte.
        uint32_t per = unitBytes / row.blocksize;
        uint32_t blocks = uint32_t(row.plain.size() / row.blocksize);
        uint32_t units = (blocks + per - 1) / per;
        fs::path index = dir / "disc.iso.gz.index";
        ASSERT_TRUE(fs::exists(index));
        EXPECT_FALSE(fs::exists(dir / "disc.iso.gz.index.new"));
        std::vector<uint8_t> bytes = readFileBytes(index);
        ASSERT_EQ(bytes.size(), 56u + 28u * units + 4u);
        EXPECT_EQ(readLe64(bytes.data() + 8), gz.size());
        EXPECT_EQ(readLe64(bytes.data() + 24), row.plain.size());
        EXPECT_EQ(readLe32(bytes.data() + 48), units);
        uint64_t lastIn = 0;
        for (uint32_t unit = 0; unit < units; ++unit) {
            const uint8_t* point = bytes.data() + 56 + 28 * unit;
            EXPECT_EQ(readLe64(point), uint64_t(unit) * per * row.blocksize) << "unit " << unit;
            EXPECT_GT(readLe64(point + 8), lastIn) << "unit " << unit;
            lastIn = readLe64(point + 8);
            EXPECT_EQ(readLe32(point + 20), 0u) << "a stored window, unit " << unit;
            EXPECT_EQ(readLe16(point + 24), 0u) << "a window, unit " << unit;
            EXPECT_EQ(point[26], 0u) << "not on a byte, unit " << unit;
        }
        EXPECT_EQ(readLe64(bytes.data() + 56 + 8), 10u);

        // The first open takes the index as written and serves every block from it.
        auto before = readFileBytes(index);
        std::string log;
        Image image = openImage(path, &log);
        ASSERT_NE(image, nullptr) << isoLastError().text;
        EXPECT_EQ(log.find("building"), std::string::npos) << log;
        EXPECT_EQ(detail(image, "gzip index"), index.string());
        EXPECT_EQ(factsOf(image).indexEntries, int64_t(units));
        ASSERT_EQ(image->blocksize, row.blocksize);
        ASSERT_EQ(image->blocks, blocks);
        std::vector<uint32_t> order(blocks);
        for (uint32_t lsn = 0; lsn < blocks; ++lsn)
            order[lsn] = lsn;
        std::shuffle(order.begin(), order.end(), std::mt19937(3));
        for (uint32_t lsn : order) {
            Sector sector;
            Console console;
            ASSERT_EQ(isoReadBlock(image.get(), lsn, sector.data()), 0)
                << "lsn " << lsn << ": " << console.text();
            console.text();
            ASSERT_TRUE(std::equal(row.plain.begin() + long(lsn) * row.blocksize,
                                   row.plain.begin() + long(lsn + 1) * row.blocksize,
                                   sector.data() + row.blockofs))
                << "lsn " << lsn;
        }
        image.reset();
        EXPECT_TRUE(readFileBytes(index) == before) << "the index was built again";
    }
}

// Units encoded on encoders of their own (as the tool's threads do) and appended in batches
// give the bytes of blocks stored one by one.
TEST(GzipWrite, UnitsEncodedApartGiveTheSameFile) {
    fs::path dir = testScratchDir();
    WriteCase row = writeCases()[0];
    ASSERT_EQ(writeGzip(dir / "stored.gz", row), IsoErrorCode::None);

    Console console;
    Image image(isoCreate((dir / "apart.gz").string().c_str(), IMGF_GZIP, 0));
    uint32_t blocks = uint32_t(row.plain.size() / 2048);
    ASSERT_EQ(isoSetGeometry(image.get(), 24, 2048, blocks), 0);
    uint32_t per = 0, room = 0;
    ASSERT_TRUE(isoWriteUnit(*image->form, image.get(), &per, &room));
    ASSERT_EQ(per, unitBytes / 2048);
    IsoEncoder* encoders[2] = {isoUnitEncoderCreate(image.get()),
                               isoUnitEncoderCreate(image.get())};
    ASSERT_TRUE(encoders[0] && encoders[1]);
    uint32_t units = (blocks + per - 1) / per;
    std::vector<uint8_t> slots(size_t(units) * room);
    std::vector<uint32_t> sizes(units, 0); // the pipeline's sizes start at 0
    for (uint32_t unit = 0; unit < units; ++unit) {
        uint32_t first = unit * per, count = std::min(per, blocks - first);
        ASSERT_EQ(isoUnitEncode(image.get(), encoders[unit % 2], row.plain.data() + first * 2048,
                                count * 2048, slots.data() + size_t(unit) * room, &sizes[unit]),
                  0)
            << "unit " << unit;
    }
    uint32_t failed = 0;
    ASSERT_EQ(isoUnitAppend(image.get(), slots.data(), room, sizes.data(), 3, &failed), 0);
    ASSERT_EQ(isoUnitAppend(image.get(), slots.data() + 3 * size_t(room), room, sizes.data() + 3,
                            units - 3, &failed),
              0);
    ASSERT_EQ(isoFinish(image.get()), 0);
    for (IsoEncoder* encoder : encoders)
        isoUnitEncoderDestroy(image.get(), encoder);
    image.reset();
    console.text();
    EXPECT_TRUE(readFileBytes(dir / "apart.gz") == readFileBytes(dir / "stored.gz"));
}

// Blocks go in in order; a block out of order is refused with its reason, and the image is
// not finished as if it held it.
TEST(GzipWrite, BlocksOutOfOrderAreRefused) {
    fs::path dir = testScratchDir();
    Console console;
    Image image(isoCreate((dir / "a.gz").string().c_str(), IMGF_GZIP, 0));
    ASSERT_EQ(isoSetGeometry(image.get(), 24, 2048, 300), 0);
    Sector sector;
    ASSERT_EQ(isoStoreBlock(image.get(), 0, sector.data()), 0);
    EXPECT_EQ(isoStoreBlock(image.get(), 2, sector.data()), -1);
    EXPECT_EQ(isoError(image.get()).code, IsoErrorCode::Refused);
    EXPECT_NE(std::string(isoError(image.get()).text).find("in order"), std::string::npos);
    console.text();
}

// A write that fails is the image's failure, with its reason; a failure of the index alone
// leaves no index file (nor its temporary) and an image whose first open builds it.
TEST(GzipWrite, FailuresLeaveNoIndexBehind) {
    WriteCase row = writeCases()[0];
    uint32_t units = uint32_t((row.plain.size() / 2048 + 127) / 128);
    struct FaultCase {
        const char* name;
        int failWrite, failFlush, failRename;
        bool finished; // the image is complete nonetheless
    };
    // The writes: the header, each unit, the member's end, then the index file.
    const FaultCase faults[] = {
        {"the header", 1, 0, 0, false},
        {"a unit", 3, 0, 0, false},
        {"the member's end", int(units) + 2, 0, 0, false},
        {"the image's flush", 0, 1, 0, false},
        {"the index file", int(units) + 3, 0, 0, true},
        {"the index file's flush", 0, 2, 0, true},
        {"the index file's rename", 0, 0, 1, true},
    };
    for (const FaultCase& fault : faults) {
        SCOPED_TRACE(fault.name);
        fs::path dir = testScratchDir();
        fs::path path = dir / "disc.iso.gz";
        IsoErrorCode written;
        {
            FaultyFiles files;
            files.failWrite = fault.failWrite;
            files.failFlush = fault.failFlush;
            files.failRename = fault.failRename;
            files.shortCount = 5;
            written = writeGzip(path, row);
        }
        EXPECT_EQ(written, fault.finished ? IsoErrorCode::None : IsoErrorCode::WriteFailed);
        EXPECT_FALSE(fs::exists(dir / "disc.iso.gz.index"));
        EXPECT_FALSE(fs::exists(dir / "disc.iso.gz.index.new"));
        if (!fault.finished)
            continue;
        std::vector<uint8_t> expanded;
        EXPECT_TRUE(inflateMember(readFileBytes(path), &expanded) && expanded == row.plain);
        std::string log;
        Image image = openImage(path, &log);
        ASSERT_NE(image, nullptr) << isoLastError().text;
        EXPECT_NE(log.find("building"), std::string::npos) << log;
    }
}
