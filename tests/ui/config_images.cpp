#include "tests/ui/config_images.h"

#include "spindle/image/image.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

std::vector<uint8_t> cdIsoOfBlocks(uint32_t blocks) {
    std::vector<uint8_t> iso = cdIsoBytes();
    iso.resize(size_t(blocks) * 2048, 0);
    return iso;
}

ImageBlocks readImageBlocks(const std::filesystem::path& path) {
    ImageBlocks out;
    IsoImage* image = isoOpen(path.string().c_str());
    if (!image)
        return out;
    out.opened = true;
    out.flags = image->flags;
    out.blockofs = image->blockofs;
    out.blocksize = image->blocksize;
    out.blocks = image->blocks;
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    for (uint32_t lsn = 0; lsn < image->blocks; ++lsn) {
        // Cleared for each block so that bytes a read leaves untouched show up as zeros, not as
        // the block before.
        std::fill(buffer.begin(), buffer.end(), 0);
        if (isoReadBlock(image, lsn, buffer.data()) != 0) {
            ADD_FAILURE() << path << ": block " << lsn << " does not read";
            // The blocks read so far are kept, so raw can end up shorter than blocks.
            break;
        }
        out.raw.emplace_back(buffer.begin(), buffer.begin() + image->blockofs + image->blocksize);
    }
    isoRelease(image);
    return out;
}

void writeContainer(const std::filesystem::path& source, const std::filesystem::path& target,
                    uint32_t flag) {
    IsoImage* from = isoOpen(source.string().c_str());
    ASSERT_NE(from, nullptr) << source;
    IsoImage* to = isoCreate(target.string().c_str(), flag);
    ASSERT_NE(to, nullptr) << target;
    // The geometry is set before the first block is stored.
    ASSERT_EQ(isoSetGeometry(to, from->blockofs, from->blocksize, from->blocks), 0);
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    for (uint32_t lsn = 0; lsn < from->blocks; ++lsn) {
        ASSERT_EQ(isoReadBlock(from, lsn, buffer.data()), 0);
        ASSERT_EQ(isoStoreBlock(to, lsn, buffer.data()), 0);
    }
    isoRelease(from);
    isoRelease(to);
}

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order; sorting lets tests compare with literal lists.
    std::sort(names.begin(), names.end());
    return names;
}
