/*
 * Finds windows by caption and works their controls through window messages. waitForWindow
 * searches the whole desktop, callWithWindow only the calling thread's windows; both go through
 * matchCaption, polling every 20 ms until a deadline on the steady clock. A call that shows a
 * modal window blocks its thread, so a second thread does the finding and pressing, and is joined
 * before callWithWindow returns.
 */
#include "tests/support/ui_win32.h"

#include <chrono>

namespace {
struct Search {
    const char* caption;
    HWND found;
};

BOOL CALLBACK matchCaption(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    // Captions are cut at 255 characters, so a longer one never matches.
    char text[256];
    if (IsWindowVisible(window) && GetWindowTextA(window, text, sizeof text) > 0 &&
        std::string(text) == search->caption) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}
} // namespace

HWND waitForWindow(const char* caption, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        Search search{caption, nullptr};
        EnumWindows(matchCaption, reinterpret_cast<LPARAM>(&search));
        if (search.found)
            return search.found;
        Sleep(20);
    }
    return nullptr;
}

bool waitForWindowGone(HWND window, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!IsWindow(window) || !IsWindowVisible(window))
            return true;
        Sleep(20);
    }
    return false;
}

std::string messageBoxText(HWND box) {
    return controlText(box, 0xFFFF);
}

std::string controlText(HWND dialog, int id) {
    char text[1024] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

void pressButton(HWND dialog, int id) {
    // SendMessage returns only once the click has been handled, while the fallback for a control
    // that does not exist just queues the command.
    HWND button = GetDlgItem(dialog, id);
    if (button)
        SendMessageA(button, BM_CLICK, 0, 0);
    else
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

void closeBox(HWND dialog) {
    PostMessageA(dialog, WM_CLOSE, 0, 0);
}

bool checkBoxTicked(HWND dialog, int id) {
    return SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void pressEscape(HWND dialog) {
    // The dialog's modal loop turns the key into the Cancel command, as it does for real keys.
    HWND target = GetDlgItem(dialog, IDOK);
    if (!target)
        target = dialog;
    PostMessageA(target, WM_KEYDOWN, VK_ESCAPE, 1);
    PostMessageA(target, WM_KEYUP, VK_ESCAPE, 0xC0000001);
}

namespace {
BOOL CALLBACK dismissWindow(HWND window, LPARAM) {
    // These are posted, not sent, so a busy window cannot block the caller; a window that ignores
    // OK still gets Cancel and then the close.
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    PostMessageA(window, WM_CLOSE, 0, 0);
    return TRUE;
}
} // namespace

void dismissThreadWindows(DWORD threadId) {
    EnumThreadWindows(threadId, dismissWindow, 0);
}

bool callWithWindow(const char* caption, const std::function<void()>& call,
                    const std::function<void(HWND)>& action, int timeoutMs) {
    std::atomic<bool> returned{false};
    // A plain bool is enough: the helper writes it and the caller reads it only after join.
    bool appeared = false;
    DWORD caller = GetCurrentThreadId();
    std::thread helper([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        HWND window = nullptr;
        while (!returned && !window && std::chrono::steady_clock::now() < deadline) {
            // Only a window of the calling thread counts: other programs may show the same
            // caption on the same desktop.
            Search search{caption, nullptr};
            EnumThreadWindows(caller, matchCaption, reinterpret_cast<LPARAM>(&search));
            window = search.found;
            if (!window)
                Sleep(20);
        }
        if (window) {
            appeared = true;
            action(window);
        }
        // A second full wait starts here; after it, windows are dismissed every 50 ms, since
        // closing one may let the call show another.
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!returned) {
            if (std::chrono::steady_clock::now() > deadline)
                dismissThreadWindows(caller);
            Sleep(50);
        }
    });
    call();
    // The helper loops until this is set, so it must come before the join.
    returned = true;
    helper.join();
    return appeared;
}

// The order of the members matters: appeared is set up before the thread that writes it starts.
// The caption is copied because the caller's pointer may not outlive the wait.
WindowScript::WindowScript(const char* caption, std::function<void(HWND)> action, int timeoutMs)
    : thread([this, caption = std::string(caption), action, timeoutMs] {
          HWND window = waitForWindow(caption.c_str(), timeoutMs);
          if (!window)
              return;
          appeared = true;
          action(window);
      }) {}

WindowScript::~WindowScript() {
    // A std::thread destroyed while joinable ends the program.
    join();
}

void WindowScript::join() {
    if (thread.joinable())
        thread.join();
}
