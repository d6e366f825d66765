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
