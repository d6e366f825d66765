// Shared by the fuzz targets: the input becomes image, table or part files in a folder of this
// process's own, the image is opened with isoOpen, some of its blocks are read with
// isoReadBlock, and the record is released.
#pragma once

#include "spindle/image/forms.h"
#include "spindle/image/image.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

// Each target's entry point, which libFuzzer (or the corpus replay) calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

inline uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t readLe16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

inline const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("spindle-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        // The library's console lines would drown the fuzzer's own.
        isoSetLog([](void*, const char*, size_t) {}, nullptr);
        return d;
    }();
    return dir;
}

inline std::string pathOf(const char* name) {
    return (folder() / name).string();
}

inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return;
    if (size)
        std::fwrite(data, 1, size, file);
    std::fclose(file);
}

inline void removeFile(const std::string& path) {
    std::remove(path.c_str());
}

// The input in two: its first 4 bytes (little-endian) say how many of the rest go first.
struct Split {
    const uint8_t* first = nullptr;
    size_t firstSize = 0;
    const uint8_t* second = nullptr;
    size_t secondSize = 0;
};

inline Split split(const uint8_t* data, size_t size) {
    Split s;
    if (size < 4) {
        s.first = data;
        s.firstSize = size;
        return s;
    }
    size_t rest = size - 4;
    size_t n = readLe32(data) % (rest + 1);
    s.first = data + 4;
    s.firstSize = n;
    s.second = data + 4 + n;
    s.secondSize = rest - n;
    return s;
}

// `magic` followed by `size` bytes.
inline std::vector<uint8_t> withMagic(const char* magic, const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(magic, magic + 4);
    bytes.insert(bytes.end(), data, data + size);
    return bytes;
}

// Opens `path` and reads the first blocks, the last ones and a few the input picks, each into a
// buffer of exactly the block's size, so that a write past it is caught. With `reads`, what
// each read gave (its result, then its bytes) is appended to it.
inline void openAndRead(const std::string& path, const uint8_t* data, size_t size,
                        std::vector<uint8_t>* reads = nullptr) {
    IsoImage* image = isoOpen(path.c_str());
    if (!image)
        return;
    // As tight as the image's geometry, so that a read past it shows; an image with a track
    // list lays out whole raw sectors.
    std::vector<uint8_t> buffer(size_t(image->blockofs) + image->blocksize);
    if (buffer.size() < 16)
        buffer.resize(16); // the CD sector header goes at bytes 12 to 15
    if (!isoTracks(image).empty() && buffer.size() < 2352)
        buffer.resize(2352);
    auto read = [&](uint32_t lsn) {
        int result = isoReadBlock(image, lsn, buffer.data());
        if (!reads)
            return;
        reads->push_back(uint8_t(result));
        if (result == 0)
            reads->insert(reads->end(), buffer.begin(), buffer.end());
    };
    uint32_t blocks = image->blocks;
    uint32_t first = blocks < 48 ? blocks + 1 : 48;
    for (uint32_t lsn = 0; lsn < first; ++lsn)
        read(lsn);
    uint32_t picked[] = {blocks - 1, blocks, blocks + 1, 0, 0, 0};
    for (size_t i = 0; i < 3 && 4 * i + 4 <= size; ++i)
        picked[3 + i] = uint32_t(readLe32(data + size - 4 * i - 4) % (uint64_t(blocks) + 1));
    for (uint32_t lsn : picked)
        read(lsn);
    isoRelease(image);
}

// `bytes` with `hole` zeros put in after the first `at` (at most all of them): written out
// whole at `dense`, and with the zeros left as a hole of a sparse file at `sparse`.
inline void writeDenseAndSparse(const std::string& dense, const std::string& sparse,
                                const uint8_t* bytes, size_t size, size_t at, size_t hole) {
    at = at < size ? at : size;
    std::vector<uint8_t> whole(bytes, bytes + at);
    whole.resize(at + hole, 0);
    whole.insert(whole.end(), bytes + at, bytes + size);
    writeFile(dense, whole.data(), whole.size());
    writeFile(sparse, bytes, at);
    std::error_code error;
    std::filesystem::resize_file(sparse, at + hole, error);
    if (at < size) {
        std::FILE* file = std::fopen(sparse.c_str(), "r+b");
        if (!file)
            return;
        if (std::fseek(file, long(at + hole), SEEK_SET) == 0)
            std::fwrite(bytes + at, 1, size - at, file);
        std::fclose(file);
    }
}

// A hole in an index reads as the zeros it holds: the image whose files are sparse gives every
// block the one without holes gives, byte for byte.
inline void compareSparse(const std::string& dense, const std::string& sparse, const uint8_t* data,
                          size_t size) {
    std::vector<uint8_t> fromDense, fromSparse;
    openAndRead(dense, data, size, &fromDense);
    openAndRead(sparse, data, size, &fromSparse);
    if (fromDense != fromSparse)
        __builtin_trap();
}

// Where the fuzz targets of indexed forms put a hole of 64 KiB: after the first 4 KiB of the
// index's file, or the bytes the input picks.
constexpr size_t sparseHole = 65536;
inline size_t holeAt(const uint8_t* data, size_t size) {
    return size >= 8 ? size_t(readLe16(data + size - 8)) : 4096;
}

} // namespace fuzz
