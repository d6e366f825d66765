#include "platform/message.h"

#include <cstdio>
#include <cstring>

void platformShowMessage(const char* caption, const char* text) {
    // A text that already ends its line (most messages do) is not given a second line end.
    size_t length = std::strlen(text);
    bool ended = length > 0 && text[length - 1] == '\n';
    std::fprintf(stderr, "%s: %s%s", caption, text, ended ? "" : "\n");
    std::fflush(stderr);
}
