// CSO and ZSO: a 24-byte header, an index of (blocks + 1) little-endian 32-bit entries, then
// the blocks. Entry n shifted left by the header's index shift is where block n starts, entry
// n + 1 where it ends; bit 31 of an entry marks its block: stored as is (version 1), or in CSO
// version 2 an LZ4 block. The two forms differ only in their magic and their codec: CSO blocks
// are raw deflate streams, ZSO blocks LZ4 blocks. Both are written as version 1, the version
// every reader takes; CSO also as version 2 (its own row, which the CSO row hands an opened
// version 2 file to), each block the smaller of its deflate stream and its LZ4 block, and
// stored whole where neither is shorter than the block.
//
// A block (the form's unit) holds a power of two of bytes from 2048 on: one or more of the
// image's 2048-byte sectors. The last block may hold fewer sectors than the others; it is
// written padded with zeros to a whole block, and read whether it was padded or not. A block
// is decoded once and held by the unit engine, so that its sectors are served from memory.
#include "spindle/image/forms.h"
#include "spindle/image/internal.h"
#include "spindle/image/unit_decode.h"

#include "platform/file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <lz4.h>
#include <lz4hc.h>

namespace {
constexpr uint32_t headerBytes = 24;
constexpr uint32_t sectorBytes = 2048; // an image block
constexpr uint32_t smallestBlock = 2048;
constexpr uint32_t largestBlock = ISO_CISO_LARGEST_BLOCK;
// The block size written by default for an image of this many bytes or more, as other
// writers do; smaller images get 2048-byte blocks, which every reader takes.
constexpr uint64_t largeImageBytes = uint64_t(1) << 31;
constexpr uint32_t largeImageBlock = 16384;
constexpr uint32_t markBit = 0x80000000u;
constexpr uint32_t positionBits = 0x7FFFFFFFu;

// Up to this shift a stored block needs no padding; it reaches images of 4 TiB.
constexpr uint8_t maxShift = 11;

constexpr int defaultDeflateLevel = 12;
constexpr int defaultLz4Level = LZ4HC_CLEVEL_MAX;

// Room for one encoded block of `bytes`, above both codecs' bound for it.
constexpr uint32_t encodedRoom(uint32_t bytes) {
    return bytes + bytes / 8;
}
static_assert(LZ4_COMPRESSBOUND(smallestBlock) <= encodedRoom(smallestBlock),
              "an LZ4 block fits a unit");

// Compressed bytes read for one block at most: more than any codec makes of it, with room for
// the padding of a large index shift. A longer entry is read this far only; a stream that
// needs more fails to decompress.
constexpr uint32_t readRoom(uint32_t bytes) {
    return bytes * 2 > 16384 ? bytes * 2 : 16384;
}

constexpr bool blockSizeTaken(uint32_t bytes) {
    return bytes >= smallestBlock && bytes <= largestBlock && (bytes & (bytes - 1)) == 0;
}

enum class Codec : uint8_t { Deflate, Lz4 };

struct Encoder;

// The index of an opened image is held in windows of this many bytes; a window of zeros (a hole
// of a sparse file) is not kept.
constexpr uint32_t indexWindow = 4096;

// The image's state for both forms: the header's fields and the entries. An opened image's
// index is held from the file; a created one fills its entries, which follow the struct in the
// same allocation, as blocks are appended and writes them at the end.
struct CisoState {
    uint64_t fileBytes; // opened: the file's length
    uint64_t total;     // opened: the header's count of the image's bytes
    uint64_t position;  // created: where the next block goes
    uint32_t* entries;  // created: units + 1
    IsoHeldIndex index; // opened: (units + 1) 4-byte entries
    uint32_t sectors;   // the image's blocks
    uint32_t units;     // the form's blocks
    uint32_t unitBytes;
    uint32_t unitSectors;
    uint32_t next; // created: the next block to append
    uint8_t shift;
    uint8_t version;
    Codec codec;
    bool writing;
};

CisoState* stateOf(IsoImage* image) {
    return isoStateOf<CisoState>(image);
}

// A state with room for the entries of `entries` blocks (a created image's), or none.
CisoState* makeState(uint32_t entries) {
    if (uint64_t(entries) + 1 > (SIZE_MAX - sizeof(CisoState)) / sizeof(uint32_t))
        return nullptr;
    size_t bytes = sizeof(CisoState) + (size_t(entries) + 1) * sizeof(uint32_t);
    auto* state = static_cast<CisoState*>(std::calloc(1, bytes));
    if (!state)
        return nullptr;
    state->entries = reinterpret_cast<uint32_t*>(state + 1);
    return state;
}

// Why a header's fields are refused, or none.
const char* headerFault(uint32_t headerSize, uint32_t blocksize, uint8_t version, uint8_t shift,
                        uint8_t highest) {
    if (headerSize != 0 && headerSize != headerBytes)
        return "the header size is neither 0 nor 24";
    if (!blockSizeTaken(blocksize))
        return "the block size is not a power of two from 2048 to 1048576";
    if (version == 0 || version > highest)
        return highest == 2 ? "the version is neither 1 nor 2" : "the version is not 1";
    if (shift > 31)
        return "the index shift is above 31";
    return nullptr;
}

int openCiso(IsoImage* image, Codec codec) {
    uint8_t header[headerBytes];
    PlatformFile* file = isoFileOf(image);
    int64_t length = isoFileLength(file);
    if (length < 0 || fileReadAt(file, 0, header, headerBytes) != headerBytes) {
        isoFail(image, IsoErrorCode::BadHeader, isoLine("Error loading %s\n", image->path),
                "%s: its header could not be read", image->path);
        return -1;
    }
    uint32_t headerSize = readLe32(header + 4);
    uint64_t total = uint64_t(readLe32(header + 8)) | uint64_t(readLe32(header + 12)) << 32;
    uint32_t blocksize = readLe32(header + 16);
    uint8_t version = header[20];
    uint8_t shift = header[21];
    uint8_t highest = codec == Codec::Deflate ? 2 : 1;
    if (const char* fault = headerFault(headerSize, blocksize, version, shift, highest)) {
        isoFail(
            image, IsoErrorCode::BadHeader,
            isoLine("header refused: header size %u, block size %u, version %u, index shift %u\n",
                    headerSize, blocksize, unsigned(version), unsigned(shift)),
            "%s: header refused: header size %u, block size %u, version %u, index shift %u: "
            "%s",
            image->path, headerSize, blocksize, unsigned(version), unsigned(shift), fault);
        return -1;
    }
    // A trailing partial sector is not counted, as in a plain image; the index holds the
    // blocks of the whole sectors. It must lie in the file, which bounds what it takes in
    // memory.
    uint64_t sectors = total / sectorBytes;
    uint32_t unitSectors = blocksize / sectorBytes;
    uint64_t blocks = (sectors + unitSectors - 1) / unitSectors;
    uint64_t indexBytes = (blocks + 1) * 4;
    if (sectors > UINT32_MAX || headerBytes + indexBytes > uint64_t(length)) {
        isoFail(image, IsoErrorCode::BadHeader,
                isoLine("index of %llu blocks does not fit in %lld bytes\n",
                        (unsigned long long)blocks, (long long)length),
                "%s: an index of %llu blocks does not fit in %lld bytes", image->path,
                (unsigned long long)blocks, (long long)length);
        return -1;
    }
    // Version 2 is its own row; both rows read it alike.
    if (version == 2) {
        image->form = &isoFormCso2;
        image->flags = IMGF_CSO2;
    }
    CisoState* state = makeState(0);
    isoRecordOf(image).state = state;
    if (!state) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    state->fileBytes = uint64_t(length);
    state->total = total;
    state->sectors = uint32_t(sectors);
    state->units = uint32_t(blocks);
    state->unitBytes = blocksize;
    state->unitSectors = unitSectors;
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
        isoFail(image, IsoErrorCode::ReadFailed, isoLine("Error loading %s\n", image->path),
                "%s: its index could not be read", image->path);
        return -1;
    }
    // The first block follows the index, at the alignment of the shift: where it starts says
    // how long the index is, which the header's total size must give.
    const uint8_t* first = isoHeldAt(state->index, 0);
    uint64_t start = uint64_t((first ? readLe32(first) : 0) & positionBits) << shift;
    uint64_t align = uint64_t(1) << shift;
    uint64_t indexEnd = headerBytes + indexBytes;
    uint64_t expected = (indexEnd + align - 1) / align * align;
    if (start != expected) {
        isoFail(image, IsoErrorCode::BadHeader,
                isoLine("total size %llu does not match the index: its first block starts at %llu, "
                        "not at %llu\n",
                        (unsigned long long)total, (unsigned long long)start,
                        (unsigned long long)expected),
                "%s: the total size %llu does not match the index: an index of %llu blocks "
                "ends at %llu, its first block starts at %llu",
                image->path, (unsigned long long)total, (unsigned long long)blocks,
                (unsigned long long)indexEnd, (unsigned long long)start);
        return -1;
    }
    image->blocks = state->sectors;
    image->blocksize = sectorBytes;
    image->blockofs = 24;
    image->offset = 0;
    return 0;
}

