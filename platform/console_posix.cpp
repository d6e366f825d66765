// Console streams on POSIX: isatty(3) and the terminal's size; standard output is binary already.
#include "platform/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool consoleIsTerminal(ConsoleStream stream) {
    return ::isatty(stream == ConsoleStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

int consoleWidth(ConsoleStream stream) {
    struct winsize size {};
    int fd = stream == ConsoleStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? int(size.ws_col) : 0;
}

void consoleBinaryOutput() {}
