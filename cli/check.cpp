// check: a collection audit against a datafile. Every image found under the paths given is
// hashed as its plain contents, whatever its storage form, several at once; the sums are looked
// up in the datafile, and each of its games is then present (every one of its files found),
// incomplete, present with a wrong hash (a file of its name whose sums differ) or missing.
// A file is an image by what it is. Any file opens as a plain image, so one that does not open
// is a container (by its magic) or a cue sheet that does not read, or a file the system does not
// give: it fails, as do a file under a container's suffix without its magic and an image whose
// blocks do not read or decode. A plain file without an ISO 9660 volume is hashed as its own
// bytes when the datafile lists its name or it has a plain image's suffix; any other file is no
// image and is skipped. A disc with a track list (a cue sheet with its files, a CHD of several
// tracks) is hashed as the files of its dump set, and a sheet whose files hold several tracks
// each also as the set split one .bin per track.
#include "cli/archive.h"
#include "cli/dat.h"
#include "cli/json.h"
#include "cli/tool.h"
#include "cli/tracks.h"

#include "platform/file.h"
#include "spindle/image/forms.h"
#include "spindle/image/image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {
constexpr int32_t NO_FILE = -1;
constexpr const char* NO_VOLUME_SKIP = "no ISO 9660 volume: not checked";
// Suffixes of plain images, beside those of the storage forms.
constexpr const char* PLAIN_SUFFIXES[] = {".iso", ".bin", ".img"};

enum class FileState { Pending, Hashed, Skipped, Failed };

struct CheckedFile {
    std::string path;
    FileState state = FileState::Pending;
    bool asBytes = false; // hashed as the file's own bytes (not an image, named by the datafile)
    std::string note;     // why it was skipped
    ToolFailure failure;
    ImageSums sums;
    std::vector<uint32_t> matches;  // roms whose size and digests are the file's
    std::vector<uint32_t> expected; // roms of the file's name whose sums differ, when none match
    // A disc with a track list: the files of its dump set, each with its sums and matches; of
    // a sheet whose files hold several tracks each, after its own `ownFiles`, those of the set
    // split one .bin per track.
    size_t ownFiles = 0;
    std::vector<TrackFile> setFiles;
    std::vector<ImageSums> setSums;
    std::vector<std::vector<uint32_t>> setMatches;
    std::vector<ArchiveSkip> archiveSkips; // an archive: its members not read, and why
    bool memberUnmatched = false;          // an archive: a member matched no rom
};

// Whether a hashed file matched: some rom has its sums (an archive's, every member's).
bool fileMatched(const CheckedFile& file) {
    return !file.matches.empty() && !file.memberUnmatched;
}

std::string baseName(const std::string& path) {
    return fs::path(path).filename().string();
}

// The form whose magic a file of this name should begin with (".chd", ".cso" ...), or none.
const IsoForm* containerNamed(const std::string& name) {
    for (const IsoForm& form : isoForms())
        if (form.detect == IsoDetect::Magic && form.suffix && endsWithNoCase(name, form.suffix))
            return &form;
    return nullptr;
}

bool plainImageNamed(const std::string& name) {
    return std::any_of(std::begin(PLAIN_SUFFIXES), std::end(PLAIN_SUFFIXES),
                       [&](const char* suffix) { return endsWithNoCase(name, suffix); });
}

// The file's name and, for a compressed image, that name without its form's suffix: the names
// under which a datafile may list it.
std::vector<std::string> namesOf(const std::string& path, const IsoForm* form) {
    std::vector<std::string> names = {baseName(path)};
    std::string name = names[0];
    if (form && form->suffix && endsWithNoCase(name, form->suffix))
        names.push_back(name.substr(0, name.size() - std::strlen(form->suffix)));
    return names;
}

// A file whose opening, reading or decoding failed or was stopped: the reason shown for it.
void failHashing(CheckedFile* file, const char* code = "read_failed") {
    file->failure = toolLastFailure(toolStopRequested ? "interrupted" : code);
    file->state = FileState::Failed;
}

