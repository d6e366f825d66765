// The conversion jobs without a window: target naming and refusals, copies into and out of
// every container, and failures of the library under way. Natively the dialog's controls do
// nothing and message boxes are lines on standard error.
#include "spindle/image/forms.h"
#include "spindle/image/image.h"
#include "spindle/image/tracks.h"
#include "spindle/ui/chooser.h"
#include "spindle/ui/configure.h"
#include "spindle/ui/convert.h"
#include "tests/support/cue_fixtures.h"
#include "tests/support/faulty_files.h"
#include "tests/support/gzip_fixtures.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"
#include "tests/support/zv1_image.h"
#include "tests/ui/config_images.h"
#include "tests/ui/method_rows.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace fs = std::filesystem;

// The message boxes a call showed, and what it wrote on the console.
struct JobOutput {
    // Without the "Spindle Msg: " prefix, in the order shown.
    std::vector<std::string> messages;
    std::string console;
};

// Runs the call with both output streams captured, then splits standard error into lines and keeps
// those that begin with the message box prefix. "Spindle Msg: Iso image compressed OK" becomes the
// message "Iso image compressed OK"; other lines are dropped.
JobOutput during(const std::function<void()>& call) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    call();
    JobOutput out;
    out.console = ::testing::internal::GetCapturedStdout();
    std::string errors = ::testing::internal::GetCapturedStderr();
    constexpr char prefix[] = "Spindle Msg: ";
    size_t at = 0;
    while (at < errors.size()) {
        size_t end = errors.find('\n', at);
        // A last line without a newline still counts; at then moves past the end and the loop
        // stops.
        if (end == std::string::npos)
            end = errors.size();
        std::string line = errors.substr(at, end - at);
        // sizeof counts the closing NUL, so 14 - 1 = 13 characters of prefix are cut off.
        if (line.rfind(prefix, 0) == 0)
            out.messages.push_back(line.substr(sizeof prefix - 1));
        at = end + 1;
    }
    return out;
}

// A job run as the dialog runs it, with no progress hook: it is never stopped.
void runToTheEnd(bool opened, ConversionJob& job) {
    // When opening failed there is no job to run or report, so the only messages are those the
    // opening itself showed.
    if (opened)
        jobReport(job, jobRun(&job, nullptr));
}

// Opens and runs one job with the method of a combo box row. The opening lies inside the captured
// call, so refusals shown by compressJobOpen are part of the result.
JobOutput compress(const fs::path& source, int selection) {
    return during([&] {
        ConversionJob job;
        std::string name = source.string();
        runToTheEnd(compressJobOpen(name.c_str(), compressionMethodAt(selection), &job), job);
    });
}

// Counterpart of compress. It takes no method, because the container is recognised from the source
// itself.
JobOutput decompress(const fs::path& source) {
    return during([&] {
        ConversionJob job;
        std::string name = source.string();
        runToTheEnd(decompressJobOpen(name.c_str(), &job), job);
    });
}

using Messages = std::vector<std::string>;

// The dialog's row of the method that writes `flag`; -1 when it offers none.
int methodRowOf(uint32_t flag) {
    std::span<const CompressionMethod> methods = compressionMethods();
    for (size_t row = 0; row < methods.size(); ++row)
        if (methods[row].flag == flag)
            return int(row);
    return -1;
}

// The job's block lines: the console from the first one on, after the library's own lines.
std::string blockLines(const std::string& console) {
    // Starting at the first "block " drops what was printed while the images were opened; a
    // console without block lines gives an empty string.
    size_t first = console.find("block ");
    return first == std::string::npos ? std::string() : console.substr(first);
}

// Both images hold the same geometry and the same bytes in every block.
void expectSameBlocks(const fs::path& expected, const fs::path& actual) {
    // The flags are left out of the comparison on purpose, since the two images are usually of
    // different container kinds.
    ImageBlocks from = readImageBlocks(expected);
    ImageBlocks to = readImageBlocks(actual);
    ASSERT_TRUE(from.opened) << expected;
    ASSERT_TRUE(to.opened) << actual;
    EXPECT_EQ(to.blockofs, from.blockofs);
    EXPECT_EQ(to.blocksize, from.blocksize);
    ASSERT_EQ(to.blocks, from.blocks);
    // readImageBlocks stops at a block that fails to read, so equal block counts do not yet mean
    // that equally many blocks were collected. This check also keeps the indexing below in range.
    ASSERT_EQ(to.raw.size(), from.raw.size());
    for (size_t lsn = 0; lsn < from.raw.size(); ++lsn)
        ASSERT_EQ(to.raw[lsn], from.raw[lsn]) << "block " << lsn;
}

// ---- The methods ----

TEST(CompressionMethods, AreTheFormsWithAnEncoderZ2AndBZ2First) {
    std::vector<std::pair<std::string, uint32_t>> expected;
    for (const MethodRow& row : expectedMethods())
        expected.emplace_back(row.label, row.flag);
    std::vector<std::pair<std::string, uint32_t>> actual;
    for (const CompressionMethod& method : compressionMethods())
        actual.emplace_back(method.label, method.flag);
    EXPECT_EQ(actual, expected);
    // gzip, CSO, ZSO and CSO v2 today, in the table's order; a form added to the table later
    // appears among them in its place.
    EXPECT_GE(actual.size(), 5u);
}

// ---- Naming ----

struct CompressNameCase {
    // The combo box row; -1 stands for no selection.
    int selection;
    const char* source;
    const char* target; // none: refused
    uint32_t flag;
};

