// Cue sheets: where the files a sheet names lie. A sheet that came with a download must reach
// no file but those beside it: never a network share (on Windows an open would connect and
// offer the user's credentials), a device, a drive's current folder or a folder above the
// sheet's. Names are placed beside the sheet by rules on their text alone (cuePlaceFile), then
// looked up there, without regard to case where the exact spelling names nothing.
#include "platform/file.h"
#include "platform/folder.h"
#include "spindle/image/cue/cue.h"

#include <vector>

namespace {
#ifdef _WIN32
// Windows takes either separator in a path; a name keeps the spelling its sheet gives it.
constexpr bool nativeBackslash = true;
constexpr char nativeSeparator = '\\';
#else
constexpr bool nativeBackslash = false;
constexpr char nativeSeparator = '/';
#endif

// In a sheet, a slash and a backslash each separate folders.
bool isSheetSeparator(char c) {
    return c == '/' || c == '\\';
}

// In the sheet's own path, which the system gave: a backslash only where the system takes one.
bool isPathSeparator(char c) {
    return c == '/' || (nativeBackslash && c == '\\');
}

bool isDeviceName(std::string_view component) {
    // Windows takes these as devices in any folder and with any extension.
    size_t stemEnd = component.find('.');
    std::string_view stem = component.substr(0, stemEnd);
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.'))
        stem.remove_suffix(1);
    static constexpr const char* devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : devices)
        if (cueSameWithoutCase(stem, device))
            return true;
    if (stem.size() < 4 || !(cueSameWithoutCase(stem.substr(0, 3), "COM") ||
                             cueSameWithoutCase(stem.substr(0, 3), "LPT")))
        return false;
    // A digit, or a superscript one, two or three: in the ANSI code page or in UTF-8.
    std::string_view number = stem.substr(3);
    if (number.size() == 1)
        return (number[0] >= '0' && number[0] <= '9') || number == "\xB9" || number == "\xB2" ||
               number == "\xB3";
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// A component of dots alone other than "." and "..", or of dots and blanks: Windows reads
// these as "." or ".." by cutting its trailing dots and blanks.
bool isDotsAndBlanks(std::string_view component) {
    bool dot = false;
    for (char c : component) {
        if (c != '.' && c != ' ')
            return false;
        dot = dot || c == '.';
    }
    return dot && component != "." && component != "..";
}

// A name placed beside its sheet: the sheet's folder and the components below it.
struct Placed {
    std::string folder; // with its closing separator; empty for the current folder
    std::vector<std::string> components;
    bool moved = false;
};

bool refuse(std::string& why, const char* reason) {
    why = reason;
    return false;
}

bool place(std::string_view sheetPath, std::string_view name, Placed& placed, std::string& why) {
    if (name.empty())
        return refuse(why, "the file has no name");
    bool driveLetter = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || (c == ':' && !(driveLetter && i == 1)))
            return refuse(why, "the file name holds a control character or a stream name");
    }
    // "\\.\" and "\\?\", in either slash, open devices and raw volumes.
    if (name.size() >= 3 && isSheetSeparator(name[0]) && isSheetSeparator(name[1]) &&
        (name[2] == '.' || name[2] == '?'))
        return refuse(why, "the file name names a device");

    std::string_view rest = driveLetter ? name.substr(2) : name;
    // On a drive, from a root or on a network share ("\\host\share\...").
    bool absolute = driveLetter || isSheetSeparator(name[0]);
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= rest.size()) {
        size_t end = at;
        while (end < rest.size() && !isSheetSeparator(rest[end]))
            ++end;
        parts.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    std::string_view last = parts.back();
    if (last.empty() || last == "." || last == "..")
        return refuse(why, "the file name names a folder");
    for (std::string_view part : parts)
        if (isDotsAndBlanks(part))
            return refuse(why, "the file name holds a folder named by dots and blanks");

    // Inside the sheet's folder, ".." cancels the component before it; one that climbs above
    // the folder moves the name beside the sheet, as does an absolute name.
    bool moved = absolute;
    std::vector<std::string_view> inside;
    for (size_t i = 0; i < parts.size() && !moved; ++i) {
        if (parts[i].empty() || parts[i] == ".")
            continue;
        if (parts[i] != "..")
            inside.push_back(parts[i]);
        else if (inside.empty())
            moved = true;
        else
            inside.pop_back();
    }
    if (moved)
        inside.assign(1, last);
    for (std::string_view component : inside)
        if (isDeviceName(component))
            return refuse(why, "the file name names a device");

    size_t folderEnd = 0;
    for (size_t i = 0; i < sheetPath.size(); ++i)
        if (isPathSeparator(sheetPath[i]))
            folderEnd = i + 1;
    placed.folder.assign(sheetPath.substr(0, folderEnd));
    placed.components.assign(inside.begin(), inside.end());
    placed.moved = moved;
    return true;
}

