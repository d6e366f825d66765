// Helpers of the compressed containers' tests: container files written byte by byte (so that
// tables and data can be damaged at will), records loaded without the volume check, images
// written through the library's own writers.
#pragma once

#include "spindle/image/forms.h"
#include "spindle/image/testing.h"
#include "tests/image/iso_test.h"

#include <bzlib.h>
#include <cstring>
#include <fstream>
#include <zlib.h>

// Swallows what is printed while alive.
struct Quiet {
    Console console;
    ~Quiet() { console.text(); }
};

// A container file as the tests lay it out: header, then the pieces back to back; the table
// holds `tableSizes` (the pieces' sizes unless a test wants it otherwise).
struct ContainerFile {
    const char* magic = "Z V2";
    uint32_t blocksize = 2048;
    uint32_t blocks = 0;
    uint32_t blockofs = 24;
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<uint32_t> tableSizes;
    bool writeTable = true;

    void write(const std::filesystem::path& path) const {
        std::vector<uint8_t> bytes(16);
        std::memcpy(bytes.data(), magic, 4);
        writeLe32(bytes.data() + 4, blocksize);
        writeLe32(bytes.data() + 8, blocks);
        writeLe32(bytes.data() + 12, blockofs);
        for (const auto& piece : pieces)
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        writeFileBytes(path, bytes);
        if (!writeTable)
            return;
        std::vector<uint8_t> table(tableSizes.size() * 4);
        for (size_t i = 0; i < tableSizes.size(); ++i)
            writeLe32(table.data() + 4 * i, tableSizes[i]);
        writeFileBytes(path.string() + ".table", table);
    }

    // Sets the table to the pieces' own sizes.
    void sizesFromPieces() {
        tableSizes.clear();
        for (const auto& piece : pieces)
            tableSizes.push_back(uint32_t(piece.size()));
    }
};

inline std::vector<uint8_t> zlibCompress(const std::vector<uint8_t>& in) {
    uLongf size = compressBound(uLong(in.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress(out.data(), &size, in.data(), uLong(in.size())), Z_OK);
    out.resize(size);
    return out;
}

inline std::vector<uint8_t> bzip2Compress(const std::vector<uint8_t>& in, int blockSize = 9) {
    unsigned int size = unsigned(in.size() + in.size() / 100 + 600);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                       reinterpret_cast<char*>(const_cast<uint8_t*>(in.data())),
                                       unsigned(in.size()), blockSize, 0, 30),
              BZ_OK);
    out.resize(size);
    return out;
}

// `count` blocks of `blocksize` bytes that compress somewhat (text with the block number in
// it, and a run of pseudo-random bytes); block 16 carries a primary volume descriptor at the
// block's first byte whose root directory is 2048 bytes long, so a 2048-byte image of them
// opens as a CD.
inline std::vector<std::vector<uint8_t>> syntheticBlocks(uint32_t count, uint32_t blocksize) {
    std::vector<std::vector<uint8_t>> blocks(count, std::vector<uint8_t>(blocksize));
    uint32_t seed = 12345;
    for (uint32_t lsn = 0; lsn < count; ++lsn) {
        std::vector<uint8_t>& block = blocks[lsn];
        std::string text = "block " + std::to_string(lsn) + " of a synthetic image; ";
        for (uint32_t i = 0; i < blocksize; ++i)
            block[i] = uint8_t(text[i % text.size()]);
        for (uint32_t i = blocksize / 2; i < blocksize / 2 + blocksize / 8; ++i) {
            seed = seed * 1103515245 + 12345;
            block[i] = uint8_t(seed >> 16);
        }
        if (lsn == 16 && blocksize >= 2048) {
            std::memset(block.data(), 0, 2048);
            block[0] = 1;
            std::memcpy(block.data() + 1, "CD001", 5);
            writeLe32(block.data() + 166, 2048);
        }
    }
    return blocks;
}

// The raw-sector buffer that carries `block` at `blockofs`.
inline std::vector<uint8_t> rawOf(const std::vector<uint8_t>& block, uint32_t blockofs) {
    std::vector<uint8_t> raw(ISO_RAW_BUFFER_SIZE, 0x5C);
    std::memcpy(raw.data() + blockofs, block.data(), block.size());
    return raw;
}

// Writes `blocks` through isoCreate, isoSetGeometry and isoStoreBlock (`flags` IMGF_Z2 or
// IMGF_BZ2), storing only the first `stored` blocks (all by default). True when every call
// succeeded.
inline bool writeImage(const std::filesystem::path& path, uint32_t flags,
                       const std::vector<std::vector<uint8_t>>& blocks, uint32_t blockofs,
                       size_t stored = SIZE_MAX) {
    Quiet quiet;
    Image image(isoCreate(path.string().c_str(), flags));
    bool ok = image != nullptr;
    uint32_t blocksize = blocks.empty() ? 2048 : uint32_t(blocks[0].size());
    ok = ok && isoSetGeometry(image.get(), blockofs, blocksize, uint32_t(blocks.size())) == 0;
    for (size_t lsn = 0; ok && lsn < blocks.size() && lsn < stored; ++lsn)
        ok = isoStoreBlock(image.get(), uint32_t(lsn), rawOf(blocks[lsn], blockofs).data()) == 0;
    return ok;
}

