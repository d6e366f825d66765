/*
 * Finds the fixture images, reads them, and derives other disc image forms from their bytes.
 * Inside a test, a top-level fixture is first copied to a folder named after that test, and the
 * byte readers go through the same path lookup. Raw forms are built sector by sector from the
 * plain ISO. Reading a stored block back and splitting an image into parts both work from the
 * geometry's block size and offset, so they must be given the geometry the image was made with.
 */
#include "tests/support/iso_fixtures.h"

#include "tests/support/helpers.h"
#include "tests/support/scratch.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

#ifndef SPINDLE_FIXTURE_DIR
#error "SPINDLE_FIXTURE_DIR names the folder that tools/make-fixtures.sh writes"
#endif

namespace {
constexpr uint32_t isoBlock = 2048;
constexpr size_t rawSize = 2352;

// The user data of block `lsn`, zero past the end of the ISO.
void copyUserData(const std::vector<uint8_t>& iso, uint32_t lsn, uint8_t* out) {
    // The block is zeroed first, so a partial last block keeps zeros behind the bytes that the ISO
    // still has.
    size_t from = size_t(lsn) * isoBlock;
    std::memset(out, 0, isoBlock);
    if (from < iso.size())
        std::memcpy(out, iso.data() + from, std::min<size_t>(isoBlock, iso.size() - from));
}

void append(std::vector<uint8_t>& out, const uint8_t* bytes, size_t size) {
    out.insert(out.end(), bytes, bytes + size);
}
} // namespace

std::filesystem::path isoFixturePath(const std::string& name) {
    std::filesystem::path shared = nativePath(std::string(SPINDLE_FIXTURE_DIR) + "/" + name);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no name to file a copy under, and a missing file is left for
    // the caller to run into.
    if (!test || name.find('/') != std::string::npos || !std::filesystem::is_regular_file(shared))
        return shared;
    // The copies lie beside the test's scratch folder, which some tests list, and are made
    // again for each test.
    static std::string copiesOf;
    std::string testName = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterized tests have slashes in their names, which would otherwise become subfolders.
    for (char& c : testName)
        if (c == '/')
            c = '_';
    std::filesystem::path copies =
        nativePath(std::string(SPINDLE_SCRATCH_DIR) + "/" + testName + ".fixtures");
    // The first request of a test clears copies left under its name by an earlier run. Later
    // requests in the same test keep the folder, so a copy the test has changed or holds open is
    // not replaced.
    if (copiesOf != testName) {
        std::error_code ignored;
        std::filesystem::remove_all(copies, ignored);
        copiesOf = testName;
    }
    std::filesystem::create_directories(copies);
    std::filesystem::path copy = copies / name;
    if (!std::filesystem::exists(copy))
        std::filesystem::copy_file(shared, copy);
    return copy;
}

