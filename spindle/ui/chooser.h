// The image chooser: picks the image of the drive's next session into IsoFile.
#pragma once

// The chooser's filters: label and pattern pairs as one text of NUL-separated strings ending in
// a double NUL. "Supported Formats" first, with every name the drive opens; then the plain
// images, one line per storage form named by its suffix, multi-part images, block dumps, and
// "All Files".
const char* isoChooserFilters();
// The open-file dialog: 1 when the user picked a file, whose full path is then in IsoFile;
// 0 otherwise, with IsoFile unchanged.
int selectIsoDialog();
// The dialog inside a save and restore of the process's current folder: keeps the picked file's
// folder in CurrentWorkingFolder and, with `saveAtOnce`, saves the settings at once. 1 when a
// file was picked, else 0.
int selectIsoFile(int saveAtOnce);
