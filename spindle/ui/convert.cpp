// The conversion jobs: the methods (the storage forms with an encoder), how a target is named
// (by the suffix of the target's or the source's storage form), then the library's conversion
// (its block loop on one thread, the target written under a temporary name) and one report
// shared by both jobs. What a source is refused for and the write options it takes come from
// the library's conversion, as the tool's compress and decompress have them.
#include "spindle/ui/convert.h"

#include "common/plugin.h"
#include "spindle/image/convert/convert.h"
#include "spindle/image/convert/paths.h"
#include "spindle/image/convert/run.h"
#include "spindle/image/forms.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

namespace {
// The console line of the block about to be copied, overwritten by the next one.
void printBlockLine(void*, uint32_t lsn) {
    isoLog("block %u \r", lsn);
}

// The replacement's lines, kept for a message box: the job's target is written under a
// temporary name and put in its place only once it is complete.
void keepLine(void* context, const char* line) {
    static_cast<std::string*>(context)->assign(line);
}

// How a job's copy reaches its progress hook and is stopped by it.
struct JobCopy {
    const JobProgress* progress;
    uint32_t total; // the target's blocks
    volatile std::sig_atomic_t stop;
};

void copyStarted(void* context, const char*, uint64_t blocks, uint32_t) {
    static_cast<JobCopy*>(context)->total = uint32_t(blocks);
}

void copyStep(void* context, uint64_t done) {
    auto* copy = static_cast<JobCopy*>(context);
    if (copy->progress && copy->progress->step &&
        copy->progress->step(copy->progress->context, uint32_t(done), copy->total))
        copy->stop = 1;
}

// The dialog's hooks: one thread, a console line per block, its progress hook, and the
// replacement's last line kept in `line`.
IsoConvertHooks jobHooks(JobCopy* copy, std::string* line) {
    IsoConvertHooks hooks;
    hooks.copy.context = copy;
    hooks.copy.block = printBlockLine;
    hooks.copy.progress = copyStep;
    hooks.copy.stop = &copy->stop;
    hooks.replace.context = line;
    hooks.replace.note = keepLine;
    hooks.replace.openPlaced = false; // the job's console lines are its blocks' alone
    hooks.started = copyStarted;
    return hooks;
}

// The forms the dialog has always offered, first and under their own labels.
struct FirstMethod {
    uint32_t flag;
    const char* label;
};
constexpr FirstMethod firstMethods[] = {
    {IMGF_Z2, ".Z  - compress faster"},
    {IMGF_BZ2, ".BZ - compress better"},
};
// The row that any combo-box value outside the list chooses.
constexpr uint32_t fallbackMethodFlag = IMGF_BZ2;

const FirstMethod* firstMethodOf(uint32_t flag) {
    for (const FirstMethod& first : firstMethods)
        if (first.flag == flag)
            return &first;
    return nullptr;
}

bool writtenByTheDialog(const IsoForm& form) {
    return form.flag != 0 && form.encode && form.store && form.suffix;
}

struct MethodList {
    CompressionMethod rows[16];
    size_t count;
};

void addMethod(MethodList& list, uint32_t flag, const char* label) {
    if (list.count == std::size(list.rows))
        return;
    CompressionMethod& method = list.rows[list.count++];
    std::snprintf(method.label, sizeof method.label, "%s", label);
    method.flag = flag;
}

MethodList listMethods() {
    MethodList list{};
    for (const FirstMethod& first : firstMethods)
        for (const IsoForm& form : isoForms())
            if (form.flag == first.flag && writtenByTheDialog(form))
                addMethod(list, form.flag, first.label);
    for (const IsoForm& form : isoForms()) {
        if (!writtenByTheDialog(form) || firstMethodOf(form.flag))
            continue;
        char label[sizeof list.rows[0].label];
        std::snprintf(label, sizeof label, "%s - %s", form.suffix, form.name);
        addMethod(list, form.flag, label);
    }
    return list;
}

const MethodList& methodList() {
    static const MethodList list = listMethods();
    return list;
}
// Why a compression of `source` into `form` is refused: what the tool refuses of it (a source
// with no data volume, a disc of tracks the form would lose, bytes of its files no block holds,
// which the dialog's copy of the blocks would drop); empty when the form holds it. Readies the
// source for the copy as the tool does.
std::string compressRefusal(IsoImage* source, const IsoForm& form) {
    std::string why = isoCompressRefusal(source, form, source->path);
    return why.empty() ? isoUnheldBytesRefusal(source, form, source->path) : why;
}

// Creates the job's named target for the opened source; a target that cannot be created ends
// the job without a message.
bool createTarget(ConversionJob* job, IsoImageHandle source, uint32_t flag, const char* success,
                  const char* failure) {
    const IsoForm& form = isoFormOf(flag);
    // A form with write options takes its defaults, which follow the source's content type.
    IsoWriteOptions options;
    if (flag == 0) {
        // A disc of tracks keeps them in a form that writes tracks; a plain image keeps one
        // sector layout for every block and would lose them. The tool writes such a disc as the
        // files of its dump set.
        size_t tracks = isoTracks(source.get()).size();
        if (tracks > 0) {
            showMessage("Cannot decompress: %s is a disc of %u track%s: a plain image keeps one "
                        "sector layout for every block and would lose its track list (spindle "
                        "decompress writes it as a cue sheet and one .bin per track)",
                        source->path, unsigned(tracks), tracks == 1 ? "" : "s");
            return false;
        }
        // A stored plain file (gzip) whose blocks miss some of its bytes is not given back.
        std::string why = isoStoredBytesRefusal(source.get(), source->path, "a decompression");
        if (!why.empty()) {
            showMessage("Cannot decompress: %s", why.c_str());
            return false;
        }
        options.sourceType = source->type;
    } else {
        std::string why = compressRefusal(source.get(), form);
        if (why.empty() &&
            isoWriteOptionsFor(source.get(), form, &options, &why) == IsoOptionsFault::Holds)
            why = std::string(source->path) + ": " + why;
        if (!why.empty()) {
            showMessage("Cannot compress: %s", why.c_str());
            return false;
        }
    }
    // The target is written under a temporary name beside it: a job that stops or fails, or a
    // crash, leaves the old target as it was. An image that exists is replaced, as it always was.
    // A table that is there already is never written over (nor was it when the job created its
    // target in place): the job ends without a message.
    if (form.entryBytes != 0 && isoPathExists(std::string(job->targetName) + ISO_TABLE_SUFFIX))
        return false;
    IsoConvertOptions convert;
    convert.flag = flag;
    convert.write = options;
    convert.force = true;
    std::string line;
    JobCopy copy{nullptr, 0, 0};
    switch (isoConvertBegin(&job->conversion, source.get(), job->targetName, convert,
                            jobHooks(&copy, &line))) {
        case IsoConvertBegin::Ready:
            break;
        case IsoConvertBegin::Refused:
            showMessage("%s: %s", flag == 0 ? "Cannot decompress" : "Cannot compress",
                        line.c_str());
            return false;
        case IsoConvertBegin::NotCreated:
            return false;
    }
    job->source = source.release();
    job->success = success;
    job->failure = failure;
    return true;
}
} // namespace

