// verify: whether two images, stored in any forms, hold the same bytes in every block.
#include "cli/copy.h"
#include "cli/tool.h"

#include "spindle/iso/image.h"

#include <cstdio>
#include <cstring>

namespace {
int compareImages(IsoImage* a, IsoImage* b) {
    std::FILE* out = toolOut();
    if (a->blocks != b->blocks) {
        std::fprintf(out, "%s has %u blocks, %s has %u\n", a->path, a->blocks, b->path, b->blocks);
        return EXIT_FAILED;
    }
    // Both store the bytes of the raw sector from their blockofs; images of different
    // geometries are compared where both store bytes (the user data, for the usual ones).
    uint32_t from = a->blockofs > b->blockofs ? a->blockofs : b->blockofs;
    uint32_t endA = a->blockofs + a->blocksize, endB = b->blockofs + b->blocksize;
    uint32_t to = endA < endB ? endA : endB;
    if (from >= to) {
        std::fprintf(out, "%s and %s store no common bytes of a sector\n", a->path, b->path);
        return EXIT_FAILED;
    }
    if (a->blockofs != b->blockofs || a->blocksize != b->blocksize)
        std::fprintf(out, "comparing bytes %u to %u of each sector, which both images store\n",
                     from, to - 1);

    uint8_t bufferA[ISO_RAW_BUFFER_SIZE] = {}, bufferB[ISO_RAW_BUFFER_SIZE] = {};
    Progress progress;
    progressStart(&progress, "verify", a->blocks, a->blocksize);
    toolQuiet();
    for (uint32_t lsn = 0; lsn < a->blocks; ++lsn) {
        if (toolStopRequested) {
            progressEnd(&progress);
            toolNote("interrupted at block %u", lsn);
            return EXIT_FAILED;
        }
        IsoImage* failed = isoReadBlock(a, lsn, bufferA) != 0   ? a
                           : isoReadBlock(b, lsn, bufferB) != 0 ? b
                                                                : nullptr;
        if (failed) {
            progressEnd(&progress);
            toolError("cannot read block %u of %s", lsn, failed->path);
            return EXIT_FAILED;
        }
        if (std::memcmp(bufferA + from, bufferB + from, to - from) != 0) {
            uint32_t at = from;
            while (bufferA[at] == bufferB[at])
                ++at;
            progressEnd(&progress);
            std::fprintf(out,
                         "%s and %s differ at block %u, byte %u of the sector: %02X against %02X\n",
                         a->path, b->path, lsn, at, bufferA[at], bufferB[at]);
            return EXIT_FAILED;
        }
        progressUpdate(&progress, uint64_t(lsn) + 1);
    }
    progressEnd(&progress);
    std::fprintf(out, "%s and %s hold the same %u blocks\n", a->path, b->path, a->blocks);
    return EXIT_OK;
}
} // namespace

int commandVerify(const std::string& first, const std::string& second) {
    // An image file opens once at a time, so the same file cannot be opened twice.
    if (samePath(first, second)) {
        std::fprintf(toolOut(), "%s and %s are the same file\n", first.c_str(), second.c_str());
        return EXIT_OK;
    }
    IsoImage* a = openImage(first);
    if (!a)
        return EXIT_FAILED;
    IsoImage* b = openImage(second);
    if (!b) {
        isoRelease(a);
        return EXIT_FAILED;
    }
    int status = compareImages(a, b);
    isoRelease(b);
    isoRelease(a);
    return status;
}
