// Files as the commands see them: existence, sizes, sameness, and opening an image.
#include "cli/tool.h"

#include "spindle/image/image.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

bool samePath(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

bool pathExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

int64_t pathSize(const std::string& path) {
    std::error_code error;
    uintmax_t size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<int64_t>(size);
}

IsoImage* openImage(const std::string& path) {
    std::error_code error;
    // A folder is no image, though the file layer may open one for reading.
    std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status)) {
        toolFail("is_folder", "cannot open %s: it is a folder", path.c_str());
        return nullptr;
    }
    if (!pathExists(path)) {
        toolFail("not_found", "cannot open %s: no such file", path.c_str());
        return nullptr;
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
        !std::filesystem::is_block_file(status)) {
        toolFail("not_regular", "cannot open %s: it is not a regular file", path.c_str());
        return nullptr;
    }
    IsoImage* image = isoOpen(path.c_str());
    if (!image)
        toolFail("cannot_open", "cannot open %s%s", path.c_str(), reasonOf(nullptr).c_str());
    return image;
}

bool removeFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::remove(path, error) && !error;
}

bool endsWithNoCase(const std::string& name, const char* suffix) {
    size_t cut = std::strlen(suffix);
    if (name.size() <= cut)
        return false;
    for (size_t i = 0; i < cut; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - cut + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}
