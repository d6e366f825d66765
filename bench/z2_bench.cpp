// Z V2 read and store, each beside its bare floor: one uncompress() of the same block from
// memory, one compress() of the same block.
#include "bench/bench_support.h"
#include "spindle/image/forms.h"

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
// The room the Z V2 writer gives one encoded block.
constexpr uint32_t kUnitRoom = 16384;

constexpr uint32_t blocksize = BENCH_BLOCKSIZE;
// Where a block's data starts within a raw buffer: the bare reads decompress to this offset and
// the bare store compresses from it.
constexpr uint32_t blockofs = BENCH_BLOCKOFS;
constexpr uint32_t imageBlocks = 4096; // 8 MiB of data

std::string writeImage() {
    return benchWriteImage("codecs-read.Z2", IMGF_Z2, imageBlocks);
}

// The compressed streams of every block, as the image holds them.
std::vector<std::vector<uint8_t>> compressedBlocks() {
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn) {
        std::vector<uint8_t> block = benchBlock(lsn);
        std::vector<uint8_t> stream(kUnitRoom);
        // compress() takes the room through size and leaves the stream's length there, so the
        // resize below keeps just the stream. A 2048-byte block can grow by only a few bytes, far
        // within kUnitRoom.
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
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    // The timed loop runs inside this call, so writing and opening the image stay outside the
    // measurement.
    benchReadBlocks(state, image, imageBlocks);
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    state.counters["target"] = 1.15;
    isoRelease(image);
}
BENCHMARK(z2_read);

static void z2_read_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> streams = compressedBlocks();
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    uint32_t lsn = 0;
    for (auto _ : state) {
        // Set again on each pass, because uncompress() reads it as the room available and
        // overwrites it with the length produced.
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
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    uint32_t i = 0;
    for (auto _ : state) {
        // The product wraps at 2^32, which 4096 divides, and the multiplier is odd, so any 4096
        // consecutive values of i reach every block once. The order starts 0, 2481, 866, 3347.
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
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    uint32_t i = 0;
    for (auto _ : state) {
        // The same sequence as z2_read_scattered, so both decode the same blocks in the same
        // order, here without touching a file.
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
    // Sectors are built before the loop so that making them is not timed.
    for (uint32_t lsn = 0; lsn < 256; ++lsn)
        raws.push_back(benchRawSector(benchBlock(lsn)));
    std::string path = benchDataPath("codecs-store.Z2");
    // Files left by a run that stopped early would otherwise still be there when the image is
    // created.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
    IsoImage* image = nullptr;
    {
        // The braces end quiet's lifetime before the timed loop starts.
        QuietStdout quiet;
        image = isoCreate(path.c_str(), IMGF_Z2);
        isoSetGeometry(image, blockofs, blocksize, 0xFFFFFFFFu);
    }
    uint32_t lsn = 0;
    for (auto _ : state) {
        // Only the data repeats, every 256 blocks: LSN 300 stores raws[44]. The LSN itself keeps
        // rising, so the stores go to new blocks instead of rewriting the first 256.
        if (isoStoreBlock(image, lsn, raws[lsn % raws.size()].data()) != 0)
            state.SkipWithError("store failed");
        ++lsn;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
    state.counters["target"] = 1.15;
    // The image is released before its files are removed, so they are no longer in use by then.
    isoRelease(image);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
}
BENCHMARK(z2_store);

static void z2_store_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> raws;
    for (uint32_t lsn = 0; lsn < 256; ++lsn)
        raws.push_back(benchRawSector(benchBlock(lsn)));
    std::vector<uint8_t> out(kUnitRoom);
    uint32_t lsn = 0;
    for (auto _ : state) {
        // Restored to the full room each time: compress() leaves the last stream's length here,
        // and a longer stream after it would not fit.
        uLongf size = uLongf(out.size());
        compress(out.data(), &size, raws[lsn % raws.size()].data() + blockofs, blocksize);
        benchmark::DoNotOptimize(out.data());
        ++lsn;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blocksize);
}
BENCHMARK(z2_store_bare);

BENCHMARK_MAIN();
