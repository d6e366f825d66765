// compress and decompress: the dialog's two conversion jobs outside any dialog. A target that
// exists is never replaced without --force; the new image is written under a temporary name and
// renamed into place only when complete, so that a conversion that fails, is interrupted or
// killed never leaves a half-written image under the target's name, nor touches the old one.
// A disc with a track list decompresses into the files of its dump set, put in place together.
#include "cli/copy.h"
#include "cli/held.h"
#include "cli/tool.h"
#include "cli/tracks.h"

#include "platform/console.h"
#include "platform/file.h"
#include "spindle/image/convert/convert.h"
#include "spindle/image/convert/run.h"
#include "spindle/image/forms.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace fs = std::filesystem;

namespace {
// The longest image path the library takes, and the longest for a form with a table file.
constexpr size_t MAX_PATH_CHARACTERS = ISO_PATH_SIZE - 1;
constexpr size_t MAX_TABLED_PATH_CHARACTERS = ISO_TABLED_PATH_MAX;
// How a user of the tool chooses the form that keeps raw sectors as they are.
constexpr char CHOOSE_CHD[] = " (-f chd)";

// Prints one line with the block count and, when the sizes can be read, the share of the plain
// size the new files take. The block count and size come from the source, so the source must still
// be open here.
void reportWritten(const std::string& target, const std::string& table, const IsoImage* source) {
    if (toolIsQuiet())
        return;
    int64_t written = pathSize(target);
    // A table file is part of the image, so its bytes count too. A negative size stands for
    // unknown: if either file cannot be measured, the total becomes -1 and the line ends after the
    // block count.
    if (!table.empty() && written >= 0) {
        int64_t tableSize = pathSize(table);
        written = tableSize >= 0 ? written + tableSize : -1;
    }
    // Widened before multiplying, since the product can pass 32 bits: 4,000,000 blocks of 2048
    // bytes are 8,192,000,000 bytes.
    uint64_t plain = uint64_t(source->blocks) * source->blocksize;
    std::fprintf(toolOut(), "%s: %u blocks of %u bytes", target.c_str(), source->blocks,
                 source->blocksize);
    // An image of no blocks would make the percentage divide by zero. With 300 bytes written for
    // 1000 plain ones the line ends in "300 bytes on disk (30.0% of 1000)".
    if (written >= 0 && plain > 0)
        std::fprintf(toolOut(), ", %lld bytes on disk (%.1f%% of %llu)", (long long)written,
                     100.0 * double(written) / double(plain), (unsigned long long)plain);
    std::fputc('\n', toolOut());
}

// Reports the bytes the image written only to be measured took, its temporaries removed.
int reportMeasure(const IsoImage* source, const std::string& target, int64_t bytes) {
    uint64_t plain = uint64_t(source->blocks) * source->blocksize;
    if (bytes < 0)
        return EXIT_FAILED;
    std::fprintf(toolOut(), "%s: would take %lld bytes", target.c_str(), (long long)bytes);
    if (plain > 0)
        std::fprintf(toolOut(), " (%.1f%% of %llu)", 100.0 * double(bytes) / double(plain),
                     (unsigned long long)plain);
    std::fputs(", not written\n", toolOut());
    return EXIT_OK;
}

void startProgress(void* context, const char* target, uint64_t blocks, uint32_t blockBytes) {
    progressStart(static_cast<Progress*>(context), target, blocks, blockBytes);
}

void endProgress(void* context) {
    progressEnd(static_cast<Progress*>(context));
}

// Runs the library's conversion of `source` into `target` with the tool's progress line, stop
// request and lines, and reports the result.
int convertWithTool(IsoImage* source, const std::string& target, const IsoConvertOptions& options) {
    Progress progress{};
    IsoConvertHooks hooks;
    hooks.copy = toolCopyHooks(&progress);
    hooks.replace = toolReplaceHooks();
    hooks.started = startProgress;
    hooks.ended = endProgress;
    IsoConversion conversion;
    int64_t measured = -1;
    bool done = isoConvert(&conversion, source, target, options, hooks, &measured);
    if (options.measure)
        return done ? reportMeasure(source, target, measured) : EXIT_FAILED;
    if (done)
        reportWritten(target, conversion.replacement.table, source);
    return done ? EXIT_OK : EXIT_FAILED;
}
} // namespace

