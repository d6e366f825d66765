// The sums of an image on the tool's pipeline: the reader thread reads the blocks (a
// compressed image's units), the workers decode them, and the calling thread takes the batches
// in order and feeds the digests: CRC32 on its own thread while two helper threads take MD5 and
// SHA-1 of the same batch. A plain image is hashed as its files' bytes, read in order.
#include "cli/digest.h"
#include "cli/held.h"
#include "cli/pipeline.h"
#include "cli/source.h"

#include "platform/hash.h"
#include "spindle/image/image.h"

#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {
// Blocks per batch: about a megabyte.
constexpr uint32_t BATCH_BLOCKS = 512;
// Sizes both the hashes and the threads. Index 0 is MD5 and 1 is SHA-1 throughout, and
// digestsCreate and digestsFinish name those two slots outright, so raising the count alone does
// not add a digest.
constexpr int HELPERS = 2; // MD5, SHA-1
} // namespace

// One batch is in flight at a time: digestsFeed posts a pointer to the caller's bytes, not a copy,
// and waits until pending falls to 0. The lock guards the posted batch, its generation, pending
// and finish. The crc belongs to the feeding thread alone.
struct Digests {
    std::mutex lock;
    std::condition_variable posted; // a batch was posted, or the helpers are to finish
    std::condition_variable taken;  // a helper is done with the posted batch
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t generation = 0; // batches posted so far
    int pending = 0;         // helpers still on the posted batch
    bool finish = false;
    PlatformHash* hashes[HELPERS] = {};
    bool failed = false;
    std::thread threads[HELPERS];
    int started = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
};

namespace {
// Runs on the helper thread of digest `which` until finish is set and no batch is left. The
// hashing itself is done with the lock released, so both helpers can work on the same batch at
// once.
void helperLoop(Digests* digests, int which) {
    // Compared with generation, which also starts at 0, so the first batch (generation 1) counts
    // as new. A helper whose thread starts late still finds that batch, because it looks at the
    // counter and does not depend on catching the notification.
    uint64_t seen = 0;
    for (;;) {
        const uint8_t* data;
        size_t size;
        {
            std::unique_lock<std::mutex> hold(digests->lock);
            digests->posted.wait(hold,
                                 [&] { return digests->finish || digests->generation > seen; });
            // A new batch goes before finish: with generation 3 and seen 2 the helper hashes batch
            // 3 even if finish is set, and returns on the next round.
            if (digests->generation == seen)
                return;
            seen = digests->generation;
            data = digests->data;
            size = digests->size;
        }
        // The bytes stay valid without the lock because digestsFeed does not return to their owner
        // while pending is above 0.
        bool ok = hashUpdate(digests->hashes[which], data, size);
        {
            std::lock_guard<std::mutex> hold(digests->lock);
            digests->failed = digests->failed || !ok;
            --digests->pending;
        }
        // Notifying after the unlock is sound because digestsFinish joins this thread before it
        // deletes the Digests.
        digests->taken.notify_all();
    }
}

} // namespace

Digests* digestsCreate() {
    auto* digests = new (std::nothrow) Digests;
    if (!digests)
        return nullptr;
    digests->hashes[0] = hashCreate(HashKind::Md5);
    digests->hashes[1] = hashCreate(HashKind::Sha1);
    if (!digests->hashes[0] || !digests->hashes[1]) {
        for (PlatformHash* hash : digests->hashes)
            hashRelease(hash);
        delete digests;
        return nullptr;
    }
    // The count rises only after a thread has started, so it ends as the number of running
    // helpers. If the second thread fails, started stays 1 and digestsFeed hashes SHA-1 itself; a
    // lack of threads costs speed, not the result.
    for (; digests->started < HELPERS; ++digests->started) {
        try {
            digests->threads[digests->started] = std::thread(helperLoop, digests, digests->started);
        } catch (const std::system_error&) {
            break;
        }
    }
    return digests;
}

// Called from one thread, in the order of the bytes, since each digest carries on from the batch
// before. The caller may reuse its buffer on return.
void digestsFeed(Digests* digests, const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> hold(digests->lock);
        digests->data = data;
        digests->size = size;
        // Counts the helpers that run, not HELPERS: with one started, waiting for two would never
        // end.
        digests->pending = digests->started;
        // Raised under the same lock that sets data and size, so a helper that sees the new
        // generation also sees its batch.
        ++digests->generation;
    }
    digests->posted.notify_all();
    // zlib takes the length as a uInt, so one feed has to stay under 4 GiB.
    digests->crc = crc32(digests->crc, data, uInt(size));
    // A helper that did not start leaves its digest to this thread.
    for (int which = digests->started; which < HELPERS; ++which)
        if (!hashUpdate(digests->hashes[which], data, size))
            digests->failed = true;
    std::unique_lock<std::mutex> hold(digests->lock);
    // Waiting here keeps a batch from being overwritten while it is hashed, and keeps generation
    // from moving on by two, which would make a helper skip a batch.
    digests->taken.wait(hold, [&] { return digests->pending == 0; });
}

// Has to be called once for every Digests created, also after a failed or stopped run, since it
// alone ends the threads and frees the hashes. The pointer is dead afterwards.
bool digestsFinish(Digests* digests, ImageSums* sums) {
    {
        std::lock_guard<std::mutex> hold(digests->lock);
        digests->finish = true;
    }
    digests->posted.notify_all();
    for (int which = 0; which < digests->started; ++which)
        digests->threads[which].join();
    // The joins above make the helpers' last writes visible, so failed is read without the lock.
    // After a failure the chain stops early and leaves md5 or sha1 of `sums` unset, while crc is
    // set regardless.
    bool ok = !digests->failed && digests->hashes[0] && digests->hashes[1] &&
              hashFinish(digests->hashes[0], sums->md5) &&
              hashFinish(digests->hashes[1], sums->sha1);
    sums->crc = uint32_t(digests->crc);
    for (PlatformHash* hash : digests->hashes)
        hashRelease(hash);
    delete digests;
    return ok;
}

