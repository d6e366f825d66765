// CSO and ZSO: a 24-byte header, an index of (blocks + 1) little-endian 32-bit entries, then
// the blocks. Entry n shifted left by the header's index shift is where block n starts, entry
// n + 1 where it ends; bit 31 of an entry marks its block: stored as is (version 1), or in CSO
// version 2 an LZ4 block. The two forms differ only in their magic and their codec: CSO blocks
// are raw deflate streams, ZSO blocks LZ4 blocks. Both are written as version 1, the version
// every reader takes.
#include "spindle/iso/forms.h"
#include "spindle/iso/internal.h"

#include "platform/file.h"

#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <lz4.h>
#include <lz4hc.h>

namespace {
// Room for one encoded 2048-byte block, above both codecs' bound for it.
constexpr uint32_t ISO_CISO_UNIT_ROOM = 2048 + 256;
constexpr uint32_t headerBytes = 24;
constexpr uint32_t blockBytes = 2048;
constexpr uint32_t markBit = 0x80000000u;
constexpr uint32_t positionBits = 0x7FFFFFFFu;
// Compressed bytes read for one block at most: more than any codec makes of 2048 bytes, with
// room for the padding of a large index shift. A longer entry is read this far only; a stream
// that needs more fails to decompress.
constexpr uint32_t readRoom = 16384;

// Up to this shift a stored block needs no padding; it reaches images of 4 TiB.
constexpr uint8_t maxShift = 11;

constexpr int defaultDeflateLevel = 12;
constexpr int defaultLz4Level = LZ4HC_CLEVEL_MAX;

static_assert(LZ4_COMPRESSBOUND(blockBytes) <= ISO_CISO_UNIT_ROOM, "an LZ4 block fits a unit");

enum class Codec : uint8_t { Deflate, Lz4 };

struct Encoder;

// The index of an opened image is held in windows of this many bytes; a window of zeros (a hole
// of a sparse file) is not kept.
constexpr uint32_t indexWindow = 4096;

// The image's state for both forms: the header's fields and the entries. An opened image reads
// through it (its index as held from the file, with its read-ahead window and an inflater made
// on the first read); a created one fills its entries, which follow the struct in the same
// allocation, as blocks are appended and writes them at the end (with the store path's encoder,
// made on the first store).
struct CisoState {
    uint64_t fileBytes; // opened: the file's length
    uint64_t position;  // created: where the next block goes
    uint32_t* entries;  // created: blocks + 1
    IsoHeldIndex index; // opened: (blocks + 1) 4-byte entries
    uint32_t blocks;
    uint32_t next; // created: the next block to append
    uint8_t shift;
    uint8_t version;
    Codec codec;
    bool writing;
    IsoReadAhead window;
    libdeflate_decompressor* inflater;
    Encoder* encoder;
    uint8_t store[ISO_CISO_UNIT_ROOM];
};

CisoState* stateOf(IsoImage* image) {
    return isoStateOf<CisoState>(image);
}

// A state with room for the entries of `entries` blocks (a created image's), or none.
CisoState* makeState(uint32_t blocks, uint32_t entries) {
    if (uint64_t(entries) + 1 > (SIZE_MAX - sizeof(CisoState)) / sizeof(uint32_t))
        return nullptr;
    size_t bytes = sizeof(CisoState) + (size_t(entries) + 1) * sizeof(uint32_t);
    auto* state = static_cast<CisoState*>(std::calloc(1, bytes));
    if (!state)
        return nullptr;
    state->entries = reinterpret_cast<uint32_t*>(state + 1);
    state->blocks = blocks;
    return state;
}

int openCiso(IsoImage* image, Codec codec) {
    uint8_t header[headerBytes];
    PlatformFile* file = isoFileOf(image);
    int64_t length = isoFileLength(file);
    if (length < 0 || fileReadAt(file, 0, header, headerBytes) != headerBytes) {
        isoLog("Error loading %s\n", image->path);
        isoFail(image, IsoErrorCode::BadHeader, "%s: its header could not be read", image->path);
        return -1;
    }
    uint32_t headerSize = readLe32(header + 4);
    uint64_t total = uint64_t(readLe32(header + 8)) | uint64_t(readLe32(header + 12)) << 32;
    uint32_t blocksize = readLe32(header + 16);
    uint8_t version = header[20];
    uint8_t shift = header[21];
    uint8_t highest = codec == Codec::Deflate ? 2 : 1;
    if ((headerSize != 0 && headerSize != headerBytes) || blocksize != blockBytes || version == 0 ||
        version > highest || shift > 31) {
        isoLog("header refused: header size %u, block size %u, version %u, index shift %u\n",
               headerSize, blocksize, unsigned(version), unsigned(shift));
        isoFail(image, IsoErrorCode::BadHeader,
                "%s: header refused: header size %u, block size %u, version %u, index shift %u",
                image->path, headerSize, blocksize, unsigned(version), unsigned(shift));
        return -1;
    }
    // A trailing partial block is not counted, as in a plain image. The index must lie in the
    // file, which bounds what it takes in memory.
    uint64_t blocks = total / blockBytes;
    uint64_t indexBytes = (blocks + 1) * 4;
    if (blocks > UINT32_MAX || headerBytes + indexBytes > uint64_t(length)) {
        isoLog("index of %llu blocks does not fit in %lld bytes\n", (unsigned long long)blocks,
               (long long)length);
        isoFail(image, IsoErrorCode::BadHeader,
                "%s: an index of %llu blocks does not fit in %lld bytes", image->path,
                (unsigned long long)blocks, (long long)length);
        return -1;
    }
    CisoState* state = makeState(uint32_t(blocks), 0);
    isoRecordOf(image).state = state;
    if (!state || isoReadAheadMake(state->window) != 0) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    state->fileBytes = uint64_t(length);
    state->shift = shift;
    state->version = version;
    state->codec = codec;
    int64_t arrived = isoLoadHeld(file, headerBytes, indexBytes, indexWindow, &state->index);
    if (arrived < 0) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: no memory for an index of %llu blocks",
                image->path, (unsigned long long)blocks);
        return -1;
    }
    if (uint64_t(arrived) != indexBytes) {
        isoLog("Error loading %s\n", image->path);
        isoFail(image, IsoErrorCode::ReadFailed, "%s: its index could not be read", image->path);
        return -1;
    }
    image->blocks = state->blocks;
    image->blocksize = blockBytes;
    image->blockofs = 24;
    image->offset = 0;
    return 0;
}

