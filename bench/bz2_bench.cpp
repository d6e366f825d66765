// BZ V2 sequential read and store, each beside its bare floor: one one-call decompression of
// the same chunk per 16 blocks read, one one-call compression of the same chunk per 16 blocks
// stored.
#include "spindle/iso/formats.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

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
    std::string path = (benchDir() / "codecs-read.BZ2").string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
    Silence quiet;
    IsoImage* image = isoCreate(path.c_str(), IMGF_BZ2);
    isoSetGeometry(image, blockofs, blocksize, imageBlocks);
    for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn)
        isoStoreBlock(image, lsn, rawSector(blockData(lsn)).data());
    isoRelease(image);
    return path;
}

std::vector<uint8_t> chunkData(uint32_t k) {
    std::vector<uint8_t> chunk;
    for (uint32_t lsn = 16 * k; lsn < 16 * k + 16; ++lsn) {
        std::vector<uint8_t> block = blockData(lsn);
        chunk.insert(chunk.end(), block.begin(), block.end());
    }
    return chunk;
}

constexpr uint32_t imageChunks = imageBlocks / 16;
constexpr uint32_t storeChunks = 16;
} // namespace

// One iteration reads the 16 blocks of one chunk in order.
static void bz2_read_sequential(benchmark::State& state) {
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
    uint32_t k = 0;
    for (auto _ : state) {
        for (uint32_t lsn = 16 * k; lsn < 16 * k + 16; ++lsn)
            if (isoReadBlock(image, lsn, buffer.data()) != 0)
                state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
        k = (k + 1) % imageChunks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * blocksize);
    state.counters["target"] = 1.15;
    isoRelease(image);
}
BENCHMARK(bz2_read_sequential)->Unit(benchmark::kMicrosecond);

static void bz2_read_sequential_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> streams;
    for (uint32_t k = 0; k < imageChunks; ++k) {
        std::vector<uint8_t> chunk = chunkData(k), stream(ISO_BZ2_BUFFER_SIZE);
        unsigned size = unsigned(stream.size());
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(stream.data()), &size,
                                 reinterpret_cast<char*>(chunk.data()), unsigned(chunk.size()), 9,
                                 0, 30);
        stream.resize(size);
        streams.push_back(stream);
    }
    std::vector<uint8_t> out(16 * blocksize);
    uint32_t k = 0;
    for (auto _ : state) {
        unsigned size = unsigned(out.size());
        BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &size,
                                   reinterpret_cast<char*>(streams[k].data()),
                                   unsigned(streams[k].size()), 0, 0);
        benchmark::DoNotOptimize(out.data());
        k = (k + 1) % imageChunks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * blocksize);
}
BENCHMARK(bz2_read_sequential_bare)->Unit(benchmark::kMicrosecond);

// One iteration stores the 16 blocks of one chunk, the last of which compresses and appends it.
static void bz2_store(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> raws;
    for (uint32_t lsn = 0; lsn < 16 * storeChunks; ++lsn)
        raws.push_back(rawSector(blockData(lsn)));
    std::string path = (benchDir() / "codecs-store.BZ2").string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
    IsoImage* image = nullptr;
    {
        Silence quiet;
        image = isoCreate(path.c_str(), IMGF_BZ2);
        isoSetGeometry(image, blockofs, blocksize, 0xFFFFFFFFu);
    }
    uint32_t lsn = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i, ++lsn)
            if (isoStoreBlock(image, lsn, raws[lsn % raws.size()].data()) != 0)
                state.SkipWithError("store failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * blocksize);
    isoRelease(image);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
}
BENCHMARK(bz2_store)->Unit(benchmark::kMicrosecond);

static void bz2_store_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> chunks;
    for (uint32_t k = 0; k < storeChunks; ++k)
        chunks.push_back(chunkData(k));
    std::vector<uint8_t> out(ISO_BZ2_BUFFER_SIZE);
    uint32_t k = 0;
    for (auto _ : state) {
        unsigned size = unsigned(out.size());
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 reinterpret_cast<char*>(chunks[k].data()),
                                 unsigned(chunks[k].size()), 9, 0, 30);
        benchmark::DoNotOptimize(out.data());
        k = (k + 1) % storeChunks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * blocksize);
}
BENCHMARK(bz2_store_bare)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
