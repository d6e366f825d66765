// The command-line tool's parallel compression against the block-by-block store of the
// library: BM_CliCompressZ2/<threads> runs the copy with that many encoding threads,
// BM_CliCompressZ2_bare/<threads> the same copy through isoStoreBlock on one thread (the
// argument only pairs it with its measured run). Each iteration opens the source, creates the
// target, copies every block and releases both, so the ratio is the whole command's, file
// writes included; its inverse is the speed-up.
#include "bench/bench_support.h"
#include "cli/copy.h"
#include "cli/tool.h"

#include "spindle/image/forms.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <libdeflate.h>
#include <string>
#include <thread>
#include <vector>

namespace {
// The room the CSO writer gives one encoded 2048-byte block.
constexpr uint32_t kUnitRoom = 2048 + 256;

constexpr uint32_t blocksize = 2048;
constexpr uint32_t imageBlocks = 8192; // 16 MiB

// A plain 2048-byte image whose blocks compress as disc data does, somewhat: runs of text,
// stretches of noise, and a volume descriptor at block 16 so that it opens as a CD.
std::string sourceImage() {
    std::string path = benchDataPath("cli/source.iso");
    if (std::filesystem::exists(path) &&
        std::filesystem::file_size(path) == uint64_t(imageBlocks) * blocksize)
        return path;
    std::vector<uint8_t> bytes(size_t(imageBlocks) * blocksize);
    uint32_t seed = 12345;
    for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn) {
        uint8_t* block = bytes.data() + size_t(lsn) * blocksize;
        std::string text = "sector " + std::to_string(lsn * 7919 % 10007) + " of the image; ";
        for (uint32_t i = 0; i < blocksize; ++i)
            block[i] = uint8_t(text[i % text.size()]);
        uint32_t noise = lsn % 4 == 0 ? blocksize : blocksize / 3;
        for (uint32_t i = 0; i < noise; ++i) {
            seed = seed * 1103515245 + 12345;
            block[i] = uint8_t(seed >> 16);
        }
    }
    uint8_t* descriptor = bytes.data() + 16 * blocksize;
    std::memset(descriptor, 0, blocksize);
    descriptor[0] = 1;
    std::memcpy(descriptor + 1, "CD001", 5);
    descriptor[167] = 2048 >> 8; // the root directory is 2048 bytes long
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
}

// One whole compression; `threads` 0 is the block-by-block path.
bool compressOnce(const std::string& source, const std::string& target, uint32_t flag,
                  unsigned threads) {
    std::filesystem::remove(target);
    std::filesystem::remove(target + ".table");
    IsoImage* in = isoOpen(source.c_str());
    IsoImage* out = in ? isoCreate(target.c_str(), flag) : nullptr;
    bool done = out && isoSetGeometry(out, in->blockofs, in->blocksize, in->blocks) == 0;
    Progress quiet{};
    if (done)
        done = (threads ? copyBlocksParallel(in, out, &isoFormOf(flag), threads, &quiet)
                        : copyBlocks(in, out, &quiet)) == CopyResult::Done;
    if (done)
        done = isoFinish(out) == 0;
    if (out)
        isoRelease(out);
    if (in)
        isoRelease(in);
    return done;
}

void run(benchmark::State& state, uint32_t flag, bool parallel) {
    std::string source = sourceImage();
    std::string target = benchDataPath(std::string("cli/target") + isoFormOf(flag).suffix);
    unsigned threads = parallel ? unsigned(state.range(0)) : 0;
    // The library's open and create lines go to the held-back capture, not into the
    // benchmark's output.
    toolOutputBegin(false);
    for (auto _ : state)
        if (!compressOnce(source, target, flag, threads)) {
            state.SkipWithError("compression failed");
            break;
        }
    toolOutputEnd();
    state.SetBytesProcessed(int64_t(state.iterations()) * imageBlocks * blocksize);
    state.counters["cores"] = double(std::thread::hardware_concurrency());
}

