// The hunk codecs of CHD files: deflate (libdeflate), LZMA1 (liblzma's raw decoder), FLAC
// (libFLAC, given a stream header of its own since the hunks carry none), Zstandard (libzstd),
// the container's own Huffman code, and the CD codecs that split a hunk of 2448-byte frames
// into a sector stream and a subcode stream and put the sync and ECC of sectors back.
#include "spindle/image/chd/chd.h"

#include <FLAC/stream_decoder.h>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <lzma.h>
#include <new>
#include <zstd.h>

// Turns one compressed hunk back into its bytes. chdDecompress picks a decoder by codec tag; the
// CD tags go to decodeCd, which runs the plain decoders on two separate streams and weaves the
// results into frames. ChdCodecs keeps the library decompressors and a scratch buffer from hunk to
// hunk, so two threads must not use one object at once. A decoder succeeds only when it has filled
// the output exactly, and a failed one may leave part of it written.
struct ChdCodecs {
    libdeflate_decompressor* inflater = nullptr;
    lzma_stream lzma = LZMA_STREAM_INIT;
    FLAC__StreamDecoder* flac = nullptr;
    ZSTD_DCtx* zstd = nullptr;
    // A null table marks the code as not yet set up; decodeHuffman tests it before its first hunk.
    ChdHuffman huffman{};
    uint8_t* scratch = nullptr; // a CD hunk's sector and subcode streams
    // Grows to the largest size asked for and never shrinks; 0 whenever scratch holds no buffer.
    size_t scratchBytes = 0;
};

