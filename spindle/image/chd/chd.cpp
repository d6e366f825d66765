// CHD images, version 5: the header, the map (an array of 4-byte hunk numbers in uncompressed
// files, a Huffman-coded bit stream in compressed ones), the hunks with their CRC-16, the
// metadata chain that tells a CD's tracks or a DVD, and the parent CHD that a child's hunks may
// come from. Every offset and length read from the file is checked against the file's size
// before use, and a hunk whose decoded bytes do not match its CRC is never served. The map is
// held as runs of hunks, so that a map that stands for billions of copied hunks in a few bytes
// takes memory in step with its bytes.
#include "spindle/image/chd/chd.h"
#include "spindle/image/chd_facts.h"
#include "spindle/image/internal.h"

#include "platform/file.h"
#include "platform/folder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {
constexpr uint32_t maxHunkBytes = 512 * 1024;
constexpr uint32_t mapHeaderBytes = 16;
// Parents of parents: a chain longer than this is taken for a loop.
constexpr int maxParentDepth = 8;
// The longest CD track text read; chdman's are under 100 bytes.
constexpr uint32_t maxTrackText = 256;
constexpr uint32_t maxTracks = 99;
// What the read path reads of the file at once: the hunks that follow come along.
constexpr uint32_t readWindow = 65536;

// The expanded map's type of a hunk of an uncompressed file in neither this file nor a parent
// (beside the compressed map's types, chd.h).
enum : uint8_t { typeZeros = 7 };

// A track of a CD's metadata.
struct Track {
    uint32_t frames;
    uint32_t dataBytes; // sector bytes each frame holds at its start
    bool audio;
    bool subcode;
    char type[32];
    uint32_t pregap;   // frames before INDEX 01 (CHT2; 0 for CHTR)
    bool pregapStored; // the pregap is the first of `frames`, else not stored at all
    uint32_t postgap;  // frames after the track that are not stored
};

// Where a track of a disc of several tracks lies: its blocks from `begin` to `stored` are zero
// sectors of its type (a pregap the CHD does not hold), then come `frames` frames from CHD frame
// `firstFrame`, and after them the postgap's zero sectors up to `end`.
struct DiscTrack {
    uint32_t begin;
    uint32_t stored; // first block served from a frame
    uint32_t end;
    uint32_t frames;
    uint64_t firstFrame;
};

// The map as runs of hunks, so that what it takes stays in step with what the file holds: a
// hunk the file holds is a run of its own, and copies or parent hunks in turn (or one copied
// or parent hunk again and again), which the map sends in a bit or less a hunk, are one run.
// A run starts only where the map's stream spends a bit at least: there are never more runs
// than bits in the stream (or entries of an uncompressed map).
struct MapRun {
    uint64_t offset; // of the run's first hunk
    uint32_t first;  // its first hunk; the run lasts to the next run's first
    uint32_t length;
    uint16_t crc;
    uint8_t type;
    bool steps; // each hunk's offset one hunk (a copy) or one hunk's units (parent) past the last
};
} // namespace

struct ChdState {
    PlatformFile* file;
    bool ownsFile;
    uint64_t fileBytes;
    char path[ISO_PATH_SIZE];
    uint32_t compressors[4];
    uint64_t logicalBytes;
    uint32_t hunkbytes;
    uint32_t unitbytes;
    uint32_t hunkcount;
    bool compressed; // compressor 0 set: a compressed map and hunks with CRCs
    uint64_t metaOffset;
    uint8_t rawSha1[20];
    uint8_t sha1[20];
    uint8_t parentSha1[20];
    MapRun* runs;
    uint32_t runCount;
    ChdState* parent;
    // Taken around every read of this state's file and cache when it serves as a parent, whose
    // hunks the child's decoding threads may ask for at once.
    std::mutex lock;

    // What is served: block n is unit firstUnit + n, blocksize bytes from its start.
    uint64_t firstUnit;
    uint32_t blockofs;
    uint32_t blocksize;
    uint32_t blocks;
    bool audio; // 16-bit samples stored big-endian, served little-endian
    // The CD's tracks, for `info`.
    Track tracks[maxTracks];
    uint32_t trackCount;
    uint32_t servedTrack; // from 1; 0 for a DVD, a raw CHD and a disc of several tracks
    // A CD of several tracks is served as its disc: every block as a raw sector, the tracks in
    // order with their gaps and without the padding frames between them.
    DiscTrack disc[maxTracks];
    IsoTrack listed[maxTracks];

    // The read path's hunk cache and codecs, and a window of the file's bytes from
    // `windowStart` that a read of hunks in order takes along: hunks lie back to back.
    uint8_t* cache;
    uint8_t* input;
    uint32_t inputBytes; // at least hunkbytes
    uint64_t windowStart;
    uint32_t windowLength;
    uint32_t lastHunk; // the hunk loaded last, to recognise reading in order
    bool lastHunkValid;
    uint32_t cachedHunk;
    bool cacheValid;
    ChdCodecs* codecs;
    // Counted by the read path and by every decoding thread.
    mutable std::atomic<uint64_t> rebuilt;
    // Where the open's refusal is told (isoFailAloud): the caller's reason, while it opens.
    IsoReason* refusal;
};

struct ChdDecoder {
    const ChdState* state;
    ChdCodecs* codecs;
    uint8_t* hunk;
};

namespace {
// The map's type symbols, hunk by hunk, with runs expanded: the type code, then a type a call.
struct TypeReader {
    ChdHuffman code{};
    ChdBits* bits;
    // Runs repeat the last type that was not a run.
    uint8_t last = 0;
    uint32_t repeat = 0;

    explicit TypeReader(ChdBits* from) : bits(from) {}
    ~TypeReader() { chdHuffmanFree(&code); }
    TypeReader(const TypeReader&) = delete;
    TypeReader& operator=(const TypeReader&) = delete;

