// The three settings of the drive, module-wide and shared by the drive, the image chooser and the
// configuration dialog, and their store in the current user's settings.
#pragma once

#include <cstdint>
#include <cstring>

constexpr uint32_t SETTINGS_PATH_SIZE = 256; // every path buffer, its terminating NUL included

extern char IsoFile[SETTINGS_PATH_SIZE];              // image of the current or next session
extern char CurrentWorkingFolder[SETTINGS_PATH_SIZE]; // where the user last picked an image
extern int32_t BlockDump;                             // non-zero: sessions record a block dump

// Fills the three settings from the store; creates the key with the settings in memory when it
// is missing. IsoFile is emptied first, so a missing value leaves it empty.
void settingsLoad();
// Writes the three settings to the store.
void settingsSave();

// Copies the text `from` into the path buffer `to` when it fits with its NUL; otherwise returns
// false and leaves `to` as it was.
inline bool copyPath(char (&to)[SETTINGS_PATH_SIZE], const char* from) {
    size_t length = strnlen(from, SETTINGS_PATH_SIZE);
    if (length >= SETTINGS_PATH_SIZE)
        return false;
    std::memcpy(to, from, length + 1);
    return true;
}
