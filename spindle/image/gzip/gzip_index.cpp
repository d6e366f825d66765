// The index of access points of a gzip file: built in one pass of raw inflation (the member
// headers and trailers read here), written and read back as the index file, and the inflation
// of one span from an access point.
#include "spindle/image/gzip/gzip_index.h"

#include "platform/file.h"
#include "spindle/image/testing.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {
constexpr char indexMagic[8] = {'S', 'P', 'G', 'Z', 'I', 'X', '0', '1'};
constexpr uint32_t inChunk = 256 * 1024;
constexpr uint32_t outChunk = 256 * 1024;
constexpr uint64_t progressStep = 4 * 1024 * 1024;
// Deflate expands a byte of input into at most 1032 bytes (a match of 258 bytes in 2 bits);
// a span of the index claiming more than this, with room for headers and windows, is false.
constexpr uint64_t maxRatio = 1100;
constexpr uint64_t ratioSlack = 65536;
constexpr uint64_t largestSpan = uint64_t(1) << 30;

std::atomic<uint64_t> testSpanBytes{0};

uint64_t readLe64(const uint8_t* p) {
    uint64_t value = 0;
    for (int n = 7; n >= 0; --n)
        value = value << 8 | p[n];
    return value;
}
uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t readLe16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
void putLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int n = 0; n < bytes; ++n)
        out.push_back(uint8_t(value >> (8 * n)));
}
uint32_t crcOf(uint32_t crc, const uint8_t* data, uint64_t size) {
    while (size > 0) {
        uInt piece = uInt(std::min<uint64_t>(size, 1u << 30));
        crc = uint32_t(crc32(crc, data, piece));
        data += piece;
        size -= piece;
    }
    return crc;
}

// The bytes of a file at any position, through a page: for member headers and trailers.
struct PagedReader {
    PlatformFile* file;
    uint64_t fileBytes;
    uint8_t page[4096];
    uint64_t start = 0;
    uint32_t length = 0;
    int operator()(uint64_t position) {
        if (position >= fileBytes)
            return -1;
        if (position < start || position - start >= length) {
            start = position;
            length = fileReadAt(file, int64_t(position), page, sizeof page);
            if (length == 0)
                return -1;
        }
        return page[position - start];
    }
};

// The input side of a raw inflation: the file read in chunks into `in`, `z.next_in` within it.
struct Input {
    PlatformFile* file;
    uint64_t fileBytes;
    z_stream z{};
    bool ready = false;
    std::vector<uint8_t> in;
    uint64_t inStart = 0; // file position of in[0]

    Input(PlatformFile* f, uint64_t bytes) : file(f), fileBytes(bytes), in(inChunk) {}
    ~Input() {
        if (ready)
            inflateEnd(&z);
    }
    bool init() {
        ready = inflateInit2(&z, -15) == Z_OK;
        return ready;
    }
    uint64_t consumed() const { return inStart + uint64_t(z.next_in - in.data()); }
    void seek(uint64_t position) {
        inStart = position;
        z.next_in = in.data();
        z.avail_in = 0;
    }
    // Reads the next chunk; false at the file's end or when the read fails.
    bool refill() {
        uint64_t position = consumed();
        if (position >= fileBytes)
            return false;
        uint32_t want = uint32_t(std::min<uint64_t>(inChunk, fileBytes - position));
        uint32_t got = fileReadAt(file, int64_t(position), in.data(), want);
        seek(position);
        z.avail_in = got;
        return got > 0;
    }
    // After a member's deflate data ended: its trailer's CRC-32 and length into `trailer`, then
    // past it to the next member's deflate data, inflation reset. 1 when one follows, 0 when the
    // stream ends there (the file's end or bytes that are no member), -1 when the trailer is
    // cut, -2 when the next member's header is, -3 when it is damaged.
    int nextMember(uint32_t trailer[2]) {
        PagedReader bytes{file, fileBytes, {}};
        uint64_t at = consumed();
        for (int word = 0; word < 2; ++word) {
            uint32_t value = 0;
            for (int n = 0; n < 4; ++n) {
                int c = bytes(at + uint64_t(word * 4 + n));
                if (c < 0)
                    return -1;
                value |= uint32_t(c) << (8 * n);
            }
            trailer[word] = value;
        }
        at += 8;
        if (at >= fileBytes)
            return 0;
        int64_t end = gzipHeaderEnd(bytes, at);
        // Bytes after the last member that do not begin as one are padding, passed over; a
        // header that begins as one but is none is damage.
        if (end == -1)
            return bytes(at) == 0x1f && bytes(at + 1) == 0x8b ? -3 : 0;
        if (end < 0 || uint64_t(end) > fileBytes)
            return -2;
        inflateReset(&z);
        seek(uint64_t(end));
        return 1;
    }
};

