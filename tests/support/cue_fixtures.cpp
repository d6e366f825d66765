/*
 * Builds the same disc in two forms that a test can compare: a cue sheet with its .bin files on
 * disk, and in memory the blocks and track list a reader should produce from them. The track
 * contents are made on first use, kept for the life of the program and handed out by reference.
 * writeCueSet puts them together for the chosen layout, and its sheet text, expected blocks and
 * expected tracks have to be changed together, since each describes the same positions.
 */
#include "tests/support/cue_fixtures.h"

#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <array>
#include <cstdio>
#include <random>

const std::vector<uint8_t>& cueDataTrack() {
    static const std::vector<uint8_t> track = [] {
        std::vector<uint8_t> iso = cdIsoBytes();
        std::vector<uint8_t> out;
        // The division counts whole 2048-byte blocks only; a shorter rest at the end of the ISO
        // would not become a sector.
        for (uint32_t lsn = 0; lsn < iso.size() / 2048; ++lsn) {
            std::vector<uint8_t> sector = isoRawSector(iso, lsn, 1);
            out.insert(out.end(), sector.begin(), sector.end());
        }
        return out;
    }();
    return track;
}

// `which` must be 1 or 2, as it is used as an index without a check.
const std::vector<uint8_t>& cueAudioTrack(int which) {
    static const std::array<std::vector<uint8_t>, 2> tracks = [] {
        // The fixed seed gives the same samples in every run, and the standard defines this
        // generator's output, so also on every platform. Both tracks draw from the one generator:
        // a new length for track 1 changes the samples of track 2.
        std::mt19937 random(2352);
        std::array<std::vector<uint8_t>, 2> made = {
            std::vector<uint8_t>(size_t(CUE_AUDIO1_SECTORS) * CUE_RAW_SECTOR),
            std::vector<uint8_t>(size_t(CUE_AUDIO2_SECTORS) * CUE_RAW_SECTOR)};
        for (auto& track : made)
            for (uint8_t& byte : track)
                byte = uint8_t(random());
        return made;
    }();
    return tracks[size_t(which - 1)];
}

std::string cueTime(uint32_t frames) {
    char text[16];
    // There are 75 frames to a second and 4500 to a minute: 4650 frames give 01:02:00. The 150
    // frames of lead-in that sector headers add are not added here, because a sheet counts from
    // the start of the file.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", frames / 4500, frames / 75 % 60,
                  frames % 75);
    return text;
}

const char* cueLayoutName(CueLayout layout) {
    switch (layout) {
        case CueLayout::OneFile:
            return "OneFile";
        case CueLayout::OneFileIndex00:
            return "OneFileIndex00";
        case CueLayout::FilePerTrack:
            return "FilePerTrack";
        case CueLayout::FilePerTrackPregap:
            return "FilePerTrackPregap";
    }
    return "?";
}

