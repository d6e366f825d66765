// CHD images (compressed hunks of data, version 5): the container's reader behind a small
// interface of its own, which the storage-form row adapts. Internal to the image library.
//
// A CHD holds `logicalbytes` of data cut into hunks of `hunkbytes`, each hunk compressed by one
// of up to four codecs, stored as is, a copy of another hunk, or taken from a parent CHD. What
// the drive serves of it: a DVD or raw CHD as 2048-byte sectors; a CD CHD of one track as the
// frames of that track, in the geometry of its type; a CD of several tracks as its disc, every
// block a raw sector, with the track list of its metadata.
#pragma once

#include "spindle/image/tracks.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

struct PlatformFile;
struct IsoCheckHooks;
struct IsoImage;
enum class IsoCheckResult : uint8_t;
struct ChdState;
struct ChdDecoder;
struct IsoReason;

// Opens the CHD in `file` (read from, never closed here; its parent, when it has one, is
// looked for by its SHA-1 among the *.chd files of the folder of `path`, then among the files
// named by isoSetChdParents). Returns none when it is refused, with why told (isoFailAloud: the
// console line, and the reason kept in `refusal` when one is given; none where nothing was
// read to tell it by, as when memory runs out).
ChdState* chdOpen(PlatformFile* file, const char* path, IsoReason* refusal = nullptr);
// Frees the state, its parent's and the parent's file. None is ignored.
void chdRelease(ChdState* state);
// Opens the CHD at `path` as a parent to write a child against: its header and map, and its
// own parent (none of what it serves). Returns none when it is refused, with why told as by
// chdOpen.
ChdState* chdOpenParent(const char* path, IsoReason* refusal = nullptr);
// A parent's units: their bytes, and how many its hunks hold (its logical data and the rest of
// its last hunk, where a child's hunk may reach).
uint32_t chdUnitBytes(const ChdState* state);
uint64_t chdHeldUnits(const ChdState* state);
// `size` bytes of the state's hunks from byte `position` (within chdHeldUnits). 0, or -1 with a
// console line.
int chdReadHeld(ChdState* state, uint64_t position, uint32_t size, uint8_t* out);
// The header's sha1 (20 bytes).
const uint8_t* chdSha1(const ChdState* state);

// The state behind an image record of the CHD form; none for any other (chd_form.cpp).
const ChdState* chdStateOf(const IsoImage* image);

// The geometry of what is served: blocksize bytes of each block, placed at blockofs in the
// raw-sector buffer.
struct ChdGeometry {
    uint32_t blockofs;
    uint32_t blocksize;
    uint32_t blocks;
};
ChdGeometry chdGeometry(const ChdState* state);

// Reads the stored bytes of block `lsn` (blocksize of them) into `out`, through the state's
// hunk cache. 0, or -1 with a console line.
int chdReadBlock(ChdState* state, uint32_t lsn, uint8_t* out);

// A CD of several tracks: its tracks (empty for every other CHD), block `lsn` laid out as a raw
// 2352-byte sector as a cue sheet's blocks are (user data at byte 24, audio samples
// little-endian, gaps the CHD does not hold as zero sectors of their track's type; 0, or -1
// with a console line), and where a block lies in the track list. With `stored`, a raw mode 1
// sector stays as the track holds it, its user data at byte 16.
std::span<const IsoTrack> chdTracks(const ChdState* state);
int chdReadSector(ChdState* state, uint32_t lsn, uint8_t* sector, bool stored = false);
// Block `lsn` as the track's .bin holds it: the track's sector bytes (audio little-endian);
// their count, 0 for a gap the CHD does not hold, or -1 with a console line.
int chdReadTrackSector(ChdState* state, uint32_t lsn, uint8_t* out);
bool chdTrackAt(const ChdState* state, uint32_t lsn, IsoTrackPosition* position);
// Where block `lsn` of a disc of several tracks lies: its track (from 0), and unless it is a gap
// the CHD does not hold, the hunk and the byte of it where its frame starts. False past the last
// block, and for every other CHD.
struct ChdDiscPlace {
    uint32_t track;
    bool held;
    uint32_t hunk;
    uint32_t at;
};
bool chdDiscPlace(const ChdState* state, uint32_t lsn, ChdDiscPlace* place);
// Block `lsn` of that track laid out as chdReadSector lays it, from its frame (none for a gap).
void chdLaySector(const ChdState* state, uint32_t lsn, uint32_t track, const uint8_t* frame,
                  uint8_t* sector, bool stored);
