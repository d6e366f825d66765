// Why writing a CHD failed, as the image's record keeps it: each reason whole, after the image's
// path, with its code.
#include "tests/image/codecs_test.h"

#include <cerrno>
#include <cstring>

// Each way a CHD's writing fails: options its geometry refuses, a parent that does not open, a
// block out of order, a finish before every block was stored, and writes that fail at the
// header, at a hunk and at the map.
TEST(ChdWriteReasons, EachFailureKeepsItsReasonOnTheImage) {
    auto blocks = syntheticBlocks(40, 2048);
    const std::string noSpace = std::string("failed: ") + std::strerror(ENOSPC);
    struct Case {
        const char* name;
        uint32_t blocksize;  // of the geometry set
        const char* parent;  // a parent's path under the scratch folder, or none
        int failWrite;       // the write that fails (from the geometry on), 0 for none
        uint32_t skipBlock;  // a block not stored (UINT32_MAX: none)
        uint32_t storeCount; // blocks stored before the finish
        IsoErrorCode code;
        std::string reason; // after "PATH: "
    };
    const Case cases[] = {
        {"geometry refused", 2340, nullptr, 0, UINT32_MAX, 0, IsoErrorCode::Refused,
         "a CHD holds sectors of 2048, 2336, 2352 or 2448 bytes, not 2340"},
        {"no parent", 2048, "none.chd", 0, UINT32_MAX, 0, IsoErrorCode::WriteFailed,
         "the parent: "},
        {"out of order", 2048, nullptr, 0, 5, 40, IsoErrorCode::WriteFailed,
         "block 6: a CHD takes its blocks in order, from 0 to 39"},
        {"finished early", 2048, nullptr, 0, UINT32_MAX, 3, IsoErrorCode::WriteFailed,
         "only 3 of 40 blocks were stored"},
        {"header", 2048, nullptr, 1, UINT32_MAX, 40, IsoErrorCode::WriteFailed,
         "the header write " + noSpace},
        {"hunk", 2048, nullptr, 3, UINT32_MAX, 40, IsoErrorCode::WriteFailed,
         "hunk 0: the write " + noSpace},
        {"map", 2048, nullptr, 8, UINT32_MAX, 40, IsoErrorCode::WriteFailed,
         "the map write " + noSpace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = testScratchDir();
        std::string path = (dir / "x.chd").string();
        IsoWriteOptions options;
        options.sourceType = IMAGE_CD;
        if (c.parent)
            std::snprintf(options.parent, sizeof options.parent, "%s",
                          (dir / c.parent).string().c_str());
        Image image;
        bool failed = false;
        {
            Quiet quiet;
            image.reset(isoCreate(path.c_str(), IMGF_CHD, 0, &options));
            ASSERT_TRUE(image);
            FaultyFiles files;
            files.failWrite = c.failWrite;
            files.failError = ENOSPC;
            failed = isoSetGeometry(image.get(), c.blocksize == 2048 ? 24 : 0, c.blocksize,
                                    uint32_t(blocks.size())) != 0;
            for (uint32_t lsn = 0; !failed && lsn < c.storeCount; ++lsn)
                if (lsn != c.skipBlock)
                    failed = isoStoreBlock(image.get(), lsn, rawOf(blocks[lsn], 24).data()) != 0;
            failed = failed || isoFinish(image.get()) != 0;
        }
        ASSERT_TRUE(failed);
        IsoError error = isoError(image.get());
        EXPECT_EQ(error.code, c.code) << error.text;
        std::string text = error.text;
        std::string whole = path + ": " + c.reason;
        // The parent's reason goes on with the parent's own line.
        EXPECT_EQ(c.parent ? text.substr(0, whole.size()) : text, whole);
    }
}
