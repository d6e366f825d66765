// Z V2 read and store, each beside its bare floor: one uncompress() of the same block from
// memory, one compress() of the same block.
#include "spindle/iso/formats.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {
constexpr uint32_t blocksize = 2048;
constexpr uint32_t blockofs = 24;
constexpr uint32_t imageBlocks = 4096; // 8 MiB of data

// Blocks that compress as disc data does, somewhat: text with numbers, a stretch of noise, and
// a volume descriptor at block 16 so that the image opens.
std::vector<uint8_t> blockData(uint32_t lsn) {
    std::vector<uint8_t> block(blocksize);
    std::string text = "record " + std::to_string(lsn * 7919 % 10007) + " of the benchmark; ";
    for (uint32_t i = 0; i < blocksize; ++i)
        block[i] = uint8_t(text[i % text.size()]);
    uint32_t seed = lsn * 2654435761u + 1;
    for (uint32_t i = blocksize / 2; i < blocksize / 2 + blocksize / 4; ++i) {
        seed = seed * 1103515245 + 12345;
        block[i] = uint8_t(seed >> 16);
    }
    if (lsn == 16) {
        std::memset(block.data(), 0, blocksize);
        block[0] = 1;
        std::memcpy(block.data() + 1, "CD001", 5);
        writeLe32(block.data() + 166, 2048);
    }
    return block;
}

std::vector<uint8_t> rawSector(const std::vector<uint8_t>& block) {
    std::vector<uint8_t> raw(2448, 0);
    std::memcpy(raw.data() + blockofs, block.data(), block.size());
    return raw;
}

std::filesystem::path benchDir() {
    std::filesystem::path dir = SPINDLE_BENCH_DATA_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

// Quiet while the library prints its open and create lines, so that they do not mix with the
// benchmark's own output.
struct Silence {
    Silence() {
        std::fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Silence() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    int saved;
};

std::string writeImage() {
    std::string path = (benchDir() / "codecs-read.Z2").string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
    Silence quiet;
    IsoImage* image = isoCreate(path.c_str(), IMGF_Z2);
    isoSetGeometry(image, blockofs, blocksize, imageBlocks);
    for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn)
        isoStoreBlock(image, lsn, rawSector(blockData(lsn)).data());
    isoRelease(image);
    return path;
}

// The compressed streams of every block, as the image holds them.
std::vector<std::vector<uint8_t>> compressedBlocks() {
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn) {
        std::vector<uint8_t> block = blockData(lsn);
        std::vector<uint8_t> stream(ISO_Z2_BUFFER_SIZE);
        uLongf size = uLongf(stream.size());
        compress(stream.data(), &size, block.data(), blocksize);
        stream.resize(size);
        out.push_back(stream);
    }
    return out;
}
} // namespace

static void z2_read(benchmark::State& state) {
    std::string path = writeImage();
    IsoImage* image = nullptr;
    {
        Silence quiet;
        image = isoOpen(path.c_str());
    }
    if (!image) {
        state.SkipWithError("the image does not open");
        return;
    }
    std::vector<uint8_t> buffer(2452);
    uint32_t lsn = 0;
    for (auto _ : state) {
        if (isoReadBlock(image, lsn, buffer.data()) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
        lsn = (lsn + 1) % imageBlocks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    state.counters["target"] = 1.15;
    isoRelease(image);
}
BENCHMARK(z2_read);

static void z2_read_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> streams = compressedBlocks();
    std::vector<uint8_t> buffer(2452);
    uint32_t lsn = 0;
    for (auto _ : state) {
        uLongf size = blocksize;
        uncompress(buffer.data() + blockofs, &size, streams[lsn].data(),
                   uLong(streams[lsn].size()));
        benchmark::DoNotOptimize(buffer.data());
        lsn = (lsn + 1) % imageBlocks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
}
BENCHMARK(z2_read_bare);

// The same reads in a scattered order: each costs its own seek and read of the file.
static void z2_read_scattered(benchmark::State& state) {
    std::string path = writeImage();
    IsoImage* image = nullptr;
    {
        Silence quiet;
        image = isoOpen(path.c_str());
    }
    if (!image) {
        state.SkipWithError("the image does not open");
        return;
    }
    std::vector<uint8_t> buffer(2452);
    uint32_t i = 0;
    for (auto _ : state) {
        uint32_t lsn = (i++ * 2654435761u) % imageBlocks;
        if (isoReadBlock(image, lsn, buffer.data()) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    isoRelease(image);
}
BENCHMARK(z2_read_scattered);

static void z2_read_scattered_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> streams = compressedBlocks();
    std::vector<uint8_t> buffer(2452);
    uint32_t i = 0;
    for (auto _ : state) {
        uint32_t lsn = (i++ * 2654435761u) % imageBlocks;
        uLongf size = blocksize;
        uncompress(buffer.data() + blockofs, &size, streams[lsn].data(),
                   uLong(streams[lsn].size()));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
}
BENCHMARK(z2_read_scattered_bare);

static void z2_store(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> raws;
    for (uint32_t lsn = 0; lsn < 256; ++lsn)
        raws.push_back(rawSector(blockData(lsn)));
    std::string path = (benchDir() / "codecs-store.Z2").string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
    IsoImage* image = nullptr;
    {
        Silence quiet;
        image = isoCreate(path.c_str(), IMGF_Z2);
        isoSetGeometry(image, blockofs, blocksize, 0xFFFFFFFFu);
    }
    uint32_t lsn = 0;
    for (auto _ : state) {
        if (isoStoreBlock(image, lsn, raws[lsn % raws.size()].data()) != 0)
            state.SkipWithError("store failed");
        ++lsn;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    state.counters["target"] = 1.15;
    isoRelease(image);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
}
BENCHMARK(z2_store);

static void z2_store_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> raws;
    for (uint32_t lsn = 0; lsn < 256; ++lsn)
        raws.push_back(rawSector(blockData(lsn)));
    std::vector<uint8_t> out(ISO_Z2_BUFFER_SIZE);
    uint32_t lsn = 0;
    for (auto _ : state) {
        uLongf size = uLongf(out.size());
        compress(out.data(), &size, raws[lsn % raws.size()].data() + blockofs, blocksize);
        benchmark::DoNotOptimize(out.data());
        ++lsn;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
}
BENCHMARK(z2_store_bare);

BENCHMARK_MAIN();
