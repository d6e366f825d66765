// Settings as files: the key "A\B\C" is the folder <config>/A/B/C, each value a file of that name
// holding the value's bytes exactly. <config> is $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config. A value is replaced through a temporary file and a rename, so a failed write
// never leaves a half-written value behind.
#include "platform/settings_store.h"

#include "platform/io_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t FOLDER_SIZE = 4096;
}

struct SettingsKey {
    char folder[FOLDER_SIZE];
};

namespace {
// Appends `text` to the NUL-terminated `path` of FOLDER_SIZE bytes; false when it does not fit.
bool append(char* path, const char* text, size_t length) {
    size_t used = std::strlen(path);
    if (used + length >= FOLDER_SIZE)
        return false;
    std::memcpy(path + used, text, length);
    path[used + length] = '\0';
    return true;
}

// The folder of the key into `folder`; false when no configuration folder is known or the
// result does not fit.
bool keyFolder(const char* keyPath, char* folder) {
    folder[0] = '\0';
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        if (!append(folder, config, std::strlen(config)))
            return false;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/' || !append(folder, home, std::strlen(home)) ||
            !append(folder, "/.config", 8))
            return false;
    }
    // One folder per key component; empty components (doubled backslashes) add nothing.
    for (const char* at = keyPath; *at;) {
        size_t length = std::strcspn(at, "\\");
        if (length > 0) {
            std::string_view component(at, length);
            if (component == "." || component == ".." || component.find('/') != component.npos)
                return false;
            if (!append(folder, "/", 1) || !append(folder, at, length))
                return false;
        }
        at += length;
        if (*at == '\\')
            ++at;
    }
    return true;
}

bool isFolder(const char* path) {
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the folder and every folder above it, each new one private to the user.
bool makeFolders(char* path) {
    for (char* slash = std::strchr(path + 1, '/');; slash = std::strchr(slash + 1, '/')) {
        if (slash)
            *slash = '\0';
        bool made = ::mkdir(path, 0700) == 0 || errno == EEXIST;
        if (slash)
            *slash = '/';
        if (!made)
            return false;
        if (!slash)
            break;
    }
    return isFolder(path);
}

// The file of value `name` into `path`; false for a name that is no plain file name.
bool valuePath(const SettingsKey* key, const char* name, const char* suffix, char* path) {
    std::string_view view(name);
    if (view.empty() || view == "." || view == ".." || view.find('/') != view.npos)
        return false;
    path[0] = '\0';
    return append(path, key->folder, std::strlen(key->folder)) && append(path, "/", 1) &&
           append(path, name, view.size()) && append(path, suffix, std::strlen(suffix));
}

SettingsKey* keyFor(const char* keyPath, bool create) {
    auto* key = new (std::nothrow) SettingsKey;
    if (!key)
        return nullptr;
    if (!keyFolder(keyPath, key->folder) ||
        !(create ? makeFolders(key->folder) : isFolder(key->folder))) {
        delete key;
        return nullptr;
    }
    return key;
}
} // namespace

SettingsKey* settingsKeyOpen(const char* keyPath) {
    return keyFor(keyPath, false);
}

SettingsKey* settingsKeyCreate(const char* keyPath) {
    return keyFor(keyPath, true);
}

void settingsKeyClose(SettingsKey* key) {
    delete key;
}

int32_t settingsKeyRead(SettingsKey* key, const char* name, void* buffer, uint32_t size) {
    char path[FOLDER_SIZE];
    if (!valuePath(key, name, "", path))
        return -1;
    // Opened as other files are: without waiting (a FIFO in the value's place has no writer to
    // wait for), and read only when it is a regular file.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int32_t result = -1;
    struct stat info;
    int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<uint64_t>(info.st_size) <= size && flags >= 0 &&
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        // Read into a buffer of its own, so a short read leaves the caller's bytes alone.
        auto length = static_cast<uint32_t>(info.st_size);
        auto* bytes = static_cast<unsigned char*>(std::malloc(length ? length : 1));
        if (bytes && posixReadFully(fd, bytes, length) == length) {
            std::memcpy(buffer, bytes, length);
            result = static_cast<int32_t>(length);
        }
        std::free(bytes);
    }
    ::close(fd);
    return result;
}

int settingsKeyWriteBinary(SettingsKey* key, const char* name, const void* bytes, uint32_t size) {
    char path[FOLDER_SIZE], temporary[FOLDER_SIZE];
    if (!valuePath(key, name, "", path) || !valuePath(key, name, ".new", temporary))
        return -1;
    // The temporary file is always a new regular file: whatever lies under its name (a leftover,
    // a FIFO, a link) is removed first, and the open neither follows a link nor takes an
    // existing file.
    ::unlink(temporary);
    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    bool written = posixWriteFully(fd, bytes, size) == size;
    if (::close(fd) != 0)
        written = false;
    if (!written || ::rename(temporary, path) != 0) {
        ::unlink(temporary);
        return -1;
    }
    return 0;
}

int settingsKeyWriteDword(SettingsKey* key, const char* name, uint32_t value) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return settingsKeyWriteBinary(key, name, bytes, sizeof bytes);
}
