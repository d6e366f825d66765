// toc: what the drive tells the host about an image's disc: its type, tracks, table of contents
// and, for a DVD large enough for two layers, where the search found layer 1. Every answer
// comes from the drive's own exports, served from the image as a session would serve it.
#include "cli/json.h"
#include "cli/tool.h"

#include "common/cdvd.h"
#include "spindle/drive/drive.h"
#include "spindle/image/tracks.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* diskTypeName(int32_t type) {
    switch (type) {
        case DISK_CD:
            return "CD";
        case DISK_DVD:
            return "DVD";
        case DISK_AUDIO:
            return "audio";
        default:
            return "unknown";
    }
}

// Track `number` of the image's track list; none for an image without one.
const IsoTrack* listedTrack(const IsoImage* image, unsigned number) {
    for (const IsoTrack& track : isoTracks(image))
        if (track.number == number)
            return &track;
    return nullptr;
}

struct DriveView {
    int32_t diskType;
    CdvdTrackNumbers numbers;
    std::vector<CdvdTrack> tracks; // track 0 (the whole disc), then first to last
    bool hasToc;
    std::vector<uint8_t> toc;
    int32_t layer1; // the search's result: LAYER1_NOT_SEARCHED when no search ran
};

// The drive's answers for `image`, from the code behind its exports, for the image alone: no
// session is opened and no state of the drive is set.
DriveView askDrive(IsoImage* image) {
    DriveView view{};
    view.diskType = driveDiskType(image); // what CDVDgetDiskType answers
    driveTrackNumbers(image, &view.numbers);
    for (unsigned track = 0; track <= view.numbers.last; ++track) {
        if (track != 0 && track < view.numbers.first)
            continue;
        CdvdTrack record{};
        driveTrack(image, uint8_t(track), &record);
        view.tracks.push_back(record);
    }
    view.toc.assign(CDVD_TOC_SIZE, 0);
    DriveLayer1 layer1; // searched anew for the image alone
    int32_t bytes = driveToc(layer1, image, view.diskType, view.toc.data(), &view.layer1);
    view.hasToc = bytes >= 0;
    if (view.hasToc)
        view.toc.resize(size_t(bytes));
    return view;
}

void showText(const std::string& name, const IsoImage* image, const DriveView& view) {
    std::FILE* out = toolOut();
    std::fprintf(out, "%s\n", textSafe(name).c_str());
    std::fprintf(out, "  disc type: 0x%02x (%s)\n", unsigned(view.diskType),
                 diskTypeName(view.diskType));
    std::fprintf(out, "  tracks:    %u to %u\n", view.numbers.first, view.numbers.last);
    for (size_t i = 0; i < view.tracks.size(); ++i) {
        if (i == 0)
            std::fprintf(out, "  track 0:   block %u (end of the disc, %u blocks)\n",
                         view.tracks[0].lsn, image->blocks);
        else if (const IsoTrack* listed = listedTrack(image, view.numbers.first + i - 1))
            std::fprintf(out, "  track %u:   block %u, type 0x%02x, %s, %u blocks, pregap %u\n",
                         unsigned(listed->number), view.tracks[i].lsn, view.tracks[i].type,
                         listed->type == IsoTrackType::Audio ? "audio" : "data", listed->length,
                         listed->pregap);
        else
            std::fprintf(out, "  track %u:   block %u, type 0x%02x\n",
                         unsigned(view.numbers.first + i - 1), view.tracks[i].lsn,
                         view.tracks[i].type);
    }
    if (view.layer1 == LAYER1_NOT_FOUND)
        std::fprintf(out, "  layer 1:   searched, not found: single layer\n");
    else if (view.layer1 != LAYER1_NOT_SEARCHED)
        std::fprintf(out, "  layer 1:   volume at block 0x%08x, start 0x%08x\n",
                     unsigned(view.layer1 - LAYER1_START_BIAS), unsigned(view.layer1));
    if (!view.hasToc) {
        std::fprintf(out, "  toc:       none for this disc type\n");
        return;
    }
    // Sixteen bytes a line; lines of zeros are left out.
    std::fprintf(out, "  toc:       %zu bytes, lines of zeros left out\n", view.toc.size());
    for (size_t at = 0; at < view.toc.size(); at += 16) {
        bool zero = true;
        for (size_t i = at; i < at + 16; ++i)
            zero = zero && view.toc[i] == 0;
        if (!zero)
            std::fprintf(out, "    %04zx: %s\n", at, hexText(&view.toc[at], 16, " ").c_str());
    }
}

Json jsonOf(const std::string& name, const IsoImage* image, const DriveView& view) {
    Json item;
    item["command"] = "toc";
    jsonPutPath(item, "path", name);
    item["blocks"] = image->blocks;
    item["disc_type"] = view.diskType;
    item["first_track"] = view.numbers.first;
    item["last_track"] = view.numbers.last;
    Json tracks = Json::array();
    for (size_t i = 0; i < view.tracks.size(); ++i) {
        unsigned number = i == 0 ? 0 : unsigned(view.numbers.first + i - 1);
        Json track = {{"number", number}, {"lsn", view.tracks[i].lsn}};
        if (i > 0)
            track["track_type"] = view.tracks[i].type;
        // A disc with a track list tells each track's length and pregap as well.
        if (const IsoTrack* listed = i > 0 ? listedTrack(image, number) : nullptr) {
            track["length"] = listed->length;
            track["pregap"] = listed->pregap;
        }
        tracks.push_back(track);
    }
    item["tracks"] = tracks;
    if (view.layer1 == LAYER1_NOT_SEARCHED)
        item["layer1"] = nullptr;
    else if (view.layer1 == LAYER1_NOT_FOUND)
        item["layer1"] = {{"found", false}};
    else
        item["layer1"] = {
            {"found", true}, {"block", view.layer1 - LAYER1_START_BIAS}, {"start", view.layer1}};
    if (view.hasToc)
        item["toc"] = hexText(view.toc.data(), view.toc.size());
    else
        item["toc"] = nullptr;
    return item;
}
} // namespace

int commandToc(const std::string& name, bool json) {
    IsoImageHandle held(openImage(name));
    IsoImage* image = held.get();
    if (!image) {
        if (json)
            toolPrintJson(jsonError("toc", name, toolLastFailure("cannot_open")));
        return EXIT_FAILED;
    }
    DriveView view = askDrive(image);
    if (json)
        toolPrintJson(jsonOf(name, image, view));
    else
        showText(name, image, view);
    return EXIT_OK;
}
