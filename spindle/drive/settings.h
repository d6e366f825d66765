// The drive's three settings as one value, and their store in the current user's settings. The
// drive's sessions keep one value (session.h); the configuration dialog is handed it and
// works on it, so both see the same settings without sharing globals.
#pragma once

#include <cstdint>
#include <cstring>

constexpr uint32_t SETTINGS_PATH_SIZE = 256; // every path buffer, its terminating NUL included

struct DriveSettings {
    char isoFile[SETTINGS_PATH_SIZE];              // image of the current or next session
    char currentWorkingFolder[SETTINGS_PATH_SIZE]; // where the user last picked an image
    int32_t blockDump;                             // non-zero: sessions record a block dump
};

// Fills the settings from the store; creates the key with the settings given when it is
// missing. isoFile is emptied first, so a missing value leaves it empty, and a value that is
// missing or does not fit leaves the other two as they were.
void settingsLoad(DriveSettings& settings);
// Writes the three settings to the store.
void settingsSave(const DriveSettings& settings);

// Copies the text `from` into the path buffer `to` when it fits with its NUL; otherwise returns
// false and leaves `to` as it was.
inline bool copyPath(char (&to)[SETTINGS_PATH_SIZE], const char* from) {
    size_t length = strnlen(from, SETTINGS_PATH_SIZE);
    if (length >= SETTINGS_PATH_SIZE)
        return false;
    std::memcpy(to, from, length + 1);
    return true;
}
