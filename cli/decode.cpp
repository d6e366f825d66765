// The parallel expansion of an image whose form is read in units (Z V1, Z V2, BZ V2, CSO, ZSO)
// into a plain one.
//
// One reader thread fills a fixed ring of batches of blocks: the places of a batch's units come
// from the source's index, and their compressed bytes arrive with one positioned read when they
// lie back to back (as every container the tool writes has them), else with one read per unit.
// Decoding threads take the queued batches and decode their units, each with a decoder of its
// own; the calling thread stores the decoded batches in ring order, one write each, and frees
// them for the reader. The ring bounds the memory and how far reading runs ahead of writing.
#include "cli/copy.h"
#include "cli/ring.h"

#include "platform/file.h"
#include "spindle/iso/forms.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {
// Blocks per batch: about a megabyte of output, written at once; rounded up to a multiple of
// the image's unit (below), so that no unit straddles two batches. A batch holds at most this
// many units.
constexpr uint32_t BATCH_BLOCKS = 512;

enum class BatchFailure { None, Read, Memory };

struct Batch {
    uint8_t* input = nullptr; // the units' compressed bytes, std::malloc
    size_t inputCapacity = 0;
    std::unique_ptr<uint8_t[]> output; // batchBlocks stored blocks, back to back
    uint32_t offsets[BATCH_BLOCKS];    // where each unit's bytes start in `input`
    uint32_t sizes[BATCH_BLOCKS];
    uint32_t firstLsn = 0;
    uint32_t count = 0;     // blocks in this batch
    uint32_t unitsRead = 0; // units whose bytes arrived; the rest failed to
    BatchFailure failure{}; // why unitsRead stops short
    int decodeResult = 0;   // the decoder's code for the first unit that failed, 0 when none did
    uint32_t failedLsn = 0; // the first block of the unit that failed to decode or to read
    bool ready = false;     // decoded, or failed; guarded by the ring's lock
    ~Batch() { std::free(input); }
};

struct Decoder {
    IsoImage* source;
    const IsoForm* form;
    uint32_t unitBlocks;  // of this image
    uint32_t batchBlocks; // BATCH_BLOCKS rounded up to a multiple of unitBlocks
    uint32_t blocksize;
    BatchRing<Batch> ring;
};

uint32_t unitBlocksAt(const Decoder* decoder, const Batch* batch, uint32_t unit) {
    uint32_t first = unit * decoder->unitBlocks;
    return batch->count - first < decoder->unitBlocks ? batch->count - first : decoder->unitBlocks;
}

// Reads `size` bytes at `position` of the source; the count that arrived.
uint64_t readAt(PlatformFile* file, uint64_t position, uint8_t* out, uint64_t size) {
    if (fileSeek(file, int64_t(position), FileOrigin::Start) != 0)
        return 0;
    uint64_t done = 0;
    while (done < size) {
        uint64_t piece = size - done < 0x40000000 ? size - done : 0x40000000;
        uint32_t got = fileRead(file, out + done, uint32_t(piece));
        done += got;
        if (got < piece)
            break;
    }
    return done;
}

