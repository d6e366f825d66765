// The CHD fixtures chdman wrote at build time (tests/support/iso_fixtures.h), read through the
// storage-form table as the drive and the tool read them, natively and in the Windows test
// programs: block by block, and unit by unit through the row's decoding columns.
#include "spindle/image/forms.h"
#include "tests/image/iso_test.h"

#include <cstring>

namespace {
struct Fixture {
    const char* chd;
    std::vector<uint8_t> (*plain)();
    int32_t type;
};
// A copy of its own: the library holds an image file exclusively, and tests run side by side.
std::filesystem::path copyOf(const char* name) {
    std::filesystem::path copy = testScratchDir() / name;
    std::filesystem::copy_file(isoFixturePath(name), copy);
    return copy;
}

const Fixture fixtures[] = {
    {"cd.chd", cdIsoBytes, IMAGE_CD},
    {"dvd.chd", dvdIsoBytes, IMAGE_DVD},
};

TEST(ChdFixture, ServesThePlainImageBlockByBlock) {
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.chd);
        std::vector<uint8_t> plain = fixture.plain();
        std::filesystem::path path = copyOf(fixture.chd);
        Image image = openImage(path);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->flags, IMGF_CHD);
        EXPECT_EQ(image->type, fixture.type);
        ASSERT_EQ(image->blocksize, 2048u);
        EXPECT_EQ(image->blockofs, 24u);
        ASSERT_EQ(size_t(image->blocks) * 2048, plain.size());
        std::vector<uint8_t> read(plain.size());
        uint32_t failed = 0;
        ASSERT_EQ(isoReadBlocks(image.get(), 0, image->blocks, read.data(), &failed), 0);
        EXPECT_TRUE(read == plain);
        Sector sector;
        Console console;
        EXPECT_NE(isoReadBlock(image.get(), image->blocks, sector.data()), 0);
        console.text();
    }
}

TEST(ChdFixture, UnitColumnsDecodeEveryHunk) {
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.chd);
        std::vector<uint8_t> plain = fixture.plain();
        std::filesystem::path path = copyOf(fixture.chd);
        std::vector<uint8_t> file = readFileBytes(path);
        Image image = openImage(path);
        ASSERT_TRUE(image);
        const IsoForm& form = isoFormOf(image->flags);
        ASSERT_TRUE(form.decode && form.unitSpan);
        uint32_t unitBlocks = isoUnitBlocks(form, image.get());
        // chdman's hunks: 8 CD frames, or two 2048-byte sectors.
        EXPECT_EQ(unitBlocks, fixture.type == IMAGE_CD ? 8u : 2u);
        IsoDecoder* decoder = form.decoderCreate(image.get());
        ASSERT_NE(decoder, nullptr);
        std::vector<uint8_t> out(plain.size());
        for (uint32_t unit = 0; uint64_t(unit) * unitBlocks < image->blocks; ++unit) {
            uint64_t position = 0;
            uint32_t size = 0;
            ASSERT_EQ(isoUnitSpan(image.get(), unit, &position, &size), IsoUnitFault::None);
            ASSERT_LE(position + size, file.size());
            uint32_t blocks = std::min(unitBlocks, image->blocks - unit * unitBlocks);
            ASSERT_EQ(form.decode(decoder, unit, file.data() + position, size,
                                  out.data() + size_t(unit) * unitBlocks * 2048, blocks * 2048),
                      0)
                << unit;
        }
        form.decoderDestroy(decoder);
        EXPECT_TRUE(out == plain);
    }
}
} // namespace
