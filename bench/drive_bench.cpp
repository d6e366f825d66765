// The host's view of the drive: CDVDreadTrack through the built plug-in, loaded by path as a host
// loads it, over a plain, a Z V2 and a BZ V2 image, in LSN order and in a shuffled order, each
// beside its floor: isoReadBlock of the same blocks in the same order on the same image, in this
// process (the export should add at most 5%). And the one-time layer-1 search over a sparse DVD
// image of 0x300000 blocks, with and without a second volume descriptor, each in a session of
// its own.
#include "bench/bench_support.h"
#include "common/cdvd.h"
#include "platform/library.h"
#include "spindle/drive/drive.h"
#include "spindle/image/image.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint32_t blocksize = BENCH_BLOCKSIZE;
constexpr uint32_t blockofs = BENCH_BLOCKOFS;
constexpr uint32_t imageBlocks = 8192; // 16 MiB
constexpr uint32_t layerBlocks = 0x300000;

// The three images, made once through the library's own writers.
const std::string& imageOf(int form) {
    static std::string paths[3];
    static const uint32_t flags[3] = {0, IMGF_Z2, IMGF_BZ2};
    static const char* names[3] = {"drive.iso", "drive.Z2", "drive.BZ2"};
    std::string& path = paths[form];
    if (!path.empty())
        return path;
    path = benchWriteImage(names[form], flags[form], imageBlocks);
    return path;
}

// LSN order (0) or a fixed shuffle of every block (1), made before timing.
std::vector<uint32_t> readOrder(int order) {
    std::vector<uint32_t> lsns(imageBlocks);
    for (uint32_t i = 0; i < imageBlocks; ++i)
        lsns[i] = i;
    if (order == 1) {
        uint32_t seed = 12345;
        for (uint32_t i = imageBlocks - 1; i > 0; --i) {
            seed = seed * 1103515245 + 12345;
            std::swap(lsns[i], lsns[(seed >> 8) % (i + 1)]);
        }
    }
    return lsns;
}

std::string pluginPath() {
    return std::string(SPINDLE_BENCH_DATA_DIR) + "/../plugins/spindle" + libraryExtension();
}

// The drive's exports of one load of the plug-in. The settings go to a folder of the bench's own.
struct Plugin {
    PlatformLibrary* library = nullptr;
    int32_t(EMUP_CALL* init)() = nullptr;
    int32_t(EMUP_CALL* open)(const char*) = nullptr;
    void(EMUP_CALL* close)() = nullptr;
    int32_t(EMUP_CALL* readTrack)(int32_t, int32_t) = nullptr;
    uint8_t*(EMUP_CALL* getBuffer)() = nullptr;
    int32_t(EMUP_CALL* getTOC)(void*) = nullptr;

    explicit Plugin(const std::string& path) {
        setenv("XDG_CONFIG_HOME", benchDataPath("config").c_str(), 1);
        library = libraryOpen(path.c_str());
        if (!library)
            return;
        init = reinterpret_cast<decltype(init)>(librarySymbol(library, "CDVDinit"));
        open = reinterpret_cast<decltype(open)>(librarySymbol(library, "CDVDopen"));
        close = reinterpret_cast<decltype(close)>(librarySymbol(library, "CDVDclose"));
        readTrack = reinterpret_cast<decltype(readTrack)>(librarySymbol(library, "CDVDreadTrack"));
        getBuffer = reinterpret_cast<decltype(getBuffer)>(librarySymbol(library, "CDVDgetBuffer"));
        getTOC = reinterpret_cast<decltype(getTOC)>(librarySymbol(library, "CDVDgetTOC"));
        if (!init || !open || !close || !readTrack || !getBuffer || !getTOC) {
            libraryClose(library);
            library = nullptr;
        }
    }
    ~Plugin() { libraryClose(library); }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
};

const char* formName(int form) {
    static const char* names[3] = {"plain", "Z2", "BZ2"};
    return names[form];
}
} // namespace