namespace {
// Read whole, in one call: the fixtures are read by many tests.
std::vector<uint8_t> readFixture(const std::string& name) {
    std::filesystem::path path = isoFixturePath(name);
    std::vector<uint8_t> bytes(std::filesystem::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // A read shorter than the file size sets the stream's fail state, so a partial fixture is
    // never returned.
    if (!in)
        throw std::runtime_error("cannot read fixture " + path.string());
    return bytes;
}
} // namespace

std::vector<uint8_t> cdIsoBytes() {
    return readFixture("cd.iso");
}

std::vector<uint8_t> dvdIsoBytes() {
    return readFixture("dvd.iso");
}

std::vector<uint8_t> isoRawSector(const std::vector<uint8_t>& iso, uint32_t lsn, int mode) {
    std::vector<uint8_t> sector(rawSize, 0);
    std::memset(sector.data() + 1, 0xFF, 10); // sync: 00, ten FF, 00
    // Disc addresses run 150 frames (2 seconds) ahead of the block number, at 75 frames a second
    // and 4500 a minute. Block 16 gives 166, so the header holds 00 02 16 in BCD.
    uint32_t frames = lsn + 150;
    sector[12] = bcd(frames / 4500);
    sector[13] = bcd(frames / 75 % 60);
    sector[14] = bcd(frames % 75);
    sector[15] = uint8_t(mode);
    if (mode == 2) {
        // Form 1 data sub-header, written twice: file 0, channel 0, submode 08, coding 0.
        const uint8_t subHeader[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
        std::memcpy(sector.data() + 16, subHeader, sizeof subHeader);
        copyUserData(iso, lsn, sector.data() + 24);
    } else {
        copyUserData(iso, lsn, sector.data() + 16);
    }
    return sector;
}

std::vector<uint8_t> isoInGeometry(const std::vector<uint8_t>& iso, size_t row) {
    if (row >= std::size(isoProbeGeometries))
        throw std::out_of_range("probe row");
    const IsoGeometry& g = isoProbeGeometries[row];
    // Rounded up: in the raw forms a partial last block becomes a whole sector, while the
    // 2048-byte form below keeps the ISO's length.
    uint32_t blocks = uint32_t((iso.size() + isoBlock - 1) / isoBlock);
    std::vector<uint8_t> out;
    if (g.offset > 0)
        out.assign(size_t(g.offset), 0xEE);
    if (g.blocksize == isoBlock) {
        size_t skip = g.offset < 0 ? size_t(-g.offset) : 0;
        append(out, iso.data() + skip, iso.size() - skip);
        return out;
    }
    // With offset -8 a reader finds user data at 24 - 8 = 16, which is where a mode 1 sector has
    // it; mode 2 has it at 24.
    int mode = g.offset < 0 ? 1 : 2;
    out.reserve(out.size() + size_t(blocks) * g.blocksize);
    for (uint32_t lsn = 0; lsn < blocks; ++lsn) {
        std::vector<uint8_t> sector = isoRawSector(iso, lsn, mode);
        if (g.blocksize == 2336) {
            append(out, sector.data() + 16, 2336);
            continue;
        }
        append(out, sector.data(), rawSize);
        if (g.blocksize == 2448)
            for (int i = 0; i < 96; ++i)
                out.push_back(uint8_t(lsn + i));
    }
    return out;
}

std::vector<uint8_t> isoStoredBlock(const std::vector<uint8_t>& image, const IsoGeometry& geometry,
                                    uint32_t lsn) {
    std::vector<uint8_t> block(geometry.blocksize, 0);
    // Signed 64-bit, as the start can lie before the file. For block 0 at offset -8 the first 8
    // bytes stay zero and byte 8 is the image's byte 0.
    int64_t start = int64_t(lsn) * geometry.blocksize + geometry.offset;
    for (uint32_t i = 0; i < geometry.blocksize; ++i) {
        int64_t at = start + i;
        if (at >= 0 && at < int64_t(image.size()))
            block[i] = image[size_t(at)];
    }
    return block;
}

std::vector<std::filesystem::path> writeIsoParts(const std::filesystem::path& firstPart,
                                                 const std::vector<uint8_t>& image,
                                                 const IsoGeometry& geometry,
                                                 const std::vector<uint32_t>& blocksPerPart) {
    std::string name = firstPart.string();
    if (name.size() < 3 || name.compare(name.size() - 3, 3, "I00") != 0)
        throw std::invalid_argument("a first part's name ends in I00");
    // Only a positive offset stands for bytes that are really in the file, so a negative one
    // copies nothing in front of the parts.
    size_t lead = geometry.offset > 0 ? size_t(geometry.offset) : 0;
    size_t at = lead;
    std::vector<std::filesystem::path> written;
    for (size_t i = 0; i < blocksPerPart.size(); ++i) {
        bool last = i + 1 == blocksPerPart.size();
        // The last part takes what is left, whatever its count says. With a lead of 307200 and a
        // first part of 10 blocks of 2048, the second part's data starts at 327680.
        size_t size = last ? image.size() - std::min(at, image.size())
                           : size_t(blocksPerPart[i]) * geometry.blocksize;
        size_t end = std::min(at + size, image.size());
        std::vector<uint8_t> part(image.begin(), image.begin() + long(lead));
        // When earlier parts have used up the image, a part is still written with the leading
        // bytes alone.
        if (at < end)
            part.insert(part.end(), image.begin() + long(at), image.begin() + long(end));
        // One character holds the part number, so it stays a digit for at most ten parts.
        name.back() = char('0' + i);
        writeFileBytes(name, part);
        written.push_back(name);
        at = end;
    }
    return written;
}
