// Any bytes as a datafile, loaded twice: in the pieces a file is read in, and in pieces of a few
// bytes (so every read and run boundary falls somewhere new). Both loads must agree on whether
// the bytes are a datafile and, when they are, on every game, rom, name, size and digest; the
// look-ups must then find each rom by its name and by its own sums. Under the address
// sanitizer, a load that holds more memory at once than a fixed multiple of the input's size and
// a constant is a failure: what lies between games is never held whole.
#include "cli/dat.h"
#include "tests/support/held_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
// What a load may hold at once: the index and a parsed run's document take some dozens of bytes
// for each byte of the input; the parser's first pages and the index's first blocks come on top.
constexpr size_t memoryPerInputByte = 64;
constexpr size_t memoryBeyondInput = 1u << 20;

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
    bool loaded = false, again = false;
    size_t readBytes = size > 0 ? 1 + data[0] % 13 : 1;
    int64_t held = peakMemoryOf([&] {
        loaded = datLoadBytes(bytes, size, "fuzz.dat", &whole);
        again = datLoadBytes(bytes, size, "fuzz.dat", &pieces, readBytes, 1 + size % 17);
    });
    check(held < 0 || uint64_t(held) <= memoryPerInputByte * uint64_t(size) + memoryBeyondInput);
    check(again == loaded);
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