struct Builder {
    Input input;
    GzipSpacing spacing;
    GzipIndex& index;
    z_stream deflater{};
    bool deflaterReady = false;
    std::vector<uint8_t> out = std::vector<uint8_t>(GZIP_WINDOW_BYTES + outChunk);
    std::vector<uint8_t> stored = std::vector<uint8_t>(GZIP_WINDOW_BYTES * 2);
    size_t have = 0; // bytes of `out` held: the window of the member so far
    uint64_t total = 0, memberOut = 0;
    uint32_t memberCrc = 0;
    size_t current = 0; // the point whose span is being inflated
    uint32_t currentCrc = 0;
    bool tailOpen = false; // the previous point's span, still taking its tail
    size_t previous = 0;
    uint32_t previousCrc = 0;
    uint64_t tailLeft = 0;
    uint64_t retryIn = 0; // a point the 1% bound refused: no candidate before this file byte

    Builder(PlatformFile* file, uint64_t fileBytes, GzipIndex& target)
        : input(file, fileBytes), spacing(gzipDefaultSpacing()), index(target) {}
    ~Builder() {
        if (deflaterReady)
            deflateEnd(&deflater);
    }

    void take(const uint8_t* data, size_t size) {
        if (size == 0)
            return;
        memberCrc = crcOf(memberCrc, data, size);
        currentCrc = crcOf(currentCrc, data, size);
        if (tailOpen) {
            uint64_t piece = std::min<uint64_t>(tailLeft, size);
            previousCrc = crcOf(previousCrc, data, piece);
            tailLeft -= piece;
            if (tailLeft == 0) {
                index.points[previous].crc = previousCrc;
                tailOpen = false;
            }
        }
        total += size;
        memberOut += size;
    }

    void addPoint(uint64_t in, int bits, uint32_t windowBytes, const uint8_t* window,
                  size_t storedBytes) {
        if (tailOpen)
            index.points[previous].crc = previousCrc;
        if (!index.points.empty()) {
            tailOpen = true;
            previous = current;
            previousCrc = currentCrc;
            tailLeft = GZIP_SPAN_TAIL;
        }
        GzipPoint point{total, in, 0, windowBytes, uint8_t(bits), {}};
        point.window.assign(window, window + storedBytes);
        index.points.push_back(std::move(point));
        current = index.points.size() - 1;
        currentCrc = uint32_t(crc32(0, nullptr, 0));
    }