TEST(ConvertNames, CompressAppendsTheMethodSuffix) {
    // The table name (target + ".table") must fit 255 characters too: 246 characters of source
    // for ".Z2", 245 for ".BZ2".
    std::string z2Longest(246, 'a'), bz2Longest(245, 'a');
    std::string z2Target = z2Longest + ".Z2", bz2Target = bz2Longest + ".BZ2";
    std::string z2TooLong(247, 'a'), bz2TooLong(246, 'a'), longest(255, 'a');
    const CompressNameCase cases[] = {
        {0, "disc.iso", "disc.iso.Z2", IMGF_Z2},
        {1, "disc.iso", "disc.iso.BZ2", IMGF_BZ2},
        {-1, "disc.iso", "disc.iso.BZ2", IMGF_BZ2},
        {2, "disc.iso", "disc.iso.gz", IMGF_GZIP},
        {3, "disc.iso", "disc.iso.cso", IMGF_CSO},
        {4, "disc.iso", "disc.iso.zso", IMGF_ZSO},
        {methodRowOf(IMGF_CSO2), "disc.iso", "disc.iso.cso", IMGF_CSO2},
        {99, "disc.iso", "disc.iso.BZ2", IMGF_BZ2}, // past the list: the fallback
        {1, "disc.iso.Z2", "disc.iso.Z2.BZ2", IMGF_BZ2},
        {0, z2Longest.c_str(), z2Target.c_str(), IMGF_Z2},
        {1, bz2Longest.c_str(), bz2Target.c_str(), IMGF_BZ2},
        {0, z2TooLong.c_str(), nullptr, 0},
        {1, bz2TooLong.c_str(), nullptr, 0},
        {0, longest.c_str(), nullptr, 0},
    };
    for (const CompressNameCase& c : cases) {
        char target[SETTINGS_PATH_SIZE];
        std::memset(target, '#', sizeof target);
        const CompressionMethod& method = compressionMethodAt(c.selection);
        bool named = compressTargetName(c.source, method, target);
        SCOPED_TRACE(std::string(c.source) + " row " + std::to_string(c.selection));
        ASSERT_EQ(named, c.target != nullptr);
        if (named) {
            EXPECT_STREQ(target, c.target);
            EXPECT_EQ(method.flag, c.flag);
        } else {
            EXPECT_EQ(target[0], '#'); // nothing written
        }
    }
}

TEST(ConvertNames, DecompressCutsByTheFirstContainerFlag) {
    struct Case {
        uint32_t flags;
        int cut;
    };
    const Case cases[] = {
        {IMGF_Z, 2},     {IMGF_Z2, 3},     {IMGF_BZ2, 4},          {0, -1},
        {IMGF_DUMP, -1}, {IMGF_MULTI, -1}, {IMGF_Z | IMGF_BZ2, 2}, {IMGF_Z2 | IMGF_BZ2, 3},
        {IMGF_CSO2, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decompressCut(c.flags), c.cut) << "flags " << c.flags;

    struct NameCase {
        const char* source;
        uint32_t cut;
        const char* target; // none: refused
    };
    const NameCase names[] = {
        {"disc.iso.Z", 2, "disc.iso"},
        {"disc.iso.Z2", 3, "disc.iso"},
        {"disc.iso.BZ2", 4, "disc.iso"},
        // The cut counts characters, whatever the name ends with.
        {"disc.bin", 4, "disc"},
        {"abcde", 4, "a"},
        {"abcd", 4, nullptr},
        {"ab", 3, nullptr},
        {"", 2, nullptr},
    };
    for (const NameCase& c : names) {
        char target[SETTINGS_PATH_SIZE] = "untouched";
        bool named = decompressTargetName(c.source, c.cut, target);
        ASSERT_EQ(named, c.target != nullptr) << c.source;
        EXPECT_STREQ(target, c.target ? c.target : "untouched") << c.source;
    }
}

// ---- Copies ----

struct CompressCase {
    const char* label;
    size_t geometryRow; // of isoProbeGeometries
    int selection;
    const char* suffix;
    uint32_t flag;
};

// GoogleTest finds this overload by the argument's type and prints the label in failure messages,
// where it would otherwise dump the struct's bytes.
void PrintTo(const CompressCase& c, std::ostream* out) {
    *out << c.label;
}

class CompressCopy : public ::testing::TestWithParam<CompressCase> {};

// Compresses one source geometry with one method, then checks the message, the files left in the
// folder, the target's form and each block.
TEST_P(CompressCopy, EveryBlockReadsBackEqual) {
    const CompressCase& c = GetParam();
    fs::path dir = testScratchDir();
    fs::path source = dir / "disc.iso";
    writeFileBytes(source, isoInGeometry(cdIsoBytes(), c.geometryRow));

    JobOutput out = compress(source, c.selection);
    EXPECT_EQ(out.messages, Messages{"Iso image compressed OK"});
    fs::path target = dir / (std::string("disc.iso") + c.suffix);
    // Already in the order folderNames sorts to, since a name that is the beginning of another
    // comes first: "disc.iso", "disc.iso.Z2", "disc.iso.Z2.table".
    std::vector<std::string> names = {"disc.iso", target.filename().string()};
    // Only forms with a nonzero entryBytes keep their index in a separate table file; for the
    // others the target stands alone.
    if (isoFormOf(c.flag).entryBytes)
        names.push_back(target.filename().string() + ".table");
    EXPECT_EQ(folderNames(dir), names);
    // An image that does not open reports flags 0, so this also fails when the target cannot be
    // read.
    EXPECT_EQ(readImageBlocks(target).flags, c.flag);
    expectSameBlocks(source, target);
    // One console line per block, each overwritten by the next.
    EXPECT_NE(out.console.find("block 0 \r"), std::string::npos);
    EXPECT_NE(out.console.find("block 1 \r"), std::string::npos);
}

// Sources in the geometries that keep their own block size and offset inside the container.
INSTANTIATE_TEST_SUITE_P(Methods, CompressCopy,
                         ::testing::Values(CompressCase{"Z2_2048", 0, 0, ".Z2", IMGF_Z2},
                                           CompressCase{"Z2_2336", 1, 0, ".Z2", IMGF_Z2},
                                           CompressCase{"BZ2_2048", 0, 1, ".BZ2", IMGF_BZ2},
                                           CompressCase{"BZ2_2352", 2, 1, ".BZ2", IMGF_BZ2}),
                         [](const auto& info) { return std::string(info.param.label); });

// A source whose blocks do not hold every byte of its file is refused as the tool refuses it,
// before anything is written: a copy of its blocks would drop a header, or store raw mode 1
// sectors as the drive takes them, 8 bytes early.
TEST(CompressJob, RefusesASourceWhoseBlocksMissBytesOfItsFile) {
    struct Case {
        const char* label;
        size_t geometryRow; // of isoProbeGeometries
        int selection;
        const char* said;
    };
    const Case cases[] = {
        {"2448 with a header", 6, 0, ": no block holds the first 307200 bytes of disc.iso"},
        {"raw mode 1", 8, -1, ": its blocks start 8 bytes before the file (raw mode 1 sectors"},
        {"raw mode 1 into CSO", 8, methodRowOf(IMGF_CSO),
         "a CSO image of them would begin with 8 zero bytes"},
        {"raw mode 1 into gzip", 8, methodRowOf(IMGF_GZIP),
         "a gzip image of them would begin with 8 zero bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path dir =
            testScratchDir() / std::to_string(c.geometryRow) / std::to_string(c.selection);
        fs::create_directories(dir);
        fs::path source = dir / "disc.iso";
        writeFileBytes(source, isoInGeometry(cdIsoBytes(), c.geometryRow));
        JobOutput out = compress(source, c.selection);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0].rfind("Cannot compress: " + source.string(), 0), 0u)
            << out.messages[0];
        EXPECT_NE(out.messages[0].find(c.said), std::string::npos) << out.messages[0];
        // The dialog's words: no option of the tool.
        EXPECT_EQ(out.messages[0].find(" -"), std::string::npos) << out.messages[0];
        EXPECT_EQ(folderNames(dir), std::vector<std::string>{"disc.iso"});
        EXPECT_EQ(blockLines(out.console), "");
    }
}

