// Target names, refusals and write options of a conversion: the facts both the tool and the
// dialog ask before anything is written.
#include "spindle/image/convert/convert.h"

#include "spindle/image/tracks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

namespace {
// Whether some writable form keeps every byte of a raw sector: a raw mode 1 source refused by
// the others is then pointed to it.
bool storedHeadersFormExists() {
    for (const IsoForm& form : isoForms())
        if (form.keepsStoredHeaders && form.encode)
            return true;
    return false;
}

// Why a form that keeps one sector layout for every block cannot hold the disc of tracks
// `source`, said after its name; empty for a sheet of one data track that its file holds whole
// from block 0, whose blocks go in as a plain image of that file's do.
std::string blockContainerRefusal(IsoImage* source, const IsoForm& form, const char* choose) {
    std::span<const IsoTrack> tracks = isoTracks(source);
    const IsoTrack& first = tracks.front();
    char text[400];
    size_t audio = size_t(std::count_if(tracks.begin(), tracks.end(), [](const IsoTrack& track) {
        return track.type == IsoTrackType::Audio;
    }));
    if (tracks.size() > 1 || audio > 0) {
        char kinds[80] = "";
        if (audio > 0)
            std::snprintf(kinds, sizeof kinds, ", %zu of them audio", audio);
        std::snprintf(text, sizeof text,
                      "is a disc of %zu track%s%s: a %s container keeps one sector layout for "
                      "every block and would lose its track list",
                      tracks.size(), tracks.size() == 1 ? "" : "s", kinds, form.name);
        return text;
    }
    // A gap before INDEX 01 moves the volume off block 16; one no file holds is not the file's.
    uint8_t last[2352];
    bool held = source->blocks > 0 && isoReadTrackSector(source, source->blocks - 1, last) > 0;
    if (first.start != 0 || first.pregap != 0 || first.length != source->blocks || !held) {
        std::snprintf(text, sizeof text,
                      "is a track with a gap its file does not begin or end with (a pregap or a "
                      "postgap): a %s container of its blocks would lose its track list",
                      form.name);
        return text;
    }
    if (first.type == IsoTrackType::Mode1 && first.sectorSize == 2352 && !form.keepsStoredHeaders) {
        char keeps[80] = "";
        if (storedHeadersFormExists())
            std::snprintf(keeps, sizeof keeps, "; a CHD keeps them as they are%s", choose);
        std::snprintf(text, sizeof text,
                      "is a track of raw mode 1 sectors: a %s image would hold them as the "
                      "drive takes them, 8 bytes early, and not give the track's file back%s",
                      form.name, keeps);
        return text;
    }
    return "";
}

// One file of a plain image as its blocks lie in it: the bytes the form tells of it, and its
// path.
struct HeldFile {
    std::string path;
    IsoStoredFile bytes;
};

// The files of a plain single file or a multi-part image, as their form tells them; none for
// a form whose blocks are all it stores, or whose bytes are an expansion.
std::vector<HeldFile> heldFilesOf(const IsoImage* image) {
    std::vector<HeldFile> files;
    IsoFormFacts facts = isoFormFacts(image);
    if (facts.storedIn != IsoStoredIn::Files)
        return files;
    bool multi = (image->flags & IMGF_MULTI) != 0;
    for (int i = 0; i < facts.storedFiles; ++i) {
        HeldFile file{image->path, facts.stored[i]};
        if (multi)
            file.path.back() = char('0' + i);
        files.push_back(file);
    }
    return files;
}

// The name of a file, shown in a message: its last part alone.
std::string nameOf(const std::string& path) {
#ifdef _WIN32
    size_t slash = path.find_last_of("/\\:");
#else
    size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the blocks of `image` are raw sectors that the drive takes from before their start
// (a raw mode 1 image), which a form that keeps every byte of a raw sector reads as the file's
// own sectors: the rule of isoServeStoredHeaders.
bool readEarly(const IsoImage* image) {
    bool raw = image->blocksize == 2352 || image->blocksize == 2448;
    return raw && image->flags == 0 && image->offset < 0 &&
           -image->offset < int32_t(image->blocksize);
}
} // namespace

std::string isoCompressTargetName(const std::string& source, uint32_t flag) {
    const IsoForm& form = isoFormOf(flag);
    return form.flag == flag && form.suffix ? source + form.suffix : std::string();
}

std::string isoDefaultCompressTarget(const std::string& source, uint32_t sourceFlags,
                                     uint32_t flag) {
    const char* own = isoFormOf(sourceFlags).suffix;
    size_t cut = own ? std::strlen(own) : 0;
    if (cut > 0 && source.size() > cut) {
        bool named = true;
        for (size_t i = 0; i < cut && named; ++i)
            named = std::tolower(static_cast<unsigned char>(source[source.size() - cut + i])) ==
                    std::tolower(static_cast<unsigned char>(own[i]));
        if (named)
            return isoCompressTargetName(source.substr(0, source.size() - cut), flag);
    }
    return isoCompressTargetName(source, flag);
}

size_t isoDecompressCutLength(uint32_t flags) {
    const char* suffix = isoFormOf(flags).suffix;
    return suffix ? std::strlen(suffix) : 0;
}

std::string isoDecompressTargetName(const std::string& source, uint32_t flags) {
    size_t cut = isoDecompressCutLength(flags);
    return cut > 0 && source.size() > cut ? source.substr(0, source.size() - cut) : std::string();
}

bool isoCompressesTracks(const IsoImage* source, const IsoForm& form) {
    return form.writesTracks && !isoTracks(source).empty();
}

std::string isoCompressRefusal(IsoImage* source, const IsoForm& form, const std::string& name,
                               const char* choose) {
    // A container opens only when its block 16 holds a volume descriptor: one made from an
    // image without a data volume could never be read again.
    if (source->type == IMAGE_AUDIO)
        return name + " holds no ISO 9660 volume: a container of it could not be opened again";
    // The block containers keep one sector layout for every block: a disc of tracks (audio
    // samples beside a data track's user data) would lose what does not fit it. A form that
    // writes tracks keeps them, its blocks the tracks' frames.
    if (!isoTracks(source).empty() && !form.writesTracks) {
        std::string why = blockContainerRefusal(source, form, choose);
        if (!why.empty())
            return name + " " + why;
    }
    if (form.keepsStoredHeaders)
        isoServeStoredHeaders(source, true);
    return "";
}

std::string isoStoredBytesRefusal(const IsoImage* source, const std::string& name,
                                  const char* what) {
    IsoFormFacts facts = isoFormFacts(source);
    if (facts.storedIn != IsoStoredIn::Expansion)
        return "";
    uint64_t unheld = 0, lead = 0;
    for (int i = 0; i < facts.storedFiles; ++i) {
        const IsoStoredFile& stored = facts.stored[i];
        unheld += stored.header + (stored.bytes - stored.heldEnd);
        lead += stored.lead;
    }
    char text[ISO_PATH_SIZE + 400];
    if (unheld > 0)
        std::snprintf(text, sizeof text,
                      "%s: no block holds %llu bytes of the image it stores (a header before "
                      "block 0 or bytes after its last whole block of %u bytes): %s of its "
                      "blocks would not give them; expand it whole (gunzip) instead",
                      name.c_str(), (unsigned long long)unheld, source->blocksize, what);
    else if (lead > 0)
        std::snprintf(text, sizeof text,
                      "%s: its blocks start %llu bytes before the image it stores (raw mode 1 "
                      "sectors, taken as the drive takes them): %s of its blocks would not give "
                      "that image; expand it whole (gunzip) instead",
                      name.c_str(), (unsigned long long)lead, what);
    else
        return "";
    return text;
}

std::string isoUnheldBytesRefusal(IsoImage* source, const IsoForm& form, const std::string& name,
                                  bool* early, const char* choose) {
    if (early)
        *early = false;
    std::string stored = isoStoredBytesRefusal(source, name, "a compression");
    if (!stored.empty())
        return stored;
    std::vector<HeldFile> files = heldFilesOf(source);
    uint64_t unheld = 0, lead = 0;
    for (const HeldFile& file : files) {
        unheld += file.bytes.header + (file.bytes.bytes - file.bytes.heldEnd);
        lead += file.bytes.lead;
    }
    if (unheld == 0 && lead == 0)
        return "";
    char text[ISO_PATH_SIZE * 2 + 600];
    if (lead > 0) {
        // A form that keeps a raw mode 1 image as the file's own sectors, where they are whole.
        bool keeps = !form.keepsStoredHeaders && storedHeadersFormExists() && readEarly(source) &&
                     files[0].bytes.bytes % source->blocksize == 0;
        bool raw = source->blocksize == 2352 || source->blocksize == 2448;
        char lost[100] = "";
        char chd[80] = "";
        if (keeps)
            std::snprintf(chd, sizeof chd, "; a CHD keeps the file's sectors as they are%s",
                          choose);
        if (unheld > 0)
            std::snprintf(lost, sizeof lost, " and lack the file's last %llu bytes",
                          (unsigned long long)unheld);
        std::snprintf(text, sizeof text,
                      "%s: its blocks start %llu bytes before the file%s: a %s image of them "
                      "would begin with %llu zero bytes the file does not hold%s, and not give the "
                      "file back%s",
                      name.c_str(), (unsigned long long)lead,
                      raw ? " (raw mode 1 sectors, read as the drive takes them)" : "", form.name,
                      (unsigned long long)lead, lost, chd);
        if (early)
            *early = true;
        return text;
    }
    // The first run of bytes no block holds, in words, and how many there are in all.
    size_t spans = 0;
    char where[ISO_PATH_SIZE + 200] = "";
    for (const HeldFile& file : files) {
        std::string file_name = nameOf(file.path);
        const IsoStoredFile& bytes = file.bytes;
        if (bytes.header > 0 && spans++ == 0)
            std::snprintf(where, sizeof where, "the first %llu bytes of %s, before its block 0",
                          (unsigned long long)bytes.header, file_name.c_str());
        if (bytes.heldEnd < bytes.bytes && spans++ == 0)
            std::snprintf(where, sizeof where,
                          "the last %llu bytes of %s (from byte %llu on), after its last whole "
                          "block of %u bytes",
                          (unsigned long long)(bytes.bytes - bytes.heldEnd), file_name.c_str(),
                          (unsigned long long)bytes.heldEnd, source->blocksize);
    }
    char more[100] = "";
    if (spans > 1)
        std::snprintf(more, sizeof more, " (%llu bytes in all)", (unsigned long long)unheld);
    std::snprintf(text, sizeof text,
                  "%s: no block holds %s%s, and a %s image of its blocks would lose them",
                  name.c_str(), where, more, form.name);
    return text;
}

void isoCompressGeometry(const IsoImage* source, const IsoForm& form, uint32_t* blockofs,
                         uint32_t* blocksize) {
    bool tracks = isoCompressesTracks(source, form);
    *blockofs = tracks ? 0 : source->blockofs;
    *blocksize = tracks ? 2352 : source->blocksize;
}

IsoOptionsFault isoWriteOptionsFor(IsoImage* source, const IsoForm& form, IsoWriteOptions* options,
                                   std::string* why) {
    *options = IsoWriteOptions{};
    options->sourceType = source->type;
    // The reasons fit the tool's lines as they always have: at most 199 characters.
    char text[200] = "";
    if (isoCompressesTracks(source, form) &&
        !isoWriteTracksOf(source, options, text, sizeof text)) {
        *why = text;
        return IsoOptionsFault::Tracks;
    }
    if (form.checkOptions) {
        uint32_t blockofs = 0, blocksize = 0;
        isoCompressGeometry(source, form, &blockofs, &blocksize);
        if (!form.checkOptions(*options, blockofs, blocksize, source->type, text, sizeof text)) {
            *why = text;
            return IsoOptionsFault::Holds;
        }
    }
    return IsoOptionsFault::None;
}