// A CD of one track: the track as its dump set's sheet gives it (isoSoleTrack); false for every
// other CHD. chdReadTrackSector reads its served blocks.
bool chdSoleTrack(const ChdState* state, IsoSoleTrack* sole);

// Reading in units, one unit = one hunk's blocks. The blocks of a unit (0 when the served
// blocks do not start at a hunk's start, which a later track of a CD may not, and for a disc of
// several tracks, whose blocks do not divide into its hunks evenly: the tool then reads the
// image block by block).
uint32_t chdUnitBlocks(const ChdState* state);
// Where unit `unit`'s bytes lie in the CHD's own file: a hunk stored in it, or for a copy the
// hunk it copies. Size 0 for a hunk that takes no bytes of the file (from the parent, zeros).
// -1 for a unit the map does not hold. For a disc of several tracks, which its row reads through
// the unit engine a hunk at a time, unit n is hunk n, decoded whole (its frames as stored).
int chdUnitSpan(const ChdState* state, uint32_t unit, uint64_t* position, uint32_t* size);
// The lines of the reader's own path for a block past the last, and for unit `unit` whose
// stored bytes did not arrive.
void chdTellPast(const ChdState* state, uint32_t lsn);
void chdTellUnread(const ChdState* state, uint32_t unit);
// A decoder of one thread for an opened state, which it only reads (a hunk from the parent is
// read from the parent's file under the parent's lock).
ChdDecoder* chdDecoderCreate(const ChdState* state);
void chdDecoderDestroy(ChdDecoder* decoder);
// Decodes unit `unit` from the `size` bytes that chdUnitSpan placed, into the unit's blocks'
// stored bytes (outSize of them, the last unit's may be fewer; a disc's hunk: its hunkbytes as
// stored). 0, or -1.
int chdDecodeUnit(ChdDecoder* decoder, uint32_t unit, const uint8_t* in, uint32_t size,
                  uint8_t* out, uint32_t outSize);

// The facts `info` shows: hunk and unit sizes, codecs, tracks and the SHA-1s, as (name, value)
// pairs.
void chdDetails(const ChdState* state,
                void (*sink)(void* context, const char* name, const char* value), void* context);

// The bytes the state's map takes in memory: never more than a few dozen for each byte of the
// map in the file, however many hunks it stands for (tests).
size_t chdMapBytes(const ChdState* state);

// Frames whose sync and ECC the CD codecs rebuilt since the state was opened (tests).
uint64_t chdRebuiltFrames(const ChdState* state);

// ---- Codecs (chd_codecs.cpp) ----

constexpr uint32_t chdTag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
           uint32_t(uint8_t(d));
}
constexpr uint32_t CHD_CODEC_ZLIB = chdTag('z', 'l', 'i', 'b');
constexpr uint32_t CHD_CODEC_LZMA = chdTag('l', 'z', 'm', 'a');
constexpr uint32_t CHD_CODEC_HUFF = chdTag('h', 'u', 'f', 'f');
constexpr uint32_t CHD_CODEC_FLAC = chdTag('f', 'l', 'a', 'c');
constexpr uint32_t CHD_CODEC_ZSTD = chdTag('z', 's', 't', 'd');
constexpr uint32_t CHD_CODEC_CDZL = chdTag('c', 'd', 'z', 'l');
constexpr uint32_t CHD_CODEC_CDLZ = chdTag('c', 'd', 'l', 'z');
constexpr uint32_t CHD_CODEC_CDFL = chdTag('c', 'd', 'f', 'l');
constexpr uint32_t CHD_CODEC_CDZS = chdTag('c', 'd', 'z', 's');

// The version 5 header's bytes, and the head of a metadata entry before its payload.
constexpr uint32_t CHD_HEADER_BYTES = 124;
constexpr uint32_t CHD_META_HEAD_BYTES = 16;

