// The input as a CHD file behind the magic "MComprHD": header, map, hunks and metadata chain
// all from the input. The image is opened through the table (as the drive opens it) and through
// the CHD reader itself, whose blocks are then read one by one and unit by unit, and for a disc
// of several tracks, track by track, and whose integrity check then runs. Under the address
// sanitizer, an input that makes the reader hold more memory at once than a fixed multiple of
// its size and a constant is a failure: a map must not take memory for hunks the file does not
// hold.
#include "fuzz/fuzz_image.h"
#include "platform/file.h"
#include "spindle/image/chd/chd.h"
#include "spindle/image/forms.h"
#include "tests/support/held_memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
// What an input may make the reader hold at once: the map's runs take at most a few dozen
// bytes for each byte of the file; the hunk cache, the read window and the codecs' state (a
// hunk is at most 512 KiB) come on top of it.
constexpr size_t memoryPerInputByte = 256;
constexpr size_t memoryBeyondInput = 16u << 20;

void readThroughTheReader(const std::string& path, const uint8_t* data, size_t size) {
    PlatformFile* file = fileOpenRead(path.c_str());
    if (!file)
        return;
    ChdState* state = chdOpen(file, path.c_str());
    if (state) {
        ChdGeometry g = chdGeometry(state);
        std::vector<uint8_t> block(g.blocksize);
        for (uint32_t lsn = 0; lsn < g.blocks && lsn < 64; ++lsn)
            chdReadBlock(state, lsn, block.data());
        chdReadBlock(state, g.blocks, block.data());
        uint32_t unitBlocks = chdUnitBlocks(state);
        ChdDecoder* decoder = unitBlocks ? chdDecoderCreate(state) : nullptr;
        std::vector<uint8_t> out(size_t(unitBlocks) * g.blocksize);
        for (uint32_t unit = 0; decoder && unit < 16 && uint64_t(unit) * unitBlocks < g.blocks;
             ++unit) {
            uint64_t position = 0;
            uint32_t length = 0;
            // The unit's bytes are those of the input, which is the file after its magic.
            if (chdUnitSpan(state, unit, &position, &length) != 0 || position < 8 ||
                position - 8 + length > size)
                continue;
            uint32_t blocks = g.blocks - unit * unitBlocks;
            blocks = blocks < unitBlocks ? blocks : unitBlocks;
            chdDecodeUnit(decoder, unit, data + (position - 8), length, out.data(),
                          blocks * g.blocksize);
        }
        chdDecoderDestroy(decoder);
        // A disc of several tracks: its blocks as raw sectors and as its tracks' files hold
        // them, and where each track's first block lies in the list.
        std::vector<uint8_t> sector(2352);
        for (const IsoTrack& track : chdTracks(state)) {
            IsoTrackPosition position{};
            chdTrackAt(state, track.start - track.pregap, &position);
            for (uint32_t lsn = track.start - track.pregap, n = 0;
                 lsn < track.start + track.length && n < 8; ++lsn, ++n) {
                chdReadSector(state, lsn, sector.data());
                chdReadTrackSector(state, lsn, sector.data());
            }
        }
        // The integrity check decodes every hunk: only where they are few enough to be quick.
        ChdContainer container = chdContainer(state);
        if (container.hunkcount <= 4096 && container.logicalBytes <= (4u << 20)) {
            IsoCheckHooks hooks;
            chdVerify(state, hooks);
        }
        chdRelease(state);
    }
    fileClose(file);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A map may stand for some 700 hunks a byte; larger inputs would only test the allocator.
    if (size > 65536)
        return 0;
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>("MComprHD"),
                               reinterpret_cast<const uint8_t*>("MComprHD") + 8);
    bytes.insert(bytes.end(), data, data + size);
    std::string image = fuzz::pathOf("image.chd");
    fuzz::writeFile(image, bytes.data(), bytes.size());
    int64_t held = peakMemoryOf([&] {
        fuzz::openAndRead(image, data, size);
        readThroughTheReader(image, data, size);
    });
    fuzz::removeFile(image);
    if (held > 0 && uint64_t(held) > memoryPerInputByte * size + memoryBeyondInput) {
        std::fprintf(stderr, "a CHD of %zu bytes made the reader hold %lld bytes at once\n", size,
                     (long long)held);
        std::abort();
    }
    return 0;
}
