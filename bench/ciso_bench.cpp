// CSO and ZSO reads, each beside its bare floor: one raw-deflate decompression (libdeflate),
// one LZ4 block decompression, of the same block from memory. The drive path is isoReadBlock,
// in order as a game reads, and scattered. Images of 16 KiB blocks (as large images are
// written) are read in order beside one bare decompression of each block for its eight
// sectors: the reader decodes a block once for all of them.
#include "bench/bench_support.h"
#include "spindle/image/forms.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <libdeflate.h>
#include <lz4.h>
#include <lz4hc.h>
#include <string>
#include <vector>

namespace {
// The room the CSO writer gives one encoded 2048-byte block.
constexpr uint32_t kUnitRoom = 2048 + 256;

constexpr uint32_t blocksize = BENCH_BLOCKSIZE;
constexpr uint32_t blockofs = BENCH_BLOCKOFS;
constexpr uint32_t imageBlocks = 4096; // 8 MiB of data

// Any flag but IMGF_CSO gets the ZSO name. The image is rewritten on each call, ahead of the timed
// loop.
std::string writeImage(uint32_t flag) {
    return benchWriteImage(flag == IMGF_CSO ? "ciso-read.cso" : "ciso-read.zso", flag, imageBlocks);
}

// The blocks as the writer's default level makes them (a block that does not shrink is
// stored, and costs a copy).
std::vector<std::vector<uint8_t>> compressedBlocks(uint32_t flag) {
    std::vector<std::vector<uint8_t>> out;
    libdeflate_compressor* deflater = libdeflate_alloc_compressor(12);
    for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn) {
        std::vector<uint8_t> block = benchBlock(lsn);
        std::vector<uint8_t> stream(kUnitRoom);
        size_t size =
            flag == IMGF_CSO
                ? libdeflate_deflate_compress(deflater, block.data(), blocksize, stream.data(),
                                              stream.size())
                : size_t(LZ4_compress_HC(reinterpret_cast<const char*>(block.data()),
                                         reinterpret_cast<char*>(stream.data()), int(blocksize),
                                         int(stream.size()), LZ4HC_CLEVEL_MAX));
        stream.resize(size);
        out.push_back(stream);
    }
    libdeflate_free_compressor(deflater);
    return out;
}

constexpr uint32_t largeBlock = 16384;
constexpr uint32_t largeSectors = largeBlock / blocksize;

// The image of imageBlocks benchBlock sectors in 16 KiB blocks, through the library's writer.
std::string writeLargeBlockImage(uint32_t flag) {
    IsoWriteOptions options;
    options.blockBytes = largeBlock;
    return benchWriteImage(flag == IMGF_CSO ? "ciso-16k.cso" : "ciso-16k.zso", flag, imageBlocks,
                           &options);
}

// The 16 KiB blocks as the writer's default level makes them.
std::vector<std::vector<uint8_t>> compressedLargeBlocks(uint32_t flag) {
    std::vector<std::vector<uint8_t>> out;
    libdeflate_compressor* deflater = libdeflate_alloc_compressor(12);
    std::vector<uint8_t> block(largeBlock);
    for (uint32_t first = 0; first < imageBlocks; first += largeSectors) {
        for (uint32_t n = 0; n < largeSectors; ++n) {
            std::vector<uint8_t> sector = benchBlock(first + n);
            std::copy(sector.begin(), sector.end(), block.begin() + n * blocksize);
        }
        std::vector<uint8_t> stream(largeBlock * 2);
        size_t size =
            flag == IMGF_CSO
                ? libdeflate_deflate_compress(deflater, block.data(), largeBlock, stream.data(),
                                              stream.size())
                : size_t(LZ4_compress_HC(reinterpret_cast<const char*>(block.data()),
                                         reinterpret_cast<char*>(stream.data()), int(largeBlock),
                                         int(stream.size()), LZ4HC_CLEVEL_MAX));
        stream.resize(size);
        out.push_back(stream);
    }
    libdeflate_free_compressor(deflater);
    return out;
}

void readLargeBlockImage(benchmark::State& state, uint32_t flag) {
    state.counters["target"] = 1.1;
    std::string path = writeLargeBlockImage(flag);
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    benchReadBlocks(state, image, imageBlocks);
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    isoRelease(image);
}

