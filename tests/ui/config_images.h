// Images for the conversion tests: sources in every container the jobs read, made through the
// image library (Z V1, which the library never writes, by tests/support/zv1_image.h), and every
// block of an image as the library reads it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// cd.iso cut or padded with zero blocks to `blocks` blocks of 2048 bytes.
std::vector<uint8_t> cdIsoOfBlocks(uint32_t blocks);

// What isoOpen found in an image and the raw-sector bytes of each block (bytes 0 to
// blockofs + blocksize of the buffer isoReadBlock fills).
struct ImageBlocks {
    bool opened = false;
    uint32_t flags = 0;
    uint32_t blockofs = 0;
    uint32_t blocksize = 0;
    uint32_t blocks = 0;
    std::vector<std::vector<uint8_t>> raw;
};
ImageBlocks readImageBlocks(const std::filesystem::path& path);

// Copies the image `source` into a new container `target` of kind `flag` (IMGF_Z2, IMGF_BZ2 or
// IMGF_DUMP) through the library.
void writeContainer(const std::filesystem::path& source, const std::filesystem::path& target,
                    uint32_t flag);
// Every file in `folder` by name.
std::vector<std::string> folderNames(const std::filesystem::path& folder);