    // Reads the type code. 0, or -1 with the reason.
    int start(const char** why) {
        if (chdHuffmanInit(&code, 16, 8) != 0) {
            *why = "not enough memory";
            return -1;
        }
        if (chdHuffmanReadRle(&code, bits) != 0 || chdHuffmanBuild(&code) != 0) {
            *why = "map type code damaged";
            return -1;
        }
        return 0;
    }
    // The next hunk's type symbol, or -1 with the reason.
    int next(const char** why) {
        if (repeat > 0) {
            --repeat;
            return last;
        }
        int symbol = chdHuffmanDecode(&code, bits);
        if (symbol == CHD_MAP_RLE_SMALL || symbol == CHD_MAP_RLE_LARGE) {
            int first = chdHuffmanDecode(&code, bits);
            int second = symbol == CHD_MAP_RLE_LARGE ? chdHuffmanDecode(&code, bits) : 0;
            if (first >= 0 && second >= 0) {
                // This hunk and the repeats after it.
                repeat = symbol == CHD_MAP_RLE_SMALL
                             ? 2 + uint32_t(first)
                             : 2 + 16 + (uint32_t(first) << 4) + uint32_t(second);
                return last;
            }
            symbol = -1;
        }
        if (symbol < 0 || symbol > CHD_MAP_PARENT_1 || bits->overrun()) {
            *why = "map types damaged";
            return -1;
        }
        last = uint8_t(symbol);
        return last;
    }
};

// Whether the stream holds the types of `hunks` hunks, leaving `bits` after the last of them,
// where the hunks' fields begin. 0, or -1 with the reason.
int readTypes(ChdBits* bits, uint32_t hunks, const char** why) {
    TypeReader types(bits);
    if (types.start(why) != 0)
        return -1;
    for (uint32_t hunk = 0; hunk < hunks; ++hunk)
        if (types.next(why) < 0)
            return -1;
    if (bits->overrun()) {
        *why = "map stream ends early";
        return -1;
    }
    return 0;
}

// Expands the compressed map hunk by hunk, each entry to `visit(hunk, entry)` in order, and
// checks the expanded map's CRC. Memory of its own: the type code alone. 0, or -1 with the
// reason (the entries visited before a failure are then of no use).
template <typename Visit>
int walkMap(const uint8_t* header, const uint8_t* stream, size_t streamBytes, uint32_t hunks,
            uint32_t hunkbytes, uint32_t unitbytes, Visit&& visit, const char** why) {
    uint64_t offset = chdBe(header + 4, 6);
    uint16_t expectedCrc = uint16_t(chdBe(header + 10, 2));
    int lengthBits = header[12];
    int selfBits = header[13];
    int parentBits = header[14];
    if (lengthBits > 32 || selfBits > 32 || parentBits > 32) {
        *why = "map field widths out of range";
        return -1;
    }
    // The fields follow the types of every hunk: two readers walk the stream side by side.
    ChdBits bits{stream, streamBytes, 0};
    if (readTypes(&bits, hunks, why) != 0)
        return -1;
    ChdBits fields{stream, streamBytes, bits.position};
    ChdBits typeBits{stream, streamBytes, 0};
    TypeReader types(&typeBits);
    if (types.start(why) != 0)
        return -1;
    uint64_t unitsPerHunk = hunkbytes / unitbytes;
    uint64_t lastSelf = 0, lastParent = 0;
    uint16_t crc = 0xFFFF;
    for (uint32_t hunk = 0; hunk < hunks; ++hunk) {
        ChdMapEntry entry{};
        int type = types.next(why);
        if (type < 0)
            return -1;
        entry.type = uint8_t(type);
        switch (entry.type) {
            case 0:
            case 1:
            case 2:
            case 3:
                entry.length = fields.read(lengthBits);
                entry.crc = uint16_t(fields.read(16));
                entry.offset = offset;
                offset += entry.length;
                break;
            case CHD_MAP_STORED:
                entry.length = hunkbytes;
                entry.crc = uint16_t(fields.read(16));
                entry.offset = offset;
                offset += hunkbytes;
                break;
            case CHD_MAP_SELF:
                entry.offset = lastSelf = fields.read(selfBits);
                break;
            case CHD_MAP_SELF_0:
                entry.type = CHD_MAP_SELF;
                entry.offset = lastSelf;
                break;
            case CHD_MAP_SELF_1:
                entry.type = CHD_MAP_SELF;
                entry.offset = ++lastSelf;
                break;
            case CHD_MAP_PARENT:
                entry.offset = lastParent = fields.read(parentBits);
                break;
            case CHD_MAP_PARENT_SELF:
                entry.type = CHD_MAP_PARENT;
                entry.offset = lastParent = hunk * unitsPerHunk;
                break;
            case CHD_MAP_PARENT_0:
                entry.type = CHD_MAP_PARENT;
                entry.offset = lastParent;
                break;
            case CHD_MAP_PARENT_1:
                entry.type = CHD_MAP_PARENT;
                entry.offset = lastParent += unitsPerHunk;
                break;
            default:
                *why = "map types damaged";
                return -1;
        }
        uint8_t raw[12];
        raw[0] = entry.type;
        chdPutBe(raw + 1, entry.length, 3);
        chdPutBe(raw + 4, entry.offset, 6);
        chdPutBe(raw + 10, entry.crc, 2);
        crc = chdCrc16(raw, sizeof raw, crc);
        visit(hunk, entry);
    }
    if (fields.overrun()) {
        *why = "map stream ends early";
        return -1;
    }
    if (crc != expectedCrc) {
        *why = "map CRC does not match";
        return -1;
    }
    return 0;
}
} // namespace

int chdCheckMapTypes(const uint8_t* stream, size_t streamBytes, uint32_t hunks, const char** why) {
    ChdBits bits{stream, streamBytes, 0};
    return readTypes(&bits, hunks, why);
}

int chdDecodeMap(const uint8_t* header, const uint8_t* stream, size_t streamBytes, uint32_t hunks,
                 uint32_t hunkbytes, uint32_t unitbytes, ChdMapEntry* entries, const char** why) {
    return walkMap(
        header, stream, streamBytes, hunks, hunkbytes, unitbytes,
        [&](uint32_t hunk, const ChdMapEntry& entry) { entries[hunk] = entry; }, why);
}

namespace {
// The CHDs being opened, the child first and each one's parent after it: a parent that is one
// of them makes a loop.
struct OpenChain {
    const ChdState* members[maxParentDepth + 1];
    int count;
    bool loopTold; // the loop's line is out: the children above say no more
};

ChdState* openChd(PlatformFile* file, bool ownsFile, const char* path, OpenChain* chain,
                  IsoReason* refusal);

// The files named as parents (isoSetChdParents), looked at when none beside a child is its
// parent.
std::mutex namedParentsLock;
std::vector<std::string> namedParents;

// Whether `path` is a CHD whose sha1 is `sha1`.
bool isParentFile(const char* path, const uint8_t* sha1) {
    PlatformFile* file = isoOpenFileRead(path);
    if (!file)
        return false;
    uint8_t header[CHD_HEADER_BYTES];
    bool match = fileReadAt(file, 0, header, CHD_HEADER_BYTES) == CHD_HEADER_BYTES &&
                 std::memcmp(header, "MComprHD", 8) == 0 && chdBe(header + 12, 4) == 5 &&
                 std::memcmp(header + 84, sha1, 20) == 0;
    fileClose(file);
    return match;
}

struct ParentSearch {
    const char* folder; // "" for the current one
    size_t folderLength;
    const char* childPath;
    const uint8_t* sha1;
    char found[ISO_PATH_SIZE];
    bool hit;
};

// Whether the file `name` of the search's folder is a CHD whose sha1 is the one looked for.
bool visitParent(void* context, const char* name) {
    auto* search = static_cast<ParentSearch*>(context);
    size_t nameLength = std::strlen(name);
    // Only files named as CHDs are opened: "*.chd" in any case.
    static constexpr char suffix[] = ".chd";
    size_t suffixLength = sizeof suffix - 1;
    if (nameLength <= suffixLength || search->folderLength + nameLength >= sizeof search->found)
        return false;
    for (size_t i = 0; i < suffixLength; ++i) {
        char c = name[nameLength - suffixLength + i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != suffix[i])
            return false;
    }
    char candidate[ISO_PATH_SIZE];
    std::memcpy(candidate, search->folder, search->folderLength);
    std::memcpy(candidate + search->folderLength, name, nameLength + 1);
    if (std::strcmp(candidate, search->childPath) == 0)
        return false;
    bool match = isParentFile(candidate, search->sha1);
    if (match) {
        std::memcpy(search->found, candidate, search->folderLength + nameLength + 1);
        search->hit = true;
    }
    return match;
}

// Says that the parent of the chain's last member (`state`) is one of the chain: each member's
// path, and the one it leads back to.
void tellLoop(OpenChain* chain, int back, ChdState* state) {
    std::string text = chain->members[0]->path;
    for (int i = 1; i < chain->count; ++i)
        text += std::string(", whose parent is ") + chain->members[i]->path;
    text += std::string(", whose parent is ") + chain->members[back]->path + " again";
    isoFailAloud(state->refusal, IsoErrorCode::BadHeader, "%s: its chain of parents loops: %s",
                 chain->members[0]->path, text.c_str());
    chain->loopTold = true;
}

// Finds and opens the parent of `state`: in its folder, else among the files named as parents.
// 0, or -1 with its refusal told.
int openParent(ChdState* state, OpenChain* chain) {
    char sha1[41];
    chdSha1Text(state->parentSha1, sha1);
    int depth = chain->count - 1;
    for (int i = 0; i < chain->count; ++i)
        if (std::memcmp(chain->members[i]->sha1, state->parentSha1, 20) == 0) {
            tellLoop(chain, i, state);
            return -1;
        }
    if (depth >= maxParentDepth) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: its chain of parents is longer than %d", state->path, maxParentDepth);
        return -1;
    }
    ParentSearch search{};
    const char* slash = std::strrchr(state->path, '/');
#ifdef _WIN32
    const char* backslash = std::strrchr(state->path, '\\');
    if (backslash && (!slash || backslash > slash))
        slash = backslash;
#endif
    char folder[ISO_PATH_SIZE] = ".";
    if (slash) {
        search.folderLength = size_t(slash - state->path) + 1;
        std::memcpy(folder, state->path, search.folderLength);
        folder[search.folderLength] = '\0';
        search.folder = folder;
    } else {
        search.folder = "";
    }
    search.childPath = state->path;
    search.sha1 = state->parentSha1;
    folderEachEntry(slash ? folder : ".", visitParent, &search);
    std::vector<std::string> named;
    {
        std::lock_guard<std::mutex> hold(namedParentsLock);
        named = namedParents;
    }
    std::string others;
    for (size_t i = 0; i < named.size() && !search.hit; ++i) {
        if (named[i] == state->path || named[i].size() >= sizeof search.found)
            continue;
        if (isParentFile(named[i].c_str(), state->parentSha1)) {
            std::memcpy(search.found, named[i].c_str(), named[i].size() + 1);
            search.hit = true;
        }
        others += (others.empty() ? "" : ", ") + named[i];
    }
    if (!search.hit) {
        if (others.empty())
            isoFailAloud(state->refusal, IsoErrorCode::NoSuchFile,
                         "%s needs its parent CHD, whose SHA-1 is %s: no CHD in its folder has it",
                         state->path, sha1);
        else
            isoFailAloud(state->refusal, IsoErrorCode::NoSuchFile,
                         "%s needs its parent CHD, whose SHA-1 is %s: no CHD in its folder has "
                         "it, nor does %s",
                         state->path, sha1, others.c_str());
        return -1;
    }
    PlatformFile* file = isoOpenFileRead(search.found);
    IsoReason why;
    state->parent = file ? openChd(file, true, search.found, chain, &why) : nullptr;
    if (!state->parent) {
        // The parent's refusal says why, as the child's; a loop's, told once, is the child's
        // as it is.
        if (chain->loopTold)
            *state->refusal = why;
        else if (file)
            isoFailAloud(state->refusal,
                         why.code == IsoErrorCode::None ? IsoErrorCode::BadHeader : why.code,
                         "%s: its parent %s does not open%s%s", state->path, search.found,
                         why.code == IsoErrorCode::None ? "" : ": ", why.text);
        return -1;
    }
    if (state->parent->unitbytes != state->unitbytes) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: its parent %s has units of %u bytes, not %u", state->path, search.found,
                     state->parent->unitbytes, state->unitbytes);
        return -1;
    }
    return 0;
}