// How a version 2 block is kept. Its encoder gives it to the appending as the last byte of the
// encoded unit, since the index marks an LZ4 block and the length alone does not tell it.
enum class Kept : uint8_t { Deflate, Lz4, Stored };

// The writer's unit: one block, compressed, or stored as is when that does not shrink it. A
// last block of fewer sectors is padded with zeros to a whole block first. The version 2
// encoder runs both codecs and keeps the shorter.
struct Encoder {
    Codec codec;
    bool both; // version 2: deflate and LZ4
    int level; // deflate's
    int lz4Level;
    uint32_t unitBytes;
    // Version 2: the longest compressed block kept. Padded to the index's alignment it stays
    // shorter than a block, which the reader would take for a stored one.
    uint32_t limit;
    libdeflate_compressor* deflater;
    void* lz4;       // LZ4_sizeofStateHC() bytes
    uint8_t* padded; // unitBytes, for a last block of fewer sectors; none for 2048-byte blocks
    uint8_t* second; // version 2: limit bytes, the LZ4 block beside the deflate stream
};

void destroyEncoder(Encoder* encoder) {
    if (!encoder)
        return;
    libdeflate_free_compressor(encoder->deflater);
    std::free(encoder->lz4);
    std::free(encoder->padded);
    std::free(encoder->second);
    std::free(encoder);
}

