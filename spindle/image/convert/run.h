// One conversion of an opened image into a target file, as the tool's compress and decompress
// and the dialog's jobs run it: the target's replacement reserved beside it, the image created
// under its temporary name, its geometry, the copy of every block and the replacement settled
// (or, for a measure, the temporary's bytes counted and removed). Each caller opens the source
// and tells its refusals in its own words first; where they differ (one thread with a line per
// block, or the pipeline with a progress line) it is an option or a hook. Nothing here prints.
#pragma once

#include "spindle/image/convert/copy.h"
#include "spindle/image/convert/replace.h"
#include "spindle/image/image.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct IsoConvertOptions {
    uint32_t flag = 0; // the target's form; 0: a plain image (a decompression)
    int level = 0;     // the encoder's level; 0: the form's default
    IsoWriteOptions write{};
    // Replace a target that exists; write the image only to measure it (never put in place).
    bool force = false;
    bool measure = false;
    // 0: the library's block loop on the calling thread (a line per block through the copy's
    // `block` hook); 1 or more: a compression's encoding or a decompression's decoding on that
    // many threads where the form is written or read in units (1: the block loop for a
    // compression, as before).
    unsigned jobs = 0;
    // What the note of a conversion that did not finish calls it ("compression").
    const char* verb = "conversion";
};

struct IsoConvertHooks {
    IsoCopyHooks copy;       // progress, stop, a failure's line, the pipeline's notes
    IsoReplaceHooks replace; // the replacement's notes; the create's and geometry's lines too
    // The copy begins: the target's name, its blocks (frames of a disc of tracks) and their
    // bytes; and it has ended (Done or not), before the replacement is settled. Both are given
    // the copy's context.
    void (*started)(void* context, const char* target, uint64_t blocks,
                    uint32_t blockBytes) = nullptr;
    void (*ended)(void* context) = nullptr;
};

// A conversion under way: its source (the caller's, never released here), the image created
// under the temporary name, and the replacement.
struct IsoConversion {
    IsoImage* source = nullptr;
    IsoImage* created = nullptr;
    IsoReplacement replacement;
    IsoConvertOptions options;
};

enum class IsoConvertBegin {
    Ready,      // the temporary reserved and the image created in it
    Refused,    // the target cannot be replaced (said through the replace hook)
    NotCreated, // the image could not be created (said), its temporary removed
};
// Reserves the target's replacement and creates the image under its temporary name.
IsoConvertBegin isoConvertBegin(IsoConversion* conversion, IsoImage* source,
                                const std::string& target, const IsoConvertOptions& options,
                                const IsoConvertHooks& hooks);
// Sets the created image's geometry from the source, copies every block and settles the
// replacement: the target the new image when whole, else the old target as it was and no
// temporary. For a measure, the bytes the image took go to `*measured` (-1 when it did not
// complete) and the target is never touched. Whether the copy was whole and in place (or
// measured); `*result` (when given) receives how the copy ended.
bool isoConvertRun(IsoConversion* conversion, const IsoConvertHooks& hooks,
                   CopyResult* result = nullptr, int64_t* measured = nullptr);
// The whole conversion in one call, for a caller with nothing to do between the two steps:
// isoConvertBegin, then isoConvertRun when it is Ready. Whether the target is the new image
// (or, for a measure, the image was measured into `*measured`).
bool isoConvert(IsoConversion* conversion, IsoImage* source, const std::string& target,
                const IsoConvertOptions& options, const IsoConvertHooks& hooks,
                int64_t* measured = nullptr);
