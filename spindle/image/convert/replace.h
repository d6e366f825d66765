// Replacing a file safely: a conversion writes its new files under a temporary name in the
// target's folder and renames them into place only once they are complete and on the disk, so
// that a failure, a stop or a crash at any point leaves every existing file as it was, and at
// most a temporary name behind (which the next run that writes in the folder removes). What it
// has to say goes to the caller's note hook, one line at a time; nothing here prints.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct IsoImage;
struct PlatformFile;
enum class CopyResult;

#if defined(__MINGW32__)
#define ISO_REPLACE_PRINTF(string, first) __attribute__((format(gnu_printf, string, first)))
#else
#define ISO_REPLACE_PRINTF(string, first) __attribute__((format(printf, string, first)))
#endif

// What a replacement tells its caller, and how it is stopped.
struct IsoReplaceHooks {
    void* context = nullptr;
    // A line of what happened or why something is refused ("NAME exists; use --force to
    // replace it"); none: nothing is told.
    void (*note)(void* context, const char* line) = nullptr;
    // Set from outside (a signal handler) to stop: the renames are not begun, a wait ends.
    const volatile std::sig_atomic_t* stop = nullptr;
    // Set to 1 while the renames that put finished files in place run, 0 after: a caller's
    // second stop signal is held off meanwhile. None: not told.
    volatile std::sig_atomic_t* finalSteps = nullptr;
    // Whether a container put in place with its table is opened once, to check that the pair
    // is the image just written (the open's console lines go to the library's log); false: the
    // pair is checked by its table's sizes alone, and nothing is logged.
    bool openPlaced = true;
};

struct IsoReplacement {
    std::string target;
    std::string table;     // target + ".table"; empty for a form without a table file
    std::string temporary; // what the image is created as; its table is temporary + ".table"
    std::string temporaryTable;
    bool existed = false; // the target or its table was there before
    // The lock on the temporary name (its lock file, the temporary followed by ".lock"), held
    // from the reservation until the temporaries are renamed or removed: while it is held, no
    // other run takes them for what a run that was cut off left.
    PlatformFile* hold = nullptr;
    size_t longest = 0; // the longest name the library creates for it
};

// Checks a conversion's target before anything is written, and reserves the temporary name (an
// empty file `.NAME.spindle-XXXXXX` beside the target, under its lock). Refuses, with a note:
// a target or table that is the source or its table; one that exists, unless `force`; one that
// another program holds; a temporary name longer than `longest`, the longest the library
// creates. Settles first what runs that were killed left in the target's folder, saying what it
// removed in one line: the temporaries there (of any target) whose lock no run holds, a set left
// under interim names given its own, and the files a placement's record lists that no sheet
// names any longer.
bool isoReplacementBegin(const IsoReplaceHooks& hooks, IsoReplacement* replacement,
                         const std::string& source, const std::string& target, bool withTable,
                         bool force, size_t longest);
// Settles a conversion into `created` (the image created under the temporary name; none when
// it could not be): when the copy is Done, finishes the image, writes it out to the disk,
// releases it and renames it (and its table) into place; otherwise, or when any of that fails or
// a stop arrives before the renames, releases it and removes the temporary files. A target (or
// table) that another program holds at the end is waited for a few seconds (said); when it is
// still held, the finished image is kept beside it as "NAME.new.EXT" (said) and the target is
// left as it was. Says what happened to the target when it was not replaced (`verb`: what was
// not finished, "compression"). Whether the target is the new image.
bool isoReplacementSettle(const IsoReplaceHooks& hooks, IsoReplacement* replacement,
                          IsoImage* created, CopyResult result, const char* verb);
// For an image written only to be measured: when the copy is Done, finishes it and writes it
// out; then releases it and removes the temporaries, the target never touched. The bytes the
// temporary and its table took, or -1 (said) when it did not complete.
int64_t isoReplacementMeasure(const IsoReplaceHooks& hooks, IsoReplacement* replacement,
                              IsoImage* created, CopyResult result);
// Settles a set of files that stand or fall together (a dump set's .bin files and its sheet,
// the last one, whose bytes are `sheetText`), each reserved by isoReplacementBegin and its
// temporary written complete and on the disk by the caller. With `done`, puts them in place so
// that at every instant the sheet's name opens as the old set whole or the new one, and removes
// the old set's files beside the sheet that the new one does not name (never one of `sources`,
// the files the run read). When a name of the new set is taken, a sheet naming the new files by
// their temporary names takes the sheet's name first; a run cut off after that leaves a set that
// opens, which the next run that writes in its folder completes (isoReplacementTidySet). Until
// the old set's files have gone, a record beside the sheet's temporary lists them and the new
// files that take their names before the sheet, so that what a run cut off leaves goes with the
// next run there (isoReplacementBegin). Otherwise, or when a stop arrives before the renames or
// a rename fails before the sheet's, removes the temporaries and the files of the set already
// renamed. A set whose files another program holds is waited for and then kept beside, as
// isoReplacementSettle keeps a file. Whether the set is in place under its own names. `named`:
// what the note of a set not written calls it (its sheet, which may not have been begun);
// empty: its last file.
bool isoReplacementSettleSet(const IsoReplaceHooks& hooks, std::vector<IsoReplacement>* set,
                             bool done, const char* verb, const std::string& sheetText,
                             const std::vector<std::string>& sources,
                             const std::string& named = {});
// Completes a set that a run cut off left under temporary names: when the sheet `sheet` names
// files ".NAME.spindle-XXXXXX" beside it that no live run holds, they take their names NAME and
// the sheet names those (said in one line).
void isoReplacementTidySet(const IsoReplaceHooks& hooks, const std::string& sheet);
