// Replacing a file safely: the new files are written under a temporary name beside the target
// and renamed into place only once they are complete and on the disk.
#include "cli/copy.h"
#include "cli/tool.h"

#include "platform/file.h"
#include "spindle/iso/image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace {
constexpr int RESERVE_ATTEMPTS = 64;
constexpr char TEMPORARY_LETTERS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `pattern` with its six trailing 'X' replaced by random letters.
std::string randomName(const std::string& pattern, std::mt19937* random) {
    std::string name = pattern;
    std::uniform_int_distribution<size_t> pick(0, sizeof TEMPORARY_LETTERS - 2);
    for (size_t i = name.size() - 6; i < name.size(); ++i)
        name[i] = TEMPORARY_LETTERS[pick(*random)];
    return name;
}

// The pattern of the temporary name: `.NAME.spindle-XXXXXX` in the target's folder, or the
// shorter `.spindle-XXXXXX` where that would pass `longest`. Empty when neither fits.
std::string temporaryPattern(const std::string& target, size_t longest) {
    fs::path path(target);
    fs::path folder = path.parent_path();
    for (const std::string& name :
         {"." + path.filename().string() + ".spindle-XXXXXX", std::string(".spindle-XXXXXX")}) {
        std::string candidate = (folder / name).string();
        if (candidate.size() <= longest)
            return candidate;
    }
    return std::string();
}

// Creates an empty file under a fresh temporary name, so that no other run picks the same one,
// and with a table name beside it that is free as well. `*error` receives the system's reason
// (an errno value) when it fails.
bool reserveTemporary(Replacement* replacement, const std::string& pattern, int* error) {
    *error = 0;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < RESERVE_ATTEMPTS; ++attempt) {
        std::string name = randomName(pattern, &random);
        if (pathExists(name) || (!replacement->table.empty() && pathExists(name + ".table")))
            continue;
        errno = 0;
        PlatformFile* file = fileCreateNew(name.c_str());
        if (!file) {
            *error = errno;
            if (pathExists(name))
                continue; // taken by another run in the meantime
            return false;
        }
        fileClose(file);
        replacement->temporary = name;
        replacement->temporaryTable = replacement->table.empty() ? "" : name + ".table";
        return true;
    }
    return false;
}

void removeTemporaries(const Replacement* replacement) {
    if (!replacement->temporaryTable.empty())
        removeFile(replacement->temporaryTable);
    if (!replacement->temporary.empty())
        removeFile(replacement->temporary);
}

// Whether the files to be replaced are free: another program that holds one (reading it, or
// serving it as a drive) keeps it as it is.
bool targetsFree(const Replacement* replacement) {
    for (const std::string* name : {&replacement->target, &replacement->table}) {
        if (name->empty() || !pathExists(*name) || fileIsFree(name->c_str()))
            continue;
        toolNote("%s is in use by another program; it is left as it was", name->c_str());
        return false;
    }
    return true;
}

// The renames, table first. Opening an image refuses a container whose table's sizes do not add
// up to the container's length; so when a crash comes between the two renames, the new table
// lies beside the old container (or beside none), a pair that does not open, and never does an
// image open with the other pair's table.
bool putInPlace(Replacement* replacement, bool* tableMoved) {
    *tableMoved = false;
    toolFinalSteps = 1;
    if (!replacement->table.empty()) {
        if (fileRename(replacement->temporaryTable.c_str(), replacement->table.c_str()) != 0) {
            toolFinalSteps = 0;
            toolNote("cannot rename %s to %s", replacement->temporaryTable.c_str(),
                     replacement->table.c_str());
            return false;
        }
        *tableMoved = true;
    }
    bool moved = fileRename(replacement->temporary.c_str(), replacement->target.c_str()) == 0;
    toolFinalSteps = 0;
    if (moved)
        return true;
    toolNote("cannot rename %s to %s", replacement->temporary.c_str(), replacement->target.c_str());
    if (*tableMoved)
        toolNote("%s holds the new table, which does not open with the old %s",
                 replacement->table.c_str(), replacement->target.c_str());
    return false;
}
// Why nothing can be created beside `target`: its folder missing or no folder, else the
// system's reason.
std::string reasonOf(const std::string& target, int error) {
    fs::path folder = fs::path(target).parent_path();
    std::error_code code;
    if (!folder.empty() && !fs::exists(folder, code))
        return "no such folder " + folder.string();
    if (!folder.empty() && !fs::is_directory(folder, code))
        return folder.string() + " is not a folder";
    if (error == ENOENT)
        return "no such folder";
    return error != 0 ? std::strerror(error) : "the system refused it";
}
} // namespace

bool replacementBegin(Replacement* replacement, const std::string& source,
                      const std::string& target, bool withTable, bool force, size_t longest) {
    replacement->target = target;
    replacement->table = withTable ? target + ".table" : std::string();
    replacement->temporary.clear();
    replacement->temporaryTable.clear();
    replacement->existed = false;
    for (const std::string* name : {&replacement->target, &replacement->table}) {
        if (name->empty())
            continue;
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(*name, error))) {
            toolNote("%s is a folder; name a file as the target", name->c_str());
            return false;
        }
        if (samePath(source, *name) || samePath(source + ".table", *name)) {
            toolNote("%s is the source image or its table; choose another target", name->c_str());
            return false;
        }
        if (!pathExists(*name))
            continue;
        if (!force) {
            toolNote("%s exists; use --force to replace it", name->c_str());
            return false;
        }
        replacement->existed = true;
    }
    if (!targetsFree(replacement))
        return false;
    std::string pattern = temporaryPattern(target, longest);
    if (pattern.empty()) {
        toolNote("the folder name of %s is too long to hold a temporary file", target.c_str());
        return false;
    }
    int error = 0;
    if (!reserveTemporary(replacement, pattern, &error)) {
        toolNote("cannot create a temporary file beside %s: %s", target.c_str(),
                 reasonOf(target, error).c_str());
        return false;
    }
    return true;
}

int replacementSettle(Replacement* replacement, IsoImage* created, CopyResult result,
                      const char* verb) {
    if (result == CopyResult::Done) {
        toolQuiet();
        if (isoFinish(created) != 0) {
            toolError("cannot finish %s", replacement->target.c_str());
            result = CopyResult::Failed;
        } else if (isoFlush(created) != 0) {
            toolError("cannot write %s out to the disk", replacement->target.c_str());
            result = CopyResult::Failed;
        }
    }
    isoRelease(created);
    // A stop that arrives before the renames still leaves everything as it was.
    if (result == CopyResult::Done && toolStopRequested)
        result = CopyResult::Stopped;
    bool tableMoved = false;
    if (result == CopyResult::Done &&
        (!targetsFree(replacement) || !putInPlace(replacement, &tableMoved)))
        result = CopyResult::Failed;
    removeTemporaries(replacement);
    if (result == CopyResult::Done)
        return EXIT_OK;
    if (result == CopyResult::Stopped)
        toolNote("interrupted: %s not finished", verb);
    if (tableMoved)
        return EXIT_FAILED;
    if (replacement->existed)
        toolNote("%s is left as it was", replacement->target.c_str());
    else
        toolNote("%s not written", replacement->target.c_str());
    return EXIT_FAILED;
}
