// Which bytes of a plain image's files its blocks hold, read back for hash and verify, and the
// note of the bytes a compression of the blocks alone leaves out.
#include "cli/held.h"
#include "cli/tool.h"

#include "platform/file.h"
#include "spindle/image/convert/convert.h"
#include "spindle/image/forms.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>

namespace {
// 1048576 bytes, the most readPlainBytes holds in memory and hands to a sink at once.
constexpr uint64_t PIECE_BYTES = uint64_t(1) << 20;

// The name of a part, shown in a message: the file's name alone.
std::string nameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}
} // namespace

// An image not stored in plain files gives the default result, with plain false and no files, so
// callers test plain before they use the rest.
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
        // A part's path differs from the image's in its last character alone, which becomes the
        // part's digit: part 2 ends in "2". One character holds for parts 0 to 9.
        if (multi)
            file.path.back() = char('0' + i);
        file.bytes = stored.bytes;
        file.header = stored.header;
        file.heldEnd = stored.heldEnd;
        file.lead = stored.lead;
        plain.bytes += file.bytes;
        // What lies before block 0 plus what follows the last whole block. A file of 4300 bytes
        // with a header of 150 and two blocks of 2048 has heldEnd 4246, so 150 + 54 = 204 bytes
        // are unheld.
        plain.unheld += file.header + (file.bytes - file.heldEnd);
        plain.lead += file.lead;
        plain.files.push_back(file);
    }
    return plain;
}

// In file order, the header before the tail, with empty spans left out. The file of 4300 bytes
// above gives {0, 0, 150} and {0, 4246, 54}.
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
    // A span does not say which kind it is, so it is told from its place and length. In a file
    // without a header, where heldEnd is 0, the tail also starts at 0, but its count differs from
    // the header's 0 and it gets the second text.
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

// Hands `count` bytes from `at` to the sink in order, in pieces. False when a read fails, the sink
// refuses or a stop is requested, but only a failed read or allocation is reported through
// toolFail, so callers have to tell the others apart themselves.
bool readPlainBytes(IsoImage* image, const PlainBytes& bytes, size_t file, uint64_t at,
                    uint64_t count, PlainBytesSink sink, void* context) {
    // A plain single file is read through the image's own file; a part through a file of its
    // own, shared as the tool opens every image.
    bool single = image->flags == 0;
    PlatformFile* part = single ? nullptr : fileOpenReadShared(bytes.files[file].path.c_str());
    // At least one byte is allocated, so a count of 0 still gives a buffer and an empty range
    // succeeds without calling the sink.
    std::unique_ptr<uint8_t[]> piece(
        new (std::nothrow) uint8_t[size_t(std::max<uint64_t>(std::min(count, PIECE_BYTES), 1))]);
    bool whole = piece && (single || part);
    while (whole && count > 0 && !toolStopRequested) {
        uint32_t size = uint32_t(std::min(count, PIECE_BYTES));
        uint64_t got = single ? isoReadAt(image, at, piece.get(), size)
                              : fileReadAt(part, int64_t(at), piece.get(), size);
        // A short read is a failure, not an end of file: the sizes were taken from the image, so
        // all the bytes are expected. The message names the start of the piece, not the exact
        // byte.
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

// An empty refusal means the blocks hold everything; otherwise its text becomes the failure
// message.
bool blocksHoldEveryByte(const IsoImage* image, const std::string& name, const char* what) {
    std::string why = isoStoredBytesRefusal(image, name, what);
    if (why.empty())
        return true;
    toolFail("bytes_not_held", "%s", why.c_str());
    return false;
}

void noteDroppedBytes(IsoImage* source, const std::string& name) {
    PlainBytes bytes = plainBytesOf(source);
    if (!bytes.plain || (bytes.unheld == 0 && bytes.lead == 0) || toolIsQuiet())
        return;
    const char* text = name.c_str();
    // Blocks that start before the file do not fit the wording of spanText, so this case gets its
    // own note and goes first.
    if (bytes.lead > 0) {
        toolNote("%s: its blocks, which start %llu bytes before the file, are written as they are "
                 "read (%llu bytes of the file left out)",
                 text, (unsigned long long)bytes.lead, (unsigned long long)bytes.unheld);
        return;
    }
    std::vector<UnheldSpan> spans = unheldSpansOf(bytes);
    // There is a first span: lead is 0 here and the check at the top has ruled out unheld being 0
    // too. Only this span is described; the total is added when there are more.
    std::string where = spanText(bytes, spans[0], source->blocksize);
    char more[100] = "";
    if (spans.size() > 1)
        std::snprintf(more, sizeof more, " (%llu bytes in all)", (unsigned long long)bytes.unheld);
    toolNote("%s: no block holds %s%s: they are left out", text, where.c_str(), more);
}
