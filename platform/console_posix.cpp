// Console streams on POSIX: isatty(3); standard output is binary already.
#include "platform/console.h"

#include <unistd.h>

bool consoleIsTerminal(ConsoleStream stream) {
    return ::isatty(stream == ConsoleStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

void consoleBinaryOutput() {}
