// The parallel copy into a form written in units (Z V2, BZ V2, CSO, ZSO, CHD), on the
// pipeline, as the unit engine's stages: the reader thread reads the source's blocks (a
// compressed source's units), the workers decode them where the source is compressed and
// encode the target's units, each with a codec state of its own, and the calling thread
// appends the encoded batches to the target in block order.
#include "spindle/image/convert/hooks.h"
#include "spindle/image/convert/source.h"

#include "spindle/image/forms.h"
#include "spindle/image/tracks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

namespace {
// Blocks per batch, rounded up to whole units of the source and of the target.
constexpr uint32_t BATCH_BLOCKS = 64;

struct Batch : PipelineBatch {
    SourceBatch bytes;
    std::unique_ptr<uint8_t[]> output; // one unitRoom-sized slot per unit
    std::vector<uint32_t> sizes;       // encoded length of each unit
    int encodeResult = 0;   // the encoder's code for the first unit that failed, 0 when none did
    uint64_t failedLsn = 0; // the first block of that unit
};

struct Compression {
    BlockSource source;
    IsoImage* target;
    const IsoCopyHooks* hooks;
    uint32_t unitBlocks; // the target's unit and the room of an encoded one
    uint32_t unitRoom;
    uint64_t done = 0;
    uint64_t failedLsn = 0; // the block an append failed at
};

struct WorkerState {
    IsoDecoder* decoder;
    IsoEncoder* encoder;
};

uint32_t unitCount(const Compression* compression, uint32_t blocks) {
    return blocks / compression->unitBlocks + (blocks % compression->unitBlocks != 0);
}

// The target's units of a batch, as both pipelines below lay them out: `count` blocks of
// `blocksize` bytes, `unitBlocks` to a unit, each encoded unit in a slot of `unitRoom` bytes.
struct UnitLayout {
    IsoImage* target;
    uint32_t blocksize;
    uint32_t unitBlocks;
    uint32_t unitRoom;
};

// Encodes the `count` blocks at `in`, from block `lsn`, unit by unit into the slots of `out`,
// their lengths into `sizes`. 0, or the encoder's code for the first unit that failed, whose
// first block (counted from `in`) goes to `*failedBlock`.
int encodeUnits(const UnitLayout& layout, IsoEncoder* encoder, uint64_t lsn, const uint8_t* in,
                uint32_t count, uint8_t* out, uint32_t* sizes, uint32_t* failedBlock) {
    for (uint32_t first = 0, unit = 0; first < count; first += layout.unitBlocks, ++unit) {
        uint32_t blocks = std::min(count - first, layout.unitBlocks);
        int result =
            isoUnitEncodeAt(layout.target, encoder, (lsn + first) / layout.unitBlocks,
                            in + size_t(first) * layout.blocksize, blocks * layout.blocksize,
                            out + size_t(unit) * layout.unitRoom, &sizes[unit]);
        if (result != 0) {
            *failedBlock = first;
            return result;
        }
    }
    return 0;
}

UnitLayout layoutOf(const Compression* compression) {
    return {compression->target, compression->source.image->blocksize, compression->unitBlocks,
            compression->unitRoom};
}

bool prepare(Compression* compression, Batch* batch) {
    uint32_t units = unitCount(compression, compression->source.batchBlocks);
    batch->output.reset(new (std::nothrow) uint8_t[size_t(units) * compression->unitRoom]);
    batch->sizes.assign(units, 0);
    return batch->output && sourcePrepare(&compression->source, &batch->bytes);
}

bool read(Compression* compression, Batch* batch) {
    return sourceRead(&compression->source, &batch->bytes, batch->first, batch->count);
}

void* workerBegin(Compression* compression) {
    auto* state = new (std::nothrow) WorkerState{};
    if (state) {
        state->decoder = sourceDecoderBegin(&compression->source);
        state->encoder = isoUnitEncoderCreate(compression->target);
    }
    return state;
}

void workerEnd(Compression* compression, void* context) {
    auto* state = static_cast<WorkerState*>(context);
    if (!state)
        return;
    sourceDecoderEnd(&compression->source, state->decoder);
    isoUnitEncoderDestroy(compression->target, state->encoder);
    delete state;
}

void work(Compression* compression, void* context, Batch* batch) {
    auto* state = static_cast<WorkerState*>(context);
    sourceDecode(&compression->source, state ? state->decoder : nullptr, &batch->bytes,
                 batch->first, batch->count);
    batch->encodeResult = 0;
    if (batch->bytes.failure != SourceFailure::None)
        return;
    uint32_t failed = 0;
    batch->encodeResult = encodeUnits(layoutOf(compression), state ? state->encoder : nullptr,
                                      batch->first, batch->bytes.output.get(), batch->count,
                                      batch->output.get(), batch->sizes.data(), &failed);
    if (batch->encodeResult != 0)
        batch->failedLsn = batch->first + failed;
}

// Appends the units of an encoded batch in order. 0 or -1.
int appendBatch(Compression* compression, Batch* batch) {
    uint32_t failed = 0;
    if (isoUnitAppend(compression->target, batch->output.get(), compression->unitRoom,
                      batch->sizes.data(), unitCount(compression, batch->count), &failed) == 0)
        return 0;
    compression->failedLsn = batch->first + uint64_t(failed) * compression->unitBlocks;
    return -1;
}

bool consume(Compression* compression, Batch* batch) {
    if (batch->bytes.failure != SourceFailure::None || batch->encodeResult != 0)
        return false;
    if (appendBatch(compression, batch) != 0)
        return false;
    compression->done += batch->count;
    isoCopyProgress(*compression->hooks, compression->done);
    return true;
}

void report(Compression* compression, Batch* batch) {
    const IsoCopyHooks& hooks = *compression->hooks;
    if (batch->bytes.failure != SourceFailure::None)
        isoCopyFail(hooks, "%s", sourceFailureText(&compression->source, &batch->bytes).c_str());
    else if (batch->encodeResult != 0)
        isoCopyFail(hooks, "cannot compress block %llu of %s (error %d)",
                    (unsigned long long)batch->failedLsn, compression->source.image->path,
                    batch->encodeResult);
    else
        isoCopyFail(hooks, "cannot store block %llu in %s%s",
                    (unsigned long long)compression->failedLsn, compression->target->path,
                    isoReasonOf(compression->target).c_str());
}

constexpr PipelineSteps<Compression, Batch> steps{prepare, read,    workerBegin, workerEnd,
                                                  work,    consume, report};

// A disc of tracks into a target that stores it frame by frame (a CD CHD): the reader thread
// makes the target's frames from the source's track sectors (isoReadTrackFrame: the mapping of
// blocks to frames, the padding frames among them, is known from the track list), the workers
// encode whole units of frames, and the calling thread appends them in order.
struct FrameBatch : PipelineBatch {
    std::unique_ptr<uint8_t[]> frames; // the target's blocks, blocksize each
    std::unique_ptr<uint8_t[]> output; // one unitRoom-sized slot per unit
    std::vector<uint32_t> sizes;
    uint64_t readFailed = UINT64_MAX; // the frame that did not read
    int encodeResult = 0;
    uint64_t failedFrame = 0;
};

struct FrameCopy {
    IsoImage* source;
    IsoImage* target;
    const IsoCopyHooks* hooks;
    uint32_t unitBlocks;
    uint32_t unitRoom;
    uint32_t batchBlocks;
    uint64_t done = 0;
    uint64_t failedFrame = 0;
};

uint32_t frameUnits(const FrameCopy* copy, uint32_t frames) {
    return (frames + copy->unitBlocks - 1) / copy->unitBlocks;
}

UnitLayout frameLayout(const FrameCopy* copy) {
    return {copy->target, copy->target->blocksize, copy->unitBlocks, copy->unitRoom};
}

bool framePrepare(FrameCopy* copy, FrameBatch* batch) {
    uint32_t units = frameUnits(copy, copy->batchBlocks);
    batch->frames.reset(new (std::nothrow)
                            uint8_t[size_t(copy->batchBlocks) * copy->target->blocksize]);
    batch->output.reset(new (std::nothrow) uint8_t[size_t(units) * copy->unitRoom]);
    batch->sizes.assign(units, 0);
    return batch->frames && batch->output;
}

bool frameRead(FrameCopy* copy, FrameBatch* batch) {
    batch->readFailed = UINT64_MAX;
    const IsoWriteOptions& options = isoWriteOptionsOf(copy->target);
    uint32_t blocksize = copy->target->blocksize;
    for (uint32_t i = 0; i < batch->count; ++i)
        if (isoReadTrackFrame(copy->source, options, uint32_t(batch->first + i),
                              batch->frames.get() + size_t(i) * blocksize) != 0) {
            batch->readFailed = batch->first + i;
            return false;
        }
    return true;
}

void* frameWorkerBegin(FrameCopy* copy) {
    return isoUnitEncoderCreate(copy->target);
}

void frameWorkerEnd(FrameCopy* copy, void* state) {
    isoUnitEncoderDestroy(copy->target, static_cast<IsoEncoder*>(state));
}

void frameWork(FrameCopy* copy, void* state, FrameBatch* batch) {
    batch->encodeResult = 0;
    if (batch->readFailed != UINT64_MAX)
        return;
    uint32_t failed = 0;
    batch->encodeResult = encodeUnits(frameLayout(copy), static_cast<IsoEncoder*>(state),
                                      batch->first, batch->frames.get(), batch->count,
                                      batch->output.get(), batch->sizes.data(), &failed);
    if (batch->encodeResult != 0)
        batch->failedFrame = batch->first + failed;
}

bool frameConsume(FrameCopy* copy, FrameBatch* batch) {
    if (batch->readFailed != UINT64_MAX || batch->encodeResult != 0)
        return false;
    uint32_t failed = 0;
    if (isoUnitAppend(copy->target, batch->output.get(), copy->unitRoom, batch->sizes.data(),
                      frameUnits(copy, batch->count), &failed) != 0) {
        copy->failedFrame = batch->first + uint64_t(failed) * copy->unitBlocks;
        return false;
    }
    copy->done += batch->count;
    isoCopyProgress(*copy->hooks, copy->done);
    return true;
}

void frameReport(FrameCopy* copy, FrameBatch* batch) {
    const IsoCopyHooks& hooks = *copy->hooks;
    if (batch->readFailed != UINT64_MAX)
        isoCopyFail(hooks, "cannot read the sector of frame %llu of %s%s",
                    (unsigned long long)batch->readFailed, copy->source->path,
                    isoReasonOf(copy->source).c_str());
    else if (batch->encodeResult != 0)
        isoCopyFail(hooks, "cannot compress frame %llu of %s (error %d)",
                    (unsigned long long)batch->failedFrame, copy->source->path,
                    batch->encodeResult);
    else
        isoCopyFail(hooks, "cannot store frame %llu in %s%s", (unsigned long long)copy->failedFrame,
                    copy->target->path, isoReasonOf(copy->target).c_str());
}

constexpr PipelineSteps<FrameCopy, FrameBatch> frameSteps{
    framePrepare, frameRead,    frameWorkerBegin, frameWorkerEnd,
    frameWork,    frameConsume, frameReport};

PipelineResult copyFramesParallel(IsoImage* source, IsoImage* target, unsigned jobs,
                                  const IsoCopyHooks& hooks, uint32_t unitBlocks,
                                  uint32_t unitRoom) {
    uint32_t batchBlocks = (BATCH_BLOCKS + unitBlocks - 1) / unitBlocks * unitBlocks;
    FrameCopy copy{source, target, &hooks, unitBlocks, unitRoom, batchBlocks};
    return isoRunPipeline(frameSteps, &copy,
                          isoCopyShape(target->blocks, batchBlocks, jobs, hooks));
}
} // namespace

