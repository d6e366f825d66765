// A cue sheet's read path against its bare floor: a disc of a MODE2/2352 data track and an
// audio track, one .bin per track, read block by block in order through isoReadBlock, beside
// the same 2352-byte positioned reads made directly on the track files.
#include "bench/bench_support.h"
#include "platform/file.h"

#include <benchmark/benchmark.h>

namespace {
// Generates the two track files and the sheet, or reuses those on disk, before either timed loop
// starts. Both benchmarks get their paths from one cached lookup, so whichever runs first does the
// generating. One then reads through the opened sheet, while the other maps each block number to a
// file and offset itself, with data blocks first and audio after.
constexpr uint32_t dataBlocks = 8192;  // 18 MiB of raw sectors
constexpr uint32_t audioBlocks = 8192; // and as many of audio
constexpr uint32_t rawSize = 2352;

// Aborts on a failed open or a short write, so no benchmark goes on to time a partial disc.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        std::abort();
    std::fclose(f);
}

struct CueFiles {
    std::string sheet, data, audio;
};

const CueFiles& cueFiles() {
    static const CueFiles files = [] {
        CueFiles f{benchDataPath("cue/disc.cue"), benchDataPath("cue/disc (Track 1).bin"),
                   benchDataPath("cue/disc (Track 2).bin")};
        // The audio file's size, 8192 * 2352 = 19267584 bytes, alone decides reuse; a content
        // change that keeps it takes effect only once the old file is deleted.
        if (std::filesystem::exists(f.audio) &&
            std::filesystem::file_size(f.audio) == uint64_t(audioBlocks) * rawSize)
            return f;
        std::vector<uint8_t> data;
        for (uint32_t lsn = 0; lsn < dataBlocks; ++lsn) {
            std::vector<uint8_t> raw = benchRawSector(benchBlock(lsn));
            // Byte 15 of a raw sector, after 12 sync bytes and a 3-byte address, is its mode; 2
            // agrees with the sheet's MODE2/2352.
            raw[15] = 2;
            data.insert(data.end(), raw.begin(), raw.begin() + rawSize);
        }
        writeFile(f.data, data);
        std::vector<uint8_t> audio(size_t(audioBlocks) * rawSize);
        uint32_t seed = 1;
        for (uint8_t& byte : audio) {
            // Unsigned overflow wraps, and the fixed seed gives the same bytes on every
            // generation.
            seed = seed * 1103515245 + 12345;
            byte = uint8_t(seed >> 16);
        }
        writeFile(f.audio, audio);
        std::string text = "FILE \"disc (Track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                           "    INDEX 01 00:00:00\nFILE \"disc (Track 2).bin\" BINARY\n"
                           "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
        writeFile(f.sheet, std::vector<uint8_t>(text.begin(), text.end()));
        return f;
    }();
    return files;
}

void cue_read(benchmark::State& state) {
    IsoImage* image;
    {
        QuietStdout quiet;
        image = isoOpen(cueFiles().sheet.c_str());
    }
    if (!image) {
        state.SkipWithError("the cue sheet does not open");
        return;
    }
    benchReadBlocks(state, image, dataBlocks + audioBlocks);
    state.SetItemsProcessed(state.iterations());
    state.counters["target"] = 1.3;
    isoRelease(image);
}

void cue_read_bare(benchmark::State& state) {
    PlatformFile* files[2] = {fileOpenRead(cueFiles().data.c_str()),
                              fileOpenRead(cueFiles().audio.c_str())};
    uint8_t buffer[ISO_RAW_BUFFER_SIZE];
    uint32_t lsn = 0;
    for (auto _ : state) {
        // Block 8200, for example, is audio: file 1, block 8 there, byte offset 18816.
        bool audio = lsn >= dataBlocks;
        uint32_t at = audio ? lsn - dataBlocks : lsn;
        fileSeek(files[audio], int64_t(at) * rawSize, FileOrigin::Start);
        if (fileRead(files[audio], buffer, rawSize) != rawSize)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
        lsn = (lsn + 1) % (dataBlocks + audioBlocks);
    }
    state.SetItemsProcessed(state.iterations());
    fileClose(files[0]);
    fileClose(files[1]);
}
} // namespace

BENCHMARK(cue_read);
BENCHMARK(cue_read_bare);

BENCHMARK_MAIN();
