// DAX reads in order beside their bare floor: one zlib decompression (libdeflate) of each frame
// from memory for its four sectors, as the reader decodes a frame once for all of them. The
// image is laid out as other writers lay it out (every frame a zlib stream of 8192 bytes).
#include "bench/bench_support.h"
#include "tests/support/dax_image.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <libdeflate.h>
#include <string>
#include <vector>

namespace {
constexpr uint32_t blocksize = BENCH_BLOCKSIZE;
constexpr uint32_t imageBlocks = 4096; // 8 MiB of data
constexpr uint32_t frameBytes = 8192;
constexpr uint32_t frameSectors = frameBytes / blocksize;

std::vector<uint8_t> plainBytes() {
    std::vector<uint8_t> plain;
    plain.reserve(size_t(imageBlocks) * blocksize);
    for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn) {
        std::vector<uint8_t> block = benchBlock(lsn);
        plain.insert(plain.end(), block.begin(), block.end());
    }
    return plain;
}

std::string writeImage() {
    std::string path = benchDataPath("dax-read.dax");
    std::vector<uint8_t> bytes = daxImageBytes(plainBytes());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        std::abort();
    std::fclose(file);
    return path;
}

// The zlib stream of every frame, as the image holds it.
std::vector<std::vector<uint8_t>> frameStreams() {
    std::vector<uint8_t> bytes = daxImageBytes(plainBytes());
    std::vector<std::vector<uint8_t>> streams;
    uint32_t frames = imageBlocks / frameSectors;
    for (uint32_t frame = 0; frame < frames; ++frame) {
        auto entry = [&](size_t at, int count) {
            uint32_t value = 0;
            for (int i = 0; i < count; ++i)
                value |= uint32_t(bytes[at + size_t(i)]) << (8 * i);
            return value;
        };
        uint32_t position = entry(32 + 4 * size_t(frame), 4);
        uint32_t length = entry(32 + 4 * size_t(frames) + 2 * size_t(frame), 2);
        streams.emplace_back(bytes.begin() + position, bytes.begin() + position + length);
    }
    return streams;
}
} // namespace

static void dax_read(benchmark::State& state) {
    state.counters["target"] = 1.1;
    std::string path = writeImage();
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    benchReadBlocks(state, image, imageBlocks);
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    isoRelease(image);
}
BENCHMARK(dax_read);

// One decompression of a frame on the first of its sectors; its other sectors cost nothing.
static void dax_read_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> streams = frameStreams();
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    std::vector<uint8_t> frame(frameBytes);
    uint32_t lsn = 0;
    for (auto _ : state) {
        if (lsn % frameSectors == 0) {
            const std::vector<uint8_t>& s = streams[lsn / frameSectors];
            libdeflate_zlib_decompress(inflater, s.data(), s.size(), frame.data(), frameBytes,
                                       nullptr);
        }
        benchmark::DoNotOptimize(frame.data());
        lsn = (lsn + 1) % imageBlocks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    libdeflate_free_decompressor(inflater);
}
BENCHMARK(dax_read_bare);

BENCHMARK_MAIN();
