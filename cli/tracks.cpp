// Track files: the dump set of a disc with a track list, its sums, and the bytes of the files a
// decompression makes of a CHD.
#include "cli/tracks.h"
#include "cli/pipeline.h"
#include "cli/tool.h"

#include "platform/file.h"
#include "spindle/image/convert/sheet.h"
#include "spindle/image/cue/cue.h"
#include "spindle/image/forms.h"
#include "spindle/image/image.h"
#include "spindle/image/tracks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

namespace fs = std::filesystem;

namespace {
// Bytes handed on at once: about a megabyte of whole sectors.
constexpr uint32_t PIECE_SECTORS = 445;
constexpr uint32_t SECTOR_ROOM = 2352;

// The sheet at `path` read and parsed; false, with its line and reason shown, when it does not.
bool parsedSheet(const std::string& path, std::string* text, CueSheet* sheet) {
    CueError error;
    if (!isoReadSheetText(path, text)) {
        toolFail("read_failed", "cannot read the cue sheet %s", path.c_str());
        return false;
    }
    if (!cueParse(*text, *sheet, error)) {
        if (error.line)
            toolFail("read_failed", "cue sheet %s, line %u: %s", path.c_str(), unsigned(error.line),
                     error.message.c_str());
        else
            toolFail("read_failed", "cue sheet %s: %s", path.c_str(), error.message.c_str());
        return false;
    }
    return true;
}

// A cue sheet's set: each file it names, once, and the sheet.
bool sheetSetOf(const std::string& path, TrackSet* set) {
    std::string text, resolved, why;
    CueSheet sheet;
    if (!parsedSheet(path, &text, &sheet))
        return false;
    for (const CueFile& named : sheet.files) {
        if (!cueResolvePath(path, named.name, ISO_PATH_SIZE, resolved, why)) {
            toolFail("read_failed", "cue sheet %s, line %u: %s", path.c_str(), unsigned(named.line),
                     why.c_str());
            return false;
        }
        bool seen = std::any_of(set->files.begin(), set->files.end(),
                                [&](const TrackFile& file) { return file.path == resolved; });
        if (seen)
            continue;
        TrackFile file;
        file.name = fs::path(named.name).filename().string();
        file.path = resolved;
        set->files.push_back(file);
    }
    TrackFile own;
    own.name = fs::path(path).filename().string();
    own.path = path;
    own.sheet = true;
    set->files.push_back(own);
    return true;
}

// The file name without the form's suffix, compared without case.
std::string stemOf(const std::string& path, const IsoForm& form) {
    std::string name = fs::path(path).filename().string();
    size_t cut = form.suffix ? std::strlen(form.suffix) : 0;
    if (cut && name.size() > cut) {
        bool same = true;
        for (size_t i = 0; i < cut; ++i)
            same = same && std::tolower(static_cast<unsigned char>(name[name.size() - cut + i])) ==
                               std::tolower(static_cast<unsigned char>(form.suffix[i]));
        if (same)
            name.resize(name.size() - cut);
    }
    return name;
}

std::string timeText(uint32_t frames) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", frames / 4500 % 100, frames / 75 % 60,
                  frames % 75);
    return text;
}

const char* modeText(const IsoTrack& track) {
    if (track.type == IsoTrackType::Audio)
        return "AUDIO";
    bool mode1 = track.type == IsoTrackType::Mode1;
    switch (track.sectorSize) {
        case 2048:
            return mode1 ? "MODE1/2048" : "MODE2/2048";
        case 2324:
            return "MODE2/2324";
        case 2336:
            return "MODE2/2336";
        default:
            return mode1 ? "MODE1/2352" : "MODE2/2352";
    }
}

// Whether block `lsn` is held by its track's file (a gap is not). -1 when it does not read.
int heldByFile(IsoImage* image, uint32_t lsn) {
    uint8_t sector[SECTOR_ROOM];
    int got = isoReadTrackSector(image, lsn, sector);
    return got < 0 ? -1 : got > 0;
}