// A disc with a track list, checked as the files of its dump set (a cue sheet and its files, or
// what a CHD gives back as them) and, for a sheet whose files hold several tracks each, as that
// set split one .bin per track: the roms each file matches, and for one that matches none the
// roms of its name. The image is released once hashed.
void checkTrackFiles(const Datafile& dat, IsoImageHandle held, CheckedFile* file) {
    IsoImage* image = held.get();
    TrackSet set, split;
    std::vector<ImageSums> splitSums;
    bool hashed = trackSetOf(image, file->path, "", &set) &&
                  hashTrackSet(image, set, &file->setSums) &&
                  splitSetOf(image, file->path, &split) && hashTrackSet(image, split, &splitSums);
    held.reset();
    if (!hashed) {
        failHashing(file);
        return;
    }
    file->state = FileState::Hashed;
    file->ownFiles = set.files.size();
    set.files.insert(set.files.end(), split.files.begin(), split.files.end());
    file->setSums.insert(file->setSums.end(), splitSums.begin(), splitSums.end());
    file->setFiles = set.files;
    std::vector<uint32_t> expected;
    for (size_t i = 0; i < set.files.size(); ++i) {
        file->setMatches.push_back(datMatches(dat, file->setSums[i]));
        const std::vector<uint32_t>& matches = file->setMatches.back();
        file->matches.insert(file->matches.end(), matches.begin(), matches.end());
        if (matches.empty())
            for (uint32_t rom : datRomsNamed(dat, set.files[i].name))
                expected.push_back(rom);
    }
    for (uint32_t rom : expected)
        if (std::find(file->matches.begin(), file->matches.end(), rom) == file->matches.end())
            file->expected.push_back(rom);
}

// An archive of a dump set (cli/archive.h): each member that is an image or a track file is
// checked as the file it would be when unpacked, as the files of a set are; the others are told
// with their reasons. An archive with no such member is skipped.
void checkArchive(const Datafile& dat, CheckedFile* file) {
    ArchiveContents contents;
    if (!readArchive(file->path, &contents)) {
        failHashing(file);
        return;
    }
    file->archiveSkips = contents.skipped;
    if (contents.members.empty()) {
        file->state = FileState::Skipped;
        file->note = "no image or track file in the archive: not checked";
        return;
    }
    file->state = FileState::Hashed;
    std::vector<uint32_t> expected;
    for (const ArchiveMember& member : contents.members) {
        TrackFile named;
        named.name = member.name;
        file->setFiles.push_back(named);
        file->setSums.push_back(member.sums);
        file->setMatches.push_back(datMatches(dat, member.sums));
        const std::vector<uint32_t>& matches = file->setMatches.back();
        file->matches.insert(file->matches.end(), matches.begin(), matches.end());
        file->memberUnmatched = file->memberUnmatched || matches.empty();
        if (matches.empty())
            for (uint32_t rom : datRomsNamed(dat, baseName(member.name)))
                expected.push_back(rom);
    }
    file->ownFiles = file->setFiles.size();
    for (uint32_t rom : expected)
        if (std::find(file->matches.begin(), file->matches.end(), rom) == file->matches.end())
            file->expected.push_back(rom);
}

