// The drive's session as the plug-in's other parts meet it: the one instance the exports work
// on, the settings value its sessions start from, and the image chooser a session asks when no
// image path is known. The drive knows nothing of the dialogs: the plug-in hands it the chooser,
// and hands its settings to the configuration dialog.
#pragma once

#include "spindle/drive/drive.h"

// The plug-in's one session: what the CD/DVD exports work on.
DriveSession& driveSession();

// Hands the sessions their chooser. Without one (none), nothing is ever picked.
void driveSetImageChooser(DriveImageChooser chooser);

// The settings of the drive's sessions: what CDVDopen reloads and settles the image path in,
// and what CDVDtest checks. The configuration dialog works on this value.
DriveSettings& driveSessionSettings();
