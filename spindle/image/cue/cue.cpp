// Cue sheets: the parser of a sheet's text and the disc layout of its files and tracks.
#include "spindle/image/cue/cue.h"

#include <algorithm>

namespace {
// Times in a sheet count sectors: a frame is one sector, 75 to the second, so 00:02:00 stands for
// 150 sectors.
constexpr uint32_t FRAMES_PER_SECOND = 75;
constexpr uint32_t SECONDS_PER_MINUTE = 60;
// Blocks of a disc made from a sheet: the drive's block numbers are signed 32-bit ones.
constexpr uint64_t CUE_MAX_BLOCKS = 0x7FFFFFFF;

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

bool sameWord(std::string_view a, std::string_view b) {
    return cueSameWithoutCase(a, b);
}

// The words of a line: separated by blanks, a word in double quotes may hold blanks.
// False for a quote that is not closed.
bool splitWords(std::string_view line, std::vector<std::string_view>& words) {
    // The same vector serves line after line. Its words are views into the sheet's text, not
    // copies, so anything kept beyond the line must be copied out.
    words.clear();
    size_t at = 0;
    while (at < line.size()) {
        if (isSpace(line[at])) {
            ++at;
            continue;
        }
        // A quote opens a quoted word only where a word starts. Inside a bare word it is an
        // ordinary character: ab"c d" splits into ab"c and d".
        if (line[at] == '"') {
            size_t end = line.find('"', at + 1);
            if (end == std::string_view::npos)
                return false;
            // The view leaves the quotes out, so "" yields an empty word, which still counts as
            // one. No blank is needed after the closing quote.
            words.push_back(line.substr(at + 1, end - at - 1));
            at = end + 1;
            continue;
        }
        size_t end = at;
        while (end < line.size() && !isSpace(line[end]))
            ++end;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return true;
}

// A decimal number of 1 to `maxDigits` digits.
bool parseNumber(std::string_view text, size_t maxDigits, uint32_t& value) {
    // The length limit is also the overflow guard: callers pass 2 or 3, so the value stays at 999
    // or below. Signs and blanks fail as non-digits.
    if (text.empty() || text.size() > maxDigits)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint32_t(c - '0');
    }
    return true;
}

// mm:ss:ff as a count of sectors.
bool parseTime(std::string_view text, uint32_t& frames) {
    size_t first = text.find(':');
    // A missing first colon carries npos over into `second`, so the one test below catches either
    // colon missing.
    size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos)
        return false;
    // Fields may be shorter than two digits, and minutes may have three. The largest time,
    // 999:59:74, is 4499999 frames and fits easily. A third colon falls into the last field and
    // fails there as a non-digit.
    uint32_t m, s, f;
    if (!parseNumber(text.substr(0, first), 3, m) ||
        !parseNumber(text.substr(first + 1, second - first - 1), 2, s) ||
        !parseNumber(text.substr(second + 1), 2, f) || s >= SECONDS_PER_MINUTE ||
        f >= FRAMES_PER_SECOND)
        return false;
    // For example, 00:02:10 gives (0 * 60 + 2) * 75 + 10 = 160.
    frames = (m * SECONDS_PER_MINUTE + s) * FRAMES_PER_SECOND + f;
    return true;
}

struct ModeName {
    const char* name;
    CueMode mode;
};
// commandTrack refuses a mode that is not listed here. A mode added here also needs its size in
// cueSectorSize, whose default is 2352.
constexpr ModeName modeNames[] = {
    {"MODE1/2048", CueMode::Mode1_2048}, {"MODE1/2352", CueMode::Mode1_2352},
    {"MODE2/2336", CueMode::Mode2_2336}, {"MODE2/2352", CueMode::Mode2_2352},
    {"AUDIO", CueMode::Audio},
};

// Lines that carry names, titles and flags, which the disc's blocks do not depend on.
// A CD-Text file (CDTEXTFILE) holds only names and titles as well, and is never opened.
constexpr const char* ignoredCommands[] = {"REM",   "CATALOG", "PERFORMER",  "TITLE",
                                           "FLAGS", "ISRC",    "SONGWRITER", "CDTEXTFILE"};

std::string quoted(std::string_view word) {
    return "\"" + std::string(word) + "\"";
}

