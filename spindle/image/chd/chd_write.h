// The CHD writer: what a file will hold (the setup, from the write options and the source's
// geometry), the encoding of one hunk by the codecs chosen (chd_write_codecs.cpp), and the
// container around the hunks: metadata, copies of equal hunks, the map, the checksums and the
// header (chd_write.cpp). Internal to the image library.
#pragma once

#include "spindle/image/image.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct PlatformFile;

// The CD track types a written CD CHD takes, by the bytes of sector each frame holds.
enum class ChdTrackType : uint8_t { Mode1, Mode2, Raw, None };

struct ChdWriteSetup {
    uint32_t codecs[ISO_MAX_CODECS]; // in order, codecCount of them; 0 codecs: uncompressed
    int codecCount;
    uint32_t hunkbytes;
    uint32_t unitbytes;     // 2448 for a CD (one frame), 2048 for a DVD
    uint32_t blocksize;     // of each source block, at the start of its unit
    uint32_t blocksPerHunk; // hunkbytes / unitbytes
    bool cd;
    bool subcode; // the source's 2448-byte blocks carry subcode
    ChdTrackType track;
    const char* parent; // the parent CHD written against (the options' path); none
};

// Defaults for a CD CHD and a DVD CHD.
constexpr uint32_t CHD_CD_HUNK_BYTES = 8 * 2448;
constexpr uint32_t CHD_DVD_HUNK_BYTES = 4096;
constexpr uint32_t CHD_MAX_HUNK_BYTES = 512 * 1024;

// Fills `setup` from the options and the source's geometry and content type; false with the
// reason in `why` for options or a geometry a CHD cannot hold.
bool chdWriteSetupOf(const IsoWriteOptions& options, uint32_t blockofs, uint32_t blocksize,
                     int32_t sourceType, ChdWriteSetup* setup, char* why, size_t size);

// ---- One hunk (chd_write_codecs.cpp) ----

// The encoded unit handed from encode to append: a fixed head, the hunk's bytes as stored
// (hunkbytes of them, zeros past the source's end), then its compressed bytes when the head's
// type says it is compressed.
struct ChdUnitHead {
    uint8_t type;    // 0-3 the compressor, 4 stored, CHD_UNIT_REPEAT not encoded
    uint8_t zero;    // 1: every byte of the hunk is zero
    uint16_t crc;    // CRC-16 of the hunkbytes bytes
    uint32_t length; // of the compressed bytes (type 0-3)
    uint8_t sha1[20];
};
constexpr uint32_t CHD_UNIT_HEAD_BYTES = 32;
// The type of a unit whose hunk an earlier hunk of the file holds (by SHA-1): no codec was run
// on it, and the writer makes it a copy of that hunk (confirmed by the bytes), encoding it only
// where no copy or parent's hunk holds it after all.
constexpr uint8_t CHD_UNIT_REPEAT = 0x80;
static_assert(sizeof(ChdUnitHead) <= CHD_UNIT_HEAD_BYTES);
// The room of an encoded unit of the setup.
inline uint32_t chdUnitRoom(const ChdWriteSetup& setup) {
    return CHD_UNIT_HEAD_BYTES + 2 * setup.hunkbytes;
}

// The hunks a writer's encoders have seen, shared by every thread: each hunk's SHA-1 with the
// lowest hunk seen to hold it. Hunks may come in any order; one that a lower hunk holds is a
// repeat, any other is encoded.
struct ChdRepeats;
// Whether a hunk lower than `hunk` was seen with the SHA-1 `sha1`; `hunk` is noted as seen.
bool chdRepeatSeen(ChdRepeats* repeats, const uint8_t* sha1, uint64_t hunk);

struct ChdHunkEncoder;
// None when memory runs out. With `repeats`, chdEncodeUnitAt skips the codecs of repeats.
ChdHunkEncoder* chdHunkEncoderCreate(const ChdWriteSetup& setup, ChdRepeats* repeats = nullptr);
void chdHunkEncoderDestroy(ChdHunkEncoder* encoder);
// Encodes the unit of `size` bytes of source blocks at `in` (at most blocksPerHunk blocks) into
// `out` (chdUnitRoom bytes): the hunk built from them, every codec of the setup tried and the
// fewest bytes kept. 0, or -1 when a codec failed.
int chdEncodeUnit(ChdHunkEncoder* encoder, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t* outSize);
// chdEncodeUnit of hunk number `hunk`, any thread and any order: a hunk that a lower hunk seen
// by the encoders of the same repeats holds is handed out as a CHD_UNIT_REPEAT unit (its head
// and bytes as stored), its codecs not run.
int chdEncodeUnitAt(ChdHunkEncoder* encoder, uint64_t hunk, const uint8_t* in, uint32_t size,
                    uint8_t* out, uint32_t* outSize);
// chdEncodeUnit of a hunk already built: its hunkbytes bytes as a unit holds them.
int chdEncodeStored(ChdHunkEncoder* encoder, const uint8_t* stored, uint8_t* out,
                    uint32_t* outSize);
// How many hunks each compressor and storing took, since the encoder was made (benchmarks).
void chdHunkEncoderCounts(const ChdHunkEncoder* encoder, uint64_t counts[ISO_MAX_CODECS + 1]);

// ---- The container (chd_write.cpp) ----

struct ChdWriter;
// Begins the CHD of the created image `image` (its file kept open by the image), from its write
// options and geometry: the metadata is placed, the hunks follow. With a parent, the parent is
// opened and its hunks' bytes indexed at every unit: a hunk equal to the parent's bytes at a unit
// becomes a reference to them. A disc of tracks takes its frames as its blocks, padding frames
// included, and gets a track entry for each. None with the reason kept on the image (refused
// options or geometry, memory, the parent, the first writes). Every call below that fails keeps
// its reason there too, after the image's path.
ChdWriter* chdWriterBegin(IsoImage* image);
void chdWriterRelease(ChdWriter* writer);
const ChdWriteSetup& chdWriterSetup(const ChdWriter* writer);
// The hunks the writer's encoders have seen, for the encoders of the tool's threads.
ChdRepeats* chdWriterRepeats(ChdWriter* writer);
// Stores source block `lsn` (blocksize bytes), in order from 0: whole hunks are encoded and
// appended as they fill. 0 or -1.
int chdWriterStore(ChdWriter* writer, uint32_t lsn, const uint8_t* block);
// Appends the next encoded unit (a repeat too). 0 or -1.
int chdWriterAppend(ChdWriter* writer, const uint8_t* unit, uint32_t unitSize);
// Appends what is left (the last partial hunk, padding hunks), then writes the map, the
// metadata and the header. 0 or -1.
int chdWriterFinish(ChdWriter* writer);
