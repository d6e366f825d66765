// Console streams on Windows: the C run-time's descriptor functions, which the stdio streams
// and printf sit on.
#include "platform/console.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

bool consoleIsTerminal(ConsoleStream stream) {
    return _isatty(stream == ConsoleStream::Output ? 1 : 2) != 0;
}

int consoleWidth(ConsoleStream stream) {
    HANDLE handle =
        GetStdHandle(stream == ConsoleStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handle, &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void consoleBinaryOutput() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}
