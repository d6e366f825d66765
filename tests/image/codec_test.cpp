// The reusing codec state gives the bytes and result codes of the one-call functions, call
// after call through the same state.
#include "spindle/image/codec.h"
#include "tests/image/codecs_test.h"

#include <memory>

namespace {
// The room the Z V2 and BZ V2 writers give one encoded unit.
constexpr uint32_t kZ2Room = 16384;
// The largest input compressed into this room is 16 * 2448 = 39168 bytes, so even bytes that do
// not compress fit with their overhead.
constexpr uint32_t kBz2Room = 65536;

// One deleter type serves the three handle kinds: the pointer's type picks the overload, so each
// state goes back to its own destroy function at the end of its test, also when an ASSERT returns
// early.
struct Deflaters {
    void operator()(CodecDeflater* d) const { codecDeflaterDestroy(d); }
    void operator()(CodecInflater* i) const { codecInflaterDestroy(i); }
    void operator()(CodecBzip2* b) const { codecBzip2Destroy(b); }
};

// The seed depends on size and kind alone, so equal arguments give equal bytes and a failure can
// be repeated. Size 0 gives an empty vector.
std::vector<uint8_t> pattern(size_t size, int kind) {
    std::vector<uint8_t> bytes(size);
    uint32_t seed = uint32_t(size * 31 + kind);
    for (size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined.
        seed = seed * 1664525 + 1013904223;
        switch (kind) {
            case 0:
                bytes[i] = 0;
                break; // one long run
            case 1:
                // The text is 14 characters long, so the index never reaches the literal's closing
                // zero.
                bytes[i] = uint8_t("spindle text, "[i % 14]);
                break; // repeats
            case 2:
                // The top byte is taken because the low bits of such a generator repeat after
                // short periods.
                bytes[i] = uint8_t(seed >> 24);
                break; // does not compress
            default:
                // In every 251 bytes the first 40 are pseudo-random and the rest follow a slow
                // staircase: byte 100 is 100 / 97 = 1, byte 251 is pseudo-random again. The input
                // thus mixes literals with runs.
                bytes[i] = uint8_t(i % 251 < 40 ? seed >> 24 : i / 97);
                break;
        }
    }
    return bytes;
}

// Inputs in an order that makes the state go from large to small and back.
std::vector<std::vector<uint8_t>> inputs(std::initializer_list<size_t> sizes) {
    // Sizes form the outer loop and kinds the inner: {2048, 2448} gives eight buffers, the four of
    // 2048 bytes first.
    std::vector<std::vector<uint8_t>> out;
    for (size_t size : sizes)
        for (int kind = 0; kind < 4; ++kind)
            out.push_back(pattern(size, kind));
    return out;
}

// Works on a copy, so the caller's stream stays whole. The XOR always changes the byte, and `at`
// wraps round the length; `bytes` must not be empty, or the modulo divides by zero.
std::vector<uint8_t> damaged(std::vector<uint8_t> bytes, size_t at) {
    bytes[at % bytes.size()] ^= 0x5A;
    return bytes;
}
} // namespace

TEST(CodecIdentity, DeflateGivesTheBytesOfCompress) {
    std::unique_ptr<CodecDeflater, Deflaters> deflater(codecDeflaterCreate());
    ASSERT_TRUE(deflater);
    // The second round meets a state last used on the empty input, kind 3, and starts again with
    // the largest size.
    for (int round = 0; round < 2; ++round)
        for (const auto& in : inputs({2448, 1, 2048, 2352, 2336, 0})) {
            std::vector<uint8_t> expected = zlibCompress(in);
            std::vector<uint8_t> out(kZ2Room);
            // In and out: the room on entry, the compressed length on return.
            uint32_t size = uint32_t(out.size());
            ASSERT_EQ(
                codecDeflate(deflater.get(), in.data(), uint32_t(in.size()), out.data(), &size),
                Z_OK);
            out.resize(size);
            EXPECT_EQ(out, expected) << in.size() << " bytes";
        }
}

TEST(CodecIdentity, DeflateOutOfRoomFailsAsCompressDoes) {
    std::unique_ptr<CodecDeflater, Deflaters> deflater(codecDeflaterCreate());
    // 2448 pseudo-random bytes cannot fit into 100, so both calls must run out of room.
    std::vector<uint8_t> in = pattern(2448, 2), out(100), theirs(100);
    uint32_t size = 100;
    uLongf theirSize = 100;
    EXPECT_EQ(codecDeflate(deflater.get(), in.data(), uint32_t(in.size()), out.data(), &size),
              compress(theirs.data(), &theirSize, in.data(), uLong(in.size())));
    // And the state still serves a block that fits.
    std::vector<uint8_t> small = pattern(2048, 1), again(kZ2Room);
    // The failed call was given this variable as its size, so the full room is set anew.
    size = uint32_t(again.size());
    ASSERT_EQ(codecDeflate(deflater.get(), small.data(), 2048, again.data(), &size), Z_OK);
    again.resize(size);
    EXPECT_EQ(again, zlibCompress(small));
}