    // Raw deflate of the window into `stored`; its length, or -1.
    int64_t storeWindow(const uint8_t* window, uint32_t size) {
        if (size == 0)
            return 0;
        if (!deflaterReady) {
            if (deflateInit2(&deflater, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
                return -1;
            deflaterReady = true;
        } else if (deflateReset(&deflater) != Z_OK) {
            return -1;
        }
        deflater.next_in = const_cast<uint8_t*>(window);
        deflater.avail_in = size;
        deflater.next_out = stored.data();
        deflater.avail_out = uInt(stored.size());
        if (deflate(&deflater, Z_FINISH) != Z_STREAM_END)
            return -1;
        return int64_t(stored.size() - deflater.avail_out);
    }

    // A place between two deflate blocks (or a member's start): a point when the spacing wants
    // one. False when memory ran out.
    bool candidate(uint64_t in, int bits) {
        const GzipPoint& last = index.points.back();
        uint64_t since = total - last.out;
        if (since < spacing.spanBytes)
            return true;
        bool forced = since >= spacing.maxSpanBytes;
        if (!forced && spacing.costBound && in < retryIn)
            return true;
        uint32_t windowBytes = uint32_t(std::min<uint64_t>(memberOut, GZIP_WINDOW_BYTES));
        const uint8_t* window = out.data() + have - windowBytes;
        int64_t storedBytes = storeWindow(window, windowBytes);
        if (storedBytes < 0)
            return false;
        if (!forced && spacing.costBound) {
            uint64_t room = (GZIP_POINT_BYTES + uint64_t(storedBytes)) * 100;
            if (in - last.in < room) {
                retryIn = last.in + room;
                return true;
            }
        }
        addPoint(in, bits, windowBytes, stored.data(), size_t(storedBytes));
        return true;
    }

    void damage(GzipDamage kind, uint64_t at) {
        if (index.damage != GzipDamage::None)
            return;
        index.damage = kind;
        index.damageAt = at;
    }

    // 0, or -2 when memory ran out.
    int run(int64_t firstData, void (*progress)(void*, uint64_t, uint64_t), void* context) {
        if (!input.init())
            return -2;
        index.members = 1;
        addPoint(uint64_t(firstData), 0, 0, nullptr, 0);
        input.seek(uint64_t(firstData));
        uint64_t told = 0;
        for (;;) {
            // At the file's end inflation is asked once more: the last block's end may still
            // be pending.
            bool ended = false;
            if (input.z.avail_in == 0) {
                ended = !input.refill();
                if (progress && input.consumed() - told >= progressStep) {
                    told = input.consumed();
                    progress(context, told, input.fileBytes);
                }
            }
            z_stream& z = input.z;
            z.next_out = out.data() + have;
            z.avail_out = uInt(out.size() - have);
            int result = inflate(&z, Z_BLOCK);
            size_t made = out.size() - have - z.avail_out;
            take(out.data() + have, made);
            have += made;
            if (result == Z_MEM_ERROR)
                return -2;
            if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_STREAM_ERROR) {
                damage(GzipDamage::Data, total);
                break;
            }
            if (ended && result != Z_STREAM_END && made == 0) {
                damage(GzipDamage::Cut, total);
                break;
            }
            if (result == Z_STREAM_END) {
                uint32_t trailer[2];
                int next = input.nextMember(trailer);
                // A member whose trailer is cut is told at its last byte, as one whose trailer
                // does not match; a cut header after it at the first byte that is missing.
                uint64_t last = total > 0 ? total - 1 : 0;
                if (next == -1) {
                    damage(GzipDamage::Cut, last);
                    break;
                }
                if (trailer[0] != memberCrc)
                    damage(GzipDamage::Crc, last);
                else if (trailer[1] != uint32_t(memberOut))
                    damage(GzipDamage::Length, last);
                if (next == -2 || next == -3) {
                    damage(next == -2 ? GzipDamage::Cut : GzipDamage::Header, total);
                    break;
                }
                if (next == 0)
                    break;
                ++index.members;
                have = 0;
                memberOut = 0;
                memberCrc = 0;
                if (!candidate(input.consumed(), 0))
                    return -2;
                continue;
            }
            if ((z.data_type & 128) && !(z.data_type & 64))
                if (!candidate(input.consumed(), z.data_type & 7))
                    return -2;
            if (have == out.size()) {
                std::memmove(out.data(), out.data() + have - GZIP_WINDOW_BYTES, GZIP_WINDOW_BYTES);
                have = GZIP_WINDOW_BYTES;
            }
        }
        if (tailOpen)
            index.points[previous].crc = previousCrc;
        index.points[current].crc = currentCrc;
        index.size = total;
        return 0;
    }
};

// Inflates the stored window `stored` into `window`: exactly `size` bytes, or false.
bool inflateWindow(z_stream& z, const std::vector<uint8_t>& stored, uint8_t* window,
                   uint32_t size) {
    if (inflateReset(&z) != Z_OK)
        return false;
    z.next_in = const_cast<uint8_t*>(stored.data());
    z.avail_in = uInt(stored.size());
    z.next_out = window;
    z.avail_out = size;
    int result = inflate(&z, Z_FINISH);
    return result == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0;
}
} // namespace

const char* gzipDamageText(GzipDamage damage) {
    switch (damage) {
        case GzipDamage::None:
            return "none";
        case GzipDamage::Crc:
            return "the gzip member's CRC-32 does not match its bytes";
        case GzipDamage::Length:
            return "the gzip member's length does not match its bytes";
        case GzipDamage::Cut:
            return "the gzip stream is cut short";
        case GzipDamage::Data:
            return "the gzip stream's deflate data is damaged";
        case GzipDamage::Header:
            return "a gzip member header is damaged";
    }
    return "unknown";
}