namespace {
// FLAC streams: the hunk's frames after a stream header made here.
constexpr size_t flacHeaderBytes = 4 + 4 + 34;

// The state of one decodeFlac call, handed to the libFLAC callbacks as their context. It lives on
// that call's stack.
struct FlacRun {
    uint8_t header[flacHeaderBytes];
    const uint8_t* in;
    size_t size;
    // Counts the bytes handed to libFLAC, which may run ahead of those it has decoded.
    size_t position; // in header + data
    uint8_t* out;
    size_t wanted; // sample pairs
    size_t done;
    bool bigEndian;
    bool failed;
};

// Feeds libFLAC the made header and then the hunk's data as one stream. One call may span both:
// asked for 8192 bytes with 1000 bytes of data, the first call gives 42 + 1000 = 1042.
FLAC__StreamDecoderReadStatus flacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                       size_t* bytes, void* context) {
    auto* run = static_cast<FlacRun*>(context);
    size_t count = 0;
    if (run->position < flacHeaderBytes) {
        size_t piece = flacHeaderBytes - run->position;
        count = piece < *bytes ? piece : *bytes;
        std::memcpy(buffer, run->header + run->position, count);
        run->position += count;
    }
    // If the buffer filled up inside the header, position is still below 42 and this wraps to a
    // huge number. The count test of the next condition then fails, so it is not used.
    size_t at = run->position - flacHeaderBytes;
    if (count < *bytes && at < run->size) {
        size_t piece = run->size - at < *bytes - count ? run->size - at : *bytes - count;
        std::memcpy(buffer + count, run->in + at, piece);
        run->position += piece;
        count += piece;
    }
    *bytes = count;
    return count ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
                 : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// libFLAC needs this callback to answer get_decode_position: it takes the position told here and
// subtracts the bytes it has buffered but not used.
FLAC__StreamDecoderTellStatus flacTell(const FLAC__StreamDecoder*, FLAC__uint64* position,
                                       void* context) {
    *position = static_cast<FlacRun*>(context)->position;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* context) {
    auto* run = static_cast<FlacRun*>(context);
    uint32_t samples = frame->header.blocksize;
    // A frame of another shape, or one with more samples than are still wanted, would not fit the
    // output. Since done never passes wanted, the subtraction cannot wrap.
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
        samples > run->wanted - run->done) {
        run->failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    uint8_t* out = run->out + run->done * 4;
    for (uint32_t i = 0; i < samples; ++i)
        for (int channel = 0; channel < 2; ++channel) {
            // The cast keeps the low 16 bits of the signed sample: -2 becomes 0xFFFE, written FF
            // FE in big-endian order and FE FF in little-endian.
            auto value = uint16_t(buffer[channel][i]);
            out[0] = uint8_t(run->bigEndian ? value >> 8 : value);
            out[1] = uint8_t(run->bigEndian ? value : value >> 8);
            out += 2;
        }
    run->done += samples;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC would look for the next frame after an error and go on; the flag makes decodeFlac give
// up the whole hunk instead.
void flacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* context) {
    static_cast<FlacRun*>(context)->failed = true;
}

// Decodes FLAC frames of 16-bit stereo into `outBytes` bytes (a multiple of 4) of samples in
// the given byte order; `*consumed` is where the FLAC data ended in `in`. 0 or -1.
int decodeFlac(ChdCodecs* codecs, const uint8_t* in, size_t size, uint8_t* out, size_t outBytes,
               bool bigEndian, uint32_t blockSize, size_t* consumed) {
    if (!codecs->flac && !(codecs->flac = FLAC__stream_decoder_new()))
        return -1;
    // Zeroed, so the STREAMINFO fields not set below (frame sizes, total samples, MD5) read as
    // unknown.
    FlacRun run{};
    // "fLaC", then the last metadata block: STREAMINFO of 34 bytes.
    std::memcpy(run.header, "fLaC\x80\x00\x00\x22", 8);
    uint8_t* info = run.header + 8;
    // The smallest and the largest block size, 16 bits each, are given the same value.
    info[0] = uint8_t(blockSize >> 8);
    info[1] = uint8_t(blockSize);
    info[2] = uint8_t(blockSize >> 8);
    info[3] = uint8_t(blockSize);
    // Frame sizes unknown (0); 44100 Hz, 2 channels, 16 bits, total samples unknown.
    constexpr uint32_t rate = 44100;
    // The rate takes 20 bits, then channels less one 3 bits and sample bits less one 5 bits. 44100
    // is 0xAC44, so these four bytes are 0A C4 42 F0.
    info[10] = uint8_t(rate >> 12);
    info[11] = uint8_t(rate >> 4);
    info[12] = uint8_t((rate & 0xF) << 4 | (2 - 1) << 1 | (16 - 1) >> 4);
    info[13] = uint8_t(((16 - 1) & 0xF) << 4);
    run.in = in;
    run.size = size;
    run.out = out;
    run.wanted = outBytes / 4;
    run.bigEndian = bigEndian;
    if (FLAC__stream_decoder_init_stream(codecs->flac, flacRead, nullptr, flacTell, nullptr,
                                         nullptr, flacWrite, nullptr, flacError,
                                         &run) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return -1;
    int result = 0;
    // Each pass handles one metadata block or one frame, so the first adds no samples. Stopping at
    // the wanted count matters for cdfl, where other data follows the last frame.
    while (run.done < run.wanted && !run.failed) {
        if (!FLAC__stream_decoder_process_single(codecs->flac) ||
            FLAC__stream_decoder_get_state(codecs->flac) == FLAC__STREAM_DECODER_END_OF_STREAM) {
            break;
        }
    }
    // Must be asked before finish resets the decoder. The made header is taken off again: a decode
    // position of 1042 means 1000 bytes of `in` were used.
    FLAC__uint64 position = 0;
    if (run.failed || run.done != run.wanted ||
        !FLAC__stream_decoder_get_decode_position(codecs->flac, &position) ||
        position < flacHeaderBytes || position - flacHeaderBytes > size)
        result = -1;
    else
        *consumed = size_t(position - flacHeaderBytes);
    // Returns the decoder to its uninitialised state, so that the next hunk can initialise the
    // same object again.
    FLAC__stream_decoder_finish(codecs->flac);
    return result;
}

// The block size for the made header: sample pairs, halved until within the limit. Eight CD
// sectors are 18816 bytes, so 4704 pairs, halved once to 2352; a 4096-byte hunk under a limit of
// 2048 keeps its 1024.
uint32_t flacBlockSize(uint32_t bytes, uint32_t limit) {
    uint32_t size = bytes / 4;
    while (size > limit)
        size /= 2;
    return size;
}

int decodeDeflate(ChdCodecs* codecs, const uint8_t* in, size_t size, uint8_t* out,
                  size_t outBytes) {
    if (!codecs->inflater && !(codecs->inflater = libdeflate_alloc_decompressor()))
        return -1;
    // Without an output count the stream must make exactly outBytes.
    return libdeflate_deflate_decompress(codecs->inflater, in, size, out, outBytes, nullptr) ==
                   LIBDEFLATE_SUCCESS
               ? 0
               : -1;
}

// A raw LZMA1 stream carries no header, so the dictionary size and the lc, lp and pb values have
// to be supplied here.
int decodeLzma(ChdCodecs* codecs, const uint8_t* in, size_t size, uint8_t* out, size_t outBytes,
               uint32_t hunkbytes) {
    lzma_options_lzma options{};
    // No match can reach back further than the output already made, so a dictionary of the hunk's
    // size is enough; liblzma's minimum bounds it from below.
    options.dict_size = hunkbytes < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : hunkbytes;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&codecs->lzma, filters) != LZMA_OK)
        return -1;
    codecs->lzma.next_in = in;
    codecs->lzma.avail_in = size;
    codecs->lzma.next_out = out;
    codecs->lzma.avail_out = outBytes;
    // No end marker: the stream ends when the output is whole.
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK && codecs->lzma.avail_out > 0) {
        // The sum falls with every byte read or written. If a call leaves it unchanged, the
        // decoder is stuck, as on input cut short, and the loop ends.
        size_t before = codecs->lzma.avail_in + codecs->lzma.avail_out;
        result = lzma_code(&codecs->lzma, LZMA_RUN);
        if (codecs->lzma.avail_in + codecs->lzma.avail_out == before)
            break;
    }
    return (result == LZMA_OK || result == LZMA_STREAM_END) && codecs->lzma.avail_out == 0 ? 0 : -1;
}

