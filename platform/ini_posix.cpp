// INI files natively, with the rules of the Windows profile functions that matter here: names
// match without regard to case, blanks around names and values are dropped, a value in matching
// quotes loses them, the first matching key wins, lines beginning with ';' are comments. The
// writer changes only the line of its key (or adds it, or adds the section at the end), keeps
// every other line byte for byte, and replaces the file through a temporary file and a rename, so
// a failed write leaves the old file whole.
#include "platform/ini.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Larger files are not settings files; they are neither read nor rewritten.
constexpr size_t MAX_INI_SIZE = 1 << 20;

std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The file's contents; false when it cannot be read (a missing file gives true, empty, and
// `exists` false).
bool readWhole(const char* path, std::string& text, bool& exists) {
    text.clear();
    exists = false;
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return errno == ENOENT;
    exists = true;
    char chunk[4096];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (text.size() + count > MAX_INI_SIZE) {
            std::fclose(file);
            return false;
        }
        text.append(chunk, count);
    }
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// The lines of the text, each without its '\n' (a '\r' before it stays, and is kept on writing).
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The section a "[name]" line opens, or false for any other line.
bool sectionOf(std::string_view line, std::string_view& name) {
    line = trim(line);
    if (line.empty() || line.front() != '[')
        return false;
    size_t close = line.find(']');
    name = trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
    return true;
}

// The key and value of a "key=value" line, or false for any other line.
bool entryOf(std::string_view line, std::string_view& key, std::string_view& value) {
    line = trim(line);
    if (line.empty() || line.front() == ';')
        return false;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    key = trim(line.substr(0, equals));
    value = trim(line.substr(equals + 1));
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Replaces the file at `path` by `text` through a temporary file beside it.
bool replaceFile(const char* path, const std::string& text, bool existed) {
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // mkstemp makes the file private; give it the old file's mode, or the usual one.
    struct stat info;
    mode_t mode = existed && ::stat(path, &info) == 0 ? info.st_mode & 07777 : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, text);
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

bool validName(std::string_view name) {
    return !name.empty() && name == trim(name) &&
           name.find_first_of("[]=\r\n") == std::string_view::npos;
}
} // namespace

uint32_t iniReadString(const char* path, const char* section, const char* key, const char* fallback,
                       char* buffer, uint32_t size) {
    if (size == 0)
        return 0;
    std::string text;
    bool exists;
    std::string_view found = fallback ? fallback : "";
    if (readWhole(path, text, exists)) {
        bool inSection = false;
        for (std::string_view line : splitLines(text)) {
            std::string_view name, value;
            if (sectionOf(line, name)) {
                inSection = sameName(name, section);
            } else if (inSection && entryOf(line, name, value) && sameName(name, key)) {
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                    value.back() == value.front())
                    value = value.substr(1, value.size() - 2);
                found = value;
                break;
            }
        }
    }
    size_t length = found.size() < size - 1 ? found.size() : size - 1;
    if (length > 0)
        std::memcpy(buffer, found.data(), length);
    buffer[length] = '\0';
    return static_cast<uint32_t>(length);
}

int iniWriteString(const char* path, const char* section, const char* key, const char* value) {
    if (!validName(section) || !validName(key) || std::strpbrk(value, "\r\n"))
        return -1;
    std::string text;
    bool exists;
    if (!readWhole(path, text, exists))
        return -1;
    std::vector<std::string_view> lines = splitLines(text);
    std::string entry = std::string(key) + "=" + value;

    // Find the section, the key's line in it, and the last non-blank line of the section.
    size_t keyLine = lines.size(), lastLine = lines.size();
    bool inSection = false, sectionFound = false;
    for (size_t i = 0; i < lines.size() && keyLine == lines.size(); ++i) {
        std::string_view name, entryValue;
        if (sectionOf(lines[i], name)) {
            if (sectionFound && inSection)
                break;
            inSection = sameName(name, section);
            if (inSection) {
                sectionFound = true;
                lastLine = i;
            }
        } else if (inSection) {
            if (entryOf(lines[i], name, entryValue) && sameName(name, key))
                keyLine = i;
            else if (!trim(lines[i]).empty())
                lastLine = i;
        }
    }

    std::string result;
    auto append = [&result](std::string_view line) {
        result.append(line);
        result += '\n';
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == keyLine) {
            append(entry);
            continue;
        }
        append(lines[i]);
        if (i == lastLine && keyLine == lines.size())
            append(entry);
    }
    if (!sectionFound) {
        if (!result.empty() && !trim(lines.back()).empty())
            result += '\n';
        append("[" + std::string(section) + "]");
        append(entry);
    }
    return replaceFile(path, result, exists) ? 0 : -1;
}