// Finds the batch's units in the index and reads their bytes; sets unitsRead and, when it
// stops short, the failure.
void readBatch(const Decoder* decoder, Batch* batch) {
    const IsoForm* form = decoder->form;
    IsoImage* source = decoder->source;
    uint32_t firstUnit = batch->firstLsn / decoder->unitBlocks;
    uint32_t units = (batch->count + decoder->unitBlocks - 1) / decoder->unitBlocks;
    uint64_t positions[BATCH_BLOCKS];
    uint32_t known = 0;
    uint64_t total = 0;
    bool contiguous = true;
    for (; known < units; ++known) {
        if (form->unitSpan(source, firstUnit + known, &positions[known], &batch->sizes[known]) != 0)
            break;
        batch->offsets[known] = uint32_t(total);
        if (known > 0 && positions[known] != positions[known - 1] + batch->sizes[known - 1])
            contiguous = false;
        total += batch->sizes[known];
    }
    batch->unitsRead = 0;
    batch->failure = known < units ? BatchFailure::Read : BatchFailure::None;
    batch->failedLsn = (firstUnit + known) * decoder->unitBlocks;
    // At most BATCH_BLOCKS units of sizes unitSpan bounds: bounded by the form, not by the file.
    if (total > batch->inputCapacity) {
        auto* grown = static_cast<uint8_t*>(std::realloc(batch->input, total));
        if (!grown) {
            batch->failure = BatchFailure::Memory;
            batch->failedLsn = batch->firstLsn;
            return;
        }
        batch->input = grown;
        batch->inputCapacity = total;
    }
    if (contiguous && known > 0) {
        uint64_t got = readAt(source->file, positions[0], batch->input, total);
        while (batch->unitsRead < known &&
               uint64_t(batch->offsets[batch->unitsRead]) + batch->sizes[batch->unitsRead] <= got)
            ++batch->unitsRead;
    } else {
        while (batch->unitsRead < known) {
            uint32_t unit = batch->unitsRead;
            uint32_t size = batch->sizes[unit];
            if (readAt(source->file, positions[unit], batch->input + batch->offsets[unit], size) <
                size)
                break;
            ++batch->unitsRead;
        }
    }
    if (batch->unitsRead < known) {
        batch->failure = BatchFailure::Read;
        batch->failedLsn = (firstUnit + batch->unitsRead) * decoder->unitBlocks;
    }
}

void decodeBatch(const Decoder* decoder, void* state, Batch* batch) {
    const IsoForm* form = decoder->form;
    batch->decodeResult = 0;
    for (uint32_t unit = 0; unit < batch->unitsRead; ++unit) {
        uint32_t outSize = unitBlocksAt(decoder, batch, unit) * decoder->blocksize;
        uint8_t* out =
            batch->output.get() + size_t(unit) * decoder->unitBlocks * decoder->blocksize;
        int result = state ? form->decode(state, batch->firstLsn / decoder->unitBlocks + unit,
                                          batch->input + batch->offsets[unit], batch->sizes[unit],
                                          out, outSize)
                           : -1;
        if (result != 0) {
            batch->decodeResult = result;
            batch->failedLsn = batch->firstLsn + unit * decoder->unitBlocks;
            return;
        }
    }
    if (batch->failure == BatchFailure::None)
        isoPlaceSectorHeaders(decoder->source, batch->firstLsn, batch->count, batch->output.get());
}

void decodeWorker(Decoder* decoder) {
    void* state = decoder->form->decoderCreate(decoder->source);
    while (Batch* batch = ringNextQueued(&decoder->ring)) {
        decodeBatch(decoder, state, batch);
        ringMarkReady(&decoder->ring, batch);
    }
    if (state)
        decoder->form->decoderDestroy(state);
}

void readWorker(Decoder* decoder) {
    IsoImage* source = decoder->source;
    for (uint32_t next = 0; next < source->blocks;) {
        Batch* batch = ringNextFree(&decoder->ring);
        if (!batch)
            return;
        batch->firstLsn = next;
        batch->count = source->blocks - next < decoder->batchBlocks ? source->blocks - next
                                                                    : decoder->batchBlocks;
        readBatch(decoder, batch);
        ringQueue(&decoder->ring, batch);
        // Nothing after a batch that failed to read is needed.
        if (batch->failure != BatchFailure::None)
            return;
        next += batch->count;
    }
}

// A block that did not read or decode, reported as the block-by-block copy reports it: the
// threads are stopped, so the source record is free again, and the library's reader is asked
// for the block, which leaves the library's own lines on why it fails.
void reportUnreadable(IsoImage* source, uint32_t lsn, int decodeResult) {
    toolQuiet();
    uint8_t buffer[ISO_RAW_BUFFER_SIZE];
    if (isoReadBlock(source, lsn, buffer) != 0 || decodeResult == 0)
        toolError("cannot read block %u of %s", lsn, source->path);
    else
        toolError("cannot read block %u of %s (error %d)", lsn, source->path, decodeResult);
}
} // namespace

