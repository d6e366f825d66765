// The parallel expansion of an image whose form is read in units (Z V1, Z V2, BZ V2, CSO, ZSO)
// into a plain one, on the tool's pipeline: the reader thread reads the units' compressed bytes,
// the workers decode each batch and write it at its own place in the target (its length is
// known: the last block is stored first), and the calling thread takes the batches in order to
// tell the first failure and show the progress.
#include "cli/copy.h"
#include "cli/pipeline.h"
#include "cli/source.h"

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
    Progress* progress = nullptr;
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
    progressUpdate(expansion->progress, expansion->done);
    return true;
}

void report(Expansion* expansion, Batch* batch) {
    progressEnd(expansion->progress);
    if (batch->bytes.failure != SourceFailure::None) {
        sourceReport(&expansion->source, &batch->bytes);
    } else if (expansion->stream && toolOutputGone(expansion->streamError)) {
        // The reader of the pipe has had enough.
    } else if (expansion->stream) {
        toolOutputTold();
        toolNote("cannot write block %llu to standard output: %s", (unsigned long long)batch->first,
                 expansion->streamError > 0 ? std::strerror(expansion->streamError)
                                            : "write failed");
    } else {
        toolError("cannot store block %llu in %s: %s", (unsigned long long)batch->first,
                  expansion->target->path,
                  batch->writeError ? std::strerror(batch->writeError) : "the write came up short");
    }
}

constexpr PipelineSteps<Expansion, Batch> steps{prepare, read,    workerBegin, workerEnd,
                                                work,    consume, report};

CopyResult copyResultOf(PipelineResult result) {
    return result == PipelineResult::Done      ? CopyResult::Done
           : result == PipelineResult::Stopped ? CopyResult::Stopped
                                               : CopyResult::Failed;
}
} // namespace

CopyResult decodeBlocksParallel(IsoImage* source, IsoImage* target, unsigned jobs,
                                Progress* progress) {
    uint64_t blocks = source->blocks;
    if (blocks == 0)
        return CopyResult::Done;
    Expansion expansion;
    expansion.source = blockSourceOf(source, BATCH_BLOCKS);
    expansion.target = target;
    expansion.progress = progress;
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
            toolError("cannot store block %llu in %s%s", (unsigned long long)(blocks - 1),
                      target->path, reasonOf(target).c_str());
            return CopyResult::Failed;
        }
    }
    PipelineShape shape{blocks, expansion.source.batchBlocks, jobs, &toolStopRequested};
    return copyResultOf(runPipeline(steps, &expansion, shape));
}

CopyResult decodeBlocksToStream(IsoImage* source, std::FILE* stream, unsigned jobs,
                                Progress* progress) {
    Expansion expansion;
    expansion.source = blockSourceOf(source, BATCH_BLOCKS);
    expansion.stream = stream;
    expansion.progress = progress;
    PipelineShape shape{source->blocks, expansion.source.batchBlocks, jobs, &toolStopRequested};
    PipelineResult result = runPipeline(steps, &expansion, shape);
    // A reader that has had enough ends the expansion as it wished.
    if ((result == PipelineResult::Failed && expansion.streamError >= 0 &&
         toolOutputGone(expansion.streamError)) ||
        (result == PipelineResult::Stopped && toolPipeClosed))
        return CopyResult::Done;
    return copyResultOf(result);
}