// Hashes one file: as an image when it holds an ISO 9660 volume, as bytes when it is a plain
// file without one under a name the datafile lists or a plain image's suffix, else skips it. A
// file that does not open as an image fails: any file opens as a plain one, so it is a container
// or a sheet that does not read, or a file the system does not give. A disc with a track list is
// checked as the files of its dump set.
void checkFile(const Datafile& dat, CheckedFile* file) {
    if (archiveNamed(file->path)) {
        checkArchive(dat, file);
        return;
    }
    IsoImageHandle held(isoOpen(file->path.c_str()));
    IsoImage* image = held.get();
    if (!image) {
        toolFail("cannot_open", "cannot open %s%s", file->path.c_str(), reasonOf(nullptr).c_str());
        failHashing(file, "cannot_open");
        return;
    }
    if (hasTrackFiles(image)) {
        checkTrackFiles(dat, std::move(held), file);
        return;
    }
    bool volume = image->type == IMAGE_CD || image->type == IMAGE_DVD;
    const IsoForm* form = image->form;
    if (volume) {
        bool hashed = hashImage(image, file->path, 1, &file->sums);
        bool plain = image->flags == 0;
        held.reset();
        if (!hashed) {
            failHashing(file);
            return;
        }
        file->state = FileState::Hashed;
        file->matches = datMatches(dat, file->sums);
        // A plain file's blocks are its bytes but for where the probe found them (behind a
        // header, a raw mode 1 image's sectors from 8 bytes early) and a last partial block: a
        // datafile of dumps lists the bytes as they are.
        ImageSums bytes;
        if (file->matches.empty() && plain && hashFileBytes(file->path, &bytes, false)) {
            std::vector<uint32_t> matches = datMatches(dat, bytes);
            if (!matches.empty()) {
                file->sums = bytes;
                file->matches = matches;
                file->asBytes = true;
            }
        }
    } else {
        held.reset();
        std::string name = baseName(file->path);
        bool listed = !datRomsNamed(dat, name).empty();
        // A container's name on a file without its magic: a container whose header is lost.
        const IsoForm* container = listed ? nullptr : containerNamed(name);
        if (container) {
            toolFail("cannot_open", "cannot open %s: it holds no %s header", file->path.c_str(),
                     container->name);
            failHashing(file, "cannot_open");
            return;
        }
        if (!listed && !plainImageNamed(name)) {
            file->state = FileState::Skipped;
            file->note = NO_VOLUME_SKIP;
            return;
        }
        if (!hashFileBytes(file->path, &file->sums, true)) {
            failHashing(file);
            return;
        }
        file->state = FileState::Hashed;
        file->asBytes = true;
        file->matches = datMatches(dat, file->sums);
    }
    if (file->matches.empty())
        for (const std::string& name : namesOf(file->path, form))
            for (uint32_t rom : datRomsNamed(dat, name))
                file->expected.push_back(rom);
}

// The files the cue sheets among `files` name, as normal paths: each is checked with its sheet,
// as the files of its dump set. A sheet that does not read names none.
std::set<std::string> filesOfSheets(const std::vector<CheckedFile>& files) {
    std::set<std::string> named;
    for (const CheckedFile& file : files) {
        const std::string& p = file.path;
        if (file.state != FileState::Pending || p.size() < 4 ||
            std::tolower(static_cast<unsigned char>(p[p.size() - 3])) != 'c' ||
            std::tolower(static_cast<unsigned char>(p[p.size() - 2])) != 'u' ||
            std::tolower(static_cast<unsigned char>(p[p.size() - 1])) != 'e' ||
            p[p.size() - 4] != '.')
            continue;
        for (const std::string& path : sheetFilePaths(p))
            named.insert(fs::path(path).lexically_normal().string());
    }
    return named;
}

