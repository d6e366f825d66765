#include "platform/chooser.h"

#include <cstring>
#include <windows.h>

#include <commdlg.h>

// The dialog gets the whole parameter record of this build, with the fields added after the
// first version (pvReserved, dwReserved, FlagsEx) present and zero: 88 bytes on i686.
#if defined(__i386__)
static_assert(sizeof(OPENFILENAMEA) == 88);
#endif

int platformChooseFile(const char* filters, const char* initialFolder, char* path, uint32_t size) {
    char file[256] = {};
    char title[256] = {};
    OPENFILENAMEA parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.lStructSize = sizeof parameters;
    parameters.hwndOwner = GetActiveWindow();
    parameters.lpstrFilter = filters;
    parameters.nFilterIndex = 1;
    parameters.lpstrFile = file;
    parameters.nMaxFile = sizeof file;
    parameters.lpstrFileTitle = title;
    parameters.nMaxFileTitle = sizeof title;
    parameters.lpstrInitialDir = initialFolder;
    parameters.Flags = OFN_HIDEREADONLY;
    if (!GetOpenFileNameA(&parameters))
        return 0;
    size_t length = strnlen(file, sizeof file);
    if (length >= sizeof file || length >= size)
        return 0;
    std::memcpy(path, file, length + 1);
    return 1;
}
