#include "platform/message.h"
#include "common/plugin.h"

#include <cstdarg>
#include <cstdio>

void showMessage(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // vsnprintf never writes past the buffer and always terminates it.
    if (std::vsnprintf(text, sizeof text, format, args) < 0)
        text[0] = '\0';
    va_end(args);
    platformShowMessage(pluginIdentity.messageCaption, text);
}
