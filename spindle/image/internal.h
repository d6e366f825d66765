// Internals of the image library, shared by its sources: the helpers of detection, the
// container header, the table files and the little-endian fields. Callers outside spindle/image
// use image.h and forms.h only; this header is not for them.
#pragma once

#include "platform/file.h"
#include "spindle/image/forms.h"
#include "spindle/image/image.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The room a record keeps for a failure's reason: two paths and the words around them.
constexpr size_t ISO_ERROR_TEXT_SIZE = 600;

// A failure's console line, formatted where the failure is seen and printed by isoFail.
constexpr size_t ISO_LINE_SIZE = 1024; // longer than any line the library prints
struct IsoLine {
    char text[ISO_LINE_SIZE];
};

// The reason of a failure: its kind and the line that says it for a person. A record keeps one
// (cut to ISO_ERROR_TEXT_SIZE); a reason that stands alone, where no record holds it yet (the
// CHD reader's, and its parent's, which the child's line quotes), keeps the whole line.
struct IsoReason {
    IsoErrorCode code = IsoErrorCode::None;
    char text[ISO_LINE_SIZE] = {};
};

// The unit engine's state of one image (units.cpp): made on its first read or store, freed with
// the record.
struct IsoUnitEngine;
struct IsoUnitEngineFree {
    void operator()(IsoUnitEngine* engine) const;
};

// The record behind the public view: the image's files, its form's state and the reason of
// its last failure. isoOpen and isoCreate make it with new; isoRelease closes its files, hands
// the state to the row's release and deletes it.
struct IsoRecord : IsoImage {
    PlatformFile* file = nullptr;
    PlatformFile* tableFile = nullptr; // created images of a form with a table file
    void* state = nullptr;             // the form's, made by its open or begin
    IsoReason reason;                  // of the last failing call on the image (isoFail)
    // The first file's identity, taken when an image is opened (a multi-part image closes that
    // file and keeps its parts in its state).
    FileIdentity identity = {};
    bool identified = false;
    IsoWriteOptions writeOptions = {};                       // created images: what isoCreate took
    bool storedHeaders = false;                              // isoServeStoredHeaders
    std::unique_ptr<IsoUnitEngine, IsoUnitEngineFree> units; // the unit engine's
};

inline IsoRecord& isoRecordOf(IsoImage* image) {
    return *static_cast<IsoRecord*>(image);
}
inline const IsoRecord& isoRecordOf(const IsoImage* image) {
    return *static_cast<const IsoRecord*>(image);
}
inline PlatformFile* isoFileOf(const IsoImage* image) {
    return isoRecordOf(image).file;
}
// The form's state, as the form made it.
template <class State>
State* isoStateOf(const IsoImage* image) {
    return static_cast<State*>(isoRecordOf(image).state);
}
// A new record (zeros, no files), or none when memory runs out.
IsoRecord* isoRecordNew();
// Releases the record's form state (its row's release) and leaves none.
void isoReleaseState(IsoImage* image);

// A form's encoder and decoder handles are its own objects under the distinct opaque types.
template <class T>
IsoEncoder* isoAsEncoder(T* state) {
    return reinterpret_cast<IsoEncoder*>(state);
}
template <class T>
T* isoEncoderState(IsoEncoder* encoder) {
    return reinterpret_cast<T*>(encoder);
}
template <class T>
IsoDecoder* isoAsDecoder(T* state) {
    return reinterpret_cast<IsoDecoder*>(state);
}
template <class T>
T* isoDecoderState(IsoDecoder* decoder) {
    return reinterpret_cast<T*>(decoder);
}

// The decoder of a form whose unit is one zlib stream that must give the whole unit (Z V1's
// sector, Z V2's block): a reused inflater; a stream that fails, or gives less than the unit,
// is Z_DATA_ERROR or zlib's own code (codec_zlib.cpp).
IsoDecoder* isoZlibDecoderCreate(const IsoImage* image);
void isoZlibDecoderDestroy(IsoDecoder* state);
int isoZlibDecode(IsoDecoder* state, uint32_t unit, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t outSize);