// What the parser carries from line to line.
struct ParseState {
    // The caller's sheet is filled in place, so after a failure it still holds what the earlier
    // lines added.
    CueSheet& sheet;
    CueError& error;
    std::vector<std::string_view> words;
    // The line that fail() reports. Checks on an earlier track or file point it back at that
    // item's own line.
    uint32_t line = 0;
};

// Returns false in every case, so a command can report and leave in one statement.
bool fail(ParseState& p, std::string message) {
    p.error.line = p.line;
    p.error.message = std::move(message);
    return false;
}

// `count` includes the command word itself: INDEX with its number and time is 3.
bool expectWords(ParseState& p, size_t count, const char* form) {
    if (p.words.size() == count)
        return true;
    return fail(p, std::string("expected ") + form);
}

// The pointer leads into the sheet's vector, so it must not be used after another track is pushed.
CueTrack* currentTrack(ParseState& p) {
    return p.sheet.tracks.empty() ? nullptr : &p.sheet.tracks.back();
}

// The track before a new TRACK or FILE line, or before the sheet's end, has its INDEX 01.
bool trackComplete(ParseState& p) {
    CueTrack* track = currentTrack(p);
    if (!track)
        return true;
    for (const CueIndex& index : track->indexes)
        if (index.number == 1)
            return true;
    // The fault belongs to the TRACK line that lacks the index, not to the later line that
    // revealed it.
    p.line = track->line;
    return fail(p, "track " + std::to_string(track->number) + " has no INDEX 01");
}

bool fileHasTrack(ParseState& p) {
    if (p.sheet.files.empty())
        return true;
    // Looking at the last file is enough, since each earlier one was checked when the FILE line
    // after it arrived.
    uint32_t file = uint32_t(p.sheet.files.size() - 1);
    if (currentTrack(p) && currentTrack(p)->file == file)
        return true;
    p.line = p.sheet.files.back().line;
    return fail(p, "file " + quoted(p.sheet.files.back().name) + " has no track");
}

bool commandFile(ParseState& p) {
    if (!expectWords(p, 3, "FILE \"name\" BINARY"))
        return false;
    if (!sameWord(p.words[2], "BINARY"))
        return fail(p, "file type " + quoted(p.words[2]) + " is not supported (only BINARY)");
    if (p.words[1].empty())
        return fail(p, "the file has no name");
    uint32_t here = p.line;
    // A FILE line closes the track and file before it, so a track's indexes cannot be spread over
    // two files.
    if (!trackComplete(p) || !fileHasTrack(p))
        return false;
    p.line = here;
    // Each file needs a track of its own, so a sheet with more files than this could not be
    // completed.
    if (p.sheet.files.size() >= CUE_MAX_TRACKS)
        return fail(p, "more files than tracks a disc holds");
    p.sheet.files.push_back({std::string(p.words[1]), p.line});
    return true;
}

bool commandTrack(ParseState& p) {
    if (!expectWords(p, 3, "TRACK nn MODE"))
        return false;
    if (p.sheet.files.empty())
        return fail(p, "TRACK before any FILE");
    uint32_t number;
    if (!parseNumber(p.words[1], 2, number) || number < 1 || number > CUE_MAX_TRACKS)
        return fail(p, "track number " + quoted(p.words[1]) + " is not 1 to 99");
    const ModeName* mode = nullptr;
    for (const ModeName& candidate : modeNames)
        if (sameWord(p.words[2], candidate.name))
            mode = &candidate;
    if (!mode)
        return fail(p, "track mode " + quoted(p.words[2]) + " is not supported");
    uint32_t here = p.line;
    if (!trackComplete(p))
        return false;
    p.line = here;
    // The first track may carry any number in the range. Later ones count up by one, also across
    // files: 5, 6 passes and 1, 3 does not.
    if (currentTrack(p) && number != currentTrack(p)->number + 1u)
        return fail(p, "track " + std::to_string(number) + " does not follow track " +
                           std::to_string(currentTrack(p)->number));
    CueTrack track;
    track.number = uint8_t(number);
    track.mode = mode->mode;
    // A track belongs to the latest FILE line. cueLayout uses this index for both the sheet's
    // files and their lengths.
    track.file = uint32_t(p.sheet.files.size() - 1);
    track.line = p.line;
    p.sheet.tracks.push_back(std::move(track));
    return true;
}

