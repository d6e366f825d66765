// A CD/DVD drive without a disc: opening succeeds, every read and layout query fails without
// touching the host's buffers, the disc type is 0. No state at all.
#include "common/cdvd.h"
#include "common/exports.h"
#include "common/plugin.h"

const PluginIdentity pluginIdentity{EMUP_TYPE_CDVD, "Emptytray Driver", pluginVersionWord(5, 0, 6),
                                    "Emptytray Msg"};

EMUP_EXPORT int32_t EMUP_CALL CDVDinit() {
    return 0;
}

EMUP_EXPORT void EMUP_CALL CDVDshutdown() {}

EMUP_EXPORT int32_t EMUP_CALL CDVDopen(const char*) {
    return 0;
}

EMUP_EXPORT void EMUP_CALL CDVDclose() {}

EMUP_EXPORT int32_t EMUP_CALL CDVDreadTrack(int32_t, int32_t) {
    return -1;
}

EMUP_EXPORT uint8_t* EMUP_CALL CDVDgetBuffer() {
    return nullptr;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDreadSubQ(int32_t, CdvdSubQ*) {
    return -1;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetTN(CdvdTrackNumbers*) {
    return -1;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetTD(uint8_t, CdvdTrack*) {
    return -1;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetTOC(void*) {
    return -1;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetDiskType() {
    return 0;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetTrayStatus() {
    return 0;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDctrlTrayOpen() {
    return 0;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDctrlTrayClose() {
    return 0;
}

EMUP_EXPORT void EMUP_CALL CDVDconfigure() {
    showMessage("Nothing to Configure");
}

EMUP_EXPORT int32_t EMUP_CALL CDVDtest() {
    return 0;
}

EMUP_EXPORT void EMUP_CALL CDVDabout() {
    // The two numbers are the plug-in's own version, the low 16 bits of its version word.
    showMessage("%s %d.%d", pluginIdentity.name,
                static_cast<int>(pluginIdentity.version >> 8 & 0xFF),
                static_cast<int>(pluginIdentity.version & 0xFF));
}