TEST(CodecIdentity, InflateGivesTheBytesAndResultsOfUncompress) {
    std::unique_ptr<CodecInflater, Deflaters> inflater(codecInflaterCreate());
    ASSERT_TRUE(inflater);
    // `room` is both the length of the output buffers and the size passed to the two functions;
    // `what` names the case in a failure's message.
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        uint32_t room;
    };
    std::vector<Case> cases;
    for (const auto& in : inputs({2048, 2448})) {
        std::vector<uint8_t> stream = zlibCompress(in);
        uint32_t size = uint32_t(in.size());
        cases.push_back({"whole", stream, size});
        cases.push_back({"room to spare", stream, size + 100});
        cases.push_back({"too little room", stream, size - 1});
        // A zlib stream ends in a four-byte checksum, so cutting 5 also takes the last byte of the
        // coded data. The later cuts of 2 and 4 take half the checksum and exactly all of it.
        cases.push_back({"cut short", {stream.begin(), stream.end() - 5}, size});
        cases.push_back({"header only", {stream.begin(), stream.begin() + 2}, size});
        cases.push_back({"damaged", damaged(stream, stream.size() / 2), size});
        // The last byte belongs to the checksum: the data decodes in full and the error shows up
        // at the very end.
        cases.push_back({"bad check", damaged(stream, stream.size() - 1), size});
        cases.push_back({"bad header", damaged(stream, 0), size});
        std::vector<uint8_t> trailing = stream;
        trailing.insert(trailing.end(), {1, 2, 3});
        cases.push_back({"trailing bytes", trailing, size});
        cases.push_back({"cut short, no room to spare", {stream.begin(), stream.end() - 2}, size});
        cases.push_back({"check only missing", {stream.begin(), stream.end() - 4}, size});
        cases.push_back({"empty", {}, size});
        // Header variants: a preset dictionary asked for, and a window larger than zlib's; the
        // check bits are set again so that only the named field is wrong.
        auto withHeader = [&](uint8_t method, uint8_t flags) {
            std::vector<uint8_t> bytes = stream;
            bytes[0] = method;
            // Keeps the level and dictionary bits and clears the five check bits, which the next
            // line fills.
            bytes[1] = uint8_t(flags & 0xE0);
            // The two header bytes, read as a big-endian number, must be a multiple of 31. For
            // 0x78 and 0xA0 that is 30880, remainder 4, so 27 is added: 0xBB, and 30907 = 31 *
            // 997. The outer modulo adds 0 rather than 31 when the remainder is already 0.
            bytes[1] = uint8_t(bytes[1] + (31 - (bytes[0] * 256 + bytes[1]) % 31) % 31);
            return bytes;
        };
        cases.push_back({"preset dictionary", withHeader(stream[0], stream[1] | 0x20), size});
        // The low four bits of 0x88 still name deflate; the high four ask for a window of 2^(8 +
        // 8) bytes, twice zlib's limit of 32 KiB.
        cases.push_back({"window too large", withHeader(0x88, stream[1]), size});
        // Stored blocks rather than coded ones, whole and cut inside the stored bytes.
        uLongf storedSize = compressBound(uLong(in.size()));
        std::vector<uint8_t> stored(storedSize);
        // Level 0 makes zlib store the bytes uncoded; `storedSize` goes in as the room and comes
        // back as the stream's length.
        compress2(stored.data(), &storedSize, in.data(), uLong(in.size()), 0);
        stored.resize(storedSize);
        cases.push_back({"stored", stored, size});
        cases.push_back({"stored, too little room", stored, size / 2});
        // The 100 bytes kept are 2 of zlib header, 5 of block header and 93 stored ones.
        cases.push_back({"stored, cut short", {stored.begin(), stored.begin() + 100}, size});
    }
    // In the second round the first whole stream follows a cut one, so anything a failed call left
    // in the state would show.
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            // Both buffers start with the same fill and are compared over the whole room, so with
            // room to spare a stray write behind the output by one side alone is noticed.
            std::vector<uint8_t> ours(c.room, 0xEE), theirs(c.room, 0xEE);
            uint32_t ourSize = c.room;
            uLongf theirSize = c.room;
            int ourResult = codecInflate(inflater.get(), c.stream.data(), uint32_t(c.stream.size()),
                                         ours.data(), &ourSize);
            int theirResult =
                uncompress(theirs.data(), &theirSize, c.stream.data(), uLong(c.stream.size()));
            EXPECT_EQ(ourResult, theirResult) << c.what;
            // After a failure the result codes alone must agree; the size and the partial output
            // are not compared.
            if (theirResult == Z_OK) {
                EXPECT_EQ(ourSize, theirSize) << c.what;
                EXPECT_EQ(ours, theirs) << c.what;
            }
        }
}

