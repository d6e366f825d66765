// The progress line of long commands and the --quiet setting.
#include "cli/tool.h"

#include "platform/console.h"

#include <chrono>
#include <cstring>

namespace {
bool quiet = false;

int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// "m:ss", or "h:mm:ss" from an hour on.
void formatDuration(char (&out)[24], int64_t milliseconds) {
    long long seconds = milliseconds / 1000;
    if (seconds >= 3600)
        std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(out, sizeof out, "%lld:%02lld", seconds / 60, seconds % 60);
}
} // namespace

void toolSetQuiet(bool value) {
    quiet = value;
}

bool toolIsQuiet() {
    return quiet;
}

void progressStart(Progress* progress, const char* label, uint64_t total, uint32_t unitBytes) {
    // The file's name alone, so that the line stays short enough not to wrap.
    const char* slash = std::strrchr(label, '/');
    const char* backslash = std::strrchr(label, '\\');
    if (backslash && (!slash || backslash > slash))
        slash = backslash;
    progress->label = slash ? slash + 1 : label;
    progress->total = total;
    progress->unitBytes = unitBytes;
    progress->startTime = nowMilliseconds();
    progress->lastTime = 0;
    progress->width = 0;
    progress->active = !quiet && total > 0 && consoleIsTerminal(ConsoleStream::Error);
}

void progressUpdate(Progress* progress, uint64_t done) {
    if (!progress->active)
        return;
    // At most ten updates a second, and always the last one.
    int64_t now = nowMilliseconds();
    if (done != progress->total && now - progress->lastTime < 100)
        return;
    progress->lastTime = now;
    int64_t elapsed = now - progress->startTime;
    char rate[32] = "";
    if (progress->unitBytes > 0 && elapsed > 0)
        std::snprintf(rate, sizeof rate, ", %.1f MiB/s",
                      double(done) * progress->unitBytes / (1024.0 * 1024.0) /
                          (double(elapsed) / 1000.0));
    char taken[24], left[24] = "?";
    formatDuration(taken, elapsed);
    if (done > 0)
        formatDuration(left,
                       int64_t(double(elapsed) * double(progress->total - done) / double(done)));
    int width = std::fprintf(stderr, "\r%s: %llu%%%s, %s elapsed, %s left", progress->label,
                             static_cast<unsigned long long>(done * 100 / progress->total), rate,
                             taken, left);
    // Blank what a longer line before left on the right.
    if (width < progress->width)
        std::fprintf(stderr, "%*s", progress->width - width, "");
    else
        progress->width = width;
    std::fflush(stderr);
}

void progressEnd(Progress* progress) {
    if (!progress->active)
        return;
    // Blank the line so that the messages that follow start clean.
    std::fprintf(stderr, "\r%*s\r", progress->width, "");
    std::fflush(stderr);
    progress->active = false;
}
