// Driving the plug-in's dialogs as a user would, for the tests under Wine. The dialog runs
// modally on the test's own thread inside the export; a helper thread plays the user. Commands
// that start work in the dialog are posted from the dialog's own thread in one batch, so they
// reach its queue together and in order, and what the dialog showed when it closed is read on
// that thread as its window is destroyed.
#pragma once

#include "common/cdvd.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// The controls of the configuration dialog as they stood when it closed.
struct ClosedDialog {
    bool seen = false;
    std::string editText;
    bool checked = false;
    int comboSelection = -2;
    std::vector<std::string> comboRows;
    int progress = -1;
    bool compressEnabled = false;
    bool decompressEnabled = false;
};

// A message to post to a window of the dialog's thread.
struct Posted {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// The user's side of a running dialog, on the helper thread.
struct DialogUser {
    HWND dialog = nullptr;
    HWND poster = nullptr;
    std::vector<std::string>* messages = nullptr;

    // Posts the messages from the dialog's thread, in this order, and returns at once.
    void post(const std::vector<Posted>& batch);
    // Posts WM_COMMAND of each control number to the dialog, as one batch.
    void command(std::initializer_list<int> ids);
    // Posts the messages and returns once the dialog's thread has dispatched all of them.
    void settle(const std::vector<Posted>& batch);
    // Waits for the next "Spindle Msg" box, closes it with OK and returns its text.
    std::string nextMessage();
    // The control that has the keyboard focus in the dialog's thread.
    HWND focus() const;

    void setText(int id, const std::string& text) const;
    void selectRow(int id, int row) const;
    bool checked(int id) const;
    void click(int id) const; // a click on a control that starts no work
};

struct DialogOutcome {
    bool shown = false;
    bool forcedClosed = false;         // the script left it open; the harness closed it
    std::vector<std::string> messages; // every "Spindle Msg" box, in order
    ClosedDialog closed;               // configuration dialog only
};

// CDVDconfigure or CDVDabout: both take nothing and give nothing.
using DialogExport = CdvdConfigureFn;
static_assert(std::is_same_v<CdvdConfigureFn, CdvdAboutFn>);

// Calls `show` on this thread and runs `script` on a helper thread once a window with
// `caption` is up. Boxes the script does not take are closed with OK and recorded. Should the
// dialog still be open 60 s after the script, the command `escapeId` is posted to it.
DialogOutcome runDialog(DialogExport show, const char* caption, int escapeId,
                        const std::function<void(DialogUser&)>& script);

// A top-level window of this process with this caption, visible; none on timeout.
HWND findOwnWindow(const char* caption, int timeoutMs = 0);

// The plug-in's settings store: the key "Software\EMUPplugin\CDVD\Spindle" of the current user.
void storeClear();
void storeWriteBinary(const char* name, const std::vector<uint8_t>& bytes);
void storeWriteDword(const char* name, uint32_t value);
// The value's bytes and registry type, none when missing.
std::optional<std::vector<uint8_t>> storeRead(const char* name, DWORD* type = nullptr);
// A 256-byte path value: the text, its NUL, zeros after it.
std::vector<uint8_t> pathValue(const std::string& text);
// The text of a stored path value, up to its first NUL.
std::string pathText(const std::vector<uint8_t>& value);
