// What the benchmark programs share: where they keep the files they make, disc-like blocks to
// fill images with, and a way to keep the library's console lines out of the JSON output.
#pragma once

#include "spindle/image/image.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

constexpr uint32_t BENCH_BLOCKSIZE = 2048;
constexpr uint32_t BENCH_BLOCKOFS = 24;

// A file the benchmarks make for themselves, in <build>/bench-data (created on first use).
inline std::string benchDataPath(const std::string& name) {
    std::filesystem::path path = std::filesystem::path(SPINDLE_BENCH_DATA_DIR) / name;
    std::filesystem::create_directories(path.parent_path());
    return path.string();
}

// Block `lsn` of a disc that compresses as disc data does, somewhat: text with numbers and a
// stretch of noise; block 16 is a volume descriptor whose root directory is 2048 bytes long, so
// images made of these blocks open as CDs.
inline std::vector<uint8_t> benchBlock(uint32_t lsn) {
    std::vector<uint8_t> block(BENCH_BLOCKSIZE);
    if (lsn == 16) {
        block[0] = 1;
        std::memcpy(block.data() + 1, "CD001", 5);
        block[167] = 0x08; // little-endian 2048 at bytes 166-169
        return block;
    }
    std::string text = "record " + std::to_string(lsn * 7919 % 10007) + " of the benchmark; ";
    for (uint32_t i = 0; i < BENCH_BLOCKSIZE; ++i)
        block[i] = uint8_t(text[i % text.size()]);
    uint32_t seed = lsn * 2654435761u + 1;
    for (uint32_t i = BENCH_BLOCKSIZE / 2; i < BENCH_BLOCKSIZE / 2 + BENCH_BLOCKSIZE / 4; ++i) {
        seed = seed * 1103515245 + 12345;
        block[i] = uint8_t(seed >> 16);
    }
    return block;
}

// The block laid out in a raw-sector buffer, at byte 24 as a 2048-byte image stores it.
inline std::vector<uint8_t> benchRawSector(const std::vector<uint8_t>& block) {
    std::vector<uint8_t> raw(2448, 0);
    std::memcpy(raw.data() + BENCH_BLOCKOFS, block.data(), block.size());
    return raw;
}

// The drive's read loop: one block per iteration through isoReadBlock, from block 0 on in
// steps of `step` (1: in order), wrapping at `blocks`; a failed read ends the benchmark.
inline void benchReadBlocks(benchmark::State& state, IsoImage* image, uint32_t blocks,
                            uint32_t step = 1) {
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    uint32_t lsn = 0;
    for (auto _ : state) {
        if (isoReadBlock(image, lsn, buffer.data()) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
        lsn = (lsn + step) % blocks;
    }
}

// Standard output goes nowhere for the life of the value: the library's open and create lines
// would otherwise land in the JSON that the bench script reads.
struct QuietStdout {
    int saved;
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
};

// An image of `blocks` benchBlock blocks, 2048 bytes each, made through the library's own
// writers (`flags`: 0 or the flag of a written form, with `options` when given), replacing an
// earlier one and its table.
inline std::string benchWriteImage(const std::string& name, uint32_t flags, uint32_t blocks,
                                   const IsoWriteOptions* options = nullptr) {
    std::string path = benchDataPath(name);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".table");
    QuietStdout quiet;
    IsoImage* image = isoCreate(path.c_str(), flags, 0, options);
    if (!image || isoSetGeometry(image, BENCH_BLOCKOFS, BENCH_BLOCKSIZE, blocks) != 0)
        std::abort();
    for (uint32_t lsn = 0; lsn < blocks; ++lsn)
        if (isoStoreBlock(image, lsn, benchRawSector(benchBlock(lsn)).data()) != 0)
            std::abort();
    if (isoFinish(image) != 0)
        std::abort();
    isoRelease(image);
    return path;
}

// isoOpen without its console lines; an image that does not open skips the benchmark.
inline IsoImage* benchOpen(benchmark::State& state, const std::string& path) {
    QuietStdout quiet;
    IsoImage* image = isoOpen(path.c_str());
    if (!image)
        state.SkipWithError("the image does not open");
    return image;
}
