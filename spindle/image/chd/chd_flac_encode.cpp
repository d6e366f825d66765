// The FLAC codecs of CHD writing: a hunk's bytes taken as 16-bit stereo samples at 44100 Hz and
// encoded by libFLAC's stream encoder into memory. The hunks carry no stream header (the reader
// makes one), so only the frames are kept. One encoder per thread, set up again for each hunk
// since a FLAC stream is flushed only by finishing it.
#include "spindle/image/chd/chd_encode.h"

#include <FLAC/stream_encoder.h>
#include <cstdlib>
#include <cstring>
#include <new>

// libFLAC exports this setting (its own command-line encoder turns the MD5 off with it) but
// declares it only in a private header. The MD5 of a hunk's samples would go into the stream
// header that is thrown away; computing it costs a third of the fastest levels' time.
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder,
                                                               FLAC__bool value);

namespace {
// libFLAC's compression level. Measured on hunks of a file-system image's sectors and of
// audio, level 4 is as small as 5-8 (within 0.6%) at 1.2-2.8 times their speed; level 3 is
// faster again but 2% larger on audio.
constexpr uint32_t flacLevel = 4;
constexpr uint32_t flacRate = 44100;
constexpr uint32_t flacLargestBlock = 2048; // the `flac` codec's block size limit
constexpr uint32_t cdflLargestBlock = 2352; // the `cdfl` codec's

// The block size of `bytes` of samples: a quarter of them (stereo 16-bit sample pairs), halved
// while above the codec's limit, as the reader expects it.
uint32_t flacBlockSize(uint32_t bytes, uint32_t limit) {
    uint32_t size = bytes / 4;
    while (size > limit)
        size /= 2;
    return size;
}

// Where the write callback puts the frames: `room` bytes, counting past them to fail.
struct FlacSink {
    uint8_t* out;
    size_t room;
    size_t bytes;
};

FLAC__StreamEncoderWriteStatus flacWrite(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                         size_t bytes, uint32_t samples, uint32_t, void* context) {
    auto* sink = static_cast<FlacSink*>(context);
    // The stream header and its metadata come with no samples: the reader makes its own.
    if (samples == 0)
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    if (bytes <= sink->room && sink->bytes <= sink->room - bytes)
        std::memcpy(sink->out + sink->bytes, buffer, bytes);
    sink->bytes += bytes;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}
} // namespace

struct ChdFlacEncoder {
    FLAC__StreamEncoder* flac = nullptr;
    FLAC__int32* samples = nullptr; // interleaved, two per sample pair
    size_t sampleRoom = 0;
    uint8_t* spare = nullptr; // the second byte order's frames
    size_t spareRoom = 0;
};

