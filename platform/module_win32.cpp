// The load entry point of every plug-in DLL: keeps the instance handle, succeeds on every
// notification.
#include "platform/module.h"

#include <windows.h>

namespace {
HINSTANCE moduleInstance = nullptr;
}

// The loader finds it by name; declared here, as no header of ours names it.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        moduleInstance = instance;
    return TRUE;
}

void* platformModuleHandle() {
    return moduleInstance;
}
