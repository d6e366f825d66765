// The conversion jobs: how a target is named and which container it gets, then one block loop
// and one report shared by both jobs.
#include "spindle/ui/convert.h"

#include "common/plugin.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {
// The suffix a compression into each container adds to the source name and the one a
// decompression cuts from it. A decompression goes by the first container flag set in this order;
// other images are not compressed ones.
struct ContainerSuffix {
    uint32_t flag;
    const char* suffix;
};

constexpr ContainerSuffix containerSuffixes[] = {
    {IMGF_Z, ".Z"},
    {IMGF_Z2, ".Z2"},
    {IMGF_BZ2, ".BZ2"},
};

// The suffix of a compression into `flag`, one of the compression methods' containers.
const char* compressSuffix(uint32_t flag) {
    for (const ContainerSuffix& row : containerSuffixes)
        if (row.flag == flag)
            return row.suffix;
    return "";
}

// A Z V2 or BZ V2 target's index file is named by the target name followed by this; the library
// builds that name in a 256-byte path buffer as well, so it has to fit too.
constexpr char tableSuffix[] = ".table";

// One block buffer per copy: ten raw sectors, room for every block size and offset detection
// finds.
constexpr size_t jobBufferSize = 10 * 2352;

// The image library's copy loop, kept here under the same interface until the library has it:
// copies every block of `source` into `target` in block order and calls `hook` after each block
// stored, ending early, with success, when it returns true. Prints nothing. 0 or -1.
struct LocalCopyHook {
    bool (*step)(void* context, uint32_t done, uint32_t total);
    void* context;
};

int isoCopyBlocksLocal(IsoImage* source, IsoImage* target, const LocalCopyHook* hook) {
    std::array<uint8_t, jobBufferSize> buffer{};
    for (uint32_t lsn = 0; lsn < source->blocks; ++lsn) {
        if (isoReadBlock(source, lsn, buffer.data()) != 0)
            return -1;
        if (isoStoreBlock(target, lsn, buffer.data()) != 0)
            return -1;
        if (hook && hook->step && hook->step(hook->context, lsn + 1, source->blocks))
            return 0;
    }
    return 0;
}

// The console line of the block about to be copied, overwritten by the next one.
void printBlockLine(uint32_t lsn) {
    isoLog("block %u \r", lsn);
}

// After each block: the caller's progress and stop, then, when the copy goes on, the next
// block's console line, so every block's line is out before it is read.
bool copyStep(void* context, uint32_t done, uint32_t total) {
    const JobProgress& progress = *static_cast<const JobProgress*>(context);
    if (progress.step && progress.step(progress.context, done, total))
        return true;
    if (done < total)
        printBlockLine(done);
    return false;
}

int copyBlocks(IsoImage* source, IsoImage* target, const JobProgress* progress) {
    JobProgress caller = progress ? *progress : JobProgress{nullptr, nullptr};
    if (source->blocks > 0)
        printBlockLine(0);
    const LocalCopyHook hook{copyStep, &caller};
    return isoCopyBlocksLocal(source, target, &hook);
}
} // namespace

const CompressionMethod& compressionMethodAt(int row) {
    return compressionMethods[row == 0 ? 0 : 1];
}

bool compressTargetName(const char* source, const CompressionMethod& method,
                        char (&target)[SETTINGS_PATH_SIZE]) {
    const char* suffix = compressSuffix(method.flag);
    size_t sourceLength = std::strlen(source);
    size_t suffixLength = std::strlen(suffix);
    if (sourceLength + suffixLength + (sizeof tableSuffix - 1) >= SETTINGS_PATH_SIZE)
        return false;
    std::memcpy(target, source, sourceLength);
    std::memcpy(target + sourceLength, suffix, suffixLength + 1);
    return true;
}

int decompressCut(uint32_t flags) {
    for (const ContainerSuffix& row : containerSuffixes)
        if (flags & row.flag)
            return static_cast<int>(std::strlen(row.suffix));
    return -1;
}

bool decompressTargetName(const char* source, uint32_t cut, char (&target)[SETTINGS_PATH_SIZE]) {
    size_t length = strnlen(source, SETTINGS_PATH_SIZE);
    if (length >= SETTINGS_PATH_SIZE || length <= cut)
        return false;
    std::memcpy(target, source, length - cut);
    target[length - cut] = '\0';
    return true;
}

bool compressJobOpen(const char* source, const CompressionMethod& method, ConversionJob* job) {
    if (!compressTargetName(source, method, job->targetName)) {
        showMessage("Cannot compress %s: the name of the compressed image would be too long",
                    source);
        return false;
    }
    IsoImage* image = isoOpen(source);
    if (!image)
        return false;
    IsoImage* target = isoCreate(job->targetName, method.flag);
    if (!target) {
        isoRelease(image);
        return false;
    }
    job->source = image;
    job->target = target;
    job->success = "Iso image compressed OK";
    job->failure = "Error compressing iso image";
    return true;
}

bool decompressJobOpen(const char* source, ConversionJob* job) {
    IsoImage* image = isoOpen(source);
    if (!image)
        return false;
    int cut = decompressCut(image->flags);
    if (cut < 0) {
        isoRelease(image);
        showMessage("%s is not a compressed image", source);
        return false;
    }
    if (!decompressTargetName(source, static_cast<uint32_t>(cut), job->targetName)) {
        isoRelease(image);
        showMessage("Cannot decompress %s: its name must be longer than %d characters", source,
                    cut);
        return false;
    }
    IsoImage* target = isoCreate(job->targetName, 0);
    if (!target) {
        isoRelease(image);
        return false;
    }
    job->source = image;
    job->target = target;
    job->success = "Iso image decompressed OK";
    job->failure = "Error decompressing iso image";
    return true;
}

int jobRun(ConversionJob* job, const JobProgress* progress) {
    IsoImage* source = job->source;
    IsoImage* target = job->target;
    // A target whose header cannot be written would be filled with blocks it cannot describe.
    int result = isoSetGeometry(target, source->blockofs, source->blocksize, source->blocks);
    if (result == 0)
        result = copyBlocks(source, target, progress);
    isoRelease(source);
    isoRelease(target);
    job->source = nullptr;
    job->target = nullptr;
    return result;
}

void jobReport(const ConversionJob& job, int result) {
    showMessage("%s", result == 0 ? job.success : job.failure);
}
