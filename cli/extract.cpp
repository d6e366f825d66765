// extract: a range of blocks written out as a plain file, either the 2048 bytes of user data
// of each block (an ISO 9660 image of a data disc) or the bytes each block stores.
#include "cli/copy.h"
#include "cli/tool.h"

#include "platform/console.h"
#include "spindle/image/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Every geometry puts a sector's user data at byte 24 of the raw sector.
constexpr uint32_t USER_DATA_OFFSET = 24;
// With the offset above, bytes 24 to 2071 of the raw sector.
constexpr uint32_t USER_DATA_SIZE = 2048;
// The blocks to standard output, in order. A reader that closes its end of a pipe ends it
// quietly.
int extractToStream(IsoImage* source, const ExtractOptions& options, uint32_t blockofs,
                    uint32_t blocksize, uint64_t count) {
    // Has to come before the first write: in text mode, Windows would put a carriage return before
    // each byte that looks like a newline.
    consoleBinaryOutput();
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    Progress progress;
    progressStart(&progress, "standard output", count, blocksize);
    int status = EXIT_OK;
    for (uint64_t i = 0; i < count; ++i) {
        // Does not overflow: commandExtract has checked that first plus count stays within the
        // image's 32-bit number of blocks.
        uint32_t lsn = uint32_t(options.first + i);
        // A stop that comes with a closed pipe is not reported as an interruption; it is left to
        // the write below to end the loop.
        if (toolStopRequested && !toolPipeClosed) {
            progressEnd(&progress);
            toolNote("interrupted: extraction not finished");
            status = EXIT_FAILED;
            break;
        }
        if (isoReadBlock(source, lsn, buffer) != 0) {
            progressEnd(&progress);
            toolError("cannot read block %u of %s%s", lsn, options.source.c_str(),
                      reasonOf(source).c_str());
            status = EXIT_FAILED;
            break;
        }
        // fwrite need not set errno when it fails, so an old value is cleared first. If it is
        // still 0 afterwards, the message falls back to "write failed".
        errno = 0;
        if (std::fwrite(buffer + blockofs, 1, blocksize, toolOut()) != blocksize) {
            progressEnd(&progress);
            // When the output is gone the loop ends with status still EXIT_OK, so a reader such as
            // `head` that takes only the first blocks does not turn the command into a failure.
            if (!toolOutputGone(errno)) {
                toolOutputTold();
                toolNote("cannot write block %u to standard output: %s", lsn,
                         errno ? std::strerror(errno) : "write failed");
                status = EXIT_FAILED;
            }
            break;
        }
        progressUpdate(&progress, i + 1);
    }
    progressEnd(&progress);
    return status;
}
} // namespace

// Checks the range first, then picks which bytes of each block to write, and last either streams
// them or builds a new image under a temporary name. Nothing is created for a range that does not
// fit.
int commandExtract(const ExtractOptions& options) {
    IsoImageHandle held(openImage(options.source));
    IsoImage* source = held.get();
    if (!source)
        return EXIT_FAILED;
    // Of 100 blocks, 99 is the last valid start. An empty image is let through with first 0 and
    // gives an empty output.
    if (options.first >= source->blocks && !(options.first == 0 && source->blocks == 0)) {
        toolNote("%s has %u blocks (0 to %lld): --first %u lies past its end",
                 options.source.c_str(), source->blocks, (long long)source->blocks - 1,
                 options.first);
        return EXIT_FAILED;
    }
    // Cannot wrap below zero, as the check above leaves first at or under the number of blocks.
    uint64_t available = uint64_t(source->blocks) - options.first;
    // A negative count stands for all blocks up to the end. With 100 blocks and first 90, that is
    // 10, and an explicit 11 is refused below.
    uint64_t count = options.count < 0 ? available : uint64_t(options.count);
    if (count > available) {
        toolNote("%s has %u blocks: from block %u on there are %llu, not %llu",
                 options.source.c_str(), source->blocks, options.first,
                 (unsigned long long)available, (unsigned long long)count);
        return EXIT_FAILED;
    }
    // An audio image has no user data apart from what it stores.
    bool stored = options.stored || source->type == IMAGE_AUDIO;
    // Said only when the choice was not the user's own.
    if (stored && !options.stored)
        toolNote("%s holds no data volume: writing the stored bytes of each block",
                 options.source.c_str());
    // Both branches give a place within the raw sector buffer, so the same offset and size serve
    // the stream and the new image's geometry.
    uint32_t blockofs = stored ? source->blockofs : USER_DATA_OFFSET;
    uint32_t blocksize = stored ? source->blocksize : USER_DATA_SIZE;

    const std::string& target = options.output;
    if (target == "-")
        return extractToStream(source, options, blockofs, blocksize, count);
    Replacement replacement;
    if (!replacementBegin(&replacement, options.source, target, false, options.force,
                          ISO_PATH_SIZE - 1))
        return EXIT_FAILED;
    IsoImage* created = isoCreate(replacement.temporary.c_str(), 0);
    // From here on a failure sets result instead of returning, so that every outcome reaches
    // replacementSettle, which is given the created image and what became of it.
    CopyResult result = CopyResult::Done;
    if (!created) {
        toolError("cannot create %s%s", target.c_str(), reasonOf(nullptr).c_str());
        result = CopyResult::Failed;
    }
    // The count fits 32 bits because it is at most the source's number of blocks.
    if (created && isoSetGeometry(created, blockofs, blocksize, uint32_t(count)) != 0) {
        toolError("cannot set the geometry of %s%s", target.c_str(), reasonOf(created).c_str());
        result = CopyResult::Failed;
    }
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    Progress progress;
    progressStart(&progress, target.c_str(), count, blocksize);
    // Does not run at all if the creation or the geometry failed. The output is numbered from 0:
    // with first 16, source block 16 is stored as block 0. Messages give the source's number in
    // both cases.
    for (uint32_t i = 0; result == CopyResult::Done && i < count; ++i) {
        uint32_t lsn = options.first + i;
        if (toolStopRequested) {
            result = CopyResult::Stopped;
        } else if (isoReadBlock(source, lsn, buffer) != 0) {
            progressEnd(&progress);
            toolError("cannot read block %u of %s%s", lsn, options.source.c_str(),
                      reasonOf(source).c_str());
            result = CopyResult::Failed;
        } else if (isoStoreBlock(created, i, buffer) != 0) {
            progressEnd(&progress);
            toolError("cannot write block %u to %s%s", lsn, target.c_str(),
                      reasonOf(created).c_str());
            result = CopyResult::Failed;
        } else {
            progressUpdate(&progress, uint64_t(i) + 1);
        }
    }
    progressEnd(&progress);
    int status = replacementSettle(&replacement, created, result, "extraction");
    held.reset();
    // count is 64 bits wide, so the product holds large images: 3000000 blocks of 2048 bytes are
    // 6144000000 bytes.
    if (status == EXIT_OK && !toolIsQuiet())
        std::fprintf(toolOut(), "%s: %llu blocks from block %u, %llu bytes\n", target.c_str(),
                     (unsigned long long)count, options.first,
                     (unsigned long long)(count * blocksize));
    return status;
}
