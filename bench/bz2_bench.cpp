// BZ V2 sequential read and store, each beside its bare floor: one one-call decompression of
// the same chunk per 16 blocks read, one one-call compression of the same chunk per 16 blocks
// stored.
#include "bench/bench_support.h"
#include "spindle/image/forms.h"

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
// The room the BZ V2 writer gives one encoded chunk.
constexpr uint32_t kUnitRoom = 65536;

constexpr uint32_t blocksize = BENCH_BLOCKSIZE;
constexpr uint32_t blockofs = BENCH_BLOCKOFS;
constexpr uint32_t imageBlocks = 4096; // 8 MiB of data

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count; each call writes the image anew, before the timed loop.
std::string writeImage() {
    return benchWriteImage("codecs-read.BZ2", IMGF_BZ2, imageBlocks);
}

// The 2048-byte blocks end to end, 32768 bytes, without the room a raw sector leaves around them;
// k = 1 covers blocks 16 to 31 and so starts with the volume descriptor.
std::vector<uint8_t> chunkData(uint32_t k) {
    std::vector<uint8_t> chunk;
    for (uint32_t lsn = 16 * k; lsn < 16 * k + 16; ++lsn) {
        std::vector<uint8_t> block = benchBlock(lsn);
        chunk.insert(chunk.end(), block.begin(), block.end());
    }
    return chunk;
}

// 4096 / 16 = 256 with nothing left over, so the last chunk, 255, ends at block 4095 and no read
// passes the end of the image.
constexpr uint32_t imageChunks = imageBlocks / 16;
constexpr uint32_t storeChunks = 16;
} // namespace

// One iteration reads the 16 blocks of one chunk in order.
static void bz2_read_sequential(benchmark::State& state) {
    std::string path = writeImage();
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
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
        std::vector<uint8_t> chunk = chunkData(k), stream(kUnitRoom);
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
        raws.push_back(benchRawSector(benchBlock(lsn)));
    std::string path = benchDataPath("codecs-store.BZ2");
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
    IsoImage* image = nullptr;
    {
        QuietStdout quiet;
        image = isoCreate(path.c_str(), IMGF_BZ2);
        // The benchmark library decides how many iterations run, so the number of blocks is not
        // known here; the largest 32-bit count stands in for it.
        isoSetGeometry(image, blockofs, blocksize, 0xFFFFFFFFu);
    }
    // Carries on across iterations, so each one adds a new chunk to the image while the data
    // repeats after 256 blocks: lsn 300 stores raws[44].
    uint32_t lsn = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i, ++lsn)
            if (isoStoreBlock(image, lsn, raws[lsn % raws.size()].data()) != 0)
                state.SkipWithError("store failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * blocksize);
    isoRelease(image);
    // The file grows with the iteration count, so it is deleted once the image is released.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
}
BENCHMARK(bz2_store)->Unit(benchmark::kMicrosecond);

static void bz2_store_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> chunks;
    for (uint32_t k = 0; k < storeChunks; ++k)
        chunks.push_back(chunkData(k));
    std::vector<uint8_t> out(kUnitRoom);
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

// The encoder alone, one state kept across chunks as each of the tool's threads keeps it: its
// coder's tables come from the arenas of the first chunk, against the one-call function, which
// allocates them for every chunk. Both make the same bytes.
static void bz2_encode(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> chunks;
    for (uint32_t k = 0; k < storeChunks; ++k)
        chunks.push_back(chunkData(k));
    std::vector<uint8_t> out(kUnitRoom);
    IsoEncoder* encoder = isoFormBZ2.encoderCreate(nullptr);
    uint32_t k = 0;
    for (auto _ : state) {
        uint32_t size = 0;
        if (isoFormBZ2.encode(encoder, chunks[k].data(), uint32_t(chunks[k].size()), out.data(),
                              &size) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
        k = (k + 1) % storeChunks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * blocksize);
    isoFormBZ2.encoderDestroy(encoder);
}
BENCHMARK(bz2_encode)->Unit(benchmark::kMicrosecond);

// The same work as bz2_store_bare, registered again so that bz2_encode has a partner under its own
// name.
static void bz2_encode_bare(benchmark::State& state) {
    bz2_store_bare(state);
}
BENCHMARK(bz2_encode_bare)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
