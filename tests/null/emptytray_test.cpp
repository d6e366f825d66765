// Emptytray: a drive without a disc. Opening succeeds, every read and layout query fails and
// leaves the host's buffers as they were, configure and about show one box each.
#include "common/cdvd.h"
#include "tests/null/message_box.h"
#include "tests/support/plugin.h"

#include <array>
#include <cstdint>

namespace {
struct Emptytray : ::testing::Test {
    LoadedPlugin plugin{"emptytray"};
    void SetUp() override { ASSERT_NE(plugin.library, nullptr); }
};

TEST_F(Emptytray, OpensWithAnyPathAndReadsNothing) {
    auto open = plugin.get<CdvdOpenFn>("CDVDopen");
    auto readTrack = plugin.get<CdvdReadTrackFn>("CDVDreadTrack");
    auto getBuffer = plugin.get<CdvdGetBufferFn>("CDVDgetBuffer");
    EXPECT_EQ(plugin.get<CdvdInitFn>("CDVDinit")(), 0);
    for (const char* path : {static_cast<const char*>(nullptr), "", "no-such-image.iso",
                             "C:\\images\\game.iso", "/tmp/x.bin"}) {
        EXPECT_EQ(open(path), 0) << (path ? path : "(none)");
        for (auto [lsn, mode] : {std::pair{0, 0}, {16, 1}, {-1, 2}, {0x7FFFFFFF, 3}, {5, -1}})
            EXPECT_EQ(readTrack(lsn, mode), -1) << lsn << " " << mode;
        EXPECT_EQ(getBuffer(), nullptr);
        plugin.get<CdvdCloseFn>("CDVDclose")();
    }
    plugin.get<CdvdShutdownFn>("CDVDshutdown")();
}

TEST_F(Emptytray, ConstantAnswers) {
    // No state: the same answers in any order, opened or not.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(plugin.get<CdvdGetDiskTypeFn>("CDVDgetDiskType")(), 0);
        EXPECT_EQ(plugin.get<CdvdGetTrayStatusFn>("CDVDgetTrayStatus")(), 0);
        EXPECT_EQ(plugin.get<CdvdCtrlTrayOpenFn>("CDVDctrlTrayOpen")(), 0);
        EXPECT_EQ(plugin.get<CdvdCtrlTrayCloseFn>("CDVDctrlTrayClose")(), 0);
        EXPECT_EQ(plugin.get<CdvdTestFn>("CDVDtest")(), 0);
        EXPECT_EQ(plugin.get<CdvdOpenFn>("CDVDopen")("x.iso"), 0);
    }
}

TEST_F(Emptytray, LayoutQueriesFailAndLeaveBuffersUntouched) {
    auto readSubQ = plugin.get<CdvdReadSubQFn>("CDVDreadSubQ");
    auto getTN = plugin.get<CdvdGetTNFn>("CDVDgetTN");
    auto getTD = plugin.get<CdvdGetTDFn>("CDVDgetTD");
    auto getTOC = plugin.get<CdvdGetTOCFn>("CDVDgetTOC");
    plugin.get<CdvdOpenFn>("CDVDopen")(nullptr);

    // Every buffer larger than its record and filled with a pattern the plug-in must keep.
    std::array<uint8_t, 4096> buffer;
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(0xA5 ^ i);
    const auto pattern = buffer;

    for (int32_t lsn : {0, 16, -1})
        EXPECT_EQ(readSubQ(lsn, reinterpret_cast<CdvdSubQ*>(buffer.data())), -1);
    EXPECT_EQ(getTN(reinterpret_cast<CdvdTrackNumbers*>(buffer.data())), -1);
    for (uint8_t track : {0, 1, 2, 0xAA, 0xFF})
        EXPECT_EQ(getTD(track, reinterpret_cast<CdvdTrack*>(buffer.data())), -1);
    EXPECT_EQ(getTOC(buffer.data()), -1);
    EXPECT_EQ(buffer, pattern);
}

TEST_F(Emptytray, ConfigureAndAboutShowTheirBoxes) {
    struct BoxCase {
        const char* exportName;
        const char* text;
    };
    for (const BoxCase& c : {BoxCase{"CDVDconfigure", "Nothing to Configure"},
                             BoxCase{"CDVDabout", "Emptytray Driver 0.6"}}) {
        // CDVDconfigure and CDVDabout have the same type.
        auto show = plugin.get<CdvdConfigureFn>(c.exportName);
        ShownMessage message = messageShownBy("Emptytray Msg", [&] { show(); });
        EXPECT_TRUE(message.shown) << c.exportName;
        EXPECT_EQ(message.text, c.text) << c.exportName;
    }
}
} // namespace