// A file's own bytes from its start to its end, in pieces of `room` bytes. False when it does
// not read to the end it had when opened (shown), a stop is requested or the sink stops.
bool copiedBytes(const std::string& path, uint8_t* piece, uint32_t room, TrackBytesSink sink,
                 void* context) {
    PlatformFile* file = fileOpenReadShared(path.c_str());
    int64_t end = file && fileSeek(file, 0, FileOrigin::End) == 0 ? fileTell(file) : -1;
    bool ok = end >= 0 && fileSeek(file, 0, FileOrigin::Start) == 0;
    uint64_t done = 0;
    while (ok && done < uint64_t(end)) {
        if (toolStopRequested) {
            fileClose(file);
            return false;
        }
        uint32_t want = uint32_t(std::min<uint64_t>(room, uint64_t(end) - done));
        uint32_t got = fileRead(file, piece, want);
        ok = got == want;
        if (ok && !sink(context, piece, got)) {
            fileClose(file);
            return false;
        }
        done += got;
    }
    // A file that grew while it was read is no longer the one the copy began with.
    ok = ok && fileRead(file, piece, 1) == 0;
    if (file)
        fileClose(file);
    if (!ok && end < 0)
        toolFail("read_failed", "cannot read %s", path.c_str());
    else if (!ok)
        toolFail("read_failed", "cannot read %s as the %lld bytes it had when the copy began",
                 path.c_str(), (long long)end);
    return ok;
}

// Where a made .bin lies and what its sheet says of its gaps.
struct MadeTrack {
    const IsoTrack* track;
    uint32_t first; // the blocks its file holds
    uint32_t count;
    uint32_t unheldPregap; // PREGAP
    uint32_t heldPregap;   // INDEX 00 up to INDEX 01
    uint32_t postgap;      // POSTGAP
};

// The tracks of a disc with a track list as their files hold them: from each track's first
// block to its last, the gaps no file holds (at the track's two ends) left out.
bool madeTracksOf(IsoImage* image, std::span<const IsoTrack> tracks, std::vector<MadeTrack>* made) {
    for (const IsoTrack& track : tracks) {
        uint32_t first = track.start - track.pregap;
        uint32_t end = track.start + track.length;
        uint32_t heldFirst = first, heldEnd = end;
        while (heldFirst < end && heldByFile(image, heldFirst) == 0)
            ++heldFirst;
        while (heldEnd > heldFirst && heldByFile(image, heldEnd - 1) == 0)
            --heldEnd;
        if (heldFirst < end && heldByFile(image, heldFirst) < 0) {
            toolFail("read_failed", "block %u of %s does not read%s", heldFirst, image->path,
                     reasonOf(image).c_str());
            return false;
        }
        uint32_t unheldPregap = std::min(heldFirst, track.start) - first;
        made->push_back({&track, heldFirst, heldEnd - heldFirst, unheldPregap,
                         track.pregap - unheldPregap, end - std::max(heldEnd, track.start)});
    }
    return true;
}

// Whether a sheet names `name` as that file beside it.
bool sheetNamesAsIs(const std::string& name) {
    std::string path, why;
    bool moved = false;
    // A quote would end the sheet's quoted name.
    return name.find('"') == std::string::npos &&
           cuePlaceFile("sheet.cue", name, ISO_PATH_SIZE, path, moved, why) && !moved &&
           path == name;
}

// A CHD's set: a .bin per track and the sheet in the layout of the usual dump sets. A pregap the
// file holds is INDEX 00, one it does not is PREGAP; a gap after the track that no file holds is
// POSTGAP. A CD CHD of one track is its served blocks. With `oneFile`, one .bin holds every
// track's file back to back (the blocks no file holds read as no bytes), each track's indexes
// counted from the file's start.
bool madeSetOf(IsoImage* image, const std::string& stem, TrackSet* set, bool oneFile = false) {
    std::vector<MadeTrack> made;
    IsoSoleTrack sole;
    std::span<const IsoTrack> tracks = isoTracks(image);
    if (tracks.empty() && isoSoleTrack(image, &sole)) {
        tracks = {&sole.track, 1};
        made.push_back(
            {&sole.track, 0, image->blocks, sole.gapBefore, sole.track.pregap, sole.gapAfter});
    } else if (!madeTracksOf(image, tracks, &made)) {
        return false;
    }
    const char* end = oneFile ? "\n" : "\r\n";
    std::string sheetText;
    uint32_t offset = 0; // where the track's file begins in the one .bin
    for (const MadeTrack& each : made) {
        TrackFile file;
        std::string asked =
            oneFile ? stem + ".bin" : trackFileName(stem, each.track->number, tracks.size());
        file.name = sheetFileName(asked);
        if (file.name != asked && set->renamedFrom.empty()) {
            set->renamedFrom = asked;
            set->renamedTo = file.name;
        }
        file.first = each.first;
        file.count = each.count;
        char line[64];
        if (!oneFile || set->files.empty())
            sheetText += "FILE \"" + file.name + "\" BINARY" + end;
        std::snprintf(line, sizeof line, "  TRACK %02u %s%s", unsigned(each.track->number),
                      modeText(*each.track), end);
        sheetText += line;
        if (each.unheldPregap > 0)
            sheetText += "    PREGAP " + timeText(each.unheldPregap) + end;
        if (each.heldPregap > 0)
            sheetText += "    INDEX 00 " + timeText(offset) + end;
        sheetText += "    INDEX 01 " + timeText(offset + each.heldPregap) + end;
        if (each.postgap > 0)
            sheetText += "    POSTGAP " + timeText(each.postgap) + end;
        if (oneFile && !set->files.empty())
            set->files.back().count = each.first + each.count - set->files.back().first;
        else
            set->files.push_back(file);
        if (oneFile)
            offset += each.count;
    }
    TrackFile own;
    own.name = stem + ".cue";
    own.sheet = true;
    own.text = sheetText;
    set->files.push_back(own);
    return true;
}
} // namespace

