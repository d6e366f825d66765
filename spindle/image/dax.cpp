// DAX: a 32-byte header (the magic "DAX\0", the image's size in bytes, the version, the count of
// areas stored whole, 16 bytes kept zero), then the index: a little-endian 32-bit file position
// for every frame of 8192 bytes (four sectors), a 16-bit length for each, and in version 1 the
// areas: pairs of 32-bit numbers, an area's first frame and its count of frames. A frame in an
// area is stored whole; every other one is a zlib stream of its 8192 bytes. The last frame may
// hold fewer of the image's bytes; it is read whether its stream was padded to a whole frame or
// not.
//
// The frame is the form's unit: it is decoded once and held, so that its sectors are served
// from memory. The whole index is held: its size is bounded by the file's.
#include "spindle/image/forms.h"
#include "spindle/image/internal.h"
#include "spindle/image/unit_decode.h"

#include "platform/file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t headerBytes = 32;
constexpr uint32_t sectorBytes = 2048;
constexpr uint32_t frameBytes = 8192;
constexpr uint32_t frameSectors = frameBytes / sectorBytes;
constexpr uint32_t entryBytes = 6; // a position and a length
constexpr uint32_t areaBytes = 8;
// Areas are read in pieces of this many bytes.
constexpr uint32_t areaPiece = 4096;

// The image's state: the header's fields, the index and which frames are stored whole (one bit
// each). The unit engine holds the frame decoded last.
struct DaxState {
    uint64_t fileBytes;
    uint32_t total; // the header's count of the image's bytes
    uint32_t sectors;
    uint32_t frames;
    uint32_t version;
    uint32_t areas;
    uint32_t* positions;
    uint16_t* lengths;
    uint8_t* whole; // (frames + 7) / 8 bytes
    uint8_t* frame; // frameBytes: the index is read in pieces through it
};

void releaseDax(void* opaque) {
    auto* state = static_cast<DaxState*>(opaque);
    std::free(state->positions);
    std::free(state->lengths);
    std::free(state->whole);
    std::free(state->frame);
    std::free(state);
}

bool storedWhole(const DaxState* state, uint32_t frame) {
    return (state->whole[frame / 8] >> (frame % 8) & 1) != 0;
}

// Where frame `n` lies and how it is kept.
struct Place {
    uint64_t position;
    uint32_t size; // the stored bytes
    uint32_t rest; // the image's bytes in it: a whole frame's but in the last one
    bool whole;
};

// 0, or the reason the frame's entry is refused.
const char* placeOf(const DaxState* state, uint32_t frame, Place* place) {
    place->position = state->positions[frame];
    place->size = state->lengths[frame];
    uint64_t left = uint64_t(state->total) - uint64_t(frame) * frameBytes;
    place->rest = uint32_t(left < frameBytes ? left : frameBytes);
    place->whole = storedWhole(state, frame);
    uint64_t indexEnd = headerBytes + uint64_t(state->frames) * entryBytes +
                        (state->version >= 1 ? uint64_t(state->areas) * areaBytes : 0);
    if (place->position < indexEnd)
        return "it starts inside the header or the index";
    if (place->position + place->size > state->fileBytes)
        return "it ends past the end of the file";
    if (place->whole && (place->size < place->rest || place->size > frameBytes))
        return "it is stored whole in other than the image's bytes of a frame";
    if (!place->whole && place->size == 0)
        return "its length is 0";
    return nullptr;
}

// How the shared unit decoder takes a placed frame: a zlib stream but in an area stored whole,
// whose last frame's stream makes a whole frame or at least the image's bytes in it.
IsoUnitShape shapeOf(const Place& place) {
    IsoUnitShape shape;
    shape.coding = place.whole ? IsoUnitCoding::Stored : IsoUnitCoding::Zlib;
    shape.full = frameBytes;
    shape.rest = place.rest;
    shape.shortUnit = IsoShortUnit::AtLeast;
    return shape;
}

