/*
 * Runs a modal dialog on the calling thread while a helper thread plays its user, and reads and
 * writes the registry values the dialog's settings live in. runDialog sets up a poster window and
 * a message hook before it calls the export; the helper then finds the dialog by caption, runs the
 * script and closes message boxes until the export returns. Batches go through the poster, and the
 * hook copies the controls as the dialog is destroyed. The event and the two closing pointers are
 * file-wide state, so one dialog runs at a time.
 */
#include "tests/ui/config_win32.h"

#include "tests/support/ui_win32.h"

#include <atomic>
#include <chrono>
#include <commctrl.h>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {
constexpr UINT postBatch = WM_APP;     // lParam: the batch to post
constexpr UINT batchDone = WM_APP + 1; // posted last: everything before it was dispatched
constexpr char posterClass[] = "SpindleConfigTestPoster";
constexpr char settingsKey[] = "Software\\EMUPplugin\\CDVD\\Spindle";

HANDLE settled = nullptr;        // set when a batch's last message is dispatched
ClosedDialog* closing = nullptr; // where the closing dialog's controls are read to
const char* closingCaption = nullptr;

// Runs on the thread that created the poster, which is the dialog's. A batch arrives by
// SendMessage, so the sender waits and its vector stays valid while it is read here.
LRESULT CALLBACK posterProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == postBatch) {
        for (const Posted& p : *reinterpret_cast<const std::vector<Posted>*>(lParam))
            PostMessageA(p.window, p.message, p.wParam, p.lParam);
        return 0;
    }
    if (message == batchDone) {
        SetEvent(settled);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND createPoster() {
    // A class name can be registered only once per process, while a poster is created for each
    // dialog.
    static bool registered = false;
    if (!registered) {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = posterProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = posterClass;
        registered = RegisterClassA(&windowClass) != 0;
    }
    // A message-only window is skipped by EnumWindows, so findOwnWindow cannot come upon it.
    return CreateWindowA(posterClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

std::string windowText(HWND window) {
    char text[1024] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// "#32770" is the window class the system gives to dialogs.
bool isDialogWindow(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return std::strcmp(name, "#32770") == 0;
}

void readClosingDialog(HWND dialog, ClosedDialog& out) {
    out.seen = true;
    out.editText = controlText(dialog, 1000);
    out.checked = IsDlgButtonChecked(dialog, 1007) == BST_CHECKED;
    // Gives -1 when no row is selected, which differs from the -2 that ClosedDialog starts with
    // when nothing was read.
    out.comboSelection = int(SendDlgItemMessageA(dialog, 1004, CB_GETCURSEL, 0, 0));
    int rows = int(SendDlgItemMessageA(dialog, 1004, CB_GETCOUNT, 0, 0));
    for (int row = 0; row < rows; ++row) {
        char text[256] = {};
        SendDlgItemMessageA(dialog, 1004, CB_GETLBTEXT, WPARAM(row), LPARAM(text));
        out.comboRows.push_back(text);
    }
    out.progress = int(SendDlgItemMessageA(dialog, 1005, PBM_GETPOS, 0, 0));
    out.compressEnabled = IsWindowEnabled(GetDlgItem(dialog, 1002));
    out.decompressEnabled = IsWindowEnabled(GetDlgItem(dialog, 1003));
}

// Sees every message sent on the dialog's thread; the dialog's WM_DESTROY comes while its
// controls still exist.
LRESULT CALLBACK closingHook(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    // Message boxes and child controls of this thread get WM_DESTROY too, so class and caption
    // must both match. The seen flag keeps the first reading.
    if (code == HC_ACTION && sent->message == WM_DESTROY && closing && closingCaption &&
        isDialogWindow(sent->hwnd) && windowText(sent->hwnd) == closingCaption && !closing->seen)
        readClosingDialog(sent->hwnd, *closing);
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

BOOL CALLBACK matchOwnWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<std::pair<const char*, HWND>*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
        windowText(window) == search->first) {
        search->second = window;
        // FALSE ends the enumeration, so the first match stays in search->second.
        return FALSE;
    }
    return TRUE;
}

std::string closeMessage(HWND box) {
    // The text is read before the click, because the box's controls are gone after it.
    std::string text = messageBoxText(box);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    pressButton(box, IDOK);
    waitForWindowGone(box, 15000);
    return text;
}
} // namespace

HWND findOwnWindow(const char* caption, int timeoutMs) {
    // The deadline is tested after the search, so a timeout of 0 still looks once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::pair<const char*, HWND> search{caption, nullptr};
        EnumWindows(matchOwnWindow, reinterpret_cast<LPARAM>(&search));
        if (search.second || std::chrono::steady_clock::now() >= deadline)
            return search.second;
        Sleep(10);
    }
}

void DialogUser::post(const std::vector<Posted>& batch) {
    // SendMessage returns after posterProc has posted the whole batch. The dialog's thread is busy
    // in posterProc until then and cannot dispatch the first message before the last is queued.
    SendMessageA(poster, postBatch, 0, reinterpret_cast<LPARAM>(&batch));
}

void DialogUser::command(std::initializer_list<int> ids) {
    std::vector<Posted> batch;
    for (int id : ids)
        batch.push_back({dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0});
    post(batch);
}

void DialogUser::settle(const std::vector<Posted>& batch) {
    std::vector<Posted> withMark = batch;
    // Posted messages are dispatched in order, so the mark reaches the poster after the whole
    // batch.
    withMark.push_back({poster, batchDone, 0, 0});
    // The event is manual-reset and may still be set from an earlier batch; it must be cleared
    // before the mark is posted.
    ResetEvent(settled);
    post(withMark);
    EXPECT_EQ(WaitForSingleObject(settled, 30000), WAIT_OBJECT_0) << "batch not dispatched";
}

std::string DialogUser::nextMessage() {
    HWND box = findOwnWindow("Spindle Msg", 60000);
    if (!box) {
        ADD_FAILURE() << "no message box";
        return {};
    }
    std::string text = closeMessage(box);
    messages->push_back(text);
    return text;
}

HWND DialogUser::focus() const {
    // GetFocus would only tell about the calling thread, so the focus is asked of the dialog's
    // thread. Without a focused control the dialog itself is returned.
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info);
    return info.hwndFocus ? info.hwndFocus : dialog;
}

