// Table of contents and sub-channel Q data. An image with a track list (a cue sheet) is presented
// with its tracks; every other image carries none of this, so the drive presents it as one data
// track from block 0, of a CD, or of a single- or dual-layer DVD.
#include "common/cdvd.h"
#include "platform/file.h"
#include "spindle/drive/session.h"
#include "spindle/image/tracks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
constexpr uint32_t LAYER1_SEARCH_LAST = 0x200000;
constexpr uint32_t LAYER1_SEARCH_STEP = 16;
constexpr uint32_t CD_TOC_SIZE = CD_TOC_BYTES;

// Disc types answered with the CD layout and with the DVD layout (low 8 bits).
constexpr uint8_t cdDiskTypes[] = {0x10, 0x11, 0x12, 0x13, 0xFD};
constexpr uint8_t dvdDiskTypes[] = {0x14, 0xFE};

template <size_t N>
bool isOneOf(const uint8_t (&types)[N], int32_t type) {
    for (uint8_t candidate : types)
        if (candidate == static_cast<uint8_t>(type))
            return true;
    return false;
}

uint8_t bcd(uint8_t value) {
    return static_cast<uint8_t>((value / 10) * 16 + value % 10);
}

// Minutes, seconds and frames of a frame count, one BCD byte each; minutes are reduced to 8 bits
// first, so 100 minutes and more give bytes above 0x99. A negative count (a block number below
// -150) reads as 00:00:00.
void framesToBcd(int32_t frames, uint8_t* msf) {
    if (frames < 0)
        frames = 0;
    msf[0] = bcd(static_cast<uint8_t>(frames / 4500));
    msf[1] = bcd(static_cast<uint8_t>((frames / 75) % 60));
    msf[2] = bcd(static_cast<uint8_t>(frames % 75));
}

// lsn + delta as a 32-bit frame count (wrapping, never overflowing).
int32_t framesOf(int64_t lsn, int64_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(lsn + delta));
}

void writeBigEndian32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// One-track CD in the layout of the lead-in Q sub-channel: entries for points A0 (first track),
// A1 (last track), A2 (lead-out) and track 1. The control/ADR bytes of A1 and A2 and the lead-out
// frames stay 0.
void writeCdToc(uint8_t* toc, uint32_t blocks) {
    std::memset(toc, 0, CD_TOC_SIZE);
    toc[0] = 0x41;
    toc[1] = 0x00;
    toc[2] = 0xA0;
    toc[7] = 0x01;
    toc[12] = 0xA1;
    toc[17] = 0x01;
    toc[22] = 0xA2;
    uint8_t leadOut[3];
    framesToBcd(framesOf(blocks, 150), leadOut);
    toc[27] = leadOut[0];
    toc[28] = leadOut[1];
    toc[40] = 0x41;
    toc[42] = 0x01;
    toc[47] = 0x00;
    toc[48] = 0x02;
    toc[49] = 0x00;
}

// Control/ADR of a track's entries: a data or an audio track, Q mode 1.
uint8_t trackControl(const IsoTrack& track) {
    return track.type == IsoTrackType::Audio ? 0x01 : 0x41;
}

// The same table for a track list: the A0 entry's control/ADR is that of the first track, the
// track numbers are BCD, the lead-out's frames are given, and one entry per track follows from
// offset 40 on, each with its start's minutes, seconds and frames.
void writeTrackListToc(uint8_t* toc, uint32_t blocks, std::span<const IsoTrack> tracks) {
    std::memset(toc, 0, std::max<size_t>(CD_TOC_SIZE, 40 + 10 * tracks.size()));
    toc[0] = trackControl(tracks.front());
    toc[2] = 0xA0;
    toc[7] = bcd(tracks.front().number);
    toc[12] = 0xA1;
    toc[17] = bcd(tracks.back().number);
    toc[22] = 0xA2;
    framesToBcd(framesOf(blocks, 150), toc + 27);
    uint8_t* entry = toc + 40;
    for (const IsoTrack& track : tracks) {
        entry[0] = trackControl(track);
        entry[2] = bcd(track.number);
        framesToBcd(framesOf(track.start, 150), entry + 7);
        entry += 10;
    }
}