// Marks the frames of the areas stored whole, which follow the lengths. 0, or -1 with the
// image's reason.
int loadAreas(IsoImage* image, DaxState* state, uint64_t at) {
    PlatformFile* file = isoFileOf(image);
    uint8_t piece[areaPiece];
    for (uint32_t area = 0; area < state->areas;) {
        uint32_t count = state->areas - area < areaPiece / areaBytes ? state->areas - area
                                                                     : areaPiece / areaBytes;
        if (isoReadFully(file, at, piece, uint64_t(count) * areaBytes) !=
            uint64_t(count) * areaBytes) {
            isoFail(image, IsoErrorCode::ReadFailed, isoLine("Error loading %s\n", image->path),
                    "%s: its areas could not be read", image->path);
            return -1;
        }
        for (uint32_t n = 0; n < count; ++n, ++area) {
            uint32_t first = readLe32(piece + n * areaBytes);
            uint32_t frames = readLe32(piece + n * areaBytes + 4);
            if (first >= state->frames || frames > state->frames - first) {
                isoFail(image, IsoErrorCode::BadHeader,
                        isoLine("area %u refused: frames %u to %llu of %u\n", area, first,
                                (unsigned long long)first + frames, state->frames),
                        "%s: area %u (%u frames from frame %u) lies outside the %u frames",
                        image->path, area, frames, first, state->frames);
                return -1;
            }
            for (uint32_t frame = first; frame < first + frames; ++frame)
                state->whole[frame / 8] |= uint8_t(1u << (frame % 8));
        }
        at += uint64_t(count) * areaBytes;
    }
    return 0;
}

int openDax(IsoImage* image, const uint8_t*) {
    uint8_t header[headerBytes];
    PlatformFile* file = isoFileOf(image);
    int64_t length = isoFileLength(file);
    if (length < 0 || fileReadAt(file, 0, header, headerBytes) != headerBytes) {
        isoFail(image, IsoErrorCode::BadHeader, isoLine("Error loading %s\n", image->path),
                "%s: its header could not be read", image->path);
        return -1;
    }
    uint32_t total = readLe32(header + 4);
    uint32_t version = readLe32(header + 8);
    uint32_t areas = readLe32(header + 12);
    const char* fault = nullptr;
    if (version > 1)
        fault = "the version is neither 0 nor 1";
    else if (version == 0 && areas != 0)
        fault = "a version 0 header counts areas stored whole";
    if (fault) {
        isoFail(image, IsoErrorCode::BadHeader,
                isoLine("header refused: size %u, version %u, areas %u\n", total, version, areas),
                "%s: header refused: size %u, version %u, areas %u: %s", image->path, total,
                version, areas, fault);
        return -1;
    }
    // A trailing partial sector is not counted, as in a plain image. The index must lie in the
    // file, which bounds what it takes in memory.
    uint32_t frames = uint32_t((uint64_t(total) + frameBytes - 1) / frameBytes);
    uint64_t indexEnd = headerBytes + uint64_t(frames) * entryBytes + uint64_t(areas) * areaBytes;
    if (indexEnd > uint64_t(length)) {
        isoFail(image, IsoErrorCode::BadHeader,
                isoLine("index of %u frames and %u areas does not fit in %lld bytes\n", frames,
                        areas, (long long)length),
                "%s: an index of %u frames and %u areas does not fit in %lld bytes", image->path,
                frames, areas, (long long)length);
        return -1;
    }
    auto* state = static_cast<DaxState*>(std::calloc(1, sizeof(DaxState)));
    isoRecordOf(image).state = state;
    if (!state) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    state->fileBytes = uint64_t(length);
    state->total = total;
    state->sectors = total / sectorBytes;
    state->frames = frames;
    state->version = version;
    state->areas = areas;
    size_t count = frames > 0 ? frames : 1;
    state->positions = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t)));
    state->lengths = static_cast<uint16_t*>(std::malloc(count * sizeof(uint16_t)));
    state->whole = static_cast<uint8_t*>(std::calloc((count + 7) / 8, 1));
    state->frame = static_cast<uint8_t*>(std::malloc(frameBytes));
    if (!state->positions || !state->lengths || !state->whole || !state->frame) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: no memory for an index of %u frames",
                image->path, frames);
        return -1;
    }
    // The index is read in pieces through the frame buffer.
    for (uint32_t part = 0; part < 2; ++part) {
        uint64_t at = headerBytes + (part == 0 ? 0 : uint64_t(frames) * 4);
        uint32_t width = part == 0 ? 4 : 2;
        for (uint32_t done = 0; done < frames;) {
            uint32_t n = frames - done < frameBytes / width ? frames - done : frameBytes / width;
            if (isoReadFully(file, at + uint64_t(done) * width, state->frame,
                             uint64_t(n) * width) != uint64_t(n) * width) {
                isoFail(image, IsoErrorCode::ReadFailed, isoLine("Error loading %s\n", image->path),
                        "%s: its index could not be read", image->path);
                return -1;
            }
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* entry = state->frame + i * width;
                if (part == 0)
                    state->positions[done + i] = readLe32(entry);
                else
                    state->lengths[done + i] = readLe16(entry);
            }
            done += n;
        }
    }
    if (loadAreas(image, state, headerBytes + uint64_t(frames) * entryBytes) != 0)
        return -1;
    // The first frame follows the index: where it starts says how long the index is, which the
    // header's size must give.
    if (frames > 0 && state->positions[0] != indexEnd) {
        isoFail(
            image, IsoErrorCode::BadHeader,
            isoLine("size %u does not match the index: its first frame starts at %u, not at %llu\n",
                    total, state->positions[0], (unsigned long long)indexEnd),
            "%s: the size %u does not match the index: an index of %u frames and %u areas "
            "ends at %llu, its first frame starts at %u",
            image->path, total, frames, areas, (unsigned long long)indexEnd, state->positions[0]);
        return -1;
    }
    image->blocks = state->sectors;
    image->blocksize = sectorBytes;
    image->blockofs = 24;
    image->offset = 0;
    return 0;
}