// `limit`: version 2's longest compressed block; 0 for version 1.
Encoder* createEncoder(Codec codec, int level, uint32_t unitBytes, uint32_t limit) {
    auto* encoder = static_cast<Encoder*>(std::calloc(1, sizeof(Encoder)));
    if (!encoder)
        return nullptr;
    encoder->codec = codec;
    encoder->both = limit != 0;
    encoder->unitBytes = unitBytes;
    encoder->limit = limit;
    bool deflates = codec == Codec::Deflate || encoder->both;
    bool lz4 = codec == Codec::Lz4 || encoder->both;
    if (deflates) {
        encoder->level = level > 0 ? level : defaultDeflateLevel;
        encoder->deflater = libdeflate_alloc_compressor(encoder->level);
    }
    if (lz4) {
        encoder->lz4Level = level > 0 ? level : defaultLz4Level;
        encoder->lz4 = std::malloc(size_t(LZ4_sizeofStateHC()));
    }
    if (unitBytes > sectorBytes)
        encoder->padded = static_cast<uint8_t*>(std::malloc(unitBytes));
    if (encoder->both)
        encoder->second = static_cast<uint8_t*>(std::malloc(limit));
    if ((deflates && !encoder->deflater) || (lz4 && !encoder->lz4) ||
        (unitBytes > sectorBytes && !encoder->padded) || (encoder->both && !encoder->second)) {
        destroyEncoder(encoder);
        return nullptr;
    }
    return encoder;
}

// LZ4's block of `in` in at most `room` bytes; 0 when it does not fit.
uint32_t lz4Block(Encoder* encoder, const uint8_t* in, uint8_t* out, uint32_t room) {
    int result = LZ4_compress_HC_extStateHC(encoder->lz4, reinterpret_cast<const char*>(in),
                                            reinterpret_cast<char*>(out), int(encoder->unitBytes),
                                            int(room), encoder->lz4Level);
    return result > 0 ? uint32_t(result) : 0;
}