// A sheet of one data track that its file holds whole from block 0 is that file's blocks: the
// Compress job takes it into a block container as the tool does, unless its sectors are raw
// mode 1, which such a container would store 8 bytes early.
TEST(CompressJob, SheetOfOneDataTrackAsTheToolTakesIt) {
    struct Case {
        const char* label;
        const char* mode;
        size_t geometryRow;  // of isoProbeGeometries: the .bin's bytes
        const char* refused; // what the message says; none: compressed
    };
    const Case cases[] = {
        {"2048-byte sectors", "MODE1/2048", 0, nullptr},
        {"raw mode 1 sectors", "MODE1/2352", 8, " is a track of raw mode 1 sectors: a Z V2 image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path dir = testScratchDir() / std::to_string(c.geometryRow);
        fs::create_directories(dir);
        writeFileBytes(dir / "disc.bin", isoInGeometry(cdIsoBytes(), c.geometryRow));
        std::string sheet = "FILE \"disc.bin\" BINARY\n  TRACK 01 " + std::string(c.mode) +
                            "\n    INDEX 01 00:00:00\n";
        writeFileBytes(dir / "disc.cue", std::vector<uint8_t>(sheet.begin(), sheet.end()));
        JobOutput out = compress(dir / "disc.cue", 0);
        if (!c.refused) {
            EXPECT_EQ(out.messages, Messages{"Iso image compressed OK"});
            expectSameBlocks(dir / "disc.bin", dir / "disc.cue.Z2");
            continue;
        }
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0],
                  "Cannot compress: " + (dir / "disc.cue").string() + c.refused +
                      " would hold them as the drive takes them, 8 bytes early, and not give the "
                      "track's file back" +
                      (isoFormNamed("chd") ? "; a CHD keeps them as they are" : ""));
        EXPECT_FALSE(fs::exists(dir / "disc.cue.Z2"));
    }
}

// A CHD keeps the raw mode 1 sectors as the file holds them: compressed and decompressed by the
// jobs, the file comes back byte for byte.
TEST(CompressJob, RawMode1IntoChdKeepsEveryByte) {
    const IsoForm* chd = isoFormNamed("chd");
    if (!chd)
        GTEST_SKIP() << "built without CHD";
    fs::path dir = testScratchDir();
    std::vector<uint8_t> file = isoInGeometry(cdIsoBytes(), 8);
    writeFileBytes(dir / "disc.bin", file);
    int row = methodRowOf(chd->flag);
    ASSERT_GE(row, 0);
    ASSERT_EQ(compress(dir / "disc.bin", row).messages, Messages{"Iso image compressed OK"});
    fs::remove(dir / "disc.bin");
    ASSERT_EQ(decompress(dir / "disc.bin.chd").messages, Messages{"Iso image decompressed OK"});
    EXPECT_TRUE(readFileBytes(dir / "disc.bin") == file);
}

// Every method of the combo box, a form added to the table later included: compressed, the
// target opens in its form with every block; decompressed, it gives back the source's bytes.
// CSO and ZSO write their index last, so this also shows that the job finishes its target.
TEST(CompressJob, EveryMethodRoundTrips) {
    std::vector<uint8_t> iso = cdIsoBytes();
    std::span<const CompressionMethod> methods = compressionMethods();
    for (size_t row = 0; row < methods.size(); ++row) {
        const IsoForm& form = isoFormOf(methods[row].flag);
        SCOPED_TRACE(form.name);
        fs::path dir = testScratchDir() / form.key;
        fs::create_directories(dir);
        writeFileBytes(dir / "disc.iso", iso);
        EXPECT_EQ(compress(dir / "disc.iso", row).messages, Messages{"Iso image compressed OK"});
        fs::path target = dir / (std::string("disc.iso") + form.suffix);
        EXPECT_EQ(readImageBlocks(target).flags, form.flag);
        expectSameBlocks(dir / "disc.iso", target);
        fs::remove(dir / "disc.iso");
        EXPECT_EQ(decompress(target).messages, Messages{"Iso image decompressed OK"});
        EXPECT_EQ(readFileBytes(dir / "disc.iso"), iso);
    }
}

namespace {
// Writes `target`, its geometry set, as the tool's pipeline does: its blocks a unit at a time
// as `read` gives them, each unit encoded and appended in order; then finishes it.
void writeHunkByHunk(
    const IsoForm& form, IsoImage* target,
    const std::function<bool(uint32_t first, uint32_t count, uint8_t* blocks)>& read) {
    uint32_t unitBlocks = 0, room = 0;
    ASSERT_TRUE(isoWriteUnit(form, target, &unitBlocks, &room));
    IsoEncoder* encoder = isoUnitEncoderCreate(target);
    ASSERT_TRUE(encoder);
    std::vector<uint8_t> blocks(size_t(unitBlocks) * target->blocksize), out(room);
    for (uint32_t first = 0; first < target->blocks; first += unitBlocks) {
        uint32_t count = std::min(unitBlocks, target->blocks - first);
        ASSERT_TRUE(read(first, count, blocks.data())) << "block " << first;
        uint32_t size = 0;
        ASSERT_EQ(form.encode(encoder, blocks.data(), count * target->blocksize, out.data(), &size),
                  0);
        ASSERT_EQ(form.append(target, out.data(), size), 0);
    }
    form.encoderDestroy(encoder);
    EXPECT_EQ(isoFinish(target), 0);
}
} // namespace

