// The block-by-block copy: the library's own loop, with the tool's progress line and stop
// request as its hook.
#include "cli/copy.h"

#include "spindle/image/image.h"

namespace {
bool copyStep(void* context, uint32_t done, uint32_t) {
    progressUpdate(static_cast<Progress*>(context), done);
    return toolStopRequested != 0;
}
} // namespace

CopyResult copyBlocks(IsoImage* source, IsoImage* target, Progress* progress) {
    if (toolStopRequested)
        return CopyResult::Stopped;
    IsoCopyHook hook{nullptr, copyStep, progress};
    uint32_t lsn = 0;
    switch (isoCopyBlocks(source, target, &hook, &lsn)) {
        case IsoCopyResult::Done:
            return CopyResult::Done;
        case IsoCopyResult::Stopped:
            return CopyResult::Stopped;
        case IsoCopyResult::ReadFailed:
            progressEnd(progress);
            toolError("cannot read block %u of %s%s", lsn, source->path, reasonOf(source).c_str());
            return CopyResult::Failed;
        case IsoCopyResult::StoreFailed:
            progressEnd(progress);
            toolError("cannot store block %u in %s%s", lsn, target->path, reasonOf(target).c_str());
            return CopyResult::Failed;
    }
    return CopyResult::Failed;
}
