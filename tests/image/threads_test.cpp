// Two images of one form read on two threads at once give what each gives read alone: every
// form keeps its buffers and codec state per image, none in the module.
#include "tests/image/iso_test.h"
#include "tests/support/zv1_image.h"

#include <array>
#include <string>
#include <thread>

namespace {
// Every block of `image` in the raw-sector layout up to the end of the stored block, in the
// order `lsns` gives; the sector header is part of what is compared.
std::vector<std::vector<uint8_t>> readBlocks(IsoImage* image, const std::vector<uint32_t>& lsns) {
    std::vector<std::vector<uint8_t>> out;
    out.reserve(lsns.size());
    for (uint32_t lsn : lsns) {
        Sector sector;
        if (isoReadBlock(image, lsn, sector.data()) != 0)
            return {};
        out.push_back(sector.range(0, image->blockofs + image->blocksize));
    }
    return out;
}

// In order, then a stride that leaves every chunk and read-ahead window at each step, then in
// order again: the paths of a sequential reader and of a random one.
std::vector<uint32_t> readingOrder(uint32_t blocks) {
    std::vector<uint32_t> lsns;
    for (uint32_t lsn = 0; lsn < blocks; ++lsn)
        lsns.push_back(lsn);
    for (uint32_t n = 0; n < blocks; ++n)
        lsns.push_back(uint32_t((uint64_t(n) * 37) % blocks));
    for (uint32_t lsn = 0; lsn < blocks; ++lsn)
        lsns.push_back(lsn);
    return lsns;
}

// `source` converted into a new image of `form` at `path` through the library.
bool convert(const std::filesystem::path& source, const std::filesystem::path& path,
             const IsoForm& form) {
    Image from = openImage(source);
    Console console;
    Image to(isoCreate(path.string().c_str(), form.flag));
    bool ok = from && to &&
              isoSetGeometry(to.get(), from->blockofs, from->blocksize, from->blocks) == 0 &&
              isoCopyBlocks(from.get(), to.get(), nullptr, nullptr) == IsoCopyResult::Done &&
              isoFinish(to.get()) == 0;
    console.text();
    return ok;
}

// The two images of one form: a CD and a DVD, so that their blocks differ.
struct Pair {
    std::string what;
    std::array<std::filesystem::path, 2> paths;
};

std::vector<Pair> pairsOfEveryForm(const std::filesystem::path& dir) {
    std::array<std::vector<uint8_t>, 2> isos = {cdIsoBytes(), dvdIsoBytes()};
    std::array<std::filesystem::path, 2> plain;
    std::vector<Pair> pairs;
    for (int i = 0; i < 2; ++i) {
        plain[i] = dir / ("plain" + std::to_string(i) + ".iso");
        writeFileBytes(plain[i], isos[i]);
    }
    for (const IsoForm& form : isoForms()) {
        if (!form.store)
            continue;
        Pair pair{form.name, plain};
        if (form.flag != 0)
            for (int i = 0; i < 2; ++i) {
                pair.paths[i] = dir / (std::string(form.key) + std::to_string(i) +
                                       (form.suffix ? form.suffix : ".img"));
                EXPECT_TRUE(convert(plain[i], pair.paths[i], form)) << form.name;
            }
        pairs.push_back(pair);
    }
    // The forms that are only read.
    Pair z{"Z V1", {dir / "a.Z", dir / "b.Z"}};
    Pair multi{"multi-part", {dir / "aI00", dir / "bI00"}};
    for (int i = 0; i < 2; ++i) {
        writeZV1(z.paths[i], isos[i]);
        uint32_t blocks = uint32_t(isos[i].size() / 2048);
        writeIsoParts(multi.paths[i], isos[i], isoProbeGeometries[0], {blocks / 2, blocks});
    }
    pairs.push_back(z);
    pairs.push_back(multi);
    return pairs;
}
} // namespace

TEST(Threads, TwoImagesOfEachFormReadAtOnceGiveWhatEachGivesAlone) {
    auto dir = testScratchDir();
    for (const Pair& pair : pairsOfEveryForm(dir)) {
        SCOPED_TRACE(pair.what);
        std::array<std::vector<std::vector<uint8_t>>, 2> alone, together;
        std::array<std::vector<uint32_t>, 2> orders;
        for (int i = 0; i < 2; ++i) {
            Image image = openImage(pair.paths[i]);
            ASSERT_TRUE(image) << pair.paths[i];
            orders[i] = readingOrder(image->blocks);
            alone[i] = readBlocks(image.get(), orders[i]);
            ASSERT_EQ(alone[i].size(), orders[i].size());
        }
        ASSERT_NE(alone[0][16], alone[1][16]) << "the two images differ";

        std::array<Image, 2> images;
        {
            Console console;
            for (int i = 0; i < 2; ++i)
                images[i] = Image(isoOpen(pair.paths[i].string().c_str()));
            console.text();
        }
        ASSERT_TRUE(images[0] && images[1]);
        std::array<std::thread, 2> threads;
        for (int i = 0; i < 2; ++i)
            threads[i] =
                std::thread([&, i] { together[i] = readBlocks(images[i].get(), orders[i]); });
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(together[i] == alone[i]) << pair.paths[i];
    }
}
