// The block-by-block copy that the dialog's conversion jobs and the tool's one-thread copy
// share.
#include "spindle/iso/forms.h"
#include "spindle/iso/image.h"

// Blocks go one at a time, in ascending LSN order, through one buffer; the first failed read or
// store ends the copy.
IsoCopyResult isoCopyBlocks(IsoImage* source, IsoImage* target, const IsoCopyHook* hook,
                            uint32_t* failedLsn) {
    // Zeroed once, not per block: bytes a read leaves untouched carry over.
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    if (target->form->keepsStoredHeaders)
        isoServeStoredHeaders(source, true);
    for (uint32_t lsn = 0; lsn < source->blocks; ++lsn) {
        if (hook && hook->begin)
            hook->begin(hook->context, lsn);
        IsoCopyResult failure = IsoCopyResult::Done;
        if (isoReadBlock(source, lsn, buffer) != 0)
            failure = IsoCopyResult::ReadFailed;
        else if (isoStoreBlock(target, lsn, buffer) != 0)
            failure = IsoCopyResult::StoreFailed;
        if (failure != IsoCopyResult::Done) {
            // Set only on failure; `step` is then not called for this block, though `begin` was.
            if (failedLsn)
                *failedLsn = lsn;
            return failure;
        }
        // A stop request after the last block still counts as Done: of 100 blocks, stopping at lsn
        // 99 gives Done, at lsn 41 Stopped.
        if (hook && hook->step && hook->step(hook->context, lsn + 1, source->blocks))
            return lsn + 1 == source->blocks ? IsoCopyResult::Done : IsoCopyResult::Stopped;
    }
    return IsoCopyResult::Done;
}
