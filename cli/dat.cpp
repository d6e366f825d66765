// Datafiles, read a piece at a time. A small scanner walks the file's markup only as far as it
// needs to know where each child element of <datafile> ends (tags, comments, CDATA, processing
// instructions and the document type, with quoted attribute values); runs of whole children of
// about a megabyte are handed to pugixml as fragments, their games and roms copied into the
// index, and the document freed before the next run is read. Only the run being read is held,
// so memory stays of the order of the index, whatever the file's size.
#include "cli/dat.h"

#include "cli/tool.h"

#include "platform/file.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

namespace {
constexpr size_t READ_BYTES = size_t(4) << 20; // read from the file at a time
constexpr size_t RUN_BYTES = size_t(1) << 20;  // children parsed as one fragment, at least
constexpr size_t NONE = size_t(-1);

// Where the scanner's bytes come from: the file, or bytes in memory.
struct Source {
    PlatformFile* file = nullptr;
    const char* bytes = nullptr;
    uint64_t size = 0; // the file's size, or the bytes'
    uint64_t done = 0; // bytes taken so far
};

// Up to `size` bytes from the source; 0 at its end or on a read failure.
size_t takeBytes(Source* source, char* out, size_t size) {
    uint64_t left = source->size - source->done;
    size_t count = left < size ? size_t(left) : size;
    if (count == 0)
        return 0;
    if (source->file)
        count = fileRead(source->file, out, uint32_t(count));
    else
        std::memcpy(out, source->bytes + source->done, count);
    source->done += count;
    return count;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of a digest written as exactly 2 * size hex digits; false for anything else.
bool parseDigest(const char* text, uint8_t* out, size_t size) {
    if (std::strlen(text) != 2 * size)
        return false;
    for (size_t i = 0; i < size; ++i) {
        int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = uint8_t(high << 4 | low);
    }
    return true;
}

// A CRC32 of one to eight hex digits (leading zeros may be left out).
bool parseCrc(const char* text, uint32_t* out) {
    size_t length = std::strlen(text);
    if (length == 0 || length > 8)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        int digit = hexDigit(text[i]);
        if (digit < 0)
            return false;
        value = value << 4 | uint32_t(digit);
    }
    *out = value;
    return true;
}

// A size of decimal digits that fits 64 bits.
bool parseSize(const char* text, uint64_t* out) {
    if (!*text)
        return false;
    uint64_t value = 0;
    for (const char* at = text; *at; ++at) {
        if (*at < '0' || *at > '9' || value > (UINT64_MAX - uint64_t(*at - '0')) / 10)
            return false;
        value = value * 10 + uint64_t(*at - '0');
    }
    *out = value;
    return true;
}

uint32_t prefixKey(const uint8_t* digest) {
    return uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 |
           digest[3];
}

class DatReader {
  public:
    DatReader(Source* source, const std::string& label, Datafile* dat, size_t readBytes,
              size_t runBytes)
        : source_(source), label_(label), dat_(dat), readBytes_(readBytes ? readBytes : READ_BYTES),
          runBytes_(runBytes ? runBytes : RUN_BYTES) {}
    bool read();

  private:
    Source* source_;
    const std::string& label_;
    Datafile* dat_;
    size_t readBytes_, runBytes_;
    std::vector<char> buffer_;
    size_t length_ = 0; // bytes of buffer_ in use
    uint64_t base_ = 0; // the file position of buffer_[0]
    bool ended_ = false;
    uint64_t nulAt_ = UINT64_MAX; // the position of a NUL byte read, which no XML holds
    pugi::xml_encoding encoding_ = pugi::encoding_utf8;
    // A comment or character data being passed over outside any game: the marker that ends it,
    // looked for from the scan position, and the file position where it began.
    const char* skipEnd_ = nullptr;
    uint64_t skipFrom_ = 0;
    // The scan: its position, where the run of games not yet parsed began (NONE: none), the
    // depth (0 outside the root, 1 among its children) and the elements open, the root first.
    size_t pos_ = 0, runStart_ = NONE;
    int depth_ = 0;
    std::vector<std::string> open_;
    bool rootSeen_ = false, rootDone_ = false, declarationAllowed_ = true;
    // How far the markup whose end is not held yet was scanned (file positions), and the
    // quote and bracket depth the scan had reached there, so that each read scans only the
    // bytes it brought.
    struct MarkupScan {
        uint64_t start = UINT64_MAX, done = 0;
        char quote = 0;
        int brackets = 0;
    } markupScan_;