const DaxState* readableState(const IsoImage* image) {
    return isoStateOf<const DaxState>(image);
}

// The reader's lines for a frame that cannot be served, and the reason kept.
void tellDax(IsoImage* image, const IsoUnitTrouble& trouble) {
    const DaxState* state = readableState(image);
    if (!state)
        return;
    Place place{};
    const char* fault =
        trouble.unit < state->frames ? placeOf(state, trouble.unit, &place) : nullptr;
    switch (trouble.fault) {
        case IsoUnitFault::Unfit:
            isoFail(image, IsoErrorCode::Damaged,
                    isoLine("block %u (in frame %u): entry at %llu, %u bytes refused\n",
                            trouble.lsn, trouble.unit, (unsigned long long)place.position,
                            place.size),
                    "block %u (in frame %u): its index entry is refused: %s", trouble.lsn,
                    trouble.unit, fault ? fault : "out of the file");
            break;
        case IsoUnitFault::Unread:
            isoFail(image, IsoErrorCode::ReadFailed, isoLine("error reading block!!\n"),
                    "block %u (in frame %u): its bytes could not be read", trouble.lsn,
                    trouble.unit);
            break;
        case IsoUnitFault::Undecoded:
            isoFail(
                image, IsoErrorCode::Damaged,
                isoLine(
                    "block %u (in frame %u) at %llu, %u bytes: does not decompress to one frame "
                    "(%d)\n",
                    trouble.lsn, trouble.unit, (unsigned long long)place.position, place.size,
                    trouble.result),
                "block %u (in frame %u): zlib data is damaged (%d)", trouble.lsn, trouble.unit,
                trouble.result);
            break;
        default:
            break;
    }
}