namespace {
struct Batch : PipelineBatch {
    SourceBatch bytes;
};

// Shared by all the steps of one run. `done` counts blocks, not bytes, and is changed in consume
// alone.
struct Hashing {
    BlockSource source;
    Digests* digests;
    Progress* progress;
    uint64_t done = 0;
};

bool prepare(Hashing* hashing, Batch* batch) {
    return sourcePrepare(&hashing->source, &batch->bytes);
}

bool read(Hashing* hashing, Batch* batch) {
    return sourceRead(&hashing->source, &batch->bytes, batch->first, batch->count);
}

void* workerBegin(Hashing* hashing) {
    return sourceDecoderBegin(&hashing->source);
}

void workerEnd(Hashing* hashing, void* decoder) {
    sourceDecoderEnd(&hashing->source, static_cast<IsoDecoder*>(decoder));
}

void work(Hashing* hashing, void* decoder, Batch* batch) {
    sourceDecode(&hashing->source, static_cast<IsoDecoder*>(decoder), &batch->bytes, batch->first,
                 batch->count);
}

// A batch that failed to read or decode is turned away before its bytes reach the digests. A full
// batch of 512 blocks of 2048 bytes feeds 1048576 bytes; a shorter one feeds just its own count.
bool consume(Hashing* hashing, Batch* batch) {
    if (batch->bytes.failure != SourceFailure::None)
        return false;
    digestsFeed(hashing->digests, batch->bytes.output.get(),
                size_t(batch->count) * hashing->source.image->blocksize);
    hashing->done += batch->count;
    progressUpdate(hashing->progress, hashing->done);
    return true;
}

void report(Hashing* hashing, Batch* batch) {
    progressEnd(hashing->progress);
    sourceReport(&hashing->source, &batch->bytes);
}

constexpr PipelineSteps<Hashing, Batch> steps{prepare, read,    workerBegin, workerEnd,
                                              work,    consume, report};
} // namespace

namespace {
// A plain image's files, one after the other, as they are: their headers and the bytes after
// their last whole blocks too, which a datafile's entry of the file counts.
bool hashPlainFiles(IsoImage* image, const PlainBytes& bytes, const std::string& name,
                    Digests* digests, ImageSums* sums) {
    struct Feed {
        Digests* digests;
        Progress progress;
        uint64_t done;
    } feed{digests, {}, 0};
    // The unit is 1 here, so progress counts bytes; hashImage gives the block size instead and
    // counts blocks.
    progressStart(&feed.progress, name.c_str(), bytes.bytes, 1);
    bool read = true;
    for (size_t i = 0; read && i < bytes.files.size(); ++i)
        read = readPlainBytes(
            image, bytes, i, 0, bytes.files[i].bytes,
            [](void* context, const uint8_t* data, size_t size) {
                auto* f = static_cast<Feed*>(context);
                digestsFeed(f->digests, data, size);
                f->done += size;
                progressUpdate(&f->progress, f->done);
                return true;
            },
            &feed);
    progressEnd(&feed.progress);
    // Comes before every return below, because the helpers must be ended and the digests freed
    // whatever the reading gave.
    bool whole = digestsFinish(digests, sums);
    sums->size = feed.done;
    // Tested before `read`: a stop also makes readPlainBytes return false, but without a message,
    // so it is told here. A real read failure has had its message from readPlainBytes.
    if (toolStopRequested) {
        toolNote("interrupted: %s not hashed", name.c_str());
        return false;
    }
    if (!read)
        return false;
    if (!whole) {
        toolNote("the system's digests failed on %s", name.c_str());
        return false;
    }
    return true;
}
} // namespace

bool hashImage(IsoImage* image, const std::string& name, unsigned jobs, ImageSums* sums) {
    if (!blocksHoldEveryByte(image, name, "the sums"))
        return false;
    Digests* digests = digestsCreate();
    if (!digests) {
        toolNote("the system's digests are not available to hash %s", name.c_str());
        return false;
    }
    PlainBytes bytes = plainBytesOf(image);
    // hashPlainFiles takes over the digests and finishes them on all its paths.
    if (bytes.plain)
        return hashPlainFiles(image, bytes, name, digests, sums);
    Progress progress;
    progressStart(&progress, name.c_str(), image->blocks, image->blocksize);
    Hashing hashing{blockSourceOf(image, BATCH_BLOCKS), digests, &progress};
    PipelineShape shape{image->blocks, hashing.source.batchBlocks, jobs, &toolStopRequested};
    PipelineResult result = runPipeline(steps, &hashing, shape);
    progressEnd(&progress);
    bool whole = digestsFinish(digests, sums);
    // Widened before multiplying: 4194304 blocks of 2048 bytes are 8589934592 bytes, which 32 bits
    // would wrap to 0.
    sums->size = uint64_t(image->blocks) * image->blocksize;
    if (result == PipelineResult::Stopped)
        toolNote("interrupted: %s not hashed", name.c_str());
    if (result != PipelineResult::Done)
        return false;
    if (!whole) {
        toolNote("the system's digests failed on %s", name.c_str());
        return false;
    }
    return true;
}
