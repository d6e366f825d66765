// The tool's pipeline in-process, with steps of the test's own: batches consumed in block
// order whatever order the workers finish in, counts past 2^32 blocks, and no success for a run
// that did not consume every block.
#include "cli/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

namespace {
struct Batch : PipelineBatch {
    uint64_t readFirst = 0; // what the reader saw
    uint64_t worked = 0;    // set by the worker
};

struct StepLog {
    uint64_t failReadAt = UINT64_MAX; // the batch whose read fails
    bool consumeFailedReads = false;  // a consume step that lets a failed batch pass
    uint64_t failConsumeAt = UINT64_MAX;
    uint64_t stopAt = UINT64_MAX; // the batch after whose consume the stop flag is set
    volatile std::sig_atomic_t stop = 0;
    std::vector<uint64_t> consumed; // first block of each consumed batch
    bool orderKept = true;
    std::atomic<int> workers{0};
    int reported = 0;
};

bool prepare(StepLog*, Batch*) {
    return true;
}
bool read(StepLog* run, Batch* batch) {
    batch->readFirst = batch->first;
    return batch->first != run->failReadAt;
}
void* workerBegin(StepLog* run) {
    ++run->workers;
    return run;
}
void workerEnd(StepLog* run, void* state) {
    EXPECT_EQ(state, run);
}
void work(StepLog*, void*, Batch* batch) {
    // Uneven work, so that batches become ready out of order.
    if (batch->first / batch->count % 3 == 0)
        std::this_thread::yield();
    batch->worked = batch->readFirst + 1;
}
bool consume(StepLog* run, Batch* batch) {
    if (batch->first == run->failReadAt && !run->consumeFailedReads)
        return false;
    if (batch->first == run->failConsumeAt)
        return false;
    if (batch->worked != batch->first + 1 ||
        (!run->consumed.empty() && run->consumed.back() >= batch->first))
        run->orderKept = false;
    run->consumed.push_back(batch->first);
    if (batch->first == run->stopAt)
        run->stop = 1;
    return true;
}
void report(StepLog* run, Batch*) {
    ++run->reported;
}

constexpr PipelineSteps<StepLog, Batch> steps{prepare, read,    workerBegin, workerEnd,
                                              work,    consume, report};

TEST(CliPipeline, ConsumesEveryBatchInOrderOnAnyNumberOfWorkers) {
    struct Case {
        uint64_t blocks;
        uint32_t batchBlocks;
        unsigned jobs;
    };
    const Case cases[] = {
        {1, 512, 1},
        {511, 512, 4},
        {512, 512, 4},
        {513, 512, 4},
        {5000, 16, 1},
        {5000, 16, 8},
        {100, 7, 200},
        // Counted in 64 bits: 0xFFFFFFFF blocks and past 2^32 are many batches, not none.
        {0xFFFFFFFFull, 1u << 20, 4},
        {(1ull << 32) + 5, 1u << 20, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks, " << c.batchBlocks << " a batch, "
                                        << c.jobs << " jobs");
        StepLog run;
        PipelineShape shape{c.blocks, c.batchBlocks, c.jobs, &run.stop};
        uint64_t done = 0;
        EXPECT_EQ(runPipeline(steps, &run, shape, &done), PipelineResult::Done);
        EXPECT_EQ(done, c.blocks);
        EXPECT_EQ(run.consumed.size(), pipelineBatches(c.blocks, c.batchBlocks));
        EXPECT_TRUE(run.orderKept);
        EXPECT_GE(run.workers.load(), 1);
        EXPECT_EQ(run.reported, 0);
    }
}

// A step that fails ends the run as failed, reported once the threads are done; a read that
// stops short never ends in success, even when the consume step lets its batch pass; a stop
// ends the run as stopped.
TEST(CliPipeline, FailuresAndStopsAreNeverSuccess) {
    for (unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        {
            StepLog run;
            run.failReadAt = 64 * 10;
            uint64_t done = 0;
            EXPECT_EQ(runPipeline(steps, &run, PipelineShape{64 * 100, 64, jobs, &run.stop}, &done),
                      PipelineResult::Failed);
            EXPECT_EQ(done, 64u * 10);
            EXPECT_EQ(run.reported, 1);
        }
        {
            StepLog run;
            run.failReadAt = 64 * 10;
            run.consumeFailedReads = true;
            testing::internal::CaptureStderr();
            uint64_t done = 0;
            PipelineResult result =
                runPipeline(steps, &run, PipelineShape{64 * 100, 64, jobs, &run.stop}, &done);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, PipelineResult::Failed);
            EXPECT_EQ(done, 64u * 11);
            EXPECT_NE(err.find("only 704 of 6400 blocks were copied"), std::string::npos) << err;
        }
        {
            StepLog run;
            run.failConsumeAt = 64 * 3;
            EXPECT_EQ(runPipeline(steps, &run, PipelineShape{64 * 100, 64, jobs, &run.stop}),
                      PipelineResult::Failed);
            EXPECT_EQ(run.consumed.size(), 3u);
        }
        {
            StepLog run;
            run.stopAt = 64 * 5;
            uint64_t done = 0;
            EXPECT_EQ(runPipeline(steps, &run, PipelineShape{64 * 100, 64, jobs, &run.stop}, &done),
                      PipelineResult::Stopped);
            EXPECT_EQ(done, 64u * 6);
        }
        {
            // A stop after the last batch is too late to matter.
            StepLog run;
            run.stopAt = 64 * 99;
            EXPECT_EQ(runPipeline(steps, &run, PipelineShape{64 * 100, 64, jobs, &run.stop}),
                      PipelineResult::Done);
        }
    }
}
} // namespace