CopyResult isoConvertBlocksParallel(IsoImage* source, IsoImage* target, const IsoForm* form,
                                    unsigned jobs, const IsoCopyHooks& hooks) {
    uint32_t sourceUnit = isoReadsInUnits(source) ? isoUnitBlocks(*source->form, source) : 1;
    uint32_t targetUnit = 0;
    uint32_t targetRoom = 0;
    if (!isoWriteUnit(*form, target, &targetUnit, &targetRoom) || targetUnit == 0) {
        isoCopyFail(hooks, "%s is not written in units", target->path);
        return CopyResult::Failed;
    }
    if (form->keepsStoredHeaders)
        isoServeStoredHeaders(source, true);
    PipelineResult result;
    if (isoWriteOptionsOf(target).trackCount > 0) {
        result = copyFramesParallel(source, target, jobs, hooks, targetUnit, targetRoom);
        return isoCopyResultOf(result);
    }
    uint32_t unit = std::lcm(sourceUnit, targetUnit);
    Compression compression{blockSourceOf(source, (BATCH_BLOCKS + unit - 1) / unit * unit), target,
                            &hooks, targetUnit, targetRoom};
    result =
        isoRunPipeline(steps, &compression,
                       isoCopyShape(source->blocks, compression.source.batchBlocks, jobs, hooks));
    return isoCopyResultOf(result);
}