int decodeZstd(ChdCodecs* codecs, const uint8_t* in, size_t size, uint8_t* out, size_t outBytes) {
    if (!codecs->zstd && !(codecs->zstd = ZSTD_createDCtx()))
        return -1;
    size_t made = ZSTD_decompressDCtx(codecs->zstd, out, outBytes, in, size);
    // outBytes was only the capacity given to libzstd, so a frame that decodes to fewer bytes is
    // no error to it and has to be caught by the count.
    return !ZSTD_isError(made) && made == outBytes ? 0 : -1;
}

int decodeHuffman(ChdCodecs* codecs, const uint8_t* in, size_t size, uint8_t* out,
                  size_t outBytes) {
    ChdHuffman* code = &codecs->huffman;
    if (!code->table && chdHuffmanInit(code, 256, 16) != 0)
        return -1;
    ChdBits bits{in, size, 0};
    // Each hunk opens with its own code lengths, so the table is rebuilt every time; only its
    // memory is reused.
    if (chdHuffmanReadCoded(code, &bits) != 0 || chdHuffmanBuild(code) != 0)
        return -1;
    for (size_t i = 0; i < outBytes; ++i) {
        int symbol = chdHuffmanDecode(code, &bits);
        if (symbol < 0)
            return -1;
        out[i] = uint8_t(symbol);
    }
    // Bits past the end read as zeros and can still decode to symbols, so a truncated hunk may
    // show only here.
    return bits.overrun() ? -1 : 0;
}

