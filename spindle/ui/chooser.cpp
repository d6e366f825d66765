// The image chooser: the platform's open-file dialog over the image kinds the drive serves.
#include "spindle/ui/chooser.h"

#include "platform/chooser.h"
#include "platform/folder.h"
#include "spindle/drive/settings.h"

#include <cstdlib>

namespace {
#ifdef SPINDLE_WITH_CHD
#define CHD_PATTERN ";*.chd"
#define CHD_FILTER "CHD Images (*.chd)\0*.chd\0"
#else
#define CHD_PATTERN ""
#define CHD_FILTER ""
#endif
// Label and pattern pairs, NUL-separated; the literal's own NUL ends the list with a double NUL.
constexpr char isoFilters[] = "Supported Formats\0"
                              "*.bin;*.iso;*.img;*.nrg;*.mdf;*.Z;*.Z2;*.BZ2;*.dump" CHD_PATTERN "\0"
                              "Cd Iso Format (*.bin;*.iso;*.img;*.nrg;*.mdf)\0"
                              "*.bin;*.iso;*.img;*.nrg;*.mdf\0"
                              "Compressed Z Iso Format (*.Z;*.Z2)\0"
                              "*.Z;*.Z2\0"
                              "Compressed BZ Iso Format (*.BZ2)\0"
                              "*.BZ2\0"
                              "Block Dumps (*.dump)\0"
                              "*.dump\0" CHD_FILTER "All Files\0"
                              "*.*\0";
static_assert(isoFilters[sizeof isoFilters - 1] == '\0' &&
              isoFilters[sizeof isoFilters - 2] == '\0');
} // namespace

int selectIsoDialog() {
    const char* initialFolder = CurrentWorkingFolder[0] ? CurrentWorkingFolder : nullptr;
    return platformChooseFile(isoFilters, initialFolder, IsoFile, sizeof IsoFile) ? 1 : 0;
}

int selectIsoFile(int saveAtOnce) {
    char* previousFolder = folderCurrentCopy();
    if (CurrentWorkingFolder[0])
        folderChange(CurrentWorkingFolder);
    int picked = selectIsoDialog();
    if (picked) {
        // The dialog left the current folder at the picked file's folder; a folder too long
        // for the setting empties it.
        folderCurrent(CurrentWorkingFolder, sizeof CurrentWorkingFolder);
        if (saveAtOnce)
            settingsSave();
    }
    if (previousFolder) {
        folderChange(previousFolder);
        std::free(previousFolder);
    }
    return picked;
}