// A metadata entry's flag: its payload counts in the file's sha1.
constexpr uint8_t CHD_META_CHECKSUMMED = 0x01;

// An entry of the metadata chain: its number in the chain, where its head lies, its tag and
// flags, and its payload's length (the payload follows the head).
struct ChdMetaEntry {
    uint64_t index;
    uint64_t at;
    uint32_t tag;
    uint8_t flags;
    uint32_t length;
};
// Where a walk of the metadata chain ended: at its end, at a loop (more entries than the file
// could hold), at an entry whose head or payload lies past the end of the file, or where the
// visitor stopped it.
enum class ChdMetaWalk : uint8_t { Done, Loops, HeadPastEnd, PayloadPastEnd, Stopped };
using ChdMetaVisit = bool (*)(void* context, const ChdMetaEntry& entry);
// Walks the chain of `file` (of `fileBytes` bytes) from `metaOffset`: each entry whose head and
// payload lie in the file goes to `visit` (false ends the walk). `entry` is left at the last
// entry reached, the one at fault when the walk ends short.
ChdMetaWalk chdWalkMetadata(PlatformFile* file, uint64_t fileBytes, uint64_t metaOffset,
                            ChdMetaEntry* entry, ChdMetaVisit visit, void* context);
template <typename Visit>
ChdMetaWalk chdWalkMetadata(PlatformFile* file, uint64_t fileBytes, uint64_t metaOffset,
                            ChdMetaEntry* entry, Visit&& visit) {
    return chdWalkMetadata(
        file, fileBytes, metaOffset, entry,
        [](void* context, const ChdMetaEntry& each) {
            return (*static_cast<std::remove_reference_t<Visit>*>(context))(each);
        },
        &visit);
}

// A big-endian number of `bytes` bytes, as a CHD stores every number.
inline uint64_t chdBe(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}
inline void chdPutBe(uint8_t* p, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        p[i] = uint8_t(value);
}
// A SHA-1 as the 40 lower-case hex digits chdman shows.
void chdSha1Text(const uint8_t* sha1, char (&text)[41]);

// The compressed map's hunk types beyond the compressors 0-3 (stored, a copy of a hunk of this
// file, from the parent), and the symbols of its type stream beyond them: runs of the last
// type, and copies and parent hunks placed by the last copy's or the last parent position.
enum : uint8_t {
    CHD_MAP_STORED = 4,
    CHD_MAP_SELF = 5,
    CHD_MAP_PARENT = 6,
    CHD_MAP_RLE_SMALL = 7,
    CHD_MAP_RLE_LARGE = 8,
    CHD_MAP_SELF_0 = 9,
    CHD_MAP_SELF_1 = 10,
    CHD_MAP_PARENT_SELF = 11,
    CHD_MAP_PARENT_0 = 12,
    CHD_MAP_PARENT_1 = 13,
};

constexpr uint32_t CHD_FRAME_BYTES = 2448;
constexpr uint32_t CHD_SECTOR_BYTES = 2352;
constexpr uint32_t CHD_SUBCODE_BYTES = 96;

// Whether the codec tag is one this reader decodes.
bool chdCodecKnown(uint32_t tag);
// One thread's decompressors, made on first use of each.
struct ChdCodecs;
ChdCodecs* chdCodecsCreate();
void chdCodecsDestroy(ChdCodecs* codecs);
// Decodes `size` bytes of a hunk compressed with `tag` into exactly `hunkbytes` bytes at `out`.
// 0, or -1 when the codec fails or gives another count. `rebuilt` counts the CD frames whose
// sync and ECC were put back.
int chdDecompress(ChdCodecs* codecs, uint32_t tag, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t hunkbytes, uint64_t* rebuilt);

// ---- Bits and Huffman codes (chd_huffman.cpp) ----

// Reads up to 32 bits at a time, most significant first; past the end it gives zero bits and
// marks the stream overrun.
struct ChdBits {
    const uint8_t* data;
    size_t size;
    size_t position; // in bits
    uint32_t read(int bits);
    uint32_t peek(int bits) const;
    bool overrun() const { return position > size * 8; }
};

