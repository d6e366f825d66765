// The image file library: one record per image file open for reading or created for writing,
// and the iso* functions that open, detect, read, create, store, copy and release images.
// This is the library's public header, with forms.h for the table of storage forms; the other
// headers of this folder are its internals.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

struct PlatformFile;
struct FileIdentity;

// How an image is stored; detection sets at most one container bit, the multi-part scan adds
// IMGF_MULTI. 0 is a plain single file. Each flag is one row of the storage-form table
// (forms.h), which says everything else about the form.
constexpr uint32_t IMGF_Z = 0x01;     // Z V1: name ending in ".Z" plus "%s.table"
constexpr uint32_t IMGF_Z2 = 0x02;    // Z V2: header magic "Z V2"
constexpr uint32_t IMGF_DUMP = 0x04;  // block dump: header magic "BDV2"
constexpr uint32_t IMGF_MULTI = 0x08; // up to eight part files ending I00 to I07
constexpr uint32_t IMGF_BZ2 = 0x10;   // BZ V2: header magic "BZV2"
constexpr uint32_t IMGF_CSO = 0x20;   // CSO: header magic "CISO", raw deflate blocks
constexpr uint32_t IMGF_ZSO = 0x40;   // ZSO: header magic "ZISO", LZ4 blocks
constexpr uint32_t IMGF_CUE = 0x80;   // cue sheet: name ending in ".cue", its BINARY files
constexpr uint32_t IMGF_CHD = 0x100;  // CHD: header magic "MComprHD", hunks of several codecs
constexpr uint32_t IMGF_GZIP = 0x200; // gzip: name ending in ".gz", plus "%s.index"
constexpr uint32_t IMGF_DAX = 0x400;  // DAX: header magic "DAX\0", zlib frames of 8192 bytes
constexpr uint32_t IMGF_CSO2 = 0x800; // CSO version 2: header magic "CISO", deflate or LZ4 blocks

// Content type of an image.
constexpr int32_t IMAGE_NONE = 0;  // not decided: created images, and opened ones while probing
constexpr int32_t IMAGE_CD = 1;    // ISO 9660 volume whose root directory is 2048 bytes long
constexpr int32_t IMAGE_DVD = 2;   // ISO 9660 volume whose root directory has another length
constexpr int32_t IMAGE_AUDIO = 3; // plain image in which no ISO 9660 volume was found

constexpr int ISO_MAX_PARTS = 8;
constexpr int ISO_PATH_SIZE = 256;
// The longest path of an image with a table file: the path followed by ".table" fits the
// library's table-name buffer of 260 bytes.
constexpr size_t ISO_TABLED_PATH_MAX = 253;

// The raw-sector buffer a caller hands to isoReadBlock and isoStoreBlock: room for the largest
// block any geometry places (blockofs + blocksize never passes ISO_MAX_BLOCK_END) and 4 more.
constexpr uint32_t ISO_MAX_BLOCK_END = 2448;
constexpr uint32_t ISO_RAW_BUFFER_SIZE = 2452;

struct IsoForm;

// The public view of an image: what every caller reads. The library sets it at open and create
// (and the geometry in isoSetGeometry); callers only read it. Behind it the library keeps the
// image's files and its form's state, which no caller sees.
struct IsoImage {
    char path[ISO_PATH_SIZE];
    int32_t type;
    uint32_t flags;
    int32_t offset; // byte position of block 0 in the file (every part file); may be negative
    uint32_t blockofs;
    uint32_t blocksize;
    uint32_t blocks;
    const IsoForm* form; // the row of the image's storage form (forms.h)
    int32_t level;       // created images: the encoder's level isoCreate took, 0 the default
};

