#include "spindle/image/unit_decode.h"

#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <lz4.h>

namespace {
// An LZ4 block into the unit's `full` bytes at `out`. 0, or -1 when it fails or makes more or
// fewer than the unit takes.
int decodeLz4(const IsoUnitShape& shape, const uint8_t* in, uint32_t size, uint8_t* out) {
    uint32_t full = shape.full, rest = shape.rest;
    // A block that fills its entry exactly (no padding) takes the full decoder; the partial one
    // stops once the block is whole, so padding after it is ignored.
    const char* from = reinterpret_cast<const char*>(in);
    char* to = reinterpret_cast<char*>(out);
    int made = LZ4_decompress_safe(from, to, int(size), int(full));
    if (made == int(full))
        return 0;
    if (rest < full && made == int(rest)) {
        std::memset(out + rest, 0, full - rest);
        return 0;
    }
    // A crafted stream can end the partial decode at the block's size without writing every
    // byte before it: cleared first, what it leaves is the same for every reader, not what the
    // buffer held before.
    std::memset(out, 0, full);
    made = LZ4_decompress_safe_partial(from, to, int(size), int(full), int(full));
    if (made == int(full))
        return 0;
    if (rest == full)
        return -1;
    std::memset(out, 0, full);
    made = LZ4_decompress_safe_partial(from, to, int(size), int(rest), int(rest));
    return made == int(rest) ? 0 : -1;
}

// A raw deflate or zlib stream into the unit's `full` bytes at `out`: a whole unit, or for a
// short last unit what its shape takes, zeros after it. 0, or the codec's code.
int decodeDeflate(libdeflate_decompressor* inflater, const IsoUnitShape& shape, const uint8_t* in,
                  uint32_t size, uint8_t* out) {
    if (!inflater)
        return -1;
    uint32_t full = shape.full, rest = shape.rest;
    size_t used = 0;
    size_t made = 0;
    libdeflate_result result =
        shape.coding == IsoUnitCoding::Zlib
            ? libdeflate_zlib_decompress_ex(inflater, in, size, out, full, &used, &made)
            : libdeflate_deflate_decompress_ex(inflater, in, size, out, full, &used, &made);
    if (result != LIBDEFLATE_SUCCESS)
        return int(result);
    bool shortTaken =
        rest < full && (shape.shortUnit == IsoShortUnit::Exact ? made == rest : made >= rest);
    if (made != full && !shortTaken)
        return int(LIBDEFLATE_SHORT_OUTPUT);
    std::memset(out + made, 0, full - made);
    return 0;
}
} // namespace

bool isoUnitInflaterMake(IsoUnitInflater& state, uint32_t full) {
    state.inflater = libdeflate_alloc_decompressor();
    state.whole = static_cast<uint8_t*>(std::malloc(full ? full : 1));
    state.full = full;
    if (state.inflater && state.whole)
        return true;
    isoUnitInflaterFree(state);
    return false;
}

void isoUnitInflaterFree(IsoUnitInflater& state) {
    libdeflate_free_decompressor(state.inflater);
    std::free(state.whole);
    state = {};
}

int isoDecodeUnit(IsoUnitInflater& state, const IsoUnitShape& shape, const uint8_t* in,
                  uint32_t size, uint8_t* out, uint32_t outSize) {
    if (shape.rest > shape.full || outSize > shape.rest || shape.full > state.full)
        return -1;
    if (shape.coding == IsoUnitCoding::Stored) {
        if (size < shape.rest)
            return -1;
        std::memcpy(out, in, outSize);
        return 0;
    }
    // A stream makes the whole unit: in place when it is asked for, else beside it.
    uint8_t* unit = outSize == shape.full ? out : state.whole;
    int result = shape.coding == IsoUnitCoding::Lz4
                     ? decodeLz4(shape, in, size, unit)
                     : decodeDeflate(state.inflater, shape, in, size, unit);
    if (result == 0 && unit != out)
        std::memcpy(out, unit, outSize);
    return result;
}
