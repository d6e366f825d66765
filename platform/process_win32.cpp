#include "platform/process.h"

#include <windows.h>

uint32_t processExecutablePath(char* buffer, uint32_t size) {
    if (size == 0)
        return 0;
    DWORD length = GetModuleFileNameA(nullptr, buffer, size);
    // A path that filled the whole buffer was cut (and may lack its terminator).
    if (length == 0 || length >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return length;
}

int folderCreate(const char* path) {
    if (CreateDirectoryA(path, nullptr))
        return 0;
    DWORD attributes = GetFileAttributesA(path);
    bool isFolder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return isFolder ? 0 : -1;
}