// The files to check under `paths`, in order: each file given, and every file in each folder
// given and its folders, sorted by path. The tables and later parts of images found beside
// them, and the files of cue sheets found with them, are part of those images and left out. Paths
// that are not there fail.
std::vector<CheckedFile> gatherFiles(const std::vector<std::string>& paths) {
    std::vector<CheckedFile> files;
    for (const std::string& path : paths) {
        std::error_code error;
        fs::file_status status = fs::status(path, error);
        CheckedFile given;
        given.path = path;
        if (!fs::exists(status)) {
            toolFail("not_found", "cannot check %s: no such file", path.c_str());
            given.state = FileState::Failed;
            given.failure = toolLastFailure("not_found");
            files.push_back(given);
            continue;
        }
        if (!fs::is_directory(status)) {
            if (!fs::is_regular_file(status)) {
                given.state = FileState::Skipped;
                given.note = "not a regular file: not checked";
            }
            files.push_back(given);
            continue;
        }
        std::vector<CheckedFile> found;
        fs::recursive_directory_iterator walk(path, fs::directory_options::skip_permission_denied,
                                              error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            std::error_code kind;
            if (walk->is_directory(kind))
                continue;
            CheckedFile entry;
            entry.path = walk->path().string();
            if (!walk->is_regular_file(kind)) {
                entry.state = FileState::Skipped;
                entry.note = "not a regular file: not checked";
            }
            found.push_back(entry);
        }
        if (error) {
            toolFail("read_failed", "cannot list the folder %s", path.c_str());
            given.state = FileState::Failed;
            given.failure = toolLastFailure("read_failed");
            files.push_back(given);
        }
        std::sort(found.begin(), found.end(),
                  [](const CheckedFile& a, const CheckedFile& b) { return a.path < b.path; });
        files.insert(files.end(), found.begin(), found.end());
    }
    std::set<std::string> names;
    for (const CheckedFile& file : files)
        names.insert(file.path);
    std::set<std::string> sheetFiles = filesOfSheets(files);
    // A file named twice (a folder and a file in it) is checked once.
    std::set<std::string> seen;
    std::vector<CheckedFile> kept;
    for (CheckedFile& file : files) {
        const std::string& p = file.path;
        if (!seen.insert(fs::path(p).lexically_normal().string()).second)
            continue;
        constexpr size_t tableSuffix = sizeof ISO_TABLE_SUFFIX - 1;
        bool table = p.size() > tableSuffix &&
                     p.compare(p.size() - tableSuffix, tableSuffix, ISO_TABLE_SUFFIX) == 0 &&
                     names.count(p.substr(0, p.size() - tableSuffix));
        bool part = p.size() > 3 && (p[p.size() - 3] == 'I' || p[p.size() - 3] == 'i') &&
                    p[p.size() - 2] == '0' && p.back() >= '1' && p.back() <= '7' &&
                    (names.count(p.substr(0, p.size() - 1) + "0"));
        bool ofSheet = sheetFiles.count(fs::path(p).lexically_normal().string()) > 0;
        // A gzip image's index beside it goes with the image, as a table does.
        constexpr size_t indexSuffix = sizeof ISO_INDEX_SUFFIX - 1;
        bool index = p.size() > indexSuffix &&
                     p.compare(p.size() - indexSuffix, indexSuffix, ISO_INDEX_SUFFIX) == 0 &&
                     names.count(p.substr(0, p.size() - indexSuffix));
        if (!table && !part && !ofSheet && !index)
            kept.push_back(std::move(file));
    }
    return kept;
}

// Hashes the files on `jobs` threads at once, each taking the next file not taken yet. On a
// terminal, one progress line counts the files done; the images' own lines are left out.
void checkFiles(const Datafile& dat, std::vector<CheckedFile>* files, unsigned jobs) {
    Progress progress;
    progressStart(&progress, "check", files->size());
    bool quiet = toolIsQuiet();
    toolSetQuiet(true);
    std::mutex progressLock;
    size_t done = 0;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; !toolStopRequested && (i = next++) < files->size();) {
            if ((*files)[i].state == FileState::Pending)
                checkFile(dat, &(*files)[i]);
            std::lock_guard<std::mutex> guard(progressLock);
            progressUpdate(&progress, ++done);
        }
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 1; i < jobs && i < files->size(); ++i)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked: the calling thread and those started do the work.
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    progressEnd(&progress);
    toolSetQuiet(quiet);
}

enum class GameState { Present, Incomplete, WrongHash, Missing };

const char* gameStateKey(GameState state) {
    switch (state) {
        case GameState::Present:
            return "present";
        case GameState::Incomplete:
            return "incomplete";
        case GameState::WrongHash:
            return "wrong_hash";
        default:
            return "missing";
    }
}