// Sub-Q data of a block of a track list: the track and index it lies in (the lead-out past the
// last track, the first track's pregap before block 0), the time from INDEX 01 (counting down in
// the pregap) and the disc's time. The control/ADR byte keeps the one-track answer's order, 0x14
// for data, with the data bit cleared for audio.
void writeTrackListSubQ(const IsoImage* image, std::span<const IsoTrack> tracks, int32_t lsn,
                        CdvdSubQ* subq) {
    IsoTrackPosition position{};
    int64_t relative;
    const IsoTrack* track;
    if (lsn >= 0 && isoTrackAt(image, static_cast<uint32_t>(lsn), &position)) {
        track = position.track;
        relative = position.relative;
        subq->track = bcd(track->number);
        subq->index = bcd(position.index);
    } else if (lsn >= 0) {
        track = &tracks.back();
        relative = int64_t(lsn) - image->blocks;
        subq->track = 0xAA;
        subq->index = 0x01;
    } else {
        track = &tracks.front();
        relative = int64_t(lsn) - track->start;
        subq->track = bcd(track->number);
        subq->index = 0x00;
    }
    subq->control = track->type == IsoTrackType::Audio ? 0x10 : 0x14;
    int64_t distance = relative < 0 ? -relative : relative;
    framesToBcd(framesOf(distance, 0), subq->trackTime);
    subq->pad = 0x00;
    framesToBcd(framesOf(lsn, 150), subq->discTime);
}

// DVD physical format bytes that differ between the single- and the dual-layer table.
void writeDvdLayers(uint8_t* toc, bool dualLayer) {
    constexpr uint8_t single[6] = {0x04, 0x02, 0xF2, 0x00, 0x86, 0x72};
    constexpr uint8_t dual[6] = {0x24, 0x02, 0xF2, 0x00, 0x41, 0x95};
    std::memcpy(toc, dualLayer ? dual : single, sizeof single);
    toc[14] = dualLayer ? 0x60 : 0x00;
    writeBigEndian32(toc + 16, 0x30000);
}

// Searches the image for the volume descriptor of layer 1: every 16th block from just below the
// middle of the image up to block 0x200000. Reads into a buffer of its own, so neither the
// sector buffer nor the dump sees the probes. A probe first asks the library whether the block
// can hold the identifier at all, which spares a BZ V2 image the decompression of a whole chunk
// per probe; a block that may hold it is read in full and compared as always.
int32_t searchLayer1(IsoImage* image) {
    static constexpr uint8_t descriptorId[5] = {'C', 'D', '0', '0', '1'};
    isoLog("CDVD: searching for layer1...");
    int32_t found = LAYER1_NOT_FOUND;
    // Cleared, so a probe whose read fails never compares bytes that no read left.
    auto* scratch = new (std::nothrow) uint8_t[SECTOR_BUFFER_SIZE]();
    // The descriptor's identifier lies one byte after the stored block's start.
    if (scratch && image->blockofs <= SECTOR_BUFFER_SIZE - 6) {
        uint8_t* identifier = scratch + image->blockofs + 1;
        for (uint32_t block = (image->blocks / 2 - 16) & ~0xFu; block <= LAYER1_SEARCH_LAST;
             block += LAYER1_SEARCH_STEP) {
            if (!isoBlockMayHold(image, block, 1, descriptorId, sizeof descriptorId))
                continue;
            isoReadBlock(image, block, scratch);
            if (std::memcmp(identifier, descriptorId, sizeof descriptorId) == 0) {
                isoLog("found at 0x%8.8x\n", block);
                found = static_cast<int32_t>(block) + LAYER1_START_BIAS;
                break;
            }
        }
    }
    delete[] scratch;
    if (found == LAYER1_NOT_FOUND)
        isoLog("Couldn't find second layer on dual layer... ignoring\n");
    return found;
}

