// One hunk of a CHD being written: the hunk built from the source's blocks (CD frames or DVD
// sectors), each codec of the file tried on it and the fewest bytes kept, stored as it is when
// none is smaller. The CD codecs split the frames into a sector stream, whose sync and ECC are
// left out where the parity can be computed again, and a subcode stream.
#include "platform/hash.h"
#include "spindle/image/chd/chd.h"
#include "spindle/image/chd/chd_encode.h"
#include "spindle/image/chd/chd_write.h"

#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <lzma.h>
#include <new>
#include <zstd.h>

namespace {
// Deflate at libdeflate's level 9 makes streams as small as zlib's best in far less time. Its
// level 10 (the near-optimal parser) makes a DVD's 4096-byte hunks, a third of which deflate
// wins, 0.35% smaller for a third more time, so a DVD's hunks are deflated at 10. A CD's are
// deflated at 9 and again at 10 only where deflate gave the fewest bytes (a quarter of them):
// 0.04% smaller for 8% more time, where deflating all at 10 costs a third more for 0.07%.
constexpr int DEFLATE_LEVEL = 9;
constexpr int DEFLATE_BEST_LEVEL = 10;
// Zstandard's level for `zstd` and `cdzs`.
constexpr int ZSTD_LEVEL = 19;
// LZMA's preset: normal mode, binary-tree match finder, nice length 64; the dictionary is the
// hunk's size.
constexpr uint32_t LZMA_PRESET = 6;
// What cannot win is not tried. LZMA is left out on a hunk whose data bytes (a frame's sector
// without the zeros that pad a cooked sector or stand for its sync and ECC) deflate leaves at
// 95% or more, or cannot shrink at all: LZMA rarely gets below deflate there by more than a
// few bytes. A hunk of a raw track with a frame that is no data sector may be sound: FLAC is
// always tried on it, before LZMA, and LZMA is left out when FLAC made under 90% of deflate's
// bytes (on sound LZMA gains little over deflate). On other hunks FLAC is tried only when the
// other codecs leave them above 95% of their size: on data it wins nowhere else. (Sound that
// deflate shrinks to under 95% is common, and FLAC makes two thirds of that.)
constexpr size_t LZMA_SKIP_PERCENT = 95;
constexpr size_t LZMA_AFTER_FLAC_PERCENT = 90;
constexpr size_t FLAC_TRY_PERCENT = 95;
} // namespace

struct ChdHunkEncoder {
    ChdWriteSetup setup{};
    libdeflate_compressor* deflater = nullptr;     // at the level deflate is tried at first
    libdeflate_compressor* bestDeflater = nullptr; // at DEFLATE_BEST_LEVEL, for CD hunks
    bool deflateBest = false;                      // deflate the sectors with bestDeflater
    lzma_stream lzma = LZMA_STREAM_INIT;
    lzma_options_lzma lzmaOptions{};
    ZSTD_CCtx* zstd = nullptr;
    ChdFlacEncoder* flac = nullptr;
    uint8_t* memory = nullptr;
    uint8_t* hunk = nullptr;     // hunkbytes, the hunk as stored
    uint8_t* trial = nullptr;    // hunkbytes, a codec's result
    uint8_t* sectors = nullptr;  // frames × 2352, sync and ECC left out where they verify
    uint8_t* raw = nullptr;      // frames × 2352, as the frames hold them
    uint8_t* subcodes = nullptr; // frames × 96
    uint8_t* subcodeDeflated = nullptr;
    uint8_t eccMap[CHD_MAX_HUNK_BYTES / CHD_FRAME_BYTES / 8 + 1] = {};
    size_t subcodeDeflatedBytes = 0; // 0: not made for this hunk, or it does not fit
    size_t dataBytes = 0;            // the hunk's sector bytes less the zeros of each frame
    bool subcodeDeflateTried = false;
    bool sound = false; // a raw hunk with a frame that holds no sync: audio, maybe
    uint64_t counts[ISO_MAX_CODECS + 1] = {};
    ChdRepeats* repeats = nullptr; // the writer's, shared with the other threads' encoders
};

