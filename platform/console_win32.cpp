// Console streams on Windows: the C run-time's descriptor functions, which the stdio streams
// and printf sit on, and an unnamed temporary file for the capture.
#include "platform/console.h"

#include <cstdio>
#include <io.h>

namespace {
int captureFd = -1;
std::FILE* ownStream = nullptr;
} // namespace

bool consoleIsTerminal(ConsoleStream stream) {
    return _isatty(stream == ConsoleStream::Output ? 1 : 2) != 0;
}

std::FILE* consoleCaptureBegin() {
    if (ownStream)
        return nullptr;
    std::fflush(stdout);
    std::FILE* temporary = std::tmpfile();
    if (!temporary)
        return nullptr;
    int capture = _dup(_fileno(temporary));
    std::fclose(temporary);
    if (capture < 0)
        return nullptr;
    int saved = _dup(_fileno(stdout));
    if (saved < 0) {
        _close(capture);
        return nullptr;
    }
    std::FILE* own = _fdopen(saved, "w");
    if (!own) {
        _close(saved);
        _close(capture);
        return nullptr;
    }
    if (_dup2(capture, _fileno(stdout)) != 0) {
        std::fclose(own);
        _close(capture);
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
    long long end = _lseeki64(captureFd, 0, SEEK_END);
    size_t want = end > 0 ? static_cast<size_t>(end) : 0;
    if (want > size - 1)
        want = size - 1;
    size_t done = 0;
    if (_lseeki64(captureFd, 0, SEEK_SET) == 0) {
        while (done < want) {
            int n = _read(captureFd, buffer + done, static_cast<unsigned>(want - done));
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    buffer[done] = '\0';
    _chsize(captureFd, 0);
    _lseeki64(captureFd, 0, SEEK_SET);
    return done;
}

void consoleCaptureEnd() {
    if (!ownStream)
        return;
    std::fflush(stdout);
    std::fflush(ownStream);
    _dup2(_fileno(ownStream), _fileno(stdout));
    std::fclose(ownStream);
    _close(captureFd);
    ownStream = nullptr;
    captureFd = -1;
}
