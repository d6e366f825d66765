// Cue sheet fixtures, made at test time: a disc of a data track (cd.iso as raw mode 1 sectors
// with sync and header) and two audio tracks of random samples, written in the layouts dump sets
// use: one .bin for the disc or one per track, with and without gaps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

constexpr uint32_t CUE_RAW_SECTOR = 2352;

struct CueExpectedTrack {
    uint8_t number;
    bool audio;
    uint32_t start; // INDEX 01
    uint32_t length;
    uint32_t pregap;
};

enum class CueLayout {
    OneFile,            // one .bin, each track from its INDEX 01
    OneFileIndex00,     // one .bin, tracks 2 and 3 with an INDEX 00 pregap held in the file
    FilePerTrack,       // a .bin per track, each from its start
    FilePerTrackPregap, // a .bin per track; PREGAP before track 2, INDEX 00 in track 3's file
};

struct CueSet {
    std::filesystem::path sheet;
    std::string text;                     // the sheet
    std::vector<uint8_t> disc;            // every block of the disc as read, 2352 bytes each
    std::vector<CueExpectedTrack> tracks; // as the drive should list them
    uint32_t blocks() const { return uint32_t(disc.size() / CUE_RAW_SECTOR); }
    std::vector<uint8_t> block(uint32_t lsn) const {
        return {disc.begin() + long(lsn) * CUE_RAW_SECTOR,
                disc.begin() + long(lsn + 1) * CUE_RAW_SECTOR};
    }
};

// Sectors of the fixture's tracks.
constexpr uint32_t CUE_AUDIO1_SECTORS = 300;
constexpr uint32_t CUE_AUDIO2_SECTORS = 200;

// Track 1's raw sectors and the two audio tracks' samples (random, the same in every call).
const std::vector<uint8_t>& cueDataTrack();
const std::vector<uint8_t>& cueAudioTrack(int which); // 1 or 2

// Writes the sheet "disc.cue" and its files into `folder`.
CueSet writeCueSet(const std::filesystem::path& folder, CueLayout layout);
const char* cueLayoutName(CueLayout layout);

// mm:ss:ff of a sector count.
std::string cueTime(uint32_t frames);
