/*
 * Shows the text in a system message box, blocking the caller.
 */
#include "platform/message.h"

#include <windows.h>

void platformShowMessage(const char* caption, const char* text) {
    MessageBoxA(nullptr, text, caption, MB_OK);
}