// The write options of a compression of `source`: the tool's --codecs, --hunk-size, --media
// and --block-size, checked for their form already, and the source's content type.
static IsoWriteOptions writeOptionsOf(const CompressOptions& options, const IsoImage* source) {
    IsoWriteOptions write;
    write.sourceType = source->type;
    write.hunkBytes = options.hunkBytes;
    write.blockBytes = options.blockBytes;
    std::snprintf(write.parent, sizeof write.parent, "%s", options.parent.c_str());
    write.media = options.media == "cd"    ? IsoMedia::Cd
                  : options.media == "dvd" ? IsoMedia::Dvd
                                           : IsoMedia::Auto;
    if (options.codecs == "none") {
        write.uncompressed = true;
    } else {
        int count = 0;
        for (size_t at = 0; at + 4 <= options.codecs.size() && count < ISO_MAX_CODECS; at += 5) {
            uint32_t tag = 0;
            for (size_t i = 0; i < 4; ++i)
                tag = tag << 8 | static_cast<unsigned char>(options.codecs[at + i]);
            write.codecs[count++] = tag;
        }
    }
    return write;
}

// The longest target name the form's files take (one with a table file names that too).
static size_t longestTarget(const IsoForm& form) {
    return form.entryBytes != 0 ? MAX_TABLED_PATH_CHARACTERS : MAX_PATH_CHARACTERS;
}

