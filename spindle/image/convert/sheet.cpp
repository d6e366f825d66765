// A cue sheet's text as a conversion reads and rewrites it.
#include "spindle/image/convert/sheet.h"

#include "platform/file.h"
#include "spindle/image/cue/cue.h"
#include "spindle/image/image.h"

#include <cstdint>

namespace {
// Where the second word of a sheet's line lies, its quotes included; false when it has none.
bool secondWord(const std::string& text, size_t begin, size_t end, size_t* at, size_t* length) {
    // Both passes write the same outputs, so the second word's place is what remains. In `  FILE
    // "a b.bin" BINARY` the result is 7 past the line's start with length 9, quotes included.
    size_t p = begin;
    for (int word = 0; word < 2; ++word) {
        while (p < end && (text[p] == ' ' || text[p] == '\t'))
            ++p;
        if (p == end)
            return false;
        size_t start = p;
        if (text[p] == '"') {
            size_t close = text.find('"', p + 1);
            // The search runs over the whole text, so a closing quote found on a later line counts
            // as missing.
            if (close == std::string::npos || close >= end)
                return false;
            p = close + 1;
        } else {
            while (p < end && text[p] != ' ' && text[p] != '\t')
                ++p;
        }
        *at = start;
        *length = p - start;
    }
    return true;
}

} // namespace

bool isoReadSheetText(const std::string& path, std::string* text) {
    PlatformFile* file = fileOpenReadShared(path.c_str());
    if (!file)
        return false;
    // One byte more than the limit: filling the buffer proves the file too long without reading
    // the rest of it.
    text->assign(CUE_MAX_SHEET_BYTES + 1, '\0');
    size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until the buffer is full or a read
    // gives nothing.
    while (got < text->size()) {
        uint32_t n = fileRead(file, text->data() + got, uint32_t(text->size() - got));
        if (n == 0)
            break;
        got += n;
    }
    fileClose(file);
    text->resize(got);
    return got <= CUE_MAX_SHEET_BYTES;
}

// Walks the text line by line beside sheet.files, whose entries must be in ascending line order,
// with `names` holding one entry for each. `out` must not be `text` itself, as it is cleared
// first. After a false return it holds only part of a sheet.
bool isoRenamedSheet(const std::string& text, const CueSheet& sheet,
                     const std::vector<std::string>& names, std::string* out) {
    out->clear();
    // A UTF-8 byte order mark is copied through first, so that it is not taken as part of the
    // first line's first word.
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    out->append(text, 0, at);
    uint32_t number = 1;
    size_t file = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        size_t word = 0, length = 0;
        if (file < sheet.files.size() && sheet.files[file].line == number) {
            if (!secondWord(text, at, end, &word, &length))
                return false;
            out->append(text, at, word - at);
            out->append("\"" + names[file] + "\"");
            out->append(text, word + length, end - word - length);
            ++file;
        } else {
            out->append(text, at, end - at);
        }
        // CR LF counts as one line end, and a lone CR or LF as one too. The count has to match the
        // line numbers in sheet.files, or the wrong lines would be renamed.
        size_t next = end;
        if (next < text.size() && text[next] == '\r')
            ++next;
        if (next < text.size() && text[next] == '\n')
            ++next;
        out->append(text, end, next - end);
        at = next;
        ++number;
    }
    // False when some entry's line was never reached, so a sheet is not passed on with only some
    // names changed.
    return file == sheet.files.size();
}

std::vector<std::string> isoSheetFilePaths(const std::string& path) {
    std::vector<std::string> paths;
    std::string text, resolved, why;
    CueSheet sheet;
    CueError error;
    if (!isoReadSheetText(path, &text) || !cueParse(text, sheet, error))
        return paths;
    // A name that does not resolve is skipped, so the list can be shorter than the sheet's and its
    // positions need not match.
    for (const CueFile& named : sheet.files)
        if (cueResolvePath(path, named.name, ISO_PATH_SIZE, resolved, why))
            paths.push_back(resolved);
    return paths;
}

bool isoSheetWithFileNames(const std::string& text, const std::map<std::string, std::string>& names,
                           std::string* out) {
    CueSheet sheet;
    CueError error;
    if (!cueParse(text, sheet, error))
        return false;
    std::vector<std::string> renamed;
    // Builds one name for each FILE line, since isoRenamedSheet needs the full list. A name absent
    // from the map stands for itself, yet is still written in quotes: an unquoted a.bin comes out
    // as "a.bin".
    for (const CueFile& named : sheet.files) {
        auto name = names.find(named.name);
        if (name == names.end() && named.name.find('"') != std::string::npos)
            return false; // a name that cannot be written back quoted
        renamed.push_back(name == names.end() ? named.name : name->second);
    }
    return isoRenamedSheet(text, sheet, renamed, out);
}
