// Helpers of the image library's tests: records released on scope exit, captured console
// lines, file operations that fail on purpose (tests/support/faulty_files.h), paths of a chosen
// length.
#pragma once

#include "platform/file.h"
#include "spindle/image/forms.h"
#include "spindle/image/image.h"
#include "spindle/image/testing.h"
#include "tests/support/faulty_files.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Little-endian fields of the files the tests lay out.
inline uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t readLe16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline void writeLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

using Image = IsoImageHandle;

// Where the form's index places unit `unit`: {position, size}; {0, 0} when it places none.
inline std::pair<uint64_t, uint32_t> unitSpanOf(const Image& image, uint32_t unit) {
    uint64_t position = 0;
    uint32_t size = 0;
    if (isoUnitSpan(image.get(), unit, &position, &size) != IsoUnitFault::None)
        return {0, 0};
    return {position, size};
}

// What the form's state of an image says (IsoFormFacts).
inline IsoFormFacts factsOf(const Image& image) {
    return isoFormFacts(image.get());
}

// What a call printed on standard output.
struct Console {
    Console() { ::testing::internal::CaptureStdout(); }
    std::string text() {
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

inline Image openImage(const std::filesystem::path& path, std::string* log = nullptr) {
    Console console;
    Image image(isoOpen(path.string().c_str()));
    std::string text = console.text();
    if (log)
        *log = text;
    return image;
}

// The raw-sector buffer of one read, with room past the largest block so tests can see that
// nothing beyond it is touched.
struct Sector {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(ISO_RAW_BUFFER_SIZE + 64, 0xA5);
    uint8_t* data() { return bytes.data(); }
    uint8_t operator[](size_t i) const { return bytes[i]; }
    std::vector<uint8_t> range(size_t from, size_t size) const {
        return {bytes.begin() + long(from), bytes.begin() + long(from + size)};
    }
};

// A path in `dir` of exactly `length` characters whose file name is x characters followed by
// `suffix`.
inline std::string pathOfLength(const std::filesystem::path& dir, const std::string& suffix,
                                size_t length) {
    std::string head = (dir / "").string();
    size_t fill = length - head.size() - suffix.size();
    return head + std::string(fill, 'x') + suffix;
}

// Writes `bytes` at `position` of an existing file, which grows (sparsely) as needed.
inline void writeFileAt(const std::filesystem::path& path, uint64_t position,
                        const std::vector<uint8_t>& bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff(position));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// Copies the plain image at `source` into a new container at `target` through the library's
// writer (`flags` IMGF_Z2 or IMGF_BZ2), as a compression does: all its blocks, or only the
// first `stopAfter` (a stopped compression); with `failWrite` the n-th write from the first
// store moves only 5 bytes (a full disk). Returns how the copy ended.
inline IsoCopyResult writeContainerCopy(const std::filesystem::path& source,
                                        const std::filesystem::path& target, uint32_t flags,
                                        uint32_t stopAfter = UINT32_MAX, int failWrite = 0) {
    Image from = openImage(source);
    EXPECT_TRUE(from) << source;
    if (!from)
        return IsoCopyResult::ReadFailed;
    Console console;
    Image to(isoCreate(target.string().c_str(), flags));
    EXPECT_TRUE(to) << target;
    if (!to || isoSetGeometry(to.get(), from->blockofs, from->blocksize, from->blocks) != 0)
        return IsoCopyResult::StoreFailed;
    IsoCopyHook hook{nullptr,
                     [](void* context, uint32_t done, uint32_t) {
                         return done >= *static_cast<uint32_t*>(context);
                     },
                     &stopAfter};
    FaultyFiles faults;
    faults.failWrite = failWrite;
    faults.shortCount = 5;
    IsoCopyResult result = isoCopyBlocks(from.get(), to.get(), &hook, nullptr);
    if (result == IsoCopyResult::Done && isoFinish(to.get()) != 0)
        result = IsoCopyResult::StoreFailed;
    console.text();
    return result;
}
