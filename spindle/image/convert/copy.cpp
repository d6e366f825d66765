// The block-by-block copy: the library's own loop with the caller's progress and stop flag as
// its hook; and the hooks the copies share.
#include "spindle/image/convert/hooks.h"
#include "spindle/image/convert/source.h"

#include "spindle/image/image.h"

#include <cstdarg>
#include <cstdio>

namespace {
// Runs with the count of blocks done so far. Progress is told before the flag is read, so a
// stopped copy has still reported its last count. A nonzero flag returns true, which asks the loop
// to end.
bool copyStep(void* context, uint32_t done, uint32_t) {
    const IsoCopyHooks& hooks = *static_cast<const IsoCopyHooks*>(context);
    isoCopyProgress(hooks, done);
    return *isoCopyStop(hooks) != 0;
}

// Calls the hook without a null check, so it may be installed only when `block` is set.
void copyBegin(void* context, uint32_t lsn) {
    const IsoCopyHooks& hooks = *static_cast<const IsoCopyHooks*>(context);
    hooks.block(hooks.context, lsn);
}
} // namespace

void isoCopyFail(const IsoCopyHooks& hooks, const char* format, ...) {
    if (!hooks.fail)
        return;
    // A null format still reaches the hook, as a null line: the failure ends the progress but is
    // not told.
    if (!format) {
        hooks.fail(hooks.context, nullptr);
        return;
    }
    char line[ISO_PATH_SIZE * 2 + 400];
    va_list args;
    va_start(args, format);
    // A line longer than the buffer is cut, not overrun.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    hooks.fail(hooks.context, line);
}

const volatile std::sig_atomic_t* isoCopyStop(const IsoCopyHooks& hooks) {
    // Static, so the returned pointer stays valid after the call.
    static const volatile std::sig_atomic_t never = 0;
    return hooks.stop ? hooks.stop : &never;
}

CopyResult isoConvertBlocks(IsoImage* source, IsoImage* target, const IsoCopyHooks& hooks) {
    // A flag set beforehand ends the copy before any block is touched.
    if (*isoCopyStop(hooks))
        return CopyResult::Stopped;
    IsoCopyHook hook{hooks.block ? copyBegin : nullptr, copyStep,
                     const_cast<IsoCopyHooks*>(&hooks)};
    uint32_t lsn = 0;
    switch (isoCopyBlocks(source, target, &hook, &lsn)) {
        case IsoCopyResult::Done:
            return CopyResult::Done;
        case IsoCopyResult::Stopped:
            return CopyResult::Stopped;
        case IsoCopyResult::ReadFailed:
            isoCopyFail(hooks, "cannot read block %u of %s%s", lsn, source->path,
                        isoReasonOf(source).c_str());
            return CopyResult::Failed;
        case IsoCopyResult::StoreFailed:
            isoCopyFail(hooks, "cannot store block %u in %s%s", lsn, target->path,
                        isoReasonOf(target).c_str());
            return CopyResult::Failed;
    }
    // Reached only by a result outside the cases above, which counts as a failure.
    return CopyResult::Failed;
}
