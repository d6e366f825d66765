// Replacing a file safely: the new files are written under a temporary name beside the target
// and renamed into place only once they are complete and on the disk.
#include "cli/copy.h"
#include "cli/tool.h"

#include "platform/file.h"
#include "spindle/image/forms.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <system_error>
#include <thread>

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

// The lock file of a temporary name, which its writer holds for as long as the temporary stands.
std::string holdName(const std::string& temporary) {
    return temporary + ".lock";
}

// Creates an empty file under a fresh temporary name, so that no other run picks the same one,
// with a table name beside it that is free as well, and holds the name's lock first. `*error`
// receives the system's reason (an errno value) when it fails.
bool reserveTemporary(Replacement* replacement, const std::string& pattern, int* error) {
    *error = 0;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < RESERVE_ATTEMPTS; ++attempt) {
        std::string name = randomName(pattern, &random);
        std::string lock = holdName(name);
        if (pathExists(name) || pathExists(lock) ||
            (!replacement->table.empty() && pathExists(name + ".table")))
            continue;
        errno = 0;
        PlatformFile* hold = fileLockTake(lock.c_str());
        if (!hold) {
            *error = errno;
            if (pathExists(lock))
                continue; // taken by another run in the meantime
            return false;
        }
        errno = 0;
        PlatformFile* file = pathExists(name) ? nullptr : fileCreateNew(name.c_str());
        if (!file) {
            *error = errno;
            fileLockRelease(hold, lock.c_str());
            if (pathExists(name))
                continue;
            return false;
        }
        fileClose(file);
        replacement->temporary = name;
        replacement->temporaryTable = replacement->table.empty() ? "" : name + ".table";
        replacement->hold = hold;
        return true;
    }
    return false;
}

// Removes the temporaries, then lets their name's lock go.
void removeTemporaries(Replacement* replacement) {
    if (!replacement->temporaryTable.empty())
        removeFile(replacement->temporaryTable);
    if (!replacement->temporary.empty())
        removeFile(replacement->temporary);
    if (replacement->hold)
        fileLockRelease(replacement->hold, holdName(replacement->temporary).c_str());
    replacement->hold = nullptr;
}

// Whether `name` is a temporary name of `prefix` (a pattern without its six letters), its table
// or its lock file; `*stem` receives the temporary name.
bool isTemporaryOf(const std::string& name, const std::string& prefix, std::string* stem) {
    size_t letters = prefix.size() + 6;
    if (name.size() < letters || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < letters; ++i)
        if (name[i] == '\0' || !std::strchr(TEMPORARY_LETTERS, name[i]))
            return false;
    std::string rest = name.substr(letters);
    if (!rest.empty() && rest != ".table" && rest != ".lock")
        return false;
    *stem = name.substr(0, letters);
    return true;
}

// Removes what runs onto the names of `pattern` that were cut off (killed, or ended with their
// system) left: each temporary whose lock can be taken, so that no live run writes it, and
// that no program holds open, with its table and its lock file. Says so in one line.
void removeAbandoned(const std::string& pattern) {
    fs::path folder = fs::path(pattern).parent_path();
    std::string prefix = fs::path(pattern).filename().string();
    prefix.resize(prefix.size() - 6);
    std::set<std::string> stems;
    std::error_code error;
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, error);
    for (fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        std::string stem;
        if (isTemporaryOf(entries->path().filename().string(), prefix, &stem))
            stems.insert(stem);
    }
    std::string removed;
    uint64_t bytes = 0;
    for (const std::string& stem : stems) {
        std::string temporary = (folder / stem).string(), lock = holdName(temporary);
        PlatformFile* hold = fileLockTake(lock.c_str());
        if (!hold)
            continue; // its run goes on
        const std::string names[] = {temporary, temporary + ".table"};
        bool free = std::all_of(std::begin(names), std::end(names), [](const std::string& name) {
            return !pathExists(name) || fileIsFree(name.c_str());
        });
        for (const std::string& name : names) {
            int64_t size = pathSize(name);
            if (!free || !removeFile(name))
                continue;
            removed += (removed.empty() ? "" : ", ") + fs::path(name).filename().string();
            bytes += uint64_t(std::max<int64_t>(size, 0));
        }
        fileLockRelease(hold, lock.c_str());
    }
    if (!removed.empty())
        toolNote("removed what a run that did not finish left: %s (%llu bytes)", removed.c_str(),
                 (unsigned long long)bytes);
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

