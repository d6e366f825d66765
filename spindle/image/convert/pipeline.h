// The one threaded pipeline of the long conversions and checks (compress, decompress, hash,
// verify): one reader thread fills batches of blocks in block order, worker threads work on them in
// any order, each with a state of its own, and the calling thread consumes them in block order
// and frees them for the reader. A fixed ring of batches bounds the memory and how far reading
// runs ahead of consuming. Each command gives its steps; the pipeline counts the blocks in 64
// bits and reports Done only when every block was consumed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

enum class PipelineResult { Done, Failed, Stopped };

// What every batch type holds first. `first` and `count` are set before the read step;
// `ready` is the pipeline's own, guarded by its lock.
struct PipelineBatch {
    uint64_t first = 0;
    uint32_t count = 0;
    bool ready = false;
};

// The steps of one command. `Batch` derives from PipelineBatch.
template <typename Context, typename Batch>
struct PipelineSteps {
    // Makes one batch's buffers; false when there is no memory for them.
    bool (*prepare)(Context* context, Batch* batch);
    // The reader thread, batches in block order. False: reading stopped short in this batch;
    // nothing after it is read, and the batch still goes through `work` and `consume`, which
    // tell the failure in block order.
    bool (*read)(Context* context, Batch* batch);
    // A worker thread's state (none is allowed: `work` is then handed none) and its release.
    void* (*workerBegin)(Context* context);
    void (*workerEnd)(Context* context, void* state);
    // A worker thread, batches in any order; none: batches go from reading to consuming.
    void (*work)(Context* context, void* state, Batch* batch);
    // The calling thread, batches in block order. False ends the run as failed.
    bool (*consume)(Context* context, Batch* batch);
    // After a consume that failed, once every thread has finished (so the source records are
    // free again): tells why. Optional.
    void (*report)(Context* context, Batch* batch);
};

struct PipelineShape {
    uint64_t blocks;
    uint32_t batchBlocks; // blocks per batch, the last one may hold fewer
    unsigned jobs;        // worker threads
    // Set from outside (a signal handler) to stop: looked at while the consumer waits and
    // after each batch.
    const volatile std::sig_atomic_t* stop;
    // Where the pipeline's own lines go (memory or threads lacking, blocks not consumed); none:
    // they are not shown.
    void (*note)(void* context, const char* line) = nullptr;
    void* noteContext = nullptr;
};

namespace pipeline_detail {
inline void note(const PipelineShape& shape, const char* line) {
    if (shape.note)
        shape.note(shape.noteContext, line);
}

template <typename Context, typename Batch>
struct Ring {
    const PipelineSteps<Context, Batch>* steps;
    Context* context;
    const PipelineShape* shape;
    uint64_t batches;
    std::vector<Batch> slots;
    std::mutex lock;
    std::condition_variable queued; // a batch was queued, or the threads are to finish
    std::condition_variable ready;  // a batch became ready
    std::condition_variable freed;  // a batch was consumed and may be filled again
    std::vector<Batch*> queue;      // batches for the workers, as a ring of slots.size()
    uint64_t queueHead = 0, queueTail = 0;
    uint64_t filled = 0;   // batches the reader has filled so far
    uint64_t consumed = 0; // batches the consumer has freed so far
    bool finish = false;
    bool readerEnded = false; // no batch follows the ones filled
};

template <typename Context, typename Batch>
void markReady(Ring<Context, Batch>* ring, Batch* batch) {
    {
        std::lock_guard<std::mutex> hold(ring->lock);
        batch->ready = true;
    }
    ring->ready.notify_all();
}

template <typename Context, typename Batch>
void readBatches(Ring<Context, Batch>* ring) {
    const PipelineShape& shape = *ring->shape;
    size_t count = ring->slots.size();
    for (uint64_t index = 0; index < ring->batches; ++index) {
        Batch* batch;
        {
            std::unique_lock<std::mutex> hold(ring->lock);
            ring->freed.wait(hold,
                             [&] { return ring->finish || ring->filled - ring->consumed < count; });
            if (ring->finish)
                return;
            batch = &ring->slots[ring->filled % count];
        }
        batch->first = index * shape.batchBlocks;
        uint64_t left = shape.blocks - batch->first;
        batch->count = uint32_t(left < shape.batchBlocks ? left : shape.batchBlocks);
        bool read = ring->steps->read(ring->context, batch);
        if (ring->steps->work) {
            {
                std::lock_guard<std::mutex> hold(ring->lock);
                ring->queue[ring->queueTail++ % count] = batch;
                ++ring->filled;
            }
            ring->queued.notify_one();
        } else {
            {
                std::lock_guard<std::mutex> hold(ring->lock);
                ++ring->filled;
            }
            markReady(ring, batch);
        }
        if (!read)
            return;
    }
}

template <typename Context, typename Batch>
void readAll(Ring<Context, Batch>* ring) {
    readBatches(ring);
    {
        std::lock_guard<std::mutex> hold(ring->lock);
        ring->readerEnded = true;
    }
    ring->ready.notify_all();
}

template <typename Context, typename Batch>
void workAll(Ring<Context, Batch>* ring) {
    const PipelineSteps<Context, Batch>& steps = *ring->steps;
    void* state = steps.workerBegin ? steps.workerBegin(ring->context) : nullptr;
    for (;;) {
        Batch* batch;
        {
            std::unique_lock<std::mutex> hold(ring->lock);
            ring->queued.wait(hold,
                              [&] { return ring->finish || ring->queueHead < ring->queueTail; });
            if (ring->finish)
                break;
            batch = ring->queue[ring->queueHead++ % ring->slots.size()];
        }
        steps.work(ring->context, state, batch);
        markReady(ring, batch);
    }
    if (steps.workerEnd)
        steps.workerEnd(ring->context, state);
}

// Starts `count` threads running `work(ring)`; how many started.
template <typename Context, typename Batch>
unsigned startThreads(std::vector<std::thread>* threads, unsigned count,
                      void (*work)(Ring<Context, Batch>*), Ring<Context, Batch>* ring) {
    unsigned started = 0;
    for (; started < count; ++started) {
        // The only way the standard thread reports that it could not start is by throwing.
        try {
            threads->emplace_back(work, ring);
        } catch (const std::system_error&) {
            break;
        }
    }
    return started;
}

template <typename Context, typename Batch>
void finishThreads(Ring<Context, Batch>* ring, std::vector<std::thread>* threads) {
    {
        std::lock_guard<std::mutex> hold(ring->lock);
        ring->finish = true;
    }
    ring->queued.notify_all();
    ring->freed.notify_all();
    for (std::thread& thread : *threads)
        thread.join();
    threads->clear();
}
} // namespace pipeline_detail