// The writer's unit: one block, compressed, or stored as is when that does not shrink it.
struct Encoder {
    Codec codec;
    int level;
    libdeflate_compressor* deflater;
    void* lz4; // LZ4_sizeofStateHC() bytes
};

Encoder* createEncoder(Codec codec, int level) {
    auto* encoder = static_cast<Encoder*>(std::calloc(1, sizeof(Encoder)));
    if (!encoder)
        return nullptr;
    encoder->codec = codec;
    if (codec == Codec::Deflate) {
        encoder->level = level > 0 ? level : defaultDeflateLevel;
        encoder->deflater = libdeflate_alloc_compressor(encoder->level);
    } else {
        encoder->level = level > 0 ? level : defaultLz4Level;
        encoder->lz4 = std::malloc(size_t(LZ4_sizeofStateHC()));
    }
    if (!encoder->deflater && !encoder->lz4) {
        std::free(encoder);
        return nullptr;
    }
    return encoder;
}

void destroyEncoder(Encoder* encoder) {
    if (!encoder)
        return;
    libdeflate_free_compressor(encoder->deflater);
    std::free(encoder->lz4);
    std::free(encoder);
}

int encodeBlock(Encoder* encoder, const uint8_t* in, uint32_t size, uint8_t* out,
                uint32_t* outSize) {
    if (size != blockBytes)
        return -1;
    size_t made = 0;
    if (encoder->codec == Codec::Deflate) {
        made = libdeflate_deflate_compress(encoder->deflater, in, size, out, ISO_CISO_UNIT_ROOM);
    } else {
        int result = LZ4_compress_HC_extStateHC(encoder->lz4, reinterpret_cast<const char*>(in),
                                                reinterpret_cast<char*>(out), int(size),
                                                int(ISO_CISO_UNIT_ROOM), encoder->level);
        made = result > 0 ? size_t(result) : 0;
    }
    // A block that does not shrink is stored as is: appending knows it by its length.
    if (made == 0 || made >= blockBytes) {
        std::memcpy(out, in, blockBytes);
        made = blockBytes;
    }
    *outSize = uint32_t(made);
    return 0;
}