namespace {
uint32_t framesOf(const ChdWriteSetup& setup) {
    return setup.cd ? setup.hunkbytes / CHD_FRAME_BYTES : 0;
}

size_t deflateInto(ChdHunkEncoder* encoder, const uint8_t* in, size_t size, uint8_t* out,
                   size_t room) {
    libdeflate_compressor** deflater =
        encoder->deflateBest ? &encoder->bestDeflater : &encoder->deflater;
    int level = encoder->deflateBest || !encoder->setup.cd ? DEFLATE_BEST_LEVEL : DEFLATE_LEVEL;
    if (!*deflater && !(*deflater = libdeflate_alloc_compressor(level)))
        return 0;
    return libdeflate_deflate_compress(*deflater, in, size, out, room);
}

size_t lzmaInto(ChdHunkEncoder* encoder, const uint8_t* in, size_t size, uint8_t* out,
                size_t room) {
    lzma_options_lzma options = encoder->lzmaOptions;
    options.ext_flags = 0; // no end marker: the reader knows the size
    options.ext_size_low = uint32_t(size);
    options.ext_size_high = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream* stream = &encoder->lzma;
    if (lzma_raw_encoder(stream, filters) != LZMA_OK)
        return 0;
    stream->next_in = in;
    stream->avail_in = size;
    stream->next_out = out;
    stream->avail_out = room;
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK && stream->avail_out > 0)
        result = lzma_code(stream, LZMA_FINISH);
    return result == LZMA_STREAM_END ? room - stream->avail_out : 0;
}

size_t zstdInto(ChdHunkEncoder* encoder, const uint8_t* in, size_t size, uint8_t* out,
                size_t room) {
    if (!encoder->zstd && !(encoder->zstd = ZSTD_createCCtx()))
        return 0;
    size_t made = ZSTD_compressCCtx(encoder->zstd, out, room, in, size, ZSTD_LEVEL);
    return ZSTD_isError(made) ? 0 : made;
}

ChdFlacEncoder* flacOf(ChdHunkEncoder* encoder) {
    if (!encoder->flac)
        encoder->flac = chdFlacEncoderCreate();
    return encoder->flac;
}

// Whether the frame's sector holds the sync and the ECC that the reader computes again from
// its bytes: only then may they be left out.
bool eccRebuilds(const uint8_t* sector) {
    if (std::memcmp(sector, cdromSync, sizeof cdromSync) != 0 ||
        (sector[15] != 1 && sector[15] != 2))
        return false;
    uint8_t copy[CHD_SECTOR_BYTES];
    std::memcpy(copy, sector, CHD_SECTOR_BYTES);
    cdromEccGenerate(copy);
    return std::memcmp(copy + 2076, sector + 2076, CHD_SECTOR_BYTES - 2076) == 0;
}

// Splits the hunk's frames into the raw sector stream, the stream with sync and ECC left out
// where they rebuild (and the map of those frames), and the subcode stream.
void splitFrames(ChdHunkEncoder* encoder) {
    uint32_t frames = framesOf(encoder->setup);
    std::memset(encoder->eccMap, 0, (frames + 7) / 8);
    ChdTrackType track = encoder->setup.track;
    size_t frameData = track == ChdTrackType::Mode1   ? 2048
                       : track == ChdTrackType::Mode2 ? 2336
                                                      : CHD_SECTOR_BYTES;
    encoder->dataBytes = size_t(frames) * frameData;
    encoder->sound = false;
    for (uint32_t frame = 0; frame < frames; ++frame) {
        const uint8_t* source = encoder->hunk + size_t(frame) * CHD_FRAME_BYTES;
        uint8_t* raw = encoder->raw + size_t(frame) * CHD_SECTOR_BYTES;
        uint8_t* sector = encoder->sectors + size_t(frame) * CHD_SECTOR_BYTES;
        std::memcpy(raw, source, CHD_SECTOR_BYTES);
        std::memcpy(sector, source, CHD_SECTOR_BYTES);
        std::memcpy(encoder->subcodes + size_t(frame) * CHD_SUBCODE_BYTES,
                    source + CHD_SECTOR_BYTES, CHD_SUBCODE_BYTES);
        if (track == ChdTrackType::Raw && std::memcmp(source, cdromSync, sizeof cdromSync) != 0)
            encoder->sound = true;
        if (track == ChdTrackType::Raw && eccRebuilds(source)) {
            encoder->eccMap[frame / 8] |= uint8_t(1u << (frame % 8));
            encoder->dataBytes -= sizeof cdromSync + (CHD_SECTOR_BYTES - 2076);
            std::memset(sector, 0, sizeof cdromSync);
            std::memset(sector + 2076, 0, CHD_SECTOR_BYTES - 2076);
        }
    }
    encoder->subcodeDeflateTried = false;
    encoder->subcodeDeflatedBytes = 0;
}

