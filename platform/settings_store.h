// The current user's settings store: a key named by a backslash-separated path, holding named
// values of raw bytes. On Windows it is the registry under HKEY_CURRENT_USER; natively a folder
// mirroring the key path under $XDG_CONFIG_HOME (default ~/.config), one file per value holding
// exactly the value's bytes.
#pragma once

#include <cstdint>

struct SettingsKey; // opaque; none is nullptr

// Opens the key for reading and writing when it exists; none otherwise.
SettingsKey* settingsKeyOpen(const char* keyPath);
// Creates the key (and every key above it), or opens it when it exists; none on failure.
SettingsKey* settingsKeyCreate(const char* keyPath);
// Closes the key; none is ignored.
void settingsKeyClose(SettingsKey* key);

// Reads value `name` into `buffer` when it exists and holds at most `size` bytes, whatever its
// stored type. Returns the number of bytes read, or -1 (the buffer is then untouched).
int32_t settingsKeyRead(SettingsKey* key, const char* name, void* buffer, uint32_t size);
// Writes `size` bytes as a binary value. 0 or -1.
int settingsKeyWriteBinary(SettingsKey* key, const char* name, const void* bytes, uint32_t size);
// Writes a 32-bit value (little-endian, 4 bytes). 0 or -1.
int settingsKeyWriteDword(SettingsKey* key, const char* name, uint32_t value);
