// A FireWire device that emulates no controller: a 64 KiB register memory that keeps every write
// and answers every read, one status register that always reads 8, and a log of every access while
// the "Logging" setting (in an INI file beside the host's executable) is on.
#include "common/firewire.h"
#include "common/plugin.h"
#include "platform/dialog.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "quietlink/quietlink_resource.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

const PluginIdentity pluginIdentity{EMUP_TYPE_FW, "Quietlink Driver", pluginVersionWord(2, 0, 5),
                                    "FW Plugin Msg"};

namespace {
constexpr uint32_t FW_REGISTER_BYTES = 0x10000;
constexpr uint32_t FW_OFFSET_MASK = FW_REGISTER_BYTES - 1;
constexpr uint32_t FW_STATUS_ADDRESS = 0x1F808410;
constexpr uint32_t FW_STATUS_VALUE = 8;

constexpr const char* INI_SECTION = "Interface";
constexpr const char* INI_KEY = "Logging";
constexpr const char* LOG_PATH = "logs/fwLog.txt";

uint32_t loggingEnabled = 0;
FILE* logFile = nullptr;
uint8_t* fwRegisters = nullptr;
FwInterrupt irqCallback = nullptr;

void writeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeLog(const char* format, ...) {
    if (!loggingEnabled || !logFile)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(logFile, format, args);
    va_end(args);
}

void closeLog() {
    if (logFile) {
        std::fclose(logFile);
        logFile = nullptr;
    }
}

// Register memory. The register at an address is the four bytes from offset address & 0xFFFF on,
// little-endian, so registers at neighbouring offsets overlap. At offsets above 0xFFFC the bytes
// wrap round to the start of the memory (0xFFFE covers 0xFFFE, 0xFFFF, 0x0000 and 0x0001): an
// access never leaves the 64 KiB, and every byte it touches is the same byte for every
// register that overlaps it.
uint32_t loadRegister(uint32_t offset) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
        value |= uint32_t{fwRegisters[(offset + i) & FW_OFFSET_MASK]} << (8 * i);
    return value;
}

void storeRegister(uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i)
        fwRegisters[(offset + i) & FW_OFFSET_MASK] = static_cast<uint8_t>(value >> (8 * i));
}

// INI file. Its path is the executable's folder followed by "inis" and "quietlink.ini"; false when
// there is none: the executable's path is unknown, holds no separator, or the INI path would not
// fit its 256-byte buffer (the setting is then neither read nor written).
bool buildIniPath(char (&path)[256]) {
    char executable[256];
    processExecutablePath(executable, sizeof executable);
    const char* last = std::strrchr(executable, PATH_SEPARATOR);
    if (!last)
        return false;
    int written = std::snprintf(path, sizeof path, "%.*s%cinis%cquietlink.ini",
                                static_cast<int>(last - executable), executable, PATH_SEPARATOR,
                                PATH_SEPARATOR);
    return written > 0 && static_cast<size_t>(written) < sizeof path;
}

// Unsigned decimal text: leading blanks skipped, digits up to the first other character, 0 when
// there are none. Numbers past 32 bits stay at the largest value, so they still mean "on".
uint32_t parseUnsigned(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        uint32_t digit = static_cast<uint32_t>(*text - '0');
        value = value > (UINT32_MAX - digit) / 10 ? UINT32_MAX : value * 10 + digit;
    }
    return value;
}

void iniSettingsSave() {
    char iniPath[256];
    if (!buildIniPath(iniPath))
        return;
    char text[16];
    std::snprintf(text, sizeof text, "%u", loggingEnabled);
    // A failing write (no "inis" folder beside the executable) is not reported.
    iniWriteString(iniPath, INI_SECTION, INI_KEY, text);
}

