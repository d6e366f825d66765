// The codes of CHD writing beside their floors, on hunks of 4096 bytes (two disc-like blocks):
// `flac` (both byte orders tried) against one bare libFLAC encode of the hunk in one byte order
// at the same settings, the encoder set up for each hunk as a FLAC stream must be; `huff`
// against the reader's decoding of the same hunks, the floor a Huffman encoder is held to.
// Two encodes of FLAC cost a little over twice one: the other byte order of disc data is
// harder for its predictors.
#include "bench/bench_support.h"
#include "spindle/image/chd/chd_encode.h"

#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>
#include <vector>

// libFLAC's own switch for the MD5, as the encoder under test turns it off.
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder,
                                                               FLAC__bool value);

namespace {
constexpr uint32_t hunkBytes = 4096;
constexpr uint32_t hunkCount = 256;

// Disc-like hunks of two blocks each.
const std::vector<std::vector<uint8_t>>& hunks() {
    static std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> made;
        for (uint32_t h = 0; h < hunkCount; ++h) {
            std::vector<uint8_t> hunk = benchBlock(2 * h + 17);
            std::vector<uint8_t> second = benchBlock(2 * h + 18);
            hunk.insert(hunk.end(), second.begin(), second.end());
            made.push_back(hunk);
        }
        return made;
    }();
    return all;
}

FLAC__StreamEncoderWriteStatus countBytes(const FLAC__StreamEncoder*, const FLAC__byte*,
                                          size_t bytes, uint32_t, uint32_t, void* context) {
    *static_cast<size_t*>(context) += bytes;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}
} // namespace

static void chd_flac_compress(benchmark::State& state) {
    state.counters["target"] = 2.6;
    ChdFlacEncoder* encoder = chdFlacEncoderCreate();
    std::vector<uint8_t> out(2 * hunkBytes);
    uint32_t h = 0;
    for (auto _ : state) {
        size_t made =
            chdFlacCompress(encoder, hunks()[h].data(), hunkBytes, out.data(), out.size());
        benchmark::DoNotOptimize(made);
        h = (h + 1) % hunkCount;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * hunkBytes);
    chdFlacEncoderDestroy(encoder);
}

static void chd_flac_compress_bare(benchmark::State& state) {
    FLAC__StreamEncoder* flac = FLAC__stream_encoder_new();
    std::vector<FLAC__int32> samples(hunkBytes / 2);
    uint32_t h = 0;
    for (auto _ : state) {
        const uint8_t* in = hunks()[h].data();
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = int16_t(uint16_t(in[2 * i + 1] << 8 | in[2 * i]));
        FLAC__stream_encoder_set_channels(flac, 2);
        FLAC__stream_encoder_set_bits_per_sample(flac, 16);
        FLAC__stream_encoder_set_sample_rate(flac, 44100);
        FLAC__stream_encoder_set_compression_level(flac, 4);
        FLAC__stream_encoder_set_blocksize(flac, hunkBytes / 4);
        FLAC__stream_encoder_set_do_md5(flac, false);
        size_t bytes = 0;
        FLAC__stream_encoder_init_stream(flac, countBytes, nullptr, nullptr, nullptr, &bytes);
        FLAC__stream_encoder_process_interleaved(flac, samples.data(), hunkBytes / 4);
        FLAC__stream_encoder_finish(flac);
        benchmark::DoNotOptimize(bytes);
        h = (h + 1) % hunkCount;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * hunkBytes);
    FLAC__stream_encoder_delete(flac);
}

static void chd_huff_compress(benchmark::State& state) {
    state.counters["target"] = 1.5;
    std::vector<uint8_t> out(2 * hunkBytes);
    uint32_t h = 0;
    for (auto _ : state) {
        size_t made = chdHuffCompress(hunks()[h].data(), hunkBytes, out.data(), out.size());
        benchmark::DoNotOptimize(made);
        h = (h + 1) % hunkCount;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * hunkBytes);
}

static void chd_huff_compress_bare(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> packed;
    for (const auto& hunk : hunks()) {
        std::vector<uint8_t> out(2 * hunkBytes);
        out.resize(chdHuffCompress(hunk.data(), hunkBytes, out.data(), out.size()));
        packed.push_back(out);
    }
    ChdCodecs* codecs = chdCodecsCreate();
    std::vector<uint8_t> hunk(hunkBytes);
    uint64_t rebuilt = 0;
    uint32_t h = 0;
    for (auto _ : state) {
        if (chdDecompress(codecs, CHD_CODEC_HUFF, packed[h].data(), uint32_t(packed[h].size()),
                          hunk.data(), hunkBytes, &rebuilt) != 0)
            state.SkipWithError("hunk does not decode");
        benchmark::DoNotOptimize(hunk.data());
        h = (h + 1) % hunkCount;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * hunkBytes);
    chdCodecsDestroy(codecs);
}

BENCHMARK(chd_flac_compress);
BENCHMARK(chd_flac_compress_bare);
BENCHMARK(chd_huff_compress);
BENCHMARK(chd_huff_compress_bare);

BENCHMARK_MAIN();
