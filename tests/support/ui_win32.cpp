#include "tests/support/ui_win32.h"

#include <chrono>

namespace {
struct Search {
    const char* caption;
    HWND found;
};

BOOL CALLBACK matchCaption(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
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
    HWND button = GetDlgItem(dialog, id);
    if (button)
        SendMessageA(button, BM_CLICK, 0, 0);
    else
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

void closeBox(HWND dialog) {
    PostMessageA(dialog, WM_CLOSE, 0, 0);
}

WindowScript::WindowScript(const char* caption, std::function<void(HWND)> action, int timeoutMs)
    : thread([this, caption = std::string(caption), action, timeoutMs] {
          HWND window = waitForWindow(caption.c_str(), timeoutMs);
          if (!window)
              return;
          appeared = true;
          action(window);
      }) {}

WindowScript::~WindowScript() {
    join();
}

void WindowScript::join() {
    if (thread.joinable())
        thread.join();
}