// The number of batches of `blocks` blocks, counted in 64 bits.
inline uint64_t pipelineBatches(uint64_t blocks, uint32_t batchBlocks) {
    return blocks / batchBlocks + (blocks % batchBlocks != 0);
}

// Runs the steps over every block of `shape`. `*consumedBlocks` (when given) receives the
// blocks consumed. Done only when all of them were; Stopped when the stop flag was set first;
// Failed when a step failed (told by the steps) or memory or threads were lacking (told here,
// through the shape's note).
template <typename Context, typename Batch>
PipelineResult isoRunPipeline(const PipelineSteps<Context, Batch>& steps, Context* context,
                              const PipelineShape& shape, uint64_t* consumedBlocks = nullptr) {
    using namespace pipeline_detail;
    if (consumedBlocks)
        *consumedBlocks = 0;
    uint64_t batches = pipelineBatches(shape.blocks, shape.batchBlocks);
    if (batches == 0)
        return PipelineResult::Done;
    // No more workers than batches, and a ring that lets each of them hold a batch while as
    // many again wait, without more batches than there are.
    uint64_t jobs = shape.jobs < 1 ? 1 : shape.jobs;
    if (jobs > batches)
        jobs = batches;
    uint64_t slots = jobs * 2 + 2;
    if (slots > batches)
        slots = batches;

    Ring<Context, Batch> ring;
    ring.steps = &steps;
    ring.context = context;
    ring.shape = &shape;
    ring.batches = batches;
    ring.slots = std::vector<Batch>(slots);
    ring.queue.assign(slots, nullptr);
    for (Batch& batch : ring.slots)
        if (!steps.prepare(context, &batch)) {
            char line[100];
            std::snprintf(line, sizeof line, "not enough memory for %zu batches of %u blocks",
                          size_t(slots), shape.batchBlocks);
            note(shape, line);
            return PipelineResult::Failed;
        }

    std::vector<std::thread> threads;
    threads.reserve(size_t(jobs) + 1);
    if ((steps.work &&
         startThreads(&threads, unsigned(jobs), workAll<Context, Batch>, &ring) == 0) ||
        startThreads(&threads, 1, readAll<Context, Batch>, &ring) == 0) {
        finishThreads(&ring, &threads);
        note(shape, "cannot start the threads");
        return PipelineResult::Failed;
    }

    PipelineResult result = PipelineResult::Done;
    uint64_t done = 0;
    bool stepFailed = false; // a step failed and told why
    for (uint64_t index = 0; index < batches; ++index) {
        Batch* batch = &ring.slots[index % slots];
        {
            std::unique_lock<std::mutex> hold(ring.lock);
            // A signal does not wake the wait: look at the stop flag now and then.
            while (!batch->ready && !*shape.stop && !(ring.readerEnded && ring.filled <= index))
                ring.ready.wait_for(hold, std::chrono::milliseconds(50));
        }
        if (!batch->ready) {
            result = *shape.stop ? PipelineResult::Stopped : PipelineResult::Failed;
            break;
        }
        if (!steps.consume(context, batch)) {
            finishThreads(&ring, &threads);
            if (steps.report)
                steps.report(context, batch);
            stepFailed = true;
            result = PipelineResult::Failed;
            break;
        }
        done += batch->count;
        {
            std::lock_guard<std::mutex> hold(ring.lock);
            batch->ready = false;
            ++ring.consumed;
        }
        ring.freed.notify_one();
        if (*shape.stop && done != shape.blocks) {
            result = PipelineResult::Stopped;
            break;
        }
    }
    finishThreads(&ring, &threads);
    if (consumedBlocks)
        *consumedBlocks = done;
    // A step that let a batch pass that did not read in full ends here: never a success.
    if (result != PipelineResult::Stopped && done != shape.blocks) {
        if (!stepFailed) {
            char line[100];
            std::snprintf(line, sizeof line, "only %llu of %llu blocks were copied",
                          (unsigned long long)done, (unsigned long long)shape.blocks);
            note(shape, line);
        }
        result = PipelineResult::Failed;
    }
    return result;
}
