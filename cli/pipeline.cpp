// The parallel copy into a Z V2 or BZ V2 container.
//
// Three kinds of thread share a fixed ring of batches of blocks. One reader thread reads the
// source's blocks in order into free batches (the source record serves that thread alone) and
// queues them; the encoding threads take queued batches and encode their units, each with a
// codec state of its own; the calling thread appends the encoded batches to the target in ring
// order and frees them for the reader. The ring bounds the memory and how far reading runs
// ahead of appending.
#include "cli/copy.h"

#include "spindle/iso/forms.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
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
    bool ready;         // encoded, or failed to read; guarded by Pipeline::lock
};

struct Pipeline {
    IsoImage* source;
    const IsoForm* form;
    int level; // the target's encoder level
    uint32_t blocksize;
    std::vector<Batch> ring;
    std::mutex lock;
    std::condition_variable queued; // a batch was queued, or the threads are to finish
    std::condition_variable ready;  // a batch became ready
    std::condition_variable freed;  // a batch was appended and may be filled again
    std::vector<Batch*> queue;      // batches to encode; taken from queueHead on
    size_t queueHead = 0;
    uint64_t filled = 0;   // batches the reader has filled so far
    uint64_t appended = 0; // batches the appender has freed so far
    bool finish = false;
};

uint32_t unitCount(const IsoForm* form, uint32_t blocks) {
    return (blocks + form->unitBlocks - 1) / form->unitBlocks;
}

void markReady(Pipeline* pipeline, Batch* batch) {
    {
        std::lock_guard<std::mutex> hold(pipeline->lock);
        batch->ready = true;
    }
    pipeline->ready.notify_all();
}

void encodeBatch(const Pipeline* pipeline, void* state, Batch* batch) {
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
    void* state = pipeline->form->encoderCreate(pipeline->level);
    for (;;) {
        Batch* batch;
        {
            std::unique_lock<std::mutex> hold(pipeline->lock);
            pipeline->queued.wait(hold, [&] {
                return pipeline->finish || pipeline->queueHead < pipeline->queue.size();
            });
            if (pipeline->finish)
                break;
            batch = pipeline->queue[pipeline->queueHead++];
        }
        encodeBatch(pipeline, state, batch);
        markReady(pipeline, batch);
    }
    if (state)
        pipeline->form->encoderDestroy(state);
}

void readWorker(Pipeline* pipeline) {
    IsoImage* source = pipeline->source;
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    size_t slots = pipeline->ring.size();
    for (uint32_t next = 0; next < source->blocks;) {
        Batch* batch;
        {
            std::unique_lock<std::mutex> hold(pipeline->lock);
            pipeline->freed.wait(hold, [&] {
                return pipeline->finish || pipeline->filled - pipeline->appended < slots;
            });
            if (pipeline->finish)
                return;
            batch = &pipeline->ring[pipeline->filled % slots];
        }
        batch->firstLsn = next;
        batch->count = source->blocks - next < BATCH_BLOCKS ? source->blocks - next : BATCH_BLOCKS;
        for (uint32_t i = 0; i < batch->count; ++i) {
            if (isoReadBlock(source, next + i, buffer) != 0) {
                batch->readFailed = true;
                batch->failedLsn = next + i;
                markReady(pipeline, batch);
                return;
            }
            std::memcpy(batch->input.get() + size_t(i) * pipeline->blocksize,
                        buffer + source->blockofs, pipeline->blocksize);
        }
        {
            std::lock_guard<std::mutex> hold(pipeline->lock);
            // The queue only grows during one copy: one entry per batch read.
            pipeline->queue.push_back(batch);
            ++pipeline->filled;
        }
        pipeline->queued.notify_one();
        next += batch->count;
    }
}

// Waits until `batch` is ready; gives up when a stop is requested.
bool awaitReady(Pipeline* pipeline, Batch* batch) {
    std::unique_lock<std::mutex> hold(pipeline->lock);
    while (!batch->ready) {
        if (toolStopRequested)
            return false;
        // A signal does not wake the wait: look at the stop request now and then.
        pipeline->ready.wait_for(hold, std::chrono::milliseconds(100));
    }
    return true;
}

void releaseBatch(Pipeline* pipeline, Batch* batch) {
    {
        std::lock_guard<std::mutex> hold(pipeline->lock);
        batch->ready = false;
        ++pipeline->appended;
    }
    pipeline->freed.notify_one();
}

// Starts `count` threads running `work`; returns how many started.
unsigned startThreads(Pipeline* pipeline, std::vector<std::thread>* threads, unsigned count,
                      void (*work)(Pipeline*)) {
    unsigned started = 0;
    for (; started < count; ++started) {
        // The only way the standard thread reports that it could not start is by throwing.
        try {
            threads->emplace_back(work, pipeline);
        } catch (const std::system_error&) {
            break;
        }
    }
    return started;
}

void stopThreads(Pipeline* pipeline, std::vector<std::thread>* threads) {
    {
        std::lock_guard<std::mutex> hold(pipeline->lock);
        pipeline->finish = true;
    }
    pipeline->queued.notify_all();
    pipeline->freed.notify_all();
    for (std::thread& thread : *threads)
        thread.join();
}

// Appends the units of an encoded batch in order. 0 or -1.
int appendBatch(Pipeline* pipeline, IsoImage* target, const Batch* batch, uint32_t* failedLsn) {
    const IsoForm* form = pipeline->form;
    uint32_t units = unitCount(form, batch->count);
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
    pipeline.ring = std::vector<Batch>(slots);
    for (Batch& batch : pipeline.ring) {
        batch.input.reset(new (std::nothrow) uint8_t[size_t(BATCH_BLOCKS) * source->blocksize]);
        batch.output.reset(new (std::nothrow) uint8_t[size_t(units) * form->unitRoom]);
        if (!batch.input || !batch.output) {
            toolError("not enough memory for %zu batches of %u blocks", slots, BATCH_BLOCKS);
            return CopyResult::Failed;
        }
    }
    pipeline.queue.reserve(batches);

    toolQuiet();
    std::vector<std::thread> threads;
    threads.reserve(size_t(jobs) + 1);
    if (startThreads(&pipeline, &threads, jobs, encodeWorker) == 0 ||
        startThreads(&pipeline, &threads, 1, readWorker) == 0) {
        stopThreads(&pipeline, &threads);
        toolError("cannot start the copying threads");
        return CopyResult::Failed;
    }

    CopyResult result = CopyResult::Done;
    uint32_t done = 0;
    for (uint64_t index = 0; index < batches; ++index) {
        Batch* batch = &pipeline.ring[index % slots];
        if (!awaitReady(&pipeline, batch)) {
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
        releaseBatch(&pipeline, batch);
        progressUpdate(progress, done);
        if (toolStopRequested) {
            result = done == blocks ? CopyResult::Done : CopyResult::Stopped;
            break;
        }
    }
    stopThreads(&pipeline, &threads);
    return result;
}
