// What message box a plug-in call shows: on Windows the box is found by caption, read and closed
// with OK from a helper thread; natively the plug-in writes "caption: text" to standard error.
#pragma once

#include <functional>
#include <string>

#ifdef SPINDLE_ON_WINE
#include "tests/support/ui_win32.h"
#else
#include <gtest/gtest.h>
#endif

struct ShownMessage {
    bool shown = false;
    std::string text;
};

inline ShownMessage messageShownBy(const char* caption, const std::function<void()>& call) {
    ShownMessage message;
#ifdef SPINDLE_ON_WINE
    message.shown = callWithWindow(
        caption, call,
        [&](HWND box) {
            message.text = messageBoxText(box);
            pressButton(box, IDOK);
        },
        10000);
#else
    ::testing::internal::CaptureStderr();
    call();
    std::string out = ::testing::internal::GetCapturedStderr();
    std::string prefix = std::string(caption) + ": ";
    if (out.compare(0, prefix.size(), prefix) == 0) {
        message.shown = true;
        message.text = out.substr(prefix.size());
        if (!message.text.empty() && message.text.back() == '\n')
            message.text.pop_back();
    }
#endif
    return message;
}