struct Audit {
    std::vector<int32_t> romFile;  // per rom: the file that matched it first, or NO_FILE
    std::vector<int32_t> romWrong; // per rom: a file of its name whose sums differ, or NO_FILE
    std::vector<GameState> games;
    size_t gameCounts[4] = {};
    size_t matched = 0, wrong = 0, unmatched = 0, skipped = 0, failed = 0;
};

Audit auditOf(const Datafile& dat, const std::vector<CheckedFile>& files) {
    Audit audit;
    audit.romFile.assign(dat.roms.size(), NO_FILE);
    audit.romWrong.assign(dat.roms.size(), NO_FILE);
    for (size_t i = 0; i < files.size(); ++i) {
        const CheckedFile& file = files[i];
        if (file.state == FileState::Skipped) {
            ++audit.skipped;
        } else if (file.state != FileState::Hashed) {
            ++audit.failed;
        } else if (fileMatched(file)) {
            ++audit.matched;
        } else if (!file.expected.empty()) {
            ++audit.wrong;
        } else {
            ++audit.unmatched;
        }
        for (uint32_t rom : file.matches)
            if (audit.romFile[rom] == NO_FILE)
                audit.romFile[rom] = int32_t(i);
        for (uint32_t rom : file.expected)
            if (audit.romWrong[rom] == NO_FILE)
                audit.romWrong[rom] = int32_t(i);
    }
    for (const DatGame& game : dat.games) {
        size_t present = 0, wrong = 0;
        for (uint32_t rom = game.firstRom; rom < game.firstRom + game.romCount; ++rom) {
            present += audit.romFile[rom] != NO_FILE;
            wrong += audit.romFile[rom] == NO_FILE && audit.romWrong[rom] != NO_FILE;
        }
        GameState state = present == game.romCount ? GameState::Present
                          : wrong > 0              ? GameState::WrongHash
                          : present > 0            ? GameState::Incomplete
                                                   : GameState::Missing;
        audit.games.push_back(state);
        ++audit.gameCounts[int(state)];
    }
    return audit;
}

Json entryOf(const Datafile& dat, uint32_t rom) {
    return {{"game", datName(dat, dat.games[dat.roms[rom].game].name)},
            {"rom", datName(dat, dat.roms[rom].name)}};
}

// A file (or the datafile: `kind` "dat") that could not be checked, with the reason.
Json failureOf(const char* kind, const std::string& path, const ToolFailure& failure) {
    Json item;
    item["command"] = "check";
    item["kind"] = kind;
    jsonPutPath(item, "path", path);
    item["status"] = "failed";
    item["error"] = {{"code", failure.code}, {"message", failure.message}};
    return item;
}

Json setFilesOf(const Datafile& dat, const CheckedFile& file, size_t from, size_t to) {
    Json set = Json::array();
    for (size_t i = from; i < to; ++i) {
        const ImageSums& sums = file.setSums[i];
        Json matches = Json::array();
        for (uint32_t rom : file.setMatches[i])
            matches.push_back(entryOf(dat, rom));
        set.push_back({{"name", file.setFiles[i].name},
                       {"size", sums.size},
                       {"crc32", crcText(sums.crc)},
                       {"md5", hexText(sums.md5, 16)},
                       {"sha1", hexText(sums.sha1, 20)},
                       {"matches", matches}});
    }
    return set;
}

bool auditPassed(const std::vector<CheckedFile>& files, const Audit& audit) {
    bool images = audit.matched + audit.wrong + audit.unmatched + audit.failed > 0;
    return images && audit.matched == files.size() - audit.skipped;
}

