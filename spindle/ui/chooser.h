// The image chooser: picks the image of the drive's next session into the settings given.
#pragma once

#include "spindle/drive/settings.h"

// The chooser's filters: label and pattern pairs as one text of NUL-separated strings ending in
// a double NUL. "Supported Formats" first, with every name the drive opens; then the plain
// images, one line per storage form named by its suffix, multi-part images, block dumps, and
// "All Files".
const char* isoChooserFilters();
// The open-file dialog, starting in settings.currentWorkingFolder when it is set: true when the
// user picked a file, whose full path is then in settings.isoFile; false otherwise, with the
// settings unchanged.
bool selectIsoDialog(DriveSettings& settings);
// The dialog inside a save and restore of the process's current folder: keeps the picked file's
// folder in settings.currentWorkingFolder and, with `saveAtOnce`, saves the settings at once.
// True when a file was picked. The drive's sessions are handed this as their chooser.
bool selectIsoFile(DriveSettings& settings, bool saveAtOnce);
