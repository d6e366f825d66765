// hash: CRC32, MD5 and SHA-1 of each image as the plain image a decompression writes (the
// stored bytes of every block, in block order), and the entry of a datafile that matches.
//
// One pass: the calling thread reads batches of blocks into a small ring, and one thread per
// digest takes every batch in order; a batch is filled again once all three are done with it.
#include "cli/dat.h"
#include "cli/json.h"
#include "cli/tool.h"

#include "platform/hash.h"
#include "spindle/iso/image.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace {
constexpr uint32_t BATCH_BLOCKS = 512; // 1 MiB of 2048-byte blocks
constexpr size_t RING_BATCHES = 4;
constexpr int DIGESTS = 3; // CRC32, MD5, SHA-1

using Sums = ImageSums;

struct Batch {
    std::vector<uint8_t> bytes;
    size_t size = 0;
    int pending = 0; // digests still to take this batch; guarded by Ring::lock
};

struct Ring {
    std::mutex lock;
    std::condition_variable changed;
    Batch batches[RING_BATCHES];
    uint64_t filled = 0; // batches published so far
    bool ended = false;  // no batch follows the ones published
};

// One digest's thread: every batch in order, then the result.
void digestBatches(Ring* ring, int which, Sums* sums, bool* failed) {
    PlatformHash* hash = nullptr;
    if (which > 0) {
        hash = hashCreate(which == 1 ? HashKind::Md5 : HashKind::Sha1);
        if (!hash)
            *failed = true;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint64_t next = 0;; ++next) {
        Batch* batch = &ring->batches[next % RING_BATCHES];
        {
            std::unique_lock<std::mutex> guard(ring->lock);
            ring->changed.wait(guard, [&] { return ring->filled > next || ring->ended; });
            if (ring->filled <= next)
                break;
        }
        // The reader leaves a batch alone until every digest has taken it.
        if (which == 0)
            crc = crc32(crc, batch->bytes.data(), uInt(batch->size));
        else if (hash && !hashUpdate(hash, batch->bytes.data(), batch->size))
            *failed = true;
        {
            std::lock_guard<std::mutex> guard(ring->lock);
            --batch->pending;
        }
        ring->changed.notify_all();
    }
    if (which == 0)
        sums->crc = uint32_t(crc);
    else if (hash && !hashFinish(hash, which == 1 ? sums->md5 : sums->sha1))
        *failed = true;
    hashRelease(hash);
}

} // namespace

// Reads every block of `image` into the ring while the digests run. False, with the reason
// shown, when a block does not read, the digests fail or a stop is requested.
bool hashImage(IsoImage* image, const std::string& name, Sums* sums) {
    Ring ring;
    size_t batchBytes = size_t(BATCH_BLOCKS) * image->blocksize;
    for (Batch& batch : ring.batches)
        batch.bytes.resize(batchBytes);
    bool failed[DIGESTS] = {};
    std::vector<std::thread> threads;
    bool started = true;
    try {
        for (int which = 0; which < DIGESTS; ++which)
            threads.emplace_back(digestBatches, &ring, which, sums, &failed[which]);
    } catch (const std::system_error&) {
        started = false;
    }

    Progress progress;
    progressStart(&progress, name.c_str(), image->blocks, image->blocksize);
    uint8_t raw[ISO_RAW_BUFFER_SIZE] = {};
    bool ok = started;
    if (!started)
        toolNote("cannot start the threads to hash %s", name.c_str());
    uint32_t lsn = 0;
    for (uint64_t next = 0; ok && lsn < image->blocks; ++next) {
        Batch* batch = &ring.batches[next % RING_BATCHES];
        {
            std::unique_lock<std::mutex> guard(ring.lock);
            ring.changed.wait(guard, [&] { return batch->pending == 0; });
        }
        uint32_t count = std::min(BATCH_BLOCKS, image->blocks - lsn);
        toolQuiet();
        for (uint32_t i = 0; i < count; ++i, ++lsn) {
            if (isoReadBlock(image, lsn, raw) != 0) {
                progressEnd(&progress);
                toolError("cannot read block %u of %s", lsn, name.c_str());
                ok = false;
                break;
            }
            std::memcpy(batch->bytes.data() + size_t(i) * image->blocksize, raw + image->blockofs,
                        image->blocksize);
        }
        if (ok && toolStopRequested) {
            progressEnd(&progress);
            toolNote("interrupted: %s not hashed", name.c_str());
            ok = false;
        }
        if (!ok)
            break;
        {
            std::lock_guard<std::mutex> guard(ring.lock);
            batch->size = size_t(count) * image->blocksize;
            batch->pending = DIGESTS;
            ring.filled = next + 1;
        }
        ring.changed.notify_all();
        progressUpdate(&progress, lsn);
    }
    {
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.ended = true;
    }
    ring.changed.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    progressEnd(&progress);
    if (ok && (failed[0] || failed[1] || failed[2])) {
        toolNote("the system's digests failed on %s", name.c_str());
        ok = false;
    }
    sums->size = uint64_t(image->blocks) * image->blocksize;
    return ok;
}

