// Modal dialogs loaded from the plug-in's own resources, and the controls in them, so that
// plug-in code never sees the window system. A dialog procedure is a pair of callbacks: one for
// the start message, one for commands, which are told apart by control number alone. Every other
// message is left to the platform's dialog manager.
//
// Natively there are no dialogs: running one shows nothing, calls no callback and reports
// DIALOG_RESULT_CANCEL; the control functions do nothing and read as empty.
#pragma once

#include <cstdint>

struct PlatformDialog; // opaque; the window of a running dialog

// Control numbers of the OK and Cancel buttons. The Esc key and the close box give the command of
// DIALOG_ID_CANCEL.
constexpr int DIALOG_ID_OK = 1;
constexpr int DIALOG_ID_CANCEL = 2;
// What dialogRun reports when no dialog was shown natively.
constexpr intptr_t DIALOG_RESULT_CANCEL = 1;

struct DialogProcs {
    // The start message, after the controls exist. Returns true when handled: the dialog manager
    // then gives the focus to the first control that takes it.
    bool (*start)(PlatformDialog* dialog, void* context);
    // A command of control `id`. Returns true when handled.
    bool (*command)(PlatformDialog* dialog, int id, void* context);
};

// Runs dialog template `templateId` of the plug-in's module modally, owned by the window that is
// active at the call, and returns the result given to dialogEnd (-1 when it could not be shown).
// `context` is handed to both callbacks. Either callback may be none.
intptr_t dialogRun(int templateId, const DialogProcs* procs, void* context);
// Runs an about box, template `templateId`, that only its OK button (and Enter) closes, with
// `okResult`: the Cancel command that Esc and the close box give is left unhandled.
intptr_t dialogRunAbout(int templateId, intptr_t okResult);
// Ends the dialog; dialogRun then returns `result`.
void dialogEnd(PlatformDialog* dialog, intptr_t result);

// Check boxes.
bool dialogCheckGet(PlatformDialog* dialog, int id);
void dialogCheckSet(PlatformDialog* dialog, int id, bool ticked);
// A control's text: copies at most size - 1 characters and a NUL; returns the count copied.
uint32_t dialogTextGet(PlatformDialog* dialog, int id, char* buffer, uint32_t size);
void dialogTextSet(PlatformDialog* dialog, int id, const char* text);
void dialogEnable(PlatformDialog* dialog, int id, bool enabled);
// Combo boxes: add a row at the end, select a row, read the selected row (-1: none).
void dialogComboAdd(PlatformDialog* dialog, int id, const char* text);
void dialogComboSelect(PlatformDialog* dialog, int id, int row);
int dialogComboSelection(PlatformDialog* dialog, int id);
// Progress bars: the position within the bar's range (0 to 100 unless changed).
void dialogProgressSet(PlatformDialog* dialog, int id, uint32_t position);

// Takes every message waiting in the calling thread's queue, for any window, removes, translates
// and dispatches it, and returns as soon as the queue is empty; it never waits. Long work inside a
// dialog command calls it so the dialog stays responsive (its procedure is entered again).
// Keyboard navigation of the dialog (Tab, Enter, Esc) does not act on these messages.
void dialogPumpMessages();
