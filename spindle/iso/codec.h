// Reusable zlib and libbzip2 state for the container readers and writers.
//
// A zlib stream is set up once and reset before each block; libbzip2 gets an allocator that keeps
// its arenas between calls. Each call gives the same bytes and the same result code as the
// library's one-call function at the same parameters: codecDeflate as compress(), codecInflate
// as uncompress(), codecBzip2Compress as BZ2_bzBuffToBuffCompress(.., 9, 0, 30) and
// codecBzip2Decompress as BZ2_bzBuffToBuffDecompress(.., 0, 0). After the first call of a kind,
// none of them allocates.
//
// A state object serves one thread at a time; separate objects may be used on separate threads.
#pragma once

#include <cstdint>

struct CodecDeflater;
struct CodecInflater;
struct CodecBzip2;

// None when memory runs out.
CodecDeflater* codecDeflaterCreate();
void codecDeflaterDestroy(CodecDeflater* deflater);
// Compresses `size` bytes into `out`, which has room for `*outSize` bytes; sets `*outSize` to
// the compressed length. Returns zlib's result code: 0 (Z_OK) on success.
int codecDeflate(CodecDeflater* deflater, const uint8_t* in, uint32_t size, uint8_t* out,
                 uint32_t* outSize);

CodecInflater* codecInflaterCreate();
void codecInflaterDestroy(CodecInflater* inflater);
// Decompresses one zlib stream of `size` bytes into `out` with room for `*outSize` bytes; sets
// `*outSize` to the bytes produced. Returns zlib's result code: 0 (Z_OK) on success.
int codecInflate(CodecInflater* inflater, const uint8_t* in, uint32_t size, uint8_t* out,
                 uint32_t* outSize);

CodecBzip2* codecBzip2Create();
void codecBzip2Destroy(CodecBzip2* bzip2);
// Block size 9, verbosity 0, work factor 30. Returns libbzip2's result code: 0 (BZ_OK) on success.
int codecBzip2Compress(CodecBzip2* bzip2, const uint8_t* in, uint32_t size, uint8_t* out,
                       uint32_t* outSize);
// Verbosity 0, the fast method. Returns libbzip2's result code: 0 (BZ_OK) on success.
int codecBzip2Decompress(CodecBzip2* bzip2, const uint8_t* in, uint32_t size, uint8_t* out,
                         uint32_t* outSize);
// Decompresses only the first `wanted` bytes of the stream into `out`: the rest is neither
// decoded nor checked, so the bytes are not known to be sound until the whole stream is. Returns
// BZ_OK when the `wanted` bytes arrived, else libbzip2's error or BZ_UNEXPECTED_EOF.
int codecBzip2DecompressPrefix(CodecBzip2* bzip2, const uint8_t* in, uint32_t size, uint8_t* out,
                               uint32_t wanted);

// The readers' and the stores' module-wide state: every call of isoReadBlock and isoStoreBlock
// comes from the one thread that calls the plug-in, so one set serves them all. Made on first
// use and kept until the library is unloaded; none when memory runs out.
CodecInflater* codecSharedInflater();
CodecDeflater* codecSharedDeflater();
CodecBzip2* codecSharedBzip2();

// Reading the containers' files: the whole of a table, and the index of a Z V2 or BZ V2 image.
struct PlatformFile;

// Reads `size` bytes from the present position into `out`, in pieces that fit one read call.
// Returns the count that arrived.
uint64_t codecReadFully(PlatformFile* file, uint8_t* out, uint64_t size);

// Opens the table file of `path` (the path followed by ".table") and reads at most `limit` of
// its bytes into a buffer of std::malloc. Prints "Error loading %s\n" with the table name when
// it does not open (or the name does not fit). Returns the buffer (none on failure; an empty
// table gives a buffer of one byte) and its byte count in `*size`.
uint8_t* codecLoadTable(const char* path, uint64_t limit, uint64_t* size);

// Appends one compressed block or chunk of a created Z V2 or BZ V2 image: its size as a 4-byte
// table entry first, then its bytes to the image file. -1 when either write falls short (the
// data write prints "error writing block!!\n"; the table then already holds the entry).
struct IsoImage;
int codecAppendEntry(IsoImage* image, const uint8_t* data, uint32_t size);

// The index of a Z V2 or BZ V2 image, in `IsoImage::index`: uint64_t words, word 0 the number
// of entries loaded, then one more position than entries, so that entry n lies from word n + 1
// to word n + 2. Positions are 64-bit: a container may pass 4 GiB.
// Builds it from `count` little-endian 32-bit sizes, the first entry at byte 16. None when
// memory runs out. Free with std::free.
uint64_t* codecBuildIndex(const uint8_t* sizes, uint32_t count);

inline uint32_t codecIndexCount(const void* index) {
    return uint32_t(static_cast<const uint64_t*>(index)[0]);
}
inline uint64_t codecIndexPosition(const void* index, uint32_t entry) {
    return static_cast<const uint64_t*>(index)[entry + 1];
}
inline uint64_t codecIndexSize(const void* index, uint32_t entry) {
    const uint64_t* words = static_cast<const uint64_t*>(index);
    return words[entry + 2] - words[entry + 1];
}
