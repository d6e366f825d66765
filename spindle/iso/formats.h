// Inside the image library: the per-format index loaders, readers and writers that isoOpen,
// isoReadBlock and isoStoreBlock dispatch to, and small helpers they share. Callers outside
// spindle/iso use image.h alone.
#pragma once

#include "spindle/iso/image.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

inline uint16_t readLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

inline void writeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
