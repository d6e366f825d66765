// Quietlink: the register memory, the log file, the INI file beside the executable that loads it
// (here the test program) and the two dialogs.
#include "common/firewire.h"
#include "tests/support/plugin.h"
#include "tests/support/scratch.h"
#ifdef SPINDLE_ON_WINE
#include "tests/support/ui_win32.h"
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
// Only this full address answers the constant 8. Addresses such as 0x8410 and 0xAAAA8410 share its
// low 16 bits but read the memory beneath, where writes to it land.
constexpr uint32_t STATUS = 0x1F808410;

// The callback is a bare function pointer with no context argument, so its count has to live at
// namespace scope. The test that uses it resets it first.
int irqCalls = 0;
void EMUP_CALL countIrq() {
    ++irqCalls;
}

// The plug-in looks for its INI file beside the running program, so the tests need that folder
// whatever the current folder is. A null module handle names the program itself on Windows; the
// /proc link does so natively.
fs::path executableFolder() {
#ifdef SPINDLE_ON_WINE
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    return fs::path(path).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

// Text as a text stream writes it on this platform.
std::string textLines(const std::string& text) {
#ifdef SPINDLE_ON_WINE
    // Each line feed gains a carriage return before it, so "a\nb\n" becomes "a\r\nb\r\n".
    // Comparisons against files read back byte for byte depend on this.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

// Binary mode keeps the bytes as given, so a test decides the line endings itself. The stream is a
// temporary and closes at the end of the statement, before the plug-in opens the file.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Members are initialised in the order they stand: the scratch folder exists before it becomes the
// current folder, and the plug-in is loaded before its functions are looked up. Relative names
// such as "logs" and "inis" in the tests therefore mean the scratch folder.
struct Quietlink : ::testing::Test {
    fs::path scratch = testScratchDir();
    fs::path iniFolder = executableFolder() / "inis";
    fs::path iniFile = iniFolder / "quietlink.ini";
    CurrentDirectory here{scratch};
    LoadedPlugin plugin{"quietlink"};
    FwInitFn fwInit = plugin.get<FwInitFn>("FWinit");
    FwShutdownFn fwShutdown = plugin.get<FwShutdownFn>("FWshutdown");
    FwOpenFn fwOpen = plugin.get<FwOpenFn>("FWopen");
    FwCloseFn fwClose = plugin.get<FwCloseFn>("FWclose");
    FwRead32Fn fwRead32 = plugin.get<FwRead32Fn>("FWread32");
    FwWrite32Fn fwWrite32 = plugin.get<FwWrite32Fn>("FWwrite32");

    void SetUp() override {
        ASSERT_NE(plugin.library, nullptr);
        // If both were the same folder, the "inis" in the current folder and the one beside the
        // executable could not be told apart.
        ASSERT_NE(fs::current_path(), executableFolder());
        fs::create_directories(iniFolder);
        // The INI file lies outside the scratch folder, so one left by an earlier run would decide
        // the setting here. Removing a file that is not there is no error.
        fs::remove(iniFile);
    }
    void TearDown() override {
        // Many tests have shut down already; a repeated shutdown is accepted, as
        // AccessWithoutRegisterMemoryDoesNotCrash checks.
        fwShutdown();
        // With an error code the removals do not throw when the file is missing or the folder
        // still holds something.
        std::error_code ignored;
        fs::remove(iniFile, ignored);
        fs::remove(iniFolder, ignored); // only when empty
    }

    // The setting as the plug-in finds it: the INI file beside the executable, and one in the
    // current folder's "inis" so that it is read rather than set up anew.
    void setIni(const std::string& text) {
        // An existing folder is no error here, so a test can call this again for each of its
        // cases.
        fs::create_directory("inis");
        // This file stays empty, so a setting that takes effect can only have come from the file
        // beside the executable.
        writeText("inis/quietlink.ini", "");
        writeText(iniFile, text);
    }
    void setLogging(const std::string& value) { setIni("[Interface]\nLogging=" + value + "\n"); }
    std::string logText() { return readFileText(scratch / "logs" / "fwLog.txt"); }
};

// One register access: a write of `value`, or a read that must answer `value`.
struct Access {
    bool write;
    uint32_t address;
    uint32_t value;
};
Access W(uint32_t address, uint32_t value) {
    return {true, address, value};
}
Access R(uint32_t address, uint32_t value) {
    return {false, address, value};
}

struct RegisterCase {
    const char* name;
    std::vector<Access> accesses;
};

TEST_F(Quietlink, RegisterMemory) {
    // Every access moves four bytes. After the two writes at 0x2000 and 0x2004 the bytes run 11 22
    // 33 44 55 66 77 88, so a read at 0x2001 gives 0x55443322. Writing 0xBBAA at 0x2002 stores AA
    // BB 00 00, which also clears 0x2004 and 0x2005. In the last case the write at 0xFFFE puts AA
    // BB at the end of the memory and CC DD at offsets 0 and 1; the write at 0x1FFFF then puts 01
    // at 0xFFFF and 02 03 04 at 0 to 2.
    const RegisterCase cases[] = {
        {"status register reads 8, its memory keeps the write",
         {W(STATUS, 0x10), R(STATUS, 8), R(0x8410, 0x10), R(0xAAAA8410, 0x10), W(0x8410, 7),
          R(STATUS, 8)}},
        {"addresses agreeing in the low 16 bits share a register",
         {W(0x12341000, 0xCAFEBABE), R(0x00001000, 0xCAFEBABE), R(0xFFFF1000, 0xCAFEBABE),
          W(0x00001000, 1), R(0x12341000, 1)}},
        {"neighbouring registers overlap, little-endian, unaligned",
         {W(0x2000, 0x44332211), W(0x2004, 0x88776655), R(0x2001, 0x55443322),
          R(0x2002, 0x66554433), R(0x2003, 0x77665544), W(0x2002, 0xBBAA), R(0x2000, 0xBBAA2211),
          R(0x2004, 0x88770000)}},
        {"never-written registers read 0", {R(0, 0), R(0x1234, 0), R(0xFFFC, 0), R(0xFFFF, 0)}},
        {"offsets above 0xFFFC wrap round to offset 0",
         {W(0xFFFE, 0xDDCCBBAA), R(0xFFFE, 0xDDCCBBAA), R(0x0000, 0x0000DDCC),
          R(0xFFFC, 0xBBAA0000), R(0xFFFF, 0x00DDCCBB), W(0x1FFFF, 0x04030201),
          R(0x0000, 0x00040302), R(0xFFFC, 0x01AA0000)}},
    };
    for (const RegisterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new init for each case gives zeroed registers, so the zeros expected around written
        // bytes do not depend on the cases before.
        ASSERT_EQ(fwInit(), 0);
        // The order within a case matters, since later reads expect the result of all writes
        // before them.
        for (const Access& access : c.accesses) {
            if (access.write)
                fwWrite32(access.address, access.value);
            else
                EXPECT_EQ(fwRead32(access.address), access.value)
                    << std::hex << "read of 0x" << access.address;
        }
        fwShutdown();
    }
}

TEST_F(Quietlink, RegistersSurviveOpenAndCloseAndAreZeroAfterInit) {
    ASSERT_EQ(fwInit(), 0);
    EXPECT_EQ(fwOpen(nullptr), 0);
    fwWrite32(0x100, 0x12345678);
    // Close and open leave the registers alone; init is what clears them.
    fwClose();
    EXPECT_EQ(fwOpen(nullptr), 0);
    EXPECT_EQ(fwRead32(0x100), 0x12345678u);
    fwClose();
    fwShutdown();
    ASSERT_EQ(fwInit(), 0);
    EXPECT_EQ(fwRead32(0x100), 0u);
    // A second init without shutdown starts afresh as well.
    fwWrite32(0x100, 1);
    ASSERT_EQ(fwInit(), 0);
    EXPECT_EQ(fwRead32(0x100), 0u);
}

TEST_F(Quietlink, AccessWithoutRegisterMemoryDoesNotCrash) {
    // Before init and after shutdown there is no memory: reads answer 0, writes are dropped.
    EXPECT_EQ(fwRead32(0x1000), 0u);
    // The status answer is a fixed value and needs no register memory, unlike the 0 read from
    // other addresses.
    EXPECT_EQ(fwRead32(STATUS), 8u);
    fwWrite32(0x1000, 5);
    EXPECT_EQ(fwRead32(0x1000), 0u);
    // This shutdown comes before any init, and the pair further down shuts down twice after one
    // init. Both must do nothing harmful.
    fwShutdown();
    ASSERT_EQ(fwInit(), 0);
    fwShutdown();
    fwShutdown();
    fwWrite32(0xFFFF, 5);
    EXPECT_EQ(fwRead32(0xFFFF), 0u);
}

TEST_F(Quietlink, ConstantExports) {
    EXPECT_EQ(plugin.get<FwTestFn>("FWtest")(), 0);
    irqCalls = 0;
    plugin.get<FwIrqCallbackFn>("FWirqCallback")(countIrq);
    ASSERT_EQ(fwInit(), 0);
    // Neither this write, with every bit set, nor the status read below may raise the registered
    // callback.
    fwWrite32(0x8410, 0xFFFFFFFF);
    fwRead32(STATUS);
    EXPECT_EQ(irqCalls, 0);
}

TEST_F(Quietlink, LogsEveryAccessWordForWord) {
    setLogging("1");
    // The folder has to exist before init, because the plug-in does not create it; without it
    // there is no log at all.
    fs::create_directory("logs");
    ASSERT_EQ(fwInit(), 0);
    EXPECT_EQ(fwOpen(nullptr), 0);
    fwWrite32(STATUS, 16);
    EXPECT_EQ(fwRead32(STATUS), 8u);
    EXPECT_EQ(fwRead32(0x8410), 16u);
    fwWrite32(0xABCD0000, 0xFFFFFFFF);
    EXPECT_EQ(fwRead32(0x0), 0xFFFFFFFFu);
    // Addresses appear as the caller passed them, not cut to 16 bits: 0xabcd0000 and 0x0 are the
    // same register but log differently. Numbers are lower-case hexadecimal without leading zeros,
    // so 16 is logged as 0x10.
    const std::string expected = textLines("Quietlink plugin version 0,5\n"
                                           "FW init\n"
                                           "FW open\n"
                                           "FW write mem 0x1f808410: 0x10\n"
                                           "FW read mem 0x1f808410: 0x8\n"
                                           "FW read mem 0x8410: 0x10\n"
                                           "FW write mem 0xabcd0000: 0xffffffff\n"
                                           "FW read mem 0x0: 0xffffffff\n");
    // Unbuffered: every line is in the file before shutdown closes it.
    EXPECT_EQ(logText(), expected);
    fwShutdown();
    // Shutdown itself adds no line.
    EXPECT_EQ(logText(), expected);
}

TEST_F(Quietlink, LoggingOffLeavesAnEmptyLog) {
    setLogging("0");
    fs::create_directory("logs");
    // Old content in the file shows that init empties the log even when logging is off.
    writeText("logs/fwLog.txt", "an earlier session\n");
    ASSERT_EQ(fwInit(), 0);
    EXPECT_TRUE(fs::exists("logs/fwLog.txt"));
    EXPECT_EQ(logText(), "");
    fwOpen(nullptr);
    fwWrite32(STATUS, 16);
    fwRead32(STATUS);
    fwShutdown();
    EXPECT_EQ(logText(), "");
}

TEST_F(Quietlink, NoLogsFolderMeansNoLog) {
    setLogging("1");
    ASSERT_EQ(fwInit(), 0);
    fwOpen(nullptr);
    // The registers must work the same when the log could not be opened, here at an unaligned
    // address.
    fwWrite32(1, 2);
    EXPECT_EQ(fwRead32(1), 2u);
    fwShutdown();
    EXPECT_FALSE(fs::exists("logs"));
}

TEST_F(Quietlink, LoggingValueIsReadAsUnsignedDecimal) {
    struct ValueCase {
        std::string ini;
        bool logs;
    };
    // Blanks before the number are skipped and reading stops at the first character that is no
    // digit, so "3xyz" counts as 3 and "abc" as 0. Any value other than 0 switches logging on,
    // even one too large for 32 bits. Section and key names match in either case, and a missing
    // key or section means off.
    const ValueCase cases[] = {
        {"[Interface]\nLogging=1\n", true},    {"[Interface]\nLogging=0\n", false},
        {"[Interface]\nLogging=  7\n", true},  {"[Interface]\nLogging=3xyz\n", true},
        {"[Interface]\nLogging=abc\n", false}, {"[Interface]\nLogging=-1\n", false},
        {"[Interface]\nLogging=\n", false},    {"[Interface]\nLogging=99999999999\n", true},
        {"[interface]\nlogging=1\n", true},    {"[Interface]\nOther=1\n", false},
        {"[Other]\nLogging=1\n", false},       {"", false},
    };
    fs::create_directory("logs");
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.ini);
        setIni(c.ini);
        // Init empties the log, so a case that expects no log is not misled by the lines of the
        // case before it.
        ASSERT_EQ(fwInit(), 0);
        fwWrite32(4, 4);
        fwShutdown();
        EXPECT_EQ(!logText().empty(), c.logs);
    }
}