std::span<const CompressionMethod> compressionMethods() {
    const MethodList& list = methodList();
    return {list.rows, list.count};
}

const CompressionMethod& compressionMethodAt(int row) {
    std::span<const CompressionMethod> methods = compressionMethods();
    if (row >= 0 && size_t(row) < methods.size())
        return methods[size_t(row)];
    for (const CompressionMethod& method : methods)
        if (method.flag == fallbackMethodFlag)
            return method;
    return methods[0];
}

bool compressTargetName(const char* source, const CompressionMethod& method,
                        char (&target)[SETTINGS_PATH_SIZE]) {
    std::string name = isoCompressTargetName(source, method.flag);
    // The job keeps the target and its table name within a 256-byte path buffer.
    if (name.empty() || name.size() + (sizeof ISO_TABLE_SUFFIX - 1) >= SETTINGS_PATH_SIZE)
        return false;
    std::memcpy(target, name.c_str(), name.size() + 1);
    return true;
}

int decompressCut(uint32_t flags) {
    size_t cut = isoDecompressCutLength(flags);
    return cut > 0 ? static_cast<int>(cut) : -1;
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
    IsoImageHandle image(isoOpen(source));
    if (!image)
        return false;
    return createTarget(job, std::move(image), method.flag, "Iso image compressed OK",
                        "Error compressing iso image");
}

bool decompressJobOpen(const char* source, ConversionJob* job) {
    IsoImageHandle image(isoOpen(source));
    if (!image)
        return false;
    int cut = decompressCut(image->flags);
    if (cut < 0) {
        image.reset();
        showMessage("%s is not a compressed image", source);
        return false;
    }
    if (!decompressTargetName(source, static_cast<uint32_t>(cut), job->targetName)) {
        image.reset();
        showMessage("Cannot decompress %s: its name must be longer than %d characters", source,
                    cut);
        return false;
    }
    return createTarget(job, std::move(image), 0, "Iso image decompressed OK",
                        "Error decompressing iso image");
}

int jobRun(ConversionJob* job, const JobProgress* progress) {
    IsoImageHandle source(job->source);
    job->source = nullptr;
    std::string line;
    JobCopy copy{progress, 0, 0};
    CopyResult copied = CopyResult::Failed;
    // A copy that is not whole leaves the old target as it was; a whole one takes its place.
    bool placed = isoConvertRun(&job->conversion, jobHooks(&copy, &line), &copied);
    return copied == CopyResult::Stopped || placed ? 0 : -1;
}

void jobReport(const ConversionJob& job, int result) {
    showMessage("%s", result == 0 ? job.success : job.failure);
}
