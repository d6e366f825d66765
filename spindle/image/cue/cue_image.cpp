// Cue sheets as an image: the sheet names one or more BINARY files whose sectors, with the gaps
// the files do not hold, are the disc's blocks in order. Read only. The geometry is that of the
// first data track's sectors, as a plain image of that sector size has it; every block is laid
// out as a raw sector whatever its track, with a data sector's user data at byte 24: 2352-byte
// sectors as the file holds them (a mode 1 sector's user data moved from byte 16 to 24), cooked
// ones behind a sync field and header, and an audio sector's samples untouched.
#include "platform/file.h"
#include "spindle/image/cue/cue.h"
#include "spindle/image/internal.h"
#include "spindle/image/tracks.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
// Every block is laid out in the first 2352 bytes of the raw-sector buffer.
constexpr uint32_t RAW_SECTOR_BYTES = 2352;

struct CueState {
    CueDisc disc;
    std::vector<PlatformFile*> files; // one per CueSheet::files; a file named twice is held once
    std::vector<bool> owner;          // whether files[i] is closed with the state
    std::vector<IsoTrack> tracks;
    bool servedAsFile = false; // one raw mode 1 track: readAsPlainFile
};

CueState* stateOf(const IsoImage* image) {
    return isoStateOf<CueState>(image);
}

// The sheet's line, and the same words as the open's reason, of `code`; `detail` adds to the
// reason only.
void refuse(const IsoImage* image, const CueError& error, IsoErrorCode code,
            const char* detail = "") {
    if (error.line) {
        isoFail(image, code,
                isoLine("cue sheet %s, line %u: %s\n", image->path, unsigned(error.line),
                        error.message.c_str()),
                "%s, line %u: %s%s", image->path, unsigned(error.line), error.message.c_str(),
                detail);
    } else {
        isoFail(image, code, isoLine("cue sheet %s: %s\n", image->path, error.message.c_str()),
                "%s: %s%s", image->path, error.message.c_str(), detail);
    }
}

// Why a file the sheet names did not open, from what its path names.
IsoErrorCode openFailureOf(const char* path, const char** detail) {
    switch (fileKindOf(path)) {
        case FileKind::Missing:
            *detail = ": no such file";
            return IsoErrorCode::NoSuchFile;
        case FileKind::Folder:
            *detail = ": a folder, not a file";
            return IsoErrorCode::NotAFile;
        case FileKind::Other:
            *detail = ": not a regular file";
            return IsoErrorCode::NotAFile;
        default:
            *detail = " (held by another program, or not permitted)";
            return IsoErrorCode::CannotOpen;
    }
}

bool isData(CueMode mode) {
    return mode != CueMode::Audio;
}

uint8_t modeByte(CueMode mode) {
    return mode == CueMode::Mode1_2048 || mode == CueMode::Mode1_2352 ? 1 : 2;
}

// Where a sector of `mode` puts its bytes in the raw-sector buffer: 2352-byte sectors whole, a
// 2336-byte one after sync and header, a 2048-byte one as user data at byte 24.
uint32_t placeOf(CueMode mode) {
    switch (cueSectorSize(mode)) {
        case 2048:
            return 24;
        case 2336:
            return 16;
        default:
            return 0;
    }
}

// A sheet of one raw mode 1 track is served as its file is as a plain image: each block 8 bytes
// early, so that its user data lies at byte 24 (the bytes before the file's first sector zero),
// with the header the drive gives such an image at bytes 12 to 15. The same disc serves the
// same sectors whatever holds it.
int readAsPlainFile(IsoImage* image, const CueState& state, const CueRun& run, uint32_t lsn,
                    uint8_t* buffer) {
    constexpr uint32_t EARLY = 8;
    uint64_t position = run.byteOffset + uint64_t(lsn - run.start) * run.sectorSize;
    uint32_t missing = position < EARLY ? uint32_t(EARLY - position) : 0;
    std::memset(buffer, 0, missing);
    uint32_t want = RAW_SECTOR_BYTES - missing;
    PlatformFile* file = state.files[size_t(run.file)];
    uint32_t got = fileReadAt(file, int64_t(position + missing - EARLY), buffer + missing, want);
    if (got < want) {
        isoFail(image, IsoErrorCode::ReadFailed, isoLine("read error %d\n", int(got)),
                "block %u: cannot be read", lsn);
        return -1;
    }
    if (image->type == IMAGE_CD) {
        lsnToMsfBcd(lsn, buffer + 12);
        buffer[15] = 2;
    }
    return 0;
}