// Version 2: the shorter of the block's deflate stream and LZ4 block, or the block stored,
// followed by the byte that says which.
uint32_t encodeEither(Encoder* encoder, const uint8_t* in, uint8_t* out) {
    uint32_t limit = encoder->limit;
    // The deflater is given the whole room: with no more than the limit it stops short of
    // streams that would fit.
    auto deflated = uint32_t(libdeflate_deflate_compress(encoder->deflater, in, encoder->unitBytes,
                                                         out, encodedRoom(encoder->unitBytes)));
    if (deflated > limit)
        deflated = 0;
    uint32_t lz4Room = deflated ? deflated - 1 : limit;
    uint32_t lz4 = lz4Room ? lz4Block(encoder, in, encoder->second, lz4Room) : 0;
    Kept kept = lz4 ? Kept::Lz4 : deflated ? Kept::Deflate : Kept::Stored;
    uint32_t made = lz4 ? lz4 : deflated ? deflated : encoder->unitBytes;
    if (kept == Kept::Lz4)
        std::memcpy(out, encoder->second, lz4);
    else if (kept == Kept::Stored)
        std::memcpy(out, in, encoder->unitBytes);
    out[made] = uint8_t(kept);
    return made + 1;
}

// Encodes `size` bytes (whole sectors, at most a block) into `out`, which has room for
// encodedRoom(unitBytes) bytes.
int encodeBlock(Encoder* encoder, const uint8_t* in, uint32_t size, uint8_t* out,
                uint32_t* outSize) {
    uint32_t unitBytes = encoder->unitBytes;
    if (size == 0 || size > unitBytes || size % sectorBytes != 0)
        return -1;
    if (size < unitBytes) {
        std::memcpy(encoder->padded, in, size);
        std::memset(encoder->padded + size, 0, unitBytes - size);
        in = encoder->padded;
    }
    if (encoder->both) {
        *outSize = encodeEither(encoder, in, out);
        return 0;
    }
    uint32_t room = encodedRoom(unitBytes);
    size_t made = 0;
    if (encoder->codec == Codec::Deflate)
        made = libdeflate_deflate_compress(encoder->deflater, in, unitBytes, out, room);
    else
        made = lz4Block(encoder, in, out, room);
    // A block that does not shrink is stored as is: appending knows it by its length.
    if (made == 0 || made >= unitBytes) {
        std::memcpy(out, in, unitBytes);
        made = unitBytes;
    }
    *outSize = uint32_t(made);
    return 0;
}

void releaseCiso(void* opaque) {
    auto* state = static_cast<CisoState*>(opaque);
    isoHeldFree(state->index);
    std::free(state);
}

// The smallest index shift at which every position fits 31 bits, even when no block shrinks:
// 0 for images up to nearly 2 GiB, 2 for a dual-layer DVD. Block lengths that are not a
// multiple of the alignment are padded up to it, which a stored block never needs.
// An image too large for any shift up to 11 (4 TiB) gives 12, which is refused.
uint8_t indexShift(uint32_t units, uint32_t unitBytes) {
    uint64_t dataStart = headerBytes + (uint64_t(units) + 1) * 4;
    uint8_t shift = 0;
    for (; shift <= maxShift; ++shift) {
        uint64_t align = uint64_t(1) << shift;
        uint64_t end = (dataStart + align - 1) / align * align + uint64_t(units) * unitBytes;
        if (end >> shift <= positionBits)
            break;
    }
    return shift;
}

// The block size of a created image: the write options', else the default for its size.
uint32_t blockSizeFor(const IsoImage* image) {
    uint32_t chosen = isoWriteOptionsOf(image).blockBytes;
    if (chosen)
        return chosen;
    return uint64_t(image->blocks) * sectorBytes >= largeImageBytes ? largeImageBlock
                                                                    : smallestBlock;
}

