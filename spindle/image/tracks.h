// The track list of an image that has one: a cue sheet's tracks. Every other image has none and
// is taken as one data track from block 0.
#pragma once

#include "spindle/image/image.h"

#include <cstdint>
#include <span>

struct IsoTrack {
    uint8_t number;      // 1 to 99
    IsoTrackType type;   //
    uint32_t start;      // block of INDEX 01
    uint32_t length;     // blocks from `start` to the next track's pregap, or to the disc's end
    uint32_t pregap;     // blocks of the track before `start`
    uint32_t sectorSize; // bytes per sector as the track's file holds it: 2048, 2336 or 2352
};

// The image's tracks in order; empty for an image without a track list, and for none.
std::span<const IsoTrack> isoTracks(const IsoImage* image);

// Where block `lsn` lies in the track list: its track, its index (0 in the pregap) and its
// distance from the track's INDEX 01 in blocks (negative in the pregap).
struct IsoTrackPosition {
    const IsoTrack* track;
    uint8_t index;
    int32_t relative;
};
// False for an image without a track list and for a block past the last track.
bool isoTrackAt(const IsoImage* image, uint32_t lsn, IsoTrackPosition* position);

// Block `lsn` of an image with a track list, or with a sole track (isoSoleTrack), as its track's
// file holds it (a dump set's .bin, or what a conversion to one writes): IsoTrack::sectorSize
// bytes into `out` (room for 2352), audio samples little-endian. Their count; 0 for a block no
// file holds (a PREGAP or POSTGAP gap); -1 for a block that does not read, past the last, or of
// an image with neither.
int isoReadTrackSector(IsoImage* image, uint32_t lsn, uint8_t* out);

// A CD CHD of one track is served as that track's frames, without a track list. Its track as a
// dump set's sheet gives it: its blocks are the served ones from block 0, a pregap the CHD holds
// first (`track.pregap` blocks, `track.start` after them); the gaps no file holds lie outside.
struct IsoSoleTrack {
    IsoTrack track;
    uint32_t gapBefore; // a pregap the CHD does not hold (PREGAP)
    uint32_t gapAfter;  // a postgap (POSTGAP)
};
// False for every other image, one with a track list among them.
bool isoSoleTrack(const IsoImage* image, IsoSoleTrack* sole);

// ---- Writing a disc of tracks frame by frame (a CD CHD) ----

// Fills `options`' tracks from `image`'s track list: each track's blocks its file holds (a
// PREGAP or POSTGAP that no file holds is left out; a pregap held in the file is stored), each
// track's frames padded to a multiple of 4 in the target. False, with the reason in `why`, for
// an image without a track list, a track of sectors a CD CHD does not hold, a track whose file
// holds no sector at its INDEX 01, or a block that does not read.
bool isoWriteTracksOf(IsoImage* image, IsoWriteOptions* options, char* why, size_t size);
// The target's frames of the written tracks, the padding frames included.
uint32_t isoTrackFrames(const IsoWriteOptions& options);
// Frame `frame` of the written tracks made from `source`'s blocks: its sector as the track's
// file holds it at the start of 2352 bytes, zeros after it, audio samples big-endian as a CD
// CHD stores them; zeros for a padding frame. 0, or -1 when the block does not read or is not
// the track's.
int isoReadTrackFrame(IsoImage* source, const IsoWriteOptions& options, uint32_t frame,
                      uint8_t* out);
// Sets a created image's geometry for a copy of `source`: the source's own, or the frames of
// the written tracks (2352 bytes each from byte 0) when the options hold tracks. 0 or -1.
int isoSetGeometryFor(IsoImage* target, const IsoImage* source);
