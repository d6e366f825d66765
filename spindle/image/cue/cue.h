// Cue sheets: the text of a sheet read into its files and tracks (cueParse), the disc those
// make once the files' lengths are known (cueLayout), and the path of a file a sheet names
// (cuePlaceFile, and cueResolvePath, which looks it up on the disk). No file is opened here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A sheet is read in full; a longer one is refused.
constexpr size_t CUE_MAX_SHEET_BYTES = 1 << 20;
constexpr uint32_t CUE_MAX_TRACKS = 99;

enum class CueMode : uint8_t { Mode1_2048, Mode1_2352, Mode2_2336, Mode2_2352, Audio };

// Bytes per sector of a track's mode in its file.
uint32_t cueSectorSize(CueMode mode);

// An INDEX line: its number and its position in the track's file, in sectors.
struct CueIndex {
    uint8_t number;
    uint32_t frame;
    uint32_t line;
};

struct CueTrack {
    uint8_t number;
    CueMode mode;
    uint32_t file;       // into CueSheet::files
    uint32_t line;       // of the TRACK line
    uint32_t pregap = 0; // PREGAP sectors: on the disc, not in the file
    uint32_t postgap = 0;
    std::vector<CueIndex> indexes; // ascending; INDEX 01 among them, INDEX 00 first when given
};

struct CueFile {
    std::string name; // as the sheet gives it
    uint32_t line;
};

struct CueSheet {
    std::vector<CueFile> files;
    std::vector<CueTrack> tracks; // in order, numbered one up from the first
};

// Why a sheet is refused, and the line (from 1) that shows it.
struct CueError {
    uint32_t line = 0;
    std::string message;
};

// Reads the text of a sheet. False with `error` set when the sheet holds anything but the
// commands of a BINARY sheet (and the lines that carry only names and titles), or when its
// tracks, indexes or gaps are out of order, or when it is longer than CUE_MAX_SHEET_BYTES.
bool cueParse(std::string_view text, CueSheet& sheet, CueError& error);

// A stretch of the disc's blocks from one file, or zeros (a gap the files do not hold).
struct CueRun {
    uint32_t start; // first block on the disc
    uint32_t count;
    int32_t file;        // into CueSheet::files; -1 for zeros
    uint64_t byteOffset; // where the run's first sector lies in its file
    uint32_t sectorSize; //
    CueMode mode;
};

struct CueDiscTrack {
    uint8_t number;
    CueMode mode;
    uint32_t begin;  // first block of the track, its pregap included
    uint32_t start;  // INDEX 01
    uint32_t length; // from INDEX 01 to the next track's first block, or to the disc's end
    std::vector<uint32_t> indexStarts; // block of INDEX 01, 02, ... in order
};

struct CueDisc {
    std::vector<CueRun> runs; // in block order, back to back from block 0
    std::vector<CueDiscTrack> tracks;
    uint32_t blocks = 0;
};

// The disc of a parsed sheet whose files are `fileSizes` bytes long (one per CueSheet::files).
// False with `error` set when a file is too short for its tracks or ends inside a sector.
bool cueLayout(const CueSheet& sheet, std::span<const uint64_t> fileSizes, CueDisc& disc,
               CueError& error);

// Where file `name` of the sheet at `sheetPath` lies: beside the sheet (cue_path.cpp). A sheet's
// folder separators are slashes and backslashes alike. A relative name that stays inside the
// sheet's folder lies there as named ("sub/cd.bin"); an absolute name, a network path, one on a
// drive ("C:\x\cd.bin", "C:cd.bin") or one that climbs out of the folder ("../cd.bin") is
// looked for by its last component beside the sheet, with `moved` set: such a path itself is
// never opened. False with `why` set for a name that is empty or names a folder, holds control
// characters or a stream name, names a device, or makes a path of `maxLength` characters or
// more. Pure: nothing on the disk is looked at.
bool cuePlaceFile(std::string_view sheetPath, std::string_view name, size_t maxLength,
                  std::string& path, bool& moved, std::string& why);

// The path of file `name` of the sheet at `sheetPath` as cuePlaceFile places it, then found
// on the disk: where that spelling names nothing, a component that matches exactly one entry
// of its folder without regard to case takes that entry's name, as a sheet made where names
// ignore case expects. False with `why` set as cuePlaceFile says, and for a moved name that is
// not beside the sheet. Folders are listed and names looked up; no file is opened.
bool cueResolvePath(std::string_view sheetPath, std::string_view name, size_t maxLength,
                    std::string& path, std::string& why);

// Whether two words of a sheet are the same, ASCII letters compared without regard to case (a
// command, a file type, a device name, a folder entry).
bool cueSameWithoutCase(std::string_view a, std::string_view b);