// The Compress job writes a CHD block by block; the tool encodes its hunks on threads and
// appends them in order. Both write the same file.
TEST(CompressJob, ChdAsTheToolsHunkPipelineWritesIt) {
    const IsoForm* chd = isoFormNamed("chd");
    if (!chd)
        GTEST_SKIP() << "built without CHD";
    fs::path dir = testScratchDir();
    writeFileBytes(dir / "disc.iso", cdIsoBytes());
    int row = methodRowOf(chd->flag);
    ASSERT_GE(row, 0);
    EXPECT_EQ(compress(dir / "disc.iso", row).messages, Messages{"Iso image compressed OK"});

    IsoImage* source = isoOpen((dir / "disc.iso").string().c_str());
    ASSERT_TRUE(source);
    IsoWriteOptions options;
    options.sourceType = source->type;
    fs::path hunks = dir / "hunks.chd";
    IsoImage* target = isoCreate(hunks.string().c_str(), chd->flag, 0, &options);
    ASSERT_TRUE(target);
    ASSERT_EQ(isoSetGeometry(target, source->blockofs, source->blocksize, source->blocks), 0);
    writeHunkByHunk(*chd, target, [&](uint32_t first, uint32_t count, uint8_t* blocks) {
        uint32_t failed = 0;
        return isoReadBlocks(source, first, count, blocks, &failed) == 0;
    });
    isoRelease(target);
    isoRelease(source);
    EXPECT_TRUE(readFileBytes(hunks) == readFileBytes(dir / "disc.iso.chd"));
}

// A disc of tracks: the Compress job into CHD writes the file the tool's pipeline writes, each
// track's sectors as frames made from the track list, and lists the sheet's tracks.
TEST(CompressJob, DiscOfTracksIntoChdAsTheToolsPipelineWritesIt) {
    const IsoForm* chd = isoFormNamed("chd");
    if (!chd)
        GTEST_SKIP() << "built without CHD";
    fs::path dir = testScratchDir();
    CueSet set = writeCueSet(dir, CueLayout::FilePerTrackPregap);
    int row = methodRowOf(chd->flag);
    ASSERT_GE(row, 0);
    EXPECT_EQ(compress(set.sheet, row).messages, Messages{"Iso image compressed OK"});

    IsoImage* source = isoOpen(set.sheet.string().c_str());
    ASSERT_TRUE(source);
    IsoWriteOptions options;
    options.sourceType = source->type;
    char why[300];
    ASSERT_TRUE(isoWriteTracksOf(source, &options, why, sizeof why)) << why;
    fs::path hunks = dir / "hunks.chd";
    IsoImage* target = isoCreate(hunks.string().c_str(), chd->flag, 0, &options);
    ASSERT_TRUE(target);
    ASSERT_EQ(isoSetGeometryFor(target, source), 0);
    writeHunkByHunk(*chd, target, [&](uint32_t first, uint32_t count, uint8_t* frames) {
        for (uint32_t i = 0; i < count; ++i)
            if (isoReadTrackFrame(source, options, first + i,
                                  frames + size_t(i) * target->blocksize) != 0)
                return false;
        return true;
    });
    isoRelease(target);
    isoRelease(source);
    fs::path written = dir / "disc.cue.chd";
    EXPECT_TRUE(readFileBytes(hunks) == readFileBytes(written));

    IsoImage* image = isoOpen(written.string().c_str());
    ASSERT_TRUE(image);
    std::span<const IsoTrack> tracks = isoTracks(image);
    ASSERT_EQ(tracks.size(), set.tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        EXPECT_EQ(tracks[i].start, set.tracks[i].start) << i;
        EXPECT_EQ(tracks[i].length, set.tracks[i].length) << i;
        EXPECT_EQ(tracks[i].pregap, set.tracks[i].pregap) << i;
        EXPECT_EQ(tracks[i].type == IsoTrackType::Audio, set.tracks[i].audio) << i;
    }
    isoRelease(image);
}

// Into every other method a disc of tracks is refused before anything is written: their one
// sector layout would lose the tracks.
TEST(CompressJob, DiscOfTracksIntoABlockContainerIsRefused) {
    fs::path dir = testScratchDir();
    CueSet set = writeCueSet(dir, CueLayout::OneFile);
    std::span<const CompressionMethod> methods = compressionMethods();
    for (size_t row = 0; row < methods.size(); ++row) {
        const IsoForm& form = isoFormOf(methods[row].flag);
        if (form.flag == IMGF_CHD)
            continue;
        SCOPED_TRACE(form.name);
        JobOutput out = compress(set.sheet, row);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_NE(out.messages[0].find("disc of 3 tracks"), std::string::npos) << out.messages[0];
        EXPECT_FALSE(fs::exists(set.sheet.string() + form.suffix));
        if (form.entryBytes) {
            EXPECT_FALSE(fs::exists(set.sheet.string() + form.suffix + ISO_TABLE_SUFFIX));
        }
    }
}

// Nor does a disc of tracks decompress to one plain image, which would lose them (and would
// take the sheet's own name from "disc.cue.chd").
TEST(DecompressJob, DiscOfTracksIsRefused) {
    const IsoForm* chd = isoFormNamed("chd");
    if (!chd)
        GTEST_SKIP() << "built without CHD";
    fs::path dir = testScratchDir();
    CueSet set = writeCueSet(dir, CueLayout::OneFile);
    int row = methodRowOf(chd->flag);
    ASSERT_GE(row, 0);
    ASSERT_EQ(compress(set.sheet, row).messages, Messages{"Iso image compressed OK"});
    std::vector<uint8_t> sheet = readFileBytes(set.sheet);
    JobOutput out = decompress(dir / "disc.cue.chd");
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_NE(out.messages[0].find("disc of 3 tracks"), std::string::npos) << out.messages[0];
    EXPECT_TRUE(readFileBytes(set.sheet) == sheet) << "the sheet is left as it was";
}

