// CSO images that claim far more blocks than they hold, for the tests of what loaders allocate.
#pragma once

#include <cstdint>
#include <filesystem>

// Rewrites the CSO at `path` (2048-byte blocks, index shift 0, as the library writes a small
// image) to claim `claimed` blocks: the header's total size says so, the index grows to them
// and the image's own entries and blocks move past it, so that the file is consistent and the
// index beyond the real entries is a hole of zeros. The file then ends with its last block.
void csoClaimBlocks(const std::filesystem::path& path, uint64_t claimed);
