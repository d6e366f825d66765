// Replacing a file safely: the new files are written under a temporary name beside the target
// and renamed into place only once they are complete and on the disk.
#include "spindle/image/convert/replace.h"

#include "platform/file.h"
#include "spindle/image/convert/copy.h"
#include "spindle/image/convert/paths.h"
#include "spindle/image/convert/sheet.h"
#include "spindle/image/convert/source.h"
#include "spindle/image/forms.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
// Tells one of the replacement's lines through the hooks.
void replaceNote(const IsoReplaceHooks& hooks, const char* format, ...) ISO_REPLACE_PRINTF(2, 3);
void replaceNote(const IsoReplaceHooks& hooks, const char* format, ...) {
    if (!hooks.note)
        return;
    va_list args, copy;
    va_start(args, format);
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    hooks.note(hooks.context, text.c_str());
}

bool stopRequested(const IsoReplaceHooks& hooks) {
    return hooks.stop && *hooks.stop != 0;
}

// While set, the caller holds off a second stop: the renames run to their end.
void finalSteps(const IsoReplaceHooks& hooks, int on) {
    if (hooks.finalSteps)
        *hooks.finalSteps = on;
}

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
bool reserveTemporary(IsoReplacement* replacement, const std::string& pattern, int* error) {
    *error = 0;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < RESERVE_ATTEMPTS; ++attempt) {
        std::string name = randomName(pattern, &random);
        std::string lock = holdName(name);
        if (isoPathExists(name) || isoPathExists(lock) ||
            (!replacement->table.empty() && isoPathExists(name + ISO_TABLE_SUFFIX)))
            continue;
        errno = 0;
        PlatformFile* hold = fileLockTake(lock.c_str());
        if (!hold) {
            *error = errno;
            if (isoPathExists(lock))
                continue; // taken by another run in the meantime
            return false;
        }
        errno = 0;
        PlatformFile* file = isoPathExists(name) ? nullptr : fileCreateNew(name.c_str());
        if (!file) {
            *error = errno;
            fileLockRelease(hold, lock.c_str());
            if (isoPathExists(name))
                continue;
            return false;
        }
        fileClose(file);
        replacement->temporary = name;
        replacement->temporaryTable = replacement->table.empty() ? "" : name + ISO_TABLE_SUFFIX;
        replacement->hold = hold;
        return true;
    }
    return false;
}

// The index file a created image may have beside it (a gzip image's) and the name it is
// written under first: both go where the image goes.
std::string indexName(const std::string& image) {
    return image + ISO_INDEX_SUFFIX;
}
std::string newIndexName(const std::string& image) {
    return indexName(image) + ".new";
}

// Removes the temporaries, then lets their name's lock go.
void removeTemporaries(IsoReplacement* replacement) {
    if (!replacement->temporaryTable.empty())
        isoRemoveFile(replacement->temporaryTable);
    if (!replacement->temporary.empty()) {
        for (const std::string& index :
             {indexName(replacement->temporary), newIndexName(replacement->temporary)})
            if (isoPathExists(index))
                isoRemoveFile(index);
        isoRemoveFile(replacement->temporary);
    }
    if (replacement->hold)
        fileLockRelease(replacement->hold, holdName(replacement->temporary).c_str());
    replacement->hold = nullptr;
}

// The record of a set's placement, beside the temporary of its sheet (see placeSet).
constexpr char RECORD_SUFFIX[] = ".set";

// Whether `name` is a temporary name of `prefix` (a pattern without its six letters), its table,
// its record or its lock file; `*stem` receives the temporary name.
bool isTemporaryOf(const std::string& name, const std::string& prefix, std::string* stem) {
    size_t letters = prefix.size() + 6;
    if (name.size() < letters || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < letters; ++i)
        if (name[i] == '\0' || !std::strchr(TEMPORARY_LETTERS, name[i]))
            return false;
    std::string rest = name.substr(letters);
    if (!rest.empty() && rest != ISO_TABLE_SUFFIX && rest != ".lock" && rest != RECORD_SUFFIX &&
        rest != indexName("") && rest != newIndexName(""))
        return false;
    *stem = name.substr(0, letters);
    return true;
}

// Whether `name` is a temporary name of any target in its folder (".NAME.spindle-XXXXXX" or
// ".spindle-XXXXXX"), its table, its record or its lock file; `*stem` receives the temporary name.
bool isAnyTemporary(const std::string& name, std::string* stem) {
    const std::string mark = ".spindle-";
    if (name.empty() || name[0] != '.')
        return false;
    for (size_t at = name.find(mark); at != std::string::npos; at = name.find(mark, at + 1))
        if ((at == 0 || at >= 2) && isTemporaryOf(name, name.substr(0, at + mark.size()), stem))
            return true;
    return false;
}

// Whether `name` is the name of a target's lock file (lockName).
bool isTargetLock(const std::string& name) {
    const std::string mark = ".spindle-lock";
    return name.size() > mark.size() + 1 && name[0] == '.' &&
           name.compare(name.size() - mark.size(), mark.size(), mark) == 0;
}

