/*
 * Builds a DAX file in memory in two passes. The first cuts the plain bytes into 8192-byte frames
 * and packs each one, or keeps it raw when an area covers it. The second can then lay out the
 * tables, since a frame's position depends on the stored sizes of those before it, and the frame
 * data follows in the same order.
 */
#include "tests/support/dax_image.h"

#include <cstring>
#include <zlib.h>

namespace {
constexpr uint32_t frameBytes = 8192;

// `bytes` little-endian bytes of `value` at `at` of `out`, which holds them.
void put(std::vector<uint8_t>& out, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// Comparing the difference with the count avoids the sum first + count, which could overflow. The
// area {2, 3} covers frames 2, 3 and 4.
bool inArea(const DaxLayout& layout, uint32_t frame) {
    for (auto [first, count] : layout.areas)
        if (frame >= first && frame - first < count)
            return true;
    return false;
}
} // namespace

std::vector<uint8_t> daxImageBytes(const std::vector<uint8_t>& plain, const DaxLayout& layout) {
    uint32_t frames = uint32_t((plain.size() + frameBytes - 1) / frameBytes);
    std::vector<std::vector<uint8_t>> stored;
    for (uint32_t frame = 0; frame < frames; ++frame) {
        size_t at = size_t(frame) * frameBytes;
        // A plain size of 10240 makes 2 frames, the last with 2048 bytes of its own.
        size_t have = plain.size() - at < frameBytes ? plain.size() - at : frameBytes;
        std::vector<uint8_t> bytes(plain.begin() + long(at), plain.begin() + long(at + have));
        bool last = frame + 1 == frames;
        if (inArea(layout, frame) || !last || layout.padLast)
            bytes.resize(frameBytes, 0);
        if (!inArea(layout, frame)) {
            // compress2 reads the buffer's room from `size` and leaves the packed length there,
            // hence the second resize.
            uLongf size = compressBound(uLong(bytes.size()));
            std::vector<uint8_t> packed(size);
            compress2(packed.data(), &size, bytes.data(), uLong(bytes.size()), 9);
            packed.resize(size);
            bytes = packed;
        }
        stored.push_back(bytes);
    }
    uint32_t areas = layout.version >= 1 ? uint32_t(layout.areas.size()) : 0;
    // Frame data starts behind the 32-byte header, 4 bytes of position and 2 of size per frame,
    // and 8 per area: 3 frames and 1 area give 32 + 18 + 8 = 58.
    uint32_t position = 32 + 6 * frames + 8 * areas;
    std::vector<uint8_t> out(position, 0);
    std::memcpy(out.data(), "DAX", 4);
    put(out, 4, uint32_t(plain.size()), 4);
    put(out, 8, layout.version, 4);
    put(out, 12, uint32_t(layout.areas.size()), 4);
    for (uint32_t frame = 0; frame < frames; ++frame) {
        put(out, 32 + 4 * size_t(frame), position, 4);
        put(out, 32 + 4 * size_t(frames) + 2 * frame, uint32_t(stored[frame].size()), 2);
        position += uint32_t(stored[frame].size());
    }
    for (uint32_t area = 0; area < areas; ++area) {
        put(out, 32 + 6 * size_t(frames) + 8 * area, layout.areas[area].first, 4);
        put(out, 32 + 6 * size_t(frames) + 8 * area + 4, layout.areas[area].second, 4);
    }
    for (const std::vector<uint8_t>& bytes : stored)
        out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}
