// zlib with one stream kept per state object and reset before each block. Decompression goes
// through libdeflate first, which is faster on whole blocks held in memory; any stream it does
// not take is decoded again by zlib, so that every result code is zlib's own.
#include "spindle/image/codec.h"
#include "spindle/image/internal.h"

#include <libdeflate.h>
#include <new>
#include <zlib.h>

struct CodecDeflater {
    z_stream stream;
};

struct CodecInflater {
    z_stream stream;
    libdeflate_decompressor* fast;
};

CodecDeflater* codecDeflaterCreate() {
    CodecDeflater* deflater = new (std::nothrow) CodecDeflater{};
    if (!deflater)
        return nullptr;
    // compress() sets up its stream with deflateInit at the default level, as here.
    if (deflateInit(&deflater->stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        delete deflater;
        return nullptr;
    }
    return deflater;
}

void codecDeflaterDestroy(CodecDeflater* deflater) {
    if (!deflater)
        return;
    deflateEnd(&deflater->stream);
    delete deflater;
}

int codecDeflate(CodecDeflater* deflater, const uint8_t* in, uint32_t size, uint8_t* out,
                 uint32_t* outSize) {
    if (!deflater)
        return Z_MEM_ERROR;
    z_stream& stream = deflater->stream;
    if (deflateReset(&stream) != Z_OK)
        return Z_STREAM_ERROR;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = size;
    stream.next_out = out;
    stream.avail_out = *outSize;
    int result = deflate(&stream, Z_FINISH);
    *outSize = uint32_t(stream.total_out);
    if (result == Z_STREAM_END)
        return Z_OK;
    // Out of room: compress() reports the stalled stream as Z_BUF_ERROR.
    return result == Z_OK ? Z_BUF_ERROR : result;
}

CodecInflater* codecInflaterCreate() {
    CodecInflater* inflater = new (std::nothrow) CodecInflater{};
    if (!inflater)
        return nullptr;
    if (inflateInit(&inflater->stream) != Z_OK) {
        delete inflater;
        return nullptr;
    }
    inflater->fast = libdeflate_alloc_decompressor();
    if (!inflater->fast) {
        inflateEnd(&inflater->stream);
        delete inflater;
        return nullptr;
    }
    return inflater;
}

void codecInflaterDestroy(CodecInflater* inflater) {
    if (!inflater)
        return;
    inflateEnd(&inflater->stream);
    libdeflate_free_decompressor(inflater->fast);
    delete inflater;
}

namespace {
// uncompress() step by step on the kept stream.
int zlibInflate(CodecInflater* inflater, const uint8_t* in, uint32_t size, uint8_t* out,
                uint32_t* outSize) {
    z_stream& stream = inflater->stream;
    if (inflateReset(&stream) != Z_OK)
        return Z_STREAM_ERROR;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = size;
    stream.next_out = out;
    stream.avail_out = *outSize;
    // Everything is at hand, so one call with Z_FINISH does the whole stream and needs no
    // sliding window.
    int result = inflate(&stream, Z_FINISH);
    *outSize = uint32_t(stream.total_out);
    // The result codes of uncompress(): a stream that stops early is a data error, unless the
    // output is full, which is a buffer error.
    switch (result) {
        case Z_STREAM_END:
            return Z_OK;
        case Z_NEED_DICT:
            return Z_DATA_ERROR;
        case Z_OK:
        case Z_BUF_ERROR:
            return stream.avail_out == 0 ? Z_BUF_ERROR : Z_DATA_ERROR;
        default:
            return result;
    }
}
} // namespace

int codecInflate(CodecInflater* inflater, const uint8_t* in, uint32_t size, uint8_t* out,
                 uint32_t* outSize) {
    if (!inflater)
        return Z_MEM_ERROR;
    // A whole stream that checks out decodes to the same bytes in either library; bytes after
    // its end are left unread, as uncompress() leaves them.
    size_t consumed = 0;
    size_t produced = 0;
    if (libdeflate_zlib_decompress_ex(inflater->fast, in, size, out, *outSize, &consumed,
                                      &produced) == LIBDEFLATE_SUCCESS) {
        *outSize = uint32_t(produced);
        return Z_OK;
    }
    // A damaged, cut or too large stream: zlib says how it fails, and what it leaves in `out`.
    return zlibInflate(inflater, in, size, out, outSize);
}

IsoDecoder* isoZlibDecoderCreate(const IsoImage*) {
    return isoAsDecoder(codecInflaterCreate());
}

void isoZlibDecoderDestroy(IsoDecoder* state) {
    codecInflaterDestroy(isoDecoderState<CodecInflater>(state));
}

int isoZlibDecode(IsoDecoder* state, uint32_t, const uint8_t* in, uint32_t size, uint8_t* out,
                  uint32_t outSize) {
    uint32_t produced = outSize;
    int result = codecInflate(isoDecoderState<CodecInflater>(state), in, size, out, &produced);
    return result == Z_OK && produced != outSize ? Z_DATA_ERROR : result;
}
