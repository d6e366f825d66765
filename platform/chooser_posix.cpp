/*
 * Answers every request for a file with 0, the cancel result.
 */
#include "platform/chooser.h"

int platformChooseFile(const char*, const char*, char*, uint32_t) {
    return 0;
}