// The files that the cue sheets in `folder` name, but the sheet `except`.
std::vector<std::string> namedBySheets(const fs::path& folder, const std::string& except = "") {
    std::vector<std::string> named;
    std::error_code error;
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, error);
    for (fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        std::string extension = entries->path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (extension != ".cue" ||
            (!except.empty() && isoSamePath(entries->path().string(), except)))
            continue;
        std::vector<std::string> files = isoSheetFilePaths(entries->path().string());
        named.insert(named.end(), files.begin(), files.end());
    }
    return named;
}

// Whether the files to be replaced are free: another program that holds one (reading it, or
// serving it as a drive) keeps it as it is.
bool targetsFree(const IsoReplaceHooks& hooks, const IsoReplacement* replacement) {
    for (const std::string* name : {&replacement->target, &replacement->table}) {
        if (name->empty() || !isoPathExists(*name) || fileIsFree(name->c_str()))
            continue;
        replaceNote(hooks, "%s is in use by another program; it is left as it was", name->c_str());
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
    int64_t length = isoPathSize(container);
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
PlatformFile* lockTarget(const IsoReplaceHooks& hooks, const std::string& target) {
    std::string name = lockName(target);
    auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        if (PlatformFile* lock = fileLockTake(name.c_str()))
            return lock;
        if (stopRequested(hooks))
            return nullptr;
        if (std::chrono::steady_clock::now() - start > std::chrono::minutes(1)) {
            replaceNote(hooks, "%s stays locked by another program (%s)", target.c_str(),
                        name.c_str());
            return nullptr;
        }
        if (!told)
            replaceNote(hooks, "waiting for another program to finish placing files on %s",
                        target.c_str());
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// What a replacement cut off (a crash) left: the old table put aside. When the named table goes
// with the container, the aside one goes; else the aside one, when it goes with the container,
// takes its name back.
void settleLeftover(const IsoReplacement* replacement) {
    std::string prior = priorName(replacement->target);
    if (replacement->table.empty() || !isoPathExists(prior))
        return;
    if (isoPathExists(replacement->table) && tableFits(replacement->target, replacement->table))
        isoRemoveFile(prior);
    else if (tableFits(replacement->target, prior))
        fileRename(prior.c_str(), replacement->table.c_str());
}

// The renames. With a table: the old table goes aside first, the new table takes its name,
// then the new container its name, and the old table goes. At every step the target's name
// opens as the old pair (through the aside table while the new table stands beside the old
// container) or as the new one. A rename that fails puts the old table back.
bool putInPlace(const IsoReplaceHooks& hooks, IsoReplacement* replacement) {
    finalSteps(hooks, 1);
    std::string prior = priorName(replacement->target);
    bool aside = false;
    auto fail = [&](const std::string& from, const std::string& to) {
        replaceNote(hooks, "cannot rename %s to %s", from.c_str(), to.c_str());
        finalSteps(hooks, 0);
        return false;
    };
    if (!replacement->table.empty()) {
        if (isoPathExists(replacement->table)) {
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
            replaceNote(hooks, "%s keeps the old table, with which %s still opens", prior.c_str(),
                        replacement->target.c_str());
        else if (!aside && !replacement->table.empty())
            isoRemoveFile(replacement->table);
        return fail(replacement->temporary, replacement->target);
    }
    if (aside)
        isoRemoveFile(prior);
    // The image's index follows it; until it does, the old one is stale, which its reader finds
    // (length and time) and builds anew.
    std::string index = indexName(replacement->temporary);
    if (isoPathExists(index) &&
        fileRename(index.c_str(), indexName(replacement->target).c_str()) != 0)
        replaceNote(hooks, "cannot rename %s to %s; the image's first open builds its index",
                    index.c_str(), indexName(replacement->target).c_str());
    finalSteps(hooks, 0);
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

// Whether the target now opens as the image just written: its form and block count (or, not
// opened, whether its table goes with it).
bool placedPairOpens(const IsoReplaceHooks& hooks, const IsoReplacement* replacement,
                     uint32_t flags, uint32_t blocks) {
    if (!hooks.openPlaced) {
        bool fits = tableFits(replacement->target, replacement->table);
        if (!fits)
            replaceNote(hooks,
                        "%s does not open as the image just written: its table does not "
                        "go with it",
                        replacement->target.c_str());
        return fits;
    }
    IsoImage* placed = isoOpen(replacement->target.c_str());
    std::string why = placed ? std::string() : isoReasonOf(nullptr);
    bool opens = placed && placed->blocks == blocks &&
                 (placed->flags & isoFormOf(flags).flag) == isoFormOf(flags).flag;
    if (placed)
        isoRelease(placed);
    if (!opens)
        replaceNote(hooks, "%s does not open as the image just written%s",
                    replacement->target.c_str(), why.c_str());
    return opens;
}

// How long a finished conversion waits for another program to let go of its target.
constexpr int HOLD_WAIT_SECONDS = 5;

// The first of the files to be replaced that another program holds; none when all are free.
const std::string* heldTarget(const std::vector<const IsoReplacement*>& files) {
    for (const IsoReplacement* file : files)
        for (const std::string* name : {&file->target, &file->table})
            if (!name->empty() && isoPathExists(*name) && !fileIsFree(name->c_str()))
                return name;
    return nullptr;
}

// Whether the files to be replaced are free at the end of a conversion: one that another program
// holds is waited for, a bounded time that is said in one line, until it is let go or a stop
// arrives.
bool awaitTargetsFree(const IsoReplaceHooks& hooks,
                      const std::vector<const IsoReplacement*>& files) {
    const std::string* held = heldTarget(files);
    if (!held)
        return true;
    replaceNote(hooks,
                "%s is in use by another program; waiting up to %d seconds for it to be let go",
                held->c_str(), HOLD_WAIT_SECONDS);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(HOLD_WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < end && !stopRequested(hooks)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!heldTarget(files))
            return true;
    }
    return false;
}

// The name a finished file is kept under beside `target` when the target cannot be replaced:
// "NAME.new.EXT", or "NAME.new-2.EXT" and on while that is taken (its table's name too, for a
// form with one). Empty when none fits `longest`.
std::string keptName(const std::string& target, bool withTable, size_t longest, int attempt) {
    fs::path path(target);
    std::string mark = attempt == 1 ? ".new" : ".new-" + std::to_string(attempt);
    std::string name =
        (path.parent_path() / (path.stem().string() + mark + path.extension().string())).string();
    return name.size() + (withTable ? 6 : 0) <= longest ? name : std::string();
}

// A free kept name for each of `targets`, with the same mark for all; false when none is free.
bool keptNames(const std::vector<const IsoReplacement*>& files, std::vector<std::string>* names) {
    for (int attempt = 1; attempt <= 99; ++attempt) {
        names->clear();
        bool free = true;
        for (const IsoReplacement* file : files) {
            std::string name = keptName(file->target, !file->table.empty(), file->longest, attempt);
            free = free && !name.empty() && !isoPathExists(name) &&
                   (file->table.empty() || !isoPathExists(name + ISO_TABLE_SUFFIX));
            names->push_back(name);
        }
        if (free)
            return true;
    }
    return false;
}

// Keeps a finished image whose target another program holds beside it, under a kept name, so
// that the work is not lost; says where. False when it cannot be kept.
bool keepBeside(const IsoReplaceHooks& hooks, IsoReplacement* replacement) {
    std::vector<std::string> names;
    if (!keptNames({replacement}, &names))
        return false;
    const std::string& kept = names[0];
    if (!replacement->table.empty() &&
        fileRename(replacement->temporaryTable.c_str(), (kept + ISO_TABLE_SUFFIX).c_str()) != 0)
        return false;
    if (fileRename(replacement->temporary.c_str(), kept.c_str()) != 0) {
        if (!replacement->table.empty())
            fileRename((kept + ISO_TABLE_SUFFIX).c_str(), replacement->temporaryTable.c_str());
        return false;
    }
    std::string index = indexName(replacement->temporary);
    if (isoPathExists(index))
        fileRename(index.c_str(), indexName(kept).c_str());
    replaceNote(hooks,
                "the finished image is kept beside it as %s%s: rename it to %s once that is free",
                kept.c_str(), replacement->table.empty() ? "" : " (with its table)",
                replacement->target.c_str());
    return true;
}

// Writes `text` as the whole of the file `path`, on the disk.
bool writeWhole(const std::string& path, const std::string& text) {
    PlatformFile* out = fileCreateReplace(path.c_str());
    if (!out)
        return false;
    bool written =
        text.empty() || fileWrite(out, text.data(), uint32_t(text.size())) == text.size();
    written = written && fileFlush(out) == 0;
    fileClose(out);
    return written;
}

// Copies the bytes of `from` into `to`, on the disk.
bool copyWhole(const std::string& from, const std::string& to) {
    PlatformFile* in = fileOpenRead(from.c_str());
    PlatformFile* out = in ? fileCreateReplace(to.c_str()) : nullptr;
    bool copied = out != nullptr;
    std::vector<uint8_t> buffer(1 << 20);
    while (copied) {
        uint32_t got = fileRead(in, buffer.data(), uint32_t(buffer.size()));
        if (got == 0) {
            copied = fileLastError() == 0;
            break;
        }
        copied = fileWrite(out, buffer.data(), got) == got;
    }
    copied = copied && fileFlush(out) == 0;
    fileClose(out);
    fileClose(in);
    return copied;
}

// The final name of a file of a set placed under interim names: "NAME" of ".NAME.spindle-XXXXXX"
// in `folder`; empty for any other name.
std::string finalNameOf(const std::string& name) {
    std::string stem;
    if (name.size() < 2 || name[0] != '.' || name.find_first_of("/\\") != std::string::npos)
        return std::string();
    size_t mark = name.rfind(".spindle-");
    if (mark == std::string::npos || mark < 2 ||
        !isTemporaryOf(name, name.substr(0, mark) + ".spindle-", &stem) || stem != name)
        return std::string();
    return name.substr(1, mark - 1);
}

// A file of a set under its interim name, and the name it is to take.
struct Move {
    std::string from, to;
};

// Gives the files of a set that its sheet names under interim names their final names, then
// puts the final sheet (complete in `finalSheet`) in place of `sheet` and removes the interim
// names. Each file takes its final name through a second name of its own (a link, or a copy
// where the disk has none), so that the sheet in place names whole files at every step. False,
// said, when a step fails: the sheet then still opens as the set under its interim names.
bool giveFinalNames(const IsoReplaceHooks& hooks, const std::vector<Move>& moves,
                    const std::string& finalSheet, const std::string& sheet) {
    for (const Move& move : moves) {
        IsoReplacement link;
        int error = 0;
        std::string pattern = temporaryPattern(move.to, ISO_PATH_SIZE - 1);
        if (pattern.empty() || !reserveTemporary(&link, pattern, &error)) {
            replaceNote(hooks, "cannot create a temporary file beside %s", move.to.c_str());
            return false;
        }
        isoRemoveFile(link.temporary); // the reservation gives way to the second name
        std::error_code linked;
        fs::create_hard_link(move.from, link.temporary, linked);
        bool made = !linked || copyWhole(move.from, link.temporary);
        if (!made || fileRename(link.temporary.c_str(), move.to.c_str()) != 0) {
            replaceNote(hooks, made ? "cannot rename %s to %s" : "cannot copy %s to %s",
                        made ? link.temporary.c_str() : move.from.c_str(), move.to.c_str());
            removeTemporaries(&link);
            return false;
        }
        removeTemporaries(&link);
    }
    if (fileRename(finalSheet.c_str(), sheet.c_str()) != 0) {
        replaceNote(hooks, "cannot rename %s to %s", finalSheet.c_str(), sheet.c_str());
        return false;
    }
    for (const Move& move : moves)
        isoRemoveFile(move.from);
    return true;
}

// The files the sheet `sheet` names beside it that are none of `keep` and that no other sheet
// there names: the old set's files that a new set in its place no longer names.
std::vector<std::string> oldSetFiles(const std::string& sheet, std::vector<std::string> keep) {
    std::vector<std::string> old;
    if (!isoPathExists(sheet))
        return old;
    fs::path folder = fs::path(sheet).parent_path();
    std::vector<std::string> named = namedBySheets(folder, sheet);
    keep.insert(keep.end(), named.begin(), named.end());
    for (const std::string& file : isoSheetFilePaths(sheet)) {
        std::string beside = (folder / fs::path(file).filename()).string();
        auto same = [&](const std::string& other) { return isoSamePath(file, other); };
        if (!isoSamePath(file, beside) || isoSamePath(file, sheet) ||
            std::any_of(keep.begin(), keep.end(), same) ||
            std::any_of(old.begin(), old.end(), same))
            continue;
        old.push_back(file);
    }
    return old;
}

// Removes the old set's files once the sheet no longer names them; one another program holds is
// left, and said.
void removeOldSetFiles(const IsoReplaceHooks& hooks, const std::vector<std::string>& old) {
    for (const std::string& file : old) {
        if (!isoPathExists(file))
            continue;
        if (!fileIsFree(file.c_str()) || !isoRemoveFile(file))
            replaceNote(hooks, "%s of the old set is in use by another program; it is left",
                        file.c_str());
    }
}

// How far a set got.
enum class SetPlaced { None, Interim, Whole };

bool writeRecord(const std::string& record,
                 const std::vector<std::pair<std::string, std::string>>& files);

// Puts a set in place (the target's lock held), so that at every instant its sheet opens as the
// old set whole or the new one. When none of the new files' names is taken, each new file takes
// its name, then the sheet its own. Otherwise a sheet naming the new files by their temporary
// names takes the sheet's name first, and the files then take their final names through a second
// name each (giveFinalNames). The old set's files that the new sheet does not name go once the
// sheet no longer names them. Until they have gone, a record beside the sheet's temporary lists
// them, and the new files that take their names before the sheet: what a run cut off here
// leaves that no sheet names, which the next run in the folder removes (removeAbandoned).
SetPlaced placeSet(const IsoReplaceHooks& hooks, std::vector<IsoReplacement>* set,
                   const std::string& sheetText, const std::vector<std::string>& sources) {
    IsoReplacement& sheet = set->back();
    std::vector<std::string> keep = sources;
    for (const IsoReplacement& file : *set)
        keep.push_back(file.target);
    std::vector<std::string> old = oldSetFiles(sheet.target, keep);
    size_t bins = set->size() - 1;
    bool taken = std::any_of(set->begin(), set->begin() + long(bins),
                             [](const IsoReplacement& file) { return isoPathExists(file.target); });
    std::vector<std::pair<std::string, std::string>> listed;
    for (const std::string& file : old)
        listed.push_back({file, fs::path(file).filename().string()});
    for (size_t i = 0; !taken && i < bins; ++i)
        listed.push_back({(*set)[i].temporary, fs::path((*set)[i].target).filename().string()});
    std::string record = sheet.temporary + RECORD_SUFFIX;
    if (listed.empty() || !writeRecord(record, listed))
        isoRemoveFile(record); // a record that is not whole is none
    if (!taken) {
        size_t placed = 0;
        for (; placed < set->size(); ++placed) {
            const IsoReplacement& file = (*set)[placed];
            if (fileRename(file.temporary.c_str(), file.target.c_str()) != 0) {
                replaceNote(hooks, "cannot rename %s to %s", file.temporary.c_str(),
                            file.target.c_str());
                break;
            }
        }
        if (placed < set->size()) {
            for (size_t i = 0; i < placed; ++i)
                isoRemoveFile((*set)[i].target); // none of these names was taken before
            isoRemoveFile(record);
            return SetPlaced::None;
        }
        removeOldSetFiles(hooks, old);
        isoRemoveFile(record);
        return SetPlaced::Whole;
    }
    std::map<std::string, std::string> interimNames;
    std::vector<Move> moves;
    for (size_t i = 0; i < bins; ++i) {
        const IsoReplacement& file = (*set)[i];
        interimNames[fs::path(file.target).filename().string()] =
            fs::path(file.temporary).filename().string();
        moves.push_back({file.temporary, file.target});
    }
    IsoReplacement interim;
    int error = 0;
    std::string text;
    if (!isoSheetWithFileNames(sheetText, interimNames, &text) ||
        !reserveTemporary(&interim, temporaryPattern(sheet.target, sheet.longest), &error) ||
        !writeWhole(interim.temporary, text)) {
        replaceNote(hooks, "cannot write the sheet of the new files beside %s",
                    sheet.target.c_str());
        removeTemporaries(&interim);
        isoRemoveFile(record);
        return SetPlaced::None;
    }
    if (fileRename(interim.temporary.c_str(), sheet.target.c_str()) != 0) {
        replaceNote(hooks, "cannot rename %s to %s", interim.temporary.c_str(),
                    sheet.target.c_str());
        removeTemporaries(&interim);
        isoRemoveFile(record);
        return SetPlaced::None;
    }
    removeTemporaries(&interim); // its name is gone: its lock goes
    removeOldSetFiles(hooks, old);
    isoRemoveFile(record);
    return giveFinalNames(hooks, moves, sheet.temporary, sheet.target) ? SetPlaced::Whole
                                                                       : SetPlaced::Interim;
}

// Keeps a finished set whose files another program holds beside it: each file under its kept
// name, the sheet naming those. False when it cannot be kept.
bool keepSetBeside(const IsoReplaceHooks& hooks, std::vector<IsoReplacement>* set,
                   const std::string& sheetText) {
    std::vector<const IsoReplacement*> files;
    for (const IsoReplacement& file : *set)
        files.push_back(&file);
    std::vector<std::string> names;
    std::map<std::string, std::string> keptFiles;
    if (!keptNames(files, &names))
        return false;
    for (size_t i = 0; i + 1 < set->size(); ++i)
        keptFiles[fs::path((*set)[i].target).filename().string()] =
            fs::path(names[i]).filename().string();
    std::string text;
    const IsoReplacement& sheet = set->back();
    if (!isoSheetWithFileNames(sheetText, keptFiles, &text) || !writeWhole(sheet.temporary, text))
        return false;
    // Until their sheet is kept, a record lists the files kept before it: what a run cut off
    // here leaves that no sheet names goes with the next run in the folder.
    std::vector<std::pair<std::string, std::string>> listed;
    for (size_t i = 0; i + 1 < set->size(); ++i)
        listed.push_back({(*set)[i].temporary, fs::path(names[i]).filename().string()});
    std::string record = sheet.temporary + RECORD_SUFFIX;
    if (!writeRecord(record, listed))
        isoRemoveFile(record); // a record that is not whole is none
    size_t kept = 0;
    for (; kept < set->size(); ++kept)
        if (fileRename((*set)[kept].temporary.c_str(), names[kept].c_str()) != 0)
            break;
    if (kept < set->size()) {
        for (size_t i = 0; i < kept; ++i)
            isoRemoveFile(names[i]);
        isoRemoveFile(record);
        return false;
    }
    isoRemoveFile(record);
    replaceNote(hooks, "the finished set is kept beside it as %s and the files it names",
                names.back().c_str());
    return true;
}
// Whether `name` in `folder` is one of the files `named` (as the sheets there name them), by its
// name: a second name of a file (a link) is not the name a sheet gives.
bool namedIn(const std::vector<std::string>& named, const fs::path& folder,
             const std::string& name) {
    std::string here = folder.empty() ? "." : folder.string();
    return std::any_of(named.begin(), named.end(), [&](const std::string& file) {
        fs::path path(file), folderOf = path.parent_path();
        return path.filename() == name &&
               isoSamePath(folderOf.empty() ? "." : folderOf.string(), here);
    });
}

// The identity of the file `path` (what tells it from another file behind its name); false when
// it does not open.
bool identityOf(const std::string& path, FileIdentity* identity) {
    PlatformFile* file = fileOpenReadShared(path.c_str());
    bool known = file && fileIdentityOf(file, identity) == 0;
    fileClose(file);
    return known;
}

// A file a placement's record lists: its name in the folder and its identity then.
struct RecordEntry {
    std::string name;
    FileIdentity identity;
};

// Writes the record of a set's placement as `record`, complete and on the disk: a line for each
// of `files` (a file, and the name in its folder it has or is to take) that opens, its identity
// and that name. False when it cannot be written.
bool writeRecord(const std::string& record,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text;
    for (const auto& [file, name] : files) {
        FileIdentity identity;
        if (name.find_first_of("\r\n") != std::string::npos || !identityOf(file, &identity))
            continue;
        char line[100];
        std::snprintf(line, sizeof line, "%llu %llu %llu %lld ",
                      (unsigned long long)identity.volume, (unsigned long long)identity.file,
                      (unsigned long long)identity.size, (long long)identity.written);
        text += line + name + "\n";
    }
    return writeWhole(record, text);
}

// The longest record that is read: far more than the files of a set of 99 tracks take.
constexpr int64_t RECORD_MOST_BYTES = 1 << 20;

// The entries of the record `record`. A line cut off (its run cut off while writing it) or that
// does not read is left out, and so is a name that is not a file's own in the folder.
std::vector<RecordEntry> readRecord(const std::string& record) {
    std::vector<RecordEntry> entries;
    int64_t size = isoPathSize(record);
    std::ifstream in(record, std::ios::binary);
    if (size < 0 || size > RECORD_MOST_BYTES || !in)
        return entries;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        unsigned long long volume = 0, file = 0, bytes = 0;
        long long written = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %llu %lld%n", &volume, &file, &bytes, &written,
                        &used) != 4 ||
            used <= 0 || size_t(used) >= line.size() || line[size_t(used)] != ' ')
            continue;
        std::string name = line.substr(size_t(used) + 1);
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos)
            continue;
        entries.push_back(
            {name, {uint64_t(volume), uint64_t(file), uint64_t(bytes), int64_t(written)}});
    }
    return entries;
}

