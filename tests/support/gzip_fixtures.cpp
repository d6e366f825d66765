/*
 * Compresses a buffer into gzip form with zlib's streaming interface. Each maker comes down to one
 * or more calls of the same member writer, which differ in the range they cover and in how often
 * they flush. Members are appended to one output vector, so their order in the file is the order
 * of the calls.
 */
#include "tests/support/gzip_fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace {
constexpr size_t independentBytes = 128 * 1024;

// One gzip member of `size` bytes at `data`, appended to `out`; with `flushEvery`, a full flush
// after each that many bytes.
void appendMember(std::vector<uint8_t>& out, const uint8_t* data, size_t size, int level,
                  size_t flushEvery) {
    z_stream z{};
    // Window bits of 31 are the full 15 plus 16, which asks zlib for a gzip header and trailer.
    if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<uint8_t> chunk(1 << 16);
    size_t at = 0;
    for (;;) {
        // With no flush interval one piece takes everything. 300 KiB at 128 KiB gives pieces of
        // 128, 128 and 44, and the last is finished instead of flushed.
        size_t piece = std::min(size - at, flushEvery ? flushEvery : size - at);
        bool last = at + piece == size;
        z.next_in = const_cast<uint8_t*>(data + at);
        z.avail_in = uInt(piece);
        int flush = last ? Z_FINISH : Z_FULL_FLUSH;
        int result;
        // A full output chunk may mean more is pending, so deflate is called again with the same
        // flush value; the last piece runs on until the stream's end.
        do {
            z.next_out = chunk.data();
            z.avail_out = uInt(chunk.size());
            result = deflate(&z, flush);
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
        } while (z.avail_out == 0 || (last && result != Z_STREAM_END));
        at += piece;
        if (last)
            break;
    }
    deflateEnd(&z);
}
} // namespace

std::vector<uint8_t> gzipOf(const std::vector<uint8_t>& bytes, GzipMaker maker, int level) {
    std::vector<uint8_t> out;
    switch (maker) {
        case GzipMaker::OneMember:
            appendMember(out, bytes.data(), bytes.size(), level, 0);
            break;
        case GzipMaker::Independent:
            appendMember(out, bytes.data(), bytes.size(), level, independentBytes);
            break;
        case GzipMaker::Members: {
            // Three members, the cuts at no block boundary.
            size_t cuts[] = {0, bytes.size() / 3 + 1000, bytes.size() * 2 / 3 + 77, bytes.size()};
            for (int n = 0; n < 3; ++n)
                appendMember(out, bytes.data() + cuts[n], cuts[n + 1] - cuts[n], level, 0);
            break;
        }
    }
    return out;
}
