// Console streams on Windows: the C run-time's descriptor functions, which the stdio streams
// and printf sit on.
#include "platform/console.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

bool consoleIsTerminal(ConsoleStream stream) {
    return _isatty(stream == ConsoleStream::Output ? 1 : 2) != 0;
}

void consoleBinaryOutput() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}
