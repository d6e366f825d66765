// The block-by-block copy that the dialog's conversion jobs and the tool's one-thread copy
// share, and the frames of a disc of tracks as a CD CHD stores them: each track's blocks that
// its file holds, one frame each, the track padded with zero frames to a multiple of 4.
#include "spindle/image/forms.h"
#include "spindle/image/image.h"
#include "spindle/image/tracks.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr uint32_t FRAME_SECTOR_BYTES = 2352;
constexpr uint32_t FRAME_ALIGN = 4;

uint32_t paddedFrames(const IsoWriteTrack& track) {
    return (track.frames + FRAME_ALIGN - 1) / FRAME_ALIGN * FRAME_ALIGN;
}

bool sizeFits(IsoTrackType type, uint32_t size) {
    switch (type) {
        case IsoTrackType::Audio:
            return size == 2352;
        case IsoTrackType::Mode1:
            return size == 2048 || size == 2352;
        default:
            return size == 2048 || size == 2324 || size == 2336 || size == 2352;
    }
}

// Whether the track's file holds block `lsn`: 1 or 0, -1 when it does not read.
int held(IsoImage* image, uint32_t lsn) {
    uint8_t sector[ISO_RAW_BUFFER_SIZE];
    int count = isoReadTrackSector(image, lsn, sector);
    return count < 0 ? -1 : count > 0;
}

// The first block of [from, to) that its file holds (`wanted` true) or does not hold (false),
// where all blocks of the other kind lie before those: the first past a PREGAP no file holds,
// or one past the held blocks before a POSTGAP. `to` when there is none; -1 when a block does
// not read.
int64_t firstWhereHeldIs(IsoImage* image, uint32_t from, uint32_t to, bool wanted) {
    uint32_t low = from, high = to;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        int is = held(image, middle);
        if (is < 0)
            return -1;
        if ((is == 1) == wanted)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}
} // namespace

bool isoWriteTracksOf(IsoImage* image, IsoWriteOptions* options, char* why, size_t size) {
    std::span<const IsoTrack> tracks = isoTracks(image);
    options->trackCount = 0;
    if (tracks.empty() || tracks.size() > size_t(ISO_MAX_WRITE_TRACKS)) {
        std::snprintf(why, size, "%s has no track list of 1 to %d tracks", image->path,
                      ISO_MAX_WRITE_TRACKS);
        return false;
    }
    uint64_t frames = 0;
    for (const IsoTrack& track : tracks) {
        if (!sizeFits(track.type, track.sectorSize) || track.pregap > track.start) {
            std::snprintf(why, size, "track %d: %u-byte sectors of this type cannot be written",
                          int(track.number), track.sectorSize);
            return false;
        }
        uint32_t begin = track.start - track.pregap;
        uint32_t end = track.start + track.length;
        // A file holds one stretch of each track: the blocks before it are a PREGAP no file
        // holds, those after it a POSTGAP.
        int64_t first =
            held(image, begin) == 1 ? int64_t(begin) : firstWhereHeldIs(image, begin, end, true);
        int64_t last = first < 0 || first == end ? first
                       : held(image, end - 1) == 1
                           ? int64_t(end)
                           : firstWhereHeldIs(image, uint32_t(first), end, false);
        if (first < 0 || last < 0) {
            std::snprintf(why, size, "track %d: a block of it does not read", int(track.number));
            return false;
        }
        if (first > track.start && first < end) {
            std::snprintf(why, size, "track %d: its file holds no sector at its INDEX 01",
                          int(track.number));
            return false;
        }
        IsoWriteTrack& written = options->tracks[options->trackCount++];
        written = {};
        written.number = track.number;
        written.type = track.type;
        written.sectorSize = track.sectorSize;
        if (first == end) { // a track of gaps alone
            written.firstBlock = track.start;
            written.pregap = track.pregap;
            written.postgap = track.length;
        } else {
            // A pregap partly held (PREGAP and INDEX 00 together) keeps the part no file holds
            // as the pregap and the held part as the track's, as chdman keeps it.
            written.firstBlock = uint32_t(first);
            written.frames = uint32_t(last - first);
            written.pregapStored = first == begin && track.pregap > 0;
            written.pregap = written.pregapStored ? track.pregap : uint32_t(first - begin);
            written.postgap = uint32_t(end - last);
        }
        frames += paddedFrames(written);
    }
    if (frames > UINT32_MAX / 2) {
        std::snprintf(why, size, "%s holds too many blocks for a CHD", image->path);
        return false;
    }
    return true;
}

uint32_t isoTrackFrames(const IsoWriteOptions& options) {
    uint32_t frames = 0;
    for (int i = 0; i < options.trackCount; ++i)
        frames += paddedFrames(options.tracks[i]);
    return frames;
}

int isoReadTrackFrame(IsoImage* source, const IsoWriteOptions& options, uint32_t frame,
                      uint8_t* out) {
    uint32_t first = 0;
    int i = 0;
    for (; i < options.trackCount; ++i) {
        uint32_t padded = paddedFrames(options.tracks[i]);
        if (frame - first < padded)
            break;
        first += padded;
    }
    if (i == options.trackCount)
        return -1;
    const IsoWriteTrack& track = options.tracks[i];
    std::memset(out, 0, FRAME_SECTOR_BYTES);
    if (frame - first >= track.frames)
        return 0; // padding
    uint32_t lsn = track.firstBlock + (frame - first);
    if (isoReadTrackSector(source, lsn, out) != int(track.sectorSize))
        return -1;
    std::memset(out + track.sectorSize, 0, FRAME_SECTOR_BYTES - track.sectorSize);
    if (track.type == IsoTrackType::Audio)
        for (uint32_t b = 0; b < FRAME_SECTOR_BYTES; b += 2) {
            uint8_t low = out[b];
            out[b] = out[b + 1];
            out[b + 1] = low;
        }
    return 0;
}

int isoSetGeometryFor(IsoImage* target, const IsoImage* source) {
    const IsoWriteOptions& options = isoWriteOptionsOf(target);
    if (options.trackCount > 0)
        return isoSetGeometry(target, 0, FRAME_SECTOR_BYTES, isoTrackFrames(options));
    return isoSetGeometry(target, source->blockofs, source->blocksize, source->blocks);
}

IsoCopyResult isoCopyBlocks(IsoImage* source, IsoImage* target, const IsoCopyHook* hook,
                            uint32_t* failedLsn) {
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    if (target->form->keepsStoredHeaders)
        isoServeStoredHeaders(source, true);
    // A disc of tracks is copied frame by frame, the target's blocks.
    const IsoWriteOptions& options = isoWriteOptionsOf(target);
    bool frames = options.trackCount > 0;
    uint32_t total = frames ? target->blocks : source->blocks;
    for (uint32_t lsn = 0; lsn < total; ++lsn) {
        if (hook && hook->begin)
            hook->begin(hook->context, lsn);
        IsoCopyResult failure = IsoCopyResult::Done;
        int read = frames ? isoReadTrackFrame(source, options, lsn, buffer)
                          : isoReadBlock(source, lsn, buffer);
        if (read != 0)
            failure = IsoCopyResult::ReadFailed;
        else if (isoStoreBlock(target, lsn, buffer) != 0)
            failure = IsoCopyResult::StoreFailed;
        if (failure != IsoCopyResult::Done) {
            if (failedLsn)
                *failedLsn = lsn;
            return failure;
        }
        if (hook && hook->step && hook->step(hook->context, lsn + 1, total))
            return lsn + 1 == total ? IsoCopyResult::Done : IsoCopyResult::Stopped;
    }
    return IsoCopyResult::Done;
}