// Why a call of the library failed: a kind a caller can act on, and a line that says it for a
// person ("block 164270: zlib data is damaged"). The library's console lines are unchanged;
// this is the reason kept beside them.
enum class IsoErrorCode : uint8_t {
    None,
    NoSuchFile,    // the file (or its table, or a part) does not exist
    NotAFile,      // a folder, FIFO, socket or device that is no disk
    CannotOpen,    // exists but does not open: held by another program, or not permitted
    PathTooLong,   // the path (with ".table") does not fit the library's path buffers
    BadHeader,     // a container header or index the form refuses
    TableMismatch, // the table file belongs to another image, or is damaged
    NoVolume,      // a container whose block 16 holds no ISO 9660 volume
    OutOfMemory,   // an index or buffer could not be allocated
    OutOfRange,    // a block past the image's end, or one its table does not hold
    ReadFailed,    // the file gave fewer bytes than the block needs
    Damaged,       // the stored bytes do not decode to the block
    WriteFailed,   // a write came up short
    Refused,       // a geometry, form or order the writer does not take
};
struct IsoError {
    IsoErrorCode code;
    const char* text; // empty for None; valid until the next call on the same image (thread)
};
// The reason the last failing call on `image` failed; isoReadBlock and isoStoreBlock clear it as
// they start, so after one of them it says whether that call failed.
IsoError isoError(const IsoImage* image);
// The reason the last isoOpen or isoCreate of this thread that returned none failed.
IsoError isoLastError();

// How isoOpen opens an image's files: exclusively (the default: no other open of a held image
// succeeds), or, after isoSetSharedReads(true), shared with other shared readers while still
// keeping out every exclusive open and create. Set once, before any image is opened.
void isoSetSharedReads(bool shared);
// Where the parent of a child CHD is looked for when no CHD in the child's folder is it: these
// files, in order (copied; none: in the folder only). Set before images are opened.
void isoSetChdParents(const char* const* paths, int count);
// Opens an existing image and detects how it is stored; none when it cannot be opened.
IsoImage* isoOpen(const char* path);
// Closes every file and frees every buffer of the record, then the record.
void isoRelease(IsoImage* image);
// An image its holder releases by letting go of it: isoRelease when the handle ends or is reset.
struct IsoImageRelease {
    void operator()(IsoImage* image) const { isoRelease(image); }
};
using IsoImageHandle = std::unique_ptr<IsoImage, IsoImageRelease>;
// Reads block `lsn` into `buffer` (ISO_RAW_BUFFER_SIZE bytes), laid out as a raw 2352-byte CD
// sector: the stored bytes at blockofs as stored, zeros around them, and in a CD image the
// sector header's address and mode at bytes 12 to 15 where the stored bytes hold none. 0 or -1.
int isoReadBlock(IsoImage* image, uint32_t lsn, uint8_t* buffer);
// The header the drive gives the host in every CD sector it reads: the address and mode 2 at
// bytes 12 to 15 of the raw sector `buffer` of block `lsn`, over what the stored bytes hold
// there too (a raw block's own header, or the sync of one stored 8 bytes early). None for a
// form that places its own headers.
void isoPlaceDriveHeader(const IsoImage* image, uint32_t lsn, uint8_t* buffer);
// Whether isoReadBlock of `lsn` could leave `bytes` (`count` of them) at byte `at` of the stored
// block, cheaply: false only when that read would fail without touching its buffer or would
// hold other bytes there. A BZ V2 chunk is decompressed only up to those bytes, and not at all
// when it is the one held; every other form answers true. A caller that acts on the bytes reads
// the block in full.
bool isoBlockMayHold(IsoImage* image, uint32_t lsn, uint32_t at, const uint8_t* bytes,
                     uint32_t count);
// Reads the stored bytes (blocksize each) of the `count` blocks from `lsn` on, back to back,
// into `blocks`, as isoReadBlock gives them: a plain single file with one read, other forms
// block by block. 0, or -1 with the first block that did not read in `*failedLsn` and the
// reader's lines logged.
int isoReadBlocks(IsoImage* image, uint32_t lsn, uint32_t count, uint8_t* blocks,
                  uint32_t* failedLsn);
