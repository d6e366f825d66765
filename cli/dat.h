// Datafiles: Logiqx XML lists of games and the files (roms) each is made of, with their sizes
// and digests. The tool keeps only what matching needs (names, sizes, digests), read a piece of
// the file at a time, so a datafile of any size loads in memory of the order of that index.
#pragma once

#include "cli/digest.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// One <rom> of a <game>. Names are offsets into Datafile::names.
struct DatRom {
    uint32_t game; // index into Datafile::games
    uint32_t name;
    uint64_t size;
    uint32_t crc;
    uint8_t md5[16];
    uint8_t sha1[20];
    bool hasSize, hasCrc, hasMd5, hasSha1;
    // False when an attribute the match needs is not a number or a digest of the right
    // length, or the rom gives no digest: such a rom matches no file.
    bool matchable;
};

struct DatGame {
    uint32_t name;
    uint32_t firstRom; // the game's roms are roms[firstRom .. firstRom + romCount)
    uint32_t romCount;
};

// Games and roms grow in blocks (a deque), never copied whole as a vector grows, so loading
// needs little more memory than what is kept.
struct Datafile {
    std::string names; // every name, each ended by a NUL
    std::deque<DatGame> games;
    std::deque<DatRom> roms;
    // The look-ups: each matchable rom under the first digest it gives, as key << 32 | rom,
    // the key being the CRC or the digest's first four bytes; and every rom by name.
    std::vector<uint64_t> byCrc, byMd5, bySha1;
    std::vector<uint32_t> byName;
};

std::string_view datName(const Datafile& dat, uint32_t offset);

// Loads a datafile: a regular file (a FIFO, device or folder is refused without waiting on it)
// of UTF-8 or Latin-1 XML with a <datafile> root whose <game> or <machine> children hold <rom>
// elements; roms marked status="nodump" are left out. False, with the reason shown and kept
// for the JSON error object (toolLastFailure), when it cannot be read or is not such a file.
bool datLoad(const std::string& path, Datafile* dat);

// The same, from bytes in memory; `label` names them in messages. `readBytes` and `runBytes`
// (0: the defaults of a file, 4 MiB and 1 MiB) set how much is read at a time and how many
// bytes of games are parsed at once, so that a test can move every boundary.
bool datLoadBytes(const char* bytes, size_t size, const std::string& label, Datafile* dat,
                  size_t readBytes = 0, size_t runBytes = 0);

// Every rom whose size (when given) and every digest it gives are those of `sums`, in datafile
// order.
std::vector<uint32_t> datMatches(const Datafile& dat, const ImageSums& sums);

// Every rom named `name`, in datafile order.
std::vector<uint32_t> datRomsNamed(const Datafile& dat, std::string_view name);
