/*
 * Wraps the Windows loader, with the HMODULE itself as the opaque library pointer. A failed open
 * formats its error code into one static buffer, which libraryError hands back.
 */
#include "platform/library.h"

#include <cstdio>
#include <windows.h>

namespace {
char lastError[64];
}

PlatformLibrary* libraryOpen(const char* path) {
    HMODULE module = LoadLibraryA(path);
    if (!module)
        std::snprintf(lastError, sizeof lastError, "LoadLibraryA error %lu", GetLastError());
    return reinterpret_cast<PlatformLibrary*>(module);
}

void* librarySymbol(PlatformLibrary* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void* libraryOrdinal(PlatformLibrary* library, unsigned ordinal) {
    // GetProcAddress takes a pointer whose high bits are zero as an ordinal, not a name.
    return reinterpret_cast<void*>(
        GetProcAddress(reinterpret_cast<HMODULE>(library), MAKEINTRESOURCEA(ordinal)));
}

void libraryClose(PlatformLibrary* library) {
    if (library)
        FreeLibrary(reinterpret_cast<HMODULE>(library));
}

const char* libraryError() {
    // Empty until an open fails; a later success does not clear it.
    return lastError;
}
const char* libraryExtension() {
    return ".dll";
}
