// INI files through the profile functions.
#include "platform/ini.h"

#include <climits>
#include <windows.h>

uint32_t iniReadString(const char* path, const char* section, const char* key, const char* fallback,
                       char* buffer, uint32_t size) {
    if (size == 0)
        return 0;
    DWORD bounded = size > INT_MAX ? INT_MAX : size;
    // A value too long is cut to leave room for its terminator, which the returned count leaves
    // out: 20 bytes hold at most 19 characters.
    return GetPrivateProfileStringA(section, key, fallback, buffer, bounded, path);
}

int iniWriteString(const char* path, const char* section, const char* key, const char* value) {
    // A null value deletes the key instead of writing it.
    return WritePrivateProfileStringA(section, key, value, path) ? 0 : -1;
}