TEST(CodecIdentity, Bzip2CompressGivesTheBytesOfTheOneCallFunction) {
    std::unique_ptr<CodecBzip2, Deflaters> bzip2(codecBzip2Create());
    ASSERT_TRUE(bzip2);
    for (int round = 0; round < 2; ++round)
        for (const auto& in : inputs({16 * 2448, 2048, 8 * 2352, 16 * 2048})) {
            // The helper compresses with block size 9 and work factor 30; equal bytes depend on
            // the codec's using settings that give the same stream.
            std::vector<uint8_t> expected = bzip2Compress(in);
            std::vector<uint8_t> out(kBz2Room);
            uint32_t size = uint32_t(out.size());
            ASSERT_EQ(
                codecBzip2Compress(bzip2.get(), in.data(), uint32_t(in.size()), out.data(), &size),
                BZ_OK);
            out.resize(size);
            EXPECT_EQ(out, expected) << in.size() << " bytes";
        }
    // Out of room, as the one-call function reports it.
    std::vector<uint8_t> in = pattern(16 * 2448, 2), out(1000), theirs(1000);
    uint32_t size = 1000;
    unsigned theirSize = 1000;
    // The same state that served the rounds above is now given 39168 pseudo-random bytes and room
    // for 1000.
    EXPECT_EQ(codecBzip2Compress(bzip2.get(), in.data(), uint32_t(in.size()), out.data(), &size),
              BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(theirs.data()), &theirSize,
                                       reinterpret_cast<char*>(in.data()), unsigned(in.size()), 9,
                                       0, 30));
}

TEST(CodecIdentity, Bzip2DecompressGivesTheBytesAndResultsOfTheOneCallFunction) {
    std::unique_ptr<CodecBzip2, Deflaters> bzip2(codecBzip2Create());
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        uint32_t room;
    };
    std::vector<Case> cases;
    for (const auto& in : inputs({16 * 2048, 5 * 2352})) {
        std::vector<uint8_t> stream = bzip2Compress(in);
        uint32_t size = uint32_t(in.size());
        cases.push_back({"whole", stream, size});
        cases.push_back({"room to spare", stream, size + 4096});
        cases.push_back({"too little room", stream, size - 1});
        // A bzip2 stream closes with a six-byte end mark and a four-byte checksum. Cutting 7
        // leaves the block's data complete but breaks the end mark.
        cases.push_back({"cut short", {stream.begin(), stream.end() - 7}, size});
        cases.push_back({"damaged", damaged(stream, stream.size() / 2), size});
        // Byte 1 is the 'Z' of "BZh", 0x5A, which the XOR turns into 0.
        cases.push_back({"bad magic", damaged(stream, 1), size});
        // The other streams declare block size 9, so this one makes the reused state change block
        // size and change back for the next input.
        cases.push_back({"block size 1", bzip2Compress(pattern(1000, 3), 1), 1000});
    }
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            std::vector<uint8_t> ours(c.room, 0xEE), theirs(c.room, 0xEE);
            uint32_t ourSize = c.room;
            unsigned theirSize = c.room;
            int ourResult = codecBzip2Decompress(bzip2.get(), c.stream.data(),
                                                 uint32_t(c.stream.size()), ours.data(), &ourSize);
            // The library's prototype takes a non-const source, hence the const_cast. The closing
            // zeros choose the normal rather than the low-memory algorithm, and no diagnostics.
            int theirResult = BZ2_bzBuffToBuffDecompress(
                reinterpret_cast<char*>(theirs.data()), &theirSize,
                reinterpret_cast<char*>(const_cast<uint8_t*>(c.stream.data())),
                unsigned(c.stream.size()), 0, 0);
            EXPECT_EQ(ourResult, theirResult) << c.what;
            if (theirResult == BZ_OK) {
                EXPECT_EQ(ourSize, theirSize) << c.what;
                EXPECT_EQ(ours, theirs) << c.what;
            }
        }
}