// Removes the files that the record `record` of a placement that was cut off lists, each that is
// still the file recorded, that no sheet in `folder` names (`named`) any longer and that no
// program holds; its name goes to `removed` and its bytes to `bytes`. False when one of them has
// to stay for now (held), so that the record stays for the next run.
bool settleRecord(const std::string& record, const fs::path& folder,
                  const std::vector<std::string>& named, std::vector<std::string>* removed,
                  uint64_t* bytes) {
    bool settled = true;
    for (const RecordEntry& entry : readRecord(record)) {
        std::string path = (folder / entry.name).string();
        FileIdentity identity;
        if (!isoPathExists(path) || namedIn(named, folder, entry.name) ||
            !identityOf(path, &identity) || !(identity == entry.identity))
            continue;
        if (!fileIsFree(path.c_str()) || !isoRemoveFile(path)) {
            settled = false;
            continue;
        }
        removed->push_back(entry.name);
        *bytes += entry.identity.size;
    }
    return settled;
}

// Settles what runs in `folder` that were cut off (killed, or ended with their system) left. A
// live run's files are never touched: the run holds its temporary name's lock all along.
// - A set whose sheet names its files under interim names takes its own names.
// - The files a placement's record lists go once no sheet there names them: the old set's files
//   the new sheet does not name, or new files that took their names before a sheet that never
//   came.
// - Every temporary that no sheet names goes, with its table, its record and its lock file.
// What goes is said in one line.
void removeAbandoned(const IsoReplaceHooks& hooks, const fs::path& folder) {
    std::set<std::string> stems;
    std::vector<std::string> sheets, locks;
    std::error_code error;
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, error);
    for (fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        std::string name = entries->path().filename().string(), stem;
        if (isAnyTemporary(name, &stem))
            stems.insert(stem);
        else if (isTargetLock(name))
            locks.push_back(entries->path().string());
        else if (isoEndsWithNoCase(name, ".cue"))
            sheets.push_back(entries->path().string());
    }
    // A target's lock file that no run holds (its run cut off while it held it) goes.
    for (const std::string& lock : locks)
        fileLockRelease(fileLockTake(lock.c_str()), lock.c_str());
    if (stems.empty())
        return;
    for (const std::string& sheet : sheets) {
        std::vector<std::string> files = isoSheetFilePaths(sheet);
        if (std::any_of(files.begin(), files.end(), [&](const std::string& file) {
                std::string name = fs::path(file).filename().string();
                return stems.count(name) && !finalNameOf(name).empty();
            }))
            isoReplacementTidySet(hooks, sheet);
    }
    std::vector<std::string> removed;
    uint64_t bytes = 0;
    for (const std::string& stem : stems) {
        std::string temporary = (folder / stem).string(), lock = holdName(temporary);
        PlatformFile* hold = fileLockTake(lock.c_str());
        if (!hold)
            continue; // its run goes on
        // Read with the lock held: a sheet comes to name a temporary only while its run holds
        // the lock, so that the sheets read now tell.
        std::vector<std::string> named = namedBySheets(folder);
        if (namedIn(named, folder, stem)) {
            fileLockRelease(hold, lock.c_str()); // a file of a set a run placed under interim names
            continue;
        }
        // A record is settled under its sheet's lock, so that no run places files on that sheet
        // meanwhile; while a run does, the record waits for the next run.
        std::string record = temporary + RECORD_SUFFIX, sheet = finalNameOf(stem);
        std::string sheetLock = sheet.empty() ? "" : lockName((folder / sheet).string());
        PlatformFile* placing = nullptr;
        bool settled = !isoPathExists(record);
        if (!settled && (sheet.empty() || (placing = fileLockTake(sheetLock.c_str())))) {
            named = namedBySheets(folder);
            settled = settleRecord(record, folder, named, &removed, &bytes);
        }
        fileLockRelease(placing, sheetLock.c_str());
        std::vector<std::string> names = {temporary, temporary + ISO_TABLE_SUFFIX,
                                          indexName(temporary), newIndexName(temporary)};
        if (settled)
            names.push_back(record);
        bool free = std::all_of(names.begin(), names.end(), [](const std::string& name) {
            return !isoPathExists(name) || fileIsFree(name.c_str());
        });
        for (const std::string& name : names) {
            int64_t size = isoPathSize(name);
            if (!free || !isoRemoveFile(name))
                continue;
            removed.push_back(fs::path(name).filename().string());
            bytes += uint64_t(std::max<int64_t>(size, 0));
        }
        fileLockRelease(hold, lock.c_str());
    }
    std::string list;
    for (const std::string& name : removed)
        list += (list.empty() ? "" : ", ") + name;
    if (!list.empty())
        replaceNote(hooks, "removed what a run that did not finish left: %s (%llu bytes)",
                    list.c_str(), (unsigned long long)bytes);
}
} // namespace

