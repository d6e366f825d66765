// The drive's sessions as the plug-in's other parts meet them: the settings value the sessions
// start from, and the image chooser a session asks when no image path is known. The drive knows
// nothing of the dialogs: the plug-in hands it the chooser, and hands its settings to the
// configuration dialog.
#pragma once

#include "spindle/drive/settings.h"

// Lets the user pick an image into settings.isoFile (and its folder into
// settings.currentWorkingFolder), saving the settings at once with `saveAtOnce`. True when a
// file was picked; otherwise the settings are unchanged.
using DriveImageChooser = bool (*)(DriveSettings& settings, bool saveAtOnce);

// Hands the sessions their chooser. Without one (none), nothing is ever picked.
void driveSetImageChooser(DriveImageChooser chooser);

// The settings of the drive's sessions: what CDVDopen reloads and settles the image path in,
// and what CDVDtest checks. The configuration dialog works on this value.
DriveSettings& driveSessionSettings();