// The hunk's subcode stream deflated, made once for all the CD codecs that take it.
bool subcodeDeflated(ChdHunkEncoder* encoder) {
    if (!encoder->subcodeDeflateTried) {
        encoder->subcodeDeflateTried = true;
        size_t bytes = size_t(framesOf(encoder->setup)) * CHD_SUBCODE_BYTES;
        encoder->subcodeDeflatedBytes =
            deflateInto(encoder, encoder->subcodes, bytes, encoder->subcodeDeflated, bytes + 64);
    }
    return encoder->subcodeDeflatedBytes != 0;
}

// A CD codec's hunk other than cdfl: the ECC map, the sector stream's length, the sector
// stream, the subcode stream.
size_t cdInto(ChdHunkEncoder* encoder, uint32_t tag, uint8_t* out, size_t room) {
    uint32_t frames = framesOf(encoder->setup);
    size_t sectorBytes = size_t(frames) * CHD_SECTOR_BYTES;
    size_t subcodeBytes = size_t(frames) * CHD_SUBCODE_BYTES;
    size_t mapBytes = (frames + 7) / 8;
    size_t lengthBytes = encoder->setup.hunkbytes < 65536 ? 2 : 3;
    size_t start = mapBytes + lengthBytes;
    if (room <= start)
        return 0;
    size_t length =
        tag == CHD_CODEC_CDLZ
            ? lzmaInto(encoder, encoder->sectors, sectorBytes, out + start, room - start)
        : tag == CHD_CODEC_CDZL
            ? deflateInto(encoder, encoder->sectors, sectorBytes, out + start, room - start)
            : zstdInto(encoder, encoder->sectors, sectorBytes, out + start, room - start);
    if (length == 0 || length >> (8 * lengthBytes) != 0)
        return 0;
    std::memcpy(out, encoder->eccMap, mapBytes);
    for (size_t i = 0; i < lengthBytes; ++i)
        out[mapBytes + i] = uint8_t(length >> (8 * (lengthBytes - 1 - i)));
    size_t at = start + length;
    size_t rest = 0;
    if (tag == CHD_CODEC_CDZS) {
        rest = zstdInto(encoder, encoder->subcodes, subcodeBytes, out + at, room - at);
    } else if (subcodeDeflated(encoder) && encoder->subcodeDeflatedBytes <= room - at) {
        rest = encoder->subcodeDeflatedBytes;
        std::memcpy(out + at, encoder->subcodeDeflated, rest);
    }
    return rest == 0 ? 0 : at + rest;
}

// cdfl: the raw sectors as FLAC frames, then the subcode deflated.
size_t cdflInto(ChdHunkEncoder* encoder, uint8_t* out, size_t room) {
    ChdFlacEncoder* flac = flacOf(encoder);
    if (!flac)
        return 0;
    size_t length = chdFlacCompressSectors(flac, encoder->raw, framesOf(encoder->setup), out, room);
    if (length == 0 || !subcodeDeflated(encoder) || encoder->subcodeDeflatedBytes > room - length)
        return 0;
    std::memcpy(out + length, encoder->subcodeDeflated, encoder->subcodeDeflatedBytes);
    return length + encoder->subcodeDeflatedBytes;
}

// The hunk compressed with `tag` into `out`, 0 when that takes `room` bytes or more.
size_t compressWith(ChdHunkEncoder* encoder, uint32_t tag, uint8_t* out, size_t room) {
    const uint8_t* hunk = encoder->hunk;
    uint32_t size = encoder->setup.hunkbytes;
    switch (tag) {
        case CHD_CODEC_ZLIB:
            return deflateInto(encoder, hunk, size, out, room);
        case CHD_CODEC_LZMA:
            return lzmaInto(encoder, hunk, size, out, room);
        case CHD_CODEC_ZSTD:
            return zstdInto(encoder, hunk, size, out, room);
        case CHD_CODEC_HUFF:
            return chdHuffCompress(hunk, size, out, room);
        case CHD_CODEC_FLAC: {
            ChdFlacEncoder* flac = flacOf(encoder);
            return flac ? chdFlacCompress(flac, hunk, size, out, room) : 0;
        }
        case CHD_CODEC_CDLZ:
        case CHD_CODEC_CDZL:
        case CHD_CODEC_CDZS:
            return cdInto(encoder, tag, out, room);
        case CHD_CODEC_CDFL:
            return cdflInto(encoder, out, room);
        default:
            return 0;
    }
}

// The order codecs are tried in: deflate and the cheap ones first, whose result tells whether
// LZMA can win, then LZMA, then FLAC, which wins on data only where the others barely shrink
// it. A hunk of sound takes FLAC second and LZMA last.
int kindOf(uint32_t tag) {
    switch (tag) {
        case CHD_CODEC_LZMA:
        case CHD_CODEC_CDLZ:
            return 1;
        case CHD_CODEC_FLAC:
        case CHD_CODEC_CDFL:
            return 2;
        default:
            return 0;
    }
}