bool isoReplacementBegin(const IsoReplaceHooks& hooks, IsoReplacement* replacement,
                         const std::string& source, const std::string& target, bool withTable,
                         bool force, size_t longest) {
    replacement->target = target;
    replacement->table = withTable ? target + ISO_TABLE_SUFFIX : std::string();
    replacement->temporary.clear();
    replacement->temporaryTable.clear();
    replacement->existed = false;
    replacement->hold = nullptr;
    replacement->longest = longest;
    for (const std::string* name : {&replacement->target, &replacement->table}) {
        if (name->empty())
            continue;
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(*name, error))) {
            replaceNote(hooks, "%s is a folder; name a file as the target", name->c_str());
            return false;
        }
        if (isoSamePath(source, *name) || isoSamePath(source + ISO_TABLE_SUFFIX, *name)) {
            replaceNote(hooks, "%s is the source image or its table; choose another target",
                        name->c_str());
            return false;
        }
        if (!isoPathExists(*name))
            continue;
        if (!force) {
            replaceNote(hooks, "%s exists; use --force to replace it", name->c_str());
            return false;
        }
        replacement->existed = true;
    }
    if (!targetsFree(hooks, replacement))
        return false;
    std::string pattern = temporaryPattern(target, longest);
    if (pattern.empty()) {
        replaceNote(hooks, "the folder name of %s is too long to hold a temporary file",
                    target.c_str());
        return false;
    }
    removeAbandoned(hooks, fs::path(pattern).parent_path());
    int error = 0;
    if (!reserveTemporary(replacement, pattern, &error)) {
        replaceNote(hooks, "cannot create a temporary file beside %s: %s", target.c_str(),
                    whyNoTemporary(target, error).c_str());
        return false;
    }
    return true;
}