void releaseCiso(void* opaque) {
    auto* state = static_cast<CisoState*>(opaque);
    isoReadAheadFree(state->window);
    isoHeldFree(state->index);
    libdeflate_free_decompressor(state->inflater);
    destroyEncoder(state->encoder);
    std::free(state);
}

// The smallest index shift at which every position fits 31 bits, even when no block shrinks:
// 0 for images up to nearly 2 GiB, 2 for a dual-layer DVD. Block lengths that are not a
// multiple of the alignment are padded up to it, which a stored block never needs.
// An image too large for any shift up to 11 (4 TiB) gives 12, which is refused.
uint8_t indexShift(uint32_t blocks) {
    uint64_t dataStart = headerBytes + (uint64_t(blocks) + 1) * 4;
    uint8_t shift = 0;
    for (; shift <= maxShift; ++shift) {
        uint64_t align = uint64_t(1) << shift;
        uint64_t end = (dataStart + align - 1) / align * align + uint64_t(blocks) * blockBytes;
        if (end >> shift <= positionBits)
            break;
    }
    return shift;
}

int beginCiso(IsoImage* image) {
    if (image->blocksize != blockBytes || image->blockofs != 24) {
        isoLog("geometry refused: blockofs = %u, blocksize = %u; this form keeps %u-byte blocks "
               "at 24\n",
               image->blockofs, image->blocksize, blockBytes);
        isoFail(image, IsoErrorCode::Refused,
                "geometry refused: blockofs %u, blocksize %u; %s keeps %u-byte blocks at 24",
                image->blockofs, image->blocksize, image->form->name, blockBytes);
        return -1;
    }
    CisoState* state = makeState(image->blocks, image->blocks);
    if (!state) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: no memory for an index of %u blocks",
                image->path, image->blocks);
        return -1;
    }
    isoRecordOf(image).state = state;
    state->writing = true;
    state->codec = image->form == &isoFormZso ? Codec::Lz4 : Codec::Deflate;
    state->shift = indexShift(image->blocks);
    if (state->shift > maxShift) {
        isoLog("%u blocks do not fit this form's index\n", image->blocks);
        isoFail(image, IsoErrorCode::Refused, "%u blocks do not fit %s's index", image->blocks,
                image->form->name);
        return -1;
    }
    state->version = 1;
    PlatformFile* file = isoFileOf(image);
    uint8_t header[headerBytes] = {};
    std::memcpy(header, image->form->magic, 4);
    writeLe32(header + 4, headerBytes);
    uint64_t total = uint64_t(image->blocks) * blockBytes;
    writeLe32(header + 8, uint32_t(total));
    writeLe32(header + 12, uint32_t(total >> 32));
    writeLe32(header + 16, blockBytes);
    header[20] = state->version;
    header[21] = state->shift;
    if (fileSeek(file, 0, FileOrigin::Start) != 0 ||
        fileWrite(file, header, headerBytes) != headerBytes) {
        isoFail(image, IsoErrorCode::WriteFailed, "%s: the header write %s", image->path,
                isoWriteOutcome());
        return -1;
    }
    // The index is written last; zeros keep its room, and the first block starts aligned.
    uint64_t align = uint64_t(1) << state->shift;
    uint64_t indexBytes = (uint64_t(image->blocks) + 1) * 4;
    state->position = (headerBytes + indexBytes + align - 1) / align * align;
    uint8_t zeros[4096] = {};
    for (uint64_t left = state->position - headerBytes; left > 0;) {
        uint32_t piece = uint32_t(left < sizeof zeros ? left : sizeof zeros);
        if (fileWrite(file, zeros, piece) != piece) {
            isoLog("error writing block!!\n");
            isoFail(image, IsoErrorCode::WriteFailed, "%s: the write of the index's room %s",
                    image->path, isoWriteOutcome());
            return -1;
        }
        left -= piece;
    }
    return 0;
}

