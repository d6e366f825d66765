// The conversion jobs: how a target is named and which container it gets, then one block loop
// and one finish shared by both jobs.
#include "spindle/ui/convert.h"

#include "common/plugin.h"
#include "platform/dialog.h"
#include "spindle/iso/image.h"
#include "spindle/ui/resource.h"

#include <array>
#include <cstdio>
#include <cstring>

bool jobCopying;

namespace {
// Compression methods by combo-box row: row 0 writes Z V2, every other row (and no selection)
// BZ V2. The target is the source name with the suffix appended.
struct CompressionMethod {
    uint32_t flag;
    const char* suffix;
};

constexpr CompressionMethod compressionTargets[COMPRESSION_METHOD_COUNT] = {
    {IMGF_Z2, ".Z2"},
    {IMGF_BZ2, ".BZ2"},
};

// Decompress qualification: the first container flag set decides how many characters of the
// source name are cut to name the plain target. Other images are not compressed ones.
struct DecompressCut {
    uint32_t flag;
    uint32_t cut;
};

constexpr DecompressCut decompressCuts[] = {
    {IMGF_Z, 2},   // ".Z"
    {IMGF_Z2, 3},  // ".Z2"
    {IMGF_BZ2, 4}, // ".BZ2"
};

// A Z V2 or BZ V2 target's index file is named by the target name followed by this; the library
// builds that name in a 256-byte path buffer as well, so it has to fit too.
constexpr char tableSuffix[] = ".table";

// One block buffer per job: ten raw sectors, room for every block size and offset detection
// finds.
constexpr size_t jobBufferSize = 10 * 2352;

struct JobTexts {
    const char* success;
    const char* failure;
};

constexpr JobTexts compressTexts{"Iso image compressed OK", "Error compressing iso image"};
constexpr JobTexts decompressTexts{"Iso image decompressed OK", "Error decompressing iso image"};

void enableJobButtons(bool enabled) {
    jobCopying = !enabled;
    dialogEnable(configureDialog, SPINDLE_BUTTON_COMPRESS, enabled);
    dialogEnable(configureDialog, SPINDLE_BUTTON_DECOMPRESS, enabled);
}

// floor(100 * index / blocks), computed wide so that no block count overflows it.
uint32_t progressPosition(uint32_t index, uint32_t blocks) {
    return static_cast<uint32_t>(uint64_t(index) * 100 / blocks);
}

// Copies every block of `source` into `target` in block order, reporting each one on the
// console and on the progress bar, and drains the thread's messages after it. Ends early, with
// success, once the dialog's Stop has been pressed.
int copyBlocks(IsoImage* source, IsoImage* target) {
    std::array<uint8_t, jobBufferSize> buffer{};
    for (uint32_t index = 0; index < source->blocks; ++index) {
        std::printf("block %u \r", index);
        std::fflush(stdout);
        if (isoReadBlock(source, index, buffer.data()) != 0)
            return -1;
        if (isoStoreBlock(target, index, buffer.data()) != 0)
            return -1;
        dialogProgressSet(configureDialog, SPINDLE_PROGRESS,
                          progressPosition(index, source->blocks));
        pumpMessages();
        if (stopRequested)
            return 0;
    }
    return 0;
}

// Runs a job on its two images and releases both. The target keeps every block stored; unless
// the job was stopped, the edit control then names the target and the outcome is shown.
void runJob(IsoImage* source, IsoImage* target, const char* targetName, const JobTexts& texts) {
    enableJobButtons(false);
    stopRequested = 0;
    // A target whose header cannot be written would be filled with blocks it cannot describe.
    int result = isoSetGeometry(target, source->blockofs, source->blocksize, source->blocks);
    if (result == 0)
        result = copyBlocks(source, target);
    isoRelease(source);
    isoRelease(target);

    if (!stopRequested)
        dialogTextSet(configureDialog, SPINDLE_EDIT_ISO, targetName);
    enableJobButtons(true);
    if (!stopRequested)
        showMessage("%s", result == 0 ? texts.success : texts.failure);
}
} // namespace

bool compressTargetName(const char* source, int selection, char (&target)[SETTINGS_PATH_SIZE],
                        uint32_t* flag) {
    const CompressionMethod& method = compressionTargets[selection == 0 ? 0 : 1];
    size_t sourceLength = std::strlen(source);
    size_t suffixLength = std::strlen(method.suffix);
    if (sourceLength + suffixLength + (sizeof tableSuffix - 1) >= SETTINGS_PATH_SIZE)
        return false;
    std::memcpy(target, source, sourceLength);
    std::memcpy(target + sourceLength, method.suffix, suffixLength + 1);
    *flag = method.flag;
    return true;
}

int decompressCut(uint32_t flags) {
    for (const DecompressCut& row : decompressCuts)
        if (flags & row.flag)
            return static_cast<int>(row.cut);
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

void compressImage(const char* source, int selection) {
    char targetName[SETTINGS_PATH_SIZE];
    uint32_t flag = 0;
    if (!compressTargetName(source, selection, targetName, &flag)) {
        showMessage("Cannot compress %s: the name of the compressed image would be too long",
                    source);
        return;
    }
    IsoImage* image = isoOpen(source);
    if (!image)
        return;
    IsoImage* target = isoCreate(targetName, flag);
    if (!target) {
        isoRelease(image);
        return;
    }
    runJob(image, target, targetName, compressTexts);
}

void decompressImage(const char* source) {
    IsoImage* image = isoOpen(source);
    if (!image)
        return;
    int cut = decompressCut(image->flags);
    if (cut < 0) {
        isoRelease(image);
        showMessage("%s is not a compressed image", source);
        return;
    }
    char targetName[SETTINGS_PATH_SIZE];
    if (!decompressTargetName(source, static_cast<uint32_t>(cut), targetName)) {
        isoRelease(image);
        showMessage("Cannot decompress %s: its name must be longer than %d characters", source,
                    cut);
        return;
    }
    IsoImage* target = isoCreate(targetName, 0);
    if (!target) {
        isoRelease(image);
        return;
    }
    runJob(image, target, targetName, decompressTexts);
}

void compressIso() {
    if (!takeIsoFileFromDialog())
        return;
    compressImage(IsoFile, dialogComboSelection(configureDialog, SPINDLE_COMBO_METHOD));
}

void decompressIso() {
    if (!takeIsoFileFromDialog())
        return;
    decompressImage(IsoFile);
}
