// Track files: the dump set of a disc with a track list, its sums, and the bytes of the files a
// decompression makes of a CHD.
#include "cli/tracks.h"
#include "cli/tool.h"

#include "platform/file.h"
#include "spindle/iso/cue.h"
#include "spindle/iso/forms.h"
#include "spindle/iso/image.h"
#include "spindle/iso/tracks.h"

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

// The sheet's text as the cue form read it: a sheet longer than a sheet may be is refused there.
bool readSheetText(const std::string& path, std::string* text) {
    PlatformFile* file = fileOpenReadShared(path.c_str());
    if (!file)
        return false;
    text->assign(CUE_MAX_SHEET_BYTES + 1, '\0');
    size_t got = 0;
    while (got < text->size()) {
        uint32_t n = fileRead(file, text->data() + got, uint32_t(text->size() - got));
        if (n == 0)
            break;
        got += n;
    }
    fileClose(file);
    text->resize(got);
    return got <= CUE_MAX_SHEET_BYTES;
}

// A cue sheet's set: each file it names, once, and the sheet.
bool sheetSetOf(const std::string& path, TrackSet* set) {
    std::string text, resolved, why;
    CueSheet sheet;
    CueError error;
    if (!readSheetText(path, &text) || !cueParse(text, sheet, error)) {
        toolFail("read_failed", "cannot read the cue sheet %s", path.c_str());
        return false;
    }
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

// A CHD's set: a .bin per track from its first block to its last, the gaps no file holds left
// out, and the sheet in the layout of the usual dump sets. A pregap the file holds is INDEX 00,
// one it does not is PREGAP; a gap after the track that no file holds is POSTGAP.
bool madeSetOf(IsoImage* image, const std::string& stem, TrackSet* set) {
    std::span<const IsoTrack> tracks = isoTracks(image);
    std::string sheetText;
    for (const IsoTrack& track : tracks) {
        uint32_t first = track.start - track.pregap;
        uint32_t end = track.start + track.length;
        // The gaps no file holds lie at the track's two ends.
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
        uint32_t postgap = end - std::max(heldEnd, track.start);
        TrackFile file;
        file.name = trackFileName(stem, track.number, tracks.size());
        file.first = heldFirst;
        file.count = heldEnd - heldFirst;
        char line[64];
        sheetText += "FILE \"" + file.name + "\" BINARY\r\n";
        std::snprintf(line, sizeof line, "  TRACK %02u %s\r\n", unsigned(track.number),
                      modeText(track));
        sheetText += line;
        if (unheldPregap > 0)
            sheetText += "    PREGAP " + timeText(unheldPregap) + "\r\n";
        if (track.pregap > unheldPregap)
            sheetText += "    INDEX 00 00:00:00\r\n";
        sheetText += "    INDEX 01 " + timeText(track.pregap - unheldPregap) + "\r\n";
        if (postgap > 0)
            sheetText += "    POSTGAP " + timeText(postgap) + "\r\n";
        set->files.push_back(file);
    }
    TrackFile own;
    own.name = stem + ".cue";
    own.sheet = true;
    own.text = sheetText;
    set->files.push_back(own);
    return true;
}
} // namespace

std::vector<std::string> sheetFilePaths(const std::string& path) {
    std::vector<std::string> paths;
    std::string text, resolved, why;
    CueSheet sheet;
    CueError error;
    if (!readSheetText(path, &text) || !cueParse(text, sheet, error))
        return paths;
    for (const CueFile& named : sheet.files)
        if (cueResolvePath(path, named.name, ISO_PATH_SIZE, resolved, why))
            paths.push_back(resolved);
    return paths;
}

bool hasTrackFiles(const IsoImage* image) {
    return !isoTracks(image).empty();
}

std::string trackFileName(const std::string& stem, unsigned number, size_t tracks) {
    char text[16];
    std::snprintf(text, sizeof text, tracks >= 10 ? "%02u" : "%u", number);
    return stem + " (Track " + text + ").bin";
}

bool trackSetOf(IsoImage* image, const std::string& path, const std::string& stem, TrackSet* set) {
    set->files.clear();
    if (image->form == &isoFormCue)
        return sheetSetOf(path, set);
    return madeSetOf(image, stem.empty() ? stemOf(path, *image->form) : stem, set);
}

bool splitSetOf(IsoImage* image, const std::string& path, TrackSet* split) {
    split->files.clear();
    if (image->form != &isoFormCue)
        return true;
    std::string text;
    CueSheet sheet;
    CueError error;
    if (!readSheetText(path, &text) || !cueParse(text, sheet, error)) {
        toolFail("read_failed", "cannot read the cue sheet %s", path.c_str());
        return false;
    }
    bool shared = false;
    for (size_t i = 1; i < sheet.tracks.size(); ++i)
        shared = shared || sheet.tracks[i].file == sheet.tracks[i - 1].file;
    return !shared || madeSetOf(image, stemOf(path, isoFormCue), split);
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

bool trackFileBytes(IsoImage* image, const TrackFile& file, TrackBytesSink sink, void* context) {
    if (file.sheet)
        return sink(context, reinterpret_cast<const uint8_t*>(file.text.data()), file.text.size());
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[PIECE_SECTORS * SECTOR_ROOM]);
    if (!piece) {
        toolFail("out_of_memory", "not enough memory to read %s", image->path);
        return false;
    }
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

bool hashTrackSet(IsoImage* image, const TrackSet& set, std::vector<ImageSums>* sums) {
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
            &feed);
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