// BCD minutes, seconds and frames of lsn + 150 into msf[0..2].
void lsnToMsfBcd(uint32_t lsn, uint8_t* msf);
// The number of part files of a multi-part image; 1 for any other.
int isoPartCount(const IsoImage* image);
// Reads `size` bytes at byte `position` of the image's file (the first part file of a multi-part
// image has none: 0) into `out`, without moving any position another read depends on, so that
// workers may read one image's file at once. Returns the count that arrived.
uint64_t isoReadAt(const IsoImage* image, uint64_t position, uint8_t* out, uint64_t size);
// Writes `size` bytes at byte `position` of a created plain image's file, without moving any
// position another write depends on, so that workers may write their parts of one image at
// once. Returns the count written.
uint64_t isoWriteAt(IsoImage* image, uint64_t position, const uint8_t* data, uint64_t size);
// The identity of an opened image's (first) file, as the file layer's fileIdentityOf gives it
// when the image was opened: tells the same unchanged file from another behind the same path.
// 0, or -1 when the system could not tell it.
int isoFileIdentity(const IsoImage* image, FileIdentity* identity);
// The table file of an image whose form has one (the row's entryBytes) is named by the image's
// path followed by ISO_TABLE_SUFFIX. isoTableName builds that name in ISO_TABLE_NAME_SIZE bytes;
// false (with nothing useful in `out`) when the path is longer than ISO_TABLED_PATH_MAX.
constexpr char ISO_TABLE_SUFFIX[] = ".table";
constexpr size_t ISO_TABLE_NAME_SIZE = ISO_TABLED_PATH_MAX + sizeof ISO_TABLE_SUFFIX;
bool isoTableName(const char* path, char (&out)[ISO_TABLE_NAME_SIZE]);
// A gzip image's index file is named by its path followed by ISO_INDEX_SUFFIX; a created one is
// written whole under that name followed by ".new" first, then renamed. It goes where its image
// goes: a caller that renames a created image renames the index beside it too.
constexpr char ISO_INDEX_SUFFIX[] = ".index";

// What a created image's form takes beyond its level; forms without such choices ignore it.
// CHD: the codecs, the hunk size and whether the image is a CD or a DVD; CSO and ZSO: the
// block size.
enum class IsoMedia : uint8_t { Auto, Cd, Dvd };
constexpr int ISO_MAX_CODECS = 4;
// The largest block of a CSO or ZSO image that is read or written.
constexpr uint32_t ISO_CISO_LARGEST_BLOCK = 1u << 20;
// The kinds of CD track (an image's track list: tracks.h).
enum class IsoTrackType : uint8_t { Mode1, Mode2, Audio };
// A track of a disc written with its track list (a CD CHD, one track entry each): the blocks of
// the source its file holds, from `firstBlock` on, become `frames` frames of the target, the
// pregap among them when it is stored; the gaps no file holds are counted only.
constexpr int ISO_MAX_WRITE_TRACKS = 99;
struct IsoWriteTrack {
    uint8_t number;
    IsoTrackType type;
    uint32_t sectorSize; // bytes of each sector as its file holds it
    uint32_t firstBlock; // of the source
    uint32_t frames;
    uint32_t pregap;   // blocks before INDEX 01
    bool pregapStored; // the pregap is the first of `frames`, else no file holds it
    uint32_t postgap;  // blocks after the stored ones that no file holds
};
struct IsoWriteOptions {
    uint32_t codecs[ISO_MAX_CODECS] = {}; // in order, each its four characters, the first in
                                          // the top byte ("cdlz"); none: the form's default
    bool uncompressed = false;            // every unit stored as it is
    uint32_t hunkBytes = 0;               // 0: the form's default
    IsoMedia media = IsoMedia::Auto;      // Auto: from sourceType
    int32_t sourceType = IMAGE_NONE;      // the source's content type (IMAGE_CD, IMAGE_DVD)
    // CSO and ZSO: bytes per block, a power of two from 2048 to ISO_CISO_LARGEST_BLOCK; 0: 16384
    // for an image of 2 GiB or more, else 2048.
    uint32_t blockBytes = 0;
    // A disc of tracks (isoWriteTracksOf): the tracks, written frame by frame (isoCopyBlocks,
    // isoReadTrackFrame); none: one track of the source's blocks.
    IsoWriteTrack tracks[ISO_MAX_WRITE_TRACKS] = {};
    int trackCount = 0;
    // CHD: the parent CHD the image is written against (its hunks that the parent holds are
    // taken from it); empty: none.
    char parent[ISO_PATH_SIZE] = {};
};