bool commandIndex(ParseState& p) {
    if (!expectWords(p, 3, "INDEX nn mm:ss:ff"))
        return false;
    CueTrack* track = currentTrack(p);
    if (!track)
        return fail(p, "INDEX before any TRACK");
    uint32_t number, frame;
    if (!parseNumber(p.words[1], 2, number))
        return fail(p, "index number " + quoted(p.words[1]) + " is not 0 to 99");
    if (!parseTime(p.words[2], frame))
        return fail(p, "time " + quoted(p.words[2]) + " is not mm:ss:ff");
    if (track->postgap)
        return fail(p, "INDEX after POSTGAP");
    // The first index is 0 or 1 and the rest follow without a gap, so 0, 1, 2 and 1, 2 are both in
    // order.
    if (track->indexes.empty() ? number > 1 : number != track->indexes.back().number + 1u)
        return fail(p, "INDEX " + std::string(p.words[1]) + " out of order");
    // In one file the positions rise strictly: each index holds at least one sector.
    uint32_t floor = 0;
    // Kept apart from `floor` because the first index of a file may be at frame 0, which the
    // comparison below would refuse against a floor of 0.
    bool bounded = false;
    if (!track->indexes.empty()) {
        floor = track->indexes.back().frame;
        bounded = true;
    } else if (p.sheet.tracks.size() >= 2) {
        // The track before has at least its INDEX 01, as commandTrack checked it before adding
        // this one, so back() has an element. Times in another file start afresh and set no floor.
        const CueTrack& previous = p.sheet.tracks[p.sheet.tracks.size() - 2];
        if (previous.file == track->file) {
            floor = previous.indexes.back().frame;
            bounded = true;
        }
    }
    // Equal times are refused too. cueLayout relies on this rise: it subtracts these frames as
    // unsigned numbers, which would wrap if one went backwards.
    if (bounded && frame <= floor)
        return fail(p, "INDEX " + std::string(p.words[2]) + " overlaps the index before it");
    track->indexes.push_back({uint8_t(number), frame, p.line});
    return true;
}

bool commandGap(ParseState& p, bool pre) {
    const char* name = pre ? "PREGAP" : "POSTGAP";
    if (!expectWords(p, 2, pre ? "PREGAP mm:ss:ff" : "POSTGAP mm:ss:ff"))
        return false;
    CueTrack* track = currentTrack(p);
    if (!track)
        return fail(p, std::string(name) + " before any TRACK");
    uint32_t frames;
    if (!parseTime(p.words[1], frames))
        return fail(p, "time " + quoted(p.words[1]) + " is not mm:ss:ff");
    bool hasIndex = !track->indexes.empty();
    // PREGAP must come before the track's first index and POSTGAP after one, matching where
    // cueLayout places them around the file's sectors.
    if (pre ? (hasIndex || track->pregap) : (!hasIndex || track->postgap))
        return fail(p, std::string(name) + (pre ? " after INDEX or twice in a track"
                                                : " before INDEX 01 or twice in a track"));
    (pre ? track->pregap : track->postgap) = frames;
    return true;
}

bool parseLine(ParseState& p, uint32_t number, std::string_view text) {
    p.line = number;
    // Tab is let through as a separator. The cast matters where char is signed: bytes from 0x80
    // up, as in UTF-8 file names, would otherwise be negative and be refused.
    for (char c : text)
        if ((unsigned char)c < 0x20 && c != '\t')
            return fail(p, "control character in the line");
    // Splitting comes before the ignored commands are looked up, so an unclosed quote fails even
    // in a REM or TITLE line.
    if (!splitWords(text, p.words))
        return fail(p, "a quote is not closed");
    if (p.words.empty())
        return true;
    std::string_view command = p.words[0];
    for (const char* ignored : ignoredCommands)
        if (sameWord(command, ignored))
            return true;
    if (sameWord(command, "FILE"))
        return commandFile(p);
    if (sameWord(command, "TRACK"))
        return commandTrack(p);
    if (sameWord(command, "INDEX"))
        return commandIndex(p);
    if (sameWord(command, "PREGAP"))
        return commandGap(p, true);
    if (sameWord(command, "POSTGAP"))
        return commandGap(p, false);
    // Unknown commands are errors and not skipped, so a misspelt INDEX or PREGAP cannot silently
    // change the layout.
    return fail(p, "unknown command " + quoted(command));
}

