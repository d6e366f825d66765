// A cue sheet and its file: the input split into the sheet's text and the bytes of "image.bin",
// which a sheet names to reach them. The text also goes through the parser, the layout (with
// file lengths the input gives) and the path rules alone, so that inputs whose files do not
// open still exercise them.
#include "fuzz/fuzz_image.h"
#include "spindle/image/cue/cue.h"
#include "spindle/image/tracks.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Split parts = fuzz::split(data, size);
    std::string_view text(reinterpret_cast<const char*>(parts.first), parts.firstSize);

    CueSheet sheet;
    CueError error;
    if (cueParse(text, sheet, error)) {
        std::vector<uint64_t> sizes;
        for (size_t i = 0; i < sheet.files.size(); ++i)
            sizes.push_back(parts.secondSize * (i + 1) + i);
        CueDisc disc;
        cueLayout(sheet, sizes, disc, error);
        for (const CueFile& file : sheet.files) {
            std::string path, why;
            cueResolvePath("/folder/image.cue", file.name, ISO_PATH_SIZE, path, why);
        }
    }

    std::string sheetPath = fuzz::pathOf("image.cue");
    std::string binPath = fuzz::pathOf("image.bin");
    fuzz::writeFile(sheetPath, parts.first, parts.firstSize);
    fuzz::writeFile(binPath, parts.second, parts.secondSize);
    if (IsoImage* image = isoOpen(sheetPath.c_str())) {
        // A cue sheet's block fills the first 2352 bytes of the buffer whatever its geometry.
        std::vector<uint8_t> buffer(
            std::max<size_t>(2352, size_t(image->blockofs) + image->blocksize));
        uint32_t blocks = image->blocks;
        for (uint32_t lsn = 0; lsn < std::min<uint32_t>(blocks, 48); ++lsn)
            isoReadBlock(image, lsn, buffer.data());
        for (uint32_t lsn : {blocks - 1, blocks, blocks + 1})
            isoReadBlock(image, lsn, buffer.data());
        IsoTrackPosition position;
        for (const IsoTrack& track : isoTracks(image)) {
            isoReadBlock(image, track.start, buffer.data());
            isoTrackAt(image, track.start - track.pregap, &position);
        }
        isoRelease(image);
    }
    fuzz::removeFile(sheetPath);
    fuzz::removeFile(binPath);
    return 0;
}