bool isoReplacementSettle(const IsoReplaceHooks& hooks, IsoReplacement* replacement,
                          IsoImage* created, CopyResult result, const char* verb) {
    if (result == CopyResult::Done) {
        if (isoFinish(created) != 0) {
            replaceNote(hooks, "cannot finish %s%s", replacement->target.c_str(),
                        isoReasonOf(created).c_str());
            result = CopyResult::Failed;
        } else if (isoFlush(created) != 0) {
            replaceNote(hooks, "cannot write %s out to the disk%s", replacement->target.c_str(),
                        isoReasonOf(created).c_str());
            result = CopyResult::Failed;
        }
    }
    uint32_t flags = created ? created->flags : 0, blocks = created ? created->blocks : 0;
    isoRelease(created);
    // A stop that arrives before the renames still leaves everything as it was.
    if (result == CopyResult::Done && stopRequested(hooks))
        result = CopyResult::Stopped;
    bool placed = false, kept = false;
    if (result == CopyResult::Done && !awaitTargetsFree(hooks, {replacement})) {
        // Finished work is never thrown away: it stays beside the target another program holds.
        targetsFree(hooks, replacement);
        kept = keepBeside(hooks, replacement);
    } else if (result == CopyResult::Done && targetsFree(hooks, replacement)) {
        // One run at a time places files on a target, so that two pairs never mix.
        PlatformFile* lock = lockTarget(hooks, replacement->target);
        if (lock) {
            settleLeftover(replacement);
            placed = targetsFree(hooks, replacement) && putInPlace(hooks, replacement);
            if (placed && !replacement->table.empty() &&
                !placedPairOpens(hooks, replacement, flags, blocks))
                result = CopyResult::Failed;
            fileLockRelease(lock, lockName(replacement->target).c_str());
        } else if (stopRequested(hooks)) {
            result = CopyResult::Stopped;
        }
    }
    if (result == CopyResult::Done && !placed)
        result = CopyResult::Failed;
    removeTemporaries(replacement);
    if (result == CopyResult::Done)
        return true;
    if (result == CopyResult::Stopped)
        replaceNote(hooks, "interrupted: %s not finished", verb);
    if (placed)
        return false;
    if (kept)
        return false;
    if (replacement->existed)
        replaceNote(hooks, "%s is left as it was", replacement->target.c_str());
    else
        replaceNote(hooks, "%s not written", replacement->target.c_str());
    return false;
}

