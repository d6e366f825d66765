// CHD reads beside their bare floor: the drive's isoReadBlock of every block in order, against
// one bare decode of each hunk (libdeflate for zlib hunks, liblzma's raw LZMA1 decoder for lzma
// hunks, from memory) divided over the hunk's blocks. chdman writes the images (raw CHDs of
// 2048-byte units, 8 blocks a hunk, one codec each); scattered reads are reported beside them.
// CDs of one track and of several, in chdman's CD codecs, are timed per block.
#include "bench/bench_support.h"
#include "spindle/image/chd/chd.h"

#include "platform/file.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <libdeflate.h>
#include <lzma.h>
#include <string>
#include <vector>

namespace {
constexpr uint32_t imageBlocks = 8192; // 16 MiB of data
// Sets chdman's hunk size, the hunk buffer and the LZMA dictionary together. chdOf reuses a CHD
// that already exists, so after a change here the old files must be deleted.
constexpr uint32_t hunkBlocks = 8;

std::string chdOf(const char* codec) {
    // Written on the first call in the process, whichever codec asks, and shared by both.
    static std::string plain = benchWriteImage("chd-source.iso", 0, imageBlocks);
    std::string path = benchDataPath(std::string("chd-read-") + codec + ".chd");
    if (!std::filesystem::exists(path)) {
        // Units of 2048 bytes in hunks of 8 * 2048 = 16384. chdman's own output is discarded, as
        // it would mix with the benchmark's.
        std::string command = "chdman createraw -f -us 2048 -hs " +
                              std::to_string(hunkBlocks * BENCH_BLOCKSIZE) + " -c " + codec +
                              " -i " + plain + " -o " + path + " >/dev/null 2>&1";
        // A chdman that is missing or fails ends the whole program, not just this benchmark.
        if (std::system(command.c_str()) != 0)
            std::abort();
    }
    return path;
}

// Each hunk's compressed bytes, as the map places them.
std::vector<std::vector<uint8_t>> hunksOf(const std::string& path) {
    QuietStdout quiet;
    std::vector<std::vector<uint8_t>> out;
    PlatformFile* file = fileOpenRead(path.c_str());
    // A file that does not open also leaves state null, so the one check below covers both
    // failures.
    ChdState* state = file ? chdOpen(file, path.c_str()) : nullptr;
    if (!state)
        std::abort();
    // Here a unit is a whole hunk: 8192 / 8 gives units 0 to 1023.
    for (uint32_t unit = 0; uint64_t(unit) * hunkBlocks < imageBlocks; ++unit) {
        uint64_t position = 0;
        uint32_t size = 0;
        if (chdUnitSpan(state, unit, &position, &size) != 0)
            std::abort();
        std::vector<uint8_t> bytes(size);
        if (fileReadAt(file, int64_t(position), bytes.data(), size) != size)
            std::abort();
        out.push_back(bytes);
    }
    // The state was opened over this file, so it goes before the file is closed.
    chdRelease(state);
    fileClose(file);
    return out;
}

void readImage(benchmark::State& state, const char* codec, uint32_t step) {
    if (step == 1)
        state.counters["target"] = 1.2;
    std::string path = chdOf(codec);
    IsoImage* image = benchOpen(state, path);
    if (!image)
        return;
    benchReadBlocks(state, image, imageBlocks, step);
    state.SetBytesProcessed(int64_t(state.iterations()) * BENCH_BLOCKSIZE);
    isoRelease(image);
}

// One decode of a hunk for every hunkBlocks iterations (in order), or for every one
// (scattered), and the block copied out as the drive does.
void readBare(benchmark::State& state, const char* codec, uint32_t step) {
    std::vector<std::vector<uint8_t>> hunks = hunksOf(chdOf(codec));
    bool deflate = std::strcmp(codec, "zlib") == 0;
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    lzma_stream lzma = LZMA_STREAM_INIT;
    // A raw LZMA1 stream has no header, so its settings must be given here and match the ones it
    // was written with; lp stays 0 from the initialiser. A dictionary of one hunk is enough, as no
    // match reaches back past the hunk's start.
    lzma_options_lzma options{};
    options.dict_size = hunkBlocks * BENCH_BLOCKSIZE;
    options.lc = 3;
    options.pb = 2;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> hunk(hunkBlocks * BENCH_BLOCKSIZE);
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    uint32_t lsn = 0;
    // No hunk has this index (the highest is 1023), so the first iteration decodes.
    uint32_t held = UINT32_MAX;
    for (auto _ : state) {
        uint32_t index = lsn / hunkBlocks;
        if (index != held) {
            const std::vector<uint8_t>& bytes = hunks[index];
            // A span as long as the hunk itself is taken as stored uncompressed, whichever the
            // codec, and only copied.
            if (bytes.size() == hunk.size()) {
                std::memcpy(hunk.data(), bytes.data(), hunk.size());
            } else if (deflate) {
                libdeflate_deflate_decompress(inflater, bytes.data(), bytes.size(), hunk.data(),
                                              hunk.size(), nullptr);
            } else {
                // Every hunk is a stream of its own, so the decoder is started afresh; keeping the
                // same lzma_stream lets liblzma reuse its memory.
                if (lzma_raw_decoder(&lzma, filters) != LZMA_OK)
                    state.SkipWithError("no decoder");
                lzma.next_in = bytes.data();
                lzma.avail_in = bytes.size();
                lzma.next_out = hunk.data();
                lzma.avail_out = hunk.size();
                // Without an end marker the decoder cannot report the end of the stream, so
                // LZMA_OK with the output filled is what counts as success.
                if (lzma_code(&lzma, LZMA_RUN) != LZMA_OK || lzma.avail_out != 0)
                    state.SkipWithError("hunk does not decode");
            }
            held = index;
        }
        // Runs on every iteration, decoded or held: lsn 13 is block 5 of hunk 1, copied from
        // offset 10240.
        std::memcpy(buffer.data() + BENCH_BLOCKOFS,
                    hunk.data() + size_t(lsn % hunkBlocks) * BENCH_BLOCKSIZE, BENCH_BLOCKSIZE);
        benchmark::DoNotOptimize(buffer.data());
        lsn = (lsn + step) % imageBlocks;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BENCH_BLOCKSIZE);
    // Also fine after a zlib run, where the stream is still in its initial state.
    lzma_end(&lzma);
    libdeflate_free_decompressor(inflater);
}
} // namespace