int beginCiso(IsoImage* image) {
    if (image->blocksize != sectorBytes || image->blockofs != 24) {
        isoFail(
            image, IsoErrorCode::Refused,
            isoLine(
                "geometry refused: blockofs = %u, blocksize = %u; this form keeps %u-byte blocks "
                "at 24\n",
                image->blockofs, image->blocksize, sectorBytes),
            "geometry refused: blockofs %u, blocksize %u; %s keeps %u-byte blocks at 24",
            image->blockofs, image->blocksize, image->form->name, sectorBytes);
        return -1;
    }
    uint32_t unitBytes = blockSizeFor(image);
    if (!blockSizeTaken(unitBytes)) {
        isoFail(image, IsoErrorCode::Refused,
                isoLine("block size %u refused: a power of two from 2048 to 1048576 is written\n",
                        unitBytes),
                "block size %u refused: %s writes a power of two from 2048 to 1048576", unitBytes,
                image->form->name);
        return -1;
    }
    uint32_t unitSectors = unitBytes / sectorBytes;
    uint32_t units = uint32_t((uint64_t(image->blocks) + unitSectors - 1) / unitSectors);
    CisoState* state = makeState(units);
    if (!state) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: no memory for an index of %u blocks",
                image->path, units);
        return -1;
    }
    isoRecordOf(image).state = state;
    state->writing = true;
    state->sectors = image->blocks;
    state->units = units;
    state->unitBytes = unitBytes;
    state->unitSectors = unitSectors;
    state->codec = image->form == &isoFormZso ? Codec::Lz4 : Codec::Deflate;
    state->shift = indexShift(units, unitBytes);
    if (state->shift > maxShift) {
        isoFail(image, IsoErrorCode::Refused,
                isoLine("%u blocks do not fit this form's index\n", image->blocks),
                "%u blocks do not fit %s's index", image->blocks, image->form->name);
        return -1;
    }
    state->version = image->form == &isoFormCso2 ? 2 : 1;
    PlatformFile* file = isoFileOf(image);
    uint8_t header[headerBytes] = {};
    std::memcpy(header, image->form->magic, 4);
    writeLe32(header + 4, headerBytes);
    uint64_t total = uint64_t(image->blocks) * sectorBytes;
    writeLe32(header + 8, uint32_t(total));
    writeLe32(header + 12, uint32_t(total >> 32));
    writeLe32(header + 16, unitBytes);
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
    uint64_t indexBytes = (uint64_t(units) + 1) * 4;
    state->position = (headerBytes + indexBytes + align - 1) / align * align;
    uint8_t zeros[4096] = {};
    for (uint64_t left = state->position - headerBytes; left > 0;) {
        uint32_t piece = uint32_t(left < sizeof zeros ? left : sizeof zeros);
        if (fileWrite(file, zeros, piece) != piece) {
            isoFail(image, IsoErrorCode::WriteFailed, isoLine("error writing block!!\n"),
                    "%s: the write of the index's room %s", image->path, isoWriteOutcome());
            return -1;
        }
        left -= piece;
    }
    return 0;
}

int appendCiso(IsoImage* image, const uint8_t* data, uint32_t size) {
    CisoState* state = stateOf(image);
    if (!state || !state->writing || state->next >= state->units ||
        size > encodedRoom(state->unitBytes))
        return -1;
    uint64_t align = uint64_t(1) << state->shift;
    uint32_t mark = size >= state->unitBytes ? markBit : 0;
    if (state->version == 2) {
        // The encoder's last byte says how the block is kept; a compressed block must stay
        // shorter than a block with its padding, a stored one be the block.
        if (size == 0)
            return -1;
        auto kept = Kept(data[--size]);
        uint64_t padded = (size + align - 1) / align * align;
        if (kept == Kept::Stored ? size != state->unitBytes
                                 : kept > Kept::Stored || size == 0 || padded >= state->unitBytes)
            return -1;
        mark = kept == Kept::Lz4 ? markBit : 0;
    }
    state->entries[state->next] = uint32_t(state->position >> state->shift) | mark;
    uint32_t padding = uint32_t((align - size % align) % align);
    static constexpr uint8_t zeros[2048] = {};
    PlatformFile* file = isoFileOf(image);
    if (fileWrite(file, data, size) != size ||
        (padding && fileWrite(file, zeros, padding) != padding)) {
        isoFail(image, IsoErrorCode::WriteFailed, isoLine("error writing block!!\n"),
                "block %u: the write %s", state->next, isoWriteOutcome());
        return -1;
    }
    state->position += size + padding;
    ++state->next;
    state->entries[state->next] = uint32_t(state->position >> state->shift);
    return 0;
}