// One decompression of a block on the first of its sectors; its other sectors cost nothing.
void readLargeBlockBare(benchmark::State& state, uint32_t flag) {
    std::vector<std::vector<uint8_t>> streams = compressedLargeBlocks(flag);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    std::vector<uint8_t> block(largeBlock);
    uint32_t lsn = 0;
    for (auto _ : state) {
        if (lsn % largeSectors == 0) {
            const std::vector<uint8_t>& s = streams[lsn / largeSectors];
            if (flag == IMGF_CSO)
                libdeflate_deflate_decompress(inflater, s.data(), s.size(), block.data(),
                                              largeBlock, nullptr);
            else
                LZ4_decompress_safe(reinterpret_cast<const char*>(s.data()),
                                    reinterpret_cast<char*>(block.data()), int(s.size()),
                                    int(largeBlock));
        }
        benchmark::DoNotOptimize(block.data());
        lsn = (lsn + 1) % imageBlocks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    libdeflate_free_decompressor(inflater);
}

void readImage(benchmark::State& state, uint32_t flag, uint32_t step) {
    if (step == 1)
        state.counters["target"] = 1.15;
    std::string path = writeImage(flag);
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    benchReadBlocks(state, image, imageBlocks, step);
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    isoRelease(image);
}

void readBare(benchmark::State& state, uint32_t flag, uint32_t step) {
    // All 4096 blocks are compressed before timing starts, so the loop below measures
    // decompression from memory alone.
    std::vector<std::vector<uint8_t>> streams = compressedBlocks(flag);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    uint32_t lsn = 0;
    for (auto _ : state) {
        // Each block is its own stream, so any lsn decodes without its neighbours and scattered
        // order costs no extra decoding.
        const std::vector<uint8_t>& s = streams[lsn];
        // Decodes straight to byte 24 of the buffer, where the drive path puts the block, so no
        // second copy is timed. The deflate data is raw, with no zlib or gzip wrapper.
        if (flag == IMGF_CSO)
            libdeflate_deflate_decompress(inflater, s.data(), s.size(), buffer.data() + blockofs,
                                          blocksize, nullptr);
        else
            LZ4_decompress_safe(reinterpret_cast<const char*>(s.data()),
                                reinterpret_cast<char*>(buffer.data() + blockofs), int(s.size()),
                                int(blocksize));
        benchmark::DoNotOptimize(buffer.data());
        lsn = (lsn + step) % imageBlocks;
    }
    // Counts decompressed bytes, 2048 per iteration, so CSO and ZSO rates compare directly
    // whatever their compressed sizes.
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    libdeflate_free_decompressor(inflater);
}
} // namespace

// In order.
static void cso_read(benchmark::State& state) {
    readImage(state, IMGF_CSO, 1);
}
static void cso_read_bare(benchmark::State& state) {
    readBare(state, IMGF_CSO, 1);
}
static void zso_read(benchmark::State& state) {
    readImage(state, IMGF_ZSO, 1);
}
static void zso_read_bare(benchmark::State& state) {
    readBare(state, IMGF_ZSO, 1);
}
// No unit is set, so times come out in nanoseconds, the library's default; one iteration is a
// single block.
BENCHMARK(cso_read);
BENCHMARK(cso_read_bare);
BENCHMARK(zso_read);
BENCHMARK(zso_read_bare);

// Scattered: each read seeks and reads its own block.
static void cso_read_scattered(benchmark::State& state) {
    // The same step as in cso_read_scattered_bare, so both visit the blocks in the same order.
    readImage(state, IMGF_CSO, 1009);
}
static void cso_read_scattered_bare(benchmark::State& state) {
    readBare(state, IMGF_CSO, 1009);
}
static void zso_read_scattered(benchmark::State& state) {
    readImage(state, IMGF_ZSO, 1009);
}
static void zso_read_scattered_bare(benchmark::State& state) {
    readBare(state, IMGF_ZSO, 1009);
}
BENCHMARK(cso_read_scattered);
BENCHMARK(cso_read_scattered_bare);
BENCHMARK(zso_read_scattered);
BENCHMARK(zso_read_scattered_bare);

// In order, 16 KiB blocks: each block decoded once for its eight sectors.
static void cso_read_16k(benchmark::State& state) {
    readLargeBlockImage(state, IMGF_CSO);
}
static void cso_read_16k_bare(benchmark::State& state) {
    readLargeBlockBare(state, IMGF_CSO);
}
static void zso_read_16k(benchmark::State& state) {
    readLargeBlockImage(state, IMGF_ZSO);
}
static void zso_read_16k_bare(benchmark::State& state) {
    readLargeBlockBare(state, IMGF_ZSO);
}
BENCHMARK(cso_read_16k);
BENCHMARK(cso_read_16k_bare);
BENCHMARK(zso_read_16k);
BENCHMARK(zso_read_16k_bare);

BENCHMARK_MAIN();