// Gathers a map's entries, in hunk order, into runs: only counts them when `runs` is none.
struct RunBuilder {
    MapRun* runs;
    uint64_t unitsPerHunk;
    uint32_t count = 0;
    MapRun current{};
    // The bytes of the file that the hunks it holds take, one after the other in a compressed
    // map (an uncompressed one may place several hunks on the same bytes).
    uint64_t heldBytes = 0;

    void add(uint32_t hunk, const ChdMapEntry& entry) {
        if (entry.type <= CHD_MAP_STORED)
            heldBytes += entry.length;
        if (count > 0 && extends(hunk, entry))
            return;
        if (count > 0 && runs)
            runs[count - 1] = current;
        current = {entry.offset, hunk, entry.length, entry.crc, entry.type, false};
        ++count;
    }
    void finish() {
        if (count > 0 && runs)
            runs[count - 1] = current;
    }
    bool extends(uint32_t hunk, const ChdMapEntry& entry) {
        if (entry.type != current.type ||
            !(entry.type == CHD_MAP_SELF || entry.type == CHD_MAP_PARENT ||
              entry.type == typeZeros))
            return false;
        uint64_t unit = entry.type == CHD_MAP_PARENT ? unitsPerHunk : 1;
        uint64_t n = hunk - current.first;
        if (n == 1 && entry.offset == current.offset + unit) {
            current.steps = true;
            return true;
        }
        return entry.offset == current.offset + (current.steps ? n * unit : 0);
    }
};

// The bytes a state's hunks hold: its logical data and the rest of its last hunk.
uint64_t heldSpan(const ChdState* state) {
    return uint64_t(state->hunkcount) * state->hunkbytes;
}

// The last hunk of run `i`.
uint32_t lastHunkOf(const ChdState* state, uint32_t i) {
    return (i + 1 < state->runCount ? state->runs[i + 1].first : state->hunkcount) - 1;
}

// The entry of hunk `hunk` of run `i`.
ChdMapEntry entryInRun(const ChdState* state, uint32_t i, uint32_t hunk) {
    const MapRun& run = state->runs[i];
    uint64_t unit = run.type == CHD_MAP_PARENT ? state->hunkbytes / state->unitbytes : 1;
    uint64_t offset = run.offset + (run.steps ? (hunk - run.first) * unit : 0);
    return {offset, run.length, run.crc, run.type};
}

// The map's entry of hunk `hunk`.
ChdMapEntry entryOf(const ChdState* state, uint32_t hunk) {
    // Where every hunk is a run of its own, as in most files, the run is the hunk.
    if (state->runCount == state->hunkcount)
        return entryInRun(state, hunk, hunk);
    uint32_t low = 0, high = state->runCount;
    while (high - low > 1) {
        uint32_t middle = low + (high - low) / 2;
        if (state->runs[middle].first <= hunk)
            low = middle;
        else
            high = middle;
    }
    return entryInRun(state, low, hunk);
}

// Checks every run of the map against the file and the parent: the first and last entries of
// each, between which a run's offsets rise evenly. 0, or -1 with a line.
int checkMap(ChdState* state) {
    for (uint32_t i = 0; i < state->runCount; ++i) {
        const MapRun& run = state->runs[i];
        uint32_t hunk = run.first;
        ChdMapEntry entry = entryInRun(state, i, hunk);
        bool sound = true;
        switch (entry.type) {
            case 0:
            case 1:
            case 2:
            case 3:
                sound = state->compressors[entry.type] != 0 && entry.length <= state->hunkbytes &&
                        entry.offset <= state->fileBytes &&
                        entry.length <= state->fileBytes - entry.offset;
                break;
            case CHD_MAP_STORED:
                sound = entry.offset <= state->fileBytes &&
                        state->hunkbytes <= state->fileBytes - entry.offset;
                break;
            case CHD_MAP_SELF:
                // A copy of an earlier hunk, so that following copies always ends: for every
                // hunk of the run when it holds for its first.
                sound = entry.offset < hunk;
                break;
            case CHD_MAP_PARENT: {
                // The highest offset of the run is its last hunk's. A parent hunk may reach
                // into the parent's last hunk past its logical data, which that hunk holds
                // whole (chdman's children of a parent whose last hunk is partial).
                hunk = lastHunkOf(state, i);
                entry = entryInRun(state, i, hunk);
                uint64_t span = state->parent ? heldSpan(state->parent) : 0;
                sound = state->parent && entry.offset <= span / state->unitbytes &&
                        uint64_t(state->hunkbytes) <= span - entry.offset * state->unitbytes;
                break;
            }
            case typeZeros:
                break;
            default:
                sound = false;
        }
        if (!sound) {
            isoFailAloud(
                state->refusal, IsoErrorCode::BadHeader,
                "%s: map entry of hunk %u (type %u, offset %llu, length %u) lies outside the "
                "file or its parent",
                state->path, hunk, unsigned(entry.type), (unsigned long long)entry.offset,
                entry.length);
            return -1;
        }
    }
    return 0;
}

// Builds the runs of the map that `each(visit)` walks: counted first, refused when its hunks
// need more bytes than the file holds, then made. 0, or -1 with a console line.
template <typename Walk>
int buildRuns(ChdState* state, Walk&& each) {
    RunBuilder counter{nullptr, state->hunkbytes / state->unitbytes};
    if (each([&](uint32_t hunk, const ChdMapEntry& entry) { counter.add(hunk, entry); }) != 0)
        return -1;
    if (state->compressed && counter.heldBytes > state->fileBytes) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: the map's hunks take %llu bytes, more than the file's %llu", state->path,
                     (unsigned long long)counter.heldBytes, (unsigned long long)state->fileBytes);
        return -1;
    }
    state->runs =
        static_cast<MapRun*>(std::calloc(counter.count ? counter.count : 1, sizeof(MapRun)));
    if (!state->runs) {
        isoFailAloud(state->refusal, IsoErrorCode::OutOfMemory,
                     "%s: not enough memory for a map of %u hunks", state->path, state->hunkcount);
        return -1;
    }
    RunBuilder builder{state->runs, counter.unitsPerHunk};
    if (each([&](uint32_t hunk, const ChdMapEntry& entry) { builder.add(hunk, entry); }) != 0)
        return -1;
    builder.finish();
    state->runCount = builder.count;
    return checkMap(state);
}