bool parseEnd(ParseState& p) {
    // The end of the text closes the last track and file just as a new FILE line would. Both
    // checks pass on a sheet with neither, which is why the track count is tested after them.
    if (!trackComplete(p) || !fileHasTrack(p))
        return false;
    if (p.sheet.tracks.empty()) {
        p.line = 0;
        return fail(p, "the sheet holds no track");
    }
    return true;
}

// Sectors of `mode` a stretch of `bytes` bytes holds; false when it ends inside a sector.
bool wholeSectors(uint64_t bytes, uint32_t sectorSize, uint64_t& sectors) {
    // The count is set even when the result is false: 4705 bytes at 2352 give 2 sectors and false.
    sectors = bytes / sectorSize;
    return bytes % sectorSize == 0;
}

} // namespace

// The bytes one sector takes in the sheet's file, by which cueLayout turns frames into byte
// offsets. The default covers both 2352-byte data modes and audio.
uint32_t cueSectorSize(CueMode mode) {
    switch (mode) {
        case CueMode::Mode1_2048:
            return 2048;
        case CueMode::Mode2_2336:
            return 2336;
        default:
            return 2352;
    }
}

bool cueParse(std::string_view text, CueSheet& sheet, CueError& error) {
    sheet = {};
    error = {};
    if (text.size() > CUE_MAX_SHEET_BYTES) {
        // Names the line on which the limit falls, counting the '\n' characters before it.
        error.line =
            uint32_t(1 + std::count(text.begin(), text.begin() + CUE_MAX_SHEET_BYTES, '\n'));
        error.message =
            "the sheet is longer than " + std::to_string(CUE_MAX_SHEET_BYTES) + " bytes";
        return false;
    }
    // A UTF-8 byte order mark would otherwise stick to the first command and make it unknown.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    ParseState state{sheet, error, {}, 0};
    uint32_t number = 1;
    size_t at = 0;
    while (at < text.size()) {
        // A last line without a line end runs to the end of the text and is parsed like the
        // others.
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            end = text.size();
        if (!parseLine(state, number, text.substr(at, end - at)))
            return false;
        // "\r\n", "\n" and "\r" each end a line.
        at = end;
        // "\r\n" is passed as one line end, so the number rises by one. Blank lines are counted as
        // well, which keeps reported numbers equal to an editor's.
        if (at < text.size() && text[at] == '\r')
            ++at;
        if (at < text.size() && text[at] == '\n')
            ++at;
        ++number;
    }
    return parseEnd(state);
}