    // What a step of the scan leaves: go on with this markup, scan on, the data ended, or a
    // failure told.
    enum class Scan { Go, Next, End, Failed };
    Scan step();
    Scan skipMarkup();
    Scan findMarkup(size_t* at);
    Scan beginSkip(size_t at);
    Scan takeMarkup(size_t at);
    Scan takeRoot(size_t at, size_t end, bool closing, bool empty);
    Scan failed(uint64_t at, const char* what);
    bool readByteOrder();

    bool more(size_t* pos, size_t* runStart);
    int startsWith(size_t at, const char* marker) const;
    size_t find(size_t from, const char* text) const;
    size_t markupEnd(size_t at);
    std::string tagName(size_t at, size_t end) const;
    bool readDeclaration(size_t at, size_t end);
    bool parseRun(size_t from, size_t to);
    bool addGame(const pugi::xml_node& game);
    uint32_t addName(const char* name);
    bool malformed(uint64_t at, const char* what);
};

bool DatReader::malformed(uint64_t at, const char* what) {
    toolFail("dat_malformed", "%s is not well-formed XML: %s at byte %llu", label_.c_str(), what,
             (unsigned long long)at);
    return false;
}

// Reads more of the source behind what is held, first dropping what is no longer needed:
// everything before `*runStart` (the run of children not parsed yet) or, outside the root,
// before `*pos`. False at the end of the source.
bool DatReader::more(size_t* pos, size_t* runStart) {
    if (ended_)
        return false;
    size_t keep = *runStart != NONE ? *runStart : *pos;
    if (keep > 0) {
        std::memmove(buffer_.data(), buffer_.data() + keep, length_ - keep);
        length_ -= keep;
        base_ += keep;
        *pos -= keep;
        if (*runStart != NONE)
            *runStart -= keep;
    }
    uint64_t left = source_->size - source_->done;
    size_t want = left < readBytes_ ? size_t(left) : readBytes_;
    if (buffer_.size() < length_ + want)
        buffer_.resize(length_ + want);
    size_t got = takeBytes(source_, buffer_.data() + length_, want);
    const void* nul = std::memchr(buffer_.data() + length_, '\0', got);
    if (nul && nulAt_ == UINT64_MAX)
        nulAt_ = base_ + uint64_t(static_cast<const char*>(nul) - buffer_.data());
    length_ += got;
    if (got == 0)
        ended_ = true;
    return got > 0;
}

// 1 when the held bytes at `at` start with `marker`, 0 when they do not, -1 when too few bytes
// are held to tell and more may come.
int DatReader::startsWith(size_t at, const char* marker) const {
    size_t size = std::strlen(marker);
    size_t held = length_ - at < size ? length_ - at : size;
    if (std::memcmp(buffer_.data() + at, marker, held) != 0)
        return 0;
    return held == size ? 1 : ended_ ? 0 : -1;
}

size_t DatReader::find(size_t from, const char* text) const {
    std::string_view held(buffer_.data(), length_);
    size_t at = held.find(text, from);
    return at == std::string_view::npos ? NONE : at + std::strlen(text);
}

// The position just past the markup that starts with '<' at `at`; NONE when its end is not held.
// A markup whose end is not held yet is scanned on from where the last call stopped.
size_t DatReader::markupEnd(size_t at) {
    MarkupScan& scan = markupScan_;
    if (scan.start != base_ + at)
        scan = MarkupScan{base_ + at, base_ + at + 1, 0, 0};
    size_t from = size_t(scan.done - base_);
    const char* markers[] = {"<!--", "<![CDATA[", "<?"};
    const char* ends[] = {"-->", "]]>", "?>"};
    for (int i = 0; i < 3; ++i) {
        int starts = startsWith(at, markers[i]);
        if (starts < 0)
            return NONE;
        if (starts > 0) {
            // The end marker may begin in the last bytes scanned.
            size_t first = at + std::strlen(markers[i]), overlap = std::strlen(ends[i]) - 1;
            size_t found = find(from > first + overlap ? from - overlap : first, ends[i]);
            scan.done = base_ + length_;
            return found;
        }
    }
    // A tag, or a declaration such as the document type with its internal subset in brackets;
    // a '>' in a quoted value ends neither.
    bool declaration = at + 1 < length_ && buffer_[at + 1] == '!';
    for (size_t i = std::max(from, at + 1); i < length_; ++i) {
        char c = buffer_[i];
        if (scan.quote) {
            scan.quote = c == scan.quote ? 0 : scan.quote;
        } else if (c == '"' || c == '\'') {
            scan.quote = c;
        } else if (declaration && c == '[') {
            ++scan.brackets;
        } else if (declaration && c == ']') {
            --scan.brackets;
        } else if (c == '>' && scan.brackets <= 0) {
            scan.start = UINT64_MAX;
            return i + 1;
        }
    }
    scan.done = base_ + length_;
    return NONE;
}

std::string DatReader::tagName(size_t at, size_t end) const {
    size_t from = at + (buffer_[at + 1] == '/' ? 2 : 1), to = from;
    while (to < end && !isSpace(buffer_[to]) && buffer_[to] != '>' && buffer_[to] != '/')
        ++to;
    return std::string(buffer_.data() + from, to - from);
}

// The encoding named by the XML declaration: UTF-8 (also when none is named) or Latin-1, which
// pugixml turns into UTF-8; any other is refused.
bool DatReader::readDeclaration(size_t at, size_t end) {
    std::string text(buffer_.data() + at, end - at);
    size_t name = text.find("encoding");
    if (name == std::string::npos)
        return true;
    size_t open = text.find_first_of("\"'", name);
    size_t close = open == std::string::npos ? open : text.find(text[open], open + 1);
    if (close == std::string::npos)
        return true; // pugixml reports the declaration's fault with its run
    std::string value = text.substr(open + 1, close - open - 1);
    for (char& c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (value == "utf-8" || value == "utf8")
        return true;
    if (value == "iso-8859-1" || value == "latin1" || value == "latin-1") {
        encoding_ = pugi::encoding_latin1;
        return true;
    }
    toolFail("dat_encoding", "%s is in the encoding %s: datafiles are read in UTF-8 or Latin-1",
             label_.c_str(), value.c_str());
    return false;
}

uint32_t DatReader::addName(const char* name) {
    size_t size = std::strlen(name);
    if (dat_->names.size() + size + 1 > UINT32_MAX)
        throw std::bad_alloc();
    auto offset = uint32_t(dat_->names.size());
    dat_->names.append(name, size);
    dat_->names.push_back('\0');
    return offset;
}

bool DatReader::addGame(const pugi::xml_node& game) {
    if (dat_->roms.size() >= UINT32_MAX - 1024 || dat_->games.size() >= UINT32_MAX)
        throw std::bad_alloc();
    DatGame entry{};
    entry.firstRom = uint32_t(dat_->roms.size());
    uint32_t gameIndex = uint32_t(dat_->games.size());
    bool named = false;
    for (pugi::xml_node rom : game.children("rom")) {
        if (std::strcmp(rom.attribute("status").value(), "nodump") == 0)
            continue;
        if (!named) {
            entry.name = addName(game.attribute("name").value());
            named = true;
        }
        DatRom item{};
        item.game = gameIndex;
        item.name = addName(rom.attribute("name").value());
        item.matchable = true;
        const char* size = rom.attribute("size").value();
        const char* crc = rom.attribute("crc").value();
        const char* md5 = rom.attribute("md5").value();
        const char* sha1 = rom.attribute("sha1").value();
        if (*size && !(item.hasSize = parseSize(size, &item.size)))
            item.matchable = false;
        if (*crc && !(item.hasCrc = parseCrc(crc, &item.crc)))
            item.matchable = false;
        if (*md5 && !(item.hasMd5 = parseDigest(md5, item.md5, 16)))
            item.matchable = false;
        if (*sha1 && !(item.hasSha1 = parseDigest(sha1, item.sha1, 20)))
            item.matchable = false;
        if (!item.hasCrc && !item.hasMd5 && !item.hasSha1)
            item.matchable = false;
        dat_->roms.push_back(item);
        ++entry.romCount;
    }
    // A game without a rom (only disks, or every rom without a dump) has nothing to match.
    if (entry.romCount > 0)
        dat_->games.push_back(entry);
    return true;
}

bool DatReader::parseRun(size_t from, size_t to) {
    if (to <= from)
        return true;
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_buffer_inplace(
        buffer_.data() + from, to - from, pugi::parse_default | pugi::parse_fragment, encoding_);
    if (parsed.status == pugi::status_out_of_memory)
        throw std::bad_alloc();
    if (!parsed)
        return malformed(base_ + from + uint64_t(parsed.offset), parsed.description());
    for (pugi::xml_node child : document.children())
        if (std::strcmp(child.name(), "game") == 0 || std::strcmp(child.name(), "machine") == 0)
            addGame(child);
    return true;
}

// The first bytes: a UTF-8 byte order mark is passed over; UTF-16 and UTF-32 are refused.
bool DatReader::readByteOrder() {
    if (startsWith(0, "\xEF\xBB\xBF") > 0) {
        pos_ = 3;
    } else if (length_ >= 2 && (buffer_[0] == '\0' || buffer_[1] == '\0' ||
                                startsWith(0, "\xFE\xFF") > 0 || startsWith(0, "\xFF\xFE") > 0)) {
        toolFail("dat_encoding",
                 "%s is in UTF-16 or UTF-32: datafiles are read in UTF-8 or Latin-1",
                 label_.c_str());
        return false;
    }
    return true;
}

DatReader::Scan DatReader::failed(uint64_t at, const char* what) {
    malformed(at, what);
    return Scan::Failed;
}

// Passes over the comment or character data being skipped, up to its end marker; only the last
// bytes, which may begin the end marker, are kept.
DatReader::Scan DatReader::skipMarkup() {
    size_t found = find(pos_, skipEnd_);
    if (found == NONE) {
        size_t tail = std::strlen(skipEnd_) - 1;
        pos_ = std::max(pos_, length_ > tail ? length_ - tail : size_t(0));
        if (more(&pos_, &runStart_))
            return Scan::Next;
        return failed(skipFrom_, "end of data inside markup");
    }
    pos_ = found;
    skipEnd_ = nullptr;
    if (depth_ == 1)
        runStart_ = pos_;
    return Scan::Next;
}

// Finds the next markup's '<' into `*at`: outside the root only white space may come before it;
// inside, the games held are parsed between games so that the text after them is not.
DatReader::Scan DatReader::findMarkup(size_t* at) {
    *at = pos_;
    if (depth_ == 0) {
        while (*at < length_ && isSpace(buffer_[*at]))
            ++*at;
        pos_ = *at;
        if (*at == length_)
            return more(&pos_, &runStart_) ? Scan::Next : Scan::End;
        if (buffer_[*at] != '<')
            return failed(base_ + *at, "text outside the root element");
        return Scan::Go;
    }
    const char* lt =
        static_cast<const char*>(std::memchr(buffer_.data() + *at, '<', length_ - *at));
    if (!lt) {
        pos_ = length_;
        if (depth_ == 1) {
            if (!parseRun(runStart_, length_))
                return Scan::Failed;
            runStart_ = length_;
        }
        if (more(&pos_, &runStart_))
            return Scan::Next;
        return failed(base_ + length_, "end of data inside <datafile>");
    }
    *at = size_t(lt - buffer_.data());
    pos_ = *at;
    return Scan::Go;
}

// A comment or character data outside any game is passed over as it is read, the games before
// it parsed first, so that it is never held whole.
DatReader::Scan DatReader::beginSkip(size_t at) {
    if (depth_ > 1)
        return Scan::Go;
    int comment = startsWith(at, "<!--"), cdata = startsWith(at, "<![CDATA[");
    if (comment < 0 || cdata < 0) {
        more(&pos_, &runStart_);
        return Scan::Next;
    }
    if (cdata > 0 && depth_ == 0)
        return failed(base_ + at, "character data outside the root element");
    if (comment == 0 && cdata == 0)
        return Scan::Go;
    if (depth_ == 1 && !parseRun(runStart_, at))
        return Scan::Failed;
    runStart_ = NONE;
    skipEnd_ = comment > 0 ? "-->" : "]]>";
    skipFrom_ = base_ + at;
    pos_ = at + (comment > 0 ? 4 : 9);
    declarationAllowed_ = false;
    return Scan::Next;
}

// The root element's start tag at `at`, ending at `end`, `empty` when it closes itself.
DatReader::Scan DatReader::takeRoot(size_t at, size_t end, bool closing, bool empty) {
    if (closing)
        return failed(base_ + at, "an end tag outside the root element");
    if (rootDone_)
        return failed(base_ + at, "a second root element");
    if (tagName(at, end) != "datafile") {
        toolFail("dat_not_datafile", "%s is not a datafile: it has no <datafile> element",
                 label_.c_str());
        return Scan::Failed;
    }
    rootSeen_ = true;
    if (empty) {
        rootDone_ = true;
    } else {
        depth_ = 1;
        open_.push_back("datafile");
        runStart_ = end;
    }
    return Scan::Next;
}

// The markup at `at`: a declaration, the root or an element inside it, whose end tag must match;
// the games held are parsed at the root's end and whenever a run of them grows long.
DatReader::Scan DatReader::takeMarkup(size_t at) {
    size_t end = markupEnd(at);
    if (end == NONE) {
        if (more(&pos_, &runStart_))
            return Scan::Next;
        return failed(base_ + pos_, "end of data inside markup");
    }
    pos_ = end;
    char second = buffer_[at + 1];
    bool declaration = declarationAllowed_ && startsWith(at, "<?xml") > 0;
    declarationAllowed_ = false;
    if (second == '!' || second == '?') {
        if (depth_ == 0 && startsWith(at, "<![CDATA[") > 0)
            return failed(base_ + at, "character data outside the root element");
        // Inside the root only comments and character data begin with "<!": a declaration
        // there is no XML, and where it would end is not the scanner's to guess.
        if (second == '!' && depth_ > 0 && startsWith(at, "<!--") == 0 &&
            startsWith(at, "<![CDATA[") == 0)
            return failed(base_ + at, "a declaration inside <datafile>");
        if (declaration && !readDeclaration(at, end))
            return Scan::Failed;
        return Scan::Next;
    }
    bool closing = second == '/';
    bool empty = !closing && end - at >= 2 && buffer_[end - 2] == '/';
    if (depth_ == 0)
        return takeRoot(at, end, closing, empty);
    if (!closing && !empty) {
        ++depth_;
        open_.push_back(tagName(at, end));
        return Scan::Next;
    }
    if (closing) {
        std::string name = tagName(at, end);
        if (name != open_.back()) {
            std::string what = "</" + name + "> where <" + open_.back() + "> is open";
            return failed(base_ + at, what.c_str());
        }
        open_.pop_back();
    }
    if (closing && --depth_ == 0) {
        if (!parseRun(runStart_, at))
            return Scan::Failed;
        runStart_ = NONE;
        rootDone_ = true;
        return Scan::Next;
    }
    if (depth_ == 1 && end - runStart_ >= runBytes_) {
        if (!parseRun(runStart_, end))
            return Scan::Failed;
        runStart_ = end;
    }
    return Scan::Next;
}

// One step of the scan: the markup being skipped, else the next markup found and taken.
DatReader::Scan DatReader::step() {
    if (nulAt_ != UINT64_MAX)
        return failed(nulAt_, "a NUL byte");
    if (skipEnd_)
        return skipMarkup();
    size_t at = 0;
    Scan found = findMarkup(&at);
    if (found != Scan::Go)
        return found;
    Scan skipped = beginSkip(at);
    if (skipped != Scan::Go)
        return skipped;
    return takeMarkup(at);
}

bool DatReader::read() {
    more(&pos_, &runStart_);
    if (!readByteOrder())
        return false;
    Scan scan;
    while ((scan = step()) == Scan::Next) {
    }
    if (scan == Scan::Failed)
        return false;
    if (!rootSeen_) {
        toolFail("dat_not_datafile", "%s is not a datafile: it has no <datafile> element",
                 label_.c_str());
        return false;
    }
    if (source_->done < source_->size) {
        toolFail("dat_unreadable", "cannot read the datafile %s: it ends at byte %llu",
                 label_.c_str(), (unsigned long long)source_->done);
        return false;
    }
    return true;
}

void sortIndex(Datafile* dat) {
    std::vector<uint64_t>* lists[] = {&dat->byCrc, &dat->byMd5, &dat->bySha1};
    size_t counts[3] = {};
    for (const DatRom& rom : dat->roms)
        if (rom.matchable)
            ++counts[rom.hasCrc ? 0 : rom.hasMd5 ? 1 : 2];
    for (int i = 0; i < 3; ++i) {
        lists[i]->clear();
        lists[i]->reserve(counts[i]);
    }
    for (size_t i = 0; i < dat->roms.size(); ++i) {
        const DatRom& rom = dat->roms[i];
        if (!rom.matchable)
            continue;
        if (rom.hasCrc)
            dat->byCrc.push_back(uint64_t(rom.crc) << 32 | i);
        else if (rom.hasMd5)
            dat->byMd5.push_back(uint64_t(prefixKey(rom.md5)) << 32 | i);
        else
            dat->bySha1.push_back(uint64_t(prefixKey(rom.sha1)) << 32 | i);
    }
    for (std::vector<uint64_t>* list : lists)
        std::sort(list->begin(), list->end());
    dat->byName.resize(dat->roms.size());
    for (size_t i = 0; i < dat->roms.size(); ++i)
        dat->byName[i] = uint32_t(i);
    std::stable_sort(dat->byName.begin(), dat->byName.end(), [dat](uint32_t a, uint32_t b) {
        return datName(*dat, dat->roms[a].name) < datName(*dat, dat->roms[b].name);
    });
}

bool loadFrom(Source* source, const std::string& label, Datafile* dat, size_t readBytes = 0,
              size_t runBytes = 0) {
    *dat = Datafile();
    try {
        DatReader reader(source, label, dat, readBytes, runBytes);
        if (!reader.read()) {
            *dat = Datafile();
            return false;
        }
        sortIndex(dat);
    } catch (const std::bad_alloc&) {
        *dat = Datafile();
        toolFail("no_memory", "not enough memory to load the datafile %s", label.c_str());
        return false;
    }
    return true;
}

bool sumsMatch(const DatRom& rom, const ImageSums& sums) {
    return rom.matchable && (!rom.hasSize || rom.size == sums.size) &&
           (!rom.hasCrc || rom.crc == sums.crc) &&
           (!rom.hasMd5 || std::memcmp(rom.md5, sums.md5, 16) == 0) &&
           (!rom.hasSha1 || std::memcmp(rom.sha1, sums.sha1, 20) == 0);
}
} // namespace

std::string_view datName(const Datafile& dat, uint32_t offset) {
    return std::string_view(dat.names.c_str() + offset);
}

bool datLoad(const std::string& path, Datafile* dat) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        toolFail("dat_not_found", "cannot read the datafile %s: no such file", path.c_str());
        return false;
    }
    if (fs::is_directory(status)) {
        toolFail("dat_is_folder", "cannot read the datafile %s: it is a folder", path.c_str());
        return false;
    }
    if (!fs::is_regular_file(status)) {
        toolFail("dat_not_regular", "cannot read the datafile %s: it is not a regular file",
                 path.c_str());
        return false;
    }
    // The file layer opens regular files only, without waiting on anything else that may have
    // taken the name since.
    Source source;
    source.file = fileOpenReadShared(path.c_str());
    int64_t size = -1;
    if (source.file && fileSeek(source.file, 0, FileOrigin::End) == 0)
        size = fileTell(source.file);
    if (size < 0 || fileSeek(source.file, 0, FileOrigin::Start) != 0) {
        fileClose(source.file);
        toolFail("dat_unreadable", "cannot read the datafile %s", path.c_str());
        return false;
    }
    source.size = uint64_t(size);
    bool loaded = loadFrom(&source, path, dat);
    fileClose(source.file);
    return loaded;
}

