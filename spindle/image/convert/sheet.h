// A cue sheet's text as a conversion reads and rewrites it: the sheet's bytes as the cue form
// reads them, the files it names, and the same bytes with only the names of its FILE lines
// changed (a set placed under other names, or copied under another stem).
#pragma once

#include <map>
#include <string>
#include <vector>

struct CueSheet;

// The sheet's text as the cue form reads it; false for a file that does not open or is longer
// than a sheet may be.
bool isoReadSheetText(const std::string& path, std::string* text);
// The paths of the files the cue sheet at `path` names; none for a sheet that does not read.
std::vector<std::string> isoSheetFilePaths(const std::string& path);
// The sheet `text` (parsed as `sheet`) with the name of each FILE line replaced by `names`' one
// of that line, quoted; the line ends and every other byte kept. False when a FILE line has no
// name to replace.
bool isoRenamedSheet(const std::string& text, const CueSheet& sheet,
                     const std::vector<std::string>& names, std::string* out);
// The sheet `text` with the name of each FILE line that `names` holds replaced by its value,
// every other byte kept. False for a sheet that does not read.
bool isoSheetWithFileNames(const std::string& text, const std::map<std::string, std::string>& names,
                           std::string* out);