int64_t isoReplacementMeasure(const IsoReplaceHooks& hooks, IsoReplacement* replacement,
                              IsoImage* created, CopyResult result) {
    if (result == CopyResult::Done && (isoFinish(created) != 0 || isoFlush(created) != 0)) {
        replaceNote(hooks, "cannot finish %s%s", replacement->target.c_str(),
                    isoReasonOf(created).c_str());
        result = CopyResult::Failed;
    }
    isoRelease(created);
    int64_t bytes = result == CopyResult::Done ? isoPathSize(replacement->temporary) : -1;
    if (bytes >= 0 && !replacement->temporaryTable.empty()) {
        int64_t table = isoPathSize(replacement->temporaryTable);
        bytes = table >= 0 ? bytes + table : -1;
    }
    if (bytes >= 0 && isoPathExists(indexName(replacement->temporary)))
        bytes += std::max<int64_t>(isoPathSize(indexName(replacement->temporary)), 0);
    removeTemporaries(replacement);
    if (result == CopyResult::Stopped)
        replaceNote(hooks, "interrupted: measurement not finished");
    else if (result == CopyResult::Done && bytes < 0)
        replaceNote(hooks, "cannot measure %s", replacement->temporary.c_str());
    return bytes;
}

bool isoReplacementSettleSet(const IsoReplaceHooks& hooks, std::vector<IsoReplacement>* set,
                             bool done, const char* verb, const std::string& sheetText,
                             const std::vector<std::string>& sources, const std::string& named) {
    if (set->empty())
        return false;
    bool stopped = stopRequested(hooks) != 0;
    const std::string sheet = set->back().target;
    SetPlaced placed = SetPlaced::None;
    bool kept = false;
    if (done && !stopped) {
        std::vector<const IsoReplacement*> files;
        for (const IsoReplacement& file : *set)
            files.push_back(&file);
        bool free = awaitTargetsFree(hooks, files);
        for (const IsoReplacement& file : *set)
            free = free && targetsFree(hooks, &file);
        // One run at a time places a set: its last file, the sheet, names the lock.
        PlatformFile* lock = free ? lockTarget(hooks, sheet) : nullptr;
        if (lock) {
            finalSteps(hooks, 1);
            placed = placeSet(hooks, set, sheetText, sources);
            finalSteps(hooks, 0);
            fileLockRelease(lock, lockName(sheet).c_str());
        } else if (stopRequested(hooks)) {
            stopped = true;
        }
        // Finished work is never thrown away: a set whose place another program holds stays
        // beside it.
        kept = !free && keepSetBeside(hooks, set, sheetText);
    }
    if (placed == SetPlaced::Whole) {
        for (IsoReplacement& file : *set)
            removeTemporaries(&file); // their names are gone: their locks go
        return true;
    }
    if (placed == SetPlaced::Interim) {
        // The sheet names the new files under their temporary names: they stay, their locks go.
        for (size_t i = 0; i + 1 < set->size(); ++i) {
            IsoReplacement& file = (*set)[i];
            fileLockRelease(file.hold, holdName(file.temporary).c_str());
            file.hold = nullptr;
        }
        removeTemporaries(&set->back());
        replaceNote(hooks,
                    "%s opens as the new set, its files under temporary names; the next run that "
                    "writes in its folder gives them their own",
                    sheet.c_str());
        return false;
    }
    for (IsoReplacement& file : *set)
        removeTemporaries(&file);
    if (kept)
        return false;
    if (stopped)
        replaceNote(hooks, "interrupted: %s not finished", verb);
    const std::string& shown = named.empty() ? sheet : named;
    if (isoPathExists(shown) && set->back().existed)
        replaceNote(hooks, "%s and its files are left as they were", shown.c_str());
    else
        replaceNote(hooks, "%s and its files not written", shown.c_str());
    return false;
}