bool datLoadBytes(const char* bytes, size_t size, const std::string& label, Datafile* dat,
                  size_t readBytes, size_t runBytes) {
    Source source;
    source.bytes = bytes;
    source.size = size;
    return loadFrom(&source, label, dat, readBytes, runBytes);
}

std::vector<uint32_t> datMatches(const Datafile& dat, const ImageSums& sums) {
    std::vector<uint32_t> found;
    auto collect = [&](const std::vector<uint64_t>& list, uint32_t key) {
        auto at = std::lower_bound(list.begin(), list.end(), uint64_t(key) << 32);
        for (; at != list.end() && uint32_t(*at >> 32) == key; ++at)
            if (sumsMatch(dat.roms[uint32_t(*at)], sums))
                found.push_back(uint32_t(*at));
    };
    collect(dat.byCrc, sums.crc);
    collect(dat.byMd5, prefixKey(sums.md5));
    collect(dat.bySha1, prefixKey(sums.sha1));
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<uint32_t> datRomsNamed(const Datafile& dat, std::string_view name) {
    auto less = [&](uint32_t rom, std::string_view text) {
        return datName(dat, dat.roms[rom].name) < text;
    };
    std::vector<uint32_t> found;
    for (auto at = std::lower_bound(dat.byName.begin(), dat.byName.end(), name, less);
         at != dat.byName.end() && datName(dat, dat.roms[*at].name) == name; ++at)
        found.push_back(*at);
    std::sort(found.begin(), found.end());
    return found;
}
