// The `spindle` command-line tool: the commands over the image library, and the small helpers
// they share (own output, diagnostics of the library, progress line, stop request).
#pragma once

#include "spindle/image/convert/replace.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct IsoImage;
struct PlatformFile;

// The tool's messages take C99 formats (%zu, %lld) on every system: the Windows build uses the
// C runtime's standard-conforming printf family (cli/CMakeLists.txt).
#if defined(__MINGW32__)
#define TOOL_PRINTF(string, first) __attribute__((format(gnu_printf, string, first)))
#else
#define TOOL_PRINTF(string, first) __attribute__((format(printf, string, first)))
#endif

// Exit statuses of the tool.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct CompressOptions {
    std::string source;
    std::string output; // empty: the source name followed by the form's suffix; a folder: in it
    uint32_t flag = 0;  // IMGF_Z2 or IMGF_BZ2
    unsigned jobs = 1;  // 1: block by block through isoStoreBlock; more: encoding threads
    int level = 0;      // the encoder's level for a form with levels; 0: the form's default
    bool force = false; // replace an existing target and its table once the new ones are complete
    // Report the bytes the image would take, the target left as it is: the image is written to
    // a temporary beside it that is always removed.
    bool measure = false;
    // Compress a plain image's blocks although bytes of its files lie outside them (a header,
    // bytes after the last whole block), leaving those out.
    bool dropExtraBytes = false;
    // What a form with write options (CHD) takes: codec names as "cdlz,cdzl" or "none", the
    // hunk size, the media ("cd", "dvd"); empty or 0: the form's defaults.
    std::string codecs;
    uint32_t hunkBytes = 0;
    std::string media;
    uint32_t blockBytes = 0; // CSO and ZSO: bytes per block; 0: the default for the image's size
    std::string parent;      // CHD: the parent CHD the target is written against; empty: none
};

struct DecompressOptions {
    std::string source;
    // Empty: the source name with its container suffix cut (and for CSO, ZSO and CHD a suffix
    // added that says what is written where the cut leaves none); a folder: that name in it.
    std::string output;
    unsigned jobs = 1; // decoding threads, beside one reading and one writing thread
    bool force = false;
    bool oneFile = false; // a disc of tracks as one .bin of every track and its sheet
};

struct ExtractOptions {
    std::string source;
    std::string output;
    uint32_t first = 0;
    int64_t count = -1;  // -1: every block from `first` to the end
    bool stored = false; // each block's stored bytes instead of its 2048 bytes of user data
    bool force = false;
};

struct ReadOptions {
    std::string image;
    int32_t lsn = 0;    // as the drive's exports take it: negative counts from the end
    uint32_t count = 1; // blocks
    bool raw = false;   // the raw sector (2352 bytes, 2448 for such images), not the user data
};

struct HashOptions {
    std::vector<std::string> images;
    std::string dat; // a datafile to name the matching entry from, or empty
    bool json = false;
    unsigned jobs = 1; // decoding threads for a form read in units
};

int commandInfo(const std::vector<std::string>& images, bool json = false);
// Blocks as the drive serves them, to standard output.
int commandRead(const ReadOptions& options);
// The drive's disc type, tracks and table of contents of an image.
int commandToc(const std::string& image, bool json);
// CRC32, MD5 and SHA-1 of each image as its plain image, and its entry in a datafile.
int commandHash(const HashOptions& options);

struct CheckOptions {
    std::string dat;
    std::vector<std::string> paths; // images or folders; empty: the current folder
    unsigned jobs = 1;              // images hashed at once
    bool json = false;
};
// Audits images against a datafile: which of its games are present, as which files, missing or
// present with a wrong hash, and which files match none. EXIT_OK when every image matched.
int commandCheck(const CheckOptions& options);

int commandCompress(const CompressOptions& options);
int commandDecompress(const DecompressOptions& options);
struct VerifyOptions {
    std::string first;
    std::string second; // empty, or the same file: every block of `first` is read and checked
    unsigned jobs = 1;  // decoding threads for a form read in units
    // Images of other block sizes: the bytes of each sector both store are all that is asked
    // about, so that they may match; otherwise such images never hold every byte of each other.
    bool commonBytes = false;
};
// Compares two images block by block, or checks that every block of one reads and decodes.
int commandVerify(const VerifyOptions& options);
int commandExtract(const ExtractOptions& options);

// Whether -o names a folder, into which the targets go under their default names: one that
// exists, or a name that ends in a path separator.
bool outputIsFolder(const std::string& output);
// The file `name` (its last part) in `folder`.
std::string targetInFolder(const std::string& folder, const std::string& name);

