// The settings in the current user's store: key "Software\EMUPplugin\CDVD\Spindle", the two paths
// as 256-byte binary values (the whole buffer, bytes after the NUL included) and BlockDump as a
// 32-bit value.
#include "spindle/drive/settings.h"

#include "platform/settings_store.h"

namespace {
constexpr char settingsKeyPath[] = "Software\\EMUPplugin\\CDVD\\Spindle";

// Reads a path value into `setting` when it is there, fits and holds a NUL within its 256 bytes;
// anything else leaves the setting as it was.
void loadPath(SettingsKey* key, const char* name, char (&setting)[SETTINGS_PATH_SIZE]) {
    char stored[SETTINGS_PATH_SIZE] = {};
    if (settingsKeyRead(key, name, stored, sizeof stored) < 0 ||
        strnlen(stored, sizeof stored) == sizeof stored)
        return;
    std::memcpy(setting, stored, sizeof stored);
}

void loadDword(SettingsKey* key, const char* name, int32_t& setting) {
    uint8_t stored[4];
    if (settingsKeyRead(key, name, stored, sizeof stored) != sizeof stored)
        return;
    setting = static_cast<int32_t>(uint32_t(stored[0]) | uint32_t(stored[1]) << 8 |
                                   uint32_t(stored[2]) << 16 | uint32_t(stored[3]) << 24);
}
} // namespace

void settingsLoad(DriveSettings& settings) {
    std::memset(settings.isoFile, 0, sizeof settings.isoFile);
    SettingsKey* key = settingsKeyOpen(settingsKeyPath);
    if (!key) {
        settingsSave(settings);
        return;
    }
    loadPath(key, "IsoFile", settings.isoFile);
    loadPath(key, "CurrentWorkingFolder", settings.currentWorkingFolder);
    loadDword(key, "BlockDump", settings.blockDump);
    settingsKeyClose(key);
}

void settingsSave(const DriveSettings& settings) {
    SettingsKey* key = settingsKeyCreate(settingsKeyPath);
    if (!key)
        return;
    // No error is reported: a value that cannot be written keeps what the store held.
    settingsKeyWriteBinary(key, "IsoFile", settings.isoFile, sizeof settings.isoFile);
    settingsKeyWriteBinary(key, "CurrentWorkingFolder", settings.currentWorkingFolder,
                           sizeof settings.currentWorkingFolder);
    settingsKeyWriteDword(key, "BlockDump", static_cast<uint32_t>(settings.blockDump));
    settingsKeyClose(key);
}
