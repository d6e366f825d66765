// Z V1 images for the tests: the system reads this container but never writes it, so the tests
// make their own, block by block with zlib.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// One entry of a Z V1 table: where a block's zlib stream starts in the image file and how long
// it is (written as 16 bits).
struct ZV1Entry {
    uint32_t position;
    uint32_t size;
};

// The table file's bytes: 6 a block, a little-endian 32-bit position and 16-bit size.
std::vector<uint8_t> zv1TableBytes(const std::vector<ZV1Entry>& entries);

// A Z V1 pair of the 2048-byte ISO `iso`: `prefix`, then each mode 2 raw sector (2352 bytes)
// compressed on its own in block order, in `path`; the table beside it in `path` + ".table".
void writeZV1(const std::filesystem::path& path, const std::vector<uint8_t>& iso,
              const std::vector<uint8_t>& prefix = {});
