// Copying every block of an opened image into a created one, as a conversion runs it: block by
// block through isoCopyBlocks, or for forms written in units with the encoding spread over
// several threads and the appending kept in order, which writes the same bytes; and the
// expansion of a form read in units into a plain image or a stream. The caller gives its
// progress, its stop flag and where a failure's line goes; nothing here prints.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

struct IsoImage;
struct IsoForm;

enum class CopyResult { Done, Failed, Stopped };

// What a copy tells its caller, and how it is stopped.
struct IsoCopyHooks {
    void* context = nullptr;
    // The blocks done so far (the target's, or the frames of a disc of tracks).
    void (*progress)(void* context, uint64_t done) = nullptr;
    // The block-by-block copy: the block about to be read (a console line per block).
    void (*block)(void* context, uint32_t lsn) = nullptr;
    // Set from outside (a signal handler) to stop at the next block or batch; none: never.
    const volatile std::sig_atomic_t* stop = nullptr;
    // A failure's line ("cannot read block 5 of a.iso: ..."), told once; none for a failure
    // that is not to be told (a reader of the stream that went away), which still ends the
    // progress. Its threads have finished when it is called.
    void (*fail)(void* context, const char* line) = nullptr;
    // The pipeline's own lines (memory or threads lacking).
    void (*note)(void* context, const char* line) = nullptr;
    // A stream: whether a write that failed with `error` (an errno value) failed because its
    // reader went away, which ends the expansion as Done; and that a failed write to the stream
    // is about to be told.
    bool (*streamGone)(void* context, int error) = nullptr;
    void (*streamTold)(void* context) = nullptr;
};

// Copies blocks 0 to `source->blocks` - 1 (a disc of tracks written as such: the target's
// frames) through isoReadBlock and isoStoreBlock, as the dialog's jobs do.
CopyResult isoConvertBlocks(IsoImage* source, IsoImage* target, const IsoCopyHooks& hooks);

// The same copy into a target of a form written in units (its row has an encoder) whose
// geometry is set, on the pipeline with `jobs` threads that decode a compressed source and
// encode; reading and appending stay in order.
CopyResult isoConvertBlocksParallel(IsoImage* source, IsoImage* target, const IsoForm* form,
                                    unsigned jobs, const IsoCopyHooks& hooks);

// The expansion of a source whose form is read in units (its row has a decoder) into a plain
// target whose geometry is set, on the pipeline with `jobs` threads that decode batches of many
// blocks and write each at its own place (1 too: the reading still overlaps the decoding); the
// same bytes as isoConvertBlocks.
CopyResult isoExpandBlocksParallel(IsoImage* source, IsoImage* target, unsigned jobs,
                                   const IsoCopyHooks& hooks);
// The same expansion written in block order to a stream. A reader that closes its end of a
// pipe ends it quietly, as Done.
CopyResult isoExpandBlocksToStream(IsoImage* source, std::FILE* stream, unsigned jobs,
                                   const IsoCopyHooks& hooks);