// Arguments: storage form (0 plain, 1 Z V2, 2 BZ V2), order (0 in LSN order, 1 shuffled).
static void BM_DriveRead(benchmark::State& state) {
    const std::string& path = imageOf(int(state.range(0)));
    std::vector<uint32_t> lsns = readOrder(int(state.range(1)));
    Plugin plugin(pluginPath());
    if (!plugin.library) {
        state.SkipWithError("the plug-in does not load");
        return;
    }
    plugin.init();
    {
        QuietStdout quiet;
        if (plugin.open(path.c_str()) != 0) {
            state.SkipWithError("the image does not open");
            return;
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        if (plugin.readTrack(int32_t(lsns[next]), 2) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(plugin.getBuffer());
        next = next + 1 == lsns.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["target"] = 1.05;
    state.SetLabel(formName(int(state.range(0))));
    plugin.close();
}
BENCHMARK(BM_DriveRead)->ArgsProduct({{0, 1, 2}, {0, 1}});

static void BM_DriveRead_bare(benchmark::State& state) {
    const std::string& path = imageOf(int(state.range(0)));
    std::vector<uint32_t> lsns = readOrder(int(state.range(1)));
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    static uint8_t buffer[10 * 2352];
    size_t next = 0;
    for (auto _ : state) {
        if (isoReadBlock(image, lsns[next], buffer) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
        next = next + 1 == lsns.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(formName(int(state.range(0))));
    isoRelease(image);
}
BENCHMARK(BM_DriveRead_bare)->ArgsProduct({{0, 1, 2}, {0, 1}});

namespace {
// The drive's first DVD table of contents of `path` in each iteration: a session's layer-1
// result starts unsearched, so each iteration searches anew. Fails the benchmark when the table
// is not the one of `dual` layers.
void searchLayer1(benchmark::State& state, const std::string& path, bool dual) {
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    std::vector<uint8_t> toc(CDVD_TOC_SIZE);
    QuietStdout quiet;
    for (auto _ : state) {
        DriveLayer1 layer1;
        driveToc(layer1, image, DISK_DVD, toc.data());
        benchmark::DoNotOptimize(toc.data());
    }
    if (toc[0] != (dual ? 0x24 : 0x04))
        state.SkipWithError(dual ? "not the dual-layer table" : "not the single-layer table");
    isoRelease(image);
}
} // namespace

// The first DVD table of contents of a sparse 0x300000-block image: the whole search without a
// second descriptor (32,770 probes), or up to one at 0x1A0000.
static void BM_LayerSearch(benchmark::State& state) {
    bool second = state.range(0) != 0;
    std::string image = benchDataPath(second ? "layers-dual.iso" : "layers-single.iso");
    {
        int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<uint8_t> descriptor(blocksize, 0);
        descriptor[0] = 1;
        std::memcpy(&descriptor[1], "CD001", 5);
        descriptor[167] = 0x10; // root directory of 4096 bytes: a DVD
        bool written = fd >= 0 && pwrite(fd, descriptor.data(), blocksize, 16 * blocksize) ==
                                      ssize_t(blocksize);
        if (second)
            written = written && pwrite(fd, descriptor.data(), blocksize,
                                        off_t(0x1A0000) * blocksize) == ssize_t(blocksize);
        written = written && ftruncate(fd, off_t(layerBlocks) * blocksize) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!written) {
            state.SkipWithError("cannot write the sparse image");
            return;
        }
    }
    searchLayer1(state, image, second);
    state.SetLabel(second ? "found at 0x1A0000" : "not found");
}
BENCHMARK(BM_LayerSearch)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

namespace {
// A BZ V2 DVD of 0x300000 blocks without a second descriptor: block 16 is the volume descriptor,
// every other block zero, as a compressed sparse image is. Written directly (one compressed zero
// chunk repeated) rather than through the store, which would compress 6 GiB of zeros.
std::string writeLayerBZ2() {
    std::string path = benchDataPath("layers-single.BZ2");
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
    auto compressed = [](const std::vector<uint8_t>& chunk) {
        std::vector<uint8_t> out(chunk.size() + chunk.size() / 100 + 600);
        unsigned size = unsigned(out.size());
        if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                     const_cast<char*>(reinterpret_cast<const char*>(chunk.data())),
                                     unsigned(chunk.size()), 9, 0, 30) != BZ_OK)
            std::abort();
        out.resize(size);
        return out;
    };
    std::vector<uint8_t> chunk(16 * blocksize, 0);
    std::vector<uint8_t> zero = compressed(chunk);
    chunk[0] = 1;
    std::memcpy(&chunk[1], "CD001", 5);
    chunk[167] = 0x10; // root directory of 4096 bytes: a DVD
    std::vector<uint8_t> first = compressed(chunk);
    FILE* image = std::fopen(path.c_str(), "wb");
    FILE* table = std::fopen((path + ".table").c_str(), "wb");
    if (!image || !table)
        std::abort();
    const uint32_t header[4] = {0x3256'5A42, blocksize, layerBlocks, blockofs}; // "BZV2"
    std::fwrite(header, sizeof header, 1, image);
    for (uint32_t k = 0; k < layerBlocks / 16; ++k) {
        const std::vector<uint8_t>& data = k == 1 ? first : zero;
        uint32_t size = uint32_t(data.size());
        std::fwrite(data.data(), data.size(), 1, image);
        std::fwrite(&size, sizeof size, 1, table);
    }
    std::fclose(image);
    std::fclose(table);
    return path;
}
} // namespace

// The first DVD table of contents of that BZ V2 image: the whole search, 32,770 probes, each in
// a chunk of its own.
static void BM_LayerSearchBZ2(benchmark::State& state) {
    static const std::string image = writeLayerBZ2();
    searchLayer1(state, image, false);
    state.SetLabel("BZ V2, not found");
}
BENCHMARK(BM_LayerSearchBZ2)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