void DialogUser::setText(int id, const std::string& text) const {
    SendDlgItemMessageA(dialog, id, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void DialogUser::selectRow(int id, int row) const {
    // CB_SETCURSEL sends the dialog no CBN_SELCHANGE, unlike a selection made by a real user.
    SendDlgItemMessageA(dialog, id, CB_SETCURSEL, WPARAM(row), 0);
}

bool DialogUser::checked(int id) const {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

void DialogUser::click(int id) const {
    pressButton(dialog, id);
}

DialogOutcome runDialog(DialogExport show, const char* caption, int escapeId,
                        const std::function<void(DialogUser&)>& script) {
    DialogOutcome out;
    if (!settled)
        settled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Created on this thread, so that posterProc runs where the dialog's messages are dispatched.
    HWND poster = createPoster();
    closing = &out.closed;
    closingCaption = caption;
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, closingHook, nullptr, GetCurrentThreadId());
    EXPECT_NE(hook, nullptr);

    std::atomic<bool> done{false};
    std::thread user([&] {
        HWND dialog = findOwnWindow(caption, 15000);
        if (!dialog)
            return;
        out.shown = true;
        DialogUser player{dialog, poster, &out.messages};
        script(player);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool escaped = false;
        // Goes on after the script so that a box it did not expect cannot keep the modal export
        // from returning.
        while (!done) {
            if (HWND box = findOwnWindow("Spindle Msg"))
                out.messages.push_back(closeMessage(box));
            if (!escaped && std::chrono::steady_clock::now() > deadline) {
                // Set once, so the closing command is posted a single time.
                escaped = out.forcedClosed = true;
                PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(escapeId, BN_CLICKED), 0);
            }
            Sleep(10);
        }
    });
    // Blocks until the dialog has closed. Only then may done end the helper's loop, and the join
    // must come before out is returned, because the helper writes into it.
    show();
    done = true;
    user.join();
    if (hook)
        UnhookWindowsHookEx(hook);
    closing = nullptr;
    closingCaption = nullptr;
    DestroyWindow(poster);
    return out;
}

void storeClear() {
    // The result is ignored, as a key that does not exist is already clear.
    RegDeleteKeyA(HKEY_CURRENT_USER, settingsKey);
}

namespace {
void storeWrite(const char* name, DWORD type, const void* bytes, DWORD size) {
    HKEY key;
    // Opens the key if it exists and creates it otherwise, so a write also works after storeClear.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, settingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(bytes), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}
} // namespace

void storeWriteBinary(const char* name, const std::vector<uint8_t>& bytes) {
    storeWrite(name, REG_BINARY, bytes.data(), DWORD(bytes.size()));
}

void storeWriteDword(const char* name, uint32_t value) {
    storeWrite(name, REG_DWORD, &value, sizeof value);
}

std::optional<std::vector<uint8_t>> storeRead(const char* name, DWORD* type) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, settingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> value;
    DWORD stored = 0, size = 0;
    // The first query passes no buffer and only learns the size; the second fetches the bytes.
    if (RegQueryValueExA(key, name, nullptr, &stored, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<uint8_t> bytes(size);
        if (RegQueryValueExA(key, name, nullptr, &stored, bytes.data(), &size) == ERROR_SUCCESS) {
            bytes.resize(size);
            value = bytes;
            if (type)
                *type = stored;
        }
    }
    RegCloseKey(key);
    return value;
}

std::vector<uint8_t> pathValue(const std::string& text) {
    std::vector<uint8_t> value(256, 0);
    // At most 255 bytes are copied, so the last byte stays a NUL: a text of 300 characters is cut
    // to 255.
    std::memcpy(value.data(), text.data(), std::min<size_t>(text.size(), 255));
    return value;
}

std::string pathText(const std::vector<uint8_t>& value) {
    std::string text(value.begin(), value.end());
    // Without a NUL, find gives npos and substr returns the whole value.
    return text.substr(0, text.find('\0'));
}
