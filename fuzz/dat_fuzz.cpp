// Any bytes as a datafile, loaded twice: in the pieces a file is read in, and in pieces of a few
// bytes (so every read and run boundary falls somewhere new). Both loads must agree on whether
// the bytes are a datafile and, when they are, on every game, rom, name, size and digest; the
// look-ups must then find each rom by its name and by its own sums.
#include "cli/dat.h"

#include <cstdlib>
#include <cstring>

namespace {
bool sameRom(const DatRom& a, const DatRom& b) {
    return a.game == b.game && a.name == b.name && a.size == b.size && a.crc == b.crc &&
           std::memcmp(a.md5, b.md5, 16) == 0 && std::memcmp(a.sha1, b.sha1, 20) == 0 &&
           a.hasSize == b.hasSize && a.hasCrc == b.hasCrc && a.hasMd5 == b.hasMd5 &&
           a.hasSha1 == b.hasSha1 && a.matchable == b.matchable;
}

void check(bool holds) {
    if (!holds)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    Datafile whole, pieces;
    bool loaded = datLoadBytes(bytes, size, "fuzz.dat", &whole);
    size_t readBytes = size > 0 ? 1 + data[0] % 13 : 1;
    check(datLoadBytes(bytes, size, "fuzz.dat", &pieces, readBytes, 1 + size % 17) == loaded);
    if (!loaded)
        return 0;
    check(whole.names == pieces.names && whole.games.size() == pieces.games.size() &&
          whole.roms.size() == pieces.roms.size());
    for (size_t i = 0; i < whole.games.size(); ++i)
        check(whole.games[i].name == pieces.games[i].name &&
              whole.games[i].firstRom == pieces.games[i].firstRom &&
              whole.games[i].romCount == pieces.games[i].romCount);
    for (size_t i = 0; i < whole.roms.size(); ++i) {
        const DatRom& rom = whole.roms[i];
        check(sameRom(rom, pieces.roms[i]) && rom.game < whole.games.size() &&
              rom.name < whole.names.size());
        bool named = false;
        for (uint32_t found : datRomsNamed(whole, datName(whole, rom.name)))
            named = named || found == i;
        check(named);
        if (!rom.matchable || !rom.hasCrc || !rom.hasMd5 || !rom.hasSha1)
            continue;
        ImageSums sums;
        sums.size = rom.hasSize ? rom.size : 0;
        sums.crc = rom.crc;
        std::memcpy(sums.md5, rom.md5, 16);
        std::memcpy(sums.sha1, rom.sha1, 20);
        bool matched = false;
        for (uint32_t found : datMatches(whole, sums))
            matched = matched || found == i;
        check(matched);
    }
    return 0;
}
