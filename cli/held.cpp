// Which bytes of a plain image's files its blocks hold, read back for hash and verify, and the
// refusal of a compression that would lose the others.
#include "cli/held.h"
#include "cli/tool.h"

#include "platform/file.h"
#include "spindle/image/forms.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>

namespace {
constexpr uint64_t PIECE_BYTES = uint64_t(1) << 20;

// Whether the blocks of `image` are raw sectors that the drive takes from before their start
// (a raw mode 1 image), which a form that keeps every byte of a raw sector (a CHD) reads as the
// file's own sectors: the rule of isoServeStoredHeaders.
bool readEarly(const IsoImage* image) {
    bool raw = image->blocksize == 2352 || image->blocksize == 2448;
    return raw && image->flags == 0 && image->offset < 0 &&
           -image->offset < int32_t(image->blocksize);
}

// The name of a part, shown in a message: the file's name alone.
std::string nameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}
} // namespace

PlainBytes plainBytesOf(const IsoImage* image) {
    PlainBytes plain;
    IsoFormFacts facts = isoFormFacts(image);
    if (facts.storedIn != IsoStoredIn::Files)
        return plain;
    plain.plain = true;
    bool multi = (image->flags & IMGF_MULTI) != 0;
    for (int i = 0; i < facts.storedFiles; ++i) {
        const IsoStoredFile& stored = facts.stored[i];
        PlainFile file;
        file.path = image->path;
        if (multi)
            file.path.back() = char('0' + i);
        file.bytes = stored.bytes;
        file.header = stored.header;
        file.heldEnd = stored.heldEnd;
        file.lead = stored.lead;
        plain.bytes += file.bytes;
        plain.unheld += file.header + (file.bytes - file.heldEnd);
        plain.lead += file.lead;
        plain.files.push_back(file);
    }
    return plain;
}

std::vector<UnheldSpan> unheldSpansOf(const PlainBytes& bytes) {
    std::vector<UnheldSpan> spans;
    for (size_t i = 0; i < bytes.files.size(); ++i) {
        const PlainFile& file = bytes.files[i];
        if (file.header > 0)
            spans.push_back({i, 0, file.header});
        if (file.heldEnd < file.bytes)
            spans.push_back({i, file.heldEnd, file.bytes - file.heldEnd});
    }
    return spans;
}

std::string spanText(const PlainBytes& bytes, const UnheldSpan& span, uint32_t blocksize) {
    const PlainFile& file = bytes.files[span.file];
    std::string name = nameOf(file.path);
    char text[400];
    if (span.at == 0 && span.count == file.header)
        std::snprintf(text, sizeof text, "the first %llu bytes of %s, before its block 0",
                      (unsigned long long)span.count, name.c_str());
    else
        std::snprintf(text, sizeof text,
                      "the last %llu bytes of %s (from byte %llu on), after its last whole block "
                      "of %u bytes",
                      (unsigned long long)span.count, name.c_str(), (unsigned long long)span.at,
                      blocksize);
    return text;
}

bool readPlainBytes(IsoImage* image, const PlainBytes& bytes, size_t file, uint64_t at,
                    uint64_t count, PlainBytesSink sink, void* context) {
    // A plain single file is read through the image's own file; a part through a file of its
    // own, shared as the tool opens every image.
    bool single = image->flags == 0;
    PlatformFile* part = single ? nullptr : fileOpenReadShared(bytes.files[file].path.c_str());
    std::unique_ptr<uint8_t[]> piece(
        new (std::nothrow) uint8_t[size_t(std::max<uint64_t>(std::min(count, PIECE_BYTES), 1))]);
    bool whole = piece && (single || part);
    while (whole && count > 0 && !toolStopRequested) {
        uint32_t size = uint32_t(std::min(count, PIECE_BYTES));
        uint64_t got = single ? isoReadAt(image, at, piece.get(), size)
                              : fileReadAt(part, int64_t(at), piece.get(), size);
        if (got < size) {
            whole = false;
            break;
        }
        if (!sink(context, piece.get(), size)) {
            fileClose(part);
            return false;
        }
        at += size;
        count -= size;
    }
    fileClose(part);
    if (!whole)
        toolFail("read_failed", "cannot read byte %llu of %s", (unsigned long long)at,
                 bytes.files[file].path.c_str());
    return whole && !toolStopRequested;
}