CueSet writeCueSet(const std::filesystem::path& folder, CueLayout layout) {
    const std::vector<uint8_t>& data = cueDataTrack();
    const std::vector<uint8_t>& audio1 = cueAudioTrack(1);
    const std::vector<uint8_t>& audio2 = cueAudioTrack(2);
    uint32_t dataSectors = uint32_t(data.size() / CUE_RAW_SECTOR);
    uint32_t a1 = CUE_AUDIO1_SECTORS, a2 = CUE_AUDIO2_SECTORS;
    std::filesystem::create_directories(folder);

    CueSet set;
    set.sheet = folder / "disc.cue";
    auto append = [&set](const std::vector<uint8_t>& bytes) {
        set.disc.insert(set.disc.end(), bytes.begin(), bytes.end());
    };
    // The data track as read: each mode 1 sector's user data at byte 24, behind its sync and
    // header and 8 zero bytes.
    for (size_t at = 0; at < data.size(); at += CUE_RAW_SECTOR) {
        set.disc.insert(set.disc.end(), data.begin() + long(at), data.begin() + long(at) + 16);
        set.disc.insert(set.disc.end(), 8, 0);
        // Copies 2328 bytes, so that 16 + 8 + 2328 makes a full 2352-byte block again. The
        // sector's last 8 bytes fall away to make room for the inserted zeros; they lie in the
        // error-correction area, which isoRawSector leaves zero.
        set.disc.insert(set.disc.end(), data.begin() + long(at) + 16,
                        data.begin() + long(at + CUE_RAW_SECTOR) - 8);
    }
    std::string& t = set.text;
    switch (layout) {
        case CueLayout::OneFile:
        case CueLayout::OneFileIndex00: {
            bool gaps = layout == CueLayout::OneFileIndex00;
            // The file gets the sectors as they are, with user data at byte 16, while `set.disc`
            // holds the shifted form.
            std::vector<uint8_t> whole = data;
            whole.insert(whole.end(), audio1.begin(), audio1.end());
            whole.insert(whole.end(), audio2.begin(), audio2.end());
            writeFileBytes(folder / "disc.bin", whole);
            t = "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                "  TRACK 02 AUDIO\n";
            // The gap is cut out of the audio already in the file: INDEX 00 stands where the
            // track's samples begin and INDEX 01 150 sectors later, or 75 for track 3.
            if (gaps)
                t += "    INDEX 00 " + cueTime(dataSectors) + "\n    INDEX 01 " +
                     cueTime(dataSectors + 150) + "\n";
            else
                t += "    INDEX 01 " + cueTime(dataSectors) + "\n";
            t += "  TRACK 03 AUDIO\n";
            if (gaps)
                t += "    INDEX 00 " + cueTime(dataSectors + a1) + "\n    INDEX 01 " +
                     cueTime(dataSectors + a1 + 75) + "\n";
            else
                t += "    INDEX 01 " + cueTime(dataSectors + a1) + "\n";
            append(audio1);
            append(audio2);
            // With gaps the starts move and the lengths shrink by the same amount: track 2 keeps
            // 150 of its 300 sectors and track 3 keeps 125 of 200. The disc has the same number of
            // blocks either way.
            if (gaps)
                set.tracks = {{1, false, 0, dataSectors, 0},
                              {2, true, dataSectors + 150, a1 - 150, 150},
                              {3, true, dataSectors + a1 + 75, a2 - 75, 75}};
            else
                set.tracks = {{1, false, 0, dataSectors, 0},
                              {2, true, dataSectors, a1, 0},
                              {3, true, dataSectors + a1, a2, 0}};
            break;
        }
        case CueLayout::FilePerTrack:
        case CueLayout::FilePerTrackPregap: {
            bool gaps = layout == CueLayout::FilePerTrackPregap;
            writeFileBytes(folder / "disc (Track 1).bin", data);
            writeFileBytes(folder / "disc (Track 2).bin", audio1);
            writeFileBytes(folder / "disc (Track 3).bin", audio2);
            // These sheets have CRLF line ends and a REM line, those of the one-file layouts plain
            // LF, so a parser meets both.
            t = "REM made by the tests\r\nFILE \"disc (Track 1).bin\" BINARY\r\n"
                "  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
                "FILE \"disc (Track 2).bin\" BINARY\r\n  TRACK 02 AUDIO\r\n";
            if (gaps)
                t += "    PREGAP 00:02:00\r\n";
            t += "    INDEX 01 00:00:00\r\nFILE \"disc (Track 3).bin\" BINARY\r\n"
                 "  TRACK 03 AUDIO\r\n";
            t += gaps ? "    INDEX 00 00:00:00\r\n    INDEX 01 00:01:00\r\n"
                      : "    INDEX 01 00:00:00\r\n";
            if (gaps) {
                // A PREGAP is not held in any file, so the disc gains 150 zero blocks. This must
                // come before the audio is appended, as the blocks belong between tracks 1 and 2.
                set.disc.resize(set.disc.size() + size_t(150) * CUE_RAW_SECTOR, 0);
                // Track 2 keeps all 300 sectors because its gap is extra. Track 3's gap is the
                // first 75 sectors of its own file, so it starts 150 + 300 + 75 = 525 blocks after
                // the data and keeps 125.
                set.tracks = {{1, false, 0, dataSectors, 0},
                              {2, true, dataSectors + 150, a1, 150},
                              {3, true, dataSectors + 150 + a1 + 75, a2 - 75, 75}};
            } else {
                set.tracks = {{1, false, 0, dataSectors, 0},
                              {2, true, dataSectors, a1, 0},
                              {3, true, dataSectors + a1, a2, 0}};
            }
            append(audio1);
            append(audio2);
            break;
        }
    }
    std::vector<uint8_t> sheet(t.begin(), t.end());
    writeFileBytes(set.sheet, sheet);
    return set;
}