void factsDax(const IsoImage* image, IsoFormFacts* facts) {
    if (const DaxState* state = readableState(image)) {
        facts->indexEntries = state->frames;
        facts->heldUnit = isoUnitHeldIndex(image);
    }
}

void detailsDax(const IsoImage* image, IsoDetailSink sink, void* context) {
    const DaxState* state = readableState(image);
    if (!state)
        return;
    char text[96];
    std::snprintf(text, sizeof text, "%u", state->version);
    sink(context, "version", text);
    uint32_t whole = 0;
    for (uint32_t frame = 0; frame < state->frames; ++frame)
        whole += storedWhole(state, frame) ? 1 : 0;
    std::snprintf(text, sizeof text, "%u of %u bytes, %u stored whole (%u areas)", state->frames,
                  frameBytes, whole, state->areas);
    sink(context, "frames", text);
}

// A unit is one frame, read as its entry gives it.
IsoUnitFault unitSpanDax(const IsoImage* image, uint32_t unit, uint64_t* position, uint32_t* size) {
    const DaxState* state = readableState(image);
    Place place;
    if (!state || unit >= state->frames)
        return IsoUnitFault::Past;
    if (placeOf(state, unit, &place) != nullptr)
        return IsoUnitFault::Unfit;
    *position = place.position;
    *size = place.size;
    return IsoUnitFault::None;
}

uint32_t unitBlocksOfDax(const IsoImage* image) {
    return readableState(image) ? frameSectors : 0;
}

// The reader's and the tool's threads' decoder: the image whose index places the frames, and
// the shared decoder's own state.
struct Decoder {
    const IsoImage* image;
    IsoUnitInflater units;
};

void decoderDestroyDax(IsoDecoder* opaque) {
    auto* decoder = isoDecoderState<Decoder>(opaque);
    if (!decoder)
        return;
    isoUnitInflaterFree(decoder->units);
    std::free(decoder);
}

IsoDecoder* decoderCreateDax(const IsoImage* image) {
    auto* decoder = static_cast<Decoder*>(std::calloc(1, sizeof(Decoder)));
    if (!readableState(image) || !decoder || !isoUnitInflaterMake(decoder->units, frameBytes)) {
        std::free(decoder);
        return nullptr;
    }
    decoder->image = image;
    return isoAsDecoder(decoder);
}

// The frame's sectors, `outSize` bytes: a whole frame's, or the last frame's fewer. The bytes
// are those its entry gives.
int decodeDax(IsoDecoder* opaque, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
              uint32_t outSize) {
    auto* decoder = isoDecoderState<Decoder>(opaque);
    const DaxState* state = readableState(decoder->image);
    Place place;
    if (!state || unit >= state->frames || placeOf(state, unit, &place) != nullptr ||
        size != place.size)
        return -1;
    uint64_t first = uint64_t(unit) * frameSectors;
    uint64_t sectors =
        state->sectors - first < frameSectors ? state->sectors - first : frameSectors;
    if (outSize != sectors * sectorBytes)
        return -1;
    return isoDecodeUnit(decoder->units, shapeOf(place), in, size, out, outSize);
}
} // namespace

// Read only: the tool and the drive serve DAX images and convert them into the other forms.
const IsoForm isoFormDax = {
    .flag = IMGF_DAX,
    .name = "DAX",
    .key = "dax",
    .detect = IsoDetect::Magic,
    .magic = "DAX", // and its terminating zero: the four bytes "DAX\0"
    .suffix = ".dax",
    .open = openDax,
    .read = isoUnitRead,
    .release = releaseDax,
    .facts = factsDax,
    .unitSpan = unitSpanDax,
    .decoderCreate = decoderCreateDax,
    .decoderDestroy = decoderDestroyDax,
    .decode = decodeDax,
    .tellUnit = tellDax,
    .unitBlocksOf = unitBlocksOfDax,
    .details = detailsDax,
};
