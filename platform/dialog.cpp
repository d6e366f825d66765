// Dialogs built on the layer's own calls, the same on every platform.
#include "platform/dialog.h"

namespace {
bool aboutStart(PlatformDialog*, void*) {
    return true;
}

bool aboutCommand(PlatformDialog* dialog, int id, void* context) {
    if (id != DIALOG_ID_OK)
        return false;
    dialogEnd(dialog, *static_cast<const intptr_t*>(context));
    return true;
}

constexpr DialogProcs aboutProcs{aboutStart, aboutCommand};
} // namespace

intptr_t dialogRunAbout(int templateId, intptr_t okResult) {
    return dialogRun(templateId, &aboutProcs, &okResult);
}