GzipSpacing gzipDefaultSpacing() {
    uint64_t test = testSpanBytes.load();
    if (test != 0)
        return {test, test * 4, false};
    return {uint64_t(4) << 20, uint64_t(16) << 20, true};
}

void isoTestGzipSpacing(uint64_t spanBytes) {
    // Spans are never shorter than two tails: a span's tail ends before the next point's.
    testSpanBytes = spanBytes == 0 ? 0 : std::max<uint64_t>(spanBytes, 2 * GZIP_SPAN_TAIL);
}

int gzipBuildIndex(PlatformFile* file, uint64_t fileBytes, GzipIndex* index,
                   void (*progress)(void*, uint64_t, uint64_t), void* context) {
    try {
        *index = GzipIndex{};
        PagedReader bytes{file, fileBytes, {}};
        int64_t first = gzipHeaderEnd(bytes, 0);
        if (first < 0 || uint64_t(first) > fileBytes)
            return -1;
        index->fileBytes = fileBytes;
        Builder builder(file, fileBytes, *index);
        return builder.run(first, progress, context);
    } catch (const std::bad_alloc&) {
        *index = GzipIndex{};
        return -2;
    }
}

std::vector<uint8_t> gzipIndexBytes(const GzipIndex& index) {
    std::vector<uint8_t> out(indexMagic, indexMagic + sizeof indexMagic);
    putLe(out, index.fileBytes, 8);
    putLe(out, uint64_t(index.written), 8);
    putLe(out, index.size, 8);
    putLe(out, index.damageAt, 8);
    putLe(out, uint32_t(index.damage), 4);
    putLe(out, index.members, 4);
    putLe(out, index.points.size(), 4);
    putLe(out, 0, 4);
    for (const GzipPoint& point : index.points) {
        putLe(out, point.out, 8);
        putLe(out, point.in, 8);
        putLe(out, point.crc, 4);
        putLe(out, point.window.size(), 4);
        putLe(out, point.windowBytes, 2);
        putLe(out, point.bits, 1);
        putLe(out, 0, 1);
        out.insert(out.end(), point.window.begin(), point.window.end());
    }
    putLe(out, crcOf(0, out.data(), out.size()), 4);
    return out;
}

bool gzipParseIndex(const uint8_t* bytes, size_t size, uint64_t fileBytes, GzipIndex* index) {
    try {
        *index = GzipIndex{};
        if (size < GZIP_INDEX_HEADER_BYTES + GZIP_POINT_BYTES + 4 ||
            std::memcmp(bytes, indexMagic, sizeof indexMagic) != 0 ||
            readLe32(bytes + size - 4) != crcOf(0, bytes, size - 4))
            return false;
        index->fileBytes = readLe64(bytes + 8);
        index->written = int64_t(readLe64(bytes + 16));
        index->size = readLe64(bytes + 24);
        index->damageAt = readLe64(bytes + 32);
        uint32_t damage = readLe32(bytes + 40);
        index->members = readLe32(bytes + 44);
        uint32_t count = readLe32(bytes + 48);
        if (index->fileBytes != fileBytes || damage >= GZIP_DAMAGE_KINDS || index->members == 0 ||
            readLe32(bytes + 52) != 0 || count == 0 ||
            count > (size - GZIP_INDEX_HEADER_BYTES) / GZIP_POINT_BYTES)
            return false;
        index->damage = GzipDamage(damage);
        if (index->damage == GzipDamage::None ? index->damageAt != ~uint64_t(0)
                                              : index->damageAt > index->size)
            return false;

        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK)
            return false;
        std::vector<uint8_t> window(GZIP_WINDOW_BYTES);
        size_t at = GZIP_INDEX_HEADER_BYTES;
        bool good = true;
        index->points.reserve(count);
        for (uint32_t n = 0; n < count && good; ++n) {
            if (size - 4 - at < GZIP_POINT_BYTES) {
                good = false;
                break;
            }
            const uint8_t* p = bytes + at;
            GzipPoint point{readLe64(p),      readLe64(p + 8), readLe32(p + 16),
                            readLe16(p + 24), p[26],           {}};
            uint32_t storedBytes = readLe32(p + 20);
            at += GZIP_POINT_BYTES;
            const GzipPoint* last = n ? &index->points.back() : nullptr;
            // The first point at the start; each later one past the one before by at least two
            // tails, no further than deflate expands, and within both files.
            good =
                p[27] == 0 && point.bits <= 7 && point.windowBytes <= GZIP_WINDOW_BYTES &&
                point.windowBytes <= point.out && point.in >= 10 && point.in <= fileBytes &&
                (point.bits == 0 || point.in > 10) &&
                (last ? point.out > last->out && point.out - last->out >= 2 * GZIP_SPAN_TAIL &&
                            point.out < index->size && point.in > last->in &&
                            point.out - last->out <= largestSpan &&
                            point.out - last->out <= (point.in - last->in) * maxRatio + ratioSlack
                      : point.out == 0) &&
                storedBytes <= size - 4 - at && (storedBytes == 0) == (point.windowBytes == 0) &&
                storedBytes <= 2 * GZIP_WINDOW_BYTES;
            if (!good)
                break;
            point.window.assign(bytes + at, bytes + at + storedBytes);
            at += storedBytes;
            if (point.windowBytes != 0 &&
                !inflateWindow(z, point.window, window.data(), point.windowBytes))
                good = false;
            index->points.push_back(std::move(point));
        }
        inflateEnd(&z);
        if (good) {
            const GzipPoint& last = index->points.back();
            good = at == size - 4 && index->size - last.out <= largestSpan &&
                   index->size - last.out <= (fileBytes - last.in) * maxRatio + ratioSlack;
        }
        if (!good)
            *index = GzipIndex{};
        return good;
    } catch (const std::bad_alloc&) {
        *index = GzipIndex{};
        return false;
    }
}