int loadMap(ChdState* state, uint64_t mapOffset) {
    if (!state->compressed) {
        // hunkcount 4-byte entries: the hunk's file offset / hunkbytes, 0 for none.
        uint64_t bytes = uint64_t(state->hunkcount) * 4;
        if (mapOffset > state->fileBytes || bytes > state->fileBytes - mapOffset) {
            isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                         "%s: map of %u hunks does not fit in the file", state->path,
                         state->hunkcount);
            return -1;
        }
        auto* raw = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
        if (!raw || isoReadFully(state->file, mapOffset, raw, bytes) != bytes) {
            std::free(raw);
            isoFailAloud(state->refusal, IsoErrorCode::ReadFailed, "Error loading %s", state->path);
            return -1;
        }
        uint64_t unitsPerHunk = state->hunkbytes / state->unitbytes;
        int result = buildRuns(state, [&](auto&& visit) {
            for (uint32_t hunk = 0; hunk < state->hunkcount; ++hunk) {
                ChdMapEntry entry{};
                uint64_t at = chdBe(raw + 4 * size_t(hunk), 4);
                if (at != 0) {
                    entry.type = CHD_MAP_STORED;
                    entry.offset = at * state->hunkbytes;
                    entry.length = state->hunkbytes;
                } else if (state->parent) {
                    entry.type = CHD_MAP_PARENT;
                    entry.offset = hunk * unitsPerHunk;
                } else {
                    entry.type = typeZeros;
                }
                visit(hunk, entry);
            }
            return 0;
        });
        std::free(raw);
        return result;
    }
    uint8_t header[mapHeaderBytes];
    if (mapOffset > state->fileBytes || mapHeaderBytes > state->fileBytes - mapOffset ||
        isoReadFully(state->file, mapOffset, header, mapHeaderBytes) != mapHeaderBytes) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: the map lies past the end of the file", state->path);
        return -1;
    }
    uint64_t streamBytes = chdBe(header, 4);
    if (streamBytes > state->fileBytes - mapOffset - mapHeaderBytes) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: the map of %llu bytes lies past the end of the file", state->path,
                     (unsigned long long)streamBytes);
        return -1;
    }
    // Each type symbol takes a bit at least, and a run of three symbols stands for at most 273
    // hunks: a stream holds no more than 91 hunks a bit.
    if (state->hunkcount > streamBytes * 8 * 91 + 273) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: a map of %llu bytes cannot hold %u hunks", state->path,
                     (unsigned long long)streamBytes, state->hunkcount);
        return -1;
    }
    auto* stream = static_cast<uint8_t*>(std::malloc(streamBytes ? streamBytes : 1));
    if (!stream ||
        isoReadFully(state->file, mapOffset + mapHeaderBytes, stream, streamBytes) != streamBytes) {
        std::free(stream);
        isoFailAloud(state->refusal, IsoErrorCode::ReadFailed, "Error loading %s", state->path);
        return -1;
    }
    const char* why = nullptr;
    int result = buildRuns(state, [&](auto&& visit) {
        if (walkMap(header, stream, streamBytes, state->hunkcount, state->hunkbytes,
                    state->unitbytes, visit, &why) == 0)
            return 0;
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader, "%s: %s", state->path, why);
        return -1;
    });
    std::free(stream);
    return result;
}

// The header; 0, or -1 with a console line.
int readHeader(ChdState* state, uint64_t* mapOffset) {
    uint8_t header[CHD_HEADER_BYTES];
    if (state->fileBytes < 16 || isoReadFully(state->file, 0, header, 16) != 16 ||
        std::memcmp(header, "MComprHD", 8) != 0) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader, "%s: not a CHD file", state->path);
        return -1;
    }
    uint64_t version = chdBe(header + 12, 4);
    if (version == 3 || version == 4) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: CHD version %u is not read, only version 5 (chdman copy writes one)",
                     state->path, unsigned(version));
        return -1;
    }
    if (version != 5) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader, "%s: unknown CHD version %llu",
                     state->path, (unsigned long long)version);
        return -1;
    }
    if (chdBe(header + 8, 4) != CHD_HEADER_BYTES || state->fileBytes < CHD_HEADER_BYTES ||
        isoReadFully(state->file, 0, header, CHD_HEADER_BYTES) != CHD_HEADER_BYTES) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: CHD header of %llu bytes refused", state->path,
                     (unsigned long long)chdBe(header + 8, 4));
        return -1;
    }
    for (int i = 0; i < 4; ++i) {
        state->compressors[i] = uint32_t(chdBe(header + 16 + 4 * i, 4));
        if (state->compressors[i] != 0 && !chdCodecKnown(state->compressors[i])) {
            char tag[5] = {};
            std::memcpy(tag, header + 16 + 4 * i, 4);
            for (char& c : tag)
                if (c && (c < 0x20 || c > 0x7E))
                    c = '?';
            isoFailAloud(state->refusal, IsoErrorCode::BadHeader, "%s: unknown CHD codec '%s'",
                         state->path, tag);
            return -1;
        }
    }
    state->compressed = state->compressors[0] != 0;
    state->logicalBytes = chdBe(header + 32, 8);
    *mapOffset = chdBe(header + 40, 8);
    state->metaOffset = chdBe(header + 48, 8);
    state->hunkbytes = uint32_t(chdBe(header + 56, 4));
    state->unitbytes = uint32_t(chdBe(header + 60, 4));
    std::memcpy(state->rawSha1, header + 64, 20);
    std::memcpy(state->sha1, header + 84, 20);
    std::memcpy(state->parentSha1, header + 104, 20);
    if (state->hunkbytes == 0 || state->hunkbytes > maxHunkBytes || state->unitbytes == 0 ||
        state->hunkbytes % state->unitbytes != 0) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: CHD hunks of %u bytes in units of %u refused", state->path,
                     state->hunkbytes, state->unitbytes);
        return -1;
    }
    uint64_t hunks =
        state->logicalBytes / state->hunkbytes + (state->logicalBytes % state->hunkbytes != 0);
    if (hunks > UINT32_MAX) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader, "%s: %llu hunks refused", state->path,
                     (unsigned long long)hunks);
        return -1;
    }
    state->hunkcount = uint32_t(hunks);
    return 0;
}

ChdState* openChd(PlatformFile* file, bool ownsFile, const char* path, OpenChain* chain,
                  IsoReason* refusal) {
    auto* state = new (std::nothrow) ChdState{};
    if (!state) {
        if (ownsFile)
            fileClose(file);
        return nullptr;
    }
    state->refusal = refusal;
    state->file = file;
    state->ownsFile = ownsFile;
    size_t length = std::strlen(path);
    if (length >= sizeof state->path)
        length = sizeof state->path - 1;
    std::memcpy(state->path, path, length);
    int64_t fileBytes = isoFileLength(file);
    uint64_t mapOffset = 0;
    static constexpr uint8_t noParent[20] = {};
    if (fileBytes >= 0)
        state->fileBytes = uint64_t(fileBytes);
    if (fileBytes < 0 || readHeader(state, &mapOffset) != 0) {
        chdRelease(state);
        return nullptr;
    }
    // The parent's depth was checked before it was opened: the chain has room.
    chain->members[chain->count++] = state;
    if ((std::memcmp(state->parentSha1, noParent, 20) != 0 && openParent(state, chain) != 0) ||
        loadMap(state, mapOffset) != 0) {
        chdRelease(state);
        return nullptr;
    }
    state->cache = static_cast<uint8_t*>(std::malloc(state->hunkbytes));
    state->inputBytes = state->hunkbytes > readWindow ? state->hunkbytes : readWindow;
    state->input = static_cast<uint8_t*>(std::malloc(state->inputBytes));
    state->codecs = chdCodecsCreate();
    if (!state->cache || !state->input || !state->codecs) {
        chdRelease(state);
        return nullptr;
    }
    state->refusal = nullptr;
    return state;
}

// Follows copies to the entry of the hunk that says how its bytes are had.
ChdMapEntry resolve(const ChdState* state, uint32_t hunk) {
    ChdMapEntry entry = entryOf(state, hunk);
    while (entry.type == CHD_MAP_SELF)
        entry = entryOf(state, uint32_t(entry.offset));
    return entry;
}

int readParent(ChdState* parent, uint64_t position, uint32_t size, uint8_t* out);

// Decodes the hunk of `entry` from the `size` bytes `in` read for it (none for a hunk that
// takes no bytes of the file) into hunkbytes at `out`. 0, or with a console line -1 (it does
// not decode) or -2 (its bytes do not match the map's CRC).
int decodeEntry(const ChdState* state, uint32_t hunk, const ChdMapEntry* entry, const uint8_t* in,
                uint32_t size, uint8_t* out, ChdCodecs* codecs, std::atomic<uint64_t>* rebuilt) {
    uint32_t hunkbytes = state->hunkbytes;
    switch (entry->type) {
        case typeZeros:
            std::memset(out, 0, hunkbytes);
            return 0;
        case CHD_MAP_PARENT:
            return readParent(state->parent, entry->offset * state->unitbytes, hunkbytes, out);
        case CHD_MAP_STORED:
            if (size != hunkbytes)
                return -1;
            std::memcpy(out, in, hunkbytes);
            break;
        default: {
            if (size != entry->length)
                return -1;
            uint64_t frames = 0;
            int result = chdDecompress(codecs, state->compressors[entry->type], in, size, out,
                                       hunkbytes, &frames);
            *rebuilt += frames;
            if (result != 0) {
                char tag[5] = {};
                chdPutBe(reinterpret_cast<uint8_t*>(tag), state->compressors[entry->type], 4);
                isoLog("%s: hunk %u (%s, %u bytes at %llu) does not decompress to %u bytes\n",
                       state->path, hunk, tag, size, (unsigned long long)entry->offset, hunkbytes);
                return -1;
            }
        }
    }
    if (state->compressed) {
        uint16_t crc = chdCrc16(out, hunkbytes);
        if (crc != entry->crc) {
            isoLog("%s: hunk %u: CRC %04x, the map says %04x\n", state->path, hunk, crc,
                   entry->crc);
            return -2;
        }
    }
    return 0;
}