int appendCiso(IsoImage* image, const uint8_t* data, uint32_t size) {
    CisoState* state = stateOf(image);
    if (!state || !state->writing || state->next >= state->blocks || size > ISO_CISO_UNIT_ROOM)
        return -1;
    uint64_t align = uint64_t(1) << state->shift;
    uint32_t mark = size >= blockBytes ? markBit : 0;
    state->entries[state->next] = uint32_t(state->position >> state->shift) | mark;
    uint32_t padding = uint32_t((align - size % align) % align);
    static constexpr uint8_t zeros[2048] = {};
    PlatformFile* file = isoFileOf(image);
    if (fileWrite(file, data, size) != size ||
        (padding && fileWrite(file, zeros, padding) != padding)) {
        isoLog("error writing block!!\n");
        isoFail(image, IsoErrorCode::WriteFailed, "block %u: the write %s", state->next,
                isoWriteOutcome());
        return -1;
    }
    state->position += size + padding;
    ++state->next;
    state->entries[state->next] = uint32_t(state->position >> state->shift);
    return 0;
}

int storeCiso(IsoImage* image, uint32_t lsn, const uint8_t* buffer) {
    CisoState* state = stateOf(image);
    if (!state || !state->writing)
        return -1;
    if (lsn != state->next) {
        isoLog("block %u stored out of order: block %u comes next\n", lsn, state->next);
        isoFail(image, IsoErrorCode::Refused, "block %u stored out of order: block %u comes next",
                lsn, state->next);
        return -1;
    }
    if (!state->encoder)
        state->encoder = createEncoder(state->codec, image->level);
    uint32_t size = 0;
    if (!state->encoder || encodeBlock(state->encoder, buffer + image->blockofs, image->blocksize,
                                       state->store, &size) != 0) {
        isoFail(image, IsoErrorCode::OutOfMemory, "block %u: no encoder", lsn);
        return -1;
    }
    return appendCiso(image, state->store, size);
}
// Decompresses one block of `size` bytes (padding may follow the stream) into exactly
// blockBytes bytes. 0, or the codec's code (-1 for LZ4) when it fails or makes more or fewer.
int decompressBlock(Codec codec, libdeflate_decompressor* inflater, const uint8_t* in,
                    uint32_t size, uint8_t* out) {
    if (codec == Codec::Lz4) {
        // A block that fills its entry exactly (no padding) takes the full decoder; the partial
        // one stops once the block is whole, so padding after it is ignored.
        const char* from = reinterpret_cast<const char*>(in);
        char* to = reinterpret_cast<char*>(out);
        if (LZ4_decompress_safe(from, to, int(size), int(blockBytes)) == int(blockBytes))
            return 0;
        // A crafted stream can end the partial decode at the block's size without writing
        // every byte before it: cleared first, what it leaves is the same for every reader,
        // not what the buffer held before.
        std::memset(out, 0, blockBytes);
        int made =
            LZ4_decompress_safe_partial(from, to, int(size), int(blockBytes), int(blockBytes));
        return made == int(blockBytes) ? 0 : -1;
    }
    if (!inflater)
        return -1;
    size_t used = 0;
    // Without an output count the stream must make exactly blockBytes bytes.
    return libdeflate_deflate_decompress_ex(inflater, in, size, out, blockBytes, &used, nullptr);
}

// Where block `lsn` lies and how it is kept, from its two index entries.
struct Place {
    uint32_t first, last; // the entries
    uint64_t position;
    uint64_t size; // to the next block's position, padding included
    uint32_t want; // the bytes the block is read and decoded from
    bool stored;
    Codec codec;
};

// Index entry `n` of an opened image; one in a window that was not kept reads as its zeros.
uint32_t entryOf(const CisoState* state, uint32_t n) {
    const uint8_t* entry = isoHeldAt(state->index, uint64_t(n) * 4);
    return entry ? readLe32(entry) : 0;
}

// 0, or -1 when the entries are out of order or end past the file.
int placeOf(const CisoState* state, uint32_t lsn, Place* place) {
    place->first = entryOf(state, lsn);
    place->last = entryOf(state, lsn + 1);
    place->position = uint64_t(place->first & positionBits) << state->shift;
    uint64_t end = uint64_t(place->last & positionBits) << state->shift;
    if (end < place->position || end > state->fileBytes)
        return -1;
    place->size = end - place->position;
    bool marked = (place->first & markBit) != 0;
    // Version 1 marks a stored block; version 2 an LZ4 block, and stores a block whose length
    // is at least a block.
    place->stored = state->version == 1 ? marked : place->size >= blockBytes;
    place->codec = state->version == 2 && marked ? Codec::Lz4 : state->codec;
    uint64_t room = place->stored ? blockBytes : readRoom;
    place->want = uint32_t(place->size < room ? place->size : room);
    return 0;
}

