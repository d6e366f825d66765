// info: how each image is stored, its geometry and content, its volume name and how much room
// it takes against its plain size; as text or as JSON for scripts.
#include "cli/copy.h"
#include "cli/tool.h"
#include "cli/tracks.h"

#include "spindle/drive/drive.h"
#include "spindle/image/chd_facts.h"
#include "spindle/image/forms.h"
#include "spindle/image/tracks.h"

#include "cli/json.h"
#include "platform/file.h"

#include <cstdio>
#include <string>

namespace {
// What a file without an ISO 9660 volume is to the drive: the library opens any plain file,
// and the drive serves one without a data volume as an audio disc.
constexpr const char* NO_VOLUME_NOTE = "no ISO 9660 volume: served as an audio image";

const char* trackTypeName(IsoTrackType type) {
    switch (type) {
        case IsoTrackType::Mode1:
            return "mode1";
        case IsoTrackType::Mode2:
            return "mode2";
        default:
            return "audio";
    }
}

const char* contentName(int32_t type) {
    switch (type) {
        case IMAGE_CD:
            return "CD";
        case IMAGE_DVD:
            return "DVD";
        case IMAGE_AUDIO:
            return NO_VOLUME_NOTE;
        default:
            return "unknown";
    }
}

// The volume identifier of the primary volume descriptor in block 16: descriptor bytes 40 to
// 71, which every geometry puts at bytes 64 to 95 of the raw sector. Trailing blanks cut,
// bytes that are not printable shown as '?'.
std::string volumeName(IsoImage* image) {
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    if (isoReadBlock(image, 16, buffer) != 0)
        return std::string();
    std::string name;
    for (int i = 64; i < 96; ++i)
        name += buffer[i] >= 0x20 && buffer[i] < 0x7f ? char(buffer[i]) : '?';
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

// The files an image takes on disk and their total size; -1 when a size cannot be taken.
// `allocated` gets the bytes the system set aside for them, which the holes of sparse files do
// not take (-1 when it cannot tell).
int64_t sizeOnDisk(const IsoImage* image, const IsoForm& form, int64_t* tableSize,
                   int64_t* allocated) {
    *tableSize = -1;
    *allocated = 0;
    auto add = [allocated](const std::string& file) {
        int64_t bytes = pathAllocatedBytes(file.c_str());
        *allocated = bytes >= 0 && *allocated >= 0 ? *allocated + bytes : -1;
    };
    std::string path = image->path;
    if (form.detect == IsoDetect::Parts) {
        int64_t total = 0;
        for (int i = 0; i < isoPartCount(image); ++i) {
            std::string part = path;
            part.back() = char('0' + i);
            int64_t size = pathSize(part);
            add(part);
            if (size < 0)
                return -1;
            total += size;
        }
        return total;
    }
    int64_t size = pathSize(path);
    add(path);
    // A cue sheet's disc lies in the files it names.
    if (size >= 0 && form.namesFiles)
        for (const std::string& file : sheetFilePaths(path)) {
            int64_t part = pathSize(file);
            add(file);
            if (part < 0)
                return -1;
            size += part;
        }
    if (size >= 0 && form.entryBytes) {
        *tableSize = pathSize(path + ISO_TABLE_SUFFIX);
        add(path + ISO_TABLE_SUFFIX);
        size = *tableSize >= 0 ? size + *tableSize : -1;
    }
    return size;
}

// What info shows of one opened image.
struct ImageFacts {
    const IsoForm* form;
    IsoFormFacts state; // what the form's state says: parts, records
    std::string volume; // only for CD and DVD content
    int64_t disk;       // bytes on disk, -1 when a size cannot be taken
    int64_t allocated;  // of those, allocated (sparse files take less), -1 when unknown
    int64_t tableSize;  // -1 without a table file or when it cannot be sized
    uint64_t plain;
    uint64_t entries, expected; // of the table, when tableSize >= 0
};

ImageFacts factsOf(IsoImage* image) {
    ImageFacts facts{};
    facts.form = image->form;
    facts.state = isoFormFacts(image);
    if (image->type == IMAGE_CD || image->type == IMAGE_DVD)
        facts.volume = volumeName(image);
    facts.disk = sizeOnDisk(image, *facts.form, &facts.tableSize, &facts.allocated);
    if (facts.disk < 0)
        facts.allocated = -1;
    facts.plain = uint64_t(image->blocks) * image->blocksize;
    if (facts.form->entryBytes && facts.tableSize >= 0) {
        facts.entries = uint64_t(facts.tableSize) / facts.form->entryBytes;
        facts.expected =
            (uint64_t(image->blocks) + facts.form->entryBlocks - 1) / facts.form->entryBlocks;
    }
    return facts;
}

// A CHD's metadata entries: each one's tag, index among its tag, flags and length, and a text
// payload in full. Each line as `line(text)`; false when the chain cannot be read.
template <typename Line>
bool chdMetadataLines(const IsoImage* image, Line&& line) {
    return isoChdMetadata(
        image,
        [](void* context, const IsoChdMetaEntry& entry) {
            char head[96];
            std::snprintf(head, sizeof head, "%s %u, flags 0x%02x, %u byte%s", entry.tag,
                          entry.index, unsigned(entry.flags), entry.length,
                          entry.length == 1 ? "" : "s");
            std::string text = head;
            if (entry.text)
                text += ": " + textSafe(entry.text);
            (*static_cast<Line*>(context))(text);
        },
        &line);
}

// A CHD's facts as fields of their own: sizes as numbers, codecs and metadata entries as lists.
Json chdDetailsJson(const IsoImage* image) {
    IsoChdFacts chd;
    if (!isoChdFacts(image, &chd))
        return nullptr;
    Json details = Json::object();
    details["hunk_bytes"] = chd.hunkBytes;
    details["hunks"] = chd.hunks;
    details["unit_bytes"] = chd.unitBytes;
    details["logical_bytes"] = chd.logicalBytes;
    Json codecs = Json::array();
    for (int i = 0; i < chd.codecCount; ++i)
        codecs.push_back(chd.codecs[i]);
    details["codecs"] = codecs;
    details["sha1"] = chd.sha1;
    details["data_sha1"] = chd.dataSha1;
    if (chd.parentSha1[0])
        details["parent_sha1"] = chd.parentSha1;
    else
        details["parent_sha1"] = nullptr;
    if (chd.parentPath[0])
        jsonPutPath(details, "parent", chd.parentPath);
    else
        details["parent"] = nullptr;
    if (chd.servedTrack)
        details["served_track"] = chd.servedTrack;
    else
        details["served_track"] = nullptr;
    // The chain was walked whole as the image opened.
    Json metadata = Json::array();
    isoChdMetadata(
        image,
        [](void* context, const IsoChdMetaEntry& entry) {
            Json item = {{"tag", entry.tag},
                         {"index", entry.index},
                         {"offset", entry.offset},
                         {"flags", entry.flags},
                         {"checksummed", (entry.flags & 0x01) != 0},
                         {"length", entry.length}};
            if (entry.text)
                item["text"] = entry.text;
            else
                item["text"] = nullptr;
            static_cast<Json*>(context)->push_back(item);
        },
        &metadata);
    details["metadata"] = metadata;
    return details;
}

void showText(const std::string& name, const IsoImage* image, const ImageFacts& facts) {
    const IsoForm& form = *facts.form;
    std::FILE* out = toolOut();
    std::fprintf(out, "%s\n", textSafe(name).c_str());
    std::fprintf(out, "  form:     %s", form.name);
    if (form.detect == IsoDetect::Parts)
        std::fprintf(out, ", %d parts", facts.state.parts);
    if (facts.state.records >= 0)
        std::fprintf(out, ", %d records", int(facts.state.records));
    std::fputc('\n', out);
    std::fprintf(out, "  geometry: offset %d, blockofs %u, blocksize %u, blocks %u\n",
                 image->offset, image->blockofs, image->blocksize, image->blocks);
    if (form.details)
        form.details(
            image,
            [](void* context, const char* key, const char* value) {
                std::string label = std::string(key) + ":";
                std::fprintf(static_cast<std::FILE*>(context), "  %-9s %s\n", label.c_str(), value);
            },
            out);
    IsoChdFacts chd;
    if (isoChdFacts(image, &chd) && chd.parentPath[0])
        std::fprintf(out, "  parent:   %s\n", textSafe(chd.parentPath).c_str());
    if (!chdMetadataLines(image,
                          [out](const std::string& line) {
                              std::fprintf(out, "  metadata: %s\n", line.c_str());
                          }) &&
        &form == &isoFormChd)
        std::fprintf(out, "  metadata: the rest of the chain cannot be read\n");
    // A disc with a track list: one line per track, its blocks from INDEX 01 and its pregap.
    for (const IsoTrack& track : isoTracks(image))
        std::fprintf(out, "  track %-2u  %s, %u-byte sectors, start %u, length %u, pregap %u\n",
                     unsigned(track.number), trackTypeName(track.type), track.sectorSize,
                     track.start, track.length, track.pregap);
    std::fprintf(out, "  content:  %s\n", contentName(image->type));
    if (image->type == IMAGE_CD || image->type == IMAGE_DVD)
        std::fprintf(out, "  volume:   %s\n", facts.volume.c_str());

    if (facts.disk >= 0) {
        std::fprintf(out, "  size:     %lld bytes on disk, %llu plain", (long long)facts.disk,
                     (unsigned long long)facts.plain);
        if (facts.plain > 0)
            std::fprintf(out, " (%.1f%%)", 100.0 * double(facts.disk) / double(facts.plain));
        std::fputc('\n', out);
        // A sparse file's holes take no room and read as zeros.
        if (facts.allocated >= 0 && facts.allocated < facts.disk)
            std::fprintf(out, "  sparse:   %lld bytes allocated\n", (long long)facts.allocated);
    }
    // An index of which some entries lie in holes of a sparse file holds only the others in
    // memory.
    if (facts.state.indexHeld >= 0 && facts.state.indexEntries >= 0)
        std::fprintf(out, "  index:    %lld of %lld entries held in memory\n",
                     (long long)facts.state.indexHeld, (long long)facts.state.indexEntries);
    else if (facts.state.indexHeld >= 0)
        std::fprintf(out, "  index:    %lld blocks of %lld records held in memory\n",
                     (long long)facts.state.indexHeld, (long long)facts.state.records);
    // A table that holds fewer entries than the header announces is the mark of a compression
    // that was cut off: its last blocks cannot be read.
    if (form.entryBytes && facts.tableSize >= 0)
        std::fprintf(out, "  table:    %llu of %llu entries%s\n", (unsigned long long)facts.entries,
                     (unsigned long long)facts.expected,
                     facts.entries < facts.expected ? ", incomplete" : "");
}

Json jsonOf(const std::string& name, const IsoImage* image, const ImageFacts& facts) {
    Json item;
    item["command"] = "info";
    jsonPutPath(item, "path", name);
    item["format"] = facts.form->key;
    item["type"] = image->type;
    item["disc_type"] = driveDiskType(image);
    item["offset"] = image->offset;
    item["blockofs"] = image->blockofs;
    item["blocksize"] = image->blocksize;
    item["blocks"] = image->blocks;
    item["parts"] = isoPartCount(image);
    if (facts.state.records >= 0)
        item["records"] = facts.state.records;
    else
        item["records"] = nullptr;
    if (image->type == IMAGE_CD || image->type == IMAGE_DVD)
        item["volume"] = facts.volume;
    else
        item["volume"] = nullptr;
    if (facts.disk >= 0)
        item["size_on_disk"] = facts.disk;
    else
        item["size_on_disk"] = nullptr;
    if (facts.allocated >= 0)
        item["allocated_on_disk"] = facts.allocated;
    else
        item["allocated_on_disk"] = nullptr;
    item["plain_size"] = facts.plain;
    if (facts.state.indexHeld >= 0)
        item["index_held"] = facts.state.indexHeld;
    else
        item["index_held"] = nullptr;
    // The form's own facts, by name; none for a form without them.
    item["details"] = nullptr;
    if (facts.form == &isoFormChd) {
        item["details"] = chdDetailsJson(image);
    } else if (facts.form->details) {
        Json details = Json::object();
        facts.form->details(
            image,
            [](void* context, const char* name, const char* value) {
                // JSON names are snake_case: "data sha1" is "data_sha1".
                std::string key = name;
                for (char& c : key)
                    if (c == ' ')
                        c = '_';
                (*static_cast<Json*>(context))[key] = value;
            },
            &details);
        item["details"] = details;
    }
    if (facts.form->entryBytes && facts.tableSize >= 0) {
        item["table"] = {{"size", facts.tableSize},
                         {"entries", facts.entries},
                         {"expected", facts.expected},
                         {"complete", facts.entries >= facts.expected}};
    } else {
        item["table"] = nullptr;
    }
    std::span<const IsoTrack> tracks = isoTracks(image);
    if (tracks.empty()) {
        item["tracks"] = nullptr;
    } else {
        Json list = Json::array();
        for (const IsoTrack& track : tracks)
            list.push_back({{"number", track.number},
                            {"type", trackTypeName(track.type)},
                            {"sector_size", track.sectorSize},
                            {"start", track.start},
                            {"length", track.length},
                            {"pregap", track.pregap}});
        item["tracks"] = list;
    }
    if (image->type == IMAGE_AUDIO)
        item["note"] = NO_VOLUME_NOTE;
    return item;
}
} // namespace

int commandInfo(const std::vector<std::string>& images, bool json) {
    int status = EXIT_OK;
    for (size_t i = 0; i < images.size(); ++i) {
        if (i > 0 && !json)
            std::fputc('\n', toolOut());
        IsoImageHandle held(openImage(images[i]));
        IsoImage* image = held.get();
        if (!image) {
            status = EXIT_FAILED;
            if (json)
                toolPrintJson(jsonError("info", images[i], toolLastFailure("cannot_open")));
            continue;
        }
        ImageFacts facts = factsOf(image);
        if (json)
            toolPrintJson(jsonOf(images[i], image, facts));
        else
            showText(images[i], image, facts);
    }
    return status;
}
