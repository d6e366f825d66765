#include "tests/support/dax_image.h"

#include <cstring>
#include <zlib.h>

namespace {
constexpr uint32_t frameBytes = 8192;

void put(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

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
        size_t have = plain.size() - at < frameBytes ? plain.size() - at : frameBytes;
        std::vector<uint8_t> bytes(plain.begin() + long(at), plain.begin() + long(at + have));
        bool last = frame + 1 == frames;
        if (inArea(layout, frame) || !last || layout.padLast)
            bytes.resize(frameBytes, 0);
        if (!inArea(layout, frame)) {
            uLongf size = compressBound(uLong(bytes.size()));
            std::vector<uint8_t> packed(size);
            compress2(packed.data(), &size, bytes.data(), uLong(bytes.size()), 9);
            packed.resize(size);
            bytes = packed;
        }
        stored.push_back(bytes);
    }
    std::vector<uint8_t> out;
    out.insert(out.end(), {'D', 'A', 'X', 0});
    put(out, uint32_t(plain.size()), 4);
    put(out, layout.version, 4);
    put(out, uint32_t(layout.areas.size()), 4);
    out.resize(32, 0);
    uint32_t position =
        32 + 6 * frames + (layout.version >= 1 ? 8 * uint32_t(layout.areas.size()) : 0);
    for (const std::vector<uint8_t>& bytes : stored) {
        put(out, position, 4);
        position += uint32_t(bytes.size());
    }
    for (const std::vector<uint8_t>& bytes : stored)
        put(out, uint32_t(bytes.size()), 2);
    if (layout.version >= 1)
        for (auto [first, count] : layout.areas) {
            put(out, first, 4);
            put(out, count, 4);
        }
    for (const std::vector<uint8_t>& bytes : stored)
        out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}
