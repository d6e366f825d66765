// Settings in the registry of the current user.
#include "platform/settings_store.h"

#include <windows.h>

namespace {
SettingsKey* fromKey(HKEY key) {
    return reinterpret_cast<SettingsKey*>(key);
}
HKEY toKey(SettingsKey* key) {
    return reinterpret_cast<HKEY>(key);
}
} // namespace

SettingsKey* settingsKeyOpen(const char* keyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, keyPath, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return nullptr;
    return fromKey(key);
}

SettingsKey* settingsKeyCreate(const char* keyPath) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return fromKey(key);
}

void settingsKeyClose(SettingsKey* key) {
    if (key)
        RegCloseKey(toKey(key));
}

int32_t settingsKeyRead(SettingsKey* key, const char* name, void* buffer, uint32_t size) {
    // Ask for the size first: a value too long for the buffer is refused before anything is
    // written into it (the registry leaves the buffer undefined in that case).
    DWORD stored = 0;
    if (RegQueryValueExA(toKey(key), name, nullptr, nullptr, nullptr, &stored) != ERROR_SUCCESS ||
        stored > size)
        return -1;
    DWORD got = stored;
    if (RegQueryValueExA(toKey(key), name, nullptr, nullptr, static_cast<BYTE*>(buffer), &got) !=
        ERROR_SUCCESS)
        return -1;
    return static_cast<int32_t>(got);
}

int settingsKeyWriteBinary(SettingsKey* key, const char* name, const void* bytes, uint32_t size) {
    return RegSetValueExA(toKey(key), name, 0, REG_BINARY, static_cast<const BYTE*>(bytes), size) ==
                   ERROR_SUCCESS
               ? 0
               : -1;
}

int settingsKeyWriteDword(SettingsKey* key, const char* name, uint32_t value) {
    DWORD dword = value;
    return RegSetValueExA(toKey(key), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword),
                          sizeof dword) == ERROR_SUCCESS
               ? 0
               : -1;
}
