/*
 * Loads a whole CSO into memory, checks it, then writes it back over itself as a new header and
 * index, a gap, and the old block data unchanged. Index entries are byte positions, so moving the
 * data means adding the same shift to each of them. The checks come before the file is truncated,
 * so a refused claim leaves it as it was.
 */
#include "tests/support/cso_claim.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}
} // namespace

void csoClaimBlocks(const std::filesystem::path& path, uint64_t claimed) {
    std::vector<uint8_t> old;
    {
        // The inner scope closes the reader before the same path is opened for truncation.
        std::ifstream in(path, std::ios::binary);
        old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (old.size() < 28 || le32(old, 16) != 2048 || old[21] != 0)
        throw std::runtime_error("csoClaimBlocks: not a CSO of 2048-byte blocks, shift 0");
    uint64_t total = uint64_t(le32(old, 8)) | uint64_t(le32(old, 12)) << 32;
    uint64_t blocks = total / 2048;
    uint32_t oldStart = le32(old, 24) & 0x7FFFFFFFu;
    // The index has one entry more than there are blocks. With 2 real blocks and data at 36, a
    // claim of 10 gives 24 + 4 * 11 = 68, so entry 36 becomes 68.
    uint64_t newStart = 24 + 4 * (claimed + 1);
    if (blocks > claimed || newStart + (old.size() - oldStart) > 0x7FFFFFFFu)
        throw std::runtime_error("csoClaimBlocks: the claim does not fit the index");
    std::vector<uint8_t> head(24 + 4 * (blocks + 1));
    std::copy_n(old.begin(), 24, head.begin());
    uint64_t claimedBytes = claimed * 2048;
    put32(head, 8, uint32_t(claimedBytes));
    put32(head, 12, uint32_t(claimedBytes >> 32));
    for (uint64_t n = 0; n <= blocks; ++n) {
        // Bit 31 is no part of the position: it is masked off before the shift and put back after.
        uint32_t entry = le32(old, 24 + 4 * n);
        uint32_t moved = uint32_t((entry & 0x7FFFFFFFu) - oldStart + newStart);
        put32(head, 24 + 4 * n, moved | (entry & 0x80000000u));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    out.seekp(std::streamoff(newStart));
    out.write(reinterpret_cast<const char*>(old.data() + oldStart),
              std::streamsize(old.size() - oldStart));
    if (!out)
        throw std::runtime_error("csoClaimBlocks: the write failed");
}
