// Files as the commands see them: existence, sizes, sameness, and opening an image.
#include "cli/tool.h"

#include "spindle/image/convert/paths.h"
#include "spindle/image/image.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

bool samePath(const std::string& a, const std::string& b) {
    return isoSamePath(a, b);
}

bool pathExists(const std::string& path) {
    return isoPathExists(path);
}

int64_t pathSize(const std::string& path) {
    return isoPathSize(path);
}

// Null on failure, with the reason already given through toolFail. The checks before isoOpen exist
// to give each common mistake its own code and message.
IsoImage* openImage(const std::string& path) {
    std::error_code error;
    // A folder is no image, though the file layer may open one for reading.
    std::filesystem::file_status status = std::filesystem::status(path, error);
    // The overload with an error code does not throw. A status that cannot be had is neither a
    // folder nor existing, so such a path goes on to the next checks.
    if (std::filesystem::is_directory(status)) {
        toolFail("is_folder", "cannot open %s: it is a folder", path.c_str());
        return nullptr;
    }
    if (!pathExists(path)) {
        toolFail("not_found", "cannot open %s: no such file", path.c_str());
        return nullptr;
    }
    // Turns away pipes, sockets and character devices, but lets a block device through, so a drive
    // can be opened. With an unknown status, isoOpen decides.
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
    return isoRemoveFile(path);
}

bool endsWithNoCase(const std::string& name, const char* suffix) {
    return isoEndsWithNoCase(name, suffix);
}
