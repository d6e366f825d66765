// The parallel copy into a Z V2 or BZ V2 container.
//
// Three kinds of thread share a fixed ring of batches of blocks. One reader thread reads the
// source's blocks in order into free batches (the source record serves that thread alone) and
// queues them; the encoding threads take queued batches and encode their units, each with a
// codec state of its own; the calling thread appends the encoded batches to the target in ring
// order and frees them for the reader. The ring bounds the memory and how far reading runs
// ahead of appending.
#include "cli/copy.h"
#include "cli/ring.h"

#include "spindle/iso/forms.h"

#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {
// Blocks per batch: a multiple of 16, so that chunks of 16 blocks never straddle batches.
constexpr uint32_t BATCH_BLOCKS = 64;

struct Batch {
    std::unique_ptr<uint8_t[]> input;  // BATCH_BLOCKS stored blocks, back to back
    std::unique_ptr<uint8_t[]> output; // one unitRoom-sized slot per unit
    uint32_t sizes[BATCH_BLOCKS];      // encoded length of each unit
    uint32_t firstLsn;
    uint32_t count;     // blocks in this batch
    int encodeResult;   // the encoder's code for the first unit that failed, 0 when none did
    uint32_t failedLsn; // the first block of that unit, or the block that did not read
    bool readFailed;    // reading stopped at failedLsn; the batch holds nothing to append
    bool ready;         // encoded, or failed to read; guarded by the ring's lock
};

struct Pipeline {
    IsoImage* source;
    const IsoForm* form;
    int level; // the target's encoder level
    uint32_t blocksize;
    BatchRing<Batch> ring;
};

uint32_t unitCount(const IsoForm* form, uint32_t blocks) {
    return (blocks + form->unitBlocks - 1) / form->unitBlocks;
}

void encodeBatch(const Pipeline* pipeline, IsoEncoder* state, Batch* batch) {
    const IsoForm* form = pipeline->form;
    batch->encodeResult = 0;
    uint32_t units = unitCount(form, batch->count);
    for (uint32_t unit = 0; unit < units; ++unit) {
        uint32_t first = unit * form->unitBlocks;
        uint32_t blocks =
            batch->count - first < form->unitBlocks ? batch->count - first : form->unitBlocks;
        const uint8_t* in = batch->input.get() + size_t(first) * pipeline->blocksize;
        uint8_t* out = batch->output.get() + size_t(unit) * form->unitRoom;
        int result =
            state ? form->encode(state, in, blocks * pipeline->blocksize, out, &batch->sizes[unit])
                  : -1;
        if (result != 0) {
            batch->encodeResult = result;
            batch->failedLsn = batch->firstLsn + first;
            return;
        }
    }
}

void encodeWorker(Pipeline* pipeline) {
    IsoEncoder* state = pipeline->form->encoderCreate(pipeline->level);
    while (Batch* batch = ringNextQueued(&pipeline->ring)) {
        encodeBatch(pipeline, state, batch);
        ringMarkReady(&pipeline->ring, batch);
    }
    if (state)
        pipeline->form->encoderDestroy(state);
}

void readWorker(Pipeline* pipeline) {
    IsoImage* source = pipeline->source;
    for (uint32_t next = 0; next < source->blocks;) {
        Batch* batch = ringNextFree(&pipeline->ring);
        if (!batch)
            return;
        batch->firstLsn = next;
        batch->count = source->blocks - next < BATCH_BLOCKS ? source->blocks - next : BATCH_BLOCKS;
        if (isoReadBlocks(source, next, batch->count, batch->input.get(), &batch->failedLsn) != 0) {
            batch->readFailed = true;
            ringMarkReady(&pipeline->ring, batch);
            return;
        }
        ringQueue(&pipeline->ring, batch);
        next += batch->count;
    }
}

