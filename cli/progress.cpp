// The progress line of long commands and the --quiet setting.
#include "cli/tool.h"

#include "platform/console.h"

#include <chrono>
#include <cstring>
#include <string>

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
    // The file's name alone, so that the line stays short.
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

namespace {
// `name` cut to `room` characters in its middle ("long...name"), or whole when it fits.
std::string shortened(const char* name, size_t room) {
    std::string text = name;
    if (text.size() <= room)
        return text;
    if (room <= 3)
        return text.substr(0, room);
    size_t head = (room - 3) / 2, tail = room - 3 - head;
    return text.substr(0, head) + "..." + text.substr(text.size() - tail);
}
} // namespace

void progressUpdate(Progress* progress, uint64_t done) {
    if (!progress->active)
        return;
    // At most ten updates a second, and always the last one.
    int64_t now = nowMilliseconds();
    if (done != progress->total && now - progress->lastTime < 100)
        return;
    progress->lastTime = now;
    int64_t elapsed = now - progress->startTime;
    // The rate and the time left once there is something to go by: half a second of work.
    bool known = done > 0 && (elapsed >= 500 || (done == progress->total && elapsed > 0));
    char share[32], rate[32] = "", taken[24], left[40] = "";
    std::snprintf(share, sizeof share, ": %llu%%",
                  static_cast<unsigned long long>(done * 100 / progress->total));
    formatDuration(taken, elapsed);
    if (known && progress->unitBytes > 0)
        std::snprintf(rate, sizeof rate, ", %.1f MiB/s",
                      double(done) * progress->unitBytes / (1024.0 * 1024.0) /
                          (double(elapsed) / 1000.0));
    if (known) {
        char time[24];
        formatDuration(time,
                       int64_t(double(elapsed) * double(progress->total - done) / double(done)));
        std::snprintf(left, sizeof left, ", %s left", time);
    }
    std::string tail = std::string(share) + rate + ", " + taken + " elapsed" + left;
    // Fitted to the terminal, one column short of its width so that it never wraps: the name
    // shortened in its middle first, then the time taken left out.
    int columns = consoleWidth(ConsoleStream::Error);
    std::string line;
    if (columns <= 0) {
        line = progress->label + tail;
    } else {
        size_t room = size_t(columns - 1);
        if (std::strlen(progress->label) + tail.size() > room && tail.size() + 8 > room)
            tail = std::string(share) + rate + left;
        line = shortened(progress->label, room > tail.size() + 8 ? room - tail.size() : 8) + tail;
        if (line.size() > room)
            line.resize(room);
    }
    int width = int(line.size());
    std::fprintf(stderr, "\r%s", line.c_str());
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
