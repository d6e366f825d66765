// The drive's module-wide session state (drive.h), defined apart from the exports that use it so
// that the drive's reading and table code can be linked without the session and its dialogs.
#include "spindle/drive/drive.h"

char lastIsoFile[SETTINGS_PATH_SIZE];
IsoImage* currentImage;
IsoImage* dumpImage;
int32_t diskType;
