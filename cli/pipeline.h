// The tool's long commands (compress, decompress, hash, verify) run the library's one threaded
// pipeline (spindle/image/convert/pipeline.h); its own lines are the tool's notes.
#pragma once

#include "cli/tool.h"
#include "spindle/image/convert/pipeline.h"

inline void toolPipelineNote(void*, const char* line) {
    toolNote("%s", line);
}

// isoRunPipeline with the pipeline's lines shown as the tool's notes (unless the shape sends
// them elsewhere).
template <typename Context, typename Batch>
PipelineResult runPipeline(const PipelineSteps<Context, Batch>& steps, Context* context,
                           PipelineShape shape, uint64_t* consumedBlocks = nullptr) {
    if (!shape.note)
        shape.note = toolPipelineNote;
    return isoRunPipeline(steps, context, shape, consumedBlocks);
}
