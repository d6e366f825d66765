// hash: CRC32, MD5 and SHA-1 of each image as the plain image a decompression writes (the
// stored bytes of every block, in block order), and the entry of a datafile that matches. A disc
// with a track list is hashed as the files of its dump set instead: each track's .bin and the
// cue sheet (cli/tracks.h); a sheet whose files hold several tracks each also as the set split
// one .bin per track, so that a datafile of either layout is matched.
//
// The sums are taken in cli/digest.cpp.
#include "cli/archive.h"
#include "cli/dat.h"
#include "cli/digest.h"
#include "cli/json.h"
#include "cli/tool.h"
#include "cli/tracks.h"

#include "spindle/image/image.h"

#include <cstdio>
#include <filesystem>
#include <vector>

namespace {
Json jsonMatches(const Datafile& dat, const std::vector<uint32_t>& matches) {
    Json list = Json::array();
    for (uint32_t rom : matches)
        list.push_back({{"game", datName(dat, dat.games[dat.roms[rom].game].name)},
                        {"rom", datName(dat, dat.roms[rom].name)}});
    return list;
}

void printMatches(std::FILE* out, const char* indent, const Datafile& dat,
                  const std::vector<uint32_t>& matches, bool withDat, const std::string& datPath) {
    for (uint32_t rom : matches)
        std::fprintf(out, "%sdat:   game \"%s\", rom \"%s\"\n", indent,
                     textSafe(datName(dat, dat.games[dat.roms[rom].game].name)).c_str(),
                     textSafe(datName(dat, dat.roms[rom].name)).c_str());
    if (withDat && matches.empty())
        std::fprintf(out, "%sdat:   no entry of %s matches\n", indent, textSafe(datPath).c_str());
}

// The sums of each file of a set and, with a datafile, the entries each matches.
struct SetSums {
    TrackSet set;
    std::vector<ImageSums> sums;
    std::vector<std::vector<uint32_t>> matches;
    bool allMatch = true; // every file matches an entry
};

void matchSet(const Datafile& dat, SetSums* set) {
    set->matches.assign(set->set.files.size(), {});
    for (size_t i = 0; i < set->set.files.size(); ++i) {
        set->matches[i] = datMatches(dat, set->sums[i]);
        set->allMatch = set->allMatch && !set->matches[i].empty();
    }
}

Json jsonSetFiles(const Datafile& dat, const SetSums& set, bool withDat) {
    Json files = Json::array();
    for (size_t i = 0; i < set.set.files.size(); ++i) {
        const ImageSums& sums = set.sums[i];
        Json file = {{"name", set.set.files[i].name},
                     {"size", sums.size},
                     {"crc32", crcText(sums.crc)},
                     {"md5", hexText(sums.md5, 16)},
                     {"sha1", hexText(sums.sha1, 20)}};
        if (withDat)
            file["matches"] = jsonMatches(dat, set.matches[i]);
        files.push_back(file);
    }
    return files;
}

void printSetFiles(std::FILE* out, const Datafile& dat, const SetSums& set, bool withDat,
                   const std::string& datPath) {
    for (size_t i = 0; i < set.set.files.size(); ++i) {
        const ImageSums& sums = set.sums[i];
        std::fprintf(out, "  file:   %s\n", textSafe(set.set.files[i].name).c_str());
        std::fprintf(out, "    size:  %llu bytes\n", (unsigned long long)sums.size);
        std::fprintf(out, "    crc32: %s\n", crcText(sums.crc).c_str());
        std::fprintf(out, "    md5:   %s\n", hexText(sums.md5, 16).c_str());
        std::fprintf(out, "    sha1:  %s\n", hexText(sums.sha1, 20).c_str());
        printMatches(out, "    ", dat, withDat ? set.matches[i] : std::vector<uint32_t>{}, withDat,
                     datPath);
    }
}

// A disc with a track list: the sums of each file of its set and, for a sheet whose files hold
// several tracks each, of each file of the same disc split one .bin per track. EXIT_OK, or
// EXIT_FAILED when a file does not hash or, with a datafile, neither set has every file matched.
// The image is released once hashed.
int hashTrackFiles(const HashOptions& options, const Datafile& dat, size_t index,
                   IsoImageHandle held) {
    IsoImage* image = held.get();
    const std::string& name = options.images[index];
    bool withDat = !options.dat.empty();
    SetSums own, split;
    bool hashed = trackSetOf(image, name, "", &own.set) &&
                  hashTrackSet(image, own.set, &own.sums, options.jobs) &&
                  splitSetOf(image, name, &split.set) &&
                  hashTrackSet(image, split.set, &split.sums, options.jobs);
    uint32_t blocks = image->blocks, blocksize = image->blocksize;
    held.reset();
    if (!hashed) {
        if (options.json)
            toolPrintJson(jsonError(
                "hash", name, toolLastFailure(toolStopRequested ? "interrupted" : "read_failed")));
        return EXIT_FAILED;
    }
    bool splits = !split.set.files.empty();
    int status = EXIT_OK;
    if (withDat) {
        matchSet(dat, &own);
        matchSet(dat, &split);
        if (!own.allMatch && !(splits && split.allMatch))
            status = EXIT_FAILED;
    }
    if (options.json) {
        Json item;
        item["command"] = "hash";
        jsonPutPath(item, "path", name);
        item["blocks"] = blocks;
        item["blocksize"] = blocksize;
        item["files"] = jsonSetFiles(dat, own, withDat);
        if (splits)
            item["split"] = jsonSetFiles(dat, split, withDat);
        toolPrintJson(item);
        return status;
    }
    std::FILE* out = toolOut();
    if (index > 0)
        std::fputc('\n', out);
    std::fprintf(out, "%s\n", textSafe(name).c_str());
    std::fprintf(out, "  blocks: %u, hashed as the %zu files of its dump set\n", blocks,
                 own.set.files.size());
    printSetFiles(out, dat, own, withDat, options.dat);
    if (splits) {
        std::fprintf(out, "  split one .bin per track, the %zu files of the same disc:\n",
                     split.set.files.size());
        printSetFiles(out, dat, split, withDat, options.dat);
    }
    return status;
}
// An archive of a dump set: the sums of each member that is an image or a track file, as the
// file it would be when unpacked, and the members not read with their reasons. EXIT_OK, or
// EXIT_FAILED when it does not read, holds no such member or, with a datafile, a member matches
// no entry.
int hashArchive(const HashOptions& options, const Datafile& dat, size_t index) {
    const std::string& name = options.images[index];
    bool withDat = !options.dat.empty();
    ArchiveContents contents;
    bool hashed = readArchive(name, &contents);
    if (hashed && contents.members.empty()) {
        if (contents.skipped.empty())
            toolFail("read_failed", "%s holds no image or track file", name.c_str());
        else
            toolFail("read_failed", "%s holds no image or track file that is read: %s: %s%s",
                     name.c_str(), textSafe(contents.skipped[0].name).c_str(),
                     contents.skipped[0].reason.c_str(),
                     contents.skipped.size() > 1 ? ", and more members not read" : "");
        hashed = false;
    }
    if (!hashed) {
        if (options.json)
            toolPrintJson(jsonError(
                "hash", name, toolLastFailure(toolStopRequested ? "interrupted" : "read_failed")));
        return EXIT_FAILED;
    }
    SetSums own;
    for (const ArchiveMember& member : contents.members) {
        TrackFile file;
        file.name = member.name;
        own.set.files.push_back(file);
        own.sums.push_back(member.sums);
    }
    int status = EXIT_OK;
    if (withDat) {
        matchSet(dat, &own);
        if (!own.allMatch)
            status = EXIT_FAILED;
    }
    if (options.json) {
        Json item;
        item["command"] = "hash";
        jsonPutPath(item, "path", name);
        item["files"] = jsonSetFiles(dat, own, withDat);
        if (!contents.skipped.empty()) {
            Json skipped = Json::array();
            for (const ArchiveSkip& skip : contents.skipped)
                skipped.push_back({{"name", skip.name}, {"note", skip.reason}});
            item["archive_skipped"] = skipped;
        }
        toolPrintJson(item);
        return status;
    }
    std::FILE* out = toolOut();
    if (index > 0)
        std::fputc('\n', out);
    std::fprintf(out, "%s\n", textSafe(name).c_str());
    std::fprintf(out, "  archive: hashed as its %zu members that are images or track files\n",
                 own.set.files.size());
    printSetFiles(out, dat, own, withDat, options.dat);
    for (const ArchiveSkip& skip : contents.skipped)
        std::fprintf(out, "  not read: %s: %s\n", textSafe(skip.name).c_str(), skip.reason.c_str());
    return status;
}
} // namespace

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
        if (archiveNamed(name)) {
            if (hashArchive(options, dat, i) != EXIT_OK)
                status = EXIT_FAILED;
            continue;
        }
        IsoImageHandle held(openImage(name));
        IsoImage* image = held.get();
        if (image && hasTrackFiles(image)) {
            if (hashTrackFiles(options, dat, i, std::move(held)) != EXIT_OK)
                status = EXIT_FAILED;
            continue;
        }
        ImageSums sums;
        bool hashed = image && hashImage(image, name, options.jobs, &sums);
        uint32_t blocks = image ? image->blocks : 0, blocksize = image ? image->blocksize : 0;
        held.reset();
        if (!hashed) {
            status = EXIT_FAILED;
            if (options.json)
                toolPrintJson(
                    jsonError("hash", name,
                              toolLastFailure(toolStopRequested ? "interrupted" : "read_failed")));
            continue;
        }
        std::vector<uint32_t> matches;
        if (withDat)
            matches = datMatches(dat, sums);
        if (withDat && matches.empty())
            status = EXIT_FAILED;
        if (options.json) {
            // One shape for every image: an image without a track list is a set of one file,
            // named as its own file, that holds its plain contents.
            Json file = {{"name", std::filesystem::path(name).filename().string()},
                         {"size", sums.size},
                         {"crc32", crcText(sums.crc)},
                         {"md5", hexText(sums.md5, 16)},
                         {"sha1", hexText(sums.sha1, 20)}};
            if (withDat)
                file["matches"] = jsonMatches(dat, matches);
            Json item;
            item["command"] = "hash";
            jsonPutPath(item, "path", name);
            item["blocks"] = blocks;
            item["blocksize"] = blocksize;
            item["files"] = Json::array({file});
            toolPrintJson(item);
            continue;
        }
        std::FILE* out = toolOut();
        if (i > 0)
            std::fputc('\n', out);
        std::fprintf(out, "%s\n", textSafe(name).c_str());
        std::fprintf(out, "  size:  %llu bytes, %u blocks of %u\n", (unsigned long long)sums.size,
                     blocks, blocksize);
        std::fprintf(out, "  crc32: %s\n", crcText(sums.crc).c_str());
        std::fprintf(out, "  md5:   %s\n", hexText(sums.md5, 16).c_str());
        std::fprintf(out, "  sha1:  %s\n", hexText(sums.sha1, 20).c_str());
        printMatches(out, "  ", dat, matches, withDat, options.dat);
    }
    return status;
}