void printJson(const CheckOptions& options, const Datafile& dat,
               const std::vector<CheckedFile>& files, const Audit& audit) {
    for (const CheckedFile& file : files) {
        if (file.state == FileState::Failed) {
            toolPrintJson(failureOf("file", file.path, file.failure));
            continue;
        }
        Json item;
        item["command"] = "check";
        item["kind"] = "file";
        jsonPutPath(item, "path", file.path);
        if (!file.archiveSkips.empty()) {
            Json skipped = Json::array();
            for (const ArchiveSkip& skip : file.archiveSkips)
                skipped.push_back({{"name", skip.name}, {"note", skip.reason}});
            item["archive_skipped"] = skipped;
        }
        if (file.state == FileState::Skipped) {
            item["status"] = "skipped";
            item["note"] = file.note;
            toolPrintJson(item);
            continue;
        }
        item["status"] = fileMatched(file)        ? "matched"
                         : !file.expected.empty() ? "wrong_hash"
                                                  : "unmatched";
        if (file.setFiles.empty()) {
            // An image without a track list is a set of one file, named as its own file.
            Json own = Json::array();
            for (uint32_t rom : file.matches)
                own.push_back(entryOf(dat, rom));
            item["files"] = Json::array({{{"name", baseName(file.path)},
                                          {"size", file.sums.size},
                                          {"crc32", crcText(file.sums.crc)},
                                          {"md5", hexText(file.sums.md5, 16)},
                                          {"sha1", hexText(file.sums.sha1, 20)},
                                          {"matches", own}}});
        } else {
            item["files"] = setFilesOf(dat, file, 0, file.ownFiles);
            if (file.ownFiles < file.setFiles.size())
                item["split"] = setFilesOf(dat, file, file.ownFiles, file.setFiles.size());
        }
        Json matches = Json::array(), expected = Json::array();
        for (uint32_t rom : file.matches)
            matches.push_back(entryOf(dat, rom));
        for (uint32_t rom : file.expected)
            expected.push_back(entryOf(dat, rom));
        item["matches"] = matches;
        if (!file.expected.empty())
            item["expected"] = expected;
        if (file.asBytes)
            item["note"] = !file.matches.empty()
                               ? "matched by the file's own bytes, not its contents as an image"
                               : "no ISO 9660 volume: hashed as the file's own bytes";
        toolPrintJson(item);
    }
    for (size_t g = 0; g < dat.games.size(); ++g) {
        const DatGame& game = dat.games[g];
        Json item;
        item["command"] = "check";
        item["kind"] = "game";
        item["game"] = datName(dat, game.name);
        item["status"] = gameStateKey(audit.games[g]);
        Json roms = Json::array();
        for (uint32_t rom = game.firstRom; rom < game.firstRom + game.romCount; ++rom) {
            Json entry;
            entry["rom"] = datName(dat, dat.roms[rom].name);
            int32_t found = audit.romFile[rom], wrong = audit.romWrong[rom];
            entry["status"] = found != NO_FILE   ? "present"
                              : wrong != NO_FILE ? "wrong_hash"
                                                 : "missing";
            if (found != NO_FILE || wrong != NO_FILE)
                jsonPutPath(entry, "path", files[size_t(found != NO_FILE ? found : wrong)].path);
            roms.push_back(entry);
        }
        item["roms"] = roms;
        toolPrintJson(item);
    }
    Json summary;
    summary["command"] = "check";
    summary["kind"] = "summary";
    summary["status"] = auditPassed(files, audit) ? "passed" : "failed";
    jsonPutPath(summary, "dat", options.dat);
    summary["games"] = {{"total", dat.games.size()},
                        {"present", audit.gameCounts[int(GameState::Present)]},
                        {"incomplete", audit.gameCounts[int(GameState::Incomplete)]},
                        {"wrong_hash", audit.gameCounts[int(GameState::WrongHash)]},
                        {"missing", audit.gameCounts[int(GameState::Missing)]}};
    summary["files"] = {{"total", files.size()},     {"matched", audit.matched},
                        {"wrong_hash", audit.wrong}, {"unmatched", audit.unmatched},
                        {"skipped", audit.skipped},  {"failed", audit.failed}};
    toolPrintJson(summary);
}

// `game "G", rom "R"`, with control characters escaped.
std::string entryText(const Datafile& dat, uint32_t rom) {
    return "game \"" + textSafe(datName(dat, dat.games[dat.roms[rom].game].name)) + "\", rom \"" +
           textSafe(datName(dat, dat.roms[rom].name)) + "\"";
}

