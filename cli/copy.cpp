// The conversion's copies with the tool's hooks: its progress line, its stop request and its
// lines on standard error (the progress line ended first).
#include "cli/copy.h"

namespace {
// `done` is the running total so far, not an increment, as in writeTrackFile's calls of
// progressUpdate.
void showProgress(void* context, uint64_t done) {
    progressUpdate(static_cast<Progress*>(context), done);
}

// Ends the progress line before the error is printed. commandDecompress calls progressEnd again
// after a failed copy, so a second end must stay harmless.
void showFailure(void* context, const char* line) {
    progressEnd(static_cast<Progress*>(context));
    // A null line prints nothing, yet the progress line has been ended all the same.
    if (line)
        toolError("%s", line);
}

void showNote(void*, const char* line) {
    toolNote("%s", line);
}

bool outputGone(void*, int error) {
    return toolOutputGone(error);
}

void outputTold(void*) {
    toolOutputTold();
}

} // namespace

IsoCopyHooks toolCopyHooks(Progress* progress) {
    IsoCopyHooks hooks;
    // Kept as a bare pointer that showProgress and showFailure cast back, so `progress` must be a
    // Progress that outlives the copy.
    hooks.context = progress;
    hooks.progress = showProgress;
    hooks.stop = &toolStopRequested;
    hooks.fail = showFailure;
    hooks.note = showNote;
    hooks.streamGone = outputGone;
    hooks.streamTold = outputTold;
    return hooks;
}

CopyResult copyBlocks(IsoImage* source, IsoImage* target, Progress* progress) {
    return isoConvertBlocks(source, target, toolCopyHooks(progress));
}

CopyResult copyBlocksParallel(IsoImage* source, IsoImage* target, const IsoForm* form,
                              unsigned jobs, Progress* progress) {
    return isoConvertBlocksParallel(source, target, form, jobs, toolCopyHooks(progress));
}

CopyResult decodeBlocksParallel(IsoImage* source, IsoImage* target, unsigned jobs,
                                Progress* progress) {
    return isoExpandBlocksParallel(source, target, jobs, toolCopyHooks(progress));
}

// The caller prepares the stream: commandDecompress starts the progress and calls
// consoleBinaryOutput first.
CopyResult decodeBlocksToStream(IsoImage* source, std::FILE* stream, unsigned jobs,
                                Progress* progress) {
    return isoExpandBlocksToStream(source, stream, jobs, toolCopyHooks(progress));
}