// The read path: hunk `hunk` into the state's cache. 0, or decodeEntry's failure, or -3 when
// its bytes do not read.
int loadHunk(ChdState* state, uint32_t hunk) {
    if (state->cacheValid && state->cachedHunk == hunk)
        return 0;
    state->cacheValid = false;
    ChdMapEntry resolved = resolve(state, hunk);
    const ChdMapEntry* entry = &resolved;
    uint32_t size = entry->type < CHD_MAP_SELF ? entry->length : 0;
    const uint8_t* bytes = state->input;
    if (size) {
        // The map placed every hunk inside the file.
        bool held = entry->offset >= state->windowStart &&
                    entry->offset + size <= state->windowStart + state->windowLength;
        if (!held) {
            // A read in order takes the window along; a scattered one only its hunk.
            bool inOrder = state->lastHunkValid && hunk == state->lastHunk + 1;
            uint64_t rest = state->fileBytes - entry->offset;
            uint32_t want = !inOrder                   ? size
                            : rest < state->inputBytes ? uint32_t(rest)
                                                       : state->inputBytes;
            state->windowLength = 0;
            uint64_t got = isoReadFully(state->file, entry->offset, state->input, want);
            if (got < size) {
                isoLog("%s: hunk %u does not read\n", state->path, hunk);
                return -3;
            }
            state->windowStart = entry->offset;
            state->windowLength = uint32_t(got);
        }
        bytes = state->input + (entry->offset - state->windowStart);
    }
    if (int result = decodeEntry(state, hunk, entry, bytes, size, state->cache, state->codecs,
                                 &state->rebuilt))
        return result;
    state->cachedHunk = state->lastHunk = hunk;
    state->cacheValid = state->lastHunkValid = true;
    return 0;
}

// `size` bytes of the parent's logical data from `position`, under the parent's lock.
int readParent(ChdState* parent, uint64_t position, uint32_t size, uint8_t* out) {
    std::lock_guard<std::mutex> hold(parent->lock);
    while (size > 0) {
        uint64_t hunk = position / parent->hunkbytes;
        uint32_t at = uint32_t(position % parent->hunkbytes);
        uint32_t piece = parent->hunkbytes - at < size ? parent->hunkbytes - at : size;
        if (hunk >= parent->hunkcount || loadHunk(parent, uint32_t(hunk)) != 0)
            return -1;
        std::memcpy(out, parent->cache + at, piece);
        out += piece;
        position += piece;
        size -= piece;
    }
    return 0;
}

// Copies the served bytes of `count` blocks from the decoded hunk `hunk`, whose first unit is
// hunk * unitsPerHunk, block `lsn` first.
void serveBlocks(const ChdState* state, const uint8_t* hunk, uint32_t unitInHunk, uint32_t count,
                 uint8_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* from = hunk + size_t(unitInHunk + i) * state->unitbytes;
        uint8_t* to = out + size_t(i) * state->blocksize;
        if (state->audio) {
            for (uint32_t b = 0; b + 1 < state->blocksize; b += 2) {
                to[b] = from[b + 1];
                to[b + 1] = from[b];
            }
        } else {
            std::memcpy(to, from, state->blocksize);
        }
    }
}

// Parses a CHT2 or CHTR entry. 0, or -1 when it is not one.
int parseTrack(const uint8_t* payload, uint32_t length, uint32_t* number, Track* track) {
    char text[maxTrackText + 1];
    uint32_t n = length < maxTrackText ? length : maxTrackText;
    std::memcpy(text, payload, n);
    text[n] = '\0';
    char subtype[32] = {};
    char pregapType[32] = {};
    char pregapSub[32] = {};
    unsigned frames = 0, pregap = 0, postgap = 0;
    int fields = std::sscanf(
        text,
        "TRACK:%u TYPE:%31s SUBTYPE:%31s FRAMES:%u PREGAP:%u PGTYPE:%31s PGSUB:%31s POSTGAP:%u",
        number, track->type, subtype, &frames, &pregap, pregapType, pregapSub, &postgap);
    if (fields != 4 && fields != 8)
        return -1;
    track->pregap = pregap;
    track->pregapStored = pregapType[0] == 'V';
    track->postgap = postgap;

    struct Kind {
        const char* name;
        uint32_t bytes;
    };
    static constexpr Kind kinds[] = {
        {"MODE1", 2048},       {"MODE1_RAW", 2352},      {"MODE2", 2336},     {"MODE2_FORM1", 2048},
        {"MODE2_FORM2", 2324}, {"MODE2_FORM_MIX", 2336}, {"MODE2_RAW", 2352}, {"AUDIO", 2352},
    };
    track->dataBytes = 0;
    for (const Kind& kind : kinds)
        if (std::strcmp(track->type, kind.name) == 0)
            track->dataBytes = kind.bytes;
    if (track->dataBytes == 0)
        return -1;
    track->audio = std::strcmp(track->type, "AUDIO") == 0;
    track->subcode = std::strcmp(subtype, "NONE") != 0;
    track->frames = frames;
    return 0;
}

// Where a track's user data lies in a raw sector (as for a plain image of its sector size).
uint32_t userDataPlace(uint32_t dataBytes) {
    return dataBytes == 2352 ? 0 : dataBytes == 2336 ? 16 : 24;
}

IsoTrackType trackType(const Track& track) {
    if (track.audio)
        return IsoTrackType::Audio;
    return std::strncmp(track.type, "MODE1", 5) == 0 ? IsoTrackType::Mode1 : IsoTrackType::Mode2;
}

// A disc of several tracks: each track's pregap (stored or not), frames and postgap are its
// blocks in order; the frames padding each track to a multiple of 4 are not. The geometry is
// that of the first data track's sectors, as with a cue sheet. 0, or -1 with a console line.
int setDisc(ChdState* state, uint64_t units) {
    uint64_t block = 0, frame = 0;
    for (uint32_t i = 0; i < state->trackCount; ++i) {
        const Track& track = state->tracks[i];
        DiscTrack& disc = state->disc[i];
        uint32_t unstored = track.pregapStored ? 0 : track.pregap;
        if (track.pregapStored && track.pregap > track.frames) {
            isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                         "%s: track %u's pregap of %u frames is longer than the track", state->path,
                         i + 1, track.pregap);
            return -1;
        }
        if (frame > units || track.frames > units - frame) {
            isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                         "%s: track %u's %u frames lie past the data's end", state->path, i + 1,
                         track.frames);
            return -1;
        }
        uint64_t end = block + unstored + track.frames + track.postgap;
        if (end > UINT32_MAX) {
            isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                         "%s: track %u ends past the last block a disc may hold", state->path,
                         i + 1);
            return -1;
        }
        disc = {uint32_t(block), uint32_t(block + unstored), uint32_t(end), track.frames, frame};
        uint32_t start = uint32_t(block + track.pregap);
        state->listed[i] = {uint8_t(i + 1),        trackType(track), start,
                            uint32_t(end - start), track.pregap,     track.dataBytes};
        block = end;
        frame += (uint64_t(track.frames) + 3) / 4 * 4;
    }
    state->blocks = uint32_t(block);
    state->blocksize = CHD_SECTOR_BYTES;
    state->blockofs = 0;
    for (uint32_t i = 0; i < state->trackCount; ++i)
        if (!state->tracks[i].audio) {
            state->blocksize = state->tracks[i].dataBytes;
            state->blockofs = userDataPlace(state->blocksize);
            break;
        }
    return 0;
}

