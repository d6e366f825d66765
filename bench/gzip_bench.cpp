// gzip images read at random, beside their bare floor: one inflate, from memory, of a raw
// deflate stream of one access point's span of the same bytes (the image's expanded bytes over
// its access points). Every measured read lands in another span than the one before, so each
// inflates a span; the index is built once, before the timing.
#include "bench/bench_support.h"
#include "spindle/image/forms.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>
#include <vector>
#include <zlib.h>

namespace {
constexpr uint32_t imageBlocks = 32768; // 64 MiB of data

std::vector<uint8_t> imageBytes() {
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(imageBlocks) * BENCH_BLOCKSIZE);
    for (uint32_t lsn = 0; lsn < imageBlocks; ++lsn) {
        std::vector<uint8_t> block = benchBlock(lsn);
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    return bytes;
}

// `bytes` deflated, as gzip (windowBits 31) or raw (-15).
std::vector<uint8_t> deflated(const uint8_t* bytes, size_t size, int windowBits) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, uLong(size)));
    z.next_in = const_cast<uint8_t*>(bytes);
    z.avail_in = uInt(size);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// The image, written once per run with its index built afresh.
std::string writeImage() {
    std::string path = benchDataPath("random.iso.gz");
    if (!std::filesystem::exists(path)) {
        std::vector<uint8_t> bytes = imageBytes();
        std::vector<uint8_t> gz = deflated(bytes.data(), bytes.size(), 31);
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file || std::fwrite(gz.data(), 1, gz.size(), file) != gz.size())
            std::abort();
        std::fclose(file);
    }
    return path;
}

uint32_t scattered(uint32_t i) {
    return uint32_t((uint64_t(i) * 2654435761u + 977) % imageBlocks);
}
} // namespace

static void gzip_read_random(benchmark::State& state) {
    std::string path = writeImage();
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    uint32_t i = 0;
    for (auto _ : state) {
        if (isoReadBlock(image, scattered(i++), buffer.data()) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["points"] = double(isoFormFacts(image).indexEntries);
    state.counters["target"] = 3.0;
    isoRelease(image);
}
BENCHMARK(gzip_read_random)->Unit(benchmark::kMillisecond);

static void gzip_read_random_bare(benchmark::State& state) {
    std::string path = writeImage();
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    int64_t points = isoFormFacts(image).indexEntries;
    isoRelease(image);
    std::vector<uint8_t> bytes = imageBytes();
    size_t span = bytes.size() / size_t(points > 0 ? points : 1);
    std::vector<uint8_t> stream = deflated(bytes.data() + bytes.size() / 2 - span / 2, span, -15);
    std::vector<uint8_t> out(span);
    z_stream z{};
    inflateInit2(&z, -15);
    for (auto _ : state) {
        inflateReset(&z);
        z.next_in = stream.data();
        z.avail_in = uInt(stream.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END)
            state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&z);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(gzip_read_random_bare)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