// Contents are not carried over when the buffer grows, and a larger request invalidates the
// pointer given before.
uint8_t* scratchOf(ChdCodecs* codecs, size_t bytes) {
    if (codecs->scratchBytes < bytes) {
        std::free(codecs->scratch);
        // Cleared before the allocation, so that after a failure the next call tries again.
        codecs->scratchBytes = 0;
        codecs->scratch = static_cast<uint8_t*>(std::malloc(bytes));
        if (!codecs->scratch)
            return nullptr;
        codecs->scratchBytes = bytes;
    }
    return codecs->scratch;
}

// A CD codec's hunk: the sector stream with the base codec, the subcode stream after it, then
// the frames put together and the flagged sectors' sync and ECC rebuilt.
int decodeCd(ChdCodecs* codecs, uint32_t tag, const uint8_t* in, uint32_t size, uint8_t* out,
             uint32_t hunkbytes, uint64_t* rebuilt) {
    if (hunkbytes % CHD_FRAME_BYTES != 0)
        return -1;
    uint32_t frames = hunkbytes / CHD_FRAME_BYTES;
    size_t sectorBytes = size_t(frames) * CHD_SECTOR_BYTES;
    size_t subcodeBytes = size_t(frames) * CHD_SUBCODE_BYTES;
    uint8_t* sectors = scratchOf(codecs, sectorBytes + subcodeBytes);
    if (!sectors)
        return -1;
    uint8_t* subcodes = sectors + sectorBytes;
    // Stays null for cdfl, which has no map of flagged frames, so none of its frames is rebuilt.
    const uint8_t* eccMap = nullptr;
    if (tag == CHD_CODEC_CDFL) {
        size_t consumed = 0;
        // With no length field in cdfl, the subcode stream is found by where the FLAC data ended.
        if (decodeFlac(codecs, in, size, sectors, sectorBytes, true,
                       flacBlockSize(uint32_t(sectorBytes), CHD_SECTOR_BYTES), &consumed) != 0 ||
            decodeDeflate(codecs, in + consumed, size - consumed, subcodes, subcodeBytes) != 0)
            return -1;
    } else {
        // The other CD codecs start with one bit per frame, then the sector stream's length,
        // big-endian. A hunk of 19584 bytes has 8 frames: 1 map byte and 2 length bytes, so the
        // sector stream starts at byte 3.
        uint32_t mapBytes = (frames + 7) / 8;
        uint32_t lengthBytes = hunkbytes < 65536 ? 2 : 3;
        // Also keeps `size - start` below from wrapping.
        if (size < mapBytes + lengthBytes)
            return -1;
        eccMap = in;
        const uint8_t* field = in + mapBytes;
        uint32_t length = uint32_t(field[0]) << 8 | field[1];
        if (lengthBytes == 3)
            length = length << 8 | field[2];
        uint32_t start = mapBytes + lengthBytes;
        if (length > size - start)
            return -1;
        const uint8_t* stream = in + start;
        const uint8_t* rest = stream + length;
        size_t restBytes = size - start - length;
        int result = -1;
        // cdlz compresses only the sectors with LZMA, its subcode with deflate; cdzs uses
        // Zstandard for both.
        if (tag == CHD_CODEC_CDLZ)
            result = decodeLzma(codecs, stream, length, sectors, sectorBytes, hunkbytes) != 0
                         ? -1
                         : decodeDeflate(codecs, rest, restBytes, subcodes, subcodeBytes);
        else if (tag == CHD_CODEC_CDZL)
            result = decodeDeflate(codecs, stream, length, sectors, sectorBytes) != 0
                         ? -1
                         : decodeDeflate(codecs, rest, restBytes, subcodes, subcodeBytes);
        else if (tag == CHD_CODEC_CDZS)
            result = decodeZstd(codecs, stream, length, sectors, sectorBytes) != 0
                         ? -1
                         : decodeZstd(codecs, rest, restBytes, subcodes, subcodeBytes);
        if (result != 0)
            return -1;
    }
    for (uint32_t frame = 0; frame < frames; ++frame) {
        uint8_t* target = out + size_t(frame) * CHD_FRAME_BYTES;
        std::memcpy(target, sectors + size_t(frame) * CHD_SECTOR_BYTES, CHD_SECTOR_BYTES);
        std::memcpy(target + CHD_SECTOR_BYTES, subcodes + size_t(frame) * CHD_SUBCODE_BYTES,
                    CHD_SUBCODE_BYTES);
        // The map's bits run from the lowest up: frame 10 is bit 2 of byte 1.
        if (eccMap && (eccMap[frame / 8] >> (frame % 8)) & 1) {
            std::memcpy(target, cdromSync, sizeof cdromSync);
            // The parity is computed from the sector's own bytes, so the sector has to be copied
            // into place first.
            cdromEccGenerate(target);
            ++*rebuilt;
        }
    }
    return 0;
}
} // namespace

