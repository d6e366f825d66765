// The names a conversion gives its target by default, and its copies as their caller's hooks
// see them: the progress, the stop flag and the failure's line go to the hooks alone.
#include "spindle/image/convert/convert.h"
#include "spindle/image/convert/copy.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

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

// What the hooks of a copy were told.
struct Told {
    uint64_t done = 0;
    std::vector<std::string> lines;
    int ends = 0; // failures told without a line
};

IsoCopyHooks hooksOf(Told* told, const volatile std::sig_atomic_t* stop) {
    IsoCopyHooks hooks;
    hooks.context = told;
    hooks.stop = stop;
    hooks.progress = [](void* context, uint64_t done) { static_cast<Told*>(context)->done = done; };
    hooks.fail = [](void* context, const char* line) {
        auto* told = static_cast<Told*>(context);
        if (line)
            told->lines.push_back(line);
        else
            ++told->ends;
    };
    return hooks;
}

// Each copy into a Z V2 target, on one thread or the pipeline, with the caller's stop flag and
// hooks or none: a run to the end writes the same file and tells every block done; a stop set
// before the copy starts stores nothing; a target not written in units fails with its line
// told to the hooks.
TEST(ConvertCopies, TellTheirHooksAndWriteTheSameFile) {
    enum class Copy { Serial, Parallel };
    struct Case {
        const char* label;
        Copy copy;
        uint32_t targetFlag;
        bool hooks;
        bool stopped;
        CopyResult result;
        const char* line; // the failure's line after the target's path; none: no line
    };
    const Case cases[] = {
        {"serial", Copy::Serial, IMGF_Z2, true, false, CopyResult::Done, nullptr},
        {"serial without hooks", Copy::Serial, IMGF_Z2, false, false, CopyResult::Done, nullptr},
        {"parallel", Copy::Parallel, IMGF_Z2, true, false, CopyResult::Done, nullptr},
        {"parallel without hooks", Copy::Parallel, IMGF_Z2, false, false, CopyResult::Done,
         nullptr},
        {"serial stopped", Copy::Serial, IMGF_Z2, true, true, CopyResult::Stopped, nullptr},
        {"into a plain target", Copy::Parallel, 0, true, false, CopyResult::Failed,
         " is not written in units"},
    };
    std::filesystem::path dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(dir / "disc.iso", iso);
    std::vector<uint8_t> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        IsoImage* source = isoOpen((dir / "disc.iso").string().c_str());
        ASSERT_TRUE(source);
        std::string path = (dir / (std::string(c.label) + ".Z2")).string();
        IsoImage* target = isoCreate(path.c_str(), c.targetFlag);
        ASSERT_TRUE(target);
        ASSERT_EQ(isoSetGeometryFor(target, source), 0);
        Told told;
        volatile std::sig_atomic_t stop = c.stopped ? 1 : 0;
        IsoCopyHooks hooks = c.hooks ? hooksOf(&told, &stop) : IsoCopyHooks{};
        CopyResult result =
            c.copy == Copy::Serial
                ? isoConvertBlocks(source, target, hooks)
                : isoConvertBlocksParallel(source, target, &isoFormOf(c.targetFlag), 3, hooks);
        EXPECT_EQ(result, c.result);
        if (result == CopyResult::Done) {
            EXPECT_EQ(isoFinish(target), 0);
        }
        isoRelease(target);
        if (c.hooks) {
            EXPECT_EQ(told.done, result == CopyResult::Done ? source->blocks : 0u);
        }
        if (c.line) {
            EXPECT_EQ(told.lines, std::vector<std::string>{path + c.line});
        } else {
            EXPECT_TRUE(told.lines.empty());
        }
        isoRelease(source);
        if (result != CopyResult::Done)
            continue;
        std::vector<uint8_t> written = readFileBytes(path);
        if (expected.empty())
            expected = written;
        EXPECT_TRUE(written == expected) << "not the bytes of the first copy";
    }
    EXPECT_FALSE(expected.empty());
}
} // namespace
