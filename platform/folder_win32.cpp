/*
 * Wraps the ANSI Win32 directory calls and keeps no state of its own. The current folder it reads
 * and changes is shared by all threads of the process.
 */
#include "platform/folder.h"

#include <cstdlib>
#include <cstring>
#include <windows.h>

char* folderCurrentCopy() {
    // The length can change between the two calls (another thread); retry until it fits.
    for (DWORD size = MAX_PATH > 256 ? MAX_PATH : 256;;) {
        auto* copy = static_cast<char*>(std::malloc(size));
        if (!copy)
            return nullptr;
        DWORD length = GetCurrentDirectoryA(size, copy);
        // A fit returns the length without the NUL; otherwise the result is the size needed, NUL
        // included. With 260 bytes, a 300-character folder gives 301, and the second try with 301
        // returns 300.
        if (length > 0 && length < size)
            return copy;
        std::free(copy);
        if (length == 0)
            return nullptr;
        size = length;
    }
}

int folderCurrent(char* buffer, uint32_t size) {
    if (size == 0)
        return -1;
    DWORD length = GetCurrentDirectoryA(size, buffer);
    if (length == 0 || length >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

int folderChange(const char* path) {
    return SetCurrentDirectoryA(path) ? 0 : -1;
}

int folderEachEntry(const char* path, bool (*visit)(void* context, const char* name),
                    void* context) {
    char pattern[MAX_PATH];
    size_t length = std::strlen(path);
    // Room for the backslash, the star and the NUL: with MAX_PATH at 260, the longest path
    // accepted has 257 characters.
    if (length + 3 > sizeof pattern)
        return -1;
    std::memcpy(pattern, path, length);
    std::memcpy(pattern + length, "\\*", 3);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return -1;
    do {
        // In a do-while, continue goes to the condition, so the search still advances.
        if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0)
            continue;
        if (visit(context, found.cFileName))
            break;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return 0;
}
