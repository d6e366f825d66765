// Console streams on POSIX: isatty(3), and the capture through dup(2)/dup2(2) onto an unlinked
// temporary file. Descriptor 1 and the capture descriptor share one file offset, so emptying
// the file and rewinding the capture descriptor rewinds standard output too.
#include "platform/console.h"

#include <cstdio>
#include <sys/types.h>
#include <unistd.h>

namespace {
int captureFd = -1;             // the temporary file that descriptor 1 points at meanwhile
std::FILE* ownStream = nullptr; // onto the original standard output
} // namespace

bool consoleIsTerminal(ConsoleStream stream) {
    return ::isatty(stream == ConsoleStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

std::FILE* consoleCaptureBegin() {
    if (ownStream)
        return nullptr;
    std::fflush(stdout);
    std::FILE* temporary = std::tmpfile();
    if (!temporary)
        return nullptr;
    int capture = ::dup(fileno(temporary));
    std::fclose(temporary);
    if (capture < 0)
        return nullptr;
    int saved = ::dup(STDOUT_FILENO);
    if (saved < 0) {
        ::close(capture);
        return nullptr;
    }
    std::FILE* own = ::fdopen(saved, "w");
    if (!own) {
        ::close(saved);
        ::close(capture);
        return nullptr;
    }
    if (::dup2(capture, STDOUT_FILENO) < 0) {
        std::fclose(own);
        ::close(capture);
        return nullptr;
    }
    captureFd = capture;
    ownStream = own;
    return own;
}

size_t consoleCaptureTake(char* buffer, size_t size) {
    if (size == 0)
        return 0;
    buffer[0] = '\0';
    if (captureFd < 0)
        return 0;
    std::fflush(stdout);
    off_t end = ::lseek(captureFd, 0, SEEK_END);
    size_t want = end > 0 ? static_cast<size_t>(end) : 0;
    if (want > size - 1)
        want = size - 1;
    size_t done = 0;
    while (done < want) {
        ssize_t n = ::pread(captureFd, buffer + done, want - done, static_cast<off_t>(done));
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    buffer[done] = '\0';
    if (::ftruncate(captureFd, 0) == 0)
        ::lseek(captureFd, 0, SEEK_SET);
    return done;
}

void consoleCaptureEnd() {
    if (!ownStream)
        return;
    std::fflush(stdout);
    std::fflush(ownStream);
    ::dup2(fileno(ownStream), STDOUT_FILENO);
    std::fclose(ownStream);
    ::close(captureFd);
    ownStream = nullptr;
    captureFd = -1;
}
