// Internals of the image library, shared by its sources: the helpers of detection, the
// container header, the table files and the little-endian fields. Callers outside spindle/iso
// use image.h and forms.h only; this header is not for them.
#pragma once

#include "spindle/iso/image.h"

#include <cstddef>
#include <cstdint>

// Every buffer the record owns (index, dumpIndex, chunkBuffer, readAhead.bytes) is allocated
// with std::malloc or std::calloc; isoRelease frees each with std::free.

// Whether a geometry fits the callers' raw-sector buffers: a non-empty block that ends by
// byte ISO_MAX_BLOCK_END. Detection refuses container headers and isoSetGeometry refuses
// geometries that do not.
inline bool isoGeometryFits(uint32_t blockofs, uint32_t blocksize) {
    return blocksize != 0 && uint64_t(blockofs) + blocksize <= ISO_MAX_BLOCK_END;
}

// The volume check (open.cpp): 1 when block 16 holds an ISO 9660 volume descriptor (and `type`
// is set from it), 0 when it holds another block, -1 when it cannot be read.
int isoCheckVolume(IsoImage* image);

// The 16-byte container header of Z V2, BZ V2 and block dumps (container.cpp): the magic, then
// blocksize, blocks and blockofs. Reading it refuses, with a console line, a geometry that does
// not fit the raw-sector buffers. Writing it puts the row's magic and the record's geometry at
// the start of the image file.
constexpr uint32_t ISO_CONTAINER_HEADER_SIZE = 16;
int isoReadContainerHeader(IsoImage* image, const uint8_t* header);
int isoWriteContainerHeader(IsoImage* image);

// The read-ahead window of Z V2, CSO and ZSO images (readahead.cpp). Make it at open; 0 or -1.
constexpr uint32_t ISO_READ_AHEAD_BYTES = 65536;
int isoReadAheadMake(IsoImage* image);
// The `want` bytes at `position` of the image file, of which at least `need` must arrive, for
// block `lsn`; a read that follows the block read before takes up to ISO_READ_AHEAD_BYTES along,
// but not past `end`. None when they do not arrive.
const uint8_t* isoReadAhead(IsoImage* image, uint32_t lsn, uint64_t position, uint32_t want,
                            uint32_t need, uint64_t end);

// Table files (table.cpp). The name is the image path followed by ".table", built in
// ISO_TABLE_NAME_SIZE bytes; false (with nothing useful in `out`) when it does not fit.
constexpr size_t ISO_TABLE_NAME_SIZE = ISO_TABLED_PATH_MAX + sizeof ".table";
bool isoTableName(const char* path, char (&out)[ISO_TABLE_NAME_SIZE]);
// Whether an image path leaves room for its table name; prints "Error loading %s\n" with the
// path when it does not.
bool isoTableNameFits(const char* path);
// Reads `size` bytes from the present position into `out`, in pieces that fit one read call.
// Returns the count that arrived.
uint64_t isoReadFully(PlatformFile* file, uint8_t* out, uint64_t size);
// Opens the table file of `path` for reading and sets `*length` to its length. Prints "Error
// loading %s\n" with the table name when it does not open; none then.
PlatformFile* isoOpenTable(const char* path, uint64_t* length);
// Appends one encoded block or chunk of a created Z V2 or BZ V2 image: its size as a 4-byte
// table entry first, then its bytes to the image file. -1 when either write falls short (the
// data write prints "error writing block!!\n"; the table then already holds the entry).
int isoAppendTableEntry(IsoImage* image, const uint8_t* data, uint32_t size);
// The same for `count` units at once, their bytes back to back in `data`: every table entry,
// then every unit's bytes, in as few writes as fit.
int isoAppendTableEntries(IsoImage* image, const uint8_t* data, const uint32_t* sizes,
                          uint32_t count);

// The index of a Z V2 or BZ V2 image, in `IsoImage::index`: uint64_t words, word 0 the number
// of entries loaded, then one more position than entries, so that entry n lies from word n + 1
// to word n + 2. Positions are 64-bit: a container may pass 4 GiB.
// Builds it from the table file of the image: at most `entries` 4-byte sizes, the first entry
// at byte 16. Every entry must be at least `minimumEntry` bytes (the shortest stream of the
// form's codec), and the whole table must end where the image file ends, as the writer leaves
// every image, complete or stopped; anything else is a table of another image (or damaged) and
// is refused with "table does not match %s\n". A table read that falls short keeps the entries
// that arrived. -1 with no index on failure.
int isoLoadSizeIndex(IsoImage* image, uint32_t entries, uint32_t minimumEntry);
inline uint32_t isoIndexCount(const void* index) {
    return uint32_t(static_cast<const uint64_t*>(index)[0]);
}
inline uint64_t isoIndexPosition(const void* index, uint32_t entry) {
    return static_cast<const uint64_t*>(index)[entry + 1];
}
inline uint64_t isoIndexSize(const void* index, uint32_t entry) {
    const uint64_t* words = static_cast<const uint64_t*>(index);
    return words[entry + 2] - words[entry + 1];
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
// CSO and ZSO: room for one encoded 2048-byte block, above both codecs' bound for it.
constexpr uint32_t ISO_CISO_UNIT_ROOM = 2048 + 256;

// Opens a file the library reads (an image, its table, a part file) as isoSetSharedReads chose:
// exclusively, or shared with other readers.
PlatformFile* isoOpenFileRead(const char* path);

// The length of an open file, or -1 when it cannot be learnt (open.cpp).
int64_t isoFileLength(PlatformFile* file);
// Blocks of `blocksize` bytes from `offset` to `length`; a trailing partial block is not
// counted. The count is kept to 32 bits. A file shorter than `offset` holds no block.
uint32_t isoCountBlocks(int64_t length, int32_t offset, uint32_t blocksize);
// Whether the first `length` characters of `text` end in `suffix`.
bool isoEndsWith(const char* text, size_t length, const char* suffix);

// Frees a CHD image's state in `index` (chd_form.cpp); nothing for other forms.
void isoReleaseChd(IsoImage* image);

// isoBlockMayHold of a BZ V2 image (bz2.cpp): the chunk is decompressed only up to the bytes
// asked about.
bool _isoBlockMayHoldBZ2(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                         uint32_t count);
