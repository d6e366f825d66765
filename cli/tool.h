// The `spindle` command-line tool: the commands over the image library, and the small helpers
// they share (own output, diagnostics of the library, progress line, stop request).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct IsoImage;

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
    std::string output; // empty: the source name followed by ".Z2" or ".BZ2"
    uint32_t flag = 0;  // IMGF_Z2 or IMGF_BZ2
    unsigned jobs = 1;  // 1: block by block through isoStoreBlock; more: encoding threads
    int level = 0;      // the encoder's level for a form with levels; 0: the form's default
    bool force = false; // replace an existing target, removing its table first
};

struct DecompressOptions {
    std::string source;
    std::string output; // empty: the source name with its container suffix cut
    unsigned jobs = 1;  // decoding threads, beside one reading and one writing thread
    bool force = false;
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
};

int commandInfo(const std::vector<std::string>& images, bool json = false);
// Blocks as the drive serves them, to standard output.
int commandRead(const ReadOptions& options);
// The drive's disc type, tracks and table of contents of an image.
int commandToc(const std::string& image, bool json);
// CRC32, MD5 and SHA-1 of each image as its plain image, and its entry in a datafile.
int commandHash(const HashOptions& options);
int commandCompress(const CompressOptions& options);
int commandDecompress(const DecompressOptions& options);
int commandVerify(const std::string& first, const std::string& second);
int commandExtract(const ExtractOptions& options);

// The target name a compression writes by default: the source name followed by the container's
// suffix.
std::string compressTargetName(const std::string& source, uint32_t flag);
// How many characters a decompression cuts from the name of a source with these flags: 2, 3
// or 4 for Z V1, Z V2 and BZ V2; 0 for an image that is not compressed.
size_t decompressCutLength(uint32_t flags);
// The target name a decompression writes by default: the source name with as many characters
// cut as its container's suffix has (".Z", ".Z2", ".BZ2"). Empty when the source flags name no
// compressed container or the name is not longer than the cut.
std::string decompressTargetName(const std::string& source, uint32_t flags);

// Own output. toolOutputBegin installs the tool's sink for the library's lines: they are held
// back, to be shown below an error that they explain, or with `verbose` written to standard
// error as they come. Standard output carries only the commands' own results.
void toolOutputBegin(bool verbose);
// Puts the library's own sink back.
void toolOutputEnd();
// The stream for the tool's own results: standard output.
std::FILE* toolOut();
// Forgets the library lines held back so far: called before a step whose failure they explain.
void toolQuiet();
// "spindle: <message>" on standard error, followed by the library lines held back since the
// last toolQuiet, indented.
void toolError(const char* format, ...) TOOL_PRINTF(1, 2);
// "spindle: <message>" on standard error, without the library lines.
void toolNote(const char* format, ...) TOOL_PRINTF(1, 2);

// A single updating line on standard error, only when that is a terminal.
struct Progress {
    const char* label;
    uint64_t total;
    uint64_t lastShown;
    int64_t lastTime; // steady clock, milliseconds
    int width;        // characters of the line last shown
    bool active;
};
void progressStart(Progress* progress, const char* label, uint64_t total);
void progressUpdate(Progress* progress, uint64_t done);
void progressEnd(Progress* progress);

// Set by SIGINT and SIGTERM: long commands stop at the next block and clean up.
extern volatile std::sig_atomic_t toolStopRequested;
void toolInstallStopHandlers();

// Whether two paths name the same existing file.
bool samePath(const std::string& a, const std::string& b);
bool pathExists(const std::string& path);
// The byte length of a file, or -1.
int64_t pathSize(const std::string& path);
// Removes a file; whether it was there and went.
bool removeFile(const std::string& path);
// Removes the target (and its table, unless `table` is empty) of a conversion that did not
// finish, and says so.
void removeIncomplete(const std::string& target, const std::string& table);
// Refuses, with a message, a target that is the source or its table, and one that exists
// unless `force`.
bool targetAllowed(const std::string& source, const std::string& target, bool force);
// Opens an image with isoOpen; reports why it does not open (with the library's lines) and
// gives none then.
IsoImage* openImage(const std::string& path);
