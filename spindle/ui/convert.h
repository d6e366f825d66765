// The image conversion jobs: "Compress Iso" copies any image that opens into a container of a
// storage form with an encoder beside it, "Decompress Iso" copies a compressed image (a form
// with a suffix) into a plain image.
// A job knows nothing of the window that runs it: it is handed the source, the method row and a
// progress-and-stop hook, and runs in three steps, so that its caller can change its own state
// between them: open (naming the target, refusals), run (the block copy), report (the outcome).
#pragma once

#include "spindle/drive/settings.h"
#include "spindle/image/convert/run.h"
#include "spindle/image/image.h"

#include <cstdint>
#include <span>

// The compression methods, one row per row of the dialog's method combo box: its label and the
// container the target gets. They are the storage forms with an encoder and a suffix: Z V2 and
// BZ V2 first, as the dialog has always offered them, then the others in table order, each
// labelled by its suffix and name (".cso - CSO").
struct CompressionMethod {
    char label[48];
    uint32_t flag;
};

std::span<const CompressionMethod> compressionMethods();
// The method of a combo-box row: a row of the list, and BZ V2 for any other value (no
// selection included).
const CompressionMethod& compressionMethodAt(int row);

// Called after each block a job stores with the blocks done so far and the source's block count;
// returns true to stop the job there.
struct JobProgress {
    bool (*step)(void* context, uint32_t done, uint32_t total);
    void* context;
};

// A job whose images are open: both released by jobRun. The target is created under the
// temporary name of its replacement and takes the target's name once complete.
struct ConversionJob {
    IsoImage* source = nullptr;
    char targetName[SETTINGS_PATH_SIZE] = {};
    const char* success = nullptr; // the outcome messages
    const char* failure = nullptr;
    IsoConversion conversion; // the created image and its replacement
};

// Name the target, open the source and create the target. False when the job cannot run: a name
// that does not fit, a source that is not compressed, and a source the library's conversion
// refuses (as the tool's compress and decompress refuse it: one the form would not hold whole,
// or whose blocks miss bytes of its files) and a target that cannot be replaced (a folder, the
// source, one another program holds) are refused with a message; a source that does not
// open or a target that cannot be created ends it without one.
bool compressJobOpen(const char* source, const CompressionMethod& method, ConversionJob* job);
bool decompressJobOpen(const char* source, ConversionJob* job);
// Writes the target's geometry, then copies every block in block order, one console line per
// block, until `progress` (none: never) asks to stop; after the last block, writes what the
// target's form keeps back until then (isoFinish: the index of CSO and ZSO) and puts the
// complete target in place of the old one; releases both images. A job that stops or fails
// leaves the old target (or none) as it was and no temporary behind. 0 when every block was
// copied and put in place or the job stopped, -1 on failure.
int jobRun(ConversionJob* job, const JobProgress* progress);
// Shows the outcome of a run that returned `result`.
void jobReport(const ConversionJob& job, int result);

// How the jobs name their targets. The compress target is the source name with the suffix of the
// method's container appended (".Z2", ".BZ2"); false when it, or its table file's name, does not
// fit a 256-byte path buffer.
bool compressTargetName(const char* source, const CompressionMethod& method,
                        char (&target)[SETTINGS_PATH_SIZE]);
// Characters a decompress job cuts from the source name for a source with these image flags:
// 2 for Z V1, 3 for Z V2, 4 for BZ V2; -1 when the image is not a compressed one.
int decompressCut(uint32_t flags);
// The decompress target: the source name without its last `cut` characters; false when the
// name is not longer than that.
bool decompressTargetName(const char* source, uint32_t cut, char (&target)[SETTINGS_PATH_SIZE]);