// Where block `unit` lies and how it is kept, from its two index entries.
struct Place {
    uint32_t first, last; // the entries
    uint64_t position;
    uint64_t size; // to the next block's position, padding included
    uint32_t want; // the bytes the block is read and decoded from
    uint32_t full; // a whole block's bytes
    uint32_t rest; // the image's bytes in it: a whole block's but in the last one
    bool stored;
    Codec codec;
};

// Index entry `n` of an opened image; one in a window that was not kept reads as its zeros.
uint32_t entryOf(const CisoState* state, uint32_t n) {
    const uint8_t* entry = isoHeldAt(state->index, uint64_t(n) * 4);
    return entry ? readLe32(entry) : 0;
}

// 0, or -1 when the entries are out of order or end past the file.
int placeOf(const CisoState* state, uint32_t unit, Place* place) {
    place->first = entryOf(state, unit);
    place->last = entryOf(state, unit + 1);
    place->position = uint64_t(place->first & positionBits) << state->shift;
    uint64_t end = uint64_t(place->last & positionBits) << state->shift;
    if (end < place->position || end > state->fileBytes)
        return -1;
    place->size = end - place->position;
    place->full = state->unitBytes;
    uint64_t left = state->total - uint64_t(unit) * state->unitBytes;
    place->rest = uint32_t(left < place->full ? left : place->full);
    bool marked = (place->first & markBit) != 0;
    // Version 1 marks a stored block; version 2 an LZ4 block, and stores a block whose length
    // is at least a block.
    place->stored = state->version == 1 ? marked : place->size >= place->full;
    place->codec = state->version == 2 && marked ? Codec::Lz4 : state->codec;
    uint64_t room = place->stored ? place->full : readRoom(place->full);
    place->want = uint32_t(place->size < room ? place->size : room);
    return 0;
}

// How the shared unit decoder takes a placed block.
IsoUnitShape shapeOf(const Place& place) {
    IsoUnitShape shape;
    shape.coding = place.stored                ? IsoUnitCoding::Stored
                   : place.codec == Codec::Lz4 ? IsoUnitCoding::Lz4
                                               : IsoUnitCoding::Deflate;
    shape.full = place.full;
    shape.rest = place.rest;
    shape.shortUnit = IsoShortUnit::Exact;
    return shape;
}

const CisoState* readableState(const IsoImage* image) {
    auto* state = isoStateOf<const CisoState>(image);
    return state && !state->writing ? state : nullptr;
}

// The reader's and the tool's threads' decoder: the image whose index places the units, and
// the shared decoder's own state.
struct Decoder {
    const IsoImage* image;
    IsoUnitInflater units;
};

int openCso(IsoImage* image, const uint8_t*) {
    return openCiso(image, Codec::Deflate);
}

int openZso(IsoImage* image, const uint8_t*) {
    return openCiso(image, Codec::Lz4);
}

void factsCiso(const IsoImage* image, IsoFormFacts* facts) {
    if (const CisoState* state = readableState(image)) {
        facts->indexEntries = state->units;
        uint64_t held = state->index.held / 4;
        facts->indexHeld = int64_t(held < state->units ? held : state->units);
        facts->heldUnit = isoUnitHeldIndex(image);
    }
}

// Where a sector lies for the reader's lines: its block, and the form's block when that holds
// more than one sector.
struct Where {
    char text[64];
};
Where whereOf(const CisoState* state, uint32_t lsn) {
    Where where;
    if (state->unitSectors == 1)
        std::snprintf(where.text, sizeof where.text, "block %u", lsn);
    else
        std::snprintf(where.text, sizeof where.text, "block %u (in block %u of %u bytes)", lsn,
                      lsn / state->unitSectors, state->unitBytes);
    return where;
}

