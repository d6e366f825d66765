// libbzip2 through its stream functions, with an allocator that keeps its arenas: a chunk
// asks for the same few large blocks every time (3.6 MB of sort or decode arrays at block size
// 9), so after the first chunk every request is met from a kept arena.
#include "spindle/image/codec.h"

#include <bzlib.h>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Compression holds four arenas at once and decompression two; a reader and a writer may share
// one object.
constexpr int arenaSlots = 8;

struct Arena {
    void* memory;
    size_t capacity;
    bool used;
};
} // namespace

struct CodecBzip2 {
    Arena arenas[arenaSlots];
};

namespace {
// Best fit among the free arenas; else a free arena grown to the size; else a new one.
void* arenaAlloc(void* opaque, int items, int size) {
    auto* bzip2 = static_cast<CodecBzip2*>(opaque);
    if (items < 0 || size < 0)
        return nullptr;
    size_t bytes = size_t(items) * size_t(size);
    Arena* best = nullptr;
    Arena* spare = nullptr;
    for (Arena& arena : bzip2->arenas) {
        if (arena.used)
            continue;
        if (arena.memory && arena.capacity >= bytes) {
            if (!best || arena.capacity < best->capacity)
                best = &arena;
        } else if (!spare || (spare->memory && !arena.memory)) {
            spare = &arena;
        }
    }
    if (!best) {
        if (!spare)
            return nullptr;
        std::free(spare->memory);
        spare->memory = std::malloc(bytes ? bytes : 1);
        spare->capacity = spare->memory ? bytes : 0;
        if (!spare->memory)
            return nullptr;
        best = spare;
    }
    best->used = true;
    return best->memory;
}

void arenaFree(void* opaque, void* memory) {
    auto* bzip2 = static_cast<CodecBzip2*>(opaque);
    for (Arena& arena : bzip2->arenas)
        if (arena.memory == memory)
            arena.used = false;
}

bz_stream streamOf(CodecBzip2* bzip2) {
    bz_stream stream{};
    stream.bzalloc = arenaAlloc;
    stream.bzfree = arenaFree;
    stream.opaque = bzip2;
    return stream;
}
// One decompression call over `in` into at most `room` bytes of `out`, with the reusing
// allocator: libbzip2's result (a set-up failure's code as it is) and the room left in `*left`.
int decompressStream(CodecBzip2* bzip2, const uint8_t* in, uint32_t size, uint8_t* out,
                     uint32_t room, uint32_t* left) {
    *left = room;
    bz_stream stream = streamOf(bzip2);
    int result = BZ2_bzDecompressInit(&stream, 0, 0);
    if (result != BZ_OK)
        return result;
    stream.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
    stream.avail_in = size;
    stream.next_out = reinterpret_cast<char*>(out);
    stream.avail_out = room;
    result = BZ2_bzDecompress(&stream);
    *left = stream.avail_out;
    BZ2_bzDecompressEnd(&stream);
    return result;
}
} // namespace

CodecBzip2* codecBzip2Create() {
    return new (std::nothrow) CodecBzip2{};
}

void codecBzip2Destroy(CodecBzip2* bzip2) {
    if (!bzip2)
        return;
    for (Arena& arena : bzip2->arenas)
        std::free(arena.memory);
    delete bzip2;
}

// The steps of BZ2_bzBuffToBuffCompress, with the reusing allocator.
int codecBzip2Compress(CodecBzip2* bzip2, const uint8_t* in, uint32_t size, uint8_t* out,
                       uint32_t* outSize) {
    if (!bzip2)
        return BZ_MEM_ERROR;
    bz_stream stream = streamOf(bzip2);
    int result = BZ2_bzCompressInit(&stream, 9, 0, 30);
    if (result != BZ_OK)
        return result;
    stream.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
    stream.avail_in = size;
    stream.next_out = reinterpret_cast<char*>(out);
    stream.avail_out = *outSize;
    result = BZ2_bzCompress(&stream, BZ_FINISH);
    if (result == BZ_STREAM_END) {
        *outSize -= stream.avail_out;
        result = BZ_OK;
    } else if (result == BZ_FINISH_OK) {
        result = BZ_OUTBUFF_FULL;
    }
    BZ2_bzCompressEnd(&stream);
    return result;
}

// The steps of BZ2_bzBuffToBuffDecompress, with the reusing allocator.
int codecBzip2Decompress(CodecBzip2* bzip2, const uint8_t* in, uint32_t size, uint8_t* out,
                         uint32_t* outSize) {
    if (!bzip2)
        return BZ_MEM_ERROR;
    uint32_t left = 0;
    int result = decompressStream(bzip2, in, size, out, *outSize, &left);
    if (result == BZ_STREAM_END) {
        *outSize -= left;
        result = BZ_OK;
    } else if (result == BZ_OK) {
        // The input ended with room left, or the room ended before the stream.
        result = left > 0 ? BZ_UNEXPECTED_EOF : BZ_OUTBUFF_FULL;
    }
    return result;
}

// Stops as soon as the output is full: a stream's blocks are written out last, after their
// decoding, so the bytes past `wanted` (and the block's check value) cost nothing.
int codecBzip2DecompressPrefix(CodecBzip2* bzip2, const uint8_t* in, uint32_t size, uint8_t* out,
                               uint32_t wanted) {
    if (!bzip2)
        return BZ_MEM_ERROR;
    uint32_t left = 0;
    int result = decompressStream(bzip2, in, size, out, wanted, &left);
    if (result == BZ_OK || result == BZ_STREAM_END)
        result = left == 0 ? BZ_OK : BZ_UNEXPECTED_EOF;
    return result;
}
