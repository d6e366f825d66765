// CSO and ZSO reads, each beside its bare floor: one raw-deflate decompression (libdeflate),
// one LZ4 block decompression, of the same block from memory. The drive path is isoReadBlock,
// in order as a game reads, and scattered.
#include "bench/bench_support.h"
#include "spindle/iso/forms.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <lz4.h>
#include <lz4hc.h>
#include <string>
#include <vector>

namespace {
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
    // 12 is libdeflate's highest level. The compressor is made for ZSO too, where it goes unused.
    libdeflate_compressor* deflater = libdeflate_alloc_compressor(12);
    for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn) {
        std::vector<uint8_t> block = benchBlock(lsn);
        std::vector<uint8_t> stream(isoFormCso.unitRoom);
        // Both calls return the number of bytes written; the cast brings LZ4's int to the same
        // type as libdeflate's result.
        size_t size =
            flag == IMGF_CSO
                ? libdeflate_deflate_compress(deflater, block.data(), blocksize, stream.data(),
                                              stream.size())
                : size_t(LZ4_compress_HC(reinterpret_cast<const char*>(block.data()),
                                         reinterpret_cast<char*>(stream.data()), int(blocksize),
                                         int(stream.size()), LZ4HC_CLEVEL_MAX));
        // Cut to the compressed length, because readBare passes s.size() to the decompressors as
        // the exact input length.
        stream.resize(size);
        out.push_back(stream);
    }
    libdeflate_free_compressor(deflater);
    return out;
}

void readImage(benchmark::State& state, uint32_t flag, uint32_t step) {
    // Only in-order runs carry a target; scattered ones are reported without it. The counter does
    // not affect the timing.
    if (step == 1)
        state.counters["target"] = 1.15;
    std::string path = writeImage(flag);
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    // isoReadBlock is given no length, so the buffer takes the library's full raw size.
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    uint32_t lsn = 0;
    for (auto _ : state) {
        if (isoReadBlock(image, lsn, buffer.data()) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
        // With a step of 1009, which is odd, and 4096 blocks, a power of two, every block is read
        // once before any repeats: 0, 1009, 2018, 3027, 4036, then 5045 - 4096 = 949.
        lsn = (lsn + step) % imageBlocks;
    }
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

BENCHMARK_MAIN();
