// One conversion: replacement, create, geometry, copy, settle.
#include "spindle/image/convert/run.h"

#include "spindle/image/convert/source.h"
#include "spindle/image/forms.h"

#include <cstdio>

namespace {
void tell(const IsoConvertHooks& hooks, const std::string& line) {
    if (hooks.replace.note)
        hooks.replace.note(hooks.replace.context, line.c_str());
}

// The longest name the library creates for a target of `form` (one with a table names that too).
size_t longestName(const IsoForm& form) {
    // The form's entryBytes decides here, as it does for the table argument in isoConvertBegin, so
    // the length limit and the reservation agree on whether a table is written.
    return form.entryBytes != 0 ? ISO_TABLED_PATH_MAX : size_t(ISO_PATH_SIZE - 1);
}

// Settles a conversion whose copy ended with `result`.
bool settle(IsoConversion* conversion, const IsoConvertHooks& hooks, CopyResult result) {
    IsoImage* created = conversion->created;
    conversion->created = nullptr;
    return isoReplacementSettle(hooks.replace, &conversion->replacement, created, result,
                                conversion->options.verb);
}

// Chooses the copy routine. Compressing with 4 jobs takes the parallel converter, with 1 job the
// block loop. Decompressing with 1 job already takes the parallel expander, provided the source's
// form has a decoder. With 0 jobs both directions use the block loop.
CopyResult copyAll(IsoConversion* conversion, const IsoConvertHooks& hooks) {
    IsoImage* source = conversion->source;
    IsoImage* created = conversion->created;
    unsigned jobs = conversion->options.jobs;
    const IsoForm& form = *created->form;
    if (conversion->options.flag != 0 && jobs > 1)
        return isoConvertBlocksParallel(source, created, &form, jobs, hooks.copy);
    if (conversion->options.flag == 0 && jobs > 0 && isoFormOf(source->flags).decode)
        return isoExpandBlocksParallel(source, created, jobs, hooks.copy);
    return isoConvertBlocks(source, created, hooks.copy);
}
} // namespace

IsoConvertBegin isoConvertBegin(IsoConversion* conversion, IsoImage* source,
                                const std::string& target, const IsoConvertOptions& options,
                                const IsoConvertHooks& hooks) {
    conversion->source = source;
    conversion->created = nullptr;
    conversion->options = options;
    const IsoForm& form = isoFormOf(options.flag);
    // A measure passes as forced: it never replaces the target, so an existing one is no reason to
    // refuse.
    if (!isoReplacementBegin(hooks.replace, &conversion->replacement, source->path, target,
                             form.entryBytes != 0, options.force || options.measure,
                             longestName(form)))
        return IsoConvertBegin::Refused;
    const char* temporary = conversion->replacement.temporary.c_str();
    conversion->created = options.flag != 0
                              ? isoCreate(temporary, options.flag, options.level, &options.write)
                              : isoCreate(temporary, 0);
    if (!conversion->created) {
        // The reason is fetched before settling, since settling makes further calls that could
        // replace this thread's last error.
        tell(hooks, "cannot create " + target + isoReasonOf(nullptr));
        settle(conversion, hooks, CopyResult::Failed);
        return IsoConvertBegin::NotCreated;
    }
    return IsoConvertBegin::Ready;
}

bool isoConvertRun(IsoConversion* conversion, const IsoConvertHooks& hooks, CopyResult* result,
                   int64_t* measured) {
    IsoImage* source = conversion->source;
    IsoImage* created = conversion->created;
    const std::string& target = conversion->replacement.target;
    // Both outputs get their failure values first, so the early return below leaves them defined.
    if (result)
        *result = CopyResult::Failed;
    if (measured)
        *measured = -1;
    // A target whose header cannot be written would be filled with blocks it cannot describe.
    if (isoSetGeometryFor(created, source) != 0) {
        // The message must be built before settle, which releases the image that holds the reason.
        tell(hooks, "cannot set the geometry of " + target + isoReasonOf(created));
        return settle(conversion, hooks, CopyResult::Failed);
    }
    // Has to be switched on before the copy starts, because it changes what the source serves to
    // it.
    if (created->form->keepsStoredHeaders)
        isoServeStoredHeaders(source, true);
    if (hooks.started)
        hooks.started(hooks.copy.context, target.c_str(), created->blocks, created->blocksize);
    CopyResult copied = copyAll(conversion, hooks);
    if (hooks.ended)
        hooks.ended(hooks.copy.context);
    // This is the copy's own outcome and can differ from the return value: a copy that is Done
    // still returns false when the rename into place fails.
    if (result)
        *result = copied;
    if (conversion->options.measure) {
        // Ownership passes to isoReplacementMeasure, which releases the image, so the pointer is
        // dropped as in settle.
        conversion->created = nullptr;
        int64_t bytes =
            isoReplacementMeasure(hooks.replace, &conversion->replacement, created, copied);
        if (measured)
            *measured = bytes;
        return bytes >= 0;
    }
    return settle(conversion, hooks, copied);
}

bool isoConvert(IsoConversion* conversion, IsoImage* source, const std::string& target,
                const IsoConvertOptions& options, const IsoConvertHooks& hooks, int64_t* measured) {
    // Set here as well, because a begin that is not Ready returns before isoConvertRun could set
    // it.
    if (measured)
        *measured = -1;
    // Nothing is left to undo here: isoConvertBegin has already settled an image it could not
    // create.
    if (isoConvertBegin(conversion, source, target, options, hooks) != IsoConvertBegin::Ready)
        return false;
    return isoConvertRun(conversion, hooks, nullptr, measured);
}
