// Inside the image library: the per-format index loaders, readers and writers that isoOpen,
// isoReadBlock and isoStoreBlock dispatch to, and small helpers they share. Callers outside
// spindle/iso use image.h alone.
#pragma once

#include "spindle/iso/image.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every buffer the record owns (index, dumpLsns, dumpIndex, chunkBuffer) is allocated with
// std::malloc or std::calloc; isoRelease frees each with std::free.

// The largest block a caller's buffer holds: blockofs + blocksize never exceeds it.
constexpr uint32_t ISO_MAX_RAW_BYTES = 2448;

// Whether a geometry fits the callers' raw-sector buffers: a non-empty block that ends by
// byte ISO_MAX_RAW_BYTES. Detection refuses container headers and isoSetGeometry refuses
// geometries that do not.
inline bool isoGeometryFits(uint32_t blockofs, uint32_t blocksize) {
    return blocksize != 0 && uint64_t(blockofs) + blocksize <= ISO_MAX_RAW_BYTES;
}

// Detection and the volume check (open.cpp), used by isoOpen.
int isoDetectFormat(IsoImage* image);
int isoCheckVolume(IsoImage* image);

// Z V1 (z.cpp): read only.
int isoLoadZTable(IsoImage* image);
int _isoReadBlockZ(IsoImage* image, uint32_t lsn, uint8_t* buffer);

// Z V2 (z2.cpp).
int isoLoadZ2Table(IsoImage* image);
int _isoReadBlockZ2(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int _isoStoreBlockZ2(IsoImage* image, const uint8_t* buffer);

// BZ V2 (bz2.cpp).
int isoLoadBZ2Table(IsoImage* image);
int _isoReadBlockBZ2(IsoImage* image, uint32_t lsn, uint8_t* buffer);
// isoBlockMayHold of a BZ V2 image: the chunk is decompressed only up to the bytes asked about.
bool _isoBlockMayHoldBZ2(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                         uint32_t count);
int _isoStoreBlockBZ2(IsoImage* image, uint32_t lsn, const uint8_t* buffer);

// Block dump (dump.cpp).
int isoLoadDumpIndex(IsoImage* image);
int _isoReadBlockDump(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int _isoStoreBlockDump(IsoImage* image, uint32_t lsn, const uint8_t* buffer);

// Plain and multi-part (read.cpp, create.cpp).
int _isoReadBlockPlain(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int _isoReadBlockMulti(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int _isoStoreBlockPlain(IsoImage* image, uint32_t lsn, const uint8_t* buffer);

// The table file's name, the image path followed by ".table", into `out` of `size` bytes.
// Returns false, writing nothing useful, when it does not fit.
inline bool isoTableName(const char* path, char* out, size_t size) {
    size_t length = std::strlen(path);
    constexpr char suffix[] = ".table";
    if (length + sizeof suffix > size)
        return false;
    std::memcpy(out, path, length);
    std::memcpy(out + length, suffix, sizeof suffix);
    return true;
}

inline uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t readLe16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

inline void writeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Container buffers: a compressed block or chunk is read into, and produced into, a buffer of
// this many bytes; a table entry larger than it is refused.
constexpr uint32_t ISO_Z_BUFFER_SIZE = 4708;    // Z V1
constexpr uint32_t ISO_Z2_BUFFER_SIZE = 16384;  // Z V2
constexpr uint32_t ISO_BZ2_BUFFER_SIZE = 65536; // BZ V2
constexpr uint32_t ISO_BZ2_CHUNK_BLOCKS = 16;

// The Z V2 and BZ V2 writers in two steps, so that a caller may encode blocks or chunks on
// several threads and append them in order on one, with the same bytes as isoStoreBlock.
// Encoding touches nothing but its arguments (state from codecDeflaterCreate or
// codecBzip2Create, spindle/iso/codec.h; one per thread). Appending writes the table entry,
// then the data, at the present ends of the image's table and image files.
struct CodecDeflater;
struct CodecBzip2;

// Compresses the `size` bytes of one block into `out`, which has room for ISO_Z2_BUFFER_SIZE
// bytes; the compressed length goes to `*outSize`. Returns zlib's result code, 0 on success.
int isoEncodeZ2Block(CodecDeflater* deflater, const uint8_t* block, uint32_t size, uint8_t* out,
                     uint32_t* outSize);
// Appends one compressed block. 0, or -1 when a write falls short.
int isoAppendZ2Block(IsoImage* image, const uint8_t* data, uint32_t size);

// Compresses the `size` bytes of one chunk (up to 16 blocks) into `out`, which has room for
// ISO_BZ2_BUFFER_SIZE bytes. Returns libbzip2's result code, 0 on success.
int isoEncodeBZ2Chunk(CodecBzip2* bzip2, const uint8_t* chunk, uint32_t size, uint8_t* out,
                      uint32_t* outSize);
// Appends one compressed chunk. 0, or -1 when a write falls short.
int isoAppendBZ2Chunk(IsoImage* image, const uint8_t* data, uint32_t size);