// What compress refuses of its options alone, before any file is opened: EXIT_OK when they
// hold, else the exit status, the reason told.
static int refuseCompressOptions(const CompressOptions& options, const IsoForm& form) {
    if (form.flag != options.flag || !form.encode) {
        toolNote("unknown container");
        return EXIT_USAGE;
    }
    if (options.level != 0 && options.level > form.maxLevel) {
        if (form.maxLevel)
            toolNote("--level of %s: at most %d", form.key, form.maxLevel);
        else
            toolNote("%s has no --level", form.key);
        return EXIT_USAGE;
    }
    bool withWriteOptions =
        !options.codecs.empty() || options.hunkBytes != 0 || !options.media.empty();
    if (withWriteOptions && !form.checkOptions) {
        toolNote("%s takes no --codecs, --hunk-size or --media", form.key);
        return EXIT_USAGE;
    }
    if (!options.parent.empty() && !form.takesParent) {
        toolNote("%s takes no --parent: only a CHD is written against a parent", form.key);
        return EXIT_USAGE;
    }
    if (options.parent.size() >= sizeof(IsoWriteOptions::parent)) {
        toolNote("parent name %s is too long", options.parent.c_str());
        return EXIT_USAGE;
    }
    if (options.blockBytes != 0 && !form.takesBlockSize) {
        toolNote("%s takes no --block-size", form.key);
        return EXIT_USAGE;
    }
    if (options.output == "-") {
        toolNote("compress writes a file%s: -o - (standard output) is not possible; name a file",
                 form.entryBytes ? " and its table" : "");
        return EXIT_USAGE;
    }
    size_t longest = longestTarget(form);
    if (options.output.size() > longest) {
        toolNote("target name %s is too long: at most %zu characters", options.output.c_str(),
                 longest);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// A compression as planned from its source: the source opened, the target named and the write
// options the form takes for it.
struct CompressPlan {
    IsoImageHandle source;
    std::string target;
    IsoWriteOptions writeOptions;
};

// Whether the blocks of `source` keep every byte of its files in `form`, as the options ask:
// refused, said, unless --drop-extra-bytes lets the blocks alone go (the bytes left out said).
static bool keepsEveryByte(IsoImage* source, const IsoForm& form, const CompressOptions& options) {
    if (options.dropExtraBytes) {
        noteDroppedBytes(source, options.source);
        return true;
    }
    std::string why = isoStoredBytesRefusal(source, options.source, "a compression");
    if (!why.empty()) {
        toolFail("bytes_not_held", "%s", why.c_str());
        return false;
    }
    bool early = false;
    why = isoUnheldBytesRefusal(source, form, options.source, &early, CHOOSE_CHD);
    if (!why.empty())
        toolNote("%s; --drop-extra-bytes %s", why.c_str(),
                 early ? "writes the blocks so" : "compresses the blocks without them");
    return why.empty();
}

// Opens the source, names the target and checks that the form can hold the source as the
// options ask. EXIT_OK with the plan filled, else the exit status.
static int planCompress(const CompressOptions& options, const IsoForm& form, CompressPlan* plan) {
    IsoImageHandle source(openImage(options.source));
    if (!source)
        return EXIT_FAILED;
    size_t longest = longestTarget(form);
    std::string& target = plan->target;
    target = options.output;
    if (target.empty() || outputIsFolder(target)) {
        std::string name = isoDefaultCompressTarget(options.source, source->flags, options.flag);
        target = target.empty() ? name : targetInFolder(target, name);
    }
    if (target.size() > longest) {
        toolNote("target name %s is too long: at most %zu characters", target.c_str(), longest);
        return EXIT_FAILED;
    }
    if (!options.parent.empty() && samePath(options.parent, target)) {
        toolNote("%s is the parent and the target: a child CHD cannot take its parent's place",
                 target.c_str());
        return EXIT_USAGE;
    }
    std::string refused = isoCompressRefusal(source.get(), form, options.source, CHOOSE_CHD);
    if (!refused.empty()) {
        toolNote("%s", refused.c_str());
        return EXIT_FAILED;
    }
    if (!keepsEveryByte(source.get(), form, options))
        return EXIT_FAILED;
    // What the form takes by default first: a source it cannot hold at all fails; options it
    // cannot take are a usage error.
    IsoWriteOptions defaults;
    std::string why;
    switch (isoWriteOptionsFor(source.get(), form, &defaults, &why)) {
        case IsoOptionsFault::Tracks:
            toolError("%s: %s", options.source.c_str(), why.c_str());
            return EXIT_FAILED;
        case IsoOptionsFault::Holds:
            toolNote("%s: %s", options.source.c_str(), why.c_str());
            return EXIT_FAILED;
        case IsoOptionsFault::None:
            break;
    }
    IsoWriteOptions& writeOptions = plan->writeOptions;
    writeOptions = writeOptionsOf(options, source.get());
    std::copy(std::begin(defaults.tracks), std::end(defaults.tracks),
              std::begin(writeOptions.tracks));
    writeOptions.trackCount = defaults.trackCount;
    if (form.checkOptions) {
        char text[200];
        uint32_t blockofs = 0, blocksize = 0;
        isoCompressGeometry(source.get(), form, &blockofs, &blocksize);
        if (!form.checkOptions(writeOptions, blockofs, blocksize, source->type, text,
                               sizeof text)) {
            toolNote("%s: %s", options.source.c_str(), text);
            return EXIT_USAGE;
        }
    }
    plan->source = std::move(source);
    return EXIT_OK;
}

// Writes the planned target under a temporary name and puts it in place once complete.
static int runCompress(const CompressOptions& options, CompressPlan& plan) {
    IsoConvertOptions convert;
    convert.flag = options.flag;
    convert.level = options.level;
    convert.write = plan.writeOptions;
    convert.force = options.force;
    convert.measure = options.measure;
    convert.jobs = options.jobs;
    convert.verb = "compression";
    return convertWithTool(plan.source.get(), plan.target, convert);
}

int commandCompress(const CompressOptions& options) {
    const IsoForm& form = isoFormOf(options.flag);
    if (int refused = refuseCompressOptions(options, form); refused != EXIT_OK)
        return refused;
    CompressPlan plan;
    if (int planned = planCompress(options, form, &plan); planned != EXIT_OK)
        return planned;
    return runCompress(options, plan);
}

namespace {
bool endsWithCue(const std::string& name) {
    return name.size() >= 4 && std::equal(name.end() - 4, name.end(), ".cue", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Whether a file name ends in a suffix that says what it holds: a dot that does not begin the
// name, then one to four letters and digits, a letter among them (".iso", ".bin", ".cue"; not
// the ".0" of "Game v1.0").
bool hasOwnSuffix(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 < 1 || name.size() - dot > 5)
        return false;
    bool letter = false;
    for (size_t i = dot + 1; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c))
            return false;
        letter = letter || std::isalpha(c);
    }
    return letter;
}

// The bytes a file of a set will have, for the progress line.
uint64_t expectedBytes(IsoImage* image, const TrackFile& file) {
    if (!file.copyOf.empty())
        return uint64_t(std::max<int64_t>(pathSize(file.copyOf), 0));
    if (file.sheet)
        return file.text.size();
    IsoTrackPosition position;
    IsoSoleTrack sole;
    uint32_t sector = isoTrackAt(image, file.first, &position) ? position.track->sectorSize
                      : isoSoleTrack(image, &sole)             ? sole.track.sectorSize
                                                               : 2352;
    return uint64_t(file.count) * sector;
}

// Writes a made or copied file of a track set to its temporary name, complete and on the disk.
bool writeTrackFile(IsoImage* source, const TrackFile& file, const Replacement& replacement,
                    Progress* progress, uint64_t* done, unsigned jobs) {
    PlatformFile* out = fileCreateReplace(replacement.temporary.c_str());
    if (!out) {
        toolError("cannot write %s%s", replacement.temporary.c_str(),
                  systemReasonOf(fileLastError()).c_str());
        return false;
    }
    struct Writing {
        PlatformFile* out;
        bool failed;
        int error; // the system's reason for the write that failed
        Progress* progress;
        uint64_t* done;
    } writing{out, false, 0, progress, done};
    bool read = trackFileBytes(
        source, file,
        [](void* context, const uint8_t* data, size_t size) {
            auto* w = static_cast<Writing*>(context);
            w->failed = fileWrite(w->out, data, uint32_t(size)) != size;
            w->error = w->failed ? fileLastError() : 0;
            *w->done += size;
            progressUpdate(w->progress, *w->done);
            return !w->failed;
        },
        &writing, jobs);
    bool flushed = read && !writing.failed && fileFlush(out) == 0;
    int error = writing.failed ? writing.error : fileLastError();
    fileClose(out);
    if (writing.failed || (read && !flushed))
        toolError("cannot write %s%s", replacement.temporary.c_str(),
                  systemReasonOf(error).c_str());
    return flushed;
}

// Writes the files of `set` into `folder`, all put in place together once every one is complete;
// a failure leaves none of them. `tracks`: the disc's tracks, for the result line.
int writeTrackSet(IsoImageHandle hold, const DecompressOptions& options, const fs::path& folder,
                  const TrackSet& set, size_t tracks, const char* verb) {
    IsoImage* source = hold.get();
    std::vector<Replacement> replacements;
    std::vector<std::string> sources = {options.source};
    uint64_t total = 0;
    // A set a run cut off left under temporary names takes its own names first.
    replacementTidySet((folder / set.files.back().name).string());
    for (const TrackFile& file : set.files) {
        if (!file.copyOf.empty())
            sources.push_back(file.copyOf);
        std::string path = (folder / file.name).string();
        if (path.size() > MAX_PATH_CHARACTERS) {
            toolNote("target name %s is too long: at most %zu characters", path.c_str(),
                     MAX_PATH_CHARACTERS);
            break;
        }
        // A copied file is never written over its own source.
        Replacement replacement;
        if (!replacementBegin(&replacement, file.copyOf.empty() ? options.source : file.copyOf,
                              path, false, options.force, MAX_PATH_CHARACTERS))
            break;
        replacements.push_back(replacement);
        total += expectedBytes(source, file);
    }
    bool done = replacements.size() == set.files.size();
    Progress progress;
    std::string label = (folder / set.files.back().name).string();
    progressStart(&progress, label.c_str(), total, 1);
    uint64_t written = 0;
    for (size_t i = 0; done && i < set.files.size(); ++i)
        done = writeTrackFile(source, set.files[i], replacements[i], &progress, &written,
                              options.jobs);
    progressEnd(&progress);
    hold.reset();
    if (replacements.empty())
        return EXIT_FAILED;
    int status =
        replacementSettleSet(&replacements, done, verb, set.files.back().text, sources, label);
    if (status == EXIT_OK && !toolIsQuiet()) {
        uint64_t bytes = 0;
        for (const Replacement& file : replacements)
            bytes += uint64_t(std::max<int64_t>(pathSize(file.target), 0));
        std::fprintf(toolOut(), "%s: %zu track%s in %zu files of %llu bytes\n",
                     replacements.back().target.c_str(), tracks, tracks == 1 ? "" : "s",
                     set.files.size(), (unsigned long long)bytes);
    }
    return status;
}

// The sheet `target` names (".cue" added unless it ends so) and its stem; false, said, when the
// name holds no stem.
bool sheetTarget(std::string* target, std::string* stem) {
    if (!endsWithCue(*target))
        *target += ".cue";
    *stem = fs::path(*target).filename().string();
    stem->resize(stem->size() - 4);
    if (stem->empty()) {
        toolNote("%s names no set: name the sheet with -o NAME.cue", target->c_str());
        return false;
    }
    return true;
}

// Says which names of a set were changed to ones its sheet can name.
void noteRenamed(const TrackSet& set) {
    if (set.renamedFrom.empty() || toolIsQuiet())
        return;
    toolNote("a cue sheet cannot name %s as it is (a quote, slash, backslash, colon or control "
             "character, or a device's name): the set's files are named as %s and its sheet names "
             "them so",
             set.renamedFrom.c_str(), set.renamedTo.c_str());
}

// A disc with a track list, or a CD CHD of one raw or audio track, is decompressed into the
// files of its dump set beside `target`: its sheet (`target`, ".cue" added unless it ends so) and
// a .bin per track.
int decompressTrackSet(IsoImageHandle hold, const DecompressOptions& options, std::string target) {
    IsoImage* source = hold.get();
    std::string stem;
    TrackSet set;
    if (!sheetTarget(&target, &stem) ||
        !trackSetOf(source, options.source, stem, &set, options.oneFile))
        return EXIT_FAILED;
    noteRenamed(set);
    size_t tracks = std::max<size_t>(isoTracks(source).size(), 1);
    return writeTrackSet(std::move(hold), options, fs::path(target).parent_path(), set, tracks,
                         "decompression");
}

// Whether --one-file can write `source`: a compressed disc of tracks (or of one raw or audio
// track), not an image of blocks alone, and not a cue sheet, whose set is copied as its files are.
bool oneFileHolds(const IsoImage* source, const std::string& path) {
    if (source->form->namesFiles) {
        toolNote("%s is a cue sheet: its set is copied file by file; --one-file joins the tracks "
                 "of a compressed disc only",
                 path.c_str());
        return false;
    }
    if (!hasTrackFiles(source)) {
        toolNote("%s holds no tracks: --one-file writes a disc of tracks as one .bin and its sheet",
                 path.c_str());
        return false;
    }
    return true;
}

// A cue sheet holds nothing compressed: its set is copied whole under the sheet name given, each
// file byte for byte, the names that began with the sheet's stem taking the new one.
int copySheetSet(IsoImageHandle hold, const DecompressOptions& options) {
    IsoImage* source = hold.get();
    if (options.output.empty() || options.output == "-") {
        toolNote("%s is a cue sheet, not a compressed image: its set is copied only to a new "
                 "sheet (-o NAME.cue) or into a folder (-o FOLDER/)",
                 options.source.c_str());
        return EXIT_FAILED;
    }
    std::string target = outputIsFolder(options.output)
                             ? targetInFolder(options.output, options.source)
                             : options.output;
    std::string stem;
    TrackSet set;
    if (!sheetTarget(&target, &stem) || !sheetCopyOf(options.source, stem, &set))
        return EXIT_FAILED;
    noteRenamed(set);
    size_t tracks = isoTracks(source).size();
    return writeTrackSet(std::move(hold), options, fs::path(target).parent_path(), set, tracks,
                         "copy");
}
} // namespace

bool outputIsFolder(const std::string& output) {
    if (output.empty() || output == "-")
        return false;
    char last = output.back();
    if (last == '/' || last == char(fs::path::preferred_separator))
        return true;
    std::error_code error;
    return fs::is_directory(output, error);
}

std::string targetInFolder(const std::string& folder, const std::string& name) {
    return (fs::path(folder) / fs::path(name).filename()).string();
}

int commandDecompress(const DecompressOptions& options) {
    IsoImageHandle hold(openImage(options.source));
    IsoImage* source = hold.get();
    if (!source)
        return EXIT_FAILED;
    if (isoDecompressCutLength(source->flags) == 0) {
        toolNote("%s is not a compressed image", options.source.c_str());
        return EXIT_FAILED;
    }
    if (options.oneFile && !oneFileHolds(source, options.source))
        return EXIT_FAILED;
    if (source->form->namesFiles)
        return copySheetSet(std::move(hold), options);
    if (std::string why = isoStoredBytesRefusal(source, options.source, "a decompression");
        !why.empty()) {
        toolFail("bytes_not_held", "%s", why.c_str());
        return EXIT_FAILED;
    }
    if (options.oneFile && options.output == "-") {
        toolNote("--one-file writes a .bin and its sheet, not standard output");
        return EXIT_FAILED;
    }
    bool disc = !isoTracks(source).empty();
    if (disc && options.output == "-") {
        size_t count = isoTracks(source).size();
        toolNote("%s is a disc of %zu track%s: it is written as the files of its dump set, not "
                 "to standard output",
                 options.source.c_str(), count, count == 1 ? "" : "s");
        return EXIT_FAILED;
    }
    if (options.output == "-") {
        // The plain image to standard output, in block order.
        Progress progress;
        progressStart(&progress, "standard output", source->blocks, source->blocksize);
        consoleBinaryOutput();
        CopyResult result = decodeBlocksToStream(source, toolOut(), options.jobs, &progress);
        progressEnd(&progress);
        hold.reset();
        if (result == CopyResult::Stopped)
            toolNote("interrupted: decompression not finished");
        return result == CopyResult::Done ? EXIT_OK : EXIT_FAILED;
    }
    bool set = hasTrackFiles(source);
    std::string target = options.output;
    if (target.empty() || outputIsFolder(target)) {
        std::string name = isoDecompressTargetName(options.source, source->flags);
        if (name.empty()) {
            toolNote("%s is too short a name to cut its suffix; name the target with -o",
                     options.source.c_str());
            return EXIT_FAILED;
        }
        // A name the cut left without a suffix gets one that says what is written; the forms
        // the plug-in's dialog has always cut (Z V1, Z V2, BZ V2) keep its names.
        if (!source->form->cutNameOnly && !hasOwnSuffix(name))
            name += set ? ".cue" : source->blocksize == 2048 ? ".iso" : ".bin";
        target = target.empty() ? name : targetInFolder(target, name);
    }
    if (target.size() > MAX_PATH_CHARACTERS) {
        toolNote("target name %s is too long: at most %zu characters", target.c_str(),
                 MAX_PATH_CHARACTERS);
        return EXIT_FAILED;
    }
    // A disc of several tracks is always written as its set; a sole track as its set too, unless
    // the target's name has a suffix of another kind: then as the track's .bin alone. With
    // --one-file, always as the one .bin and its sheet.
    if (disc || options.oneFile || (set && (endsWithCue(target) || !hasOwnSuffix(target))))
        return decompressTrackSet(std::move(hold), options, target);
    IsoConvertOptions convert;
    convert.force = options.force;
    convert.jobs = options.jobs;
    convert.verb = "decompression";
    return convertWithTool(source, target, convert);
}