// Builds the hunk from the source blocks: each block at the start of its unit, zeros after it
// and past the source's end.
void buildHunk(ChdHunkEncoder* encoder, const uint8_t* in, uint32_t size) {
    const ChdWriteSetup& setup = encoder->setup;
    if (setup.blocksize == setup.unitbytes) {
        std::memcpy(encoder->hunk, in, size);
        std::memset(encoder->hunk + size, 0, setup.hunkbytes - size);
        return;
    }
    std::memset(encoder->hunk, 0, setup.hunkbytes);
    uint32_t blocks = size / setup.blocksize;
    for (uint32_t block = 0; block < blocks; ++block)
        std::memcpy(encoder->hunk + size_t(block) * setup.unitbytes,
                    in + size_t(block) * setup.blocksize, setup.blocksize);
}
} // namespace

ChdHunkEncoder* chdHunkEncoderCreate(const ChdWriteSetup& setup, ChdRepeats* repeats) {
    auto* encoder = new (std::nothrow) ChdHunkEncoder;
    if (!encoder)
        return nullptr;
    encoder->setup = setup;
    encoder->repeats = repeats;
    size_t frames = framesOf(setup);
    size_t hunk = setup.hunkbytes;
    size_t sectorBytes = frames * CHD_SECTOR_BYTES;
    size_t subcodeBytes = frames * CHD_SUBCODE_BYTES;
    encoder->memory = static_cast<uint8_t*>(
        std::malloc(2 * hunk + 2 * sectorBytes + subcodeBytes + (subcodeBytes + 64)));
    if (!encoder->memory || lzma_lzma_preset(&encoder->lzmaOptions, LZMA_PRESET)) {
        chdHunkEncoderDestroy(encoder);
        return nullptr;
    }
    encoder->lzmaOptions.dict_size =
        hunk < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : uint32_t(hunk);
    encoder->lzmaOptions.lc = 3;
    encoder->lzmaOptions.lp = 0;
    encoder->lzmaOptions.pb = 2;
    encoder->hunk = encoder->memory;
    encoder->trial = encoder->hunk + hunk;
    encoder->raw = encoder->trial + hunk;
    encoder->sectors = encoder->raw + sectorBytes;
    encoder->subcodes = encoder->sectors + sectorBytes;
    encoder->subcodeDeflated = encoder->subcodes + subcodeBytes;
    return encoder;
}

void chdHunkEncoderDestroy(ChdHunkEncoder* encoder) {
    if (!encoder)
        return;
    libdeflate_free_compressor(encoder->deflater);
    libdeflate_free_compressor(encoder->bestDeflater);
    lzma_end(&encoder->lzma);
    ZSTD_freeCCtx(encoder->zstd);
    chdFlacEncoderDestroy(encoder->flac);
    std::free(encoder->memory);
    delete encoder;
}