// The placed name as one path. A name kept as its sheet spells it, but for its separators
// where the system takes only slashes; a name cut to its folder's own components is joined
// by the system's separator.
std::string joined(const Placed& placed, std::string_view name, bool asSpelled) {
    std::string path = placed.folder;
    if (asSpelled) {
        for (char c : name)
            path.push_back(c == '\\' && !nativeBackslash ? '/' : c);
        return path;
    }
    for (size_t i = 0; i < placed.components.size(); ++i) {
        if (i)
            path.push_back(nativeSeparator);
        path.append(placed.components[i]);
    }
    return path;
}

// Whether the name's own spelling is what is looked up: nothing was taken out of it.
bool keptAsSpelled(const Placed& placed, std::string_view name) {
    if (placed.moved)
        return false;
    size_t length = placed.components.size() ? placed.components.size() - 1 : 0;
    for (const std::string& component : placed.components)
        length += component.size();
    return length == name.size();
}

bool placeOrRefuse(std::string_view sheetPath, std::string_view name, size_t maxLength,
                   Placed& placed, std::string& path, std::string& why) {
    if (!place(sheetPath, name, placed, why))
        return false;
    path = joined(placed, name, keptAsSpelled(placed, name));
    if (path.size() >= maxLength)
        return refuse(why, "the file's path is too long");
    return true;
}

struct CaseSearch {
    std::string_view wanted;
    std::string found;
    int matches = 0;
};

bool visitEntry(void* context, const char* entry) {
    auto* search = static_cast<CaseSearch*>(context);
    if (cueSameWithoutCase(entry, search->wanted)) {
        search->found = entry;
        ++search->matches;
    }
    return search->matches > 1;
}

// `path` with each component that names nothing, from the first such on, replaced by the one
// entry of its folder that matches it without regard to case. Stops at a component that none
// or several entries match, leaving the rest as it was.
std::string matchedWithoutCase(const Placed& placed, const std::string& path) {
    std::string found = placed.folder;
    size_t at = placed.folder.size();
    for (size_t i = 0; i < placed.components.size(); ++i) {
        size_t end = at;
        while (end < path.size() && !isPathSeparator(path[end]))
            ++end;
        std::string_view component = std::string_view(path).substr(at, end - at);
        std::string exact = found + std::string(component);
        if (fileKindOf(exact.c_str()) != FileKind::Missing) {
            found = exact;
        } else {
            // The folder, listed by its name without the closing separator but for a root.
            std::string folder = found.empty() ? "." : found;
            if (folder.size() > 1 && isPathSeparator(folder.back()) &&
                !(folder.size() == 3 && folder[1] == ':'))
                folder.pop_back();
            CaseSearch search{component, {}, 0};
            if (folderEachEntry(folder.c_str(), visitEntry, &search) != 0 || search.matches != 1)
                return path;
            found += search.found;
        }
        if (end < path.size())
            found.push_back(path[end]);
        at = end + 1;
    }
    return found;
}
} // namespace

bool cuePlaceFile(std::string_view sheetPath, std::string_view name, size_t maxLength,
                  std::string& path, bool& moved, std::string& why) {
    Placed placed;
    if (!placeOrRefuse(sheetPath, name, maxLength, placed, path, why))
        return false;
    moved = placed.moved;
    return true;
}

bool cueResolvePath(std::string_view sheetPath, std::string_view name, size_t maxLength,
                    std::string& path, std::string& why) {
    Placed placed;
    if (!placeOrRefuse(sheetPath, name, maxLength, placed, path, why))
        return false;
    if (fileKindOf(path.c_str()) == FileKind::Missing)
        path = matchedWithoutCase(placed, path);
    if (placed.moved && fileKindOf(path.c_str()) == FileKind::Missing) {
        why = "\"" + std::string(name) + "\" lies outside the sheet's folder, and no " +
              placed.components.back() + " lies beside the sheet";
        return false;
    }
    return true;
}
