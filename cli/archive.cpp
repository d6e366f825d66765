#include "cli/archive.h"
#include "cli/tool.h"
#include "platform/file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#ifdef SPINDLE_WITH_ARCHIVES
#include <archive.h>
#include <archive_entry.h>
#endif

namespace {
bool endsWithAny(const std::string& name, std::initializer_list<const char*> suffixes) {
    for (const char* suffix : suffixes)
        if (endsWithNoCase(name, suffix))
            return true;
    return false;
}
} // namespace

bool archiveNamed(const std::string& path) {
    return endsWithAny(path, {".zip", ".7z"});
}

#ifndef SPINDLE_WITH_ARCHIVES
bool archivesReadable() {
    return false;
}

bool readArchive(const std::string& path, ArchiveContents*) {
    toolFail("cannot_open", "cannot read %s: this build of the tool does not read archives",
             path.c_str());
    return false;
}
#else
namespace {
// More members than any dump set has: an archive of more is refused, so that what is kept of
// its members stays bounded.
constexpr size_t MOST_MEMBERS = 65536;
// More bytes than any disc image holds (2^32 blocks of 2448 bytes are less).
constexpr uint64_t MOST_MEMBER_BYTES = uint64_t(1) << 44;
constexpr size_t PIECE_BYTES = size_t(1) << 16;

bool sameNoCase(std::string_view text, std::string_view upper) {
    return text.size() == upper.size() &&
           std::equal(upper.begin(), upper.end(), text.begin(), [](char a, char b) {
               return a == std::toupper(static_cast<unsigned char>(b));
           });
}

// Whether a component of a member's name is a device on Windows: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM or LPT with one digit (0-9, or the superscripts 1 to 3), in any case, whatever
// follows its first dot and with the spaces before that dot, as Windows reads them.
bool windowsDevice(std::string_view component) {
    component = component.substr(0, component.find('.'));
    while (!component.empty() && component.back() == ' ')
        component.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (sameNoCase(component, device))
            return true;
    std::string_view port = component.substr(0, 3), digit = component.substr(port.size());
    if (!sameNoCase(port, "COM") && !sameNoCase(port, "LPT"))
        return false;
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Why a member's name is not followed, or none. Names are checked under the rules of both
// systems, wherever the tool runs, so that an archive gets one answer: no name may leave the
// folder it is unpacked in (a leading slash or backslash, a drive letter, a ".." component
// between either separator, or one of dots and spaces that Windows reads as ".."), nor name a
// device or a file's stream on Windows.
const char* nameReason(const std::string& name) {
    if (name.empty())
        return "its name does not read: not read";
    bool outside = name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':');
    bool device = name.find(':') != std::string::npos;
    for (size_t start = 0; !outside && start <= name.size();) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        std::string_view component(name.data() + start, end - start);
        outside = component.find_first_not_of(". ") == std::string_view::npos &&
                  std::count(component.begin(), component.end(), '.') >= 2;
        device = device || windowsDevice(component);
        start = end + 1;
    }
    if (outside)
        return "its name leads outside the archive: not read";
    if (device)
        return "its name is a device or a file's stream on Windows: not read";
    return nullptr;
}

// Why a member is not hashed, or none: it is an image or a track file that is read.
const char* skipReason(const std::string& name, bool regular, bool encrypted, bool sizeSet,
                       int64_t size) {
    if (!regular)
        return "not a regular file: not read";
    if (const char* reason = nameReason(name))
        return reason;
    if (encrypted)
        return "encrypted: not read";
    if (endsWithAny(name, {".zip", ".7z", ".rar", ".tar", ".gz", ".tgz", ".xz", ".zst"}))
        return "an archive inside the archive: not followed";
    if (sizeSet && (size < 0 || uint64_t(size) > MOST_MEMBER_BYTES))
        return "it claims more bytes than a disc image holds: not read";
    if (endsWithAny(name, {".chd", ".cso", ".zso", ".dax", ".z", ".z2", ".bz2", ".table"}))
        return "a compressed image inside an archive is not read: unpack it to check it";
    if (!endsWithAny(name, {".iso", ".bin", ".img", ".cue"}))
        return "not an image or a track file: not read";
    return nullptr;
}

struct ArchiveFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// The archive's own file, read through the tool's file layer as images are: opened at once or
// refused (a FIFO or a folder is never waited on) and held like an image while it is read.
struct ArchiveFile {
    PlatformFile* file = nullptr;
    int64_t size = 0;
    std::unique_ptr<uint8_t[]> piece;
    ~ArchiveFile() { fileClose(file); }
};

la_ssize_t readPiece(archive* reader, void* data, const void** buffer) {
    ArchiveFile* source = static_cast<ArchiveFile*>(data);
    uint32_t got = fileRead(source->file, source->piece.get(), uint32_t(PIECE_BYTES));
    if (got == 0 && fileLastError() != 0) {
        archive_set_error(reader, fileLastError(), "%s", std::strerror(fileLastError()));
        return ARCHIVE_FATAL;
    }
    *buffer = source->piece.get();
    return la_ssize_t(got);
}

la_int64_t seekTo(archive* reader, void* data, la_int64_t offset, int whence) {
    ArchiveFile* source = static_cast<ArchiveFile*>(data);
    int64_t at = fileTell(source->file);
    int64_t target = whence == SEEK_SET   ? offset
                     : whence == SEEK_END ? source->size + offset
                                          : at + offset;
    if (at < 0 || target < 0 || fileSeek(source->file, target, FileOrigin::Start) != 0) {
        archive_set_error(reader, fileLastError(), "cannot move to byte %lld",
                          static_cast<long long>(target));
        return ARCHIVE_FATAL;
    }
    return target;
}