void writeDvdToc(DriveLayer1& layer1, uint8_t* toc, IsoImage* image) {
    std::memset(toc, 0, CDVD_TOC_SIZE);
    if (image->blocks < DVD_DUAL_LAYER_MIN_BLOCKS) {
        writeDvdLayers(toc, false);
        return;
    }
    // A result belongs to the file it was found in: its path and its identity (another file
    // copied over the name, renamed into its place or written since is another image), so only
    // the same unchanged file reuses it; any other is searched anew, once.
    // A multi-part image is told by its first part.
    FileIdentity identity{};
    bool identified = isoFileIdentity(image, &identity) == 0;
    if (std::strcmp(layer1.path, image->path) != 0 || identified != layer1.identified ||
        !(identity == layer1.identity)) {
        layer1.start = LAYER1_NOT_SEARCHED;
        std::memcpy(layer1.path, image->path, sizeof layer1.path);
        layer1.identity = identity;
        layer1.identified = identified;
    }
    if (layer1.start == LAYER1_NOT_SEARCHED)
        layer1.start = searchLayer1(image);
    bool dual = layer1.start != LAYER1_NOT_FOUND;
    writeDvdLayers(toc, dual);
    if (dual)
        writeBigEndian32(toc + 20, static_cast<uint32_t>(layer1.start));
}
} // namespace

int driveTrackNumbers(const IsoImage* image, CdvdTrackNumbers* numbers) {
    std::span<const IsoTrack> tracks = isoTracks(image);
    if (!tracks.empty()) {
        numbers->first = tracks.front().number;
        numbers->last = tracks.back().number;
        return 0;
    }
    numbers->first = 1;
    numbers->last = 1;
    return 0;
}

int driveTrack(const IsoImage* image, uint8_t track, CdvdTrack* record) {
    if (track == 0) {
        // Track 0 stands for the whole disc: its "start" is the block count, its type untouched.
        if (!image)
            return -1;
        record->lsn = image->blocks;
        return 0;
    }
    std::span<const IsoTrack> tracks = isoTracks(image);
    if (!tracks.empty()) {
        for (const IsoTrack& listed : tracks)
            if (listed.number == track) {
                record->lsn = listed.start;
                record->type = trackControl(listed);
                return 0;
            }
        return -1;
    }
    record->lsn = 0;
    record->type = 0x41;
    return 0;
}

int driveSubQ(const IsoImage* image, int32_t lsn, CdvdSubQ* subq) {
    std::span<const IsoTrack> tracks = isoTracks(image);
    if (!tracks.empty()) {
        writeTrackListSubQ(image, tracks, lsn, subq);
        return 0;
    }
    subq->control = 0x14;
    subq->track = 0x01;
    subq->index = 0x01;
    framesToBcd(framesOf(lsn, 150), subq->trackTime);
    subq->pad = 0x00;
    framesToBcd(framesOf(lsn, 300), subq->discTime);
    return 0;
}

int32_t driveToc(DriveLayer1& layer1, IsoImage* image, int32_t type, uint8_t* toc, int32_t* used) {
    if (used)
        *used = LAYER1_NOT_SEARCHED;
    bool cd = isOneOf(cdDiskTypes, type);
    bool dvd = isOneOf(dvdDiskTypes, type);
    if ((!cd && !dvd) || !image)
        return -1;
    std::span<const IsoTrack> tracks = isoTracks(image);
    if (cd && !tracks.empty()) {
        writeTrackListToc(toc, image->blocks, tracks);
        return int32_t(std::max<size_t>(CD_TOC_SIZE, 40 + 10 * tracks.size()));
    }
    if (cd) {
        writeCdToc(toc, image->blocks);
        return int32_t(CD_TOC_SIZE);
    }
    writeDvdToc(layer1, toc, image);
    if (used && image->blocks >= DVD_DUAL_LAYER_MIN_BLOCKS)
        *used = layer1.start;
    return int32_t(CDVD_TOC_SIZE);
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetTN(CdvdTrackNumbers* numbers) {
    return driveTrackNumbers(driveSession().image.get(), numbers);
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetTD(uint8_t track, CdvdTrack* record) {
    return driveTrack(driveSession().image.get(), track, record);
}

EMUP_EXPORT int32_t EMUP_CALL CDVDreadSubQ(int32_t lsn, CdvdSubQ* subq) {
    return driveSubQ(driveSession().image.get(), lsn, subq);
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetTOC(void* toc) {
    DriveSession& session = driveSession();
    return driveToc(session.layer1, session.image.get(), session.diskType,
                    static_cast<uint8_t*>(toc)) < 0
               ? -1
               : 0;
}
