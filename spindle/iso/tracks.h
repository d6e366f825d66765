// The track list of an image that has one: a cue sheet's tracks. Every other image has none and
// is taken as one data track from block 0.
#pragma once

#include "spindle/iso/image.h"

#include <cstdint>
#include <span>

enum class IsoTrackType : uint8_t { Mode1, Mode2, Audio };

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

// Block `lsn` of an image with a track list as its track's file holds it (a dump set's .bin, or
// what a conversion to one writes): IsoTrack::sectorSize bytes into `out` (room for 2352), audio
// samples little-endian. Their count; 0 for a block no file holds (a PREGAP or POSTGAP gap);
// -1 for a block that does not read, past the last, or of an image without a track list.
int isoReadTrackSector(IsoImage* image, uint32_t lsn, uint8_t* out);