void isoReplacementTidySet(const IsoReplaceHooks& hooks, const std::string& sheet) {
    if (!isoPathExists(sheet))
        return;
    fs::path folder = fs::path(sheet).parent_path();
    std::map<std::string, std::string> finalNames;
    std::vector<Move> moves;
    auto findInterim = [&] {
        finalNames.clear();
        moves.clear();
        for (const std::string& file : isoSheetFilePaths(sheet)) {
            std::string name = fs::path(file).filename().string(), final = finalNameOf(name);
            std::string beside = (folder / name).string();
            if (final.empty() || !isoSamePath(file, beside) || finalNames.count(name))
                continue;
            finalNames[name] = final;
            moves.push_back({beside, (folder / final).string()});
        }
        return !moves.empty();
    };
    if (!findInterim())
        return;
    PlatformFile* lock = lockTarget(hooks, sheet);
    if (!lock)
        return;
    if (!findInterim()) { // a run that placed files meanwhile finished it
        fileLockRelease(lock, lockName(sheet).c_str());
        return;
    }
    // The interim files' locks: none is held by a run that goes on.
    std::vector<std::pair<PlatformFile*, std::string>> holds;
    bool free = true;
    for (const Move& move : moves) {
        std::string name = holdName(move.from);
        PlatformFile* hold = free ? fileLockTake(name.c_str()) : nullptr;
        free = hold != nullptr;
        if (hold)
            holds.push_back({hold, name});
    }
    std::ifstream in(sheet, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), ready;
    IsoReplacement finalSheet;
    int error = 0;
    bool renamed = free && !in.bad() && text.size() <= 1 << 20 &&
                   isoSheetWithFileNames(text, finalNames, &ready);
    for (const auto& [name, final] : finalNames)
        renamed = renamed && ready.find(name) == std::string::npos;
    if (renamed &&
        reserveTemporary(&finalSheet, temporaryPattern(sheet, ISO_PATH_SIZE - 1), &error) &&
        writeWhole(finalSheet.temporary, ready)) {
        finalSteps(hooks, 1);
        if (giveFinalNames(hooks, moves, finalSheet.temporary, sheet))
            replaceNote(
                hooks,
                "gave the files of the set %s their names: a run that placed it did not finish",
                sheet.c_str());
        finalSteps(hooks, 0);
    }
    removeTemporaries(&finalSheet);
    for (auto& [hold, name] : holds)
        fileLockRelease(hold, name.c_str());
    fileLockRelease(lock, lockName(sheet).c_str());
}