namespace {
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The last part of a name a sheet gives: after its last '/' or '\', which sheets made on either
// system use.
std::string lastPart(const std::string& name) {
    size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

} // namespace

bool sheetCopyOf(const std::string& path, const std::string& stem, TrackSet* set) {
    set->files.clear();
    set->renamedFrom.clear();
    set->renamedTo.clear();
    std::string text, resolved, why;
    CueSheet sheet;
    CueError error;
    if (!parsedSheet(path, &text, &sheet))
        return false;
    std::string ownStem = fs::path(path).filename().string();
    ownStem.resize(ownStem.size() >= 4 ? ownStem.size() - 4 : 0);
    std::string sheetName = stem + ".cue";
    std::vector<std::string> names; // the new name of each FILE line
    for (const CueFile& named : sheet.files) {
        if (!cueResolvePath(path, named.name, ISO_PATH_SIZE, resolved, why)) {
            toolFail("read_failed", "cue sheet %s, line %u: %s", path.c_str(), unsigned(named.line),
                     why.c_str());
            return false;
        }
        std::string name = lastPart(named.name);
        if (!ownStem.empty() && name.size() >= ownStem.size() &&
            sameText(name.substr(0, ownStem.size()), ownStem))
            name = stem + name.substr(ownStem.size());
        std::string asked = name;
        name = sheetFileName(asked);
        if (name != asked && set->renamedFrom.empty()) {
            set->renamedFrom = asked;
            set->renamedTo = name;
        }
        names.push_back(name);
        auto same = std::find_if(set->files.begin(), set->files.end(),
                                 [&](const TrackFile& file) { return file.copyOf == resolved; });
        if (same != set->files.end()) {
            names.back() = same->name;
            continue;
        }
        for (const TrackFile& file : set->files)
            if (sameText(file.name, name)) {
                toolFail("refused", "%s and %s of %s would both be copied as %s",
                         file.copyOf.c_str(), resolved.c_str(), path.c_str(), name.c_str());
                return false;
            }
        if (sameText(name, sheetName)) {
            toolFail("refused", "%s of %s cannot be copied as %s beside %s", resolved.c_str(),
                     path.c_str(), name.c_str(), sheetName.c_str());
            return false;
        }
        TrackFile file;
        file.name = name;
        file.copyOf = resolved;
        set->files.push_back(file);
    }
    // The new sheet must read as the old one does, naming the new files.
    TrackFile own;
    own.name = sheetName;
    own.sheet = true;
    CueSheet copied;
    bool reads = isoRenamedSheet(text, sheet, names, &own.text) &&
                 cueParse(own.text, copied, error) && copied.files.size() == names.size();
    for (size_t i = 0; reads && i < names.size(); ++i)
        reads = copied.files[i].name == names[i];
    if (!reads) {
        toolFail("refused", "the sheet %s cannot name its files as %s: %s", path.c_str(),
                 sheetName.c_str(),
                 error.message.empty() ? "the names do not fit" : error.message.c_str());
        return false;
    }
    set->files.push_back(own);
    return true;
}

std::string sheetFileName(const std::string& name) {
    if (sheetNamesAsIs(name))
        return name;
    std::string named = name;
    for (char& c : named)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '/' ||
            c == '\\' || c == ':')
            c = '_';
    return sheetNamesAsIs(named) ? named : "_" + named;
}

bool hasTrackFiles(const IsoImage* image) {
    IsoSoleTrack sole;
    return !isoTracks(image).empty() ||
           (isoSoleTrack(image, &sole) && sole.track.sectorSize == SECTOR_ROOM);
}