// Reads the metadata chain: the CD track entries into the state's tracks, and whether a DVD
// entry is there. 0, or -1 with a console line.
int readTrackEntries(ChdState* state, uint64_t metaOffset, bool* dvd) {
    Track* tracks = state->tracks;
    uint32_t& trackCount = state->trackCount;
    *dvd = false;
    ChdMetaEntry last{};
    ChdMetaWalk walk = chdWalkMetadata(
        state->file, state->fileBytes, metaOffset, &last, [&](const ChdMetaEntry& entry) {
            if (entry.tag == chdTag('C', 'H', 'C', 'D')) {
                isoFailAloud(
                    state->refusal, IsoErrorCode::BadHeader,
                    "%s: its CD tracks are in the old binary form (CHCD), which is not read; "
                    "chdman copy writes the text form",
                    state->path);
                return false;
            }
            if (entry.tag == chdTag('C', 'H', 'T', '2') ||
                entry.tag == chdTag('C', 'H', 'T', 'R')) {
                uint8_t payload[maxTrackText];
                uint32_t take = entry.length < maxTrackText ? entry.length : maxTrackText;
                uint32_t number = 0;
                Track track{};
                if (isoReadFully(state->file, entry.at + CHD_META_HEAD_BYTES, payload, take) !=
                        take ||
                    parseTrack(payload, take, &number, &track) != 0 || number != trackCount + 1 ||
                    trackCount >= maxTracks) {
                    isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                                 "%s: CD track entry %u refused", state->path, trackCount + 1);
                    return false;
                }
                tracks[trackCount++] = track;
            } else if (entry.tag == chdTag('D', 'V', 'D', ' ')) {
                *dvd = true;
            }
            return true;
        });
    switch (walk) {
        case ChdMetaWalk::Done:
            break;
        case ChdMetaWalk::Loops:
            isoFailAloud(
                state->refusal, IsoErrorCode::BadHeader,
                "%s: the metadata chain loops: after %llu entr%s it comes back to the entry "
                "at byte %llu",
                state->path, (unsigned long long)last.index, last.index == 1 ? "y" : "ies",
                (unsigned long long)last.at);
            return -1;
        case ChdMetaWalk::HeadPastEnd:
            isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                         "%s: metadata entry at %llu lies past the end of the file", state->path,
                         (unsigned long long)last.at);
            return -1;
        case ChdMetaWalk::PayloadPastEnd:
            isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                         "%s: metadata entry at %llu of %u bytes lies past the end of the file",
                         state->path, (unsigned long long)last.at, last.length);
            return -1;
        case ChdMetaWalk::Stopped:
            return -1; // the visitor said why
    }
    return 0;
}

// Serves the tracks read from the metadata: a disc of several, or the one data track (the first
// that is not audio, else the first) as the image's blocks. 0, or -1 with a console line.
int serveTracks(ChdState* state, uint64_t units) {
    if (state->unitbytes != CHD_FRAME_BYTES) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: CD tracks in units of %u bytes refused", state->path, state->unitbytes);
        return -1;
    }
    if (state->trackCount > 1)
        return setDisc(state, units);
    uint32_t served = 0;
    while (served < state->trackCount && state->tracks[served].audio)
        ++served;
    if (served == state->trackCount)
        served = 0;
    uint64_t start = 0;
    for (uint32_t i = 0; i < served; ++i)
        start += (uint64_t(state->tracks[i].frames) + 3) / 4 * 4;
    const Track& track = state->tracks[served];
    if (start > units || track.frames > units - start) {
        isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                     "%s: track %u's %u frames lie past the data's end", state->path, served + 1,
                     track.frames);
        return -1;
    }
    state->firstUnit = start;
    state->servedTrack = served + 1;
    state->blocks = track.frames;
    state->audio = track.audio;
    state->blocksize = track.dataBytes;
    state->blockofs = track.dataBytes == 2048   ? 24
                      : track.dataBytes == 2336 ? 16
                      : track.dataBytes == 2324 ? 24
                                                : 0;
    // A raw mode 1 sector lies 8 bytes later than a raw mode 2 one, so that its user data
    // lands at byte 24 as with the other tracks: as the drive takes a plain raw mode 1
    // image (whose blocks it reads from 8 bytes early). A raw track with subcode serves it
    // after the sector where it fits the raw-sector buffer.
    if (std::strcmp(track.type, "MODE1_RAW") == 0) {
        state->blockofs = 8;
        if (track.subcode)
            isoLog("%s: track %u's subcode is not served\n", state->path, served + 1);
    } else if (track.dataBytes == CHD_SECTOR_BYTES && track.subcode) {
        state->blocksize = CHD_FRAME_BYTES;
    }
    return 0;
}

// Serves an image without track entries as its 2048-byte sectors. 0, or -1 with a console line.
int serveSectors(ChdState* state, uint64_t units, bool dvd) {
    if (state->unitbytes == 2048 || dvd) {
        if (state->unitbytes != 2048) {
            isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                         "%s: a DVD in units of %u bytes refused", state->path, state->unitbytes);
            return -1;
        }
        if (units > UINT32_MAX) {
            isoFailAloud(state->refusal, IsoErrorCode::BadHeader, "%s: %llu sectors refused",
                         state->path, (unsigned long long)units);
            return -1;
        }
        state->blocks = uint32_t(units);
        state->blocksize = 2048;
        state->blockofs = 24;
        return 0;
    }
    isoFailAloud(state->refusal, IsoErrorCode::BadHeader,
                 "%s: holds neither CD tracks nor 2048-byte sectors (units of %u bytes)",
                 state->path, state->unitbytes);
    return -1;
}

// Reads the metadata chain and sets what is served: the geometry its entries give, checked
// against the data's units. 0, or -1 with a console line.
int setServed(ChdState* state, uint64_t metaOffset) {
    bool dvd = false;
    if (readTrackEntries(state, metaOffset, &dvd) != 0)
        return -1;
    uint64_t units = state->logicalBytes / state->unitbytes;
    if (state->trackCount > 0)
        return serveTracks(state, units);
    return serveSectors(state, units, dvd);
}
} // namespace

ChdState* chdOpen(PlatformFile* file, const char* path, IsoReason* refusal) {
    IsoReason unkept;
    if (!refusal)
        refusal = &unkept;
    OpenChain chain{};
    ChdState* state = openChd(file, false, path, &chain, refusal);
    if (!state)
        return nullptr;
    state->refusal = refusal;
    int served = setServed(state, state->metaOffset);
    state->refusal = nullptr;
    if (served != 0) {
        chdRelease(state);
        return nullptr;
    }
    return state;
}

void chdRelease(ChdState* state) {
    if (!state)
        return;
    chdRelease(state->parent);
    if (state->ownsFile)
        fileClose(state->file);
    std::free(state->runs);
    std::free(state->cache);
    std::free(state->input);
    chdCodecsDestroy(state->codecs);
    delete state;
}

ChdGeometry chdGeometry(const ChdState* state) {
    return {state->blockofs, state->blocksize, state->blocks};
}

std::span<const IsoTrack> chdTracks(const ChdState* state) {
    if (state->trackCount < 2)
        return {};
    return {state->listed, state->trackCount};
}

namespace {
// The track of block `lsn` of a disc of several tracks, and its frame decoded into the cache
// (none for a gap the CHD does not hold). 0, or -1 with a console line.
int loadDiscBlock(ChdState* state, uint32_t lsn, uint32_t* track, const uint8_t** frame) {
    ChdDiscPlace place;
    if (!chdDiscPlace(state, lsn, &place)) {
        chdTellPast(state, lsn);
        return -1;
    }
    *track = place.track;
    *frame = nullptr;
    if (!place.held)
        return 0;
    if (place.hunk >= state->hunkcount || loadHunk(state, place.hunk) != 0)
        return -1;
    *frame = state->cache + place.at;
    return 0;
}

// A frame's sector bytes as a .bin holds them: audio samples little-endian.
void copySectorBytes(const Track& track, const uint8_t* frame, uint8_t* out) {
    if (!track.audio) {
        std::memcpy(out, frame, track.dataBytes);
        return;
    }
    for (uint32_t b = 0; b < CHD_SECTOR_BYTES; b += 2) {
        out[b] = frame[b + 1];
        out[b + 1] = frame[b];
    }
}
} // namespace

bool chdDiscPlace(const ChdState* state, uint32_t lsn, ChdDiscPlace* place) {
    if (state->trackCount < 2 || lsn >= state->blocks)
        return false;
    uint32_t i = 0;
    while (i + 1 < state->trackCount && lsn >= state->disc[i + 1].begin)
        ++i;
    *place = {i, false, 0, 0};
    const DiscTrack& disc = state->disc[i];
    if (lsn < disc.stored || lsn - disc.stored >= disc.frames)
        return true;
    uint64_t position = (disc.firstFrame + (lsn - disc.stored)) * state->unitbytes;
    uint64_t hunk = position / state->hunkbytes;
    place->held = true;
    place->hunk = hunk > UINT32_MAX ? UINT32_MAX : uint32_t(hunk);
    place->at = uint32_t(position % state->hunkbytes);
    return true;
}

