// gzip images read at random: the index of access points into the deflate stream, how it is
// built in one pass over the file, kept in its index file, and read back.
//
// An access point is a place between two deflate blocks where inflation can resume: the file
// byte where the next block's bits start (and how many bits of the byte before it are still
// to be taken), and the 32 KiB of expanded bytes before it, which later blocks may refer to.
// Reading a block inflates from the access point before it to the next one (its span) and
// checks the span's CRC-32, taken when the index was built.
//
// The index file (NAME.gz.index beside NAME.gz), little-endian:
//   0   8  "SPGZIX01"
//   8   8  the gzip file's length in bytes
//   16  8  the gzip file's modification time (FileIdentity::written)
//   24  8  the expanded bytes
//   32  8  where damage was found (an expanded byte; see GzipDamage), all ones for none
//   40  4  the damage (GzipDamage)
//   44  4  members of the stream
//   48  4  access points, at least 1
//   52  4  0
//   then each access point:
//   0   8  expanded byte of the point (the first point's is 0, each later one larger)
//   8   8  file byte where inflation resumes
//   16  4  CRC-32 of the expanded bytes from the point to the next point's plus GZIP_SPAN_TAIL
//          (or to the end)
//   20  4  bytes of the stored window, raw deflate
//   24  2  bytes of the window once inflated (at most 32768)
//   26  1  bits of the byte before the resume byte still to be taken (0 to 7)
//   27  1  0
//   28     the stored window
//   and last the CRC-32 of every byte before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PlatformFile;

constexpr uint32_t GZIP_WINDOW_BYTES = 32768;
// A span's bytes run on past the next point by this much, so that a block that starts in one
// span is read from that span alone.
constexpr uint32_t GZIP_SPAN_TAIL = 4096;
constexpr size_t GZIP_INDEX_HEADER_BYTES = 56;
constexpr size_t GZIP_POINT_BYTES = 28;

// What the build found wrong in the stream, at GzipIndex::damageAt: a member whose trailer's
// CRC-32 or length does not match its bytes (at its last expanded byte), a stream cut short,
// deflate data that does not decode, or a member header that is not one (at the first expanded
// byte that is missing).
enum class GzipDamage : uint8_t { None, Crc, Length, Cut, Data, Header };
constexpr uint32_t GZIP_DAMAGE_KINDS = 6;
const char* gzipDamageText(GzipDamage damage);

struct GzipPoint {
    uint64_t out;
    uint64_t in;
    uint32_t crc;
    uint32_t windowBytes;
    uint8_t bits;
    std::vector<uint8_t> window; // raw deflate of the window
};

struct GzipIndex {
    uint64_t fileBytes = 0;
    int64_t written = 0;
    uint64_t size = 0;
    GzipDamage damage = GzipDamage::None;
    uint64_t damageAt = ~uint64_t(0);
    uint32_t members = 0;
    std::vector<GzipPoint> points;
};

// The end of the member header at `at`: the first byte of its deflate data, -1 when the bytes
// there are no gzip member header, -2 when they end inside one. `byteAt(position)` gives the
// byte at a file position, or -1 past the end.
template <class ByteAt>
int64_t gzipHeaderEnd(ByteAt&& byteAt, uint64_t at) {
    // The magic, the method (deflate) and flags without the reserved bits, then the fixed
    // fields up to byte 10.
    constexpr int expected[] = {0x1f, 0x8b, 8};
    for (uint64_t n = 0; n < 4; ++n) {
        int c = byteAt(at + n);
        if (c < 0)
            return -2;
        if ((n < 3 && c != expected[n]) || (n == 3 && (c & 0xe0) != 0))
            return -1;
    }
    int flags = byteAt(at + 3);
    if (byteAt(at + 9) < 0)
        return -2;
    uint64_t p = at + 10;
    if (flags & 4) { // extra field
        int lo = byteAt(p), hi = byteAt(p + 1);
        if (lo < 0 || hi < 0)
            return -2;
        p += 2 + uint64_t(lo | hi << 8);
        if (byteAt(p - 1) < 0)
            return -2;
    }
    for (int field : {8, 16}) // name, comment: ended by a zero byte
        if (flags & field) {
            int c;
            while ((c = byteAt(p++)) > 0) {
            }
            if (c < 0)
                return -2;
        }
    if (flags & 2) { // header CRC
        p += 2;
        if (byteAt(p - 1) < 0)
            return -2;
    }
    return int64_t(p);
}

// How far apart the builder places access points: a point only after `spanBytes` expanded
// bytes, and, with `costBound`, only where the index has grown by at most 1% of the file bytes
// passed since the last point; after `maxSpanBytes` a point is placed in any case.
struct GzipSpacing {
    uint64_t spanBytes;
    uint64_t maxSpanBytes;
    bool costBound;
};
GzipSpacing gzipDefaultSpacing();
// Tests place points closer through isoTestGzipSpacing (testing.h).

// Builds the index of the gzip file `file` of `fileBytes` bytes in one pass. `progress` (when
// given) is called now and then with the file bytes passed. 0; -1 when the file does not begin
// with a gzip member header; -2 when memory ran out.
int gzipBuildIndex(PlatformFile* file, uint64_t fileBytes, GzipIndex* index,
                   void (*progress)(void* context, uint64_t done, uint64_t total), void* context);

// The index file's bytes of `index`.
std::vector<uint8_t> gzipIndexBytes(const GzipIndex& index);
// Reads index file bytes into `index`, checking every field against the others and against a
// gzip file of `fileBytes` bytes, and every window. False (and `index` unusable) for bytes of any
// other length, CRC or content.
bool gzipParseIndex(const uint8_t* bytes, size_t size, uint64_t fileBytes, GzipIndex* index);

// Inflation of spans: one per reader of an image (its file), used by one thread at a time.
struct GzipSpanReader;
GzipSpanReader* gzipSpanReaderNew(PlatformFile* file, uint64_t fileBytes);
void gzipSpanReaderFree(GzipSpanReader* reader);
// Inflates the `length` expanded bytes from access point `point` on into `out`, across member
// boundaries: 0, -1 when the stream does not give them, -2 when memory ran out.
int gzipInflateSpan(GzipSpanReader* reader, const GzipPoint& point, uint8_t* out, uint64_t length);
