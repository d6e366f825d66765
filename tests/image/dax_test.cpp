// DAX: files of the test's own writer (laid out as maxcso writes them, with areas stored whole,
// with a last stream of the image's bytes alone) read back through the reader and the unit
// decoder, and damage of every kind refused with a reason.
#include "spindle/image/forms.h"
#include "tests/image/iso_test.h"
#include "tests/support/dax_image.h"

#include <cstring>
#include <zlib.h>

namespace {
constexpr uint32_t kBlock = 2048;
// A frame is four blocks, so frame f holds blocks 4f to 4f + 3. The tests below count on this when
// they turn a frame number into block numbers.
constexpr uint32_t kFrame = 8192;

// The bytes come back whether or not the read succeeded, so a caller has to look at `result`
// before it trusts them. The block's 2048 bytes are taken from offset 24 of the sector.
std::vector<uint8_t> userData(IsoImage* image, uint32_t lsn, int* result) {
    Sector sector;
    *result = isoReadBlock(image, lsn, sector.data());
    return sector.range(24, kBlock);
}

// The frames' stored bytes read and decoded as the tool's workers do: unitSpan, then decode.
std::vector<uint8_t> decodedByUnits(const Image& image) {
    const IsoForm& form = *image->form;
    uint32_t unitBlocks = isoUnitBlocks(form, image.get());
    IsoDecoder* decoder = form.decoderCreate(image.get());
    // An ASSERT cannot stand here, because gtest's fatal checks return without a value and this
    // function returns a vector. A null decoder is therefore reported, and the loop still runs.
    EXPECT_NE(decoder, nullptr);
    std::vector<uint8_t> out;
    // The product is widened to 64 bits so that it cannot wrap before the comparison. With four
    // blocks to a unit, 809 blocks give units 0 to 202.
    for (uint32_t unit = 0; uint64_t(unit) * unitBlocks < image->blocks; ++unit) {
        auto [position, size] = unitSpanOf(image, unit);
        std::vector<uint8_t> in(size);
        EXPECT_EQ(isoReadAt(image.get(), position, in.data(), size), size);
        // The last unit may cover fewer blocks than the others: for 809 blocks, unit 202 has 809 -
        // 808 = 1. The output is sized to match, so the joined result has exactly the image's
        // length and can be compared with the plain bytes as a whole.
        uint32_t blocks = std::min(unitBlocks, image->blocks - unit * unitBlocks);
        std::vector<uint8_t> bytes(size_t(blocks) * kBlock);
        EXPECT_EQ(form.decode(decoder, unit, in.data(), size, bytes.data(), uint32_t(bytes.size())),
                  0)
            << "unit " << unit;
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    form.decoderDestroy(decoder);
    return out;
}

uint32_t le32At(const std::vector<uint8_t>& bytes, size_t at) {
    return readLe32(bytes.data() + at);
}
// Only the low 16 bits are kept, low byte first: 4096 is stored as 0x00, 0x10. A stream given to a
// frame through this must be shorter than 65536 bytes.
void setLe16(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    bytes[at] = uint8_t(value);
    bytes[at + 1] = uint8_t(value >> 8);
}

std::vector<uint8_t> zlibOf(const uint8_t* data, size_t size) {
    // `room` goes in as the capacity and comes back as the length of the stream, which is why the
    // vector is cut to it afterwards. compressBound gives the worst case, so even data that does
    // not shrink fits.
    uLongf room = compressBound(uLong(size));
    std::vector<uint8_t> out(room);
    compress2(out.data(), &room, data, uLong(size), 9);
    out.resize(room);
    return out;
}
} // namespace

// Both fixtures in every layout read every block as the plain image holds it, block by block and
// through the unit decoder, and open as DAX with the fixture's content type.
TEST(Dax, ReadsEveryLayout) {
    auto dir = testScratchDir();
    struct Case {
        const char* what;
        DaxLayout layout;
    };
    // A layout is the version, the areas as first frame and count, and whether the last frame is
    // padded. Frames 148 and 202 are the last ones of the DVD and the CD, so the last case stores
    // the final frame whole on both. Area {140, 9} ends at 148, and so fits the DVD exactly.
    const Case cases[] = {
        {"as maxcso writes it", {}},
        {"areas stored whole", {1, {{0, 3}, {7, 1}, {140, 9}}, true}},
        {"version 1 without areas", {1, {}, true}},
        {"last frame unpadded", {0, {}, false}},
        {"last frame stored whole", {1, {{148, 1}, {202, 1}}, true}},
    };
    for (bool cd : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(cd ? "CD, " : "DVD, ") + c.what);
            std::vector<uint8_t> plain = cd ? cdIsoBytes() : dvdIsoBytes();
            DaxLayout layout = c.layout;
            // Frame 202 exists in the CD image alone. Without this the DVD layout would name a
            // frame past its end; the area at 148 stays.
            if (!cd && !layout.areas.empty() && layout.areas.back().first == 202)
                layout.areas.pop_back(); // the DVD has 149 frames
            auto path = dir / "disc.dax";
            writeFileBytes(path, daxImageBytes(plain, layout));
            std::string log;
            Image image = openImage(path, &log);
            ASSERT_NE(image, nullptr) << log;
            EXPECT_EQ(image->form, &isoFormDax);
            EXPECT_EQ(image->flags, IMGF_DAX);
            EXPECT_EQ(image->type, cd ? IMAGE_CD : IMAGE_DVD);
            // This has to stop the test on failure: the loop below indexes `plain` by block
            // number, and a larger block count would run past its end.
            ASSERT_EQ(uint64_t(image->blocks) * kBlock, plain.size());
            // The count is rounded up, so a partial last frame has its own entry: 809 blocks are
            // 1656832 bytes, or 202.25 frames, which makes 203.
            EXPECT_EQ(factsOf(image).indexEntries, int64_t((plain.size() + kFrame - 1) / kFrame));
            for (uint32_t lsn = 0; lsn < image->blocks; ++lsn) {
                int result = -1;
                std::vector<uint8_t> got = userData(image.get(), lsn, &result);
                ASSERT_EQ(result, 0) << lsn;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + long(lsn) * kBlock))
                    << lsn;
            }
            EXPECT_EQ(decodedByUnits(image), plain);
            Sector sector;
            // Block numbers run from 0, so the count itself is the first number that must be
            // refused.
            EXPECT_EQ(isoReadBlock(image.get(), image->blocks, sector.data()), -1);
        }
}

