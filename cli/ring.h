// The hand-over between the threads of the parallel copies (compress and decompress): a fixed
// ring of batches that one reader thread fills in order and queues, worker threads take from
// the queue and mark ready, and the calling thread consumes in ring order and frees for the
// reader. The ring bounds the memory and how far reading runs ahead of the consumer. A batch
// type has a `bool ready`, guarded by the ring's lock.
#pragma once

#include "cli/tool.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

template <typename Batch>
struct BatchRing {
    std::vector<Batch> slots;
    std::mutex lock;
    std::condition_variable queued; // a batch was queued, or the threads are to finish
    std::condition_variable ready;  // a batch became ready
    std::condition_variable freed;  // a batch was consumed and may be filled again
    std::vector<Batch*> queue;      // batches for the workers; taken from queueHead on
    size_t queueHead = 0;
    uint64_t filled = 0;   // batches the reader has filled so far
    uint64_t consumed = 0; // batches the consumer has freed so far
    bool finish = false;
};

// The reader: the next free slot, once there is one; none when the threads are to finish.
template <typename Batch>
Batch* ringNextFree(BatchRing<Batch>* ring) {
    std::unique_lock<std::mutex> hold(ring->lock);
    size_t count = ring->slots.size();
    ring->freed.wait(hold, [&] { return ring->finish || ring->filled - ring->consumed < count; });
    return ring->finish ? nullptr : &ring->slots[ring->filled % count];
}

// The reader: hands a filled batch to the workers. The queue only grows during one copy: one
// entry per batch read.
template <typename Batch>
void ringQueue(BatchRing<Batch>* ring, Batch* batch) {
    {
        std::lock_guard<std::mutex> hold(ring->lock);
        ring->queue.push_back(batch);
        ++ring->filled;
    }
    ring->queued.notify_one();
}

// A worker: the next queued batch, once there is one; none when the threads are to finish.
template <typename Batch>
Batch* ringNextQueued(BatchRing<Batch>* ring) {
    std::unique_lock<std::mutex> hold(ring->lock);
    ring->queued.wait(hold, [&] { return ring->finish || ring->queueHead < ring->queue.size(); });
    return ring->finish ? nullptr : ring->queue[ring->queueHead++];
}

template <typename Batch>
void ringMarkReady(BatchRing<Batch>* ring, Batch* batch) {
    {
        std::lock_guard<std::mutex> hold(ring->lock);
        batch->ready = true;
    }
    ring->ready.notify_all();
}

// The consumer: waits until `batch` is ready; gives up when a stop is requested.
template <typename Batch>
bool ringAwaitReady(BatchRing<Batch>* ring, Batch* batch) {
    std::unique_lock<std::mutex> hold(ring->lock);
    while (!batch->ready) {
        if (toolStopRequested)
            return false;
        // A signal does not wake the wait: look at the stop request now and then.
        ring->ready.wait_for(hold, std::chrono::milliseconds(100));
    }
    return true;
}

// The consumer: frees a consumed batch for the reader.
template <typename Batch>
void ringRelease(BatchRing<Batch>* ring, Batch* batch) {
    {
        std::lock_guard<std::mutex> hold(ring->lock);
        batch->ready = false;
        ++ring->consumed;
    }
    ring->freed.notify_one();
}

// Starts `count` threads running `work(context)`; returns how many started.
template <typename Context>
unsigned ringStartThreads(std::vector<std::thread>* threads, unsigned count, void (*work)(Context*),
                          Context* context) {
    unsigned started = 0;
    for (; started < count; ++started) {
        // The only way the standard thread reports that it could not start is by throwing.
        try {
            threads->emplace_back(work, context);
        } catch (const std::system_error&) {
            break;
        }
    }
    return started;
}

// Tells every thread to finish and joins them.
template <typename Batch>
void ringStop(BatchRing<Batch>* ring, std::vector<std::thread>* threads) {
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