void BM_CliCompressZ2(benchmark::State& state) {
    run(state, IMGF_Z2, true);
}
void BM_CliCompressZ2_bare(benchmark::State& state) {
    run(state, IMGF_Z2, false);
}
void BM_CliCompressBZ2(benchmark::State& state) {
    run(state, IMGF_BZ2, true);
}
void BM_CliCompressBZ2_bare(benchmark::State& state) {
    run(state, IMGF_BZ2, false);
}

// compress -f cso -j N (N = 1 the block-by-block path, as the tool takes it) against a bare
// libdeflate loop over the same blocks in memory at the writer's default level, on one thread:
// the target is 1.15 at -j 1 and 0.7 * N times faster than the loop at -j N.
void BM_CliCompressCso(benchmark::State& state) {
    unsigned jobs = unsigned(state.range(0));
    std::string source = sourceImage();
    std::string target = benchDataPath("cli/target.cso");
    toolOutputBegin(false);
    for (auto _ : state)
        if (!compressOnce(source, target, IMGF_CSO, jobs > 1 ? jobs : 0)) {
            state.SkipWithError("compression failed");
            break;
        }
    toolOutputEnd();
    state.SetBytesProcessed(int64_t(state.iterations()) * imageBlocks * blocksize);
    state.counters["target"] = jobs == 1 ? 1.15 : 1.0 / (0.7 * jobs);
    state.counters["bytes"] = double(std::filesystem::file_size(target));
}
void BM_CliCompressCso_bare(benchmark::State& state) {
    std::vector<uint8_t> plain(size_t(imageBlocks) * blocksize);
    std::FILE* file = std::fopen(sourceImage().c_str(), "rb");
    if (!file || std::fread(plain.data(), 1, plain.size(), file) != plain.size()) {
        state.SkipWithError("no source");
        return;
    }
    std::fclose(file);
    libdeflate_compressor* deflater = libdeflate_alloc_compressor(12);
    std::vector<uint8_t> out(kUnitRoom);
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn)
            total += libdeflate_deflate_compress(deflater, plain.data() + size_t(lsn) * blocksize,
                                                 blocksize, out.data(), out.size());
        benchmark::DoNotOptimize(total);
    }
    libdeflate_free_compressor(deflater);
    state.SetBytesProcessed(int64_t(state.iterations()) * imageBlocks * blocksize);
}
BENCHMARK(BM_CliCompressCso)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CliCompressCso_bare)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Compressed size of the same image in each written form, in bytes on disk (image and table):
// a size report, not a timing.
void BM_CompressedSize(benchmark::State& state) {
    uint32_t flag = uint32_t(state.range(0));
    std::string source = sourceImage();
    std::string target = benchDataPath(std::string("cli/size") + isoFormOf(flag).suffix);
    toolOutputBegin(false);
    for (auto _ : state)
        if (!compressOnce(source, target, flag, 8)) {
            state.SkipWithError("compression failed");
            break;
        }
    toolOutputEnd();
    uint64_t bytes = std::filesystem::file_size(target);
    if (std::filesystem::exists(target + ".table"))
        bytes += std::filesystem::file_size(target + ".table");
    state.counters["bytes"] = double(bytes);
    state.counters["of_plain"] = double(bytes) / (double(imageBlocks) * blocksize);
}
BENCHMARK(BM_CompressedSize)
    ->Arg(IMGF_Z2)
    ->Arg(IMGF_BZ2)
    ->Arg(IMGF_CSO)
    ->Arg(IMGF_ZSO)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#define THREADS Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_CliCompressZ2)->THREADS;
BENCHMARK(BM_CliCompressZ2_bare)->THREADS;
BENCHMARK(BM_CliCompressBZ2)->THREADS;
BENCHMARK(BM_CliCompressBZ2_bare)->THREADS;
} // namespace

BENCHMARK_MAIN();