// The unit engine (units.cpp), the `read` and `store` of every form stored in units: a block
// of its unit, which is located, read, decoded and held (a block of the held unit costs a
// copy); a block gathered into its unit, which is encoded and appended once whole or last.
int isoUnitRead(IsoImage* image, uint32_t lsn, uint8_t* buffer);
int isoUnitStore(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
// The decoded bytes of unit `unit` when the engine holds it, else none; and which unit it holds
// (-1 for none).
const uint8_t* isoUnitHeld(const IsoImage* image, uint32_t unit);
int64_t isoUnitHeldIndex(const IsoImage* image);
// The decoded bytes of unit `unit` (`bytes` of them), loaded unless the engine holds it, for a
// form that finds a block's unit and its place in it itself (a CHD disc of several tracks, whose
// blocks do not divide into its hunks evenly). None when it does not load, told by the row as a
// read of block `lsn`.
const uint8_t* isoUnitLoad(IsoImage* image, uint32_t unit, uint32_t bytes, uint32_t lsn);
// Frees the engine's state of the image (a new geometry starts afresh).
void isoUnitsRelease(IsoImage* image);

// The text of the calling thread's last console line (log.cpp), its line end included; "" when
// it has logged none since isoForgetLastLogLine. Only the CHD writer's parent still reads it.
const char* isoLastLogLine();
void isoForgetLastLogLine();
// Hands a whole console line (or several, formatted at once) to the sink as one text.
void isoLogText(const char* text, size_t length);

IsoLine isoLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The one way a failure is told (error.cpp): each call records `code` and the formatted reason
// on the image's record and prints the failure's console line, `line`, when it has one. The
// form without one prints nothing: for a failure whose console line another call has printed,
// or that has none. isoFailAloud records into a reason that stands alone and prints that
// reason itself, followed by a line end, as the line.
void isoFail(const IsoImage* image, IsoErrorCode code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void isoFail(const IsoImage* image, IsoErrorCode code, const IsoLine& line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void isoFailAloud(IsoReason* reason, IsoErrorCode code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Records why the file `path` of the image did not open, from what the path names, and prints
// "Error loading `path`" first when `aloud`.
void isoFailOpen(const IsoImage* image, const char* path, bool aloud = false);
// Keeps `image`'s reason as this thread's last open or create failure.
void isoKeepLastError(const IsoImage* image);
// Sets this thread's last open or create failure directly (no record to keep it on).
void isoSetLastError(IsoErrorCode code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The system's reason for the file call of this thread that failed last (fileLastError), as a
// line ("No space left on device"); none when the system gave none. Valid until the thread's
// next call of it or of isoWriteOutcome.
const char* isoSystemReason();
// How a write that has just failed ended, for its reason: "failed: " and the system's reason, or
// "came up short" when the system gave none ("block 7: the write %s"). Valid as above.
const char* isoWriteOutcome();

// Whether a geometry fits the callers' raw-sector buffers: a non-empty block that ends by
// byte ISO_MAX_BLOCK_END. Detection refuses container headers and isoSetGeometry refuses
// geometries that do not.
inline bool isoGeometryFits(uint32_t blockofs, uint32_t blocksize) {
    return blocksize != 0 && uint64_t(blockofs) + blocksize <= ISO_MAX_BLOCK_END;
}

// The volume check (open.cpp): 1 when block 16 holds an ISO 9660 volume descriptor (and `type`
// is set from it), 0 when it holds another block, -1 when it cannot be read.
int isoCheckVolume(IsoImage* image);

// Plain geometries, in probing order: user data, raw sectors with and without sync and header,
// raw sectors with sub-channel data; then behind a 150-block file header; then every block
// starting 8 bytes early. Each row puts the user data's first byte at raw-sector byte 24. A
// plain file is probed with them, and so are the expanded bytes of a gzip image.
struct IsoProbeRow {
    uint32_t blocksize;
    int32_t offset;
    uint32_t blockofs;
};
inline constexpr IsoProbeRow isoProbeRows[] = {
    {2048, 0, 24},     {2336, 0, 16},     {2352, 0, 0},   {2448, 0, 0},  {2048, 307200, 24},
    {2352, 307200, 0}, {2448, 307200, 0}, {2048, -8, 24}, {2352, -8, 0}, {2448, -8, 0},
};

// The 16-byte container header of Z V2, BZ V2 and block dumps (container.cpp): the magic, then
// blocksize, blocks and blockofs. Reading it refuses, with a console line, a geometry that does
// not fit the raw-sector buffers. Writing it puts the row's magic and the record's geometry at
// the start of the image file.
constexpr uint32_t ISO_CONTAINER_HEADER_SIZE = 16;
int isoReadContainerHeader(IsoImage* image, const uint8_t* header);
int isoWriteContainerHeader(IsoImage* image);

// The read-ahead window of the unit engine (readahead.cpp), for forms whose units lie back to
// back (Z V2, CSO, ZSO):
// the compressed bytes of the blocks after the one read last, taken along in the same file read
// when reading runs in order, and served from memory.
constexpr uint32_t ISO_READ_AHEAD_BYTES = 65536;
struct IsoReadAhead {
    uint8_t* bytes; // ISO_READ_AHEAD_BYTES, made at load
    uint64_t start; // file position of bytes[0]
    uint32_t length;
    uint32_t lastLsn; // the block read last, to recognise reading in order
    bool lastValid;
};
// Makes the window's buffer at open; 0 or -1. isoReadAheadFree frees it.
int isoReadAheadMake(IsoReadAhead& window);
void isoReadAheadFree(IsoReadAhead& window);
// The `want` bytes at `position` of the image file, of which at least `need` must arrive, for
// block `lsn`; a read that follows the block read before takes up to ISO_READ_AHEAD_BYTES along,
// but not past `end`. None when they do not arrive.
const uint8_t* isoReadAhead(const IsoImage* image, IsoReadAhead& window, uint32_t lsn,
                            uint64_t position, uint32_t want, uint32_t need, uint64_t end);

// Table files (table.cpp); their name is isoTableName's (image.h).
// Whether an image path leaves room for its table name; prints "Error loading %s\n" with the
// path when it does not.
bool isoTableNameFits(const IsoImage* image);
// Reads `size` bytes at `position` of `file` into `out`, in pieces that fit one read call,
// without moving the file's position. Returns the count that arrived.
uint64_t isoReadFully(PlatformFile* file, uint64_t position, uint8_t* out, uint64_t size);
// Opens the table file of the image for reading and sets `*length` to its length. Prints "Error
// loading %s\n" with the table name when it does not open; none then.
PlatformFile* isoOpenTable(const IsoImage* image, uint64_t* length);
// Appends one encoded block or chunk of a created Z V2 or BZ V2 image: its size as a 4-byte
// table entry first, then its bytes to the image file. -1 when either write falls short (the
// data write prints "error writing block!!\n"; the table then already holds the entry).
int isoAppendTableEntry(IsoImage* image, const uint8_t* data, uint32_t size);
// The same for `count` units at once, their bytes back to back in `data`: every table entry,
// then every unit's bytes, in as few writes as fit.
int isoAppendTableEntries(IsoImage* image, const uint8_t* data, const uint32_t* sizes,
                          uint32_t count);

// An index read from a file in windows, of which only the windows that hold a byte other than
// zero are kept: the holes of a sparse file, which read as zeros, take no memory, so what an
// index takes follows the bytes the file holds on disk and not its length. A file that is not
// sparse (its allocated bytes reach its length: a cheap check) is read in one piece as it is.
struct IsoHeldRun {
    uint64_t start, length, room; // bytes of the index; room: allocated for the run
    uint8_t* bytes;
};
struct IsoHeldIndex {
    IsoHeldRun* runs; // in order of start, none overlapping
    size_t count, room;
    uint64_t held; // bytes kept in memory
};
// Reads `length` bytes at `position` of `file` into `index`, in windows of `window` bytes
// counted from `position` (a multiple of the entry size, so that no entry spans two). Returns
// the bytes that arrived (up to the first read that falls short; holes count as read), or -1
// when memory ran out (nothing kept).
int64_t isoLoadHeld(PlatformFile* file, uint64_t position, uint64_t length, uint32_t window,
                    IsoHeldIndex* index);
// The bytes at `offset` of the index (up to the end of its window), or none when they lie in a
// window that was not kept: bytes that read as zeros.
const uint8_t* isoHeldAt(const IsoHeldIndex& index, uint64_t offset);
void isoHeldFree(IsoHeldIndex& index);

// The index of a Z V2 or BZ V2 image, in the form's state: uint64_t words, word 0 the number
// of entries loaded, then one more position than entries, so that entry n lies from word n + 1
// to word n + 2. Positions are 64-bit: a container may pass 4 GiB.
// Builds it from the table file of the image: at most `entries` 4-byte sizes, the first entry
// at byte 16. Every entry must be at least `minimumEntry` bytes (the shortest stream of the
// form's codec), and the whole table must end where the image file ends, as the writer leaves
// every image, complete or stopped; anything else is a table of another image (or damaged) and
// is refused with "table does not match %s\n". A table read that falls short keeps the entries
// that arrived. Sets `*index` (std::malloc'd words) and returns 0; -1 with no index on failure.
int isoLoadSizeIndex(IsoImage* image, uint32_t entries, uint32_t minimumEntry, uint64_t** index);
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

// Raw-sector layout of the forms whose blocks carry their own headers (a track list's blocks):
// the sync field and header of a data sector of `mode` (1 or 2) at block `lsn`, and a mode 1
// sector's user data moved from byte 16 to byte 24, where every reader of a block takes it (the
// 8 bytes between cleared, the last 8 bytes of its error-correction field falling off the end).
void isoWriteSyncAndHeader(uint32_t lsn, uint8_t mode, uint8_t* sector);
void isoMoveMode1UserData(uint8_t* sector);
