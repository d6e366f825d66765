// The configuration dialog (101): the image name, block dumping and the conversion jobs; and
// the about box (103). Settings are read when the dialog opens and written only on OK.
#include "common/cdvd.h"
#include "common/plugin.h"
#include "platform/dialog.h"
#include "spindle/ui/convert.h"
#include "spindle/ui/resource.h"
#include "spindle/ui/settings.h"

PlatformDialog* configureDialog;
int32_t stopRequested;

const char* const compressionMethods[COMPRESSION_METHOD_COUNT + 1] = {
    ".Z  - compress faster",
    ".BZ - compress better",
    nullptr,
};

namespace {
// A job drains the messages while it copies, so the dialog's commands arrive again then. A
// Compress or Decompress command that still reaches the dialog while its buttons are disabled
// (posted to it) must not start a second job inside the first. Once the job has enabled them
// again, before its final message, its images are released and another job may start.
void runJobCommand(void (*job)()) {
    if (!jobCopying)
        job();
}

bool configureStart(PlatformDialog* dialog, void*) {
    configureDialog = dialog;
    settingsLoad();
    for (const char* const* row = compressionMethods; *row; ++row)
        dialogComboAdd(dialog, SPINDLE_COMBO_METHOD, *row);
    dialogTextSet(dialog, SPINDLE_EDIT_ISO, IsoFile);
    dialogComboSelect(dialog, SPINDLE_COMBO_METHOD, 0);
    dialogCheckSet(dialog, SPINDLE_CHECK_BLOCKDUMP, BlockDump != 0);
    return true;
}

bool configureCommand(PlatformDialog* dialog, int id, void*) {
    switch (id) {
        case DIALOG_ID_OK:
            // A name that does not fit keeps the dialog open, with nothing saved.
            if (!takeIsoFileFromDialog())
                return true;
            BlockDump = dialogCheckGet(dialog, SPINDLE_CHECK_BLOCKDUMP) ? 1 : 0;
            settingsSave();
            dialogEnd(dialog, 0);
            return true;
        case DIALOG_ID_CANCEL:
            dialogEnd(dialog, 1);
            return true;
        case SPINDLE_BUTTON_SELECT:
            if (selectIsoFile(0) == 1)
                dialogTextSet(dialog, SPINDLE_EDIT_ISO, IsoFile);
            return true;
        case SPINDLE_BUTTON_COMPRESS:
            runJobCommand(compressIso);
            return true;
        case SPINDLE_BUTTON_DECOMPRESS:
            runJobCommand(decompressIso);
            return true;
        case SPINDLE_BUTTON_STOP:
            stopRequested = 1;
            return true;
        default:
            return false;
    }
}

constexpr DialogProcs configureDlgProc{configureStart, configureCommand};
} // namespace

void pumpMessages() {
    dialogPumpMessages();
}

bool takeIsoFileFromDialog() {
    // One character more than a path buffer holds shows a text that does not fit.
    char text[SETTINGS_PATH_SIZE + 1];
    uint32_t length = dialogTextGet(configureDialog, SPINDLE_EDIT_ISO, text, sizeof text);
    if (length >= SETTINGS_PATH_SIZE) {
        showMessage("The image name is longer than %u characters", SETTINGS_PATH_SIZE - 1);
        return false;
    }
    text[length] = '\0';
    return copyPath(IsoFile, text);
}

EMUP_EXPORT void EMUP_CALL CDVDconfigure() {
    dialogRun(SPINDLE_DIALOG_CONFIGURE, &configureDlgProc, nullptr);
    configureDialog = nullptr;
}

EMUP_EXPORT void EMUP_CALL CDVDabout() {
    // Only OK (and Enter) closes the about box: Esc and the close box leave it open.
    dialogRunAbout(SPINDLE_DIALOG_ABOUT, 1);
}