// The reader's lines for a block the engine could not read.
void tellCiso(IsoImage* image, const IsoUnitTrouble& trouble) {
    const CisoState* state = isoStateOf<const CisoState>(image);
    if (!state)
        return;
    Where where = whereOf(state, trouble.lsn);
    Place place{};
    bool placed = placeOf(state, trouble.unit, &place) == 0;
    switch (trouble.fault) {
        case IsoUnitFault::Unfit:
            isoFail(
                image, IsoErrorCode::Damaged,
                isoLine("%s: entries %08x, %08x out of order or past the end of the file (%llu)\n",
                        where.text, place.first, place.last, (unsigned long long)state->fileBytes),
                "%s: its index entries are out of order or end past the file", where.text);
            break;
        case IsoUnitFault::Unread:
            isoFail(image, IsoErrorCode::ReadFailed, isoLine("error reading block!!\n"),
                    "%s: its bytes could not be read", where.text);
            break;
        case IsoUnitFault::Undecoded:
            if (placed && place.stored && place.size < place.rest) {
                isoFail(image, IsoErrorCode::Damaged,
                        isoLine("%s: stored in %llu bytes\n", where.text,
                                (unsigned long long)place.size),
                        "%s: stored in %llu bytes", where.text, (unsigned long long)place.size);
                break;
            }
            isoFail(image, IsoErrorCode::Damaged,
                    isoLine("%s at %llu, %llu bytes: does not decompress to one block (%d)\n",
                            where.text, (unsigned long long)place.position,
                            (unsigned long long)place.size, trouble.result),
                    "%s: %s data is damaged (%d)", where.text,
                    place.codec == Codec::Lz4 ? "LZ4" : "deflate", trouble.result);
            break;
        case IsoUnitFault::Unencoded:
            isoFail(image, IsoErrorCode::OutOfMemory, "block %u: no encoder", trouble.lsn);
            break;
        case IsoUnitFault::OutOfOrder:
            isoFail(image, IsoErrorCode::Refused,
                    isoLine("block %u stored out of order: block %u comes next\n", trouble.lsn,
                            trouble.unit),
                    "block %u stored out of order: block %u comes next", trouble.lsn, trouble.unit);
            break;
        default:
            break;
    }
}

uint64_t unitsEndCiso(const IsoImage* image) {
    const CisoState* state = readableState(image);
    return state ? state->fileBytes : 0;
}

uint32_t unitBlocksOfCiso(const IsoImage* image) {
    const CisoState* state = readableState(image);
    return state ? state->unitSectors : 0;
}

// A unit is one block, read as the reader reads it: its bytes up to the next block's, but no
// more than the reader takes (a block, stored; the read room, compressed).
IsoUnitFault unitSpanCiso(const IsoImage* image, uint32_t unit, uint64_t* position,
                          uint32_t* size) {
    const CisoState* state = readableState(image);
    Place place;
    if (!state || unit >= state->units)
        return IsoUnitFault::Past;
    if (placeOf(state, unit, &place) != 0)
        return IsoUnitFault::Unfit;
    *position = place.position;
    *size = place.want;
    return IsoUnitFault::None;
}

void decoderDestroyCiso(IsoDecoder* state) {
    auto* decoder = isoDecoderState<Decoder>(state);
    if (!decoder)
        return;
    isoUnitInflaterFree(decoder->units);
    std::free(decoder);
}

IsoDecoder* decoderCreateCiso(const IsoImage* image) {
    const CisoState* ciso = readableState(image);
    auto* decoder = static_cast<Decoder*>(std::calloc(1, sizeof(Decoder)));
    if (!ciso || !decoder || !isoUnitInflaterMake(decoder->units, ciso->unitBytes)) {
        std::free(decoder);
        return nullptr;
    }
    decoder->image = image;
    return isoAsDecoder(decoder);
}

// The unit's sectors, `outSize` bytes: a whole block's, or the last block's fewer.
int decodeCiso(IsoDecoder* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
               uint32_t outSize) {
    auto* decoder = isoDecoderState<Decoder>(state);
    const CisoState* ciso = readableState(decoder->image);
    Place place;
    if (!ciso || unit >= ciso->units || placeOf(ciso, unit, &place) != 0 || size != place.want)
        return -1;
    uint64_t first = uint64_t(unit) * ciso->unitSectors;
    uint64_t sectors =
        ciso->sectors - first < ciso->unitSectors ? ciso->sectors - first : ciso->unitSectors;
    if (outSize != sectors * sectorBytes)
        return -1;
    return isoDecodeUnit(decoder->units, shapeOf(place), in, size, out, outSize);
}

