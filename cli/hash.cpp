// hash: CRC32, MD5 and SHA-1 of each image as the plain image a decompression writes (the
// stored bytes of every block, in block order), and the entry of a datafile that matches.
//
// The sums are taken in cli/digest.cpp.
#include "cli/dat.h"
#include "cli/digest.h"
#include "cli/json.h"
#include "cli/tool.h"

#include "spindle/iso/image.h"

#include <cstdio>
#include <vector>

// Loads the datafile once, if one is named, and then handles the images one after another. An
// unreadable datafile ends the command before any image is opened, whereas an image that fails
// only marks the exit status and the loop moves on. Each hashed image is looked up in the datafile
// by its sums and printed either as one JSON item or as a block of text.
int commandHash(const HashOptions& options) {
    Datafile dat;
    bool withDat = !options.dat.empty();
    if (withDat && !datLoad(options.dat, &dat)) {
        if (options.json)
            toolPrintJson(jsonError("hash", options.dat, toolLastFailure("dat_unreadable")));
        return EXIT_FAILED;
    }
    int status = EXIT_OK;
    for (size_t i = 0; i < options.images.size(); ++i) {
        const std::string& name = options.images[i];
        IsoImage* image = openImage(name);
        ImageSums sums;
        bool hashed = image && hashImage(image, name, options.jobs, &sums);
        // Copied out because the image is released next, while the output below still needs both
        // numbers.
        uint32_t blocks = image ? image->blocks : 0, blocksize = image ? image->blocksize : 0;
        if (image)
            isoRelease(image);
        if (!hashed) {
            status = EXIT_FAILED;
            // Only JSON needs output here; in text mode openImage or hashImage has already shown
            // the reason.
            if (options.json)
                toolPrintJson(
                    jsonError("hash", name,
                              toolLastFailure(toolStopRequested ? "interrupted" : "read_failed")));
            continue;
        }
        std::vector<uint32_t> matches;
        if (withDat)
            matches = datMatches(dat, sums);
        // An image without a match makes the command fail, yet its sums are still printed, with an
        // empty `matches` list in JSON or a "no entry" line in text.
        if (withDat && matches.empty())
            status = EXIT_FAILED;
        if (options.json) {
            Json item;
            item["command"] = "hash";
            jsonPutPath(item, "path", name);
            item["plain_size"] = sums.size;
            item["blocks"] = blocks;
            item["blocksize"] = blocksize;
            item["crc32"] = crcText(sums.crc);
            item["md5"] = hexText(sums.md5, 16);
            item["sha1"] = hexText(sums.sha1, 20);
            if (withDat) {
                Json list = Json::array();
                // `matches` holds indexes into `dat.roms`; each rom's `game` is in turn an index
                // into `dat.games`, and names are resolved through datName.
                for (uint32_t rom : matches)
                    list.push_back({{"game", datName(dat, dat.games[dat.roms[rom].game].name)},
                                    {"rom", datName(dat, dat.roms[rom].name)}});
                item["matches"] = list;
            }
            toolPrintJson(item);
            continue;
        }
        std::FILE* out = toolOut();
        // Goes by position in the list, so the blank line also appears when the images before this
        // one failed.
        if (i > 0)
            std::fputc('\n', out);
        std::fprintf(out, "%s\n", textSafe(name).c_str());
        std::fprintf(out, "  size:  %llu bytes, %u blocks of %u\n", (unsigned long long)sums.size,
                     blocks, blocksize);
        std::fprintf(out, "  crc32: %s\n", crcText(sums.crc).c_str());
        std::fprintf(out, "  md5:   %s\n", hexText(sums.md5, 16).c_str());
        std::fprintf(out, "  sha1:  %s\n", hexText(sums.sha1, 20).c_str());
        for (uint32_t rom : matches)
            std::fprintf(out, "  dat:   game \"%s\", rom \"%s\"\n",
                         textSafe(datName(dat, dat.games[dat.roms[rom].game].name)).c_str(),
                         textSafe(datName(dat, dat.roms[rom].name)).c_str());
        if (withDat && matches.empty())
            std::fprintf(out, "  dat:   no entry of %s matches\n", textSafe(options.dat).c_str());
    }
    return status;
}
