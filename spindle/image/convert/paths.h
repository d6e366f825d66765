// Files by name as a conversion sees them: existence, sizes, sameness and removal.
#pragma once

#include <cstdint>
#include <string>

// Whether two paths name the same existing file.
bool isoSamePath(const std::string& a, const std::string& b);
// Whether a name is taken (a dangling link too).
bool isoPathExists(const std::string& path);
// The byte length of a file, or -1.
int64_t isoPathSize(const std::string& path);
// Removes a file; whether it was there and went.
bool isoRemoveFile(const std::string& path);
// Whether `name` ends in `suffix`, letters compared without regard to case, and is longer.
bool isoEndsWithNoCase(const std::string& name, const char* suffix);
