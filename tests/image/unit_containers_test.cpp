// Z V2 and BZ V2 alike: the two containers with a table file of unit sizes, which differ here
// only by their form, their unit (one block, a chunk of 16) and its codec (zlib, bzip2).
#include "tests/image/codecs_test.h"
#include "tests/support/faulty_files.h"

#include <thread>

namespace {
struct UnitContainer {
    const IsoForm* form;
    uint32_t unitBlocks;
    std::vector<uint8_t> (*compress)(const std::vector<uint8_t>& unit);
};
const UnitContainer unitContainers[] = {
    {&isoFormZ2, 1, [](const std::vector<uint8_t>& unit) { return zlibCompress(unit); }},
    {&isoFormBZ2, 16, [](const std::vector<uint8_t>& unit) { return bzip2Compress(unit); }},
};

// The stored bytes of unit `k`: its blocks back to back (the last unit may hold fewer).
std::vector<uint8_t> unitBytes(const std::vector<std::vector<uint8_t>>& blocks, uint32_t per,
                               size_t k) {
    std::vector<uint8_t> unit;
    for (size_t lsn = per * k; lsn < blocks.size() && lsn < per * (k + 1); ++lsn)
        unit.insert(unit.end(), blocks[lsn].begin(), blocks[lsn].end());
    return unit;
}

std::filesystem::path named(const std::filesystem::path& dir, const char* stem,
                            const UnitContainer& c) {
    return dir / (std::string(stem) + c.form->suffix);
}

std::filesystem::path tableOf(const std::filesystem::path& image) {
    return image.string() + ISO_TABLE_SUFFIX;
}
} // namespace

// A genisoimage CD, an xorriso DVD and the CD as raw 2352- and 2448-byte sectors go into each
// container and come back with every stored byte, in the geometry and type of their source; the
// table holds one entry per unit.
TEST(UnitContainers, RoundTripOfMadeImagesGivesBackEveryStoredByte) {
    for (const UnitContainer& c : unitContainers)
        for (const RoundTripCase& r : roundTripCases) {
            auto dir = testScratchDir();
            std::string name = std::string("target") + c.form->suffix;
            RoundTrip trip = roundTrip(dir, r, c.form->flag, name.c_str());
            ASSERT_TRUE(trip.copy) << c.form->name << ": " << r.what;
            EXPECT_EQ(trip.copy->flags, c.form->flag);
            uint64_t units = (trip.copy->blocks + c.unitBlocks - 1) / c.unitBlocks;
            EXPECT_EQ(std::filesystem::file_size(tableOf(dir / name)), units * 4)
                << c.form->name << ": " << r.what;
            EXPECT_EQ(readAll(trip.copy.get()), trip.blocks) << c.form->name << ": " << r.what;
        }
}

// A write that fails as a unit completes, its table entry or its data, fails the store with the
// line of each and leaves the files as they stood.
TEST(UnitContainers, ShortWritesFailTheStore) {
    struct Case {
        const char* what;
        int failWrite; // counted from the store that completes the first unit
        std::string log;
        uint64_t tableBytes;
        uint64_t imageBytes;
    };
    const Case cases[] = {
        {"table entry", 1, "", 0, 16},
        {"unit data", 2, "error writing block!!\n", 4, 16},
    };
    for (const UnitContainer& u : unitContainers) {
        uint32_t blocks = 2 * u.unitBlocks;
        auto stored = syntheticBlocks(blocks, 2048);
        for (const Case& c : cases) {
            auto dir = testScratchDir();
            std::filesystem::path path = named(dir, "x", u);
            {
                Image image;
                {
                    Quiet quiet;
                    image.reset(isoCreate(path.string().c_str(), u.form->flag));
                    ASSERT_TRUE(image);
                    ASSERT_EQ(isoSetGeometry(image.get(), 24, 2048, blocks), 0);
                    for (uint32_t lsn = 0; lsn + 1 < u.unitBlocks; ++lsn)
                        ASSERT_EQ(isoStoreBlock(image.get(), lsn, rawOf(stored[lsn], 24).data()),
                                  0);
                }
                FaultyFiles faults;
                faults.failWrite = c.failWrite;
                Console console;
                uint32_t last = u.unitBlocks - 1;
                EXPECT_EQ(isoStoreBlock(image.get(), last, rawOf(stored[last], 24).data()), -1)
                    << u.form->name << ": " << c.what;
                EXPECT_EQ(console.text(), c.log) << u.form->name << ": " << c.what;
            }
            EXPECT_EQ(std::filesystem::file_size(tableOf(path)), c.tableBytes)
                << u.form->name << ": " << c.what;
            EXPECT_EQ(std::filesystem::file_size(path), c.imageBytes)
                << u.form->name << ": " << c.what;
        }
    }
}