// Creates a new image for writing (flags: 0 or the flag of a form the table marks writable:
// IMGF_Z2, IMGF_BZ2, IMGF_DUMP, IMGF_CSO, IMGF_CSO2, IMGF_ZSO, IMGF_CHD); none on failure. `level`
// is the encoder's level for a form with levels (from 1 to the row's maxLevel), 0 for the form's
// default; `options` what the form takes besides (none: its defaults).
IsoImage* isoCreate(const char* path, uint32_t flags, int level = 0,
                    const IsoWriteOptions* options = nullptr);
// The options isoCreate took for a created image.
const IsoWriteOptions& isoWriteOptionsOf(const IsoImage* image);
// Whether isoReadBlock and isoReadBlocks serve `image`'s blocks as its form stores them, with
// no CD sector header put in, and a plain raw image's blocks as the file's sectors (a mode 1
// image is otherwise served 8 bytes early; its blocks may then change), and the raw mode 1
// sectors of a disc with a track list as its track holds them (not moved to put the user data
// at byte 24): for a copy into a form that keeps every byte of a raw sector, and a comparison of
// the files' own bytes. Set before the target's geometry is taken from it.
void isoServeStoredHeaders(IsoImage* image, bool stored);
// Sets the geometry and writes the container header. 0 or -1.
int isoSetGeometry(IsoImage* image, uint32_t blockofs, uint32_t blocksize, uint32_t blocks);
// Stores block `lsn`, whose bytes lie in `buffer` from `blockofs` on. 0 or -1.
int isoStoreBlock(IsoImage* image, uint32_t lsn, const uint8_t* buffer);
// Stores the `count` blocks from `lsn` on, whose stored bytes (blocksize each) lie back to back
// in `blocks`: one write for a plain image, block by block through isoStoreBlock for the other
// forms. 0 or -1.
int isoStoreBlocks(IsoImage* image, uint32_t lsn, uint32_t count, const uint8_t* blocks);
// Writes what a created image's form keeps back until its last block is stored. Call it once
// after the last block, before isoRelease, when the image is to be complete. 0 or -1.
int isoFinish(IsoImage* image);
// Writes what the system still holds of a created image's files (the image and its table) out
// to the disk, so that they are complete before they are put in place of another file. 0 or -1.
int isoFlush(IsoImage* image);

// Copying every block of an opened image into a created one whose geometry is set, in block
// order, through isoReadBlock and isoStoreBlock. Each hook is optional: `begin` is called
// before block `lsn` is read; `step` after it is stored, with the blocks done so far and the
// total, and returns true to stop early.
struct IsoCopyHook {
    void (*begin)(void* context, uint32_t lsn);
    bool (*step)(void* context, uint32_t done, uint32_t total);
    void* context;
};
enum class IsoCopyResult { Done, ReadFailed, StoreFailed, Stopped };
// `failedLsn` (when given) receives the block that failed.
IsoCopyResult isoCopyBlocks(IsoImage* source, IsoImage* target, const IsoCopyHook* hook,
                            uint32_t* failedLsn);

// How far an open that reads the whole file has come: the first open of a gzip image of at
// least 64 MiB, which builds the index of its access points. Called on the opening thread with
// `done` of the `total` bytes of the file read: 0 first, now and then, `total` last. Set once,
// before images are opened; none: no progress is told.
using IsoOpenProgress = void (*)(void* context, const char* path, uint64_t done, uint64_t total);
void isoSetOpenProgress(IsoOpenProgress progress, void* context);

// The library's console lines. Each line (or "\r"-ended progress text) is formatted whole and
// handed to the sink at once; the default sink writes it to standard output and flushes. A
// sink may be called from several threads at once when images are used on several threads.
using IsoLogSink = void (*)(void* context, const char* text, size_t length);
// Installs `sink` (none: the default) with its context.
void isoSetLog(IsoLogSink sink, void* context);
void isoLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void isoLogV(const char* format, va_list arguments);
