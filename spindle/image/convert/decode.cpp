// The parallel expansion of an image whose form is read in units (Z V1, Z V2, BZ V2, CSO, ZSO)
// into a plain one, on the pipeline: the reader thread reads the units' compressed bytes,
// the workers decode each batch and write it at its own place in the target (its length is
// known: the last block is stored first), and the calling thread takes the batches in order to
// tell the first failure and show the progress.
#include "spindle/image/convert/hooks.h"
#include "spindle/image/convert/source.h"

#include "platform/file.h"
#include "spindle/image/forms.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
// Blocks per batch: about a megabyte of output, written at once.
constexpr uint32_t BATCH_BLOCKS = 512;

struct Batch : PipelineBatch {
    SourceBatch bytes;
    bool writeFailed = false;
    int writeError = 0; // the system's reason for the worker's write that failed (an errno value)
};

struct Expansion {
    BlockSource source{};
    IsoImage* target = nullptr;  // written by the workers, each batch at its place; or none and
    std::FILE* stream = nullptr; // written here in block order
    const IsoCopyHooks* hooks = nullptr;
    uint64_t done = 0;
    int streamError = -1; // the errno of a write to the stream that failed
    // The workers' writes, one at a time: a file system takes the writes to one file in turn
    // anyway (Linux's buffered writes hold the file's lock), and a worker that waits here
    // sleeps instead of spinning in the kernel on the cores the decoding needs.
    std::mutex writing;
};

bool prepare(Expansion* expansion, Batch* batch) {
    return sourcePrepare(&expansion->source, &batch->bytes);
}

bool read(Expansion* expansion, Batch* batch) {
    return sourceRead(&expansion->source, &batch->bytes, batch->first, batch->count);
}

void* workerBegin(Expansion* expansion) {
    return sourceDecoderBegin(&expansion->source);
}

void workerEnd(Expansion* expansion, void* decoder) {
    sourceDecoderEnd(&expansion->source, static_cast<IsoDecoder*>(decoder));
}

void work(Expansion* expansion, void* decoder, Batch* batch) {
    sourceDecode(&expansion->source, static_cast<IsoDecoder*>(decoder), &batch->bytes, batch->first,
                 batch->count);
    batch->writeFailed = false;
    if (batch->bytes.failure != SourceFailure::None || !expansion->target)
        return;
    IsoImage* target = expansion->target;
    uint32_t size = batch->count * target->blocksize;
    int64_t position = int64_t(batch->first) * target->blocksize + target->offset;
    std::lock_guard<std::mutex> hold(expansion->writing);
    batch->writeFailed =
        isoWriteAt(target, uint64_t(position), batch->bytes.output.get(), size) != size;
    batch->writeError = batch->writeFailed ? fileLastError() : 0;
}

bool consume(Expansion* expansion, Batch* batch) {
    if (batch->bytes.failure != SourceFailure::None || batch->writeFailed)
        return false;
    if (expansion->stream) {
        size_t size = size_t(batch->count) * expansion->source.image->blocksize;
        errno = 0;
        if (std::fwrite(batch->bytes.output.get(), 1, size, expansion->stream) != size) {
            expansion->streamError = errno;
            batch->writeFailed = true;
            return false;
        }
    }
    expansion->done += batch->count;
    isoCopyProgress(*expansion->hooks, expansion->done);
    return true;
}

// Whether a write to the stream that failed with `error` failed because its reader went away.
bool streamGone(const Expansion* expansion, int error) {
    const IsoCopyHooks& hooks = *expansion->hooks;
    return hooks.streamGone && hooks.streamGone(hooks.context, error);
}

void report(Expansion* expansion, Batch* batch) {
    const IsoCopyHooks& hooks = *expansion->hooks;
    if (batch->bytes.failure != SourceFailure::None) {
        isoCopyFail(hooks, "%s", sourceFailureText(&expansion->source, &batch->bytes).c_str());
    } else if (expansion->stream && streamGone(expansion, expansion->streamError)) {
        // The reader of the pipe has had enough.
        isoCopyFail(hooks, nullptr);
    } else if (expansion->stream) {
        if (hooks.streamTold)
            hooks.streamTold(hooks.context);
        isoCopyFail(hooks, "cannot write block %llu to standard output: %s",
                    (unsigned long long)batch->first,
                    expansion->streamError > 0 ? std::strerror(expansion->streamError)
                                               : "write failed");
    } else {
        isoCopyFail(hooks, "cannot store block %llu in %s: %s", (unsigned long long)batch->first,
                    expansion->target->path,
                    batch->writeError ? std::strerror(batch->writeError)
                                      : "the write came up short");
    }
}

constexpr PipelineSteps<Expansion, Batch> steps{prepare, read,    workerBegin, workerEnd,
                                                work,    consume, report};

} // namespace

CopyResult isoExpandBlocksParallel(IsoImage* source, IsoImage* target, unsigned jobs,
                                   const IsoCopyHooks& hooks) {
    uint64_t blocks = source->blocks;
    if (blocks == 0)
        return CopyResult::Done;
    Expansion expansion;
    expansion.source = blockSourceOf(source, BATCH_BLOCKS);
    expansion.target = target;
    expansion.hooks = &hooks;
    // Storing the last block first gives the file its whole length at once; the file system
    // then takes the batches as writes inside the file, which costs it about half as much as
    // writes that extend the file. The last batch stores the block's real bytes over it. Only
    // when the index holds the last unit: a header may claim more blocks than the image has,
    // whose copy then ends at the first block it lacks.
    uint64_t position = 0;
    uint32_t size = 0;
    if (expansion.source.units &&
        isoUnitSpan(source, uint32_t((blocks - 1) / expansion.source.unitBlocks), &position,
                    &size) == IsoUnitFault::None) {
        std::vector<uint8_t> zeros(source->blocksize, 0);
        if (isoStoreBlocks(target, uint32_t(blocks - 1), 1, zeros.data()) != 0) {
            isoCopyFail(hooks, "cannot store block %llu in %s%s", (unsigned long long)(blocks - 1),
                        target->path, isoReasonOf(target).c_str());
            return CopyResult::Failed;
        }
    }
    return isoCopyResultOf(isoRunPipeline(
        steps, &expansion, isoCopyShape(blocks, expansion.source.batchBlocks, jobs, hooks)));
}

CopyResult isoExpandBlocksToStream(IsoImage* source, std::FILE* stream, unsigned jobs,
                                   const IsoCopyHooks& hooks) {
    Expansion expansion;
    expansion.source = blockSourceOf(source, BATCH_BLOCKS);
    expansion.stream = stream;
    expansion.hooks = &hooks;
    PipelineResult result = isoRunPipeline(
        steps, &expansion, isoCopyShape(source->blocks, expansion.source.batchBlocks, jobs, hooks));
    // A reader that has had enough ends the expansion as it wished.
    if ((result == PipelineResult::Failed && expansion.streamError >= 0 &&
         streamGone(&expansion, expansion.streamError)) ||
        (result == PipelineResult::Stopped && streamGone(&expansion, 0)))
        return CopyResult::Done;
    return isoCopyResultOf(result);
}