struct GzipSpanReader {
    Input input;
    z_stream windowStream{};
    bool windowReady = false;
    std::vector<uint8_t> window = std::vector<uint8_t>(GZIP_WINDOW_BYTES);
    GzipSpanReader(PlatformFile* file, uint64_t fileBytes) : input(file, fileBytes) {}
    ~GzipSpanReader() {
        if (windowReady)
            inflateEnd(&windowStream);
    }
};

GzipSpanReader* gzipSpanReaderNew(PlatformFile* file, uint64_t fileBytes) {
    try {
        auto* reader = new GzipSpanReader(file, fileBytes);
        reader->windowReady = inflateInit2(&reader->windowStream, -15) == Z_OK;
        if (!reader->windowReady || !reader->input.init()) {
            delete reader;
            return nullptr;
        }
        return reader;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void gzipSpanReaderFree(GzipSpanReader* reader) {
    delete reader;
}

int gzipInflateSpan(GzipSpanReader* reader, const GzipPoint& point, uint8_t* out, uint64_t length) {
    Input& input = reader->input;
    z_stream& z = input.z;
    if (inflateReset(&z) != Z_OK)
        return -1;
    if (point.bits != 0) {
        uint8_t byte = 0;
        if (point.in == 0 || fileReadAt(input.file, int64_t(point.in - 1), &byte, 1) != 1 ||
            inflatePrime(&z, point.bits, byte >> (8 - point.bits)) != Z_OK)
            return -1;
    }
    if (point.windowBytes != 0 &&
        (!inflateWindow(reader->windowStream, point.window, reader->window.data(),
                        point.windowBytes) ||
         inflateSetDictionary(&z, reader->window.data(), point.windowBytes) != Z_OK))
        return -1;
    input.seek(point.in);
    uint64_t done = 0;
    while (done < length) {
        if (z.avail_in == 0 && !input.refill())
            return -1;
        z.next_out = out + done;
        z.avail_out = uInt(std::min<uint64_t>(length - done, 1u << 30));
        uInt room = z.avail_out;
        int result = inflate(&z, Z_NO_FLUSH);
        done += room - z.avail_out;
        if (result == Z_MEM_ERROR)
            return -2;
        if (result == Z_STREAM_END) {
            uint32_t trailer[2];
            if (done < length && input.nextMember(trailer) != 1)
                return -1;
            continue;
        }
        if (result != Z_OK && result != Z_BUF_ERROR)
            return -1;
    }
    return 0;
}
