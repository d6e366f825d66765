// The drive's answers that follow from an image alone, shared by its exports and the tool.
#include "spindle/drive/drive.h"

int32_t driveDiskType(const IsoImage* image) {
    // Any type but DVD and audio is reported as a CD.
    switch (image->type) {
        case IMAGE_DVD:
            return DISK_DVD;
        case IMAGE_AUDIO:
            return DISK_AUDIO;
        default:
            return DISK_CD;
    }
}