// Own output. toolOutputBegin installs the tool's sink for the library's lines: they are held
// back, to be shown below an error that they explain, or with `verbose` written to standard
// error as they come. Standard output carries only the commands' own results.
void toolOutputBegin(bool verbose);
// Puts the library's own sink back.
void toolOutputEnd();
// The stream for the tool's own results: standard output.
std::FILE* toolOut();
// Flushes and closes standard output at the end of a run: a write to it that failed, there or
// earlier, makes the status at least EXIT_FAILED with a message giving the system's reason;
// a reader that closed its end of a pipe ends the run quietly with the status it had.
int toolOutputClose(int status);
// Marks that a command has told of a failed write to standard output itself, so that
// toolOutputClose does not tell it again.
void toolOutputTold();
// Whether a write to standard output that failed with `error` (an errno value) failed because
// its reader went away (a closed pipe).
bool toolOutputGone(int error);
// "spindle: <message>" on standard error: one line per failure. The library's own console lines
// show only with -v; its reason for a failure (isoError, isoLastError) goes into the message.
void toolError(const char* format, ...) TOOL_PRINTF(1, 2);
void toolNote(const char* format, ...) TOOL_PRINTF(1, 2);
// ": <reason>" for the last failure of a library call on `image`, or with none of the last
// isoOpen or isoCreate of this thread that gave none; empty when the library gave no reason.
std::string reasonOf(const IsoImage* image);
// ": <the system's reason>" for an errno value (a file layer's fileLastError); empty for 0.
std::string systemReasonOf(int error);

// Why a step failed, as a script reads it: a short code (docs/spindle-json.schema.json lists
// them) and the message shown on standard error, without "spindle: ".
struct ToolFailure {
    std::string code;
    std::string message;
};
// A failure's message, as toolError shows it, kept with its code for the calling thread.
void toolFail(const char* code, const char* format, ...) TOOL_PRINTF(2, 3);
// The message toolError, toolNote or toolFail showed last on the calling thread, with the code
// toolFail gave it, or `fallbackCode` for the others.
ToolFailure toolLastFailure(const char* fallbackCode);

// --quiet: no progress line and no result line of a conversion; errors still show.
void toolSetQuiet(bool quiet);
bool toolIsQuiet();

// A single updating line on standard error, only when that is a terminal and the run is not
// quiet: the image's name, the share done, the speed in MiB/s (of `unitBytes` bytes per unit,
// when given), the time taken and the time left. Redrawn at most ten times a second.
struct Progress {
    const char* label;
    uint64_t total;
    uint32_t unitBytes;
    int64_t startTime; // steady clock, milliseconds
    int64_t lastTime;
    int width; // characters of the line last shown
    bool active;
};
void progressStart(Progress* progress, const char* label, uint64_t total, uint32_t unitBytes = 0);
void progressUpdate(Progress* progress, uint64_t done);
void progressEnd(Progress* progress);

// Set by SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGQUIT: long commands stop at the next block and
// remove their temporary files. A second signal ends the program at once, except while the new
// files of a conversion are being put in place (toolFinalSteps).
extern volatile std::sig_atomic_t toolStopRequested;
void toolInstallStopHandlers();
// While set, a second stop signal is held off like the first: the renames that put a finished
// conversion in place run to their end.
extern volatile std::sig_atomic_t toolFinalSteps;
// Set by SIGPIPE: a pipe the tool wrote to has no reader any more.
extern volatile std::sig_atomic_t toolPipeClosed;

// Whether `name` ends in `suffix`, letters compared without regard to case, and is longer.
bool endsWithNoCase(const std::string& name, const char* suffix);
// Whether two paths name the same existing file.
bool samePath(const std::string& a, const std::string& b);
bool pathExists(const std::string& path);
// The byte length of a file, or -1.
int64_t pathSize(const std::string& path);
// Removes a file; whether it was there and went.
bool removeFile(const std::string& path);
// Opens an image with isoOpen; reports why it does not open (with the library's lines) and
// gives none then.
IsoImage* openImage(const std::string& path);

// Replacing a file safely (spindle/image/convert/replace.h) with the tool's stop request and its
// lines on standard error.
using Replacement = IsoReplacement;
// The tool's hooks of a replacement: its lines, its stop request, its hold on a second stop.
IsoReplaceHooks toolReplaceHooks();
bool replacementBegin(Replacement* replacement, const std::string& source,
                      const std::string& target, bool withTable, bool force, size_t longest);
// EXIT_OK when the target is the new image, else EXIT_FAILED.
int replacementSettle(Replacement* replacement, IsoImage* created, CopyResult result,
                      const char* verb);
int64_t replacementMeasure(Replacement* replacement, IsoImage* created, CopyResult result);
// EXIT_OK when the set is in place under its own names, else EXIT_FAILED.
int replacementSettleSet(std::vector<Replacement>* set, bool done, const char* verb,
                         const std::string& sheetText, const std::vector<std::string>& sources,
                         const std::string& named = {});
void replacementTidySet(const std::string& sheet);
