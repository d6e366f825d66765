// The image file library: one record per image file open for reading or created for writing,
// and the iso* functions that open, detect, read, create, store and release images.
#pragma once

#include <cstdint>

struct PlatformFile;

// How an image is stored; detection sets at most one container bit, the multi-part scan adds
// IMGF_MULTI. 0 is a plain single file.
constexpr uint32_t IMGF_Z = 0x01;     // Z V1: name ending in ".Z" plus "%s.table"
constexpr uint32_t IMGF_Z2 = 0x02;    // Z V2: header magic "Z V2"
constexpr uint32_t IMGF_DUMP = 0x04;  // block dump: header magic "BDV2"
constexpr uint32_t IMGF_MULTI = 0x08; // up to eight part files ending I00 to I07
constexpr uint32_t IMGF_BZ2 = 0x10;   // BZ V2: header magic "BZV2"

// Content type of an image.
constexpr int32_t IMAGE_NONE = 0;  // not decided: created images, and opened ones while probing
constexpr int32_t IMAGE_CD = 1;    // ISO 9660 volume whose root directory is 2048 bytes long
constexpr int32_t IMAGE_DVD = 2;   // ISO 9660 volume whose root directory has another length
constexpr int32_t IMAGE_AUDIO = 3; // plain image in which no ISO 9660 volume was found

constexpr int ISO_MAX_PARTS = 8;
constexpr int ISO_PATH_SIZE = 256;

struct IsoPart {
    uint32_t firstLsn;
    uint32_t lastLsn; // inclusive
    PlatformFile* file;
};

struct IsoImage {
    char path[ISO_PATH_SIZE];
    int32_t type;
    uint32_t flags;
    int32_t offset; // byte position of block 0 in the file (every part file); may be negative
    uint32_t blockofs;
    uint32_t blocksize;
    uint32_t blocks;
    PlatformFile* file;
    PlatformFile* tableFile;
    void* index;        // block or chunk index of Z V1, Z V2 and BZ V2 images
    uint32_t* dumpLsns; // LSNs of a block dump's records, in file order
    int32_t dumpCount;
    IsoPart parts[ISO_MAX_PARTS];
    int32_t chunkLsn;     // BZ V2: chunk held in chunkBuffer, -1 for none
    uint8_t* chunkBuffer; // BZ V2: 16 * blocksize bytes
    // Block dump: open-addressed table of (LSN, first record) built at load, so a read finds
    // its record in constant time. Each slot is record + 1 in the high half and the LSN in the
    // low half, 0 for an empty slot; dumpIndexMask + 1 slots.
    uint64_t* dumpIndex;
    uint32_t dumpIndexMask;
    // Block dump being written: set once a record written in part could not be cut back; the
    // dump then takes no more records.
    int32_t dumpStopped;
};

// Opens an existing image and detects how it is stored; none when it cannot be opened.
IsoImage* isoOpen(const char* path);
// Closes every file and frees every buffer of the record, then the record.
void isoRelease(IsoImage* image);
// Reads block `lsn` into `buffer`, laid out as a raw 2352-byte CD sector. 0 or -1.
int isoReadBlock(IsoImage* image, uint32_t lsn, uint8_t* buffer);
// Whether isoReadBlock of `lsn` could leave `bytes` (`count` of them) at byte `at` of the stored
// block, cheaply: false only when that read would fail without touching its buffer or would
// hold other bytes there. A BZ V2 chunk is decompressed only up to those bytes, and not at all
// when it is the one held; every other form answers true. A caller that acts on the bytes reads
// the block in full.
bool isoBlockMayHold(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                     uint32_t count);
// BCD minutes, seconds and frames of lsn + 150 into msf[0..2].
void lsnToMsfBcd(uint32_t lsn, uint8_t* msf);

// Creates a new image for writing (flags: 0, IMGF_Z2, IMGF_BZ2 or IMGF_DUMP); none on failure.
IsoImage* isoCreate(const char* path, uint32_t flags);
// Sets the geometry and writes the container header. 0 or -1.
int isoSetGeometry(IsoImage* image, uint32_t blockofs, uint32_t blocksize, uint32_t blocks);
// Stores block `lsn`, whose bytes lie in `buffer` from `blockofs` on. 0 or -1.
int isoStoreBlock(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
