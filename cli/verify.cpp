// verify: whether two images, stored in any forms, hold the same bytes in every block and, for
// a plain image, in the bytes of its files that no block holds; or, for
// one image, whether every block reads and decodes as its form says it must (checksums of the
// codecs, units that give exactly their blocks, an index in order). Both on the tool's
// pipeline: the reader thread reads both images, the workers decode them, the calling thread
// compares or checks the batches in block order.
#include "cli/copy.h"
#include "cli/held.h"
#include "cli/pipeline.h"
#include "cli/source.h"
#include "cli/tool.h"

#include "spindle/image/chd/chd_check.h"
#include "spindle/image/forms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

namespace {
constexpr uint32_t BATCH_BLOCKS = 512;

struct Batch : PipelineBatch {
    SourceBatch bytes[2];
};

struct Verification {
    BlockSource sources[2];
    int count;        // 1: check one image; 2: compare two
    uint32_t skip[2]; // the first byte of each stored block compared
    uint32_t length;  // bytes compared of each block
    uint32_t sector;  // the byte of the raw sector the first one compared is
    Progress* progress;
    uint64_t done = 0;
    // What ended the run early.
    int failedSource = -1; // the source whose batch failed to read or decode
    bool differ = false;
    uint64_t lsn = 0; // of the differing block
    uint32_t at = 0;  // byte of the raw sector that differs
    uint8_t byteA = 0, byteB = 0;
};

struct Decoders {
    IsoDecoder* decoders[2];
};

bool prepare(Verification* verification, Batch* batch) {
    for (int i = 0; i < verification->count; ++i)
        if (!sourcePrepare(&verification->sources[i], &batch->bytes[i]))
            return false;
    return true;
}

bool read(Verification* verification, Batch* batch) {
    bool whole = true;
    for (int i = 0; i < verification->count; ++i)
        whole =
            sourceRead(&verification->sources[i], &batch->bytes[i], batch->first, batch->count) &&
            whole;
    return whole;
}

void* workerBegin(Verification* verification) {
    auto* state = new (std::nothrow) Decoders{};
    for (int i = 0; state && i < verification->count; ++i)
        state->decoders[i] = sourceDecoderBegin(&verification->sources[i]);
    return state;
}

void workerEnd(Verification* verification, void* context) {
    auto* state = static_cast<Decoders*>(context);
    for (int i = 0; state && i < verification->count; ++i)
        sourceDecoderEnd(&verification->sources[i], state->decoders[i]);
    delete state;
}

void work(Verification* verification, void* context, Batch* batch) {
    auto* state = static_cast<Decoders*>(context);
    for (int i = 0; i < verification->count; ++i)
        sourceDecode(&verification->sources[i], state ? state->decoders[i] : nullptr,
                     &batch->bytes[i], batch->first, batch->count);
}

// The first failure of the batch in block order: which source, or -1.
int firstFailure(const Verification* verification, const Batch* batch) {
    int failed = -1;
    for (int i = 0; i < verification->count; ++i)
        if (batch->bytes[i].failure != SourceFailure::None &&
            (failed < 0 || batch->bytes[i].failedLsn < batch->bytes[failed].failedLsn))
            failed = i;
    return failed;
}

bool consume(Verification* verification, Batch* batch) {
    int failed = firstFailure(verification, batch);
    // Blocks before a failure are compared first: a difference there is told first.
    uint64_t end = batch->first + batch->count;
    if (failed >= 0)
        end = batch->bytes[failed].failedLsn;
    if (verification->count == 2) {
        const IsoImage* a = verification->sources[0].image;
        const IsoImage* b = verification->sources[1].image;
        uint32_t length = verification->length;
        for (uint64_t lsn = batch->first; lsn < end; ++lsn) {
            size_t i = size_t(lsn - batch->first);
            const uint8_t* blockA =
                batch->bytes[0].output.get() + i * a->blocksize + verification->skip[0];
            const uint8_t* blockB =
                batch->bytes[1].output.get() + i * b->blocksize + verification->skip[1];
            if (std::memcmp(blockA, blockB, length) == 0)
                continue;
            uint32_t at = 0;
            while (blockA[at] == blockB[at])
                ++at;
            verification->differ = true;
            verification->lsn = lsn;
            verification->at = at;
            verification->byteA = blockA[at];
            verification->byteB = blockB[at];
            return false;
        }
    }
    if (failed >= 0) {
        verification->failedSource = failed;
        return false;
    }
    verification->done += batch->count;
    progressUpdate(verification->progress, verification->done);
    return true;
}

void report(Verification* verification, Batch* batch) {
    progressEnd(verification->progress);
    std::FILE* out = toolOut();
    if (verification->differ) {
        const IsoImage* a = verification->sources[0].image;
        const IsoImage* b = verification->sources[1].image;
        uint32_t at = verification->at;
        uint64_t inA = verification->lsn * a->blocksize + verification->skip[0] + at;
        uint64_t inB = verification->lsn * b->blocksize + verification->skip[1] + at;
        std::fprintf(out, "%s and %s differ at block %llu, byte %u of the sector", a->path, b->path,
                     (unsigned long long)verification->lsn, verification->sector + at);
        if (inA == inB)
            std::fprintf(out, " (byte %llu of the plain image)", (unsigned long long)inA);
        else
            std::fprintf(out, " (byte %llu of the first plain image, %llu of the second)",
                         (unsigned long long)inA, (unsigned long long)inB);
        std::fprintf(out, ": %02X against %02X\n", verification->byteA, verification->byteB);
        return;
    }
    const BlockSource* source = &verification->sources[verification->failedSource];
    const SourceBatch* bytes = &batch->bytes[verification->failedSource];
    sourceReport(source, bytes);
    if (verification->count == 2)
        return;
    std::fprintf(out, "%s is damaged at block %llu", source->image->path,
                 (unsigned long long)bytes->failedLsn);
    if (bytes->failure == SourceFailure::Decode)
        std::fprintf(out, ": its stored unit at byte %llu of the file does not decode",
                     (unsigned long long)bytes->failedPosition);
    std::fputc('\n', out);
}

constexpr PipelineSteps<Verification, Batch> steps{prepare, read,    workerBegin, workerEnd,
                                                   work,    consume, report};

// Runs the steps over the images of `verification`; the pipeline's result, with what it told.
PipelineResult verifyBlocks(Verification* verification, uint64_t blocks, unsigned jobs) {
    Progress progress;
    progressStart(&progress, "verify", blocks, verification->sources[0].image->blocksize);
    verification->progress = &progress;
    PipelineShape shape{blocks, verification->sources[0].batchBlocks, jobs, &toolStopRequested};
    PipelineResult result = runPipeline(steps, verification, shape);
    progressEnd(&progress);
    if (result == PipelineResult::Stopped)
        toolNote("interrupted at block %llu", (unsigned long long)verification->done);
    return result;
}

// Batches of whole units of every image.
uint32_t batchBlocksOf(IsoImage* const* images, int count) {
    uint32_t unit = 1;
    for (int i = 0; i < count; ++i) {
        const IsoForm& form = *images[i]->form;
        uint32_t own = form.decode ? isoUnitBlocks(form, images[i]) : 0;
        if (own)
            unit = std::lcm(unit, own);
    }
    return (BATCH_BLOCKS + unit - 1) / unit * unit;
}

// The form's own check of one image: each of its lines on standard output under the image's
// name, its units counted on the progress line.
struct FormCheck {
    const IsoImage* image;
    Progress progress;
    bool started;
};

void tellCheck(void* context, bool, const char* line) {
    auto* check = static_cast<FormCheck*>(context);
    progressEnd(&check->progress);
    std::fprintf(toolOut(), "%s: %s\n", check->image->path, line);
}

bool checkProgress(void* context, uint64_t done, uint64_t total) {
    auto* check = static_cast<FormCheck*>(context);
    if (!check->started) {
        progressStart(&check->progress, "verify", total);
        check->started = true;
    }
    progressUpdate(&check->progress, done);
    return !toolStopRequested;
}

int formCheckOutcome(const IsoImage* image, IsoCheckResult result);

int checkForm(IsoImage* image) {
    FormCheck check{image, {}, false};
    IsoCheckHooks hooks{&check, tellCheck, checkProgress};
    IsoCheckResult result = image->form->check(image, hooks);
    progressEnd(&check.progress);
    return formCheckOutcome(image, result);
}

int formCheckOutcome(const IsoImage* image, IsoCheckResult result) {
    switch (result) {
        case IsoCheckResult::Holds:
            std::fprintf(toolOut(), "%s: every check of its %s form holds\n", image->path,
                         image->form->name);
            return EXIT_OK;
        case IsoCheckResult::Stopped:
            toolNote("interrupted");
            return EXIT_FAILED;
        default:
            std::fprintf(toolOut(), "%s is damaged: a check of its %s form fails\n", image->path,
                         image->form->name);
            return EXIT_FAILED;
    }
}

#ifdef SPINDLE_WITH_CHD
// A CHD's check on the pipeline: workers decode and check batches of hunks, each with a reader
// of its own, and the calling thread takes them in order for the SHA-1s.
constexpr uint32_t HUNK_BATCH_BYTES = 1 << 20;

struct HunkBatch : PipelineBatch {
    std::unique_ptr<uint8_t[]> bytes; // the batch's hunks, hunkbytes each
    std::vector<ChdHunkFault> faults; // of each hunk; None: its bytes are held
};

struct HunkCheck {
    ChdCheck* check;
    uint32_t hunkbytes;
    uint32_t batchHunks;
    FormCheck* form;
};

constexpr PipelineSteps<HunkCheck, HunkBatch> hunkSteps{
    [](HunkCheck* c, HunkBatch* batch) {
        batch->bytes.reset(new (std::nothrow) uint8_t[size_t(c->batchHunks) * c->hunkbytes]);
        batch->faults.resize(c->batchHunks);
        return batch->bytes != nullptr;
    },
    // Each worker reads the hunks it decodes.
    [](HunkCheck*, HunkBatch*) { return true; },
    [](HunkCheck* c) -> void* { return chdCheckReaderBegin(c->check); },
    [](HunkCheck*, void* reader) { chdCheckReaderEnd(static_cast<ChdState*>(reader)); },
    [](HunkCheck* c, void* reader, HunkBatch* batch) {
        for (uint32_t i = 0; i < batch->count; ++i) {
            ChdHunkFault fault = ChdHunkFault::Unreadable;
            const uint8_t* bytes = reader ? chdCheckRead(static_cast<ChdState*>(reader),
                                                         uint32_t(batch->first + i), &fault)
                                          : nullptr;
            if (bytes)
                std::memcpy(batch->bytes.get() + size_t(i) * c->hunkbytes, bytes, c->hunkbytes);
            batch->faults[i] = bytes ? ChdHunkFault::None : fault;
        }
    },
    [](HunkCheck* c, HunkBatch* batch) {
        for (uint32_t i = 0; i < batch->count; ++i) {
            bool held = batch->faults[i] == ChdHunkFault::None;
            chdCheckTake(c->check, held ? batch->bytes.get() + size_t(i) * c->hunkbytes : nullptr,
                         batch->faults[i]);
        }
        checkProgress(c->form, batch->first + batch->count, chdCheckHunks(c->check));
        return true;
    },
    nullptr,
};

// The form's check of a CHD on `jobs` threads: the same lines as the form's own.
int checkChdHunks(IsoImage* image, unsigned jobs) {
    FormCheck form{image, {}, false};
    IsoCheckHooks hooks{&form, tellCheck, checkProgress};
    ChdCheck* check = chdCheckBegin(image, hooks);
    if (!check) {
        toolFail("read_failed", "cannot read %s again to check it", image->path);
        return EXIT_FAILED;
    }
    uint32_t hunkbytes = chdCheckHunkBytes(check);
    uint32_t batchHunks = hunkbytes < HUNK_BATCH_BYTES ? HUNK_BATCH_BYTES / hunkbytes : 1;
    HunkCheck run{check, hunkbytes, batchHunks, &form};
    PipelineShape shape{chdCheckHunks(check), batchHunks, jobs, &toolStopRequested};
    PipelineResult ran = runPipeline(hunkSteps, &run, shape);
    IsoCheckResult result =
        ran == PipelineResult::Done ? chdCheckFinish(check, false) : IsoCheckResult::Stopped;
    chdCheckRelease(check);
    progressEnd(&form.progress);
    if (ran == PipelineResult::Failed)
        return EXIT_FAILED;
    return formCheckOutcome(image, result);
}
#endif

int checkImage(IsoImage* image, unsigned jobs) {
#ifdef SPINDLE_WITH_CHD
    if (image->form == &isoFormChd && jobs > 1)
        return checkChdHunks(image, jobs);
#endif
    // A form with a check of its own decodes every unit in it.
    if (image->form->check)
        return checkForm(image);
    Verification verification{};
    verification.count = 1;
    verification.sources[0] = blockSourceOf(image, batchBlocksOf(&image, 1));
    PipelineResult result = verifyBlocks(&verification, image->blocks, jobs);
    if (result != PipelineResult::Done)
        return EXIT_FAILED;
    std::fprintf(toolOut(), "%s: every one of its %u blocks reads and decodes whole\n", image->path,
                 image->blocks);
    return EXIT_OK;
}

// The bytes of two images' files that no block holds, after their blocks were found the same:
// both must hold the same such bytes (none, or spans of the same lengths with the same bytes),
// or one holds bytes the other does not. EXIT_OK or EXIT_FAILED, told.
// `same` says what the blocks were found to hold alike ("the same 809 blocks"); `*beside`
// receives the count of such bytes both hold alike.
int compareUnheldBytes(IsoImage* a, IsoImage* b, const std::string& same, uint64_t* beside) {
    std::FILE* out = toolOut();
    // A raw mode 1 image as its file's sectors: its bytes outside them are those no sector
    // holds.
    isoServeStoredHeaders(a, true);
    isoServeStoredHeaders(b, true);
    PlainBytes bytes[2] = {plainBytesOf(a), plainBytesOf(b)};
    std::vector<UnheldSpan> spans[2] = {unheldSpansOf(bytes[0]), unheldSpansOf(bytes[1])};
    IsoImage* images[2] = {a, b};
    bool alike = spans[0].size() == spans[1].size();
    for (size_t i = 0; alike && i < spans[0].size(); ++i)
        alike = spans[0][i].count == spans[1][i].count;
    if (!alike) {
        int holder = spans[0].size() > spans[1].size() ? 0 : 1;
        size_t first = 0;
        while (first < spans[1 - holder].size() &&
               spans[holder][first].count == spans[1 - holder][first].count)
            ++first;
        std::fprintf(
            out, "%s and %s hold %s, but no block holds %s: %s does not hold them\n", a->path,
            b->path, same.c_str(),
            spanText(bytes[holder], spans[holder][first], images[holder]->blocksize).c_str(),
            images[1 - holder]->path);
        return EXIT_FAILED;
    }
    uint64_t total = 0;
    for (size_t i = 0; i < spans[0].size(); ++i) {
        // Small: headers and the bytes after a last whole block.
        std::vector<uint8_t> held[2];
        for (int k = 0; k < 2; ++k) {
            const UnheldSpan& span = spans[k][i];
            if (!readPlainBytes(
                    images[k], bytes[k], span.file, span.at, span.count,
                    [](void* context, const uint8_t* data, size_t size) {
                        auto* into = static_cast<std::vector<uint8_t>*>(context);
                        into->insert(into->end(), data, data + size);
                        return true;
                    },
                    &held[k]))
                return EXIT_FAILED;
        }
        auto differs = std::mismatch(held[0].begin(), held[0].end(), held[1].begin());
        if (differs.first != held[0].end()) {
            uint64_t at = uint64_t(differs.first - held[0].begin());
            std::fprintf(
                out,
                "%s and %s hold %s, but differ in %s, at byte %llu of the file: %02X against "
                "%02X\n",
                a->path, b->path, same.c_str(),
                spanText(bytes[0], spans[0][i], a->blocksize).c_str(),
                (unsigned long long)(spans[0][i].at + at), *differs.first, *differs.second);
            return EXIT_FAILED;
        }
        total += spans[0][i].count;
    }
    *beside = total;
    return EXIT_OK;
}

// The bytes of a raw sector from `from` to `to` (past the last) as words: "bytes 0 to 23".
std::string sectorBytesText(uint32_t from, uint32_t to) {
    return "bytes " + std::to_string(from) + " to " + std::to_string(to - 1);
}

// What the blocks of `wider` store of each raw sector beyond bytes `from` to `to` (past the
// last), which the other image's blocks do not store: "bytes 0 to 23 and 2072 to 2351".
std::string unsharedText(const IsoImage* wider, uint32_t from, uint32_t to) {
    std::string text;
    if (wider->blockofs < from)
        text = sectorBytesText(wider->blockofs, from);
    if (wider->blockofs + wider->blocksize > to) {
        std::string after = sectorBytesText(to, wider->blockofs + wider->blocksize);
        text = text.empty() ? after : text + " and " + after.substr(6);
    }
    return text;
}

int compareImages(IsoImage* a, IsoImage* b, unsigned jobs, bool commonBytes) {
    std::FILE* out = toolOut();
    // Images of one block size are compared as they store their blocks, byte for byte: a raw
    // mode 1 image as its file's sectors, not from 8 bytes early as the drive takes them.
    bool sameSize = a->blocksize == b->blocksize;
    if (sameSize) {
        isoServeStoredHeaders(a, true);
        isoServeStoredHeaders(b, true);
    }
    if (a->blocks != b->blocks) {
        std::fprintf(out, "%s has %u blocks, %s has %u\n", a->path, a->blocks, b->path, b->blocks);
        return EXIT_FAILED;
    }
    Verification verification{};
    std::string same = "the same " + std::to_string(a->blocks) + " blocks";
    uint32_t from = 0, to = 0;
    if (sameSize) {
        verification.length = a->blocksize;
        verification.sector = std::min(a->blockofs, b->blockofs);
    } else {
        // Both store the bytes of the raw sector from their blockofs; images of different
        // geometries are compared where both store bytes (the user data, for the usual ones).
        from = a->blockofs > b->blockofs ? a->blockofs : b->blockofs;
        uint32_t endA = a->blockofs + a->blocksize, endB = b->blockofs + b->blocksize;
        to = endA < endB ? endA : endB;
        if (from >= to) {
            std::fprintf(out, "%s and %s store no common bytes of a sector\n", a->path, b->path);
            return EXIT_FAILED;
        }
        std::fprintf(out, "comparing bytes %u to %u of each sector, which both images store\n",
                     from, to - 1);
        verification.skip[0] = from - a->blockofs;
        verification.skip[1] = from - b->blockofs;
        verification.length = to - from;
        verification.sector = from;
        same = "the same " + sectorBytesText(from, to) + " of each of their " +
               std::to_string(a->blocks) + " blocks";
    }
    verification.count = 2;
    IsoImage* images[2] = {a, b};
    uint32_t batch = batchBlocksOf(images, 2);
    verification.sources[0] = blockSourceOf(a, batch);
    verification.sources[1] = blockSourceOf(b, batch);
    if (verifyBlocks(&verification, a->blocks, jobs) != PipelineResult::Done)
        return EXIT_FAILED;
    uint64_t beside = 0;
    if (compareUnheldBytes(a, b, same, &beside) != EXIT_OK)
        return EXIT_FAILED;
    if (beside > 0)
        same += " and the same " + std::to_string(beside) + " bytes beside them";
    // Blocks of another size: the bytes of a sector one image stores and the other does not
    // were not compared, so the two are not the same image, unless only the bytes both store
    // were asked about.
    if (!sameSize && !commonBytes) {
        const IsoImage* wider = a->blocksize > b->blocksize ? a : b;
        const IsoImage* narrower = wider == a ? b : a;
        std::fprintf(out,
                     "%s and %s hold %s, but %s stores %s of each sector, which %s does not: "
                     "not every byte is in both (--common-bytes compares only the bytes both "
                     "store)\n",
                     a->path, b->path, same.c_str(), wider->path,
                     unsharedText(wider, from, to).c_str(), narrower->path);
        return EXIT_FAILED;
    }
    std::fprintf(out, "%s and %s hold %s\n", a->path, b->path, same.c_str());
    return EXIT_OK;
}
} // namespace

int commandVerify(const VerifyOptions& options) {
    // One image, or the same file named twice (an image file opens once at a time): every
    // block of it is read and checked.
    if (options.second.empty() || samePath(options.first, options.second)) {
        IsoImageHandle image(openImage(options.first));
        if (!image)
            return EXIT_FAILED;
        return checkImage(image.get(), options.jobs);
    }
    IsoImageHandle a(openImage(options.first));
    if (!a)
        return EXIT_FAILED;
    IsoImageHandle b(openImage(options.second));
    if (!b)
        return EXIT_FAILED;
    return compareImages(a.get(), b.get(), options.jobs, options.commonBytes);
}