int readCue(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    const CueState* state = stateOf(image);
    // Past the last block nothing arrives, as at the end of a plain image's file.
    if (!state || lsn >= state->disc.blocks) {
        isoFail(image, IsoErrorCode::ReadFailed, isoLine("read error %d\n", 0),
                "block %u: cannot be read", lsn);
        return -1;
    }
    const std::vector<CueRun>& runs = state->disc.runs;
    auto after =
        std::upper_bound(runs.begin(), runs.end(), lsn,
                         [](uint32_t block, const CueRun& run) { return block < run.start; });
    const CueRun& run = *(after - 1);
    if (state->servedAsFile && run.file >= 0 && !isoRecordOf(image).storedHeaders)
        return readAsPlainFile(image, *state, run, lsn, buffer);
    uint32_t place = placeOf(run.mode);
    std::memset(buffer, 0, RAW_SECTOR_BYTES);
    if (place != 0 || (run.file < 0 && isData(run.mode)))
        isoWriteSyncAndHeader(lsn, modeByte(run.mode), buffer);
    if (run.file < 0)
        return 0;
    uint64_t position = run.byteOffset + uint64_t(lsn - run.start) * run.sectorSize;
    PlatformFile* file = state->files[size_t(run.file)];
    uint32_t got = fileReadAt(file, int64_t(position), buffer + place, run.sectorSize);
    if (got < run.sectorSize) {
        isoFail(image, IsoErrorCode::ReadFailed, isoLine("read error %d\n", int(got)),
                "block %u: cannot be read", lsn);
        return -1;
    }
    // Served as stored (isoServeStoredHeaders), a raw mode 1 sector stays as its file holds it.
    if (run.mode == CueMode::Mode1_2352 && !isoRecordOf(image).storedHeaders)
        isoMoveMode1UserData(buffer);
    return 0;
}

// A block as its track's file holds it; 0 for a gap no file holds.
int readCueTrackSector(IsoImage* image, uint32_t lsn, uint8_t* out) {
    const CueState* state = stateOf(image);
    if (!state || lsn >= state->disc.blocks)
        return -1;
    const std::vector<CueRun>& runs = state->disc.runs;
    auto after =
        std::upper_bound(runs.begin(), runs.end(), lsn,
                         [](uint32_t block, const CueRun& run) { return block < run.start; });
    const CueRun& run = *(after - 1);
    if (run.file < 0)
        return 0;
    uint64_t position = run.byteOffset + uint64_t(lsn - run.start) * run.sectorSize;
    uint32_t got =
        fileReadAt(state->files[size_t(run.file)], int64_t(position), out, run.sectorSize);
    if (got < run.sectorSize) {
        isoLog("read error %d\n", int(got));
        return -1;
    }
    return int(run.sectorSize);
}

// The sheet's text, up to one byte more than a sheet may hold, so that a longer one is seen.
bool readSheet(IsoImage* image, std::string& text) {
    if (!fileIsRegular(isoFileOf(image))) {
        isoFail(image, IsoErrorCode::NotAFile,
                isoLine("cue sheet %s: not a regular file\n", image->path),
                "%s: not a regular file", image->path);
        return false;
    }
    int64_t length = isoFileLength(isoFileOf(image));
    if (length < 0) {
        isoFail(image, IsoErrorCode::ReadFailed, isoLine("Error loading %s\n", image->path),
                "%s: its length cannot be learnt", image->path);
        return false;
    }
    uint64_t want = std::min<uint64_t>(uint64_t(length), CUE_MAX_SHEET_BYTES + 1);
    text.resize(size_t(want));
    if (isoReadFully(isoFileOf(image), 0, reinterpret_cast<uint8_t*>(text.data()), want) != want) {
        isoFail(image, IsoErrorCode::ReadFailed, isoLine("Error loading %s\n", image->path),
                "%s: the sheet cannot be read", image->path);
        return false;
    }
    return true;
}

// Opens every file of the sheet: a regular file each, as the sheet names it.
bool openFiles(IsoImage* image, const CueSheet& sheet, CueState& state,
               std::vector<uint64_t>& sizes) {
    std::vector<std::string> paths;
    for (const CueFile& file : sheet.files) {
        CueError error{file.line, {}};
        std::string path, why;
        if (!cueResolvePath(image->path, file.name, ISO_PATH_SIZE, path, why)) {
            error.message = why;
            refuse(image, error, IsoErrorCode::PathTooLong);
            return false;
        }
        auto same = std::find(paths.begin(), paths.end(), path);
        if (same != paths.end()) {
            size_t first = size_t(same - paths.begin());
            paths.push_back(path);
            state.files.push_back(state.files[first]);
            state.owner.push_back(false);
            sizes.push_back(sizes[first]);
            continue;
        }
        PlatformFile* handle = isoOpenFileRead(path.c_str());
        paths.push_back(path);
        state.files.push_back(handle);
        state.owner.push_back(handle != nullptr);
        if (!handle) {
            error.message = "cannot open " + path;
            const char* detail = "";
            IsoErrorCode code = openFailureOf(path.c_str(), &detail);
            refuse(image, error, code, detail);
            return false;
        }
        int64_t length = isoFileLength(handle);
        if (!fileIsRegular(handle) || length < 0) {
            error.message = path + " is not a regular file";
            refuse(image, error, IsoErrorCode::NotAFile);
            return false;
        }
        sizes.push_back(uint64_t(length));
    }
    return true;
}

IsoTrackType trackType(CueMode mode) {
    switch (mode) {
        case CueMode::Mode1_2048:
        case CueMode::Mode1_2352:
            return IsoTrackType::Mode1;
        case CueMode::Mode2_2336:
        case CueMode::Mode2_2352:
            return IsoTrackType::Mode2;
        default:
            return IsoTrackType::Audio;
    }
}