// Skips at most to the file's end: what lies past it is for the reader to find missing.
la_int64_t skipBy(archive* reader, void* data, la_int64_t request) {
    ArchiveFile* source = static_cast<ArchiveFile*>(data);
    int64_t at = fileTell(source->file);
    if (at < 0 || request < 0)
        return 0;
    int64_t step = std::min<int64_t>(request, std::max<int64_t>(source->size - at, 0));
    return seekTo(reader, data, at + step, SEEK_SET) < 0 ? ARCHIVE_FATAL : step;
}

// Opens the archive's file for `reader`, or says why it does not open.
bool openArchiveFile(const std::string& path, ArchiveFile* source) {
    switch (fileKindOf(path.c_str())) {
        case FileKind::Folder:
            toolFail("is_folder", "cannot open %s: it is a folder", path.c_str());
            return false;
        case FileKind::Missing:
            toolFail("not_found", "cannot open %s: no such file", path.c_str());
            return false;
        case FileKind::Other:
            toolFail("not_regular", "cannot open %s: it is not a regular file", path.c_str());
            return false;
        default:
            break;
    }
    source->piece.reset(new (std::nothrow) uint8_t[PIECE_BYTES]);
    if (!source->piece) {
        toolFail("out_of_memory", "not enough memory to read %s", path.c_str());
        return false;
    }
    source->file = fileOpenRead(path.c_str());
    if (!source->file || fileSeek(source->file, 0, FileOrigin::End) != 0 ||
        (source->size = fileTell(source->file)) < 0 ||
        fileSeek(source->file, 0, FileOrigin::Start) != 0) {
        toolFail("cannot_open", "cannot open %s%s", path.c_str(),
                 systemReasonOf(fileLastError()).c_str());
        return false;
    }
    return true;
}

// Streams the current member's bytes through the digests. False with the reason kept.
bool hashMember(archive* reader, const std::string& path, const std::string& name,
                ImageSums* sums) {
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[PIECE_BYTES]);
    Digests* digests = piece ? digestsCreate() : nullptr;
    if (!digests) {
        toolFail("read_failed", "cannot hash %s in %s: no digests", name.c_str(), path.c_str());
        return false;
    }
    uint64_t size = 0;
    bool ok = true;
    while (!toolStopRequested) {
        la_ssize_t got = archive_read_data(reader, piece.get(), PIECE_BYTES);
        if (got == 0)
            break;
        if (got < 0) {
            toolFail("read_failed", "cannot read %s in %s: %s", name.c_str(), path.c_str(),
                     archive_error_string(reader) ? archive_error_string(reader) : "damaged");
            ok = false;
            break;
        }
        size += uint64_t(got);
        if (size > MOST_MEMBER_BYTES) {
            toolFail("read_failed",
                     "cannot read %s in %s: it gives more bytes than a disc image "
                     "holds",
                     name.c_str(), path.c_str());
            ok = false;
            break;
        }
        digestsFeed(digests, piece.get(), size_t(got));
    }
    bool whole = digestsFinish(digests, sums);
    sums->size = size;
    if (ok && toolStopRequested)
        toolFail("interrupted", "interrupted while reading %s", path.c_str());
    return ok && whole && !toolStopRequested;
}
} // namespace

bool archivesReadable() {
    return true;
}

bool readArchive(const std::string& path, ArchiveContents* contents) {
    // Declared before the reader, so that it is closed after the reader is freed.
    ArchiveFile source;
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) {
        toolFail("out_of_memory", "not enough memory to read %s", path.c_str());
        return false;
    }
    // Only the two archive forms, never a bare compressed stream or another format.
    archive_read_support_format_zip(reader.get());
    archive_read_support_format_7zip(reader.get());
    if (!openArchiveFile(path, &source))
        return false;
    archive_read_set_callback_data(reader.get(), &source);
    archive_read_set_read_callback(reader.get(), readPiece);
    archive_read_set_seek_callback(reader.get(), seekTo);
    archive_read_set_skip_callback(reader.get(), skipBy);
    if (archive_read_open1(reader.get()) != ARCHIVE_OK) {
        toolFail("cannot_open", "cannot open %s: %s", path.c_str(),
                 archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                    : "not a .zip or .7z archive");
        return false;
    }
    for (size_t count = 0;; ++count) {
        archive_entry* entry = nullptr;
        int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF)
            return true;
        if (result < ARCHIVE_WARN || !entry) {
            toolFail("read_failed", "cannot read %s: %s", path.c_str(),
                     archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                        : "damaged");
            return false;
        }
        if (count >= MOST_MEMBERS) {
            toolFail("read_failed", "cannot read %s: more than %zu members", path.c_str(),
                     MOST_MEMBERS);
            return false;
        }
        const char* text = archive_entry_pathname_utf8(entry);
        if (!text)
            text = archive_entry_pathname(entry);
        std::string name = text ? text : "";
        if (archive_entry_filetype(entry) == AE_IFDIR)
            continue;
        const char* skip = skipReason(
            name, archive_entry_filetype(entry) == AE_IFREG, archive_entry_is_encrypted(entry) != 0,
            archive_entry_size_is_set(entry) != 0, archive_entry_size(entry));
        if (skip) {
            contents->skipped.push_back({name, skip});
            continue;
        }
        ArchiveMember member;
        member.name = name;
        if (!hashMember(reader.get(), path, name, &member.sums))
            return false;
        contents->members.push_back(member);
    }
}
#endif
