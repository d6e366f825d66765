// The image library's own read paths against their bare floors: a plain image read block by
// block through isoReadBlock against a bare pread loop over the same blocks, and a block
// dump read in LSN order at three sizes against bare reads of its records, which shows that
// a read's cost does not grow with the dump.
#include "bench/bench_support.h"
#include "spindle/image/image.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint32_t plainBlocks = 16384; // 32 MiB of 2048-byte blocks
constexpr uint32_t dumpBlocksize = 32;  // small records keep a million-record dump at 36 MB

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        std::abort();
    std::fclose(f);
}

// A plain image of 2048-byte blocks with a volume descriptor in block 16.
const std::string& plainImage() {
    static const std::string path = [] {
        std::string p = benchDataPath("plain.iso");
        if (std::filesystem::exists(p) && std::filesystem::file_size(p) == plainBlocks * 2048ull)
            return p;
        std::vector<uint8_t> bytes(size_t(plainBlocks) * 2048);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 131 + (i >> 11));
        std::memcpy(&bytes[16 * 2048 + 1], "CD001", 5);
        const uint8_t rootLength[4] = {0, 8, 0, 0};
        std::memcpy(&bytes[16 * 2048 + 166], rootLength, 4);
        writeFile(p, bytes);
        return p;
    }();
    return path;
}

// A dump of `records` records of 32 bytes at blockofs 0, one per LSN in order; LSN 16's
// record carries "CD001" at byte 25 so the dump opens.
std::string dumpImage(uint32_t records) {
    std::string p = benchDataPath("records" + std::to_string(records) + ".dump");
    uint64_t size = 16 + uint64_t(records) * (dumpBlocksize + 4);
    if (std::filesystem::exists(p) && std::filesystem::file_size(p) == size)
        return p;
    std::vector<uint8_t> bytes = {'B', 'D', 'V', '2'};
    putLe32(bytes, dumpBlocksize);
    putLe32(bytes, records);
    putLe32(bytes, 0);
    for (uint32_t lsn = 0; lsn < records; ++lsn) {
        putLe32(bytes, lsn);
        size_t at = bytes.size();
        bytes.resize(at + dumpBlocksize, uint8_t(lsn));
        if (lsn == 16)
            std::memcpy(&bytes[at + 25], "CD001", 5);
    }
    writeFile(p, bytes);
    return p;
}

// isoOpen's lines would land in the JSON the benchmark writes to standard output.
IsoImage* openQuietly(const std::string& path) {
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    IsoImage* image = isoOpen(path.c_str());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(null);
    close(saved);
    return image;
}

void plain_read(benchmark::State& state) {
    IsoImage* image = openQuietly(plainImage());
    if (!image) {
        state.SkipWithError("the plain image does not open");
        return;
    }
    benchReadBlocks(state, image, plainBlocks);
    state.SetItemsProcessed(state.iterations());
    state.counters["target"] = 1.1;
    isoRelease(image);
}

void plain_read_bare(benchmark::State& state) {
    int fd = ::open(plainImage().c_str(), O_RDONLY);
    uint8_t buffer[ISO_RAW_BUFFER_SIZE];
    uint32_t lsn = 0;
    for (auto _ : state) {
        if (::pread(fd, buffer + 24, 2048, off_t(lsn) * 2048) != 2048)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
        lsn = (lsn + 1) % plainBlocks;
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
}

// One iteration reads every record of the dump once, in LSN order.
void dump_sequential(benchmark::State& state) {
    uint32_t records = uint32_t(state.range(0));
    IsoImage* image = openQuietly(dumpImage(records));
    if (!image) {
        state.SkipWithError("the dump does not open");
        return;
    }
    uint8_t buffer[ISO_RAW_BUFFER_SIZE];
    for (auto _ : state)
        for (uint32_t lsn = 0; lsn < records; ++lsn) {
            if (isoReadBlock(image, lsn, buffer) != 0)
                state.SkipWithError("read failed");
            benchmark::DoNotOptimize(buffer);
        }
    state.SetItemsProcessed(state.iterations() * records);
    isoRelease(image);
}

void dump_sequential_bare(benchmark::State& state) {
    uint32_t records = uint32_t(state.range(0));
    int fd = ::open(dumpImage(records).c_str(), O_RDONLY);
    uint8_t buffer[ISO_RAW_BUFFER_SIZE];
    for (auto _ : state)
        for (uint32_t i = 0; i < records; ++i) {
            if (::pread(fd, buffer, dumpBlocksize, 20 + off_t(i) * (dumpBlocksize + 4)) !=
                dumpBlocksize)
                state.SkipWithError("read failed");
            benchmark::DoNotOptimize(buffer);
        }
    state.SetItemsProcessed(state.iterations() * records);
    ::close(fd);
}
} // namespace

BENCHMARK(plain_read);
BENCHMARK(plain_read_bare);
BENCHMARK(dump_sequential)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(dump_sequential_bare)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