std::string trackFileName(const std::string& stem, unsigned number, size_t tracks) {
    if (tracks == 1)
        return stem + ".bin";
    char text[16];
    std::snprintf(text, sizeof text, tracks >= 10 ? "%02u" : "%u", number);
    return stem + " (Track " + text + ").bin";
}

bool trackSetOf(IsoImage* image, const std::string& path, const std::string& stem, TrackSet* set,
                bool oneFile) {
    set->files.clear();
    set->renamedFrom.clear();
    set->renamedTo.clear();
    if (image->form->namesFiles)
        return sheetSetOf(path, set);
    return madeSetOf(image, stem.empty() ? stemOf(path, *image->form) : stem, set, oneFile);
}

bool splitSetOf(IsoImage* image, const std::string& path, TrackSet* split) {
    split->files.clear();
    if (!image->form->namesFiles)
        return true;
    std::string text;
    CueSheet sheet;
    if (!parsedSheet(path, &text, &sheet))
        return false;
    bool shared = false;
    for (size_t i = 1; i < sheet.tracks.size(); ++i)
        shared = shared || sheet.tracks[i].file == sheet.tracks[i - 1].file;
    return !shared || madeSetOf(image, stemOf(path, *image->form), split);
}

bool hashFileBytes(const std::string& path, ImageSums* sums, bool report) {
    PlatformFile* file = fileOpenReadShared(path.c_str());
    Digests* digests = file ? digestsCreate() : nullptr;
    bool ok = digests != nullptr;
    std::vector<uint8_t> buffer(size_t(1) << 20);
    uint64_t size = 0;
    while (ok && !toolStopRequested) {
        uint32_t got = fileRead(file, buffer.data(), uint32_t(buffer.size()));
        if (got == 0)
            break;
        digestsFeed(digests, buffer.data(), got);
        size += got;
    }
    int64_t end = ok && fileSeek(file, 0, FileOrigin::End) == 0 ? fileTell(file) : -1;
    bool whole = digests && digestsFinish(digests, sums);
    ok = ok && whole && !toolStopRequested && end == int64_t(size);
    sums->size = size;
    fileClose(file);
    if (!ok && report)
        toolFail(toolStopRequested ? "interrupted" : "read_failed", "cannot read %s", path.c_str());
    return ok;
}

namespace {
// A made file's blocks on the pipeline: each worker reads and decodes batches of them with an
// image of its own (the same file opened again, shared), the calling thread hands them to the
// sink in order.
struct TrackBatch : PipelineBatch {
    std::unique_ptr<uint8_t[]> bytes; // PIECE_SECTORS sectors' bytes at most
    size_t used = 0;
    bool failed = false; // block failedLsn did not read
    uint64_t failedLsn = 0;
};

struct TrackRead {
    IsoImage* image;
    const TrackFile* file;
    TrackBytesSink sink;
    void* context;
    bool readFailed = false; // a block did not read: failedLsn
    uint64_t failedLsn = 0;
};

// The image opened again for a worker; none when it does not open as the same image.
IsoImageHandle imageCopyOf(const IsoImage* image) {
    IsoImageHandle copy(isoOpen(image->path));
    if (copy &&
        (copy->blocks != image->blocks || copy->blocksize != image->blocksize ||
         copy->form != image->form || isoTracks(copy.get()).size() != isoTracks(image).size()))
        copy.reset();
    return copy;
}

constexpr PipelineSteps<TrackRead, TrackBatch> trackSteps{
    [](TrackRead*, TrackBatch* batch) {
        batch->bytes.reset(new (std::nothrow) uint8_t[PIECE_SECTORS * SECTOR_ROOM]);
        return batch->bytes != nullptr;
    },
    // Each worker reads the blocks it decodes.
    [](TrackRead*, TrackBatch*) { return true; },
    // The pipeline holds each worker's copy as the worker's state, which its end releases.
    [](TrackRead* read) -> void* { return imageCopyOf(read->image).release(); },
    [](TrackRead*, void* copy) { isoRelease(static_cast<IsoImage*>(copy)); },
    [](TrackRead* read, void* copy, TrackBatch* batch) {
        auto* image = static_cast<IsoImage*>(copy);
        batch->used = 0;
        batch->failed = false;
        uint32_t first = read->file->first + uint32_t(batch->first);
        for (uint32_t lsn = first; lsn < first + batch->count; ++lsn) {
            int got = image ? isoReadTrackSector(image, lsn, batch->bytes.get() + batch->used) : -1;
            if (got < 0) {
                batch->failed = true;
                batch->failedLsn = lsn;
                return;
            }
            batch->used += size_t(got);
        }
    },
    [](TrackRead* read, TrackBatch* batch) {
        if (batch->failed) {
            read->readFailed = true;
            read->failedLsn = batch->failedLsn;
            return false;
        }
        return batch->used == 0 || read->sink(read->context, batch->bytes.get(), batch->used);
    },
    // The block that did not read is read again by the image itself, for its reason.
    [](TrackRead* read, TrackBatch*) {
        if (!read->readFailed)
            return;
        uint8_t sector[SECTOR_ROOM];
        auto lsn = uint32_t(read->failedLsn);
        isoReadTrackSector(read->image, lsn, sector);
        toolFail("read_failed", "block %u of %s does not read%s", lsn, read->image->path,
                 reasonOf(read->image).c_str());
    },
};

// False with nothing told when the image does not open again: it is then read on this thread.
bool trackFileBlocksParallel(IsoImage* image, const TrackFile& file, TrackBytesSink sink,
                             void* context, unsigned jobs, bool* ran) {
    *ran = imageCopyOf(image) != nullptr;
    if (!*ran)
        return false;
    TrackRead read{image, &file, sink, context};
    PipelineShape shape{file.count, PIECE_SECTORS, jobs, &toolStopRequested};
    return runPipeline(trackSteps, &read, shape) == PipelineResult::Done;
}
} // namespace

