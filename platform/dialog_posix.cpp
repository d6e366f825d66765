// No window system natively: no dialog is shown and every control reads as empty.
#include "platform/dialog.h"

// No callback runs, so an about box's okResult never comes back: dialogRunAbout returns
// DIALOG_RESULT_CANCEL here too.
intptr_t dialogRun(int, const DialogProcs*, void*) {
    return DIALOG_RESULT_CANCEL;
}

void dialogEnd(PlatformDialog*, intptr_t) {}

bool dialogCheckGet(PlatformDialog*, int) {
    return false;
}

void dialogCheckSet(PlatformDialog*, int, bool) {}

uint32_t dialogTextGet(PlatformDialog*, int, char* buffer, uint32_t size) {
    // With size 0 there is no room even for the NUL, so the buffer is left alone.
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}

void dialogTextSet(PlatformDialog*, int, const char*) {}

void dialogEnable(PlatformDialog*, int, bool) {}

void dialogComboAdd(PlatformDialog*, int, const char*) {}

void dialogComboSelect(PlatformDialog*, int, int) {}

int dialogComboSelection(PlatformDialog*, int) {
    // Row 0 would be a real selection, so -1 stands for none.
    return -1;
}

void dialogProgressSet(PlatformDialog*, int, uint32_t) {}

void dialogPumpMessages() {}