CopyResult decodeBlocksParallel(IsoImage* source, IsoImage* target, unsigned jobs,
                                Progress* progress) {
    const IsoForm* form = &isoFormOf(source->flags);
    uint32_t unitBlocks = isoUnitBlocks(*form, source);
    // An image whose blocks do not lie in whole units is copied block by block.
    if (unitBlocks == 0)
        return copyBlocks(source, target, progress);
    uint32_t batchBlocks = (BATCH_BLOCKS + unitBlocks - 1) / unitBlocks * unitBlocks;
    uint32_t blocks = source->blocks;
    uint32_t batches = (blocks + batchBlocks - 1) / batchBlocks;
    if (batches == 0)
        return CopyResult::Done;
    // No more decoding threads than batches, and a ring that lets each of them hold a batch
    // while as many again wait, without more batches than the image has.
    if (jobs > batches)
        jobs = batches;
    size_t slots = size_t(jobs) * 2 + 2;
    if (slots > batches)
        slots = batches;

    Decoder decoder;
    decoder.source = source;
    decoder.form = form;
    decoder.unitBlocks = unitBlocks;
    decoder.batchBlocks = batchBlocks;
    decoder.blocksize = source->blocksize;
    decoder.ring.slots = std::vector<Batch>(slots);
    for (Batch& batch : decoder.ring.slots) {
        batch.output.reset(new (std::nothrow) uint8_t[size_t(batchBlocks) * source->blocksize]);
        if (!batch.output) {
            toolError("not enough memory for %zu batches of %u blocks", slots, batchBlocks);
            return CopyResult::Failed;
        }
    }
    decoder.ring.queue.reserve(batches);

    toolQuiet();
    // Storing the last block first gives the file its whole length at once; the file system
    // then takes the batches as writes inside the file, which costs it about half as much as
    // writes that extend the file. The last batch stores the block's real bytes over it.
    std::memset(decoder.ring.slots[0].output.get(), 0, source->blocksize);
    if (isoStoreBlocks(target, blocks - 1, 1, decoder.ring.slots[0].output.get()) != 0) {
        toolError("cannot store block %u in %s", blocks - 1, target->path);
        return CopyResult::Failed;
    }
    std::vector<std::thread> threads;
    threads.reserve(size_t(jobs) + 1);
    if (ringStartThreads(&threads, jobs, decodeWorker, &decoder) == 0 ||
        ringStartThreads(&threads, 1, readWorker, &decoder) == 0) {
        ringStop(&decoder.ring, &threads);
        toolError("cannot start the decoding threads");
        return CopyResult::Failed;
    }

    CopyResult result = CopyResult::Done;
    uint32_t done = 0;
    for (uint64_t index = 0; index < batches; ++index) {
        Batch* batch = &decoder.ring.slots[index % slots];
        if (!ringAwaitReady(&decoder.ring, batch)) {
            result = CopyResult::Stopped;
            break;
        }
        if (batch->decodeResult != 0 || batch->failure != BatchFailure::None) {
            ringStop(&decoder.ring, &threads);
            progressEnd(progress);
            if (batch->decodeResult == 0 && batch->failure == BatchFailure::Memory)
                toolError("not enough memory to read block %u of %s", batch->failedLsn,
                          source->path);
            else
                reportUnreadable(source, batch->failedLsn, batch->decodeResult);
            return CopyResult::Failed;
        }
        if (isoStoreBlocks(target, batch->firstLsn, batch->count, batch->output.get()) != 0) {
            ringStop(&decoder.ring, &threads);
            progressEnd(progress);
            toolError("cannot store block %u in %s", batch->firstLsn, target->path);
            return CopyResult::Failed;
        }
        done += batch->count;
        ringRelease(&decoder.ring, batch);
        progressUpdate(progress, done);
        if (toolStopRequested) {
            result = done == blocks ? CopyResult::Done : CopyResult::Stopped;
            break;
        }
    }
    ringStop(&decoder.ring, &threads);
    return result;
}
