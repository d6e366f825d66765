// Files by name as a conversion sees them.
#include "spindle/image/convert/paths.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

// Asks the file system rather than comparing text, so two spellings or hard links of one file
// match; a failed lookup gives false.
bool isoSamePath(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

bool isoPathExists(const std::string& path) {
    std::error_code error;
    // Looks at the link itself without following it; a failed query counts as not existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

int64_t isoPathSize(const std::string& path) {
    std::error_code error;
    uintmax_t size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<int64_t>(size);
}

bool isoRemoveFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::remove(path, error) && !error;
}

bool isoEndsWithNoCase(const std::string& name, const char* suffix) {
    size_t cut = std::strlen(suffix);
    // Also keeps the index below from wrapping: ".cue" against ".cue" is 4 <= 4, so false, while
    // "a.CUE" compares from index 1.
    if (name.size() <= cut)
        return false;
    for (size_t i = 0; i < cut; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - cut + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}