// A gzip image holds a plain file's bytes; when its blocks miss some of them (here the 100 bytes
// after the last whole block), a copy of its blocks would not give the file back, for the
// Decompress job as for the Compress job: both refuse it as the tool does, writing nothing.
TEST(ConvertJobs, GzipWhoseBlocksMissBytesOfItsFileIsRefused) {
    fs::path dir = testScratchDir();
    std::vector<uint8_t> file = cdIsoBytes();
    file.insert(file.end(), 100, 0x5a);
    writeFileBytes(dir / "disc.iso.gz", gzipOf(file, GzipMaker::OneMember));
    std::string source = (dir / "disc.iso.gz").string();
    JobOutput out = decompress(source);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(
        out.messages[0].rfind("Cannot decompress: " + source + ": no block holds 100 bytes", 0), 0u)
        << out.messages[0];
    EXPECT_NE(out.messages[0].find("a decompression of its blocks"), std::string::npos);
    out = compress(source, 0);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0].rfind("Cannot compress: " + source + ": no block holds 100 bytes", 0),
              0u)
        << out.messages[0];
    EXPECT_FALSE(fs::exists(dir / "disc.iso"));
    EXPECT_FALSE(fs::exists(dir / "disc.iso.gz.Z2"));
    EXPECT_FALSE(fs::exists(dir / "disc.iso.gz.Z2.table"));
}

TEST(CompressJob, ContainerOfAContainerReadsThroughTheSource) {
    fs::path dir = testScratchDir();
    writeFileBytes(dir / "disc.iso", cdIsoBytes());
    writeContainer(dir / "disc.iso", dir / "disc.iso.Z2", IMGF_Z2);
    // Removes the plain image, so the job has only the Z2 container to read from.
    fs::remove(dir / "disc.iso");
    JobOutput out = compress(dir / "disc.iso.Z2", 1);
    EXPECT_EQ(out.messages, Messages{"Iso image compressed OK"});
    // The suffix is added to the full name, and the new container holds the blocks the old one
    // unpacks to, not its compressed bytes.
    expectSameBlocks(dir / "disc.iso.Z2", dir / "disc.iso.Z2.BZ2");
}

// A source without a data volume (here one of no blocks) is refused as the tool refuses it: a
// container of it would never open again. Nothing is written.
TEST(CompressJob, ZeroBlockSourceIsRefused) {
    fs::path dir = testScratchDir();
    std::string source = (dir / "empty.iso").string();
    writeFileBytes(source, {});
    for (int selection : {0, 1}) {
        JobOutput out = compress(source, selection);
        EXPECT_EQ(out.messages,
                  Messages{"Cannot compress: " + source +
                           " holds no ISO 9660 volume: a container of it could not be opened "
                           "again"});
        EXPECT_EQ(folderNames(dir), std::vector<std::string>{"empty.iso"});
        EXPECT_EQ(out.console.find("block "), std::string::npos);
    }
}

struct DecompressCase {
    const char* label;
    const char* name;
    // Also selects the size check, as a Z V1 source gives back raw sectors.
    uint32_t flag; // IMGF_Z: made by writeZV1
};

void PrintTo(const DecompressCase& c, std::ostream* out) {
    *out << c.label;
}

class DecompressCopy : public ::testing::TestWithParam<DecompressCase> {};

TEST_P(DecompressCopy, GivesBackThePlainImage) {
    const DecompressCase& c = GetParam();
    fs::path dir = testScratchDir();
    // The plain original is kept in another folder, because the job writes its target under the
    // same name, disc.iso, next to the source.
    fs::path originals = dir / "originals";
    fs::path work = dir / "work";
    fs::create_directories(originals);
    fs::create_directories(work);
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(originals / "disc.iso", iso);
    fs::path source = work / c.name;
    // writeZV1 starts from the image's bytes, whereas writeContainer copies through the library
    // from the plain file.
    if (c.flag == IMGF_Z)
        writeZV1(source, iso);
    else
        writeContainer(originals / "disc.iso", source, c.flag);

    JobOutput out = decompress(source);
    EXPECT_EQ(out.messages, Messages{"Iso image decompressed OK"});
    fs::path target = work / "disc.iso";
    // Fatal, so that a job without a target fails here and not in the comparisons that read it.
    ASSERT_TRUE(fs::exists(target));
    expectSameBlocks(source, target);
    // Each block of 2048 bytes comes back as a sector of 2352, so 20 blocks would grow from 40960
    // to 47040 bytes.
    if (c.flag == IMGF_Z) // whole raw sectors, the source's block size
        EXPECT_EQ(fs::file_size(target), iso.size() / 2048 * 2352);
    else // the user data back to back: the original bytes
        EXPECT_EQ(readFileBytes(target), iso);
}