// A damaged header or index is refused at open with its reason; a damaged frame fails its four
// blocks with a line, and the others read.
TEST(Dax, DamageIsRefusedWithAReason) {
    auto dir = testScratchDir();
    std::vector<uint8_t> plain = cdIsoBytes(); // 809 blocks: 203 frames, the last of one block
    const uint32_t frames = uint32_t((plain.size() + kFrame - 1) / kFrame);
    std::vector<uint8_t> good = daxImageBytes(plain);
    // `good` has no area table, so the cases that damage an area, or a frame stored whole, start
    // from this one, whose single area covers frame 5.
    std::vector<uint8_t> whole = daxImageBytes(plain, {1, {{5, 1}}, true});
    // After the 32-byte header come 4 bytes of position per frame, then 2 bytes of length per
    // frame, then the areas at 32 + 6 * frames. With 203 frames, frame 5 has its position at byte
    // 52 and its length at 32 + 812 + 10 = 854.
    auto positionAt = [&](uint32_t frame) { return size_t(32 + 4 * frame); };
    auto lengthAt = [&](uint32_t frame) { return size_t(32 + 4 * frames + 2 * frame); };
    // The bytes are taken by value, so each case damages its own copy and `good` and `whole` stay
    // intact for the next.
    auto mutated = [](std::vector<uint8_t> bytes, auto change) {
        change(bytes);
        return bytes;
    };
    // Frame `frame` replaced by `stream`, appended at the end of the file.
    auto replaced = [&](std::vector<uint8_t> bytes, uint32_t frame, std::vector<uint8_t> stream) {
        // The position must be written before the insert, while the size of the file is still the
        // place where the new stream will start. The old stream stays in the file with no entry
        // pointing to it.
        writeLe32(&bytes[positionAt(frame)], uint32_t(bytes.size()));
        setLe16(bytes, lengthAt(frame), uint32_t(stream.size()));
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        return bytes;
    };
    const uint8_t* frame5 = plain.data() + 5 * kFrame;
    std::vector<uint8_t> rawStream = zlibOf(frame5, kFrame);
    // The deflate data and the checksum after it are unchanged, so this case fails for the lack of
    // the header alone.
    rawStream.erase(rawStream.begin(), rawStream.begin() + 2); // no zlib header

    struct Case {
        std::string what;
        std::vector<uint8_t> bytes;
        // Decides where `line` and `reason` are looked for: in the open's log and isoLastError
        // when false, in the console of each failing read and the image's own error when true.
        bool opens;
        const char* line;   // in the console
        const char* reason; // in the reason the open or the read gives
        // Used just by the cases that open.
        uint32_t badFrame = 5;
    };
    // The header fields changed here are the size at byte 4, the version at 8 and the area count
    // at 12. A size of ~0u asks for 524288 frames, whose index alone would take 3145728 bytes,
    // more than the file has. An area count of ~0u added to first frame 5 wraps to 4 in 32 bits,
    // which would pass for a frame inside the image if the sum were not guarded.
    std::vector<Case> cases = {
        {"shorter than its header", std::vector<uint8_t>(good.begin(), good.begin() + 20), false,
         "Error loading", "header could not be read"},
        {"version 2", mutated(good, [](auto& b) { b[8] = 2; }), false, "header refused",
         "neither 0 nor 1"},
        {"version 0 counting areas", mutated(good, [](auto& b) { b[12] = 1; }), false,
         "header refused", "version 0 header counts areas"},
        {"an index larger than the file", mutated(good, [](auto& b) { writeLe32(&b[4], ~0u); }),
         false, "does not fit", "does not fit"},
        {"areas past the file", mutated(whole, [](auto& b) { writeLe32(&b[12], 1u << 28); }), false,
         "does not fit", "does not fit"},
        {"size one frame more",
         mutated(good, [&](auto& b) { writeLe32(&b[4], le32At(b, 4) + kFrame); }), false,
         "does not match the index", "does not match the index"},
        {"size one frame less",
         mutated(good, [&](auto& b) { writeLe32(&b[4], le32At(b, 4) - kFrame); }), false,
         "does not match the index", "does not match the index"},
        {"area past the last frame",
         mutated(whole, [&](auto& b) { writeLe32(&b[32 + 6 * frames], frames); }), false,
         "area 0 refused", "lies outside"},
        {"area whose count wraps",
         mutated(whole, [&](auto& b) { writeLe32(&b[32 + 6 * frames + 4], ~0u); }), false,
         "area 0 refused", "lies outside"},
        {"frame of length 0", mutated(good, [&](auto& b) { setLe16(b, lengthAt(5), 0); }), true,
         "entry at", "length is 0"},
        {"frame inside the index",
         mutated(good, [&](auto& b) { writeLe32(&b[positionAt(5)], 40); }), true, "entry at",
         "inside the header or the index"},
        {"frame past the end of the file",
         mutated(good, [&](auto& b) { writeLe32(&b[positionAt(5)], uint32_t(b.size())); }), true,
         "entry at", "past the end of the file"},
        {"last frame one byte past the end",
         mutated(good,
                 [&](auto& b) {
                     // The last frame's stream ends the file, so a length one greater is the
                     // smallest possible overrun.
                     uint32_t length = readLe16(&b[lengthAt(frames - 1)]);
                     setLe16(b, lengthAt(frames - 1), length + 1);
                 }),
         true, "entry at", "past the end of the file", frames - 1},
        {"frame stored whole in 4096 bytes",
         mutated(whole, [&](auto& b) { setLe16(b, lengthAt(5), 4096); }), true, "entry at",
         "stored whole in other than"},
        {"frame of garbage", replaced(good, 5, std::vector<uint8_t>(300, 0xFF)), true,
         "does not decompress", "zlib data is damaged"},
        {"frame of half a frame", replaced(good, 5, zlibOf(frame5, kFrame / 2)), true,
         "does not decompress", "zlib data is damaged"},
        {"frame of a raw deflate stream", replaced(good, 5, rawStream), true, "does not decompress",
         "zlib data is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = dir / "damaged.dax";
        writeFileBytes(path, c.bytes);
        std::string log;
        Image image = openImage(path, &log);
        // With no image there is no per-image error to ask, so the reason comes from isoLastError,
        // and the reads below are skipped.
        if (!c.opens) {
            EXPECT_EQ(image, nullptr);
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            EXPECT_NE(std::string(isoLastError().text).find(c.reason), std::string::npos)
                << isoLastError().text;
            continue;
        }
        ASSERT_NE(image, nullptr) << log;
        // Frame 5 gives blocks 20 to 23. Frame 202 gives 808 to 811, of which only 808 exists, and
        // the loop ends there.
        uint32_t first = c.badFrame * 4;
        for (uint32_t lsn = 0; lsn < image->blocks; ++lsn) {
            // A new console for each block means its text belongs to this read alone, so every
            // block of the bad frame has to print the line itself, not just the first.
            Console console;
            int result = -1;
            std::vector<uint8_t> got = userData(image.get(), lsn, &result);
            std::string text = console.text();
            if (lsn >= first && lsn < first + 4) {
                EXPECT_EQ(result, -1) << lsn;
                EXPECT_NE(text.find(c.line), std::string::npos) << text;
                EXPECT_NE(std::string(isoError(image.get()).text).find(c.reason), std::string::npos)
                    << isoError(image.get()).text;
            } else {
                EXPECT_EQ(result, 0) << lsn << text;
            }
        }
        // The tool's unit path refuses the same frame.
        uint64_t position = 0;
        uint32_t size = 0;
        // A fault from unitSpan is already a refusal, and nothing is left to decode. When the span
        // is accepted, the damage lies in the stream, and decode has to be the one to fail.
        if (image->form->unitSpan(image.get(), c.badFrame, &position, &size) ==
            IsoUnitFault::None) {
            std::vector<uint8_t> in(size);
            ASSERT_EQ(isoReadAt(image.get(), position, in.data(), size), size);
            IsoDecoder* decoder = image->form->decoderCreate(image.get());
            std::vector<uint8_t> out(kFrame);
            // For frame 202 this is 809 - 808 = 1 block, so decode is asked for 2048 bytes and not
            // for a whole frame.
            uint32_t blocks = std::min(4u, image->blocks - first);
            EXPECT_NE(image->form->decode(decoder, c.badFrame, in.data(), size, out.data(),
                                          blocks * kBlock),
                      0);
            image->form->decoderDestroy(decoder);
        }
    }
}

// The last frame, which holds fewer of the image's bytes than a frame, reads when its stream
// makes at least those bytes (zeros after them, short of a whole frame, as other writers pad
// it), and fails its block when the stream makes fewer.
TEST(Dax, LastFrameTakesAStreamOfAtLeastItsBytes) {
    auto dir = testScratchDir();
    std::vector<uint8_t> plain = cdIsoBytes(); // 809 blocks: the last frame holds one
    const uint32_t frames = uint32_t((plain.size() + kFrame - 1) / kFrame);
    const uint32_t last = frames - 1;
    std::vector<uint8_t> tail(plain.begin() + size_t(last) * kFrame, plain.end());
    ASSERT_EQ(tail.size(), kBlock);
    struct Case {
        const char* what;
        std::vector<uint8_t> made; // what the last frame's stream makes
        bool reads;
    };
    std::vector<uint8_t> longer = tail;
    // 3072 bytes lie between the 2048 the image needs and the 8192 of a full frame, so neither an
    // exact fit nor full padding explains a successful read.
    longer.resize(kBlock + 1024, 0);
    const Case cases[] = {
        {"its bytes and 1024 zeros", longer, true},
        {"half of its bytes", std::vector<uint8_t>(tail.begin(), tail.begin() + 1024), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = daxImageBytes(plain, {0, {}, false});
        std::vector<uint8_t> stream = zlibOf(c.made.data(), c.made.size());
        // As in the damage test, the entry is pointed at the end of the file before the stream is
        // appended there. For frame 202 the position is at byte 840 and the length at 1248.
        writeLe32(&bytes[32 + 4 * size_t(last)], uint32_t(bytes.size()));
        setLe16(bytes, 32 + 4 * size_t(frames) + 2 * size_t(last), uint32_t(stream.size()));
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        auto path = dir / "last.dax";
        writeFileBytes(path, bytes);
        std::string log;
        Image image = openImage(path, &log);
        ASSERT_NE(image, nullptr) << log;
        ASSERT_EQ(image->blocks, 809u);
        Console console;
        int result = -1;
        std::vector<uint8_t> got = userData(image.get(), 808, &result);
        // The text is taken and dropped: this test checks the result of the read, not the wording
        // of a failure.
        console.text();
        EXPECT_EQ(result, c.reads ? 0 : -1);
        if (c.reads) {
            EXPECT_TRUE(got == tail);
            // Run only for the stream that reads, because decodedByUnits expects every unit to
            // decode and would report the short one as a failure.
            EXPECT_TRUE(decodedByUnits(image) == plain);
        }
    }
}
