// The conversion's copies (spindle/image/convert/copy.h) with the tool's progress line, its stop
// request and its lines: block by block through isoCopyBlocks, or for forms written in units
// with the encoding spread over several threads and the appending kept in order, which writes
// the same bytes.
#pragma once

#include "cli/tool.h"
#include "spindle/image/convert/copy.h"

#include <cstdint>
#include <cstdio>

struct IsoImage;
struct IsoForm;

// The tool's hooks of a copy: its progress line, its stop request and its lines on standard
// error (the progress line ended first).
IsoCopyHooks toolCopyHooks(Progress* progress);

// Copies blocks 0 to `source->blocks` - 1 through isoReadBlock and isoStoreBlock, as the
// dialog's jobs do. Reports a failure itself; stops early when toolStopRequested is set.
CopyResult copyBlocks(IsoImage* source, IsoImage* target, Progress* progress);

// The same copy into a target of a form written in units (its row has an encoder) whose
// geometry is set, on the pipeline with `jobs` threads that decode a compressed source and
// encode; reading and appending stay in order.
CopyResult copyBlocksParallel(IsoImage* source, IsoImage* target, const IsoForm* form,
                              unsigned jobs, Progress* progress);

// The expansion of a source whose form is read in units (its row has a decoder) into a plain
// target whose geometry is set, on the pipeline with `jobs` threads that decode batches of many
// blocks and write each at its own place (1 too: the reading still overlaps the decoding); the
// same bytes as copyBlocks.
CopyResult decodeBlocksParallel(IsoImage* source, IsoImage* target, unsigned jobs,
                                Progress* progress);
// The same expansion written in block order to a stream (standard output). A reader that
// closes its end of a pipe ends it quietly, as Done.
CopyResult decodeBlocksToStream(IsoImage* source, std::FILE* stream, unsigned jobs,
                                Progress* progress);
