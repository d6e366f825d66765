// The unit decoder that CSO, ZSO and DAX share: a unit is stored whole, or as one deflate (raw or
// zlib) or LZ4 stream of a whole unit. The last unit of an image may hold fewer of its bytes
// than a whole unit; its stream then makes either a whole unit (zeros after those bytes) or
// only those bytes, and the reader takes both.
#pragma once

#include <cstdint>

struct libdeflate_decompressor;

// How a unit is kept.
enum class IsoUnitCoding : uint8_t {
    Stored,  // its bytes as they are: at least the image's bytes in it
    Deflate, // a raw deflate stream
    Zlib,    // a zlib stream
    Lz4,     // an LZ4 block
};

// What a short last unit's deflate or zlib stream may make besides a whole unit: exactly the
// image's bytes in it (CSO), or at least those (DAX).
enum class IsoShortUnit : uint8_t { Exact, AtLeast };

// One unit as its form's index places it.
struct IsoUnitShape {
    IsoUnitCoding coding = IsoUnitCoding::Stored;
    uint32_t full = 0; // a whole unit's bytes
    uint32_t rest = 0; // the image's bytes in it: a whole unit's but in the last one
    IsoShortUnit shortUnit = IsoShortUnit::Exact;
};

// A decoder's own state: an inflater, and room for a whole unit where fewer of its bytes are
// asked for. One per thread.
struct IsoUnitInflater {
    libdeflate_decompressor* inflater = nullptr;
    uint8_t* whole = nullptr; // `full` bytes
    uint32_t full = 0;
};
// Makes `state` for units of `full` bytes; false (and nothing held) when memory runs out.
bool isoUnitInflaterMake(IsoUnitInflater& state, uint32_t full);
void isoUnitInflaterFree(IsoUnitInflater& state);

// Decodes the `size` bytes of a unit of `shape` (padding may follow a stream) into the first
// `outSize` bytes of the unit at `out`: a whole unit's, or fewer, up to the image's bytes in it.
// 0, or -1 (a stored unit shorter than the image's bytes in it, a size the unit does not
// have), or the codec's code (-1 for LZ4), also for a stream that makes more or fewer bytes
// than the unit takes.
int isoDecodeUnit(IsoUnitInflater& state, const IsoUnitShape& shape, const uint8_t* in,
                  uint32_t size, uint8_t* out, uint32_t outSize);
