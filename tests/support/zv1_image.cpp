/*
 * Makes a compressed image and its table from a plain ISO, each sector being turned into a raw one
 * and packed as a zlib stream of its own.
 */
#include "tests/support/zv1_image.h"

#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <zlib.h>

std::vector<uint8_t> zv1TableBytes(const std::vector<ZV1Entry>& entries) {
    std::vector<uint8_t> table;
    for (const ZV1Entry& e : entries) {
        for (int i = 0; i < 4; ++i)
            table.push_back(uint8_t(e.position >> (8 * i)));
        table.push_back(uint8_t(e.size));
        table.push_back(uint8_t(e.size >> 8));
    }
    return table;
}

void writeZV1(const std::filesystem::path& path, const std::vector<uint8_t>& iso,
              const std::vector<uint8_t>& prefix) {
    std::vector<uint8_t> data = prefix;
    std::vector<ZV1Entry> entries;
    for (uint32_t lsn = 0; lsn < iso.size() / 2048; ++lsn) {
        std::vector<uint8_t> sector = isoRawSector(iso, lsn, 2);
        // compressBound gives the worst case; compress then puts the real length into size.
        uLongf size = compressBound(uLong(sector.size()));
        std::vector<uint8_t> packed(size);
        ASSERT_EQ(compress(packed.data(), &size, sector.data(), uLong(sector.size())), Z_OK);
        // Taken before the append, so the first position equals the prefix length, 0 without one.
        entries.push_back({uint32_t(data.size()), uint32_t(size)});
        data.insert(data.end(), packed.begin(), packed.begin() + long(size));
    }
    writeFileBytes(path, data);
    writeFileBytes(path.string() + ".table", zv1TableBytes(entries));
}
