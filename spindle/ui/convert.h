// The image conversion jobs: "Compress Iso" copies any image that opens into a Z V2 or BZ V2
// container beside it, "Decompress Iso" copies a Z V1, Z V2 or BZ V2 container into a plain image.
// A job knows nothing of the window that runs it: it is handed the source, the method row and a
// progress-and-stop hook, and runs in three steps, so that its caller can change its own state
// between them: open (naming the target, refusals), run (the block copy), report (the outcome).
#pragma once

#include "spindle/drive/settings.h"
#include "spindle/iso/image.h"

#include <cstdint>

// The compression methods, one row per row of the dialog's method combo box: its label and the
// container the target gets.
struct CompressionMethod {
    const char* label;
    uint32_t flag;
};

constexpr CompressionMethod compressionMethods[] = {
    {".Z  - compress faster", IMGF_Z2},
    {".BZ - compress better", IMGF_BZ2},
};

// The method of a combo-box row: row 0 is Z V2, every other row (and no selection) BZ V2.
const CompressionMethod& compressionMethodAt(int row);

// Called after each block a job stores with the blocks done so far and the source's block count;
// returns true to stop the job there.
struct JobProgress {
    bool (*step)(void* context, uint32_t done, uint32_t total);
    void* context;
};

// A job whose images are open: both released by jobRun.
struct ConversionJob {
    IsoImage* source;
    IsoImage* target;
    char targetName[SETTINGS_PATH_SIZE];
    const char* success; // the outcome messages
    const char* failure;
};

// Name the target, open the source and create the target. False when the job cannot run: a name
// that does not fit or a source that is not compressed is refused with a message; a source that
// does not open or a target that cannot be created ends it without one.
bool compressJobOpen(const char* source, const CompressionMethod& method, ConversionJob* job);
bool decompressJobOpen(const char* source, ConversionJob* job);
// Writes the target's geometry, then copies every block in block order, one console line per
// block, until `progress` (none: never) asks to stop; releases both images. The target keeps
// every block stored. 0 when every block was copied or the job stopped, -1 on failure.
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
