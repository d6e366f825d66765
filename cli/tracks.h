// The files of a disc with a track list as a dump set holds them: the .bin of each track (or
// each file a cue sheet names) and the cue sheet. A cue sheet's set is its own files; a CHD's is
// the set a decompression writes: "NAME (Track N).bin" per track, each the track's sectors as a
// .bin holds them, and the sheet that names them.
#pragma once

#include "cli/digest.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct IsoImage;

struct TrackFile {
    std::string name;   // as the set names it: "disc (Track 1).bin", "disc.cue"
    std::string path;   // the file that holds it; empty for a file made from the image
    uint32_t first = 0; // made .bin: the blocks of the image whose track sectors it holds
    uint32_t count = 0;
    bool sheet = false;
    std::string text;   // a made sheet's bytes
    std::string copyOf; // a copied file: the file whose bytes it holds
};

struct TrackSet {
    std::vector<TrackFile> files; // the .bin files in the sheet's order, the sheet last
    // The first file whose name asked for holds what a sheet cannot name (sheetFileName): that
    // name and the one the set gives it instead; both empty when no name was changed.
    std::string renamedFrom, renamedTo;
};

// `name` as a sheet beside its files can name it: each byte a sheet's reader refuses or takes as
// a separator (a control character, '"', '/', '\', ':') replaced by '_', and a '_' put before a
// name a sheet cannot take as it is (a device's, one of dots and blanks). `name` itself where it
// is such a name already.
std::string sheetFileName(const std::string& name);

// Whether the image stands for a set of track files: it has a track list, or it is a CD CHD of
// one raw or audio track (isoSoleTrack), whose set is a sheet and that track's .bin.
bool hasTrackFiles(const IsoImage* image);

// The set of `image`, opened from `path`. For a made set, `stem` names its files ("NAME" of
// "NAME (Track 1).bin" and "NAME.cue"); empty: the image's file name without its form's suffix.
// False, with the reason shown, for a cue sheet that no longer reads as it did. With `oneFile`, a
// made set is "NAME.bin" holding every track's file back to back and the sheet that names it, its
// lines ended by a line feed alone, as single-file extractions write them.
bool trackSetOf(IsoImage* image, const std::string& path, const std::string& stem, TrackSet* set,
                bool oneFile = false);

// The same disc split one file per track, for a cue sheet whose files hold several tracks each
// (the usual layout of older dumps): the set a decompression of its CHD writes, "NAME (Track
// N).bin" per track and the sheet "NAME.cue" that names them, NAME being the sheet's own name
// without ".cue". Empty for a sheet of one file per track, whose own files are that set, and for
// any other image. False, with the reason shown, for a sheet that no longer reads as it did or a
// block that does not read.
bool splitSetOf(IsoImage* image, const std::string& path, TrackSet* split);

// A copy of the set of the cue sheet at `path` whose sheet is named `stem` + ".cue": each file
// the sheet names, byte for byte, its name beginning with `stem` in place of the sheet's own
// stem where it began with that, and the sheet's own bytes with only the names of its FILE lines
// changed to those. False, with the reason shown, for a sheet that does not read, and for new
// names that collide or that a sheet cannot hold.
bool sheetCopyOf(const std::string& path, const std::string& stem, TrackSet* set);

// The paths of the files the cue sheet at `path` names; none for a sheet that does not read.
std::vector<std::string> sheetFilePaths(const std::string& path);

// The sheet `text` with the name of each FILE line that `names` holds replaced by its value, every
// other byte kept. False for a sheet that does not read.
bool sheetWithFileNames(const std::string& text, const std::map<std::string, std::string>& names,
                        std::string* out);

// The file name of track `number` of a set of `tracks` tracks, as dump sets name them: "NAME.bin"
// for a single track, else "NAME (Track N).bin", two digits from 10 tracks on.
std::string trackFileName(const std::string& stem, unsigned number, size_t tracks);

// The sums of each file of the set, in its order, its made files read on `jobs` threads (as
// trackFileBytes). False, with the reason shown, when a file or block does not read, the
// digests fail or a stop is requested.
bool hashTrackSet(IsoImage* image, const TrackSet& set, std::vector<ImageSums>* sums,
                  unsigned jobs = 1);

// The sums of a file's own bytes, read as a stream from its start; with `report`, a failure is
// shown.
bool hashFileBytes(const std::string& path, ImageSums* sums, bool report);

// The bytes of a made or copied file of the set, given in pieces of at most a megabyte to `sink`,
// which returns false to stop. False when a block does not read (shown), a stop is requested or the
// sink stops. A made file's blocks are read on `jobs` threads, each with the image opened again
// (shared reads), the pieces handed on in order on the calling thread.
using TrackBytesSink = bool (*)(void* context, const uint8_t* data, size_t size);
bool trackFileBytes(IsoImage* image, const TrackFile& file, TrackBytesSink sink, void* context,
                    unsigned jobs = 1);