void chdLaySector(const ChdState* state, uint32_t lsn, uint32_t track, const uint8_t* frame,
                  uint8_t* sector, bool stored) {
    const Track& held = state->tracks[track];
    uint32_t place = userDataPlace(held.dataBytes);
    std::memset(sector, 0, CHD_SECTOR_BYTES);
    // A cooked sector, and a gap's data sector, get the sync field and header it does not hold.
    if (!held.audio && (place != 0 || !frame))
        isoWriteSyncAndHeader(lsn, trackType(held) == IsoTrackType::Mode1 ? 1 : 2, sector);
    if (!frame)
        return;
    copySectorBytes(held, frame, sector + place);
    if (!stored && std::strcmp(held.type, "MODE1_RAW") == 0)
        isoMoveMode1UserData(sector);
}

int chdReadSector(ChdState* state, uint32_t lsn, uint8_t* sector, bool stored) {
    uint32_t i;
    const uint8_t* frame;
    if (loadDiscBlock(state, lsn, &i, &frame) != 0)
        return -1;
    chdLaySector(state, lsn, i, frame, sector, stored);
    return 0;
}

int chdReadTrackSector(ChdState* state, uint32_t lsn, uint8_t* out) {
    if (state->trackCount == 1) {
        // The served block's stored bytes, audio already little-endian; a subcode after the
        // sector is no part of the .bin.
        uint8_t block[CHD_FRAME_BYTES];
        if (chdReadBlock(state, lsn, block) != 0)
            return -1;
        std::memcpy(out, block, state->tracks[0].dataBytes);
        return int(state->tracks[0].dataBytes);
    }
    uint32_t i;
    const uint8_t* frame;
    if (loadDiscBlock(state, lsn, &i, &frame) != 0)
        return -1;
    if (!frame)
        return 0;
    copySectorBytes(state->tracks[i], frame, out);
    return int(state->tracks[i].dataBytes);
}

bool chdSoleTrack(const ChdState* state, IsoSoleTrack* sole) {
    if (state->trackCount != 1)
        return false;
    const Track& track = state->tracks[0];
    uint32_t held = track.pregapStored ? track.pregap : 0;
    if (held > track.frames)
        return false;
    sole->track = {1, trackType(track), held, track.frames - held, held, track.dataBytes};
    sole->gapBefore = track.pregapStored ? 0 : track.pregap;
    sole->gapAfter = track.postgap;
    return true;
}

bool chdTrackAt(const ChdState* state, uint32_t lsn, IsoTrackPosition* position) {
    if (state->trackCount < 2 || lsn >= state->blocks)
        return false;
    uint32_t i = 0;
    while (i + 1 < state->trackCount && lsn >= state->disc[i + 1].begin)
        ++i;
    position->track = &state->listed[i];
    position->relative = int32_t(int64_t(lsn) - state->listed[i].start);
    position->index = lsn < state->listed[i].start ? 0 : 1;
    return true;
}

int chdReadBlock(ChdState* state, uint32_t lsn, uint8_t* out) {
    if (lsn >= state->blocks) {
        isoLog("%s: block %u past the last (%u)\n", state->path, lsn, state->blocks);
        return -1;
    }
    uint64_t position = (state->firstUnit + lsn) * state->unitbytes;
    uint64_t hunk = position / state->hunkbytes;
    if (hunk >= state->hunkcount || loadHunk(state, uint32_t(hunk)) != 0)
        return -1;
    uint32_t unitInHunk = uint32_t(position % state->hunkbytes / state->unitbytes);
    serveBlocks(state, state->cache, unitInHunk, 1, out);
    return 0;
}

uint32_t chdUnitBlocks(const ChdState* state) {
    // A disc of several tracks lays its blocks out one by one.
    if (state->trackCount > 1)
        return 0;
    uint32_t unitsPerHunk = state->hunkbytes / state->unitbytes;
    return state->firstUnit % unitsPerHunk == 0 ? unitsPerHunk : 0;
}

int chdUnitSpan(const ChdState* state, uint32_t unit, uint64_t* position, uint32_t* size) {
    uint32_t unitsPerHunk = chdUnitBlocks(state);
    bool disc = state->trackCount > 1;
    if (!disc && (unitsPerHunk == 0 || uint64_t(unit) * unitsPerHunk >= state->blocks))
        return -1;
    uint64_t hunk = disc ? unit : state->firstUnit / unitsPerHunk + unit;
    if (hunk >= state->hunkcount)
        return -1;
    ChdMapEntry resolved = resolve(state, uint32_t(hunk));
    const ChdMapEntry* entry = &resolved;
    *position = entry->type < CHD_MAP_SELF ? entry->offset : 0;
    *size = entry->type < CHD_MAP_SELF ? entry->length : 0;
    return 0;
}

void chdTellPast(const ChdState* state, uint32_t lsn) {
    isoLog("%s: block %u past the last (%u)\n", state->path, lsn, state->blocks);
}

void chdTellUnread(const ChdState* state, uint32_t unit) {
    uint32_t unitsPerHunk = chdUnitBlocks(state);
    uint64_t hunk = unitsPerHunk ? state->firstUnit / unitsPerHunk + unit : unit;
    isoLog("%s: hunk %llu does not read\n", state->path, (unsigned long long)hunk);
}

ChdDecoder* chdDecoderCreate(const ChdState* state) {
    auto* decoder = new (std::nothrow) ChdDecoder{state, chdCodecsCreate(), nullptr};
    if (!decoder)
        return nullptr;
    decoder->hunk = static_cast<uint8_t*>(std::malloc(state->hunkbytes));
    if (!decoder->codecs || !decoder->hunk) {
        chdDecoderDestroy(decoder);
        return nullptr;
    }
    return decoder;
}

void chdDecoderDestroy(ChdDecoder* decoder) {
    if (!decoder)
        return;
    chdCodecsDestroy(decoder->codecs);
    std::free(decoder->hunk);
    delete decoder;
}

int chdDecodeUnit(ChdDecoder* decoder, uint32_t unit, const uint8_t* in, uint32_t size,
                  uint8_t* out, uint32_t outSize) {
    const ChdState* state = decoder->state;
    if (state->trackCount > 1) {
        // A disc's unit is a hunk of whole frames.
        if (unit >= state->hunkcount || outSize != state->hunkbytes)
            return -1;
        ChdMapEntry entry = resolve(state, unit);
        if (decodeEntry(state, unit, &entry, in, size, out, decoder->codecs, &state->rebuilt) != 0)
            return -1;
        return 0;
    }
    uint32_t unitsPerHunk = chdUnitBlocks(state);
    if (unitsPerHunk == 0 || uint64_t(unit) * unitsPerHunk >= state->blocks)
        return -1;
    uint32_t blocks = state->blocks - unit * unitsPerHunk;
    if (blocks > unitsPerHunk)
        blocks = unitsPerHunk;
    if (outSize != blocks * state->blocksize)
        return -1;
    uint64_t hunk = state->firstUnit / unitsPerHunk + unit;
    if (hunk >= state->hunkcount)
        return -1;
    ChdMapEntry resolved = resolve(state, uint32_t(hunk));
    const ChdMapEntry* entry = &resolved;
    // A whole hunk served as it is decodes in place.
    bool asIs =
        !state->audio && state->blocksize == state->unitbytes && outSize == state->hunkbytes;
    uint8_t* to = asIs ? out : decoder->hunk;
    if (decodeEntry(state, uint32_t(hunk), entry, in, size, to, decoder->codecs, &state->rebuilt) !=
        0)
        return -1;
    if (!asIs)
        serveBlocks(state, decoder->hunk, 0, blocks, out);
    return 0;
}

size_t chdMapBytes(const ChdState* state) {
    return size_t(state->runCount) * sizeof(MapRun);
}

uint64_t chdRebuiltFrames(const ChdState* state) {
    return state->rebuilt.load();
}

