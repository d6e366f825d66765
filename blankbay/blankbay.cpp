// A DEV9 expansion bay with nothing in it: every read answers 0, writes and DMA transfers are
// dropped. Its log file is opened and emptied at init but never written.
#include "common/dev9.h"
#include "common/plugin.h"

#include <cstdio>

const PluginIdentity pluginIdentity{EMUP_TYPE_DEV9, "Blankbay Driver", pluginVersionWord(3, 0, 4),
                                    "Blankbay Msg"};

namespace {
FILE* logFile = nullptr;
Dev9Interrupt irqCallback = nullptr;

void closeLog() {
    if (logFile) {
        std::fclose(logFile);
        logFile = nullptr;
    }
}
} // namespace

EMUP_EXPORT int32_t EMUP_CALL DEV9init() {
    // A second init without shutdown starts the log afresh instead of leaking the first file.
    closeLog();
    // The folder "logs" is not created: without it there is no log file.
    logFile = std::fopen("logs/dev9Log.txt", "w");
    if (logFile)
        std::setvbuf(logFile, nullptr, _IONBF, 0);
    return 0;
}

EMUP_EXPORT void EMUP_CALL DEV9shutdown() {
    closeLog();
}

EMUP_EXPORT int32_t EMUP_CALL DEV9open(void*) {
    return 0;
}

EMUP_EXPORT void EMUP_CALL DEV9close() {}

EMUP_EXPORT uint8_t EMUP_CALL DEV9read8(uint32_t) {
    return 0;
}

EMUP_EXPORT uint16_t EMUP_CALL DEV9read16(uint32_t) {
    return 0;
}

EMUP_EXPORT uint32_t EMUP_CALL DEV9read32(uint32_t) {
    return 0;
}

EMUP_EXPORT void EMUP_CALL DEV9write8(uint32_t, uint8_t) {}

EMUP_EXPORT void EMUP_CALL DEV9write16(uint32_t, uint16_t) {}

EMUP_EXPORT void EMUP_CALL DEV9write32(uint32_t, uint32_t) {}

EMUP_EXPORT void EMUP_CALL DEV9readDMA8Mem(uint32_t, uint32_t) {}

EMUP_EXPORT void EMUP_CALL DEV9writeDMA8Mem(uint32_t, uint32_t) {}

EMUP_EXPORT void EMUP_CALL DEV9configure() {
    showMessage("Nothing to Configure");
}

EMUP_EXPORT int32_t EMUP_CALL DEV9test() {
    return 0;
}

EMUP_EXPORT void EMUP_CALL DEV9about() {}

EMUP_EXPORT void EMUP_CALL DEV9irqCallback(Dev9Interrupt callback) {
    irqCallback = callback;
}

EMUP_EXPORT int32_t EMUP_CALL DEV9irqHandler() {
    return 0;
}