bool blocksHoldEveryByte(const IsoImage* image, const std::string& name, const char* what) {
    IsoFormFacts facts = isoFormFacts(image);
    if (facts.storedIn != IsoStoredIn::Expansion)
        return true;
    uint64_t unheld = 0, lead = 0;
    for (int i = 0; i < facts.storedFiles; ++i) {
        const IsoStoredFile& stored = facts.stored[i];
        unheld += stored.header + (stored.bytes - stored.heldEnd);
        lead += stored.lead;
    }
    if (unheld == 0 && lead == 0)
        return true;
    if (unheld > 0)
        toolFail("bytes_not_held",
                 "%s: no block holds %llu bytes of the image it stores (a header before block 0 "
                 "or bytes after its last whole block of %u bytes): %s of its blocks would not "
                 "give them; expand it whole (gunzip) instead",
                 name.c_str(), (unsigned long long)unheld, image->blocksize, what);
    else
        toolFail("bytes_not_held",
                 "%s: its blocks start %llu bytes before the image it stores (raw mode 1 "
                 "sectors, taken as the drive takes them): %s of its blocks would not give that "
                 "image; expand it whole (gunzip) instead",
                 name.c_str(), (unsigned long long)lead, what);
    return false;
}

bool compressKeepsEveryByte(IsoImage* source, const IsoForm& form, const std::string& name,
                            bool drop) {
    if (!drop && !blocksHoldEveryByte(source, name, "a compression"))
        return false;
    PlainBytes bytes = plainBytesOf(source);
    if (!bytes.plain || (bytes.unheld == 0 && bytes.lead == 0))
        return true;
    // A CHD keeps a raw mode 1 image as the file's own sectors, where they are whole.
    bool chdKeeps = form.flag != IMGF_CHD && isoFormNamed("chd") && readEarly(source) &&
                    bytes.files[0].bytes % source->blocksize == 0;
    const char* text = name.c_str();
    if (bytes.lead > 0) {
        if (drop) {
            if (!toolIsQuiet())
                toolNote("%s: its blocks, which start %llu bytes before the file, are written as "
                         "they are read (%llu bytes of the file left out)",
                         text, (unsigned long long)bytes.lead, (unsigned long long)bytes.unheld);
            return true;
        }
        bool raw = source->blocksize == 2352 || source->blocksize == 2448;
        char lost[100] = "";
        if (bytes.unheld > 0)
            std::snprintf(lost, sizeof lost, " and lack the file's last %llu bytes",
                          (unsigned long long)bytes.unheld);
        toolNote("%s: its blocks start %llu bytes before the file%s: a %s image of them would "
                 "begin with %llu zero bytes the file does not hold%s, and not give the file "
                 "back%s; --drop-extra-bytes writes the blocks so",
                 text, (unsigned long long)bytes.lead,
                 raw ? " (raw mode 1 sectors, read as the drive takes them)" : "", form.name,
                 (unsigned long long)bytes.lead, lost,
                 chdKeeps ? "; a CHD keeps the file's sectors as they are (-f chd)" : "");
        return false;
    }
    std::vector<UnheldSpan> spans = unheldSpansOf(bytes);
    std::string where = spanText(bytes, spans[0], source->blocksize);
    char more[100] = "";
    if (spans.size() > 1)
        std::snprintf(more, sizeof more, " (%llu bytes in all)", (unsigned long long)bytes.unheld);
    if (drop) {
        if (!toolIsQuiet())
            toolNote("%s: no block holds %s%s: they are left out", text, where.c_str(), more);
        return true;
    }
    toolNote("%s: no block holds %s%s, and a %s image of its blocks would lose them; "
             "--drop-extra-bytes compresses the blocks without them",
             text, where.c_str(), more, form.name);
    return false;
}