// Has to name the same tags as the switch in chdDecompress: one listed only here would be reported
// as known, yet fail on every hunk.
bool chdCodecKnown(uint32_t tag) {
    switch (tag) {
        case CHD_CODEC_ZLIB:
        case CHD_CODEC_LZMA:
        case CHD_CODEC_HUFF:
        case CHD_CODEC_FLAC:
        case CHD_CODEC_ZSTD:
        case CHD_CODEC_CDZL:
        case CHD_CODEC_CDLZ:
        case CHD_CODEC_CDFL:
        case CHD_CODEC_CDZS:
            return true;
        default:
            return false;
    }
}

ChdCodecs* chdCodecsCreate() {
    return new (std::nothrow) ChdCodecs;
}

// Works whichever decompressors were made: lzma_end accepts a stream that was only initialised,
// and the libdeflate and libzstd calls ignore null.
void chdCodecsDestroy(ChdCodecs* codecs) {
    if (!codecs)
        return;
    libdeflate_free_decompressor(codecs->inflater);
    lzma_end(&codecs->lzma);
    if (codecs->flac)
        FLAC__stream_decoder_delete(codecs->flac);
    ZSTD_freeDCtx(codecs->zstd);
    chdHuffmanFree(&codecs->huffman);
    std::free(codecs->scratch);
    delete codecs;
}

int chdDecompress(ChdCodecs* codecs, uint32_t tag, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t hunkbytes, uint64_t* rebuilt) {
    switch (tag) {
        case CHD_CODEC_ZLIB:
            return decodeDeflate(codecs, in, size, out, hunkbytes);
        case CHD_CODEC_LZMA:
            // The hunk size goes in twice, as the output's size and as the dictionary's.
            return decodeLzma(codecs, in, size, out, hunkbytes, hunkbytes);
        case CHD_CODEC_ZSTD:
            return decodeZstd(codecs, in, size, out, hunkbytes);
        case CHD_CODEC_HUFF:
            return decodeHuffman(codecs, in, size, out, hunkbytes);
        case CHD_CODEC_FLAC: {
            // The first byte gives the byte order of the samples, 'L' little-endian or 'B'
            // big-endian, and the frames follow it. A 16-bit stereo pair takes 4 bytes, so the
            // hunk must divide by 4.
            if (size < 1 || (in[0] != 'L' && in[0] != 'B') || hunkbytes % 4 != 0)
                return -1;
            size_t consumed = 0;
            return decodeFlac(codecs, in + 1, size - 1, out, hunkbytes, in[0] == 'B',
                              flacBlockSize(hunkbytes, 2048), &consumed);
        }
        case CHD_CODEC_CDZL:
        case CHD_CODEC_CDLZ:
        case CHD_CODEC_CDFL:
        case CHD_CODEC_CDZS:
            return decodeCd(codecs, tag, in, size, out, hunkbytes, rebuilt);
        default:
            return -1;
    }
}