void printText(const Datafile& dat, const std::vector<CheckedFile>& files, const Audit& audit) {
    std::FILE* out = toolOut();
    std::fprintf(out, "files:\n");
    for (const CheckedFile& file : files) {
        std::string path = textSafe(file.path);
        if (file.state == FileState::Failed) {
            std::fprintf(out, "  failed      %s: %s\n", path.c_str(),
                         textSafe(file.failure.message).c_str());
        } else if (file.state == FileState::Skipped) {
            std::fprintf(out, "  skipped     %s: %s\n", path.c_str(), file.note.c_str());
        } else if (!file.matches.empty() || !file.expected.empty()) {
            // A dump set's files may match some entries and not others.
            for (uint32_t rom : file.matches)
                std::fprintf(out, "  matched     %s: %s\n", path.c_str(),
                             entryText(dat, rom).c_str());
            for (uint32_t rom : file.expected)
                std::fprintf(out, "  wrong hash  %s: not the sums of %s\n", path.c_str(),
                             entryText(dat, rom).c_str());
        } else {
            std::fprintf(out, "  no match    %s\n", path.c_str());
        }
        for (const ArchiveSkip& skip : file.archiveSkips)
            std::fprintf(out, "  not read    %s: %s in it: %s\n", path.c_str(),
                         textSafe(skip.name).c_str(), skip.reason.c_str());
    }
    std::fprintf(out, "games:\n");
    const char* labels[] = {"present   ", "incomplete", "wrong hash", "missing   "};
    for (size_t g = 0; g < dat.games.size(); ++g) {
        const DatGame& game = dat.games[g];
        std::string line = textSafe(datName(dat, game.name));
        GameState state = audit.games[g];
        const char* between = ": ";
        for (uint32_t rom = game.firstRom;
             state != GameState::Missing && rom < game.firstRom + game.romCount; ++rom) {
            int32_t found = audit.romFile[rom], wrong = audit.romWrong[rom];
            std::string name = "\"" + textSafe(datName(dat, dat.roms[rom].name)) + "\"";
            if (found != NO_FILE)
                line += between + name + " as " + textSafe(files[size_t(found)].path);
            else if (wrong != NO_FILE)
                line += between + name + " wrong in " + textSafe(files[size_t(wrong)].path);
            else
                line += between + name + " missing";
            between = ", ";
        }
        std::fprintf(out, "  %s  %s\n", labels[int(state)], line.c_str());
    }
    std::fprintf(out,
                 "%zu of %zu games present, %zu incomplete, %zu with a wrong hash, %zu missing; "
                 "%zu files matched, %zu with a wrong hash, %zu matched nothing, %zu skipped, "
                 "%zu failed\n",
                 audit.gameCounts[0], dat.games.size(), audit.gameCounts[1], audit.gameCounts[2],
                 audit.gameCounts[3], audit.matched, audit.wrong, audit.unmatched, audit.skipped,
                 audit.failed);
}
} // namespace

int commandCheck(const CheckOptions& options) {
    Datafile dat;
    if (!datLoad(options.dat, &dat)) {
        if (options.json)
            toolPrintJson(failureOf("dat", options.dat, toolLastFailure("dat_unreadable")));
        return EXIT_FAILED;
    }
    std::vector<std::string> paths = options.paths;
    if (paths.empty())
        paths.push_back(".");
    std::vector<CheckedFile> files = gatherFiles(paths);
    checkFiles(dat, &files, options.jobs);
    if (toolStopRequested) {
        toolNote("interrupted: the check did not end");
        return EXIT_FAILED;
    }
    Audit audit = auditOf(dat, files);
    if (options.json)
        printJson(options, dat, files, audit);
    else
        printText(dat, files, audit);
    if (audit.matched + audit.wrong + audit.unmatched + audit.failed == 0)
        toolNote("no image to check under %s",
                 paths.size() == 1 ? paths[0].c_str() : "the paths given");
    return auditPassed(files, audit) ? EXIT_OK : EXIT_FAILED;
}
