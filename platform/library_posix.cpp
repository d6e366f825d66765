/*
 * Maps the plug-in library calls onto the dynamic loader, with the dlopen handle itself as the
 * opaque pointer.
 */
#include "platform/library.h"

#include <dlfcn.h>

PlatformLibrary* libraryOpen(const char* path) {
    return static_cast<PlatformLibrary*>(dlopen(path, RTLD_NOW | RTLD_LOCAL));
}

void* librarySymbol(PlatformLibrary* library, const char* name) {
    return dlsym(library, name);
}

void* libraryOrdinal(PlatformLibrary*, unsigned) {
    return nullptr;
}

void libraryClose(PlatformLibrary* library) {
    if (library)
        dlclose(library);
}

const char* libraryError() {
    // dlerror clears the message it returns, so asking twice gives the fallback.
    const char* why = dlerror();
    return why ? why : "unknown error";
}

const char* libraryExtension() {
    return ".so";
}
