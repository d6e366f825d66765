/*
 * Thin wrappers over getcwd, chdir and readdir that keep no state of their own. The current folder
 * belongs to the whole process, so a change made here is seen by every thread.
 */
#include "platform/folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

char* folderCurrentCopy() {
    for (size_t size = 256;; size *= 2) {
        auto* copy = static_cast<char*>(std::malloc(size));
        if (!copy)
            return nullptr;
        if (::getcwd(copy, size))
            return copy;
        std::free(copy);
        // Only ERANGE, a buffer too small, earns another try: 256, 512 and so on, with 2097152
        // bytes the last size tried.
        if (errno != ERANGE || size > (1u << 20))
            return nullptr;
    }
}

int folderCurrent(char* buffer, uint32_t size) {
    if (size == 0)
        return -1;
    if (!::getcwd(buffer, size)) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

int folderChange(const char* path) {
    return ::chdir(path) == 0 ? 0 : -1;
}

int folderEachEntry(const char* path, bool (*visit)(void* context, const char* name),
                    void* context) {
    DIR* folder = ::opendir(path);
    if (!folder)
        return -1;
    while (const dirent* entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // The name lasts only for this call, as the next readdir may overwrite it. Stopping early
        // still returns 0.
        if (visit(context, entry->d_name))
            break;
    }
    ::closedir(folder);
    return 0;
}
