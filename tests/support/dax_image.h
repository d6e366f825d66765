// DAX images for the tests, laid out as maxcso writes them: the system reads this form but never
// writes it, so the tests make their own, frame by frame with zlib.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct DaxLayout {
    uint32_t version = 0;
    // Version 1: the areas stored whole, each its first frame and its count of frames.
    std::vector<std::pair<uint32_t, uint32_t>> areas;
    // The last frame's stream made of a whole frame, zeros after the image's bytes (as maxcso
    // writes it), else of the image's bytes alone.
    bool padLast = true;
};

// The DAX file of `plain` (its size a multiple of 2048 bytes).
std::vector<uint8_t> daxImageBytes(const std::vector<uint8_t>& plain, const DaxLayout& layout = {});