void iniSettingsLoad() {
    char iniPath[256];
    if (!buildIniPath(iniPath))
        return;
    // Whether the file exists is asked of the current folder, where a missing one is set up.
    char relative[32];
    std::snprintf(relative, sizeof relative, "inis%cquietlink.ini", PATH_SEPARATOR);
    FILE* probe = std::fopen(relative, "r");
    if (!probe) {
        folderCreate("inis");
        loggingEnabled = 0;
        iniSettingsSave();
        return;
    }
    std::fclose(probe);
    char text[20];
    iniReadString(iniPath, INI_SECTION, INI_KEY, "", text, sizeof text);
    loggingEnabled = parseUnsigned(text);
}

bool configureStart(PlatformDialog* dialog, void*) {
    iniSettingsLoad();
    if (loggingEnabled)
        dialogCheckSet(dialog, QUIETLINK_CHECK_LOGGING, true);
    return true;
}

bool configureCommand(PlatformDialog* dialog, int id, void*) {
    switch (id) {
        case DIALOG_ID_OK:
            loggingEnabled = dialogCheckGet(dialog, QUIETLINK_CHECK_LOGGING) ? 1 : 0;
            iniSettingsSave();
            dialogEnd(dialog, 0);
            return true;
        case DIALOG_ID_CANCEL:
            dialogEnd(dialog, 1);
            return true;
        default:
            return false;
    }
}

constexpr DialogProcs configureDlgProc{configureStart, configureCommand};
} // namespace

EMUP_EXPORT int32_t EMUP_CALL FWinit() {
    iniSettingsLoad();
    // A second init without shutdown starts afresh instead of leaking the first log and memory.
    closeLog();
    // The folder "logs" is not created: without it there is no log file.
    logFile = std::fopen(LOG_PATH, "w");
    if (logFile)
        std::setvbuf(logFile, nullptr, _IONBF, 0);
    writeLog("Quietlink plugin version %d,%d\n",
             static_cast<int>(pluginIdentity.version >> 8 & 0xFF),
             static_cast<int>(pluginIdentity.version & 0xFF));
    writeLog("FW init\n");
    delete[] fwRegisters;
    // Zero-filled: a register never written since init reads 0.
    fwRegisters = new (std::nothrow) uint8_t[FW_REGISTER_BYTES]();
    if (!fwRegisters) {
        showMessage("Error allocating Memory\n");
        return -1;
    }
    return 0;
}

EMUP_EXPORT void EMUP_CALL FWshutdown() {
    delete[] fwRegisters;
    fwRegisters = nullptr;
    closeLog();
}

EMUP_EXPORT int32_t EMUP_CALL FWopen(void*) {
    writeLog("FW open\n");
    return 0;
}

EMUP_EXPORT void EMUP_CALL FWclose() {}

// Without register memory (no FWinit, or it failed) reads answer 0 and writes are dropped.
EMUP_EXPORT uint32_t EMUP_CALL FWread32(uint32_t address) {
    uint32_t value = 0;
    if (address == FW_STATUS_ADDRESS)
        value = FW_STATUS_VALUE;
    else if (fwRegisters)
        value = loadRegister(address & FW_OFFSET_MASK);
    writeLog("FW read mem 0x%x: 0x%x\n", address, value);
    return value;
}

EMUP_EXPORT void EMUP_CALL FWwrite32(uint32_t address, uint32_t value) {
    if (fwRegisters)
        storeRegister(address & FW_OFFSET_MASK, value);
    writeLog("FW write mem 0x%x: 0x%x\n", address, value);
}

EMUP_EXPORT void EMUP_CALL FWirqCallback(FwInterrupt callback) {
    irqCallback = callback;
}

EMUP_EXPORT void EMUP_CALL FWconfigure() {
    dialogRun(QUIETLINK_DIALOG_CONFIGURE, &configureDlgProc, nullptr);
}

EMUP_EXPORT int32_t EMUP_CALL FWtest() {
    return 0;
}

EMUP_EXPORT void EMUP_CALL FWabout() {
    // Only OK closes the about box: Esc and the close box leave it open.
    dialogRunAbout(QUIETLINK_DIALOG_ABOUT, 0);
}