// The table of the pair being replaced waits under this name until the new container is in
// place: the library opens a container whose ".table" does not match it with this table when
// that one does (as long as ".table", so it fits where a table name fits).
std::string priorName(const std::string& target) {
    return target + ".prior";
}

// The lock file that serialises the placing of files on one target between runs.
std::string lockName(const std::string& target) {
    fs::path path(target);
    return (path.parent_path() / ("." + path.filename().string() + ".spindle-lock")).string();
}

// Whether a table of 4-byte sizes goes with `container`: its sizes add up to the container's
// length after the 16-byte header, the rule by which the library pairs them.
bool tableFits(const std::string& container, const std::string& table) {
    int64_t length = pathSize(container);
    std::ifstream in(table, std::ios::binary);
    if (length < 16 || !in)
        return false;
    uint64_t sum = 16;
    unsigned char entry[4];
    while (in.read(reinterpret_cast<char*>(entry), 4))
        sum += uint32_t(entry[0]) | uint32_t(entry[1]) << 8 | uint32_t(entry[2]) << 16 |
               uint32_t(entry[3]) << 24;
    return sum == uint64_t(length);
}

// Holds the target's lock, waiting while another run places files on it. None when a stop
// arrives or the lock stays held for a minute (both said).
PlatformFile* lockTarget(const std::string& target) {
    std::string name = lockName(target);
    auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        if (PlatformFile* lock = fileLockTake(name.c_str()))
            return lock;
        if (toolStopRequested)
            return nullptr;
        if (std::chrono::steady_clock::now() - start > std::chrono::minutes(1)) {
            toolNote("%s stays locked by another program (%s)", target.c_str(), name.c_str());
            return nullptr;
        }
        if (!told)
            toolNote("waiting for another program to finish placing files on %s", target.c_str());
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// What a replacement cut off (a crash) left: the old table put aside. When the named table goes
// with the container, the aside one goes; else the aside one, when it goes with the container,
// takes its name back.
void settleLeftover(const Replacement* replacement) {
    std::string prior = priorName(replacement->target);
    if (replacement->table.empty() || !pathExists(prior))
        return;
    if (pathExists(replacement->table) && tableFits(replacement->target, replacement->table))
        removeFile(prior);
    else if (tableFits(replacement->target, prior))
        fileRename(prior.c_str(), replacement->table.c_str());
}

// The renames. With a table: the old table goes aside first, the new table takes its name,
// then the new container its name, and the old table goes. At every step the target's name
// opens as the old pair (through the aside table while the new table stands beside the old
// container) or as the new one. A rename that fails puts the old table back.
bool putInPlace(Replacement* replacement) {
    toolFinalSteps = 1;
    std::string prior = priorName(replacement->target);
    bool aside = false;
    auto fail = [&](const std::string& from, const std::string& to) {
        toolNote("cannot rename %s to %s", from.c_str(), to.c_str());
        toolFinalSteps = 0;
        return false;
    };
    if (!replacement->table.empty()) {
        if (pathExists(replacement->table)) {
            if (fileRename(replacement->table.c_str(), prior.c_str()) != 0)
                return fail(replacement->table, prior);
            aside = true;
        }
        if (fileRename(replacement->temporaryTable.c_str(), replacement->table.c_str()) != 0) {
            if (aside)
                fileRename(prior.c_str(), replacement->table.c_str());
            return fail(replacement->temporaryTable, replacement->table);
        }
    }
    if (fileRename(replacement->temporary.c_str(), replacement->target.c_str()) != 0) {
        if (aside && fileRename(prior.c_str(), replacement->table.c_str()) != 0)
            toolNote("%s keeps the old table, with which %s still opens", prior.c_str(),
                     replacement->target.c_str());
        else if (!aside && !replacement->table.empty())
            removeFile(replacement->table);
        return fail(replacement->temporary, replacement->target);
    }
    if (aside)
        removeFile(prior);
    toolFinalSteps = 0;
    return true;
}

// Why nothing can be created beside `target`: its folder missing or no folder, else the
// system's reason.
std::string whyNoTemporary(const std::string& target, int error) {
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

// Whether the target now opens as the image just written: its form and block count.
bool placedPairOpens(const Replacement* replacement, uint32_t flags, uint32_t blocks) {
    IsoImage* placed = isoOpen(replacement->target.c_str());
    std::string why = placed ? std::string() : reasonOf(nullptr);
    bool opens = placed && placed->blocks == blocks &&
                 (placed->flags & isoFormOf(flags).flag) == isoFormOf(flags).flag;
    if (placed)
        isoRelease(placed);
    if (!opens)
        toolError("%s does not open as the image just written%s", replacement->target.c_str(),
                  why.c_str());
    return opens;
}
} // namespace

bool replacementBegin(Replacement* replacement, const std::string& source,
                      const std::string& target, bool withTable, bool force, size_t longest) {
    replacement->target = target;
    replacement->table = withTable ? target + ".table" : std::string();
    replacement->temporary.clear();
    replacement->temporaryTable.clear();
    replacement->existed = false;
    replacement->hold = nullptr;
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
    removeAbandoned(pattern);
    int error = 0;
    if (!reserveTemporary(replacement, pattern, &error)) {
        toolNote("cannot create a temporary file beside %s: %s", target.c_str(),
                 whyNoTemporary(target, error).c_str());
        return false;
    }
    return true;
}

int replacementSettle(Replacement* replacement, IsoImage* created, CopyResult result,
                      const char* verb) {
    if (result == CopyResult::Done) {
        if (isoFinish(created) != 0) {
            toolError("cannot finish %s%s", replacement->target.c_str(), reasonOf(created).c_str());
            result = CopyResult::Failed;
        } else if (isoFlush(created) != 0) {
            toolError("cannot write %s out to the disk%s", replacement->target.c_str(),
                      reasonOf(created).c_str());
            result = CopyResult::Failed;
        }
    }
    uint32_t flags = created ? created->flags : 0, blocks = created ? created->blocks : 0;
    isoRelease(created);
    // A stop that arrives before the renames still leaves everything as it was.
    if (result == CopyResult::Done && toolStopRequested)
        result = CopyResult::Stopped;
    bool placed = false;
    if (result == CopyResult::Done && targetsFree(replacement)) {
        // One run at a time places files on a target, so that two pairs never mix.
        PlatformFile* lock = lockTarget(replacement->target);
        if (lock) {
            settleLeftover(replacement);
            placed = targetsFree(replacement) && putInPlace(replacement);
            if (placed && !replacement->table.empty() &&
                !placedPairOpens(replacement, flags, blocks))
                result = CopyResult::Failed;
            fileLockRelease(lock, lockName(replacement->target).c_str());
        } else if (toolStopRequested) {
            result = CopyResult::Stopped;
        }
    }
    if (result == CopyResult::Done && !placed)
        result = CopyResult::Failed;
    removeTemporaries(replacement);
    if (result == CopyResult::Done)
        return EXIT_OK;
    if (result == CopyResult::Stopped)
        toolNote("interrupted: %s not finished", verb);
    if (placed)
        return EXIT_FAILED;
    if (replacement->existed)
        toolNote("%s is left as it was", replacement->target.c_str());
    else
        toolNote("%s not written", replacement->target.c_str());
    return EXIT_FAILED;
}

int replacementSettleSet(std::vector<Replacement>* set, bool done, const char* verb,
                         const std::string& named) {
    if (set->empty())
        return EXIT_FAILED;
    bool stopped = toolStopRequested != 0;
    size_t placed = 0;
    if (done && !stopped) {
        bool free = true;
        for (const Replacement& file : *set)
            free = free && targetsFree(&file);
        // One run at a time places a set: its last file, the sheet, names the lock.
        PlatformFile* lock = free ? lockTarget(set->back().target) : nullptr;
        if (lock) {
            toolFinalSteps = 1;
            for (; placed < set->size(); ++placed) {
                const Replacement& file = (*set)[placed];
                if (fileRename(file.temporary.c_str(), file.target.c_str()) != 0) {
                    toolNote("cannot rename %s to %s", file.temporary.c_str(), file.target.c_str());
                    break;
                }
            }
            toolFinalSteps = 0;
            fileLockRelease(lock, lockName(set->back().target).c_str());
        } else if (toolStopRequested) {
            stopped = true;
        }
    }
    if (placed == set->size()) {
        for (Replacement& file : *set)
            removeTemporaries(&file); // their names are gone: their locks go
        return EXIT_OK;
    }
    // A set is whole or not there: what was renamed goes again.
    for (size_t i = 0; i < set->size(); ++i) {
        Replacement& file = (*set)[i];
        if (i < placed && removeFile(file.target) && file.existed)
            toolNote("%s is gone: its set could not be put in place", file.target.c_str());
        removeTemporaries(&file);
    }
    if (stopped)
        toolNote("interrupted: %s not finished", verb);
    toolNote("%s and its files not written",
             named.empty() ? set->back().target.c_str() : named.c_str());
    return EXIT_FAILED;
}