// The unit engine's stages with an encoder per thread, appended in order, write the bytes of
// isoStoreBlock, for raw and 2048-byte blocks and a last unit of fewer blocks: an encoder
// touches nothing but its own state.
TEST(UnitContainers, ParallelEncodeThenOrderedAppendWritesTheSameFiles) {
    const struct { uint32_t blockofs, blocksize; } geometries[] = {{0, 2352}, {24, 2048}};
    for (const UnitContainer& u : unitContainers)
        for (const auto& g : geometries) {
            auto dir = testScratchDir();
            auto blocks = syntheticBlocks(100, g.blocksize);
            std::filesystem::path serial = named(dir, "serial", u);
            std::filesystem::path parallel = named(dir, "parallel", u);
            ASSERT_TRUE(writeImage(serial, u.form->flag, blocks, g.blockofs));

            Quiet quiet;
            Image image(isoCreate(parallel.string().c_str(), u.form->flag));
            ASSERT_TRUE(image);
            ASSERT_EQ(isoSetGeometry(image.get(), g.blockofs, g.blocksize, uint32_t(blocks.size())),
                      0);
            uint32_t unitBlocks = 0, room = 0;
            ASSERT_TRUE(isoWriteUnit(*u.form, image.get(), &unitBlocks, &room));
            ASSERT_EQ(unitBlocks, u.unitBlocks);
            size_t units = (blocks.size() + unitBlocks - 1) / unitBlocks;
            std::vector<uint8_t> encoded(units * room);
            std::vector<uint32_t> sizes(units);
            std::vector<std::thread> threads;
            for (size_t t = 0; t < 3; ++t)
                threads.emplace_back([&, t] {
                    IsoEncoder* encoder = isoUnitEncoderCreate(image.get());
                    for (size_t k = t; k < units; k += 3) {
                        std::vector<uint8_t> unit = unitBytes(blocks, unitBlocks, k);
                        EXPECT_EQ(isoUnitEncode(image.get(), encoder, unit.data(),
                                                uint32_t(unit.size()), encoded.data() + k * room,
                                                &sizes[k]),
                                  0);
                    }
                    isoUnitEncoderDestroy(image.get(), encoder);
                });
            for (auto& thread : threads)
                thread.join();
            uint32_t failed = 0;
            ASSERT_EQ(isoUnitAppend(image.get(), encoded.data(), room, sizes.data(),
                                    uint32_t(units), &failed),
                      0);
            image.reset();
            EXPECT_EQ(readFileBytes(parallel), readFileBytes(serial)) << u.form->name;
            EXPECT_EQ(readFileBytes(tableOf(parallel)), readFileBytes(tableOf(serial)))
                << u.form->name;
        }
}

// Sizes add up in 64 bits: a unit that lies past 4 GiB is read from there, not from the
// position that 32 bits would wrap to, where a damaged copy lies. Two unreadable 2 GiB entries
// come first; the file is sparse.
TEST(UnitContainers, UnitsPast4GiBAreReadFromTheirOwnPosition) {
    for (const UnitContainer& u : unitContainers) {
        auto dir = testScratchDir();
        auto blocks = syntheticBlocks(3 * u.unitBlocks, 2048);
        std::vector<uint8_t> stream = u.compress(unitBytes(blocks, u.unitBlocks, 2));
        ContainerFile file;
        file.magic = u.form->magic;
        file.blocksize = 2048;
        file.blocks = uint32_t(blocks.size());
        file.blockofs = 24;
        file.tableSizes = {0x80000000u, 0x80000000u, uint32_t(stream.size())};
        file.pieces = {stream}; // at byte 16: where a wrapped position would look
        file.pieces[0][stream.size() / 2] ^= 0xFF;
        std::filesystem::path path = named(dir, "big", u);
        file.write(path);
        ASSERT_TRUE(placeAt(path, (uint64_t(1) << 32) + 16, stream));

        int loaded = -1;
        Image image = loadDirect(path, &loaded);
        ASSERT_EQ(loaded, 0) << u.form->name;
        Sector sector;
        uint32_t lsn = 3 * u.unitBlocks - 1;
        ReadResult read = readLogged(image.get(), lsn, sector.data());
        ASSERT_EQ(read.result, 0) << u.form->name << ": " << read.log;
        EXPECT_EQ(sector.range(24, 2048), blocks[lsn]) << u.form->name;
    }
}
