// The names a conversion gives its target by default.
#include "spindle/image/convert/convert.h"

#include <gtest/gtest.h>
#include <string>

namespace {
TEST(ConvertNames, DefaultTargetNames) {
    EXPECT_EQ(isoCompressTargetName("disc.iso", IMGF_Z2), "disc.iso.Z2");
    EXPECT_EQ(isoCompressTargetName("disc.iso.Z2", IMGF_BZ2), "disc.iso.Z2.BZ2");
    struct Case {
        const char* source;
        uint32_t flags;
        const char* target; // "" when the source gets no default target
    };
    const Case cases[] = {
        {"disc.iso.Z", IMGF_Z, "disc.iso"},
        {"disc.iso.Z2", IMGF_Z2, "disc.iso"},
        {"disc.iso.BZ2", IMGF_BZ2, "disc.iso"},
        {"disc.bin", IMGF_BZ2, "disc"},
        {"abcd", IMGF_BZ2, ""},
        {"abcde", IMGF_BZ2, "a"},
        {"disc.iso", 0, ""},
        {"disc.dump", IMGF_DUMP, ""},
        {"disc.I00", IMGF_MULTI, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isoDecompressTargetName(c.source, c.flags), c.target) << c.source;
}

// A compressed source named with its own form's suffix has it replaced, letters compared
// without regard to case; any other name is followed by the target's suffix.
TEST(ConvertNames, DefaultCompressTargetReplacesTheSourcesOwnSuffix) {
    struct Case {
        const char* source;
        uint32_t sourceFlags;
        uint32_t flag;
        const char* target;
    };
    const Case cases[] = {
        {"a.iso", 0, IMGF_CSO, "a.iso.cso"},
        {"a.iso.zso", IMGF_ZSO, IMGF_CSO, "a.iso.cso"},
        {"a.iso.ZSO", IMGF_ZSO, IMGF_CSO, "a.iso.cso"},
        {"a.iso.Z2", IMGF_Z2, IMGF_BZ2, "a.iso.BZ2"},
        {"a.iso.zso", IMGF_CSO, IMGF_ZSO, "a.iso.zso.zso"}, // named as another form's
        {".zso", IMGF_ZSO, IMGF_CSO, ".zso.cso"},           // nothing left before the suffix
        {"a.iso", 0, 0x80000000u, ""},                      // no row of that flag
    };
    for (const Case& c : cases)
        EXPECT_EQ(isoDefaultCompressTarget(c.source, c.sourceFlags, c.flag), c.target) << c.source;
}
} // namespace
