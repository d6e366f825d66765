// The bytes no block holds, as every form tells them: none for a form whose blocks are all it
// stores; for a plain single file, each part of a multi-part image and a gzip file's expansion,
// each file's length, the header before block 0, where the last whole block ends and the bytes
// the first block holds before the file's start.
#include "tests/image/iso_test.h"
#include "tests/support/dax_image.h"
#include "tests/support/gzip_fixtures.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
// Takes its own copy, so the caller's bytes stay as they are. The 100 bytes the cases add are
// fewer than a block (2048 or 2352 bytes here), so they complete no further block and the end of
// the last whole one stays put.
std::vector<uint8_t> withTail(std::vector<uint8_t> bytes, size_t count) {
    bytes.resize(bytes.size() + count, 0x5A);
    return bytes;
}

struct StoredCase {
    std::string what;
    // Writes the image under `dir`; the path to open.
    std::function<fs::path(const fs::path& dir)> make;
    IsoStoredIn storedIn;
    // One entry per stored file, in part order, and empty for IsoStoredIn::Blocks. In each case
    // here heldEnd - header + lead is the length of the file's blocks: for sectors read 8 bytes
    // early, (raw - 8) - 0 + 8 = raw.
    std::vector<IsoStoredFile> files; // {bytes, header, heldEnd, lead}
};

std::vector<StoredCase> storedCases() {
    const std::vector<uint8_t> iso = cdIsoBytes();
    const uint64_t n = iso.size();
    // Geometry 5 puts a 307200-byte header before its sectors. Taking it off leaves the length
    // that the geometry 8 images, which have no header, are expected to have.
    const uint64_t raw = isoInGeometry(iso, 5).size() - 307200; // the raw sectors' bytes
    auto plain = [](const std::vector<uint8_t>& bytes, const char* name) {
        // The maker runs after storedCases() has returned, so it must hold its own copy of the
        // bytes; a reference to `iso` would dangle. `name` can stay a pointer because the callers
        // pass string literals.
        return [bytes, name](const fs::path& dir) {
            writeFileBytes(dir / name, bytes);
            return dir / name;
        };
    };
    auto gzip = [](const std::vector<uint8_t>& bytes) {
        return [bytes](const fs::path& dir) {
            writeFileBytes(dir / "image.iso.gz", gzipOf(bytes, GzipMaker::OneMember, 1));
            return dir / "image.iso.gz";
        };
    };
    // The gzip cases repeat the four plain layouts with the same numbers: lengths and positions
    // count expanded bytes, so the size of the .gz file itself appears nowhere.
    return {
        {"a whole plain file", plain(iso, "whole.iso"), IsoStoredIn::Files, {{n, 0, n, 0}}},
        {"a plain file with 100 bytes after its last whole block",
         plain(withTail(iso, 100), "tailed.iso"),
         IsoStoredIn::Files,
         {{n + 100, 0, n, 0}}},
        {"a plain file behind a 307200-byte header",
         plain(isoInGeometry(iso, 4), "header.bin"),
         IsoStoredIn::Files,
         {{307200 + n, 307200, 307200 + n, 0}}},
        // Read 8 bytes early, the blocks leave the file's last 8 bytes to none.
        {"raw mode 1 sectors read 8 bytes early",
         plain(isoInGeometry(iso, 8), "early.bin"),
         IsoStoredIn::Files,
         {{raw, 0, raw - 8, 8}}},
        {"three parts behind their headers, the last with a tail",
         [iso](const fs::path& dir) {
             // The tail is added before the split, so only the last part gets it. The counts are
             // sectors, with 0 taking what remains: the first part is 307200 + 300 * 2352 =
             // 1012800 bytes, and the third holds raw - 500 * 2352 bytes of sectors plus the 100.
             std::vector<uint8_t> image = withTail(isoInGeometry(iso, 5), 100);
             return writeIsoParts(dir / "discI00", image, isoProbeGeometries[5], {300, 200, 0})[0];
         },
         IsoStoredIn::Files,
         {{307200 + 300 * 2352, 307200, 307200 + 300 * 2352, 0},
          {307200 + 200 * 2352, 307200, 307200 + 200 * 2352, 0},
          {307200 + raw - 500 * 2352 + 100, 307200, 307200 + raw - 500 * 2352, 0}}},
        {"gzip of a whole image", gzip(iso), IsoStoredIn::Expansion, {{n, 0, n, 0}}},
        {"gzip of an image with 100 bytes after its last whole block",
         gzip(withTail(iso, 100)),
         IsoStoredIn::Expansion,
         {{n + 100, 0, n, 0}}},
        {"gzip of an image behind a 307200-byte header",
         gzip(isoInGeometry(iso, 4)),
         IsoStoredIn::Expansion,
         {{307200 + n, 307200, 307200 + n, 0}}},
        {"gzip of raw mode 1 sectors read 8 bytes early",
         gzip(isoInGeometry(iso, 8)),
         IsoStoredIn::Expansion,
         {{raw, 0, raw - 8, 8}}},
        {"DAX, whose frames are all it stores",
         [iso](const fs::path& dir) {
             writeFileBytes(dir / "image.dax", daxImageBytes(iso));
             return dir / "image.dax";
         },
         IsoStoredIn::Blocks,
         {}},
        {"CSO, whose blocks are all it stores",
         [plain, iso](const fs::path& dir) {
             fs::path source = plain(iso, "source.iso")(dir);
             // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda
             // must return a path.
             EXPECT_EQ(writeContainerCopy(source, dir / "image.cso", IMGF_CSO),
                       IsoCopyResult::Done);
             return dir / "image.cso";
         },
         IsoStoredIn::Blocks,
         {}},
    };
}

TEST(StoredBytes, EveryFormTellsTheBytesNoBlockHolds) {
    for (const StoredCase& c : storedCases()) {
        SCOPED_TRACE(c.what);
        fs::path dir = testScratchDir();
        std::string log;
        Image image = openImage(c.make(dir), &log);
        ASSERT_NE(image, nullptr) << log;
        IsoFormFacts facts = factsOf(image);
        EXPECT_EQ(facts.storedIn, c.storedIn);
        // Stops the test on a wrong count, so the loop below reads no entry of `stored` beyond
        // those the image reported.
        ASSERT_EQ(facts.storedFiles, int(c.files.size()));
        for (size_t i = 0; i < c.files.size(); ++i) {
            SCOPED_TRACE("file " + std::to_string(i));
            const IsoStoredFile& got = facts.stored[i];
            const IsoStoredFile& want = c.files[i];
            EXPECT_EQ(got.bytes, want.bytes);
            EXPECT_EQ(got.header, want.header);
            EXPECT_EQ(got.heldEnd, want.heldEnd);
            EXPECT_EQ(got.lead, want.lead);
        }
    }
}
} // namespace
