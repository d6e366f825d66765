// Disc image fixtures for the tests of the image library, the drive and the conversion jobs.
//
// Two ISO 9660 images are made at build time, natively, by tools/make-fixtures.sh: the CMake
// target `iso_fixtures` (tests/image/CMakeLists.txt) writes them into <build>/fixtures, and
// test_support, so every test program, is built after it. The folder reaches this code as the
// compile definition SPINDLE_FIXTURE_DIR. Making them at build time lets the Windows test
// programs use them too: under Wine a test cannot start genisoimage or xorriso.
//
//   cd.iso   genisoimage; root directory exactly 2048 bytes long (opens as a CD image)
//   dvd.iso  xorriso in its mkisofs mode; 120 files in the root, root directory longer than
//            2048 bytes (opens as a DVD image)
//
// Both hold random bytes and repeated text, about 1.6 and 1.2 MB. Everything else (other
// geometries, part sets, containers, damaged files) is made from their bytes by the helpers
// below, in memory, the same way on Linux and under Wine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The path of a fixture made at build time, as the platform under test spells it. Inside a
// test, a file at the top of the fixtures is a copy of the test's own: opening an image holds
// it, as the drive does, so test programs that open one shared file at once would fail each
// other. A name in a subfolder (a disc's set of files) is the shared one.
std::filesystem::path isoFixturePath(const std::string& name);
// The bytes of cd.iso and dvd.iso.
std::vector<uint8_t> cdIsoBytes();
std::vector<uint8_t> dvdIsoBytes();

// One way a plain image may store its blocks: bytes per block, byte position of block 0 in the
// file (negative: before the file's start) and where a block's bytes sit in a 2352-byte raw
// sector.
struct IsoGeometry {
    uint32_t blocksize;
    int32_t offset;
    uint32_t blockofs;
};

// The ten geometries that detection probes, in probing order: plain 2048/2336/2352/2448-byte
// blocks, then behind a 307200-byte file header, then each block starting 8 bytes early.
inline constexpr IsoGeometry isoProbeGeometries[10] = {
    {2048, 0, 24},     {2336, 0, 16},     {2352, 0, 0},   {2448, 0, 0},  {2048, 307200, 24},
    {2352, 307200, 0}, {2448, 307200, 0}, {2048, -8, 24}, {2352, -8, 0}, {2448, -8, 0},
};

// The raw 2352-byte sector of block `lsn` of a 2048-byte ISO: sync field, header (BCD address
// of lsn + 150 and the mode), then for mode 2 an 8-byte form-1 sub-header and the user data at
// byte 24, for mode 1 the user data at byte 16. Error-correction bytes are left zero.
std::vector<uint8_t> isoRawSector(const std::vector<uint8_t>& iso, uint32_t lsn, int mode);

// The 2048-byte ISO `iso` as an image file of probe row `row` (0 to 9 of isoProbeGeometries):
//   2048 bytes: the user data; 2336: sub-header, user data, 280 zero bytes (a mode 2 sector
//   without sync and header); 2352: the mode 2 raw sector; 2448: that sector and 96 bytes of
//   sub-channel data (a pattern of the LSN). A 307200-byte header of 0xEE bytes goes in front
//   for offset 307200. For offset -8 the 2048-byte form drops the ISO's first 8 bytes, and the
//   raw forms hold mode 1 sectors (user data at sector byte 16, 8 bytes before byte 24).
std::vector<uint8_t> isoInGeometry(const std::vector<uint8_t>& iso, size_t row);

// The `blocksize` bytes that block `lsn` of `image` (stored as `geometry`) holds in the file,
// as a reader puts them at `blockofs`; bytes before the file's start or past its end are zero.
std::vector<uint8_t> isoStoredBlock(const std::vector<uint8_t>& image, const IsoGeometry& geometry,
                                    uint32_t lsn);

// Splits `image` (stored as `geometry`) into part files named like `firstPart`, which must end
// in "I00", with its last character replaced by 0, 1, 2, ...: part i holds blocksPerPart[i]
// blocks, the last part all blocks that are left (also a trailing partial block). A positive
// offset's leading bytes are copied in front of every part. Returns the paths written.
std::vector<std::filesystem::path> writeIsoParts(const std::filesystem::path& firstPart,
                                                 const std::vector<uint8_t>& image,
                                                 const IsoGeometry& geometry,
                                                 const std::vector<uint32_t>& blocksPerPart);
