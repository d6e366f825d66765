// The configuration dialog (101): the image name, block dumping and the conversion jobs; and
// the about box (103). The settings it is handed are read from the store when the dialog
// opens and written to it only on OK.
#include "spindle/ui/configure.h"

#include "common/plugin.h"
#include "platform/dialog.h"
#include "spindle/drive/settings.h"
#include "spindle/image/forms.h"
#include "spindle/ui/chooser.h"
#include "spindle/ui/convert.h"
#include "spindle/ui/resource.h"

#include <cstdio>
#include <cstring>
#include <span>

namespace {
// The running dialog (none while it is closed; the dialog layer then does nothing; the settings
// it works on are its context), the flag its Stop command sets, and whether a job copies blocks:
// from disabling the Compress and Decompress buttons until it enables them again, just before
// its final message.
PlatformDialog* configureDialog;
int32_t stopRequested;
bool jobCopying;

// Copies the edit control's text, the image name, into isoFile. A text longer than 255
// characters is refused with a message and leaves isoFile as it was; false then.
bool takeIsoFileFromDialog(char (&isoFile)[SETTINGS_PATH_SIZE]) {
    // One character more than a path buffer holds shows a text that does not fit.
    char text[SETTINGS_PATH_SIZE + 1];
    uint32_t length = dialogTextGet(configureDialog, SPINDLE_EDIT_ISO, text, sizeof text);
    if (length >= SETTINGS_PATH_SIZE) {
        showMessage("The image name is longer than %u characters", SETTINGS_PATH_SIZE - 1);
        return false;
    }
    text[length] = '\0';
    return copyPath(isoFile, text);
}

void enableJobButtons(bool enabled) {
    jobCopying = !enabled;
    dialogEnable(configureDialog, SPINDLE_BUTTON_COMPRESS, enabled);
    dialogEnable(configureDialog, SPINDLE_BUTTON_DECOMPRESS, enabled);
}

// floor(100 * index / blocks), computed wide so that no block count overflows it.
uint32_t progressPosition(uint32_t index, uint32_t blocks) {
    return static_cast<uint32_t>(uint64_t(index) * 100 / blocks);
}

// The job's progress after each block: the bar moves to the index of the block just stored, the
// thread's messages are drained so that Stop (or another command) arrives, and the job stops
// once Stop has been pressed.
bool jobStep(void*, uint32_t done, uint32_t total) {
    dialogProgressSet(configureDialog, SPINDLE_PROGRESS, progressPosition(done - 1, total));
    dialogPumpMessages();
    return stopRequested != 0;
}

constexpr JobProgress dialogProgress{jobStep, nullptr};

// Runs an opened job with the buttons disabled. Unless it was stopped, the edit control then
// names the target and the outcome is shown, once the buttons are enabled again.
void runJob(ConversionJob& job) {
    enableJobButtons(false);
    stopRequested = 0;
    int result = jobRun(&job, &dialogProgress);
    if (!stopRequested)
        dialogTextSet(configureDialog, SPINDLE_EDIT_ISO, job.targetName);
    enableJobButtons(true);
    if (!stopRequested)
        jobReport(job, result);
}

// A job drains the messages while it copies, so the dialog's commands arrive again then. A
// Compress or Decompress command that still reaches the dialog while its buttons are disabled
// (posted to it) must not start a second job inside the first. Once the job has enabled them
// again, before its final message, its images are released and another job may start.
void runJobCommand(void (*job)(DriveSettings&), DriveSettings& settings) {
    if (!jobCopying)
        job(settings);
}

bool configureStart(PlatformDialog* dialog, void* context) {
    configureDialog = dialog;
    DriveSettings& settings = *static_cast<DriveSettings*>(context);
    settingsLoad(settings);
    for (const CompressionMethod& method : compressionMethods())
        dialogComboAdd(dialog, SPINDLE_COMBO_METHOD, method.label);
    dialogTextSet(dialog, SPINDLE_EDIT_ISO, settings.isoFile);
    dialogComboSelect(dialog, SPINDLE_COMBO_METHOD, 0);
    dialogCheckSet(dialog, SPINDLE_CHECK_BLOCKDUMP, settings.blockDump != 0);
    return true;
}

bool configureCommand(PlatformDialog* dialog, int id, void* context) {
    DriveSettings& settings = *static_cast<DriveSettings*>(context);
    switch (id) {
        case DIALOG_ID_OK:
            // A name that does not fit keeps the dialog open, with nothing saved.
            if (!takeIsoFileFromDialog(settings.isoFile))
                return true;
            settings.blockDump = dialogCheckGet(dialog, SPINDLE_CHECK_BLOCKDUMP) ? 1 : 0;
            settingsSave(settings);
            dialogEnd(dialog, 0);
            return true;
        case DIALOG_ID_CANCEL:
            dialogEnd(dialog, 1);
            return true;
        case SPINDLE_BUTTON_SELECT:
            if (selectIsoFile(settings, false))
                dialogTextSet(dialog, SPINDLE_EDIT_ISO, settings.isoFile);
            return true;
        case SPINDLE_BUTTON_COMPRESS:
            runJobCommand(compressIso, settings);
            return true;
        case SPINDLE_BUTTON_DECOMPRESS:
            runJobCommand(decompressIso, settings);
            return true;
        case SPINDLE_BUTTON_STOP:
            stopRequested = 1;
            return true;
        default:
            return false;
    }
}

constexpr DialogProcs configureDlgProc{configureStart, configureCommand};

// Appends `piece` to the text being built, as far as it fits.
void appendText(char (&text)[512], const char* piece) {
    size_t length = std::strlen(text);
    std::snprintf(text + length, sizeof text - length, "%s", piece);
}

// Appends the names as "A, B and C".
template <typename Names>
void appendNames(char (&text)[512], const Names& names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        appendText(text, i == 0 ? "" : i + 1 == count ? " and " : ", ");
        appendText(text, names(i));
    }
}

