// CHD hunks equal to a lower hunk are found before the codecs run: the encoders of one target
// share what they have seen, in whatever order they take the hunks, and the file appended from
// their units is the one every hunk encoded makes.
#include "spindle/image/chd/chd_write.h"
#include "tests/image/iso_test.h"

#include <string>

namespace {
constexpr uint32_t HUNK_BLOCKS = 2; // a DVD CHD's hunk of 4096 bytes

// The hunks' blocks, each hunk named by a letter: '0' zeros, any other letter bytes of its own.
std::vector<uint8_t> hunkBlocks(const std::string& hunks) {
    std::vector<uint8_t> bytes;
    for (char letter : hunks)
        for (uint32_t i = 0; i < HUNK_BLOCKS * 2048; ++i)
            bytes.push_back(letter == '0' ? 0 : uint8_t(letter * 31 + i * (i % 7 + 1)));
    return bytes;
}

// A DVD CHD target of zlib hunks for `blocks` blocks.
Image dvdTarget(const std::filesystem::path& path, uint32_t blocks) {
    IsoWriteOptions options;
    options.media = IsoMedia::Dvd;
    options.codecs[0] = uint32_t('z') << 24 | uint32_t('l') << 16 | uint32_t('i') << 8 | 'b';
    Console console; // the lines of the create
    Image image(isoCreate(path.string().c_str(), IMGF_CHD, 0, &options));
    if (image && isoSetGeometry(image.get(), 24, 2048, blocks) != 0)
        image.reset();
    console.text();
    return image;
}

// Encodes the hunks in `order` with `encoders` encoders taking turns (each hunk numbered, or
// plainly where `numbered` is false), then appends them in order and closes the file. The
// hunks handed on unencoded, by number.
std::string writeInOrder(const std::filesystem::path& path, const std::string& hunks,
                         const std::vector<size_t>& order, int encoders, bool numbered) {
    std::vector<uint8_t> blocks = hunkBlocks(hunks);
    Image image = dvdTarget(path, uint32_t(blocks.size() / 2048));
    EXPECT_TRUE(image);
    if (!image)
        return "no target";
    uint32_t unitBlocks = 0, room = 0;
    EXPECT_TRUE(isoWriteUnit(*image->form, image.get(), &unitBlocks, &room));
    EXPECT_EQ(unitBlocks, HUNK_BLOCKS);
    std::vector<IsoEncoder*> states;
    for (int i = 0; i < encoders; ++i)
        states.push_back(isoUnitEncoderCreate(image.get()));
    std::vector<uint8_t> encoded(hunks.size() * room);
    std::vector<uint32_t> sizes(hunks.size());
    for (size_t turn = 0; turn < order.size(); ++turn) {
        size_t hunk = order[turn];
        const uint8_t* in = blocks.data() + hunk * HUNK_BLOCKS * 2048;
        IsoEncoder* encoder = states[turn % states.size()];
        uint8_t* out = encoded.data() + hunk * room;
        int result = numbered ? isoUnitEncodeAt(image.get(), encoder, hunk, in, HUNK_BLOCKS * 2048,
                                                out, &sizes[hunk])
                              : isoUnitEncode(image.get(), encoder, in, HUNK_BLOCKS * 2048, out,
                                              &sizes[hunk]);
        EXPECT_EQ(result, 0);
    }
    for (IsoEncoder* encoder : states)
        isoUnitEncoderDestroy(image.get(), encoder);
    std::string repeats;
    for (size_t hunk = 0; hunk < hunks.size(); ++hunk)
        if (encoded[hunk * room] == CHD_UNIT_REPEAT)
            repeats += std::to_string(hunk) + " ";
    uint32_t failed = 0;
    EXPECT_EQ(isoUnitAppend(image.get(), encoded.data(), room, sizes.data(), uint32_t(hunks.size()),
                            &failed),
              0);
    EXPECT_EQ(isoFinish(image.get()), 0);
    return repeats;
}
} // namespace

// Orders a pipeline's threads may take hunks in: a repeat is left unencoded only where a lower
// hunk of its bytes came first; a hunk that comes before the lower ones is encoded (the writer
// then makes it a copy all the same). The encoders share one record of what they have seen.
TEST(ChdWriteRepeats, OnlyHunksAfterALowerEqualOneAreLeftUnencoded) {
    const std::string hunks = "ab0a0bcab00c"; // 12 hunks
    std::vector<size_t> forward(hunks.size()), backward(hunks.size());
    for (size_t i = 0; i < hunks.size(); ++i) {
        forward[i] = i;
        backward[i] = hunks.size() - 1 - i;
    }
    struct Case {
        const char* name;
        std::vector<size_t> order;
        int encoders;
        const char* repeats; // by hunk number
    };
    const Case cases[] = {
        {"in order", forward, 1, "3 4 5 7 8 9 10 11 "},
        {"in order, encoders in turn", forward, 3, "3 4 5 7 8 9 10 11 "},
        {"backwards", backward, 2, ""},
        // Batches out of order: hunks 6-11, then 0-5.
        {"later batch first", {6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5}, 2, "3 4 5 10 11 "},
    };
    auto dir = testScratchDir();
    std::filesystem::path every = dir / "every.chd";
    EXPECT_EQ(writeInOrder(every, hunks, forward, 1, false), "");
    std::vector<uint8_t> expected = readFileBytes(every);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path path = dir / "repeats.chd";
        EXPECT_EQ(writeInOrder(path, hunks, c.order, c.encoders, true), c.repeats);
        EXPECT_TRUE(readFileBytes(path) == expected) << "not the file of every hunk encoded";
    }
}