// The first data track decides the image's type: a CD when its block 16 holds a volume
// descriptor, which is refused when it does not; a sheet of audio tracks alone is an audio disc.
int decideType(IsoImage* image, const CueState& state) {
    for (const CueDiscTrack& track : state.disc.tracks) {
        if (!isData(track.mode))
            continue;
        image->blocksize = cueSectorSize(track.mode);
        image->blockofs = placeOf(track.mode);
        uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
        uint32_t lsn = track.start + 16;
        bool held = lsn < track.start + track.length;
        bool read = held && readCue(image, lsn, buffer) == 0;
        // The descriptor's identifier follows its type byte, the first byte of the user data.
        if (read && std::memcmp(buffer + 25, "CD001", 5) == 0) {
            image->type = IMAGE_CD;
            return 0;
        }
        IsoLine line = isoLine("cue sheet %s: track %d holds no ISO 9660 volume\n", image->path,
                               int(track.number));
        if (held && !read)
            isoFail(image, IsoErrorCode::ReadFailed, line,
                    "%s: block %u of track %d cannot be read", image->path, lsn, int(track.number));
        else
            isoFail(image, IsoErrorCode::NoVolume, line, "%s: track %d holds no ISO 9660 volume",
                    image->path, int(track.number));
        return -1;
    }
    image->blocksize = 2352;
    image->blockofs = 0;
    image->type = IMAGE_AUDIO;
    return 0;
}

int openCue(IsoImage* image) {
    std::string text;
    if (!readSheet(image, text))
        return -1;
    CueSheet sheet;
    CueError error;
    if (!cueParse(text, sheet, error)) {
        refuse(image, error, IsoErrorCode::BadHeader);
        return -1;
    }
    auto* state = new (std::nothrow) CueState;
    if (!state) {
        isoFail(image, IsoErrorCode::OutOfMemory, "%s: out of memory", image->path);
        return -1;
    }
    isoRecordOf(image).state = state;
    std::vector<uint64_t> sizes;
    if (!openFiles(image, sheet, *state, sizes))
        return -1;
    if (!cueLayout(sheet, sizes, state->disc, error)) {
        refuse(image, error, IsoErrorCode::BadHeader);
        return -1;
    }
    for (const CueDiscTrack& track : state->disc.tracks)
        state->tracks.push_back({track.number, trackType(track.mode), track.start, track.length,
                                 track.start - track.begin, cueSectorSize(track.mode)});
    image->blocks = state->disc.blocks;
    image->offset = 0;
    if (decideType(image, *state) != 0)
        return -1;
    const std::vector<CueDiscTrack>& tracks = state->disc.tracks;
    state->servedAsFile = tracks.size() == 1 && tracks[0].mode == CueMode::Mode1_2352;
    return 0;
}

int openCueImage(IsoImage* image, const uint8_t*) {
    // The sheet's text and its lists are small (a sheet is at most CUE_MAX_SHEET_BYTES), but an
    // allocation that fails must not leave the library as an exception.
    try {
        return openCue(image);
    } catch (const std::bad_alloc&) {
        isoFail(image, IsoErrorCode::OutOfMemory,
                isoLine("cue sheet %s: out of memory\n", image->path), "%s: out of memory",
                image->path);
        return -1;
    }
}

void releaseCue(void* opaque) {
    auto* state = static_cast<CueState*>(opaque);
    for (size_t i = 0; i < state->files.size(); ++i)
        if (state->owner[i])
            fileClose(state->files[i]);
    delete state;
}

std::span<const IsoTrack> tracksOfCue(const IsoImage* image) {
    const CueState* state = stateOf(image);
    if (!state)
        return {};
    return state->tracks;
}

bool trackAtInCue(const IsoImage* image, uint32_t lsn, IsoTrackPosition* position) {
    const CueState* state = stateOf(image);
    if (!state || lsn >= state->disc.blocks)
        return false;
    const std::vector<CueDiscTrack>& tracks = state->disc.tracks;
    auto after =
        std::upper_bound(tracks.begin(), tracks.end(), lsn,
                         [](uint32_t block, const CueDiscTrack& t) { return block < t.begin; });
    if (after == tracks.begin())
        return false;
    size_t i = size_t(after - tracks.begin()) - 1;
    const CueDiscTrack& track = tracks[i];
    position->track = &state->tracks[i];
    position->relative = int32_t(int64_t(lsn) - track.start);
    position->index = 0;
    for (size_t k = 0; k < track.indexStarts.size(); ++k)
        if (lsn >= track.indexStarts[k])
            position->index = uint8_t(k + 1);
    return true;
}
} // namespace

const IsoForm isoFormCue = {
    .flag = IMGF_CUE,
    .name = "cue sheet",
    .key = "cue",
    .detect = IsoDetect::Name,
    .suffix = ".cue",
    .open = openCueImage,
    .read = readCue,
    .ownHeaders = true,
    .tracks = tracksOfCue,
    .trackAt = trackAtInCue,
    .readTrackSector = readCueTrackSector,
    .release = releaseCue,
    .namesFiles = true,
};