// A canonical code of up to 256 symbols and at most 16 bits, decoded through a table of
// 2^maxbits entries.
struct ChdHuffman {
    uint32_t symbols;
    int maxbits;
    uint8_t lengths[256];
    uint16_t* table; // std::malloc; (symbol << 5) | length, 0 for no code
};
// 0, or -1 when memory runs out. `symbols` at most 256, `maxbits` at most 16.
int chdHuffmanInit(ChdHuffman* code, uint32_t symbols, int maxbits);
void chdHuffmanFree(ChdHuffman* code);
// Reads the code lengths in their run-length form (the map's types). 0 or -1.
int chdHuffmanReadRle(ChdHuffman* code, ChdBits* bits);
// Reads the code lengths as sent Huffman-coded (the huff codec). 0 or -1.
int chdHuffmanReadCoded(ChdHuffman* code, ChdBits* bits);
// Builds the decoding table from the lengths: -1 when they make no valid code.
int chdHuffmanBuild(ChdHuffman* code);
// The next symbol; -1 for bits that are no code.
int chdHuffmanDecode(const ChdHuffman* code, ChdBits* bits);

// ---- The map (chd.cpp), for the fuzz target of the map and its Huffman decoder ----

// One expanded map entry.
struct ChdMapEntry {
    uint64_t offset; // file offset; a hunk number for a copy, a parent unit for a parent hunk
    uint32_t length;
    uint16_t crc;
    uint8_t type; // 0-3 compressor, 4 stored, 5 copy, 6 parent
};
// Expands the compressed map of `hunks` hunks: `stream` is the bit stream after the 16-byte map
// header `header`. 0, or -1 with the reason in `why` (a static string). The CRC of the expanded
// map is checked.
int chdDecodeMap(const uint8_t* header, const uint8_t* stream, size_t streamBytes, uint32_t hunks,
                 uint32_t hunkbytes, uint32_t unitbytes, ChdMapEntry* entries, const char** why);

// Whether the map's bit stream holds the types of `hunks` hunks: 0, or -1 with the reason. Cheap,
// and without memory of its own: a map is made only for a stream that passes.
int chdCheckMapTypes(const uint8_t* stream, size_t streamBytes, uint32_t hunks, const char** why);

// CRC-16/CCITT-FALSE.
uint16_t chdCrc16(const uint8_t* data, size_t size, uint16_t crc = 0xFFFF);

// ---- CD-ROM sync, EDC and ECC (cdrom_ecc.cpp) ----

// The 12-byte sync pattern.
extern const uint8_t cdromSync[12];
// The EDC (CRC-32 of the CD-ROM standard) of `size` bytes.
uint32_t cdromEdc(const uint8_t* data, size_t size);
// Computes the P and Q parity of a 2352-byte sector (bytes 2076-2351) from bytes 12-2075; for a
// mode 2 sector the header bytes 12-15 are taken as zero.
void cdromEccGenerate(uint8_t* sector);

// ---- The integrity check (chd_verify.cpp) ----

// What the check reads of an opened CHD beyond its served blocks: its file and header.
struct ChdContainer {
    PlatformFile* file;
    const char* path;
    uint64_t fileBytes;
    uint64_t logicalBytes;
    uint32_t hunkbytes;
    uint32_t hunkcount;
    uint64_t metaOffset;
    bool compressed; // the map and the hunks carry CRCs, the map's checked when it was loaded
    const uint8_t* rawSha1; // the header's, 20 bytes each
    const uint8_t* sha1;
};
ChdContainer chdContainer(const ChdState* state);

// Why a hunk gave no bytes.
enum class ChdHunkFault : uint8_t { None, Unreadable, Codec, Crc, Parent };
// Hunk `hunk` of the logical data, decoded (and checked against the map's CRC-16 in a
// compressed file) into the state's hunk cache, valid until its next read; none with the fault
// and a console line.
const uint8_t* chdHunk(ChdState* state, uint32_t hunk, ChdHunkFault* fault);

// As `chdman verify`: every hunk decodes and matches its CRC-16, the map matched its CRC, the
// SHA-1 of the logical data is the header's rawsha1, and the SHA-1 of rawsha1 and of the
// checksummed metadata is its sha1; each outcome told through the hooks (forms.h).
IsoCheckResult chdVerify(ChdState* state, const IsoCheckHooks& hooks);