static void chd_zlib_read(benchmark::State& state) {
    readImage(state, "zlib", 1);
}
static void chd_zlib_read_bare(benchmark::State& state) {
    readBare(state, "zlib", 1);
}
static void chd_lzma_read(benchmark::State& state) {
    readImage(state, "lzma", 1);
}
static void chd_lzma_read_bare(benchmark::State& state) {
    readBare(state, "lzma", 1);
}
BENCHMARK(chd_zlib_read);
BENCHMARK(chd_zlib_read_bare);
BENCHMARK(chd_lzma_read);
BENCHMARK(chd_lzma_read_bare);

// Scattered: every read decodes a hunk of its own.
static void chd_zlib_read_scattered(benchmark::State& state) {
    readImage(state, "zlib", 1009);
}
static void chd_zlib_read_scattered_bare(benchmark::State& state) {
    readBare(state, "zlib", 1009);
}
static void chd_lzma_read_scattered(benchmark::State& state) {
    readImage(state, "lzma", 1009);
}
static void chd_lzma_read_scattered_bare(benchmark::State& state) {
    readBare(state, "lzma", 1009);
}
BENCHMARK(chd_zlib_read_scattered);
BENCHMARK(chd_zlib_read_scattered_bare);
BENCHMARK(chd_lzma_read_scattered);
BENCHMARK(chd_lzma_read_scattered_bare);

// CDs made by chdman's createcd with its default CD codecs: the ISO as one data track, and
// that track followed by an audio track (a disc of several tracks, served as raw sectors); the
// sheet names its files beside it. No floor: their time per block, in order and scattered.
namespace {
std::string cdOf(bool withAudio) {
    static std::string plain = benchWriteImage("chd-source.iso", 0, imageBlocks);
    std::string name = withAudio ? "chd-read-disc" : "chd-read-cd";
    std::string path = benchDataPath(name + ".chd");
    if (std::filesystem::exists(path))
        return path;
    std::string cue = benchDataPath(name + ".cue");
    std::string text = "FILE \"" + std::filesystem::path(plain).filename().string() +
                       "\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n";
    if (withAudio) {
        std::vector<uint8_t> audio(size_t(2048) * 2352);
        uint32_t seed = 1;
        for (size_t i = 0; i + 1 < audio.size(); i += 2) {
            seed = seed * 1103515245 + 12345;
            int sample = int((i / 2) % 200) * 160 - 16000 + int(seed >> 28);
            audio[i] = uint8_t(sample);
            audio[i + 1] = uint8_t(sample >> 8);
        }
        std::string bin = benchDataPath(name + "-audio.bin");
        FILE* out = std::fopen(bin.c_str(), "wb");
        if (!out || std::fwrite(audio.data(), 1, audio.size(), out) != audio.size())
            std::abort();
        std::fclose(out);
        text += "FILE \"" + std::filesystem::path(bin).filename().string() +
                "\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
    }
    FILE* sheet = std::fopen(cue.c_str(), "w");
    if (!sheet || std::fputs(text.c_str(), sheet) < 0)
        std::abort();
    std::fclose(sheet);
    std::string command = "chdman createcd -f -i " + cue + " -o " + path + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        std::abort();
    return path;
}

void readCd(benchmark::State& state, bool withAudio, uint32_t step) {
    IsoImage* image = benchOpen(state, cdOf(withAudio));
    if (!image)
        return;
    benchReadBlocks(state, image, image->blocks, step);
    state.SetItemsProcessed(int64_t(state.iterations()));
    isoRelease(image);
}

} // namespace

static void chd_cd_read(benchmark::State& state) {
    readCd(state, false, 1);
}
static void chd_cd_read_scattered(benchmark::State& state) {
    readCd(state, false, 1009);
}
static void chd_disc_read(benchmark::State& state) {
    readCd(state, true, 1);
}
static void chd_disc_read_scattered(benchmark::State& state) {
    readCd(state, true, 1009);
}
BENCHMARK(chd_cd_read);
BENCHMARK(chd_cd_read_scattered);
BENCHMARK(chd_disc_read);
BENCHMARK(chd_disc_read_scattered);

BENCHMARK_MAIN();