// Decodes the `size` bytes read of a placed block into its blockBytes bytes: the reader's and
// the tool's threads' one decoder. 0, or -1 for a stored block shorter than a block, or the
// codec's code.
int decodePlaced(const Place& place, libdeflate_decompressor* inflater, const uint8_t* in,
                 uint32_t size, uint8_t* out) {
    if (place.stored) {
        if (size < blockBytes)
            return -1;
        std::memcpy(out, in, blockBytes);
        return 0;
    }
    return decompressBlock(place.codec, inflater, in, size, out);
}

const CisoState* readableState(const IsoImage* image) {
    auto* state = isoStateOf<const CisoState>(image);
    return state && !state->writing ? state : nullptr;
}

// The tool's decoder: the image whose index places the units, and an inflater of its own.
struct Decoder {
    const IsoImage* image;
    libdeflate_decompressor* inflater;
};

int openCso(IsoImage* image, const uint8_t*) {
    return openCiso(image, Codec::Deflate);
}

int openZso(IsoImage* image, const uint8_t*) {
    return openCiso(image, Codec::Lz4);
}

void factsCiso(const IsoImage* image, IsoFormFacts* facts) {
    if (const CisoState* state = readableState(image)) {
        facts->indexEntries = state->blocks;
        uint64_t held = state->index.held / 4;
        facts->indexHeld = int64_t(held < state->blocks ? held : state->blocks);
    }
}

int readCiso(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    CisoState* state = stateOf(image);
    if (!state || state->writing || !state->window.bytes || lsn >= state->blocks)
        return -1;
    Place place;
    if (placeOf(state, lsn, &place) != 0) {
        isoLog("block %u: entries %08x, %08x out of order or past the end of the file (%llu)\n",
               lsn, place.first, place.last, (unsigned long long)state->fileBytes);
        isoFail(image, IsoErrorCode::Damaged,
                "block %u: its index entries are out of order or end past the file", lsn);
        return -1;
    }
    if (place.stored && place.size < blockBytes) {
        isoLog("block %u: stored in %llu bytes\n", lsn, (unsigned long long)place.size);
        isoFail(image, IsoErrorCode::Damaged, "block %u: stored in %llu bytes", lsn,
                (unsigned long long)place.size);
        return -1;
    }
    std::memset(buffer, 0, image->blockofs);
    const uint8_t* bytes = isoReadAhead(image, state->window, lsn, place.position, place.want,
                                        place.want, state->fileBytes);
    if (!bytes) {
        isoLog("error reading block!!\n");
        isoFail(image, IsoErrorCode::ReadFailed, "block %u: its bytes could not be read", lsn);
        return -1;
    }
    if (!state->inflater && place.codec == Codec::Deflate && !place.stored)
        state->inflater = libdeflate_alloc_decompressor();
    int result = decodePlaced(place, state->inflater, bytes, place.want, buffer + image->blockofs);
    if (result != 0) {
        isoLog("block %u at %llu, %llu bytes: does not decompress to one block (%d)\n", lsn,
               (unsigned long long)place.position, (unsigned long long)place.size, result);
        isoFail(image, IsoErrorCode::Damaged, "block %u: %s data is damaged (%d)", lsn,
                place.codec == Codec::Lz4 ? "LZ4" : "deflate", result);
        return -1;
    }
    return 0;
}

// A unit is one block, read as the reader reads it: its bytes up to the next block's, but no
// more than the reader takes (a block, stored; the read room, compressed).
int unitSpanCiso(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size) {
    const CisoState* state = readableState(image);
    Place place;
    if (!state || unit >= state->blocks || placeOf(state, unit, &place) != 0)
        return -1;
    *position = place.position;
    *size = place.want;
    return 0;
}

IsoDecoder* decoderCreateCiso(const IsoImage* image) {
    auto* decoder = static_cast<Decoder*>(std::calloc(1, sizeof(Decoder)));
    if (!decoder)
        return nullptr;
    decoder->image = image;
    decoder->inflater = libdeflate_alloc_decompressor();
    if (!decoder->inflater) {
        std::free(decoder);
        return nullptr;
    }
    return isoAsDecoder(decoder);
}

void decoderDestroyCiso(IsoDecoder* state) {
    auto* decoder = isoDecoderState<Decoder>(state);
    if (!decoder)
        return;
    libdeflate_free_decompressor(decoder->inflater);
    std::free(decoder);
}