namespace {
bool reserveSamples(ChdFlacEncoder* encoder, size_t count) {
    if (count <= encoder->sampleRoom)
        return true;
    std::free(encoder->samples);
    encoder->sampleRoom = 0;
    encoder->samples = static_cast<FLAC__int32*>(std::malloc(count * sizeof(FLAC__int32)));
    if (!encoder->samples)
        return false;
    encoder->sampleRoom = count;
    return true;
}

bool reserveSpare(ChdFlacEncoder* encoder, size_t bytes) {
    if (bytes <= encoder->spareRoom)
        return true;
    std::free(encoder->spare);
    encoder->spareRoom = 0;
    encoder->spare = static_cast<uint8_t*>(std::malloc(bytes));
    if (!encoder->spare)
        return false;
    encoder->spareRoom = bytes;
    return true;
}

// The 16-bit samples of `bytes` bytes in the given byte order, into the encoder's buffer.
bool loadSamples(ChdFlacEncoder* encoder, const uint8_t* in, uint32_t bytes, bool bigEndian) {
    size_t count = bytes / 2;
    if (!reserveSamples(encoder, count))
        return false;
    FLAC__int32* samples = encoder->samples;
    if (bigEndian)
        for (size_t i = 0; i < count; ++i)
            samples[i] = int16_t(uint16_t(in[2 * i] << 8 | in[2 * i + 1]));
    else
        for (size_t i = 0; i < count; ++i)
            samples[i] = int16_t(uint16_t(in[2 * i + 1] << 8 | in[2 * i]));
    return true;
}

// Encodes the loaded `pairs` sample pairs in blocks of `blockSize` into `room` bytes at `out`:
// the frames' size, 0 when they do not fit or libFLAC fails.
size_t encodeFrames(ChdFlacEncoder* encoder, uint32_t pairs, uint32_t blockSize, uint8_t* out,
                    size_t room) {
    FLAC__StreamEncoder* flac = encoder->flac;
    // Finishing a stream resets the settings: they are made again for each hunk.
    if (!FLAC__stream_encoder_set_verify(flac, false) ||
        !FLAC__stream_encoder_set_streamable_subset(flac, true) ||
        !FLAC__stream_encoder_set_channels(flac, 2) ||
        !FLAC__stream_encoder_set_bits_per_sample(flac, 16) ||
        !FLAC__stream_encoder_set_sample_rate(flac, flacRate) ||
        !FLAC__stream_encoder_set_compression_level(flac, flacLevel) ||
        !FLAC__stream_encoder_set_do_md5(flac, false) ||
        !FLAC__stream_encoder_set_blocksize(flac, blockSize) ||
        !FLAC__stream_encoder_set_total_samples_estimate(flac, pairs))
        return 0;
    FlacSink sink{out, room, 0};
    if (FLAC__stream_encoder_init_stream(flac, flacWrite, nullptr, nullptr, nullptr, &sink) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return 0;
    bool sound = FLAC__stream_encoder_process_interleaved(flac, encoder->samples, pairs) != 0;
    sound = FLAC__stream_encoder_finish(flac) != 0 && sound;
    return sound && sink.bytes <= room ? sink.bytes : 0;
}
} // namespace

ChdFlacEncoder* chdFlacEncoderCreate() {
    auto* encoder = new (std::nothrow) ChdFlacEncoder;
    if (encoder && !(encoder->flac = FLAC__stream_encoder_new())) {
        delete encoder;
        return nullptr;
    }
    return encoder;
}

void chdFlacEncoderDestroy(ChdFlacEncoder* encoder) {
    if (!encoder)
        return;
    FLAC__stream_encoder_delete(encoder->flac);
    std::free(encoder->samples);
    std::free(encoder->spare);
    delete encoder;
}

size_t chdFlacCompress(ChdFlacEncoder* encoder, const uint8_t* in, uint32_t size, uint8_t* out,
                       size_t room) {
    if (size == 0 || size % 4 != 0 || room < 2)
        return 0;
    uint32_t pairs = size / 4;
    uint32_t blockSize = flacBlockSize(size, flacLargestBlock);
    // Little-endian samples straight into the output, big-endian ones beside it; the smaller
    // is kept behind its marker.
    size_t little = 0, big = 0;
    if (loadSamples(encoder, in, size, false))
        little = encodeFrames(encoder, pairs, blockSize, out + 1, room - 1);
    // Frames never need much more than the samples themselves (verbatim subframes and headers).
    size_t bigRoom = little ? little - 1 : room - 1;
    size_t worst = size_t(size) + 64 * (pairs / blockSize + 1);
    if (bigRoom > worst)
        bigRoom = worst;
    if (bigRoom > 0 && reserveSpare(encoder, bigRoom) && loadSamples(encoder, in, size, true))
        big = encodeFrames(encoder, pairs, blockSize, encoder->spare, bigRoom);
    if (big) {
        out[0] = 'B';
        std::memcpy(out + 1, encoder->spare, big);
        return 1 + big;
    }
    if (little) {
        out[0] = 'L';
        return 1 + little;
    }
    return 0;
}

size_t chdFlacCompressSectors(ChdFlacEncoder* encoder, const uint8_t* sectors, uint32_t frames,
                              uint8_t* out, size_t room) {
    uint64_t bytes = uint64_t(frames) * CHD_SECTOR_BYTES;
    if (frames == 0 || bytes > UINT32_MAX || !loadSamples(encoder, sectors, uint32_t(bytes), true))
        return 0;
    return encodeFrames(encoder, uint32_t(bytes / 4),
                        flacBlockSize(uint32_t(bytes), cdflLargestBlock), out, room);
}
