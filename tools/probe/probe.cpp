// probe.exe: checks release files as a host and Explorer see them, and shows a plug-in's dialog.
// Like the tests, it plays the host and so calls Win32 directly.
//   probe load DLL...                load each DLL by full path, its dependencies searched only
//                                    beside it and in the system folder; print its
//                                    EMUPgetLibName
//   probe version FILE...            print each file's version resource: fixed file version,
//                                    product version and the strings FileVersion,
//                                    ProductVersion, OriginalFilename
//   probe show DLL EXPORT [IMAGE]    store IMAGE as the drive's image path (the current user's
//                                    settings), then call EXPORT (a dialog such as CDVDconfigure)
// Exit status: 0 when every file passed, 1 otherwise, 2 for a usage error.
#include "common/exports.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
using GetLibName = const char*(EMUP_CALL*)();
using ShowDialog = void(EMUP_CALL*)();

HMODULE loadAlone(const char* path) {
    return LoadLibraryExA(path, nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

int commandLoad(int count, char** paths) {
    int status = 0;
    for (int i = 0; i < count; ++i) {
        HMODULE library = loadAlone(paths[i]);
        if (!library) {
            std::printf("%s: not loaded, error %lu\n", paths[i], GetLastError());
            status = 1;
            continue;
        }
        auto name = reinterpret_cast<GetLibName>(
            reinterpret_cast<void*>(GetProcAddress(library, "EMUPgetLibName")));
        if (!name) {
            std::printf("%s: loaded, no EMUPgetLibName\n", paths[i]);
            status = 1;
        } else {
            std::printf("%s: loaded, name \"%s\"\n", paths[i], name());
        }
        FreeLibrary(library);
    }
    return status;
}

std::string versionString(const void* block, const char* name) {
    char query[128];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", name);
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block, query, &value, &length) || length == 0)
        return "";
    return std::string(static_cast<const char*>(value),
                       strnlen(static_cast<const char*>(value), length));
}

// A fixed version as four dotted numbers.
std::string dotted(DWORD high, DWORD low) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(HIWORD(high)), unsigned(LOWORD(high)),
                  unsigned(HIWORD(low)), unsigned(LOWORD(low)));
    return text;
}

int commandVersion(int count, char** paths) {
    int status = 0;
    for (int i = 0; i < count; ++i) {
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(paths[i], &ignored);
        std::string block(size, '\0');
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT fixedSize = 0;
        if (size == 0 || !GetFileVersionInfoA(paths[i], 0, size, block.data()) ||
            !VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
            fixedSize < sizeof *fixed) {
            std::printf("%s: no version resource\n", paths[i]);
            status = 1;
            continue;
        }
        std::printf("%s: file %s product %s FileVersion \"%s\" ProductVersion \"%s\" "
                    "OriginalFilename \"%s\"\n",
                    paths[i], dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS).c_str(),
                    dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS).c_str(),
                    versionString(block.data(), "FileVersion").c_str(),
                    versionString(block.data(), "ProductVersion").c_str(),
                    versionString(block.data(), "OriginalFilename").c_str());
    }
    return status;
}

// The drive's image path, as its settings hold it: 256 bytes, NUL-padded.
bool storeImagePath(const char* image) {
    char stored[256] = {};
    if (std::strlen(image) >= sizeof stored)
        return false;
    std::strcpy(stored, image);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\EMUPplugin\\CDVD\\Spindle", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool written =
        RegSetValueExA(key, "IsoFile", 0, REG_BINARY, reinterpret_cast<const BYTE*>(stored),
                       sizeof stored) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

int commandShow(const char* path, const char* exportName, const char* image) {
    if (image && !storeImagePath(image)) {
        std::printf("%s: could not be stored as the image path\n", image);
        return 1;
    }
    HMODULE library = LoadLibraryA(path);
    if (!library) {
        std::printf("%s: not loaded, error %lu\n", path, GetLastError());
        return 1;
    }
    auto show =
        reinterpret_cast<ShowDialog>(reinterpret_cast<void*>(GetProcAddress(library, exportName)));
    if (!show) {
        std::printf("%s: no export %s\n", path, exportName);
        FreeLibrary(library);
        return 1;
    }
    show();
    FreeLibrary(library);
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "load") == 0)
        return commandLoad(argc - 2, argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "version") == 0)
        return commandVersion(argc - 2, argv + 2);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "show") == 0)
        return commandShow(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    std::fprintf(stderr, "usage: probe load DLL... | probe version FILE... | "
                         "probe show DLL EXPORT [IMAGE]\n");
    return 2;
}