// The about box's credits: the storage forms the drive reads and those the dialog writes, from
// the table, and the libraries linked in for them.
void aboutCredits(char (&text)[512]) {
    text[0] = '\0';
    IsoFormList forms = isoForms();
    appendText(text, "Reads ");
    appendNames(
        text, [&](size_t i) { return forms[i].name; }, forms.size());
    appendText(text, " images.\nWrites ");
    std::span<const CompressionMethod> methods = compressionMethods();
    appendNames(
        text, [&](size_t i) { return isoFormOf(methods[i].flag).name; }, methods.size());
#ifdef SPINDLE_WITH_CHD
    appendText(text, " in its dialog.\nWith zlib, libbzip2, libdeflate, liblz4, liblzma, libFLAC "
                     "and libzstd.");
#else
    appendText(text, " in its dialog.\nWith zlib, libbzip2, libdeflate and liblz4.");
#endif
}

bool aboutStart(PlatformDialog* dialog, void*) {
    char credits[512];
    aboutCredits(credits);
    dialogTextSet(dialog, SPINDLE_ABOUT_CREDITS, credits);
    return true;
}

// Only OK (and Enter) closes the about box: the Cancel command of Esc and the close box is left
// unhandled, so they leave it open.
bool aboutCommand(PlatformDialog* dialog, int id, void*) {
    if (id != DIALOG_ID_OK)
        return false;
    dialogEnd(dialog, 1);
    return true;
}

constexpr DialogProcs aboutDlgProc{aboutStart, aboutCommand};
} // namespace

void compressIso(DriveSettings& settings) {
    if (!takeIsoFileFromDialog(settings.isoFile))
        return;
    const CompressionMethod& method =
        compressionMethodAt(dialogComboSelection(configureDialog, SPINDLE_COMBO_METHOD));
    ConversionJob job;
    if (compressJobOpen(settings.isoFile, method, &job))
        runJob(job);
}

void decompressIso(DriveSettings& settings) {
    if (!takeIsoFileFromDialog(settings.isoFile))
        return;
    ConversionJob job;
    if (decompressJobOpen(settings.isoFile, &job))
        runJob(job);
}

void configureDialogRun(DriveSettings& settings) {
    dialogRun(SPINDLE_DIALOG_CONFIGURE, &configureDlgProc, &settings);
    configureDialog = nullptr;
}

void aboutBoxRun() {
    dialogRun(SPINDLE_DIALOG_ABOUT, &aboutDlgProc, nullptr);
}