bool trackFileBytes(IsoImage* image, const TrackFile& file, TrackBytesSink sink, void* context,
                    unsigned jobs) {
    if (file.sheet)
        return sink(context, reinterpret_cast<const uint8_t*>(file.text.data()), file.text.size());
    bool ran = false;
    if (file.copyOf.empty() && jobs > 1 && file.count > PIECE_SECTORS) {
        bool read = trackFileBlocksParallel(image, file, sink, context, jobs, &ran);
        if (ran)
            return read;
    }
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[PIECE_SECTORS * SECTOR_ROOM]);
    if (!piece) {
        toolFail("out_of_memory", "not enough memory to read %s", image->path);
        return false;
    }
    if (!file.copyOf.empty())
        return copiedBytes(file.copyOf, piece.get(), PIECE_SECTORS * SECTOR_ROOM, sink, context);
    size_t used = 0;
    for (uint32_t lsn = file.first; lsn < file.first + file.count; ++lsn) {
        if (toolStopRequested)
            return false;
        int got = isoReadTrackSector(image, lsn, piece.get() + used);
        if (got < 0) {
            toolFail("read_failed", "block %u of %s does not read%s", lsn, image->path,
                     reasonOf(image).c_str());
            return false;
        }
        used += size_t(got);
        if (used > (PIECE_SECTORS - 1) * SECTOR_ROOM) {
            if (!sink(context, piece.get(), used))
                return false;
            used = 0;
        }
    }
    return used == 0 || sink(context, piece.get(), used);
}

bool hashTrackSet(IsoImage* image, const TrackSet& set, std::vector<ImageSums>* sums,
                  unsigned jobs) {
    sums->assign(set.files.size(), ImageSums{});
    for (size_t i = 0; i < set.files.size(); ++i) {
        const TrackFile& file = set.files[i];
        if (!file.path.empty()) {
            if (!hashFileBytes(file.path, &(*sums)[i], true))
                return false;
            continue;
        }
        Digests* digests = digestsCreate();
        if (!digests) {
            toolFail("read_failed", "the system's digests are not available to hash %s",
                     file.name.c_str());
            return false;
        }
        struct Feed {
            Digests* digests;
            uint64_t size;
        } feed{digests, 0};
        bool read = trackFileBytes(
            image, file,
            [](void* context, const uint8_t* data, size_t size) {
                auto* f = static_cast<Feed*>(context);
                digestsFeed(f->digests, data, size);
                f->size += size;
                return true;
            },
            &feed, jobs);
        bool whole = digestsFinish(digests, &(*sums)[i]);
        (*sums)[i].size = feed.size;
        if (!read) {
            if (toolStopRequested)
                toolFail("interrupted", "interrupted: %s not hashed", file.name.c_str());
            return false;
        }
        if (!whole) {
            toolFail("read_failed", "the system's digests failed on %s", file.name.c_str());
            return false;
        }
    }
    return true;
}

std::vector<std::string> sheetFilePaths(const std::string& path) {
    return isoSheetFilePaths(path);
}

bool sheetWithFileNames(const std::string& text, const std::map<std::string, std::string>& names,
                        std::string* out) {
    return isoSheetWithFileNames(text, names, out);
}
