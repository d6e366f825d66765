// An opened image's blocks in batches, for the tool's pipelines (hash, verify): the library's
// block source (spindle/image/convert/source.h), its failures told as the tool's lines.
#pragma once

#include "spindle/image/convert/source.h"

// Tells why a batch failed, as the block-by-block copy tells it: "cannot read block N of
// PATH" and the library's lines under it (the library's reader is asked for the block again,
// so the threads reading the image must have finished).
void sourceReport(const BlockSource* source, const SourceBatch* batch);
