// Dialogs through the dialog manager: DialogBoxParamA with one procedure for all dialogs, which
// finds the callbacks of its dialog in the window's user slot, set at the start message.
#include "platform/dialog.h"
#include "platform/module.h"

#include <climits>
#include <windows.h>

#include <commctrl.h>

namespace {
// Lives on the stack of dialogRun while the window's user slot points at it. That holds because
// DialogBoxParamA does not return until the dialog is gone.
struct RunningDialog {
    const DialogProcs* procs;
    void* context;
};

HWND toWindow(PlatformDialog* dialog) {
    return reinterpret_cast<HWND>(dialog);
}
PlatformDialog* fromWindow(HWND window) {
    return reinterpret_cast<PlatformDialog*>(window);
}

INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* running = reinterpret_cast<RunningDialog*>(lParam);
        // Stored before the start callback runs: filling a control there can already send
        // WM_COMMAND, such as an edit box reporting its new text, and that must find the
        // callbacks. The command callback can therefore be entered before start has returned.
        SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(running));
        bool handled = running->procs && running->procs->start &&
                       running->procs->start(fromWindow(window), running->context);
        return handled ? TRUE : FALSE;
    }
    if (message == WM_COMMAND) {
        // Messages sent before the start message (fonts, sizes) find no callbacks yet.
        auto* running = reinterpret_cast<RunningDialog*>(GetWindowLongPtrA(window, DWLP_USER));
        // The low word is the control number; the notification code in the high word is dropped. A
        // wParam of 0x03000005 (EN_CHANGE from control 5) arrives as plain id 5, so a callback
        // also hears of changes and focus moves, not just clicks.
        bool handled =
            running && running->procs && running->procs->command &&
            running->procs->command(fromWindow(window), LOWORD(wParam), running->context);
        return handled ? TRUE : FALSE;
    }
    return FALSE;
}

void initCommonControls() {
    // The progress bar's window class is registered by the common controls library.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    // Must come before the dialog is created: a template naming an unregistered window class fails
    // to open. Repeating it for each dialog does no harm.
    InitCommonControlsEx(&controls);
}
} // namespace

intptr_t dialogRun(int templateId, const DialogProcs* procs, void* context) {
    initCommonControls();
    RunningDialog running{procs, context};
    return DialogBoxParamA(static_cast<HINSTANCE>(platformModuleHandle()),
                           MAKEINTRESOURCEA(templateId), GetActiveWindow(), dialogProc,
                           reinterpret_cast<LPARAM>(&running));
}

void dialogEnd(PlatformDialog* dialog, intptr_t result) {
    // EndDialog only marks the dialog as ending. The window is destroyed after the procedure
    // returns, so a callback may still read its controls after this call.
    EndDialog(toWindow(dialog), result);
}

bool dialogCheckGet(PlatformDialog* dialog, int id) {
    // The third, indeterminate state of a three-state box counts as not ticked.
    return IsDlgButtonChecked(toWindow(dialog), id) == BST_CHECKED;
}

void dialogCheckSet(PlatformDialog* dialog, int id, bool ticked) {
    CheckDlgButton(toWindow(dialog), id, ticked ? BST_CHECKED : BST_UNCHECKED);
}

uint32_t dialogTextGet(PlatformDialog* dialog, int id, char* buffer, uint32_t size) {
    if (size == 0)
        return 0;
    // Leaves an empty string should the call below fail, for instance when the dialog has no such
    // control.
    buffer[0] = '\0';
    // The call takes a signed count, so a larger size is capped rather than turned negative.
    int bounded = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return GetDlgItemTextA(toWindow(dialog), id, buffer, bounded);
}

void dialogTextSet(PlatformDialog* dialog, int id, const char* text) {
    SetDlgItemTextA(toWindow(dialog), id, text);
}

void dialogEnable(PlatformDialog* dialog, int id, bool enabled) {
    EnableWindow(GetDlgItem(toWindow(dialog), id), enabled ? TRUE : FALSE);
}

void dialogComboAdd(PlatformDialog* dialog, int id, const char* text) {
    SendDlgItemMessageA(toWindow(dialog), id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

void dialogComboSelect(PlatformDialog* dialog, int id, int row) {
    // A row of -1 clears the selection.
    SendDlgItemMessageA(toWindow(dialog), id, CB_SETCURSEL, static_cast<WPARAM>(row), 0);
}

int dialogComboSelection(PlatformDialog* dialog, int id) {
    LRESULT row = SendDlgItemMessageA(toWindow(dialog), id, CB_GETCURSEL, 0, 0);
    return row == CB_ERR ? -1 : static_cast<int>(row);
}

void dialogProgressSet(PlatformDialog* dialog, int id, uint32_t position) {
    SendDlgItemMessageA(toWindow(dialog), id, PBM_SETPOS, position, 0);
}

void dialogPumpMessages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}
