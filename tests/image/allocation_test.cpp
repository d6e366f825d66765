// Once the codec state is warm, reading and storing blocks allocates nothing: counted with the
// allocation hooks of the address sanitizer, so natively under the sanitizer build only.
#include "tests/image/codecs_test.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer run-time's hook interface (its header does not come with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {
int allocations = 0;
void countMalloc(const volatile void*, size_t) {
    ++allocations;
}
void ignoreFree(const volatile void*) {}

// Allocations made by `step` called `times` times.
template <typename Step>
int allocationsOf(int times, Step step) {
    allocations = 0;
    __sanitizer_install_malloc_and_free_hooks(countMalloc, ignoreFree);
    for (int i = 0; i < times; ++i)
        step(i);
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    return allocations;
}
} // namespace

TEST(Allocation, SteadyReadsAndStoresAllocateNothing) {
    auto dir = testScratchDir();
    auto blocks = syntheticBlocks(96, 2048);
    std::vector<std::vector<uint8_t>> raws;
    for (const auto& block : blocks)
        raws.push_back(rawOf(block, 24));
    for (uint32_t flags : {IMGF_Z2, IMGF_BZ2}) {
        std::string name = flags == IMGF_Z2 ? "x.Z2" : "x.BZ2";
        Image image;
        {
            Quiet quiet;
            image.reset(isoCreate((dir / name).string().c_str(), flags));
            ASSERT_TRUE(image);
            ASSERT_EQ(isoSetGeometry(image.get(), 24, 2048, 96), 0);
        }
        // The first chunk warms the state; the rest is counted.
        for (uint32_t lsn = 0; lsn < 16; ++lsn)
            ASSERT_EQ(isoStoreBlock(image.get(), lsn, raws[lsn].data()), 0);
        int failures = 0;
        EXPECT_EQ(allocationsOf(80,
                                [&](int i) {
                                    failures += isoStoreBlock(image.get(), uint32_t(16 + i),
                                                              raws[size_t(16 + i)].data()) != 0;
                                }),
                  0)
            << name << " stores";
        EXPECT_EQ(failures, 0);
        image.reset();

        Image reader = loadDirect(dir / name);
        ASSERT_TRUE(reader);
        Sector sector;
        for (uint32_t lsn = 0; lsn < 16; ++lsn)
            ASSERT_EQ(isoReadBlock(reader.get(), lsn, sector.data()), 0);
        EXPECT_EQ(allocationsOf(80,
                                [&](int i) {
                                    failures += isoReadBlock(reader.get(), uint32_t(16 + i),
                                                             sector.data()) != 0;
                                }),
                  0)
            << name << " reads";
        EXPECT_EQ(failures, 0);
    }
}
#else
TEST(Allocation, SteadyReadsAndStoresAllocateNothing) {
    GTEST_SKIP() << "counted under the address sanitizer only";
}
#endif
