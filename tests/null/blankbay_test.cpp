// Blankbay: every read answers 0, writes and DMA are dropped, the log file is made empty at init
// and never written, configure shows one box and about shows nothing.
#include "common/dev9.h"
#include "tests/null/message_box.h"
#include "tests/support/plugin.h"
#include "tests/support/scratch.h"

#include <cstdint>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
// A plain function pointer carries no context, so the count has to live at namespace scope. It
// outlasts a single test, which is why the test using it sets it back to 0 first.
int irqCalls = 0;
void EMUP_CALL countIrq(int32_t) {
    ++irqCalls;
}

// Member order matters: the scratch folder is made first, then entered, and only then is the
// plug-in loaded. Relative paths such as "logs" in the tests therefore mean the scratch folder.
// Destruction runs in reverse, so the plug-in goes before the directory guard does.
struct Blankbay : ::testing::Test {
    fs::path scratch = testScratchDir();
    CurrentDirectory here{scratch};
    LoadedPlugin plugin{"blankbay"};

    // A fatal failure in SetUp makes GoogleTest skip the test body, so no export is looked up in a
    // library that did not load.
    void SetUp() override { ASSERT_NE(plugin.library, nullptr); }
    void init() { EXPECT_EQ(plugin.get<Dev9InitFn>("DEV9init")(), 0); }
    void shutdown() { plugin.get<Dev9ShutdownFn>("DEV9shutdown")(); }
};

TEST_F(Blankbay, EveryReadIsZeroAlsoAfterWrites) {
    auto read8 = plugin.get<Dev9Read8Fn>("DEV9read8");
    auto read16 = plugin.get<Dev9Read16Fn>("DEV9read16");
    auto read32 = plugin.get<Dev9Read32Fn>("DEV9read32");
    auto write8 = plugin.get<Dev9Write8Fn>("DEV9write8");
    auto write16 = plugin.get<Dev9Write16Fn>("DEV9write16");
    auto write32 = plugin.get<Dev9Write32Fn>("DEV9write32");
    init();
    EXPECT_EQ(plugin.get<Dev9OpenFn>("DEV9open")(nullptr), 0);
    // Both ends of the 32-bit range are included, and address 1 is odd, so the 16- and 32-bit
    // calls also get an unaligned address.
    for (uint32_t address : {0u, 1u, 0x10000000u, 0x1F801460u, 0x1F80146Eu, 0xFFFFFFFFu}) {
        EXPECT_EQ(read8(address), 0) << std::hex << address;
        EXPECT_EQ(read16(address), 0) << std::hex << address;
        EXPECT_EQ(read32(address), 0u) << std::hex << address;
        // All bits are set in each width, so a single bit kept by the plug-in would show in the
        // reads that follow.
        write8(address, 0xFF);
        write16(address, 0xFFFF);
        write32(address, 0xFFFFFFFF);
        EXPECT_EQ(read8(address), 0) << std::hex << address;
        EXPECT_EQ(read16(address), 0) << std::hex << address;
        EXPECT_EQ(read32(address), 0u) << std::hex << address;
    }
    // The DMA transfers get values, not usable addresses: they must not touch memory.
    plugin.get<Dev9ReadDMA8MemFn>("DEV9readDMA8Mem")(0xDEADBEEF, 0x1000);
    plugin.get<Dev9WriteDMA8MemFn>("DEV9writeDMA8Mem")(0, 0xFFFFFFFF);
    plugin.get<Dev9CloseFn>("DEV9close")();
    shutdown();
}

TEST_F(Blankbay, ConstantResultsAndTheCallbackIsNeverCalled) {
    irqCalls = 0;
    // Registered before init and counted after shutdown, so a call at any point in between would
    // be noticed.
    plugin.get<Dev9IrqCallbackFn>("DEV9irqCallback")(countIrq);
    init();
    EXPECT_EQ(plugin.get<Dev9TestFn>("DEV9test")(), 0);
    EXPECT_EQ(plugin.get<Dev9IrqHandlerFn>("DEV9irqHandler")(), 0);
    EXPECT_EQ(plugin.get<Dev9OpenFn>("DEV9open")(nullptr), 0);
    plugin.get<Dev9Write32Fn>("DEV9write32")(0x1F801464, 1);
    EXPECT_EQ(plugin.get<Dev9IrqHandlerFn>("DEV9irqHandler")(), 0);
    shutdown();
    EXPECT_EQ(irqCalls, 0);
}

TEST_F(Blankbay, LogFileIsMadeEmptyAndStaysEmpty) {
    fs::create_directory("logs");
    // Four bytes of old content make the size check meaningful: 0 afterwards proves that init
    // emptied the file, not just that it exists.
    writeFileBytes("logs/dev9Log.txt", {'o', 'l', 'd', '\n'});
    init();
    EXPECT_TRUE(fs::exists("logs/dev9Log.txt"));
    EXPECT_EQ(fs::file_size("logs/dev9Log.txt"), 0u);
    plugin.get<Dev9OpenFn>("DEV9open")(nullptr);
    for (uint32_t address = 0; address < 64; ++address) {
        plugin.get<Dev9Write32Fn>("DEV9write32")(address, address);
        plugin.get<Dev9Read32Fn>("DEV9read32")(address);
    }
    plugin.get<Dev9IrqHandlerFn>("DEV9irqHandler")();
    shutdown();
    // Checked after shutdown because buffered output might reach the file only when it is closed.
    EXPECT_EQ(fs::file_size("logs/dev9Log.txt"), 0u);
    // A second init after shutdown empties it again, and a repeated init does no harm.
    init();
    init();
    shutdown();
    EXPECT_EQ(fs::file_size("logs/dev9Log.txt"), 0u);
}

TEST_F(Blankbay, NoLogsFolderMeansNoLogFile) {
    init();
    plugin.get<Dev9Write32Fn>("DEV9write32")(0, 1);
    shutdown();
    EXPECT_FALSE(fs::exists("logs"));
    // Stricter than the check above: no file under any other name may appear in the working
    // directory either.
    EXPECT_TRUE(fs::is_empty(scratch));
}

TEST_F(Blankbay, ConfigureShowsItsBoxAndAboutShowsNothing) {
    ShownMessage configure =
        messageShownBy("Blankbay Msg", [&] { plugin.get<Dev9ConfigureFn>("DEV9configure")(); });
    EXPECT_TRUE(configure.shown);
    EXPECT_EQ(configure.text, "Nothing to Configure");
    ShownMessage about =
        messageShownBy("Blankbay Msg", [&] { plugin.get<Dev9AboutFn>("DEV9about")(); });
    // The same title found the configure box above, so this result does not come from looking for
    // the wrong one.
    EXPECT_FALSE(about.shown);
}
} // namespace