// Appends the units of an encoded batch in order: at once where the form can, moving them
// together first. 0 or -1.
int appendBatch(Pipeline* pipeline, IsoImage* target, Batch* batch, uint32_t* failedLsn) {
    const IsoForm* form = pipeline->form;
    uint32_t units = unitCount(form, batch->count);
    if (form->appendUnits) {
        uint8_t* output = batch->output.get();
        size_t packed = 0;
        for (uint32_t unit = 0; unit < units; ++unit) {
            // Each unit moves to a place no later than its own slot.
            std::memmove(output + packed, output + size_t(unit) * form->unitRoom,
                         batch->sizes[unit]);
            packed += batch->sizes[unit];
        }
        if (form->appendUnits(target, output, batch->sizes, units) != 0) {
            *failedLsn = batch->firstLsn;
            return -1;
        }
        return 0;
    }
    for (uint32_t unit = 0; unit < units; ++unit) {
        const uint8_t* data = batch->output.get() + size_t(unit) * form->unitRoom;
        if (form->append(target, data, batch->sizes[unit]) != 0) {
            *failedLsn = batch->firstLsn + unit * form->unitBlocks;
            return -1;
        }
    }
    return 0;
}
} // namespace

CopyResult copyBlocksParallel(IsoImage* source, IsoImage* target, const IsoForm* form,
                              unsigned jobs, Progress* progress) {
    uint32_t blocks = source->blocks;
    uint32_t units = unitCount(form, BATCH_BLOCKS);
    // No more encoding threads than batches, and a ring that lets each of them hold a batch
    // while as many again wait, without more batches than the image has.
    uint32_t batches = (blocks + BATCH_BLOCKS - 1) / BATCH_BLOCKS;
    if (batches == 0)
        return CopyResult::Done;
    if (jobs > batches)
        jobs = batches;
    size_t slots = size_t(jobs) * 2 + 2;
    if (slots > batches)
        slots = batches;

    Pipeline pipeline;
    pipeline.source = source;
    pipeline.form = form;
    pipeline.level = target->level;
    pipeline.blocksize = source->blocksize;
    pipeline.ring.slots = std::vector<Batch>(slots);
    for (Batch& batch : pipeline.ring.slots) {
        batch.input.reset(new (std::nothrow) uint8_t[size_t(BATCH_BLOCKS) * source->blocksize]);
        batch.output.reset(new (std::nothrow) uint8_t[size_t(units) * form->unitRoom]);
        if (!batch.input || !batch.output) {
            toolError("not enough memory for %zu batches of %u blocks", slots, BATCH_BLOCKS);
            return CopyResult::Failed;
        }
    }
    pipeline.ring.queue.reserve(batches);

    toolQuiet();
    std::vector<std::thread> threads;
    threads.reserve(size_t(jobs) + 1);
    if (ringStartThreads(&threads, jobs, encodeWorker, &pipeline) == 0 ||
        ringStartThreads(&threads, 1, readWorker, &pipeline) == 0) {
        ringStop(&pipeline.ring, &threads);
        toolError("cannot start the copying threads");
        return CopyResult::Failed;
    }

    CopyResult result = CopyResult::Done;
    uint32_t done = 0;
    for (uint64_t index = 0; index < batches; ++index) {
        Batch* batch = &pipeline.ring.slots[index % slots];
        if (!ringAwaitReady(&pipeline.ring, batch)) {
            result = CopyResult::Stopped;
            break;
        }
        uint32_t failedLsn = batch->failedLsn;
        if (batch->readFailed || batch->encodeResult != 0 ||
            appendBatch(&pipeline, target, batch, &failedLsn) != 0) {
            progressEnd(progress);
            if (batch->readFailed)
                toolError("cannot read block %u of %s", failedLsn, source->path);
            else if (batch->encodeResult != 0)
                toolError("cannot compress block %u of %s (error %d)", failedLsn, source->path,
                          batch->encodeResult);
            else
                toolError("cannot store block %u in %s", failedLsn, target->path);
            result = CopyResult::Failed;
            break;
        }
        done += batch->count;
        ringRelease(&pipeline.ring, batch);
        progressUpdate(progress, done);
        if (toolStopRequested) {
            result = done == blocks ? CopyResult::Done : CopyResult::Stopped;
            break;
        }
    }
    ringStop(&pipeline.ring, &threads);
    return result;
}