// Every block appended: the index goes into the room kept for it after the header.
int finishCiso(IsoImage* image) {
    CisoState* state = stateOf(image);
    if (!state || !state->writing)
        return -1;
    if (state->next != state->units) {
        uint64_t stored = uint64_t(state->next) * state->unitSectors;
        uint32_t done = uint32_t(stored < state->sectors ? stored : state->sectors);
        isoFail(image, IsoErrorCode::Refused,
                isoLine("%u of %u blocks stored: the index is not written\n", done, state->sectors),
                "%u of %u blocks stored: the index is not written", done, state->sectors);
        return -1;
    }
    PlatformFile* file = isoFileOf(image);
    if (fileSeek(file, headerBytes, FileOrigin::Start) != 0) {
        isoFail(image, IsoErrorCode::WriteFailed, "%s: the index write %s", image->path,
                isoWriteOutcome());
        return -1;
    }
    uint8_t piece[4096];
    for (uint64_t n = 0; n <= state->units;) {
        uint32_t count = 0;
        for (; count < sizeof piece / 4 && n <= state->units; ++count, ++n)
            writeLe32(piece + 4 * count, state->entries[n]);
        if (fileWrite(file, piece, 4 * count) != 4 * count) {
            isoFail(image, IsoErrorCode::WriteFailed, isoLine("error writing the index!!\n"),
                    "%s: the index write %s", image->path, isoWriteOutcome());
            return -1;
        }
    }
    return 0;
}

void encoderDestroyCiso(IsoEncoder* state) {
    destroyEncoder(isoEncoderState<Encoder>(state));
}

int encodeCiso(IsoEncoder* state, const uint8_t* in, uint32_t size, uint8_t* out,
               uint32_t* outSize) {
    return encodeBlock(isoEncoderState<Encoder>(state), in, size, out, outSize);
}

// A created image's unit: one block of its block size.
bool writeUnitOfCiso(const IsoImage* target, uint32_t* blocks, uint32_t* room) {
    auto* state = isoStateOf<const CisoState>(target);
    if (!state || !state->writing)
        return false;
    *blocks = state->unitSectors;
    *room = encodedRoom(state->unitBytes);
    return true;
}

IsoEncoder* encoderCreateCiso(const IsoImage* target) {
    auto* state = isoStateOf<const CisoState>(target);
    if (!state || !state->writing)
        return nullptr;
    uint32_t limit = state->version == 2 ? state->unitBytes - (uint32_t(1) << state->shift) : 0;
    return isoAsEncoder(createEncoder(state->codec, target->level, state->unitBytes, limit));
}
} // namespace

namespace {
// The rows of the three forms share every role but their identity and open: one header and
// index, one unit codec and one writer. An image's unit is one block of its block size, which
// its header (or the write options) gives.
constexpr IsoForm cisoRow(uint32_t flag, const char* name, const char* key, const char* magic,
                          const char* suffix, int (*open)(IsoImage*, const uint8_t*)) {
    return {
        .flag = flag,
        .name = name,
        .key = key,
        .detect = IsoDetect::Magic,
        .magic = magic,
        .suffix = suffix,
        .open = open,
        .read = isoUnitRead,
        .release = releaseCiso,
        .facts = factsCiso,
        .begin = beginCiso,
        .store = isoUnitStore,
        .finish = finishCiso,
        .encoderCreate = encoderCreateCiso,
        .encoderDestroy = encoderDestroyCiso,
        .encode = encodeCiso,
        .append = appendCiso,
        .maxLevel = 12,
        .unitSpan = unitSpanCiso,
        .decoderCreate = decoderCreateCiso,
        .decoderDestroy = decoderDestroyCiso,
        .decode = decodeCiso,
        .unitsEnd = unitsEndCiso,
        .tellUnit = tellCiso,
        .unitsInOrder = true,
        .unitBlocksOf = unitBlocksOfCiso,
        .writeUnitOf = writeUnitOfCiso,
        .takesBlockSize = true,
    };
}
} // namespace

constinit const IsoForm isoFormCso = cisoRow(IMGF_CSO, "CSO", "cso", "CISO", ".cso", openCso);
constinit const IsoForm isoFormZso = cisoRow(IMGF_ZSO, "ZSO", "zso", "ZISO", ".zso", openZso);
// Written as version 2; an opened version 2 file is handed to this row by the CSO row, whose
// magic it shares and which comes first in the list.
constinit const IsoForm isoFormCso2 = cisoRow(IMGF_CSO2, "CSO v2", "cso2", "CISO", ".cso", openZso);