TEST_F(Quietlink, MissingIniIsSetUpWithLoggingOff) {
    // No "inis/quietlink.ini" in the current folder: the folder is made there, and the setting is
    // written as 0 to the file beside the executable.
    writeText(iniFile, "");
    fs::create_directory("logs");
    ASSERT_EQ(fwInit(), 0);
    EXPECT_TRUE(fs::is_directory("inis"));
    EXPECT_FALSE(fs::exists("inis/quietlink.ini"));
    EXPECT_EQ(readFileText(iniFile), textLines("[Interface]\nLogging=0\n"));
    fwWrite32(4, 4);
    EXPECT_EQ(logText(), "");
}

TEST_F(Quietlink, SettingUpKeepsOtherSectionsAndKeys) {
    // Logging starts as 1 here, yet must end as 0: without an INI file in the current folder the
    // setting is set up anew, not taken over.
    writeText(iniFile, textLines("[Other]\nA=b\n[Interface]\nX=y\nLogging=1\n"));
    fs::create_directory("logs");
    ASSERT_EQ(fwInit(), 0);
    std::string text = readFileText(iniFile);
    for (const char* kept : {"[Other]", "A=b", "[Interface]", "X=y", "Logging=0"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
    EXPECT_EQ(text.find("Logging=1"), std::string::npos) << text;
    // Comparing positions shows that the key was written inside its own section and not under
    // [Other] or at the top.
    EXPECT_LT(text.find("[Other]"), text.find("[Interface]"));
    EXPECT_LT(text.find("[Interface]"), text.find("Logging=0"));
    fwWrite32(4, 4);
    EXPECT_EQ(logText(), "");
}

TEST_F(Quietlink, NoFolderBesideTheExecutableIsNoError) {
    // SetUp has just removed the INI file, so the folder is expected to be empty and can go. The
    // plug-in must not create it again; init still succeeds and the setting is simply not stored.
    fs::remove(iniFolder);
    ASSERT_EQ(fwInit(), 0);
    EXPECT_TRUE(fs::is_directory("inis"));
    EXPECT_FALSE(fs::exists(iniFile));
    fwWrite32(4, 4);
    EXPECT_EQ(fwRead32(4), 4u);
}

#ifdef SPINDLE_ON_WINE
// This must equal the check box's control ID in the plug-in's dialog template.
constexpr int CHECK_LOGGING = 1007;

TEST_F(Quietlink, ConfigureOkWithTheBoxTickedWritesOneAndLogsAtOnce) {
    fs::create_directory("logs");
    ASSERT_EQ(fwInit(), 0); // sets the INI file up with logging off
    bool tickedAtStart = true, tickedAfterClick = false, closed = false;
    // The configure call blocks while its dialog is open, so the second function works the dialog
    // from a helper thread. Its results are checked only after callWithWindow has returned.
    bool appeared = callWithWindow(
        "Firewireconfigure", [&] { plugin.get<FwConfigureFn>("FWconfigure")(); },
        [&](HWND dialog) {
            tickedAtStart = checkBoxTicked(dialog, CHECK_LOGGING);
            pressButton(dialog, CHECK_LOGGING);
            tickedAfterClick = checkBoxTicked(dialog, CHECK_LOGGING);
            pressButton(dialog, IDOK);
            closed = waitForWindowGone(dialog, 5000);
        });
    ASSERT_TRUE(appeared);
    EXPECT_FALSE(tickedAtStart);
    EXPECT_TRUE(tickedAfterClick);
    EXPECT_TRUE(closed);
    // Reading the value back through the Windows profile functions checks that the file is a valid
    // INI file, whatever its exact layout.
    char value[32] = {};
    GetPrivateProfileStringA("Interface", "Logging", "", value, sizeof value,
                             iniFile.string().c_str());
    EXPECT_STREQ(value, "1");
    // The same switch drives the log, from this access on.
    fwWrite32(STATUS, 16);
    EXPECT_EQ(logText(), textLines("FW write mem 0x1f808410: 0x10\n"));
}

TEST_F(Quietlink, ConfigureOpensTickedWhenLoggingIsOn) {
    // There is no init in this test, so the dialog has to read the setting from the INI file
    // itself.
    setLogging("1");
    bool ticked = false;
    ASSERT_TRUE(callWithWindow(
        "Firewireconfigure", [&] { plugin.get<FwConfigureFn>("FWconfigure")(); },
        [&](HWND dialog) {
            ticked = checkBoxTicked(dialog, CHECK_LOGGING);
            pressButton(dialog, CHECK_LOGGING);
            pressButton(dialog, IDOK);
        }));
    EXPECT_TRUE(ticked);
    EXPECT_NE(readFileText(iniFile).find("Logging=0"), std::string::npos);
}

TEST_F(Quietlink, ConfigureCancelEscAndCloseBoxWriteNothing) {
    struct CancelCase {
        const char* name;
        // A plain function pointer holds both the helper functions and the lambdas, since those
        // capture nothing.
        void (*cancel)(HWND);
    };
    const CancelCase cases[] = {
        {"Cancel button", [](HWND dialog) { pressButton(dialog, IDCANCEL); }},
        {"Esc key", pressEscape},
        {"close box", closeBox},
    };
    fs::create_directory("logs");
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A layout the plug-in's writer would never produce, so any rewrite shows.
        const std::string before = "[Interface]\r\nLogging = 0 \r\n; kept as it is\r\n";
        setIni(before);
        ASSERT_EQ(fwInit(), 0);
        bool closed = false;
        ASSERT_TRUE(callWithWindow(
            "Firewireconfigure", [&] { plugin.get<FwConfigureFn>("FWconfigure")(); },
            [&](HWND dialog) {
                // The box is ticked first, so a cancel that saved after all would turn logging on
                // and show up in the file and in the log.
                pressButton(dialog, CHECK_LOGGING);
                c.cancel(dialog);
                closed = waitForWindowGone(dialog, 5000);
            }));
        EXPECT_TRUE(closed);
        EXPECT_EQ(readFileText(iniFile), before);
        // The switch in memory must be unchanged too, not just the file, so this write may leave
        // no line.
        fwWrite32(4, 4);
        EXPECT_EQ(logText(), "");
        fwShutdown();
    }
}

TEST_F(Quietlink, AboutBoxClosesOnlyOnOk) {
    std::string name;
    bool openAfterEscAndClose = false, closedByOk = false;
    ASSERT_TRUE(callWithWindow(
        "FireWire About", [&] { plugin.get<FwAboutFn>("FWabout")(); },
        [&](HWND about) {
            name = controlText(about, 1000);
            pressEscape(about);
            closeBox(about);
            // Cancel is also posted as a command of its own, so the check does not depend on how
            // Esc or the close box is translated.
            PostMessageA(about, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            // Posted messages are handled in order within moments; the box must still be there.
            Sleep(500);
            openAfterEscAndClose = IsWindow(about) && IsWindowVisible(about);
            pressButton(about, IDOK);
            closedByOk = waitForWindowGone(about, 5000);
        }));
    EXPECT_EQ(name, "FireWire Driver");
    EXPECT_TRUE(openAfterEscAndClose);
    EXPECT_TRUE(closedByOk);
}
#else
TEST_F(Quietlink, DialogsShowNothingAndChangeNothingNatively) {
    setLogging("1");
    plugin.get<FwConfigureFn>("FWconfigure")();
    plugin.get<FwAboutFn>("FWabout")();
    // Native text files keep bare line feeds, so the text written by setLogging can be compared
    // without textLines.
    EXPECT_EQ(readFileText(iniFile), "[Interface]\nLogging=1\n");
}
#endif
} // namespace