int commandHash(const HashOptions& options) {
    Datafile dat;
    bool withDat = !options.dat.empty();
    if (withDat && !datLoad(options.dat, &dat)) {
        if (options.json)
            toolPrintJson(jsonError("hash", options.dat, toolLastFailure("dat_unreadable")));
        return EXIT_FAILED;
    }
    int status = EXIT_OK;
    for (size_t i = 0; i < options.images.size(); ++i) {
        const std::string& name = options.images[i];
        IsoImage* image = openImage(name);
        Sums sums;
        bool hashed = image && hashImage(image, name, &sums);
        uint32_t blocks = image ? image->blocks : 0, blocksize = image ? image->blocksize : 0;
        if (image)
            isoRelease(image);
        if (!hashed) {
            status = EXIT_FAILED;
            if (options.json)
                toolPrintJson(
                    jsonError("hash", name,
                              toolLastFailure(toolStopRequested ? "interrupted" : "read_failed")));
            continue;
        }
        std::vector<uint32_t> matches;
        if (withDat)
            matches = datMatches(dat, sums);
        if (withDat && matches.empty())
            status = EXIT_FAILED;
        if (options.json) {
            Json item;
            item["command"] = "hash";
            jsonPutPath(item, "path", name);
            item["plain_size"] = sums.size;
            item["blocks"] = blocks;
            item["blocksize"] = blocksize;
            item["crc32"] = crcText(sums.crc);
            item["md5"] = hexText(sums.md5, 16);
            item["sha1"] = hexText(sums.sha1, 20);
            if (withDat) {
                Json list = Json::array();
                for (uint32_t rom : matches)
                    list.push_back({{"game", datName(dat, dat.games[dat.roms[rom].game].name)},
                                    {"rom", datName(dat, dat.roms[rom].name)}});
                item["matches"] = list;
            }
            toolPrintJson(item);
            continue;
        }
        std::FILE* out = toolOut();
        if (i > 0)
            std::fputc('\n', out);
        std::fprintf(out, "%s\n", textSafe(name).c_str());
        std::fprintf(out, "  size:  %llu bytes, %u blocks of %u\n", (unsigned long long)sums.size,
                     blocks, blocksize);
        std::fprintf(out, "  crc32: %s\n", crcText(sums.crc).c_str());
        std::fprintf(out, "  md5:   %s\n", hexText(sums.md5, 16).c_str());
        std::fprintf(out, "  sha1:  %s\n", hexText(sums.sha1, 20).c_str());
        for (uint32_t rom : matches)
            std::fprintf(out, "  dat:   game \"%s\", rom \"%s\"\n",
                         textSafe(datName(dat, dat.games[dat.roms[rom].game].name)).c_str(),
                         textSafe(datName(dat, dat.roms[rom].name)).c_str());
        if (withDat && matches.empty())
            std::fprintf(out, "  dat:   no entry of %s matches\n", textSafe(options.dat).c_str());
    }
    return status;
}
