// The configuration dialog and the about box, and the dialog's job commands.
#pragma once

#include "spindle/drive/settings.h"

// Runs the configuration dialog modally on `settings`: it reloads them from the store when it
// opens, changes them in memory (Select Iso, the jobs) and saves them to the store on OK.
void configureDialogRun(DriveSettings& settings);
// Runs the about box modally.
void aboutBoxRun();

// The job commands, as the dialog's Compress and Decompress buttons run them: take the image
// name from the edit control into settings.isoFile, then run the job on it, with the method row
// the combo box shows, the progress bar and the Stop button. While no dialog runs, the dialog
// layer does nothing and the edit control reads as empty.
void compressIso(DriveSettings& settings);
void decompressIso(DriveSettings& settings);