// Each name loses exactly its cut and becomes disc.iso: 2 characters for ".Z", 3 for ".Z2", 4 for
// ".BZ2". The ".bin" case works because it too has 4 characters.
INSTANTIATE_TEST_SUITE_P(Containers, DecompressCopy,
                         ::testing::Values(DecompressCase{"Z1", "disc.iso.Z", IMGF_Z},
                                           DecompressCase{"Z2", "disc.iso.Z2", IMGF_Z2},
                                           DecompressCase{"BZ2", "disc.iso.BZ2", IMGF_BZ2},
                                           // Known by its header, whatever its name.
                                           DecompressCase{"BZ2_named_bin", "disc.iso.bin",
                                                          IMGF_BZ2}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DecompressJob, ReplacesAnExistingTarget) {
    fs::path dir = testScratchDir();
    writeFileBytes(dir / "disc.iso", cdIsoBytes());
    writeContainer(dir / "disc.iso", dir / "disc.iso.Z2", IMGF_Z2);
    // Overwrites the plain image with other content under the name the job will write. Old bytes
    // left in place, or an old length kept, would fail the comparison below.
    writeFileBytes(dir / "disc.iso", std::vector<uint8_t>(5000000, 0x55));
    EXPECT_EQ(decompress(dir / "disc.iso.Z2").messages, Messages{"Iso image decompressed OK"});
    EXPECT_EQ(readFileBytes(dir / "disc.iso"), cdIsoBytes());
}

// ---- Refusals: nothing is created ----

TEST(DecompressJob, RefusesImagesThatAreNotCompressed) {
    fs::path dir = testScratchDir();
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(dir / "plain.iso", iso);
    writeContainer(dir / "plain.iso", dir / "dump.dump", IMGF_DUMP);
    writeIsoParts(dir / "multi.I00", iso, isoProbeGeometries[0], {300});
    // Taken after all sources are made, so that whatever the helpers created is included and a
    // later difference can only come from a job.
    std::vector<std::string> before = folderNames(dir);
    // One image of each kind that opens but has no cut: plain, dump and multi-part.
    for (const char* name : {"plain.iso", "dump.dump", "multi.I00"}) {
        fs::path source = dir / name;
        JobOutput out = decompress(source);
        // The message names the source by the path it was given, folder included.
        EXPECT_EQ(out.messages, Messages{source.string() + " is not a compressed image"});
        EXPECT_EQ(folderNames(dir), before);
    }
}

// The names carry no suffix, so the container is known by its content, and the cut follows from
// that: 3 characters for Z2, 4 for BZ2.
TEST(DecompressJob, RefusesANameNoLongerThanTheCut) {
    fs::path dir = testScratchDir();
    writeFileBytes(dir / "disc.iso", cdIsoBytes());
    writeContainer(dir / "disc.iso", dir / "abc", IMGF_Z2);
    writeContainer(dir / "disc.iso", dir / "abcd", IMGF_BZ2);
    writeContainer(dir / "disc.iso", dir / "abcde", IMGF_BZ2);
    // The length rule counts the whole path passed in. Working inside the folder lets the sources
    // be passed as bare names of 3 to 5 characters.
    CurrentDirectory here(dir);
    std::vector<std::string> before = folderNames(dir);
    EXPECT_EQ(decompress("abc").messages,
              Messages{"Cannot decompress abc: its name must be longer than 3 characters"});
    EXPECT_EQ(decompress("abcd").messages,
              Messages{"Cannot decompress abcd: its name must be longer than 4 characters"});
    EXPECT_EQ(folderNames(dir), before);
    // One character more than the cut is enough: "abcde" less 4 gives the target "a".
    EXPECT_EQ(decompress("abcde").messages, Messages{"Iso image decompressed OK"});
    EXPECT_EQ(readFileBytes(dir / "a"), cdIsoBytes());
}

TEST(CompressJob, RefusesATargetNameThatDoesNotFit) {
    fs::path dir = testScratchDir();
    // Sources of exactly the longest length that works and one more, in a folder of their own.
    std::string head = (dir / "").string();
    // Leaves room for the padding below. With a head of 199 characters the folder adds 6, and a
    // name of 245 still gets 245 - 205 - 4 = 36 characters of 'x'.
    ASSERT_LT(head.size(), 200u);
    struct Case {
        int selection;
        // Length of the whole source path, not of the file name alone.
        size_t length;
        bool refused;
    };
    for (Case c :
         {Case{0, 246, false}, Case{0, 247, true}, Case{1, 245, false}, Case{1, 246, true}}) {
        fs::path folder = dir / (std::to_string(c.length) + "_" + std::to_string(c.selection));
        fs::create_directories(folder);
        std::string base = (folder / "").string();
        // The 4 is the length of ".iso", so the path comes out at exactly c.length characters.
        std::string source = base + std::string(c.length - base.size() - 4, 'x') + ".iso";
        ASSERT_EQ(source.size(), c.length);
        writeFileBytes(source, cdIsoOfBlocks(20));
        JobOutput out = compress(source, c.selection);
        SCOPED_TRACE(std::to_string(c.length) + " row " + std::to_string(c.selection));
        if (c.refused) {
            EXPECT_EQ(out.messages,
                      Messages{"Cannot compress " + source +
                               ": the name of the compressed image would be too long"});
            // Only the source is there: the refusal comes before a target or table is created.
            EXPECT_EQ(folderNames(folder).size(), 1u);
        } else {
            EXPECT_EQ(out.messages, Messages{"Iso image compressed OK"});
            // The source, the compressed image and its table.
            EXPECT_EQ(folderNames(folder).size(), 3u);
        }
    }
}

// A table already on disk is not overwritten. The job ends, the three bytes survive, and no
// disc.iso.Z2 stays behind next to them.
TEST(CompressJob, LeftoverTableEndsTheJobWithoutAMessage) {
    fs::path dir = testScratchDir();
    writeFileBytes(dir / "disc.iso", cdIsoOfBlocks(20));
    writeFileBytes(dir / "disc.iso.Z2.table", {1, 2, 3});
    JobOutput out = compress(dir / "disc.iso", 0);
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(folderNames(dir), (std::vector<std::string>{"disc.iso", "disc.iso.Z2.table"}));
    EXPECT_EQ(readFileBytes(dir / "disc.iso.Z2.table"), (std::vector<uint8_t>{1, 2, 3}));
}

// Neither direction may create its target when the source does not open, so the folder stays
// empty.
TEST(ConvertJobs, MissingSourceEndsWithoutAMessage) {
    fs::path dir = testScratchDir();
    EXPECT_TRUE(compress(dir / "missing.iso", 0).messages.empty());
    EXPECT_TRUE(decompress(dir / "missing.iso.Z2").messages.empty());
    EXPECT_TRUE(folderNames(dir).empty());
}

// ---- The progress hook ----

// Records every call and asks to stop after block `stopAfter` is done (0: never).
struct RecordingProgress {
    // Compared with the number of blocks done, which starts at 1, so 0 never matches.
    uint32_t stopAfter;
    std::vector<std::pair<uint32_t, uint32_t>> calls;

    // A static function that gets its recorder back through the context pointer, as JobProgress
    // holds a function and a context. Returning true asks the job to stop.
    static bool step(void* context, uint32_t done, uint32_t total) {
        auto* self = static_cast<RecordingProgress*>(context);
        self->calls.emplace_back(done, total);
        return done == self->stopAfter;
    }
};

TEST(ConvertJobs, ProgressHookSeesEveryBlockStoredAndCanStopTheCopy) {
    constexpr uint32_t blocks = 20;
    for (uint32_t stopAfter : {0u, 1u, 7u, blocks}) {
        SCOPED_TRACE("stop after " + std::to_string(stopAfter));
        fs::path dir = testScratchDir();
        writeFileBytes(dir / "disc.iso", cdIsoOfBlocks(blocks));
        RecordingProgress recorder{stopAfter, {}};
        const JobProgress progress{RecordingProgress::step, &recorder};
        int result = -1;
        JobOutput out = during([&] {
            ConversionJob job;
            std::string name = (dir / "disc.iso").string();
            ASSERT_TRUE(compressJobOpen(name.c_str(), compressionMethodAt(0), &job));
            result = jobRun(&job, &progress);
        });
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(out.messages.empty()); // the report is the caller's
        uint32_t stored = stopAfter == 0 ? blocks : stopAfter;
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        std::string console;
        for (uint32_t done = 1; done <= stored; ++done)
            calls.emplace_back(done, blocks);
        // No line for a block the copy does not reach.
        for (uint32_t lsn = 0; lsn < stored; ++lsn)
            console += "block " + std::to_string(lsn) + " \r";
        EXPECT_EQ(recorder.calls, calls);
        EXPECT_EQ(blockLines(out.console), console);
        // A whole copy is in place, its Z V2 table one 4-byte size per block (a stop asked after
        // the last block comes too late); a stopped one leaves nothing behind.
        if (stopAfter == 0 || stopAfter == blocks)
            EXPECT_EQ(fs::file_size(dir / "disc.iso.Z2.table"), 4u * blocks);
        else
            EXPECT_EQ(folderNames(dir), std::vector<std::string>{"disc.iso"});
    }
}

// ---- Failures of the library during a job ----

// How many reads opening `path` takes.
int readsToOpen(const fs::path& path) {
    // No failure is set here, so the object only counts.
    FaultyFiles counting;
    // Run inside during so that what the library prints while opening stays out of the test's
    // output.
    during([&] { isoRelease(isoOpen(path.string().c_str())); });
    return counting.reads;
}

TEST(ConvertJobs, FailedBlockReadLeavesNoTarget) {
    fs::path dir = testScratchDir();
    writeFileBytes(dir / "disc.iso", cdIsoOfBlocks(40));
    int openReads = readsToOpen(dir / "disc.iso");
    JobOutput out;
    {
        FaultyFiles files;
        files.failRead = openReads + 5; // the read of block 4 of the plain source
        out = compress(dir / "disc.iso", 0);
    }
    EXPECT_EQ(out.messages, Messages{"Error compressing iso image"});
    EXPECT_EQ(folderNames(dir), std::vector<std::string>{"disc.iso"});
    // Each block's line is out before the block is read, the failed one's too.
    std::string lines = blockLines(out.console);
    std::string reached = "block 0 \rblock 1 \rblock 2 \rblock 3 \rblock 4 \r";
    EXPECT_EQ(lines.substr(0, reached.size()), reached);
    EXPECT_EQ(lines.find("block 5 "), std::string::npos);
}

TEST(ConvertJobs, FailedBlockStoreReportsTheError) {
    fs::path dir = testScratchDir();
    writeFileBytes(dir / "disc.iso", cdIsoOfBlocks(40));
    writeContainer(dir / "disc.iso", dir / "disc.iso.BZ2", IMGF_BZ2);
    fs::remove(dir / "disc.iso");
    JobOutput out;
    {
        FaultyFiles files;
        files.failWrite = 11; // a plain target: one write per block, none for its geometry
        out = decompress(dir / "disc.iso.BZ2");
    }
    EXPECT_EQ(out.messages, Messages{"Error decompressing iso image"});
    EXPECT_EQ(folderNames(dir), (std::vector<std::string>{"disc.iso.BZ2", "disc.iso.BZ2.table"}));
}

TEST(ConvertJobs, HeaderThatCannotBeWrittenGetsNoBlocks) {
    fs::path dir = testScratchDir();
    writeFileBytes(dir / "disc.iso", cdIsoOfBlocks(40));
    for (int selection : {0, 1}) {
        JobOutput out;
        {
            FaultyFiles files;
            files.failWrite = 2; // the header's blocksize field
            out = compress(dir / "disc.iso", selection);
        }
        const char* suffix = selection == 0 ? ".Z2" : ".BZ2";
        EXPECT_EQ(out.messages, Messages{"Error compressing iso image"}) << suffix;
        EXPECT_EQ(folderNames(dir), std::vector<std::string>{"disc.iso"}) << suffix;
        EXPECT_EQ(out.console.find("block "), std::string::npos) << suffix;
    }
}

// ---- A job that does not finish ----

// Every file of a folder and its bytes.
std::map<std::string, std::vector<uint8_t>> folderFiles(const fs::path& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : folderNames(folder))
        files[name] = readFileBytes(folder / name);
    return files;
}

