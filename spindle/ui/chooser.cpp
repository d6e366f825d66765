// The image chooser: the platform's open-file dialog over the image kinds the drive serves.
#include "spindle/ui/chooser.h"

#include "platform/chooser.h"
#include "platform/folder.h"
#include "spindle/drive/settings.h"
#include "spindle/image/forms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Names that plain images, which are found by probing whatever their name, usually have; the
// first part of a multi-part image; the drive's block dumps.
constexpr char plainLabel[] = "Cd Iso Format (*.bin;*.iso;*.img;*.nrg;*.mdf)";
constexpr char plainPatterns[] = "*.bin;*.iso;*.img;*.nrg;*.mdf";
constexpr char partsLabel[] = "Multi-part Images (*.I00)";
constexpr char partsPattern[] = "*.I00";
constexpr char dumpLabel[] = "Block Dumps (*.dump)";
constexpr char dumpPattern[] = "*.dump";

// Label and pattern pairs, NUL-separated, ending in a double NUL.
struct FilterList {
    char text[2048];
    size_t length;
    bool full;
};

// Appends `piece` and its NUL, keeping room for the final NUL.
void append(FilterList& list, const char* piece) {
    size_t size = std::strlen(piece) + 1;
    if (list.full || list.length + size + 1 > sizeof list.text) {
        list.full = true;
        return;
    }
    std::memcpy(list.text + list.length, piece, size);
    list.length += size;
}

// Appends to the pattern being built in `pattern` (a text of its own, `;`-separated).
void addPattern(char (&pattern)[1024], const char* more) {
    size_t length = std::strlen(pattern);
    std::snprintf(pattern + length, sizeof pattern - length, "%s%s", length ? ";" : "", more);
}

// The forms that the name alone tells apart, each with its own line: the rows with a suffix,
// the first of them for a suffix that several share (CSO's for both its versions).
bool namedBySuffix(const IsoForm& form) {
    if (form.flag == 0 || !form.suffix || form.suffix[0] != '.')
        return false;
    for (const IsoForm& earlier : isoForms()) {
        if (&earlier == &form)
            break;
        if (earlier.flag != 0 && earlier.suffix && std::strcmp(earlier.suffix, form.suffix) == 0)
            return false;
    }
    return true;
}

FilterList listFilters() {
    FilterList list{};
    char supported[1024] = "";
    addPattern(supported, plainPatterns);
    for (const IsoForm& form : isoForms()) {
        if (!namedBySuffix(form))
            continue;
        char pattern[64];
        std::snprintf(pattern, sizeof pattern, "*%s", form.suffix);
        addPattern(supported, pattern);
    }
    addPattern(supported, partsPattern);
    addPattern(supported, dumpPattern);

    append(list, "Supported Formats");
    append(list, supported);
    append(list, plainLabel);
    append(list, plainPatterns);
    for (const IsoForm& form : isoForms()) {
        if (!namedBySuffix(form))
            continue;
        char label[128], pattern[64];
        std::snprintf(label, sizeof label, "%s Images (*%s)", form.name, form.suffix);
        std::snprintf(pattern, sizeof pattern, "*%s", form.suffix);
        append(list, label);
        append(list, pattern);
    }
    append(list, partsLabel);
    append(list, partsPattern);
    append(list, dumpLabel);
    append(list, dumpPattern);
    append(list, "All Files");
    append(list, "*.*");
    list.text[list.length] = '\0';
    return list;
}
} // namespace

const char* isoChooserFilters() {
    static const FilterList list = listFilters();
    return list.text;
}

bool selectIsoDialog(DriveSettings& settings) {
    const char* folder = settings.currentWorkingFolder;
    return platformChooseFile(isoChooserFilters(), folder[0] ? folder : nullptr, settings.isoFile,
                              sizeof settings.isoFile) != 0;
}

bool selectIsoFile(DriveSettings& settings, bool saveAtOnce) {
    char* previousFolder = folderCurrentCopy();
    if (settings.currentWorkingFolder[0])
        folderChange(settings.currentWorkingFolder);
    bool picked = selectIsoDialog(settings);
    if (picked) {
        // The dialog left the current folder at the picked file's folder; a folder too long
        // for the setting empties it.
        folderCurrent(settings.currentWorkingFolder, sizeof settings.currentWorkingFolder);
        if (saveAtOnce)
            settingsSave(settings);
    }
    if (previousFolder) {
        folderChange(previousFolder);
        std::free(previousFolder);
    }
    return picked;
}