void chdDetails(const ChdState* state,
                void (*sink)(void* context, const char* name, const char* value), void* context) {
    char text[512];
    std::snprintf(text, sizeof text, "%u bytes, %u of them, in units of %u bytes", state->hunkbytes,
                  state->hunkcount, state->unitbytes);
    sink(context, "hunks", text);
    size_t used = 0;
    text[0] = '\0';
    for (uint32_t tag : state->compressors) {
        if (tag == 0)
            continue;
        char name[5] = {};
        chdPutBe(reinterpret_cast<uint8_t*>(name), tag, 4);
        used +=
            size_t(std::snprintf(text + used, sizeof text - used, "%s%s", used ? ", " : "", name));
    }
    sink(context, "codecs", used ? text : "none (uncompressed)");
    if (state->trackCount > 0) {
        used = 0;
        for (uint32_t i = 0; i < state->trackCount && used < sizeof text - 64; ++i)
            used += size_t(std::snprintf(text + used, sizeof text - used, "%s%u %s, %u frames%s",
                                         i ? "; " : "", i + 1, state->tracks[i].type,
                                         state->tracks[i].frames,
                                         i + 1 == state->servedTrack ? " (served)" : ""));
        sink(context, "tracks", text);
    }
    char sha1[41];
    chdSha1Text(state->sha1, sha1);
    sink(context, "sha1", sha1);
    chdSha1Text(state->rawSha1, sha1);
    sink(context, "data sha1", sha1);
    static constexpr uint8_t none[20] = {};
    if (std::memcmp(state->parentSha1, none, 20) != 0) {
        chdSha1Text(state->parentSha1, sha1);
        sink(context, "parent sha1", sha1);
    }
}

ChdContainer chdContainer(const ChdState* state) {
    return {state->file,      state->path,      state->fileBytes,  state->logicalBytes,
            state->hunkbytes, state->hunkcount, state->metaOffset, state->compressed,
            state->rawSha1,   state->sha1};
}

const uint8_t* chdHunk(ChdState* state, uint32_t hunk, ChdHunkFault* fault) {
    *fault = ChdHunkFault::None;
    if (hunk >= state->hunkcount) {
        *fault = ChdHunkFault::Unreadable;
        return nullptr;
    }
    ChdMapEntry resolved = resolve(state, hunk);
    const ChdMapEntry* entry = &resolved;
    int result = loadHunk(state, hunk);
    if (result == 0)
        return state->cache;
    *fault = entry->type == CHD_MAP_PARENT ? ChdHunkFault::Parent
             : result == -2                ? ChdHunkFault::Crc
             : result == -3                ? ChdHunkFault::Unreadable
                                           : ChdHunkFault::Codec;
    return nullptr;
}

void chdSha1Text(const uint8_t* sha1, char (&text)[41]) {
    for (int i = 0; i < 20; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", sha1[i]);
}

ChdMetaWalk chdWalkMetadata(PlatformFile* file, uint64_t fileBytes, uint64_t metaOffset,
                            ChdMetaEntry* entry, ChdMetaVisit visit, void* context) {
    // Each entry takes 16 bytes at least, so a chain of more entries than that loops; so does
    // one that comes back to an entry it passed, which is told before that entry is visited
    // again.
    uint64_t allowed = fileBytes / CHD_META_HEAD_BYTES;
    std::set<uint64_t> passed;
    *entry = {};
    for (uint64_t at = metaOffset, seen = 0; at != 0; ++seen) {
        *entry = {};
        entry->index = seen;
        entry->at = at;
        bool again = false;
        try {
            again = !passed.insert(at).second;
        } catch (const std::bad_alloc&) {
            again = seen >= 4096; // without room to remember, only the cap below tells
        }
        if (again || seen >= allowed)
            return ChdMetaWalk::Loops;
        uint8_t head[CHD_META_HEAD_BYTES];
        if (fileBytes < CHD_META_HEAD_BYTES || at > fileBytes - CHD_META_HEAD_BYTES ||
            isoReadFully(file, at, head, CHD_META_HEAD_BYTES) != CHD_META_HEAD_BYTES)
            return ChdMetaWalk::HeadPastEnd;
        entry->tag = uint32_t(chdBe(head, 4));
        entry->flags = head[4];
        entry->length = uint32_t(chdBe(head + 5, 3));
        if (entry->length > fileBytes - at - CHD_META_HEAD_BYTES)
            return ChdMetaWalk::PayloadPastEnd;
        if (!visit(context, *entry))
            return ChdMetaWalk::Stopped;
        at = chdBe(head + 8, 8);
    }
    return ChdMetaWalk::Done;
}

void isoSetChdParents(const char* const* paths, int count) {
    std::lock_guard<std::mutex> hold(namedParentsLock);
    namedParents.clear();
    for (int i = 0; i < count; ++i)
        namedParents.emplace_back(paths[i]);
}

ChdState* chdOpenParent(const char* path, IsoReason* refusal) {
    IsoReason unkept;
    if (!refusal)
        refusal = &unkept;
    PlatformFile* file = isoOpenFileRead(path);
    if (!file) {
        isoFailAloud(refusal, IsoErrorCode::CannotOpen, "%s does not open", path);
        return nullptr;
    }
    OpenChain chain{};
    return openChd(file, true, path, &chain, refusal);
}

uint32_t chdUnitBytes(const ChdState* state) {
    return state->unitbytes;
}

uint64_t chdHeldUnits(const ChdState* state) {
    return heldSpan(state) / state->unitbytes;
}

int chdReadHeld(ChdState* state, uint64_t position, uint32_t size, uint8_t* out) {
    if (position > heldSpan(state) || size > heldSpan(state) - position)
        return -1;
    return readParent(state, position, size, out);
}

const uint8_t* chdSha1(const ChdState* state) {
    return state->sha1;
}

bool isoChdFacts(const IsoImage* image, IsoChdFacts* facts) {
    const ChdState* state = chdStateOf(image);
    if (!state)
        return false;
    *facts = {};
    facts->hunkBytes = state->hunkbytes;
    facts->hunks = state->hunkcount;
    facts->unitBytes = state->unitbytes;
    facts->logicalBytes = state->logicalBytes;
    for (uint32_t tag : state->compressors)
        if (tag != 0)
            chdPutBe(reinterpret_cast<uint8_t*>(facts->codecs[facts->codecCount++]), tag, 4);
    chdSha1Text(state->sha1, facts->sha1);
    chdSha1Text(state->rawSha1, facts->dataSha1);
    static constexpr uint8_t none[20] = {};
    if (std::memcmp(state->parentSha1, none, 20) != 0)
        chdSha1Text(state->parentSha1, facts->parentSha1);
    if (state->parent)
        std::snprintf(facts->parentPath, sizeof facts->parentPath, "%s", state->parent->path);
    facts->servedTrack = state->servedTrack;
    return true;
}

bool isoChdMetadata(const IsoImage* image,
                    void (*visit)(void* context, const IsoChdMetaEntry& entry), void* context) {
    const ChdState* state = chdStateOf(image);
    if (!state)
        return false;
    // A payload up to this long is shown in full when it is text; chdman's are far shorter.
    constexpr uint32_t longestText = 4096;
    std::vector<std::pair<uint32_t, uint32_t>> counts; // tag, entries of it so far
    std::vector<char> payload(longestText + 1);
    bool read = true;
    ChdMetaEntry last{};
    ChdMetaWalk walk = chdWalkMetadata(
        state->file, state->fileBytes, state->metaOffset, &last, [&](const ChdMetaEntry& entry) {
            IsoChdMetaEntry shown{};
            chdPutBe(reinterpret_cast<uint8_t*>(shown.tag), entry.tag, 4);
            for (int i = 0; i < 4; ++i)
                if (shown.tag[i] < 0x20 || shown.tag[i] > 0x7E)
                    shown.tag[i] = '?';
            auto counted = std::find_if(counts.begin(), counts.end(),
                                        [&](const auto& each) { return each.first == entry.tag; });
            if (counted == counts.end())
                counted = counts.insert(counts.end(), {entry.tag, 0});
            shown.index = counted->second++;
            shown.offset = entry.at;
            shown.flags = entry.flags;
            shown.length = entry.length;
            if (entry.length > 0 && entry.length <= longestText) {
                auto* bytes = reinterpret_cast<uint8_t*>(payload.data());
                if (isoReadFully(state->file, entry.at + CHD_META_HEAD_BYTES, bytes,
                                 entry.length) != entry.length) {
                    read = false;
                    return false;
                }
                uint32_t length = entry.length - (bytes[entry.length - 1] == 0);
                bool text = true;
                for (uint32_t i = 0; i < length && text; ++i)
                    text = (bytes[i] >= 0x20 && bytes[i] < 0x7F) || bytes[i] == '\n' ||
                           bytes[i] == '\t';
                payload[length] = '\0';
                if (text && length > 0)
                    shown.text = payload.data();
            }
            visit(context, shown);
            return true;
        });
    return read && walk == ChdMetaWalk::Done;
}
