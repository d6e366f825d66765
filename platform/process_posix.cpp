#include "platform/process.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

uint32_t processExecutablePath(char* buffer, uint32_t size) {
    if (size == 0)
        return 0;
    // readlink does not terminate, and fills the whole buffer when the path is longer.
    ssize_t length = ::readlink("/proc/self/exe", buffer, size);
    if (length <= 0 || static_cast<size_t>(length) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[length] = '\0';
    return static_cast<uint32_t>(length);
}

int folderCreate(const char* path) {
    if (::mkdir(path, 0777) == 0)
        return 0;
    struct stat info;
    return errno == EEXIST && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 0 : -1;
}