int decodeCiso(IsoDecoder* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
               uint32_t outSize) {
    auto* decoder = isoDecoderState<Decoder>(state);
    const CisoState* ciso = readableState(decoder->image);
    Place place;
    if (!ciso || unit >= ciso->blocks || outSize != blockBytes ||
        placeOf(ciso, unit, &place) != 0 || size != place.want)
        return -1;
    return decodePlaced(place, decoder->inflater, in, size, out);
}

// Every block appended: the index goes into the room kept for it after the header.
int finishCiso(IsoImage* image) {
    CisoState* state = stateOf(image);
    if (!state || !state->writing)
        return -1;
    if (state->next != state->blocks) {
        isoLog("%u of %u blocks stored: the index is not written\n", state->next, state->blocks);
        isoFail(image, IsoErrorCode::Refused, "%u of %u blocks stored: the index is not written",
                state->next, state->blocks);
        return -1;
    }
    PlatformFile* file = isoFileOf(image);
    if (fileSeek(file, headerBytes, FileOrigin::Start) != 0) {
        isoFail(image, IsoErrorCode::WriteFailed, "%s: the index write %s", image->path,
                isoWriteOutcome());
        return -1;
    }
    uint8_t piece[4096];
    for (uint64_t n = 0; n <= state->blocks;) {
        uint32_t count = 0;
        for (; count < sizeof piece / 4 && n <= state->blocks; ++count, ++n)
            writeLe32(piece + 4 * count, state->entries[n]);
        if (fileWrite(file, piece, 4 * count) != 4 * count) {
            isoLog("error writing the index!!\n");
            isoFail(image, IsoErrorCode::WriteFailed, "%s: the index write %s", image->path,
                    isoWriteOutcome());
            return -1;
        }
    }
    return 0;
}

IsoEncoder* encoderCreateCso(int level) {
    return isoAsEncoder(createEncoder(Codec::Deflate, level));
}

IsoEncoder* encoderCreateZso(int level) {
    return isoAsEncoder(createEncoder(Codec::Lz4, level));
}

void encoderDestroyCiso(IsoEncoder* state) {
    destroyEncoder(isoEncoderState<Encoder>(state));
}

int encodeCiso(IsoEncoder* state, const uint8_t* in, uint32_t size, uint8_t* out,
               uint32_t* outSize) {
    return encodeBlock(isoEncoderState<Encoder>(state), in, size, out, outSize);
}
} // namespace

const IsoForm isoFormCso = {
    .flag = IMGF_CSO,
    .name = "CSO",
    .key = "cso",
    .detect = IsoDetect::Magic,
    .magic = "CISO",
    .suffix = ".cso",
    .unitBlocks = 1,
    .unitRoom = ISO_CISO_UNIT_ROOM,
    .open = openCso,
    .read = readCiso,
    .release = releaseCiso,
    .facts = factsCiso,
    .begin = beginCiso,
    .store = storeCiso,
    .finish = finishCiso,
    .encoderCreate = encoderCreateCso,
    .encoderDestroy = encoderDestroyCiso,
    .encode = encodeCiso,
    .append = appendCiso,
    .maxLevel = 12,
    .unitSpan = unitSpanCiso,
    .decoderCreate = decoderCreateCiso,
    .decoderDestroy = decoderDestroyCiso,
    .decode = decodeCiso,
};

const IsoForm isoFormZso = {
    .flag = IMGF_ZSO,
    .name = "ZSO",
    .key = "zso",
    .detect = IsoDetect::Magic,
    .magic = "ZISO",
    .suffix = ".zso",
    .unitBlocks = 1,
    .unitRoom = ISO_CISO_UNIT_ROOM,
    .open = openZso,
    .read = readCiso,
    .release = releaseCiso,
    .facts = factsCiso,
    .begin = beginCiso,
    .store = storeCiso,
    .finish = finishCiso,
    .encoderCreate = encoderCreateZso,
    .encoderDestroy = encoderDestroyCiso,
    .encode = encodeCiso,
    .append = appendCiso,
    .maxLevel = 12,
    .unitSpan = unitSpanCiso,
    .decoderCreate = decoderCreateCiso,
    .decoderDestroy = decoderDestroyCiso,
    .decode = decodeCiso,
};