// A job writes its target under a temporary name and puts it in place once it is whole: one
// stopped half-way or failed leaves the old target byte for byte (or none) and nothing else; a
// whole one takes the old target's place.
TEST(ConvertJobs, TargetIsReplacedOnlyByAWholeImage) {
    enum class End { Whole, Stop, FailRead, FailWrite };
    struct Case {
        const char* label;
        uint32_t sourceFlag; // 0: a plain image, compressed by the job
        uint32_t targetFlag; // 0: decompressed
        End end;
        bool old; // an old target is there
    };
    const Case cases[] = {
        {"Z V2 stopped", 0, IMGF_Z2, End::Stop, false},
        {"Z V2 stopped over an old container", 0, IMGF_Z2, End::Stop, true},
        {"Z V2 failed read over an old container", 0, IMGF_Z2, End::FailRead, true},
        {"CSO stopped over an old one", 0, IMGF_CSO, End::Stop, true},
        {"CSO failed read", 0, IMGF_CSO, End::FailRead, false},
        {"CSO whole over an old one", 0, IMGF_CSO, End::Whole, true},
        {"BZ V2 decompression stopped over an old image", IMGF_BZ2, 0, End::Stop, true},
        {"BZ V2 decompression failed write over an old image", IMGF_BZ2, 0, End::FailWrite, true},
        {"BZ V2 decompression failed write", IMGF_BZ2, 0, End::FailWrite, false},
        {"BZ V2 decompression whole over an old image", IMGF_BZ2, 0, End::Whole, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path dir = testScratchDir() / c.label;
        fs::create_directories(dir);
        fs::path plain = dir / "disc.iso";
        writeFileBytes(plain, cdIsoOfBlocks(40));
        fs::path source = plain, target;
        if (c.sourceFlag) {
            source = dir / ("disc.iso" + std::string(isoFormOf(c.sourceFlag).suffix));
            writeContainer(plain, source, c.sourceFlag);
            fs::remove(plain);
            target = plain;
        } else {
            target = dir / ("disc.iso" + std::string(isoFormOf(c.targetFlag).suffix));
        }
        if (c.old)
            writeFileBytes(target, {'o', 'l', 'd'});
        std::map<std::string, std::vector<uint8_t>> before = folderFiles(dir);
        int openReads = readsToOpen(source);
        RecordingProgress recorder{c.end == End::Stop ? 7u : 0u, {}};
        const JobProgress progress{RecordingProgress::step, &recorder};
        int result = 1;
        during([&] {
            FaultyFiles files;
            if (c.end == End::FailRead)
                files.failRead = openReads + 5; // the read of block 4 of the plain source
            if (c.end == End::FailWrite)
                files.failWrite = 11; // a plain target: one write per block
            ConversionJob job;
            std::string name = source.string();
            bool opened =
                c.targetFlag ? compressJobOpen(name.c_str(),
                                               compressionMethodAt(methodRowOf(c.targetFlag)), &job)
                             : decompressJobOpen(name.c_str(), &job);
            ASSERT_TRUE(opened);
            result = jobRun(&job, &progress);
        });
        EXPECT_EQ(result, c.end == End::Whole || c.end == End::Stop ? 0 : -1);
        if (c.end != End::Whole) {
            EXPECT_EQ(folderFiles(dir), before);
            continue;
        }
        // The new image alone, in the old one's place.
        EXPECT_EQ(folderNames(dir).size(), before.size());
        EXPECT_EQ(readImageBlocks(target).flags, c.targetFlag);
        expectSameBlocks(source, target);
    }
}

// A target the job cannot replace is refused in a message box before anything is written.
TEST(ConvertJobs, TargetThatIsAFolderIsRefusedInAMessage) {
    fs::path dir = testScratchDir();
    writeFileBytes(dir / "disc.iso", cdIsoOfBlocks(20));
    for (const char* suffix : {".Z2", ".cso"}) {
        fs::path target = dir / (std::string("disc.iso") + suffix);
        fs::create_directory(target);
        std::vector<std::string> before = folderNames(dir);
        JobOutput out =
            compress(dir / "disc.iso", methodRowOf(suffix[1] == 'Z' ? IMGF_Z2 : IMGF_CSO));
        EXPECT_EQ(out.messages, Messages{"Cannot compress: " + target.string() +
                                         " is a folder; name a file as the target"})
            << suffix;
        EXPECT_EQ(folderNames(dir), before) << suffix;
    }
}

// ---- The image chooser's filters ----

// The filter text as label and pattern pairs.
std::vector<std::pair<std::string, std::string>> filterPairs(const char* text) {
    // The text is a run of NUL-terminated strings, label and pattern in turn, closed by an empty
    // label. "All Files\0*.*\0\0" gives the single pair "All Files" and "*.*".
    std::vector<std::pair<std::string, std::string>> pairs;
    while (*text) {
        std::string label = text;
        // Steps over the string and its NUL to the start of the next one.
        text += label.size() + 1;
        std::string pattern = text;
        text += pattern.size() + 1;
        pairs.emplace_back(label, pattern);
    }
    return pairs;
}

// Splits a pattern list at its semicolons. For "*.bin;*.iso", of 11 characters, the parts run from
// 0 to 5 and from 6 to 11; then at is 12 and the loop ends.
std::vector<std::string> patternsOf(const std::string& pattern) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= pattern.size();) {
        // After the last semicolon find gives npos, and the minimum turns that into the end of the
        // text.
        size_t end = std::min(pattern.find(';', at), pattern.size());
        parts.push_back(pattern.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

TEST(Chooser, OffersEveryNameTheDriveOpensEachFormOnItsOwnLine) {
    auto pairs = filterPairs(isoChooserFilters());
    ASSERT_GE(pairs.size(), 3u);
    EXPECT_EQ(pairs.front().first, "Supported Formats");
    EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"All Files", "*.*"}));
    std::vector<std::string> supported = patternsOf(pairs.front().second);
    std::vector<std::string> expected = {"*.bin", "*.iso", "*.img", "*.nrg", "*.mdf",
                                         "*.Z",   "*.cue", "*.Z2",  "*.gz",  "*.BZ2",
                                         "*.cso", "*.zso", "*.dax",
#ifdef SPINDLE_WITH_CHD
                                         "*.chd",
#endif
                                         "*.I00", "*.dump"};
    EXPECT_EQ(supported, expected);
    // Every pattern of the first line has a line of its own (the plain names share one).
    for (const std::string& pattern : supported) {
        bool own = false;
        for (size_t i = 1; i + 1 < pairs.size(); ++i)
            for (const std::string& listed : patternsOf(pairs[i].second))
                own = own || (listed == pattern && pairs[i].first.find("(" + pairs[i].second +
                                                                       ")") != std::string::npos);
        EXPECT_TRUE(own) << pattern;
    }
    const std::pair<std::string, std::string> formLines[] = {
        {"Z V1 Images (*.Z)", "*.Z"},      {"cue sheet Images (*.cue)", "*.cue"},
        {"Z V2 Images (*.Z2)", "*.Z2"},    {"gzip Images (*.gz)", "*.gz"},
        {"BZ V2 Images (*.BZ2)", "*.BZ2"}, {"CSO Images (*.cso)", "*.cso"},
        {"ZSO Images (*.zso)", "*.zso"},   {"DAX Images (*.dax)", "*.dax"},
#ifdef SPINDLE_WITH_CHD
        {"CHD Images (*.chd)", "*.chd"},
#endif
    };
    for (const auto& line : formLines)
        EXPECT_NE(std::find(pairs.begin(), pairs.end(), line), pairs.end()) << line.first;
}

// ---- Without a window ----

TEST(ConvertJobs, DialogCommandsWithoutAWindowDoNothing) {
    fs::path dir = testScratchDir();
    // An empty source name is relative, so a file created by mistake would land in this folder and
    // be seen by the last check.
    CurrentDirectory here(dir);
    // The edit control reads as empty, so the jobs find no source.
    DriveSettings settings{};
    // Five bytes: the four letters and the NUL.
    std::memcpy(settings.isoFile, "kept", 5);
    EXPECT_TRUE(during([&] { compressIso(settings); }).messages.empty());
    EXPECT_TRUE(during([&] { decompressIso(settings); }).messages.empty());
    // The old path is gone: the empty text of the edit control has replaced it, even though no job
    // ran.
    EXPECT_STREQ(settings.isoFile, "");
    EXPECT_TRUE(folderNames(dir).empty());
}
} // namespace