// Lays the tracks end to end on the disc as runs of blocks, each from a file or, with file -1, a
// gap without data. `fileSizes` holds byte lengths in the order of the sheet's files. The sheet
// must be one that cueParse accepted, since every track is taken to have an index and frames to
// rise within a file. After false, `disc` may be partly filled.
bool cueLayout(const CueSheet& sheet, std::span<const uint64_t> fileSizes, CueDisc& disc,
               CueError& error) {
    disc = {};
    error = {};
    if (fileSizes.size() != sheet.files.size()) {
        error.message = "file lengths do not match the sheet";
        return false;
    }
    // The next free block of the disc, in 64 bits so that addRun can compare a sum before it is
    // narrowed.
    uint64_t cursor = 0;
    // Where the present track's stretch of its file begins, in bytes and in the sheet's frames.
    uint64_t regionByte = 0;
    uint32_t regionFrame = 0;
    auto fail = [&](uint32_t line, std::string message) {
        error.line = line;
        error.message = std::move(message);
        return false;
    };
    // Appends a run at the cursor and moves the cursor past it. An empty stretch adds no run. The
    // limit test comes first, so the cursor stays within 31 bits and the casts lose nothing.
    auto addRun = [&](uint64_t count, int32_t file, uint64_t byteOffset, const CueTrack& track) {
        if (count == 0)
            return true;
        if (cursor + count > CUE_MAX_BLOCKS)
            return fail(track.line, "the disc is longer than a disc's block numbers reach");
        uint32_t size = cueSectorSize(track.mode);
        disc.runs.push_back(
            {uint32_t(cursor), uint32_t(count), file, byteOffset, size, track.mode});
        cursor += count;
        return true;
    };

    for (size_t i = 0; i < sheet.tracks.size(); ++i) {
        const CueTrack& track = sheet.tracks[i];
        const CueTrack* next = i + 1 < sheet.tracks.size() ? &sheet.tracks[i + 1] : nullptr;
        bool firstInFile = i == 0 || sheet.tracks[i - 1].file != track.file;
        bool lastInFile = !next || next->file != track.file;
        uint32_t size = cueSectorSize(track.mode);
        const std::string& fileName = sheet.files[track.file].name;
        uint64_t fileSize = fileSizes[track.file];

        // The track's stretch of its file: from its first index (from the file's start for the
        // first track of a file, whose earlier sectors are its pregap) to the next track's
        // first index, or to the file's end.
        if (firstInFile) {
            regionByte = 0;
            regionFrame = 0;
        } else {
            const CueTrack& previous = sheet.tracks[i - 1];
            uint32_t frame = track.indexes.front().frame;
            // The frames between the two starts are the previous track's, so its sector size
            // counts: 1000 frames of MODE1/2048 move on by 2048000 bytes, whatever this track's
            // mode is. `regionFrame` must still hold the previous start here.
            regionByte += uint64_t(frame - regionFrame) * cueSectorSize(previous.mode);
            regionFrame = frame;
            // Past this test the subtractions from `fileSize` below cannot wrap. A start exactly
            // at the file's end passes here and is caught by the last index check.
            if (regionByte > fileSize)
                return fail(track.line, "track " + std::to_string(track.number) +
                                            " lies past the end of " + fileName);
        }
        uint32_t index1 = 0;
        for (const CueIndex& index : track.indexes)
            if (index.number == 1)
                index1 = index.frame;
        uint64_t sectors;
        if (lastInFile) {
            // A sheet gives no length for a file's last track, so the file's own length decides,
            // and the error names the FILE line.
            if (!wholeSectors(fileSize - regionByte, size, sectors))
                return fail(sheet.files[track.file].line, fileName +
                                                              " ends inside a sector of track " +
                                                              std::to_string(track.number));
        } else {
            // Ends at the next track's first index, so an INDEX 00 stretch goes to the track it
            // leads into. With starts at frames 0 and 150 this track gets 150 sectors.
            sectors = next->indexes.front().frame - regionFrame;
            if (regionByte + sectors * size > fileSize)
                return fail(next->line, "track " + std::to_string(next->number) +
                                            " lies past the end of " + fileName);
        }
        // At least one sector from INDEX 01 (and from each later index) lies in the file.
        uint32_t lastIndex = track.indexes.back().frame;
        // Indexes rise, so testing the last one covers them all. In a file of 100 sectors with one
        // track, an index at frame 99 passes and one at 100 is refused.
        if (uint64_t(lastIndex - regionFrame) >= sectors)
            return fail(track.indexes.back().line,
                        "track " + std::to_string(track.number) + " lies past the end of " +
                            fileName + " (" + std::to_string((fileSize - regionByte) / size) +
                            " sectors from its start)");

        CueDiscTrack placed;
        placed.number = track.number;
        placed.mode = track.mode;
        placed.begin = uint32_t(std::min<uint64_t>(cursor, CUE_MAX_BLOCKS));
        // The order of the runs is the order on the disc: pregap, the file's sectors, postgap.
        // `fileStart` is taken after the pregap, because index frames count from the stretch in
        // the file.
        if (!addRun(track.pregap, -1, 0, track))
            return false;
        uint64_t fileStart = cursor;
        if (!addRun(sectors, int32_t(track.file), regionByte, track) ||
            !addRun(track.postgap, -1, 0, track))
            return false;
        // Say the cursor was 1000, with a PREGAP of 150 frames, INDEX 00 at frame 500 and INDEX 01
        // at 650 in a track that is not its file's first. Then `begin` is 1000, `fileStart` 1150
        // and `start` 1150 + (650 - 500) = 1300.
        placed.start = uint32_t(fileStart + (index1 - regionFrame));
        // INDEX 00 is left out, so the first entry equals `start`.
        for (const CueIndex& index : track.indexes)
            if (index.number >= 1)
                placed.indexStarts.push_back(uint32_t(fileStart + (index.frame - regionFrame)));
        // Runs from INDEX 01 through the postgap, so `start` plus `length` is where the next
        // track's `begin` lies.
        placed.length = uint32_t(cursor - placed.start);
        disc.tracks.push_back(std::move(placed));
    }
    disc.blocks = uint32_t(cursor);
    return true;
}

bool cueSameWithoutCase(std::string_view a, std::string_view b) {
    // Folds only a to z, independent of the locale. Other bytes, such as those of accented
    // letters, must match exactly.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}