namespace {
// The head of the hunk built in the encoder: stored, its CRC-16, whether it is all zeros, its
// SHA-1. False when the SHA-1 cannot be made.
bool headOfHunk(ChdHunkEncoder* encoder, ChdUnitHead* head) {
    const ChdWriteSetup& setup = encoder->setup;
    *head = {};
    head->type = 4;
    head->crc = chdCrc16(encoder->hunk, setup.hunkbytes);
    head->zero = 1;
    for (uint32_t i = 0; i < setup.hunkbytes && head->zero; ++i)
        head->zero = encoder->hunk[i] == 0;
    return hashOf(HashKind::Sha1, encoder->hunk, setup.hunkbytes, head->sha1);
}

// Encodes the hunk built in the encoder, whose head is `head`, into `out`.
int encodeBuilt(ChdHunkEncoder* encoder, ChdUnitHead head, uint8_t* out, uint32_t* outSize) {
    const ChdWriteSetup& setup = encoder->setup;
    uint8_t* stored = out + CHD_UNIT_HEAD_BYTES;
    uint8_t* best = stored + setup.hunkbytes;
    std::memcpy(stored, encoder->hunk, setup.hunkbytes);
    if (setup.cd && setup.codecCount > 0)
        splitFrames(encoder);
    size_t bestBytes = setup.hunkbytes; // storing: only fewer bytes win
    // Codec `codec` tried: its bytes kept when they are the fewest so far (a tie goes to the
    // codec named first). What it made, or when that did not fit the room it had, at least
    // how many bytes it needs.
    auto attempt = [&](int codec) {
        bool stored = head.type == 4;
        size_t room = !stored && codec < head.type ? bestBytes + 1 : bestBytes;
        size_t bytes = compressWith(encoder, setup.codecs[codec], encoder->trial, room - 1);
        if (bytes == 0)
            return room;
        if (bytes > bestBytes || (bytes == bestBytes && (stored || codec > head.type)))
            return bytes;
        std::memcpy(best, encoder->trial, bytes);
        bestBytes = bytes;
        head.type = uint8_t(codec);
        return bytes;
    };
    size_t deflated = 0; // deflate's bytes (or their lower bound), 0 when not tried
    size_t dataBytes = setup.hunkbytes;
    // A hunk of sound tries FLAC before LZMA: where FLAC wins by far, LZMA cannot win.
    bool sound = setup.cd && encoder->sound;
    for (int pass = 0; pass < 3; ++pass)
        for (int codec = 0; codec < setup.codecCount; ++codec) {
            uint32_t tag = setup.codecs[codec];
            int kind = kindOf(tag);
            if (kind != (sound && pass > 0 ? 3 - pass : pass))
                continue;
            // A CD codec's bytes hold the subcode stream too, deflated once for all of them.
            if (setup.cd)
                dataBytes = encoder->dataBytes + encoder->subcodeDeflatedBytes;
            if (kind == 1 && (deflated * 100 >= dataBytes * LZMA_SKIP_PERCENT ||
                              (sound && bestBytes * 100 < deflated * LZMA_AFTER_FLAC_PERCENT)))
                continue;
            if (kind == 2 && !sound &&
                bestBytes * 100 <= size_t(setup.hunkbytes) * FLAC_TRY_PERCENT)
                continue;
            size_t bytes = attempt(codec);
            if (tag == CHD_CODEC_ZLIB || tag == CHD_CODEC_CDZL)
                deflated = bytes;
        }
    // A CD hunk that deflate gave the fewest bytes: its sectors deflated again at the best
    // level (the subcode stream stays as deflated first).
    if (setup.cd && head.type < 4 && setup.codecs[head.type] == CHD_CODEC_CDZL) {
        encoder->deflateBest = true;
        attempt(head.type);
        encoder->deflateBest = false;
    }
    head.length = head.type < 4 ? uint32_t(bestBytes) : 0;
    ++encoder->counts[head.type < 4 ? head.type : ISO_MAX_CODECS];
    std::memcpy(out, &head, sizeof head);
    *outSize = CHD_UNIT_HEAD_BYTES + setup.hunkbytes + head.length;
    return 0;
}

// The hunk of the source blocks built and its head made. False for blocks that are no part of
// a hunk, or when the SHA-1 cannot be made.
bool buildWithHead(ChdHunkEncoder* encoder, const uint8_t* in, uint32_t size, ChdUnitHead* head) {
    const ChdWriteSetup& setup = encoder->setup;
    if (size % setup.blocksize != 0 || size / setup.blocksize > setup.blocksPerHunk)
        return false;
    buildHunk(encoder, in, size);
    return headOfHunk(encoder, head);
}
} // namespace

int chdEncodeUnit(ChdHunkEncoder* encoder, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t* outSize) {
    ChdUnitHead head;
    if (!buildWithHead(encoder, in, size, &head))
        return -1;
    return encodeBuilt(encoder, head, out, outSize);
}

int chdEncodeUnitAt(ChdHunkEncoder* encoder, uint64_t hunk, const uint8_t* in, uint32_t size,
                    uint8_t* out, uint32_t* outSize) {
    ChdUnitHead head;
    if (!buildWithHead(encoder, in, size, &head))
        return -1;
    if (!encoder->repeats || !chdRepeatSeen(encoder->repeats, head.sha1, hunk))
        return encodeBuilt(encoder, head, out, outSize);
    uint32_t hunkbytes = encoder->setup.hunkbytes;
    head.type = CHD_UNIT_REPEAT;
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + CHD_UNIT_HEAD_BYTES, encoder->hunk, hunkbytes);
    *outSize = CHD_UNIT_HEAD_BYTES + hunkbytes;
    return 0;
}

int chdEncodeStored(ChdHunkEncoder* encoder, const uint8_t* stored, uint8_t* out,
                    uint32_t* outSize) {
    ChdUnitHead head;
    std::memcpy(encoder->hunk, stored, encoder->setup.hunkbytes);
    if (!headOfHunk(encoder, &head))
        return -1;
    return encodeBuilt(encoder, head, out, outSize);
}

void chdHunkEncoderCounts(const ChdHunkEncoder* encoder, uint64_t counts[ISO_MAX_CODECS + 1]) {
    std::memcpy(counts, encoder->counts, sizeof encoder->counts);
}