// A Z V2 or BZ V2 record set up as detection sets it (header read, chunk buffer for BZ V2,
// table loaded), without the volume check, so that images without a volume can be read.
inline Image loadDirect(const std::filesystem::path& path, int* loaded = nullptr,
                        std::string* log = nullptr) {
    if (!std::filesystem::exists(path))
        return nullptr;
    // The magic alone tells the form: the rest of the file (a sparse one of several GiB) is
    // left to the row to read.
    char magic[4] = {};
    std::ifstream(path, std::ios::binary).read(magic, sizeof magic);
    bool bz2 = std::memcmp(magic, "BZV2", 4) == 0;
    Console console;
    int result = -1;
    Image image(isoTestLoad(path.string().c_str(), bz2 ? isoFormBZ2 : isoFormZ2, &result));
    std::string text = console.text();
    if (loaded)
        *loaded = result;
    if (log)
        *log = text;
    return image;
}

// One read through isoReadBlock, with what it printed.
struct ReadResult {
    int result;
    std::string log;
};

inline ReadResult readLogged(IsoImage* image, uint32_t lsn, uint8_t* buffer) {
    Console console;
    int result = isoReadBlock(image, lsn, buffer);
    return {result, console.text()};
}

// Every block of `image` read through isoReadBlock, as a conversion job reads it: the raw-sector
// bytes up to the end of the stored block.
inline std::vector<std::vector<uint8_t>> readAll(IsoImage* image) {
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t lsn = 0; lsn < image->blocks; ++lsn) {
        Sector sector;
        EXPECT_EQ(isoReadBlock(image, lsn, sector.data()), 0) << lsn;
        out.push_back(sector.range(0, image->blockofs + image->blocksize));
    }
    return out;
}

// Copies every block of `source` into a new image at `path`, as the compress job does.
inline bool writeImageFrom(IsoImage* source, const std::filesystem::path& path, uint32_t flags) {
    Quiet quiet;
    Image target(isoCreate(path.string().c_str(), flags));
    if (!target ||
        isoSetGeometry(target.get(), source->blockofs, source->blocksize, source->blocks) != 0)
        return false;
    for (uint32_t lsn = 0; lsn < source->blocks; ++lsn) {
        Sector sector;
        if (isoReadBlock(source, lsn, sector.data()) != 0 ||
            isoStoreBlock(target.get(), lsn, sector.data()) != 0)
            return false;
    }
    return true;
}

// Images made by genisoimage and xorriso, in some of the geometries detection knows.
struct RoundTripCase {
    const char* what;
    std::vector<uint8_t> (*bytes)();
    size_t row; // of isoProbeGeometries
};

inline const RoundTripCase roundTripCases[] = {
    {"genisoimage CD, 2048-byte blocks", cdIsoBytes, 0},
    {"xorriso DVD, 2048-byte blocks", dvdIsoBytes, 0},
    {"genisoimage CD, 2336-byte blocks", cdIsoBytes, 1},
    {"genisoimage CD, 2352-byte raw sectors", cdIsoBytes, 2},
    {"genisoimage CD, 2448-byte sectors behind a header", cdIsoBytes, 6},
    {"genisoimage CD, 2352-byte sectors 8 bytes early", cdIsoBytes, 8},
};

struct RoundTrip {
    std::vector<std::vector<uint8_t>> blocks; // of the source, through isoReadBlock
    Image copy;                               // the container, opened again
};

// Opens the case's image, writes it into a container `name` and opens that; the copy has the
// source's geometry and type, checked here.
inline RoundTrip roundTrip(const std::filesystem::path& dir, const RoundTripCase& c, uint32_t flags,
                           const char* name) {
    RoundTrip trip;
    writeFileBytes(dir / "source.img", isoInGeometry(c.bytes(), c.row));
    Image source = openImage(dir / "source.img");
    EXPECT_TRUE(source) << c.what;
    if (!source)
        return trip;
    trip.blocks = readAll(source.get());
    EXPECT_TRUE(writeImageFrom(source.get(), dir / name, flags)) << c.what;
    std::string log;
    trip.copy = openImage(dir / name, &log);
    EXPECT_TRUE(trip.copy) << c.what << "\n" << log;
    if (trip.copy) {
        EXPECT_EQ(trip.copy->type, source->type) << c.what;
        EXPECT_EQ(trip.copy->blocksize, source->blocksize) << c.what;
        EXPECT_EQ(trip.copy->blockofs, source->blockofs) << c.what;
        EXPECT_EQ(trip.copy->blocks, source->blocks) << c.what;
    }
    return trip;
}

// Writes `bytes` at `position` of an existing file, leaving the gap unwritten (sparse).
inline bool placeAt(const std::filesystem::path& path, uint64_t position,
                    const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.string().c_str(), "r+b");
    if (!file)
        return false;
    bool ok = false;
#ifdef _WIN32
    ok = _fseeki64(file, int64_t(position), SEEK_SET) == 0;
#else
    ok = fseeko(file, off_t(position), SEEK_SET) == 0;
#endif
    ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}
