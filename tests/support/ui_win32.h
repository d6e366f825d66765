// Driving the plug-ins' message boxes and dialogs from a helper thread, as a user would:
// wait for a top-level window by caption, read its texts, press its buttons.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// Waits up to `timeoutMs` for a visible top-level window with this caption; none on timeout.
HWND waitForWindow(const char* caption, int timeoutMs = 15000);
// True when the window is gone within `timeoutMs`.
bool waitForWindowGone(HWND window, int timeoutMs = 15000);
// The text of a message box (its static control).
std::string messageBoxText(HWND box);
// The text of a dialog control.
std::string controlText(HWND dialog, int id);
// Presses a button of a dialog or message box the way a click does (BM_CLICK).
void pressButton(HWND dialog, int id);
// Sends the command that the Esc key and the close box give a dialog (IDCANCEL through WM_CLOSE).
void closeBox(HWND dialog);
// True when the check box `id` of the dialog is ticked.
bool checkBoxTicked(HWND dialog, int id);
// Gives the dialog the Esc key, as its focused control would get it from the keyboard.
void pressEscape(HWND dialog);
// Ends every window the thread `threadId` shows: OK, then Cancel, then close. For timeout paths,
// so that a test thread is never left blocked in a modal loop.
void dismissThreadWindows(DWORD threadId);

// Runs `call` on the calling thread while a helper thread waits up to `timeoutMs` for a window
// of the calling thread with `caption` and runs `action` on it. Whatever happens (no such window,
// or an action that leaves it open), the helper ends the calling thread's windows once `timeoutMs`
// has passed again, until `call` returns, so the test never hangs. True when the window appeared.
// `action` runs on the helper thread: it records what it sees, the test checks it afterwards.
bool callWithWindow(const char* caption, const std::function<void()>& call,
                    const std::function<void(HWND)>& action, int timeoutMs = 15000);

// A helper thread that waits for a window with `caption` and then runs `action` on it. The
// plug-in call that shows the window runs on the test's own thread meanwhile.
struct WindowScript {
    std::atomic<bool> appeared{false};
    std::thread thread;

    WindowScript(const char* caption, std::function<void(HWND)> action, int timeoutMs = 15000);
    ~WindowScript();
    void join();
    WindowScript(const WindowScript&) = delete;
    WindowScript& operator=(const WindowScript&) = delete;
};
