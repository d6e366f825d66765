// What the conversion's copies share of their caller's hooks: the progress, the failure's line
// and the pipeline's shape with the stop flag and notes.
#pragma once

#include "spindle/image/convert/copy.h"
#include "spindle/image/convert/pipeline.h"

#include <cstdint>

#if defined(__MINGW32__)
#define ISO_COPY_PRINTF(string, first) __attribute__((format(gnu_printf, string, first)))
#else
#define ISO_COPY_PRINTF(string, first) __attribute__((format(printf, string, first)))
#endif

inline void isoCopyProgress(const IsoCopyHooks& hooks, uint64_t done) {
    if (hooks.progress)
        hooks.progress(hooks.context, done);
}

// Tells a failure's line through the hooks (none: only the progress ends).
void isoCopyFail(const IsoCopyHooks& hooks, const char* format, ...) ISO_COPY_PRINTF(2, 3);
// The stop flag of the hooks; one never set when they have none.
const volatile std::sig_atomic_t* isoCopyStop(const IsoCopyHooks& hooks);

// The shape of a copy's pipeline, its stop flag and notes the hooks'.
inline PipelineShape isoCopyShape(uint64_t blocks, uint32_t batchBlocks, unsigned jobs,
                                  const IsoCopyHooks& hooks) {
    return PipelineShape{blocks, batchBlocks, jobs, isoCopyStop(hooks), hooks.note, hooks.context};
}

inline CopyResult isoCopyResultOf(PipelineResult result) {
    return result == PipelineResult::Done      ? CopyResult::Done
           : result == PipelineResult::Stopped ? CopyResult::Stopped
                                               : CopyResult::Failed;
}
