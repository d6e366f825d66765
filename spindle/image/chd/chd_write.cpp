// The CHD container as a writer lays it out: the header, the metadata entries right after it
// (one, or a track entry for each track of a disc of tracks), the hunks in order, and the
// compressed map last; an uncompressed file has its map right after the header, the metadata after
// the map, and each hunk at a multiple of the hunk size. A hunk equal to an earlier one (by SHA-1,
// then by its bytes) is a copy of it: the encoders note each hunk's SHA-1 before its codecs run,
// and hand on a hunk that a lower one holds unencoded. rawsha1 and sha1 are made as the hunks
// pass, and the header is written last.
#include "spindle/image/chd/chd_write.h"
#include "platform/file.h"
#include "platform/hash.h"
#include "spindle/image/chd/chd.h"
#include "spindle/image/chd/chd_encode.h"
#include "spindle/image/internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

bool cdCodec(uint32_t tag) {
    return tag == CHD_CODEC_CDZL || tag == CHD_CODEC_CDLZ || tag == CHD_CODEC_CDFL ||
           tag == CHD_CODEC_CDZS;
}

const char* trackTypeName(ChdTrackType type, bool mode2Raw) {
    switch (type) {
        case ChdTrackType::Mode1:
            return "MODE1";
        case ChdTrackType::Mode2:
            return "MODE2";
        default:
            return mode2Raw ? "MODE2_RAW" : "MODE1_RAW";
    }
}

// The track entry's TYPE of a written track, by its sectors as its file holds them.
const char* writtenTypeName(const IsoWriteTrack& track) {
    switch (track.type) {
        case IsoTrackType::Audio:
            return "AUDIO";
        case IsoTrackType::Mode1:
            return track.sectorSize == 2048 ? "MODE1" : "MODE1_RAW";
        default:
            return track.sectorSize == 2048   ? "MODE2_FORM1"
                   : track.sectorSize == 2324 ? "MODE2_FORM2"
                   : track.sectorSize == 2336 ? "MODE2"
                                              : "MODE2_RAW";
    }
}

// A track entry of a disc of tracks as chdman writes it for a cue sheet: a pregap stored in the
// frames has the PGTYPE "V" and the track's type, any other the PGTYPE MODE1.
std::string writtenTrackText(const IsoWriteTrack& track) {
    const char* type = writtenTypeName(track);
    char text[200];
    std::snprintf(text, sizeof text,
                  "TRACK:%d TYPE:%s SUBTYPE:NONE FRAMES:%u PREGAP:%u PGTYPE:%s%s PGSUB:NONE "
                  "POSTGAP:%u",
                  int(track.number), type, track.frames, track.pregap,
                  track.pregapStored ? "V" : "", track.pregapStored ? type : "MODE1",
                  track.postgap);
    return std::string(text, std::strlen(text) + 1);
}

// A unit's key: a hash of its bytes (a match is confirmed by the bytes themselves).
uint64_t unitKey(const uint8_t* bytes, uint32_t size) {
    uint64_t key = 0x243F6A8885A308D3ull ^ size;
    uint32_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        key = (key ^ word) * 0x9E3779B97F4A7C15ull;
        key ^= key >> 32;
    }
    for (; i < size; ++i)
        key = (key ^ bytes[i]) * 0x100000001B3ull;
    return key;
}

// The key of a hunk's units by their keys, k[0] * B^(n-1) + ... + k[n-1]: it rolls from one
// unit to the next.
constexpr uint64_t windowBase = 0x100000001B3ull;

// The bytes of recent hunks kept to confirm copies against.
constexpr uint32_t RECENT_BYTES = 4 << 20;

uint64_t keyOf(const uint8_t* sha1) {
    uint64_t key = 0;
    std::memcpy(&key, sha1, sizeof key);
    return key;
}
} // namespace

bool chdWriteSetupOf(const IsoWriteOptions& options, uint32_t blockofs, uint32_t blocksize,
                     int32_t sourceType, ChdWriteSetup* setup, char* why, size_t size) {
    *setup = {};
    bool raw = blocksize == CHD_SECTOR_BYTES || blocksize == CHD_FRAME_BYTES;
    if (!raw && blocksize != 2048 && blocksize != 2336) {
        std::snprintf(why, size, "a CHD holds sectors of 2048, 2336, 2352 or 2448 bytes, not %u",
                      blocksize);
        return false;
    }
    if (options.trackCount > 0 &&
        (blocksize != CHD_SECTOR_BYTES || blockofs != 0 || options.media == IsoMedia::Dvd)) {
        std::snprintf(why, size,
                      "a disc of %d tracks is written as a CD CHD of its frames, not as %s",
                      options.trackCount,
                      options.media == IsoMedia::Dvd ? "a DVD" : "sectors of another geometry");
        return false;
    }
    if (raw && blockofs != 0) {
        std::snprintf(why, size,
                      "its raw sectors are served from byte %u of the sector: a CHD holds whole "
                      "sectors",
                      blockofs);
        return false;
    }
    IsoMedia media = options.media;
    if (media == IsoMedia::Auto)
        media = raw || blocksize != 2048 || sourceType != IMAGE_DVD ? IsoMedia::Cd : IsoMedia::Dvd;
    if (media == IsoMedia::Dvd && blocksize != 2048) {
        std::snprintf(why, size, "a DVD CHD holds 2048-byte sectors; this source has %u",
                      blocksize);
        return false;
    }
    setup->cd = media == IsoMedia::Cd;
    setup->unitbytes = setup->cd ? CHD_FRAME_BYTES : 2048;
    setup->blocksize = blocksize;
    setup->subcode = blocksize == CHD_FRAME_BYTES;
    setup->track = !setup->cd          ? ChdTrackType::None
                   : raw               ? ChdTrackType::Raw
                   : blocksize == 2048 ? ChdTrackType::Mode1
                                       : ChdTrackType::Mode2;
    setup->hunkbytes = options.hunkBytes ? options.hunkBytes
                                         : (setup->cd ? CHD_CD_HUNK_BYTES : CHD_DVD_HUNK_BYTES);
    if (setup->hunkbytes % setup->unitbytes != 0 || setup->hunkbytes > CHD_MAX_HUNK_BYTES) {
        std::snprintf(
            why, size, "a hunk of %u bytes: it must be a multiple of the %u-byte %s, at most %u",
            setup->hunkbytes, setup->unitbytes, setup->cd ? "frame" : "sector", CHD_MAX_HUNK_BYTES);
        return false;
    }
    setup->blocksPerHunk = setup->hunkbytes / setup->unitbytes;
    setup->parent = options.parent[0] ? options.parent : nullptr;
    if (options.uncompressed) {
        setup->codecCount = 0;
        return true;
    }
    static constexpr uint32_t cdDefaults[] = {CHD_CODEC_CDLZ, CHD_CODEC_CDZL, CHD_CODEC_CDFL};
    static constexpr uint32_t dvdDefaults[] = {CHD_CODEC_LZMA, CHD_CODEC_ZLIB, CHD_CODEC_HUFF,
                                               CHD_CODEC_FLAC};
    for (uint32_t tag : options.codecs)
        if (tag != 0)
            setup->codecs[setup->codecCount++] = tag;
    if (setup->codecCount == 0) {
        if (setup->cd)
            for (uint32_t tag : cdDefaults)
                setup->codecs[setup->codecCount++] = tag;
        else
            for (uint32_t tag : dvdDefaults)
                setup->codecs[setup->codecCount++] = tag;
    }
    for (int i = 0; i < setup->codecCount; ++i) {
        uint32_t tag = setup->codecs[i];
        char name[5] = {char(tag >> 24), char(tag >> 16), char(tag >> 8), char(tag), 0};
        if (!chdCodecKnown(tag)) {
            std::snprintf(why, size, "no codec is named %s", name);
            return false;
        }
        if (cdCodec(tag) && !setup->cd) {
            std::snprintf(why, size, "%s compresses CD frames: a DVD CHD takes the other codecs",
                          name);
            return false;
        }
        for (int j = 0; j < i; ++j)
            if (setup->codecs[j] == tag) {
                std::snprintf(why, size, "%s is named twice", name);
                return false;
            }
    }
    return true;
}

// An open-addressed table of the first bytes of each hunk SHA-1 seen (never 0, which marks a
// free slot) with the lowest hunk seen to hold them, with room for every hunk of the file: 12
// bytes a slot, for a third or more of them free.
struct ChdRepeats {
    std::mutex lock;
    std::unique_ptr<uint64_t[], decltype(&std::free)> keys{nullptr, &std::free};
    std::unique_ptr<uint32_t[], decltype(&std::free)> hunks{nullptr, &std::free};
    uint64_t mask = 0;  // slots - 1
    uint64_t taken = 0; // slots in use
};

namespace {
// Room in `repeats` for `hunks` hunks; false when memory runs out.
bool makeRepeats(ChdRepeats* repeats, uint32_t hunks) {
    uint64_t slots = 16;
    while (slots < uint64_t(hunks) + hunks / 2)
        slots *= 2;
    repeats->keys.reset(static_cast<uint64_t*>(std::calloc(size_t(slots), sizeof(uint64_t))));
    repeats->hunks.reset(static_cast<uint32_t*>(std::calloc(size_t(slots), sizeof(uint32_t))));
    repeats->mask = slots - 1;
    return repeats->keys && repeats->hunks;
}
} // namespace

bool chdRepeatSeen(ChdRepeats* repeats, const uint8_t* sha1, uint64_t hunk) {
    uint64_t key = keyOf(sha1);
    key += key == 0; // a match of 0 and 1 is confirmed by the bytes like any other
    std::lock_guard<std::mutex> hold(repeats->lock);
    if (!repeats->keys || hunk > UINT32_MAX)
        return false;
    uint64_t slot = key & repeats->mask;
    while (repeats->keys[slot] != 0 && repeats->keys[slot] != key)
        slot = (slot + 1) & repeats->mask;
    if (repeats->keys[slot] == 0) {
        // More hunks than the file holds are not noted, so that a slot stays free.
        if (repeats->taken + 1 > repeats->mask)
            return false;
        ++repeats->taken;
        repeats->keys[slot] = key;
        repeats->hunks[slot] = uint32_t(hunk);
        return false;
    }
    if (repeats->hunks[slot] < hunk)
        return true;
    repeats->hunks[slot] = uint32_t(hunk);
    return false;
}

struct ChdWriter {
    const IsoImage* image = nullptr; // the image written, whose record keeps why writing failed
    PlatformFile* file = nullptr;
    ChdWriteSetup setup{};
    uint32_t blocks = 0;
    uint64_t logicalbytes = 0;
    uint32_t hunkcount = 0;
    std::vector<ChdMapEntry> entries;               // the hunks appended so far
    std::unordered_map<uint64_t, uint32_t> earlier; // SHA-1's first bytes to a hunk
    PlatformHash* rawHash = nullptr;
    std::vector<std::string> metaPayloads; // one entry each, chained in order
    bool tracks = false;                   // a disc of tracks: its entries are set at the start
    uint32_t metaTag = 0;
    uint64_t metaOffset = 0;
    uint64_t firstOffset = 0; // of the first hunk (compressed), or of the hunk area
    uint64_t end = 0;         // where the next hunk goes
    bool mode2Raw = false;
    // The block-by-block path: the blocks of the hunk being filled, and an encoder of its own.
    std::unique_ptr<uint8_t[]> pending;
    uint32_t pendingBlocks = 0;
    uint32_t nextLsn = 0;
    ChdHunkEncoder* encoder = nullptr;
    std::unique_ptr<uint8_t[]> unit; // chdUnitRoom bytes
    // The hunks every encoder has seen, and room for a repeat that no copy holds after all.
    ChdRepeats repeats;
    std::unique_ptr<uint8_t[]> repeatUnit;
    // The bytes of recent hunks, written or confirmed, each in the slot of its number modulo
    // the slots: a copy of one of them (zeros, an asset that repeats) is confirmed against them
    // without reading and decoding the hunk again.
    std::unique_ptr<uint8_t[]> recent;
    std::vector<int64_t> recentHunk; // of each slot, -1 for none
    uint32_t recentSlots = 0;
    std::unique_ptr<uint8_t[]> readBack;
    ChdCodecs* codecs = nullptr;
    // A child: its parent, the key of the parent's bytes of one hunk from each unit with the
    // unit, sorted, and room for the parent's bytes that a match is confirmed against.
    ChdState* parent = nullptr;
    std::vector<std::pair<uint64_t, uint32_t>> parentIndex;
    std::unique_ptr<uint8_t[]> parentBytes;
};

namespace {
bool compressed(const ChdWriter* writer) {
    return writer->setup.codecCount > 0;
}

uint32_t unitsOf(const ChdWriter* writer) {
    uint64_t units = writer->setup.cd ? (uint64_t(writer->blocks) + 3) / 4 * 4 : writer->blocks;
    return uint32_t(units);
}

std::string trackText(const ChdWriter* writer) {
    const char* type = trackTypeName(writer->setup.track, writer->mode2Raw);
    const char* subtype = writer->setup.subcode ? "RW" : "NONE";
    char text[160];
    std::snprintf(text, sizeof text,
                  "TRACK:1 TYPE:%s SUBTYPE:%s FRAMES:%u PREGAP:0 PGTYPE:%s PGSUB:%s POSTGAP:0",
                  type, subtype, writer->blocks, type, subtype);
    return std::string(text, std::strlen(text) + 1);
}

bool writeAt(ChdWriter* writer, uint64_t position, const uint8_t* data, size_t size) {
    while (size > 0) {
        uint32_t piece = size > (1u << 30) ? (1u << 30) : uint32_t(size);
        if (fileWriteAt(writer->file, int64_t(position), data, piece) != piece)
            return false;
        position += piece;
        data += piece;
        size -= piece;
    }
    return true;
}

uint64_t metadataBytes(const ChdWriter* writer) {
    uint64_t bytes = 0;
    for (const std::string& payload : writer->metaPayloads)
        bytes += CHD_META_HEAD_BYTES + payload.size();
    return bytes;
}

// The entries back to back from metaOffset, each pointing to the next.
bool writeMetadata(ChdWriter* writer) {
    std::vector<uint8_t> entries;
    entries.reserve(size_t(metadataBytes(writer)));
    for (size_t i = 0; i < writer->metaPayloads.size(); ++i) {
        const std::string& payload = writer->metaPayloads[i];
        size_t at = entries.size();
        entries.resize(at + CHD_META_HEAD_BYTES + payload.size());
        uint8_t* entry = entries.data() + at;
        chdPutBe(entry, writer->metaTag, 4);
        entry[4] = CHD_META_CHECKSUMMED;
        chdPutBe(entry + 5, payload.size(), 3);
        uint64_t next = writer->metaOffset + entries.size();
        chdPutBe(entry + 8, i + 1 < writer->metaPayloads.size() ? next : 0, 8);
        std::memcpy(entry + CHD_META_HEAD_BYTES, payload.data(), payload.size());
    }
    return writeAt(writer, writer->metaOffset, entries.data(), entries.size());
}

// The stored bytes of earlier hunk `hunk`: among the recent ones, else read back from the file
// (and kept among them).
const uint8_t* earlierBytes(ChdWriter* writer, uint32_t hunk) {
    uint32_t hunkbytes = writer->setup.hunkbytes;
    uint32_t slot = hunk % writer->recentSlots;
    uint8_t* out = writer->recent.get() + size_t(slot) * hunkbytes;
    if (writer->recentHunk[slot] == int64_t(hunk))
        return out;
    writer->recentHunk[slot] = -1;
    const ChdMapEntry& entry = writer->entries[hunk];
    if (!compressed(writer) || entry.type == CHD_MAP_STORED) {
        uint64_t offset = compressed(writer) ? entry.offset : entry.offset * hunkbytes;
        if (fileReadAt(writer->file, int64_t(offset), out, hunkbytes) != hunkbytes)
            return nullptr;
    } else {
        if (!writer->codecs && !(writer->codecs = chdCodecsCreate()))
            return nullptr;
        uint64_t rebuilt = 0;
        if (fileReadAt(writer->file, int64_t(entry.offset), writer->readBack.get(), entry.length) !=
                entry.length ||
            chdDecompress(writer->codecs, writer->setup.codecs[entry.type], writer->readBack.get(),
                          entry.length, out, hunkbytes, &rebuilt) != 0)
            return nullptr;
    }
    writer->recentHunk[slot] = hunk;
    return out;
}

// Keeps the bytes of hunk `hunk`, just written, among the recent ones.
void keepRecent(ChdWriter* writer, uint32_t hunk, const uint8_t* stored) {
    uint32_t slot = hunk % writer->recentSlots;
    std::memcpy(writer->recent.get() + size_t(slot) * writer->setup.hunkbytes, stored,
                writer->setup.hunkbytes);
    writer->recentHunk[slot] = hunk;
}

// Keeps why writing failed on the image being written, after its path.
void failWith(const IsoImage* image, const char* format, va_list arguments) {
    char text[200];
    std::vsnprintf(text, sizeof text, format, arguments);
    isoFail(image, IsoErrorCode::WriteFailed, "%s: %s", image->path, text);
}

// failWith on `image`. -1.
__attribute__((format(printf, 2, 3))) int failOn(const IsoImage* image, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    failWith(image, format, arguments);
    va_end(arguments);
    return -1;
}

// failWith on the writer's image. -1.
__attribute__((format(printf, 2, 3))) int fail(const ChdWriter* writer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    failWith(writer->image, format, arguments);
    va_end(arguments);
    return -1;
}

// Opens the parent and indexes the bytes of a hunk from each of its units. 0, or -1 with the
// reason.
int indexParent(ChdWriter* writer) {
    const ChdWriteSetup& setup = writer->setup;
    isoForgetLastLogLine();
    writer->parent = chdOpenParent(setup.parent);
    if (!writer->parent) {
        std::string line = isoLastLogLine();
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        fail(writer, "the parent: %s", line.c_str());
        return -1;
    }
    if (chdUnitBytes(writer->parent) != setup.unitbytes) {
        fail(writer, "its parent %s has units of %u bytes, not %u", setup.parent,
             chdUnitBytes(writer->parent), setup.unitbytes);
        return -1;
    }
    writer->parentBytes.reset(new (std::nothrow) uint8_t[setup.hunkbytes]);
    uint64_t units = chdHeldUnits(writer->parent);
    uint32_t perHunk = setup.blocksPerHunk;
    if (!writer->parentBytes) {
        fail(writer, "out of memory for the parent's bytes");
        return -1;
    }
    // An uncompressed child takes a parent's hunk only at its own position: no index.
    if (!compressed(writer) || units < perHunk)
        return 0;
    if (units > UINT32_MAX) {
        fail(writer, "its parent %s holds more units than a map can name", setup.parent);
        return -1;
    }
    std::vector<uint64_t> keys;
    try {
        keys.resize(size_t(units));
        writer->parentIndex.reserve(size_t(units - perHunk + 1));
    } catch (const std::bad_alloc&) {
        fail(writer, "out of memory for the index of the parent's hunks");
        return -1;
    }
    uint8_t* bytes = writer->parentBytes.get();
    for (uint64_t unit = 0; unit < units; unit += perHunk) {
        uint32_t count = uint32_t(std::min<uint64_t>(perHunk, units - unit));
        if (chdReadHeld(writer->parent, unit * setup.unitbytes, count * setup.unitbytes, bytes) !=
            0) {
            fail(writer, "its parent %s: unit %llu cannot be read", setup.parent,
                 (unsigned long long)unit);
            return -1;
        }
        for (uint32_t i = 0; i < count; ++i)
            keys[size_t(unit + i)] = unitKey(bytes + size_t(i) * setup.unitbytes, setup.unitbytes);
    }
    uint64_t top = 1; // B^(perHunk-1)
    for (uint32_t i = 1; i < perHunk; ++i)
        top *= windowBase;
    uint64_t key = 0;
    for (uint32_t i = 0; i < perHunk; ++i)
        key = key * windowBase + keys[i];
    for (uint64_t unit = 0;; ++unit) {
        writer->parentIndex.emplace_back(key, uint32_t(unit));
        if (unit + perHunk >= units)
            break;
        key = (key - keys[size_t(unit)] * top) * windowBase + keys[size_t(unit + perHunk)];
    }
    std::sort(writer->parentIndex.begin(), writer->parentIndex.end());
    return 0;
}

// Whether the parent's bytes at `unit` are the first `size` bytes of the hunk `stored`.
bool parentHolds(ChdWriter* writer, uint64_t unit, const uint8_t* stored, uint32_t size) {
    const ChdWriteSetup& setup = writer->setup;
    if (unit + setup.blocksPerHunk > chdHeldUnits(writer->parent))
        return false;
    uint8_t* bytes = writer->parentBytes.get();
    return chdReadHeld(writer->parent, unit * setup.unitbytes, setup.hunkbytes, bytes) == 0 &&
           std::memcmp(bytes, stored, size) == 0;
}

// The parent's unit whose hunk of bytes is the hunk `stored`, its own position first; -1 for
// none.
int64_t parentUnitOf(ChdWriter* writer, uint32_t hunk, const uint8_t* stored) {
    const ChdWriteSetup& setup = writer->setup;
    uint64_t own = uint64_t(hunk) * setup.blocksPerHunk;
    // The last hunk counts only up to the data's end: past it a parent's last hunk may hold
    // anything (chdman's do), which no reader serves.
    uint64_t start = uint64_t(hunk) * setup.hunkbytes;
    auto data = uint32_t(std::min<uint64_t>(setup.hunkbytes, writer->logicalbytes - start));
    if (!compressed(writer) || data < setup.hunkbytes)
        return parentHolds(writer, own, stored, data) ? int64_t(own) : -1;
    if (writer->parentIndex.empty())
        return -1;
    uint64_t key = 0;
    for (uint32_t i = 0; i < setup.blocksPerHunk; ++i)
        key = key * windowBase + unitKey(stored + size_t(i) * setup.unitbytes, setup.unitbytes);
    auto first = std::lower_bound(writer->parentIndex.begin(), writer->parentIndex.end(),
                                  std::make_pair(key, uint32_t(0)));
    auto end = std::upper_bound(first, writer->parentIndex.end(), std::make_pair(key, UINT32_MAX));
    if (first == end)
        return -1;
    if (own <= UINT32_MAX && std::binary_search(first, end, std::make_pair(key, uint32_t(own))) &&
        parentHolds(writer, own, stored, setup.hunkbytes))
        return int64_t(own);
    // Keys that match but bytes that do not are rare: a few candidates are enough.
    int tried = 0;
    for (auto at = first; at != end && tried < 4; ++at, ++tried)
        if (at->second != own && parentHolds(writer, at->second, stored, setup.hunkbytes))
            return at->second;
    return -1;
}

// A write of `what` that failed, with the system's reason when it gave one.
void failWriting(const ChdWriter* writer, const char* what) {
    fail(writer, "%s %s", what, isoWriteOutcome());
}

int appendZeroHunks(ChdWriter* writer);

bool makeEncoder(ChdWriter* writer) {
    if (!writer->encoder &&
        !(writer->encoder = chdHunkEncoderCreate(writer->setup, &writer->repeats))) {
        fail(writer, "out of memory for the hunk encoder");
        return false;
    }
    return true;
}

int encodeAndAppend(ChdWriter* writer, const uint8_t* blocks, uint32_t count) {
    if (!makeEncoder(writer))
        return -1;
    uint32_t unitSize = 0;
    if (chdEncodeUnitAt(writer->encoder, writer->entries.size(), blocks,
                        count * writer->setup.blocksize, writer->unit.get(), &unitSize) != 0) {
        fail(writer, "a hunk cannot be compressed");
        return -1;
    }
    return chdWriterAppend(writer, writer->unit.get(), unitSize);
}

int appendZeroHunks(ChdWriter* writer) {
    while (writer->entries.size() < writer->hunkcount)
        if (encodeAndAppend(writer, writer->pending.get(), 0) != 0)
            return -1;
    return 0;
}

bool writeHeader(ChdWriter* writer, uint64_t mapOffset, const uint8_t* rawsha1) {
    uint8_t header[CHD_HEADER_BYTES] = {};
    std::memcpy(header, "MComprHD", 8);
    chdPutBe(header + 8, CHD_HEADER_BYTES, 4);
    chdPutBe(header + 12, 5, 4);
    for (int i = 0; i < writer->setup.codecCount; ++i)
        chdPutBe(header + 16 + 4 * i, writer->setup.codecs[i], 4);
    chdPutBe(header + 32, writer->logicalbytes, 8);
    chdPutBe(header + 40, mapOffset, 8);
    chdPutBe(header + 48, writer->metaOffset, 8);
    chdPutBe(header + 56, writer->setup.hunkbytes, 4);
    chdPutBe(header + 60, writer->setup.unitbytes, 4);
    std::memcpy(header + 64, rawsha1, 20);
    if (writer->parent)
        std::memcpy(header + 104, chdSha1(writer->parent), 20);
    // sha1: rawsha1, then each checksummed entry's tag and payload SHA-1, sorted.
    constexpr size_t RECORD_BYTES = 4 + 20;
    std::vector<std::string> records;
    for (const std::string& payload : writer->metaPayloads) {
        uint8_t record[RECORD_BYTES];
        chdPutBe(record, writer->metaTag, 4);
        if (!hashOf(HashKind::Sha1, payload.data(), payload.size(), record + 4))
            return false;
        records.emplace_back(reinterpret_cast<const char*>(record), RECORD_BYTES);
    }
    std::sort(records.begin(), records.end());
    std::string all(reinterpret_cast<const char*>(rawsha1), 20);
    for (const std::string& record : records)
        all += record;
    if (!hashOf(HashKind::Sha1, all.data(), all.size(), header + 84))
        return false;
    return writeAt(writer, 0, header, sizeof header);
}
} // namespace

ChdWriter* chdWriterBegin(IsoImage* image) {
    const IsoWriteOptions& options = isoWriteOptionsOf(image);
    char why[200];
    ChdWriteSetup setup;
    if (!chdWriteSetupOf(options, image->blockofs, image->blocksize, options.sourceType, &setup,
                         why, sizeof why)) {
        isoFail(image, IsoErrorCode::Refused, "%s: %s", image->path, why);
        return nullptr;
    }
    std::span<const IsoWriteTrack> tracks(options.tracks, size_t(options.trackCount));
    auto* writer = new (std::nothrow) ChdWriter;
    if (!writer) {
        failOn(image, "out of memory");
        return nullptr;
    }
    writer->image = image;
    writer->file = isoFileOf(image);
    writer->setup = setup;
    writer->blocks = image->blocks;
    writer->logicalbytes = uint64_t(unitsOf(writer)) * setup.unitbytes;
    uint64_t hunks = (writer->logicalbytes + setup.hunkbytes - 1) / setup.hunkbytes;
    writer->hunkcount = uint32_t(hunks);
    writer->rawHash = hashCreate(HashKind::Sha1);
    writer->pending.reset(new (std::nothrow)
                              uint8_t[size_t(setup.blocksPerHunk) * setup.blocksize]());
    writer->unit.reset(new (std::nothrow) uint8_t[chdUnitRoom(setup)]);
    writer->recentSlots = std::max<uint32_t>(1, RECENT_BYTES / setup.hunkbytes);
    writer->recent.reset(new (std::nothrow) uint8_t[size_t(writer->recentSlots) * setup.hunkbytes]);
    writer->readBack.reset(new (std::nothrow) uint8_t[setup.hunkbytes]);
    bool room = true;
    try {
        writer->entries.reserve(writer->hunkcount);
        writer->recentHunk.assign(writer->recentSlots, -1);
    } catch (const std::bad_alloc&) {
        room = false;
    }
    room = room && makeRepeats(&writer->repeats, writer->hunkcount);
    if (!room || !writer->rawHash || !writer->pending || !writer->unit || !writer->recent ||
        !writer->readBack) {
        fail(writer, "out of memory for the map");
        chdWriterRelease(writer);
        return nullptr;
    }
    writer->metaTag = setup.cd ? chdTag('C', 'H', 'T', '2') : chdTag('D', 'V', 'D', ' ');
    writer->tracks = !tracks.empty();
    try {
        if (writer->tracks)
            for (const IsoWriteTrack& track : tracks)
                writer->metaPayloads.push_back(writtenTrackText(track));
        else
            writer->metaPayloads.push_back(setup.cd ? trackText(writer) : std::string(1, '\0'));
    } catch (const std::bad_alloc&) {
        fail(writer, "out of memory for the metadata");
        chdWriterRelease(writer);
        return nullptr;
    }
    uint64_t metaBytes = metadataBytes(writer);
    if (compressed(writer)) {
        writer->metaOffset = CHD_HEADER_BYTES;
        writer->firstOffset = CHD_HEADER_BYTES + metaBytes;
    } else {
        writer->metaOffset = CHD_HEADER_BYTES + uint64_t(writer->hunkcount) * 4;
        uint64_t used = writer->metaOffset + metaBytes;
        writer->firstOffset = (used + setup.hunkbytes - 1) / setup.hunkbytes * setup.hunkbytes;
    }
    writer->end = writer->firstOffset;
    if (setup.parent && indexParent(writer) != 0) {
        chdWriterRelease(writer);
        return nullptr;
    }
    // The header's place is taken now; it is written last, when the file is whole.
    uint8_t empty[CHD_HEADER_BYTES] = {};
    if (!writeAt(writer, 0, empty, sizeof empty) || !writeMetadata(writer)) {
        failWriting(writer, "the header write");
        chdWriterRelease(writer);
        return nullptr;
    }
    return writer;
}

void chdWriterRelease(ChdWriter* writer) {
    if (!writer)
        return;
    hashRelease(writer->rawHash);
    chdHunkEncoderDestroy(writer->encoder);
    chdCodecsDestroy(writer->codecs);
    chdRelease(writer->parent);
    delete writer;
}

const ChdWriteSetup& chdWriterSetup(const ChdWriter* writer) {
    return writer->setup;
}

ChdRepeats* chdWriterRepeats(ChdWriter* writer) {
    return &writer->repeats;
}

int chdWriterStore(ChdWriter* writer, uint32_t lsn, const uint8_t* block) {
    if (lsn != writer->nextLsn || lsn >= writer->blocks) {
        fail(writer, "block %u: a CHD takes its blocks in order, from 0 to %u", lsn,
             writer->blocks ? writer->blocks - 1 : 0);
        return -1;
    }
    const ChdWriteSetup& setup = writer->setup;
    std::memcpy(writer->pending.get() + size_t(writer->pendingBlocks) * setup.blocksize, block,
                setup.blocksize);
    ++writer->nextLsn;
    if (++writer->pendingBlocks < setup.blocksPerHunk)
        return 0;
    writer->pendingBlocks = 0;
    return encodeAndAppend(writer, writer->pending.get(), setup.blocksPerHunk);
}

int chdWriterAppend(ChdWriter* writer, const uint8_t* unit, uint32_t unitSize) {
    const ChdWriteSetup& setup = writer->setup;
    ChdUnitHead head;
    if (unitSize < CHD_UNIT_HEAD_BYTES + setup.hunkbytes) {
        fail(writer, "an encoded hunk is short");
        return -1;
    }
    std::memcpy(&head, unit, sizeof head);
    bool repeat = head.type == CHD_UNIT_REPEAT;
    if ((head.type > CHD_MAP_STORED && !repeat) ||
        unitSize != CHD_UNIT_HEAD_BYTES + setup.hunkbytes + head.length ||
        (head.type < CHD_MAP_STORED) != (head.length > 0)) {
        fail(writer, "an encoded hunk is damaged");
        return -1;
    }
    if (writer->entries.size() >= writer->hunkcount) {
        fail(writer, "more hunks than the image holds");
        return -1;
    }
    auto hunk = uint32_t(writer->entries.size());
    const uint8_t* stored = unit + CHD_UNIT_HEAD_BYTES;
    uint64_t at = uint64_t(hunk) * setup.hunkbytes;
    uint64_t logical = std::min<uint64_t>(setup.hunkbytes, writer->logicalbytes - at);
    if (!hashUpdate(writer->rawHash, stored, size_t(logical))) {
        fail(writer, "the image's SHA-1 cannot be made");
        return -1;
    }
    if (hunk == 0 && setup.track == ChdTrackType::Raw)
        writer->mode2Raw = stored[15] == 2;

    ChdMapEntry entry{};
    entry.crc = head.crc;
    uint64_t key = keyOf(head.sha1);
    auto found = writer->earlier.find(key);
    if (writer->parent) {
        int64_t unit = parentUnitOf(writer, hunk, stored);
        if (unit >= 0) {
            // An uncompressed map's 0 takes the parent's hunk at this hunk's position.
            entry.type = compressed(writer) ? CHD_MAP_PARENT : CHD_MAP_STORED;
            entry.offset = compressed(writer) ? uint64_t(unit) : 0;
            writer->entries.push_back(entry);
            return 0;
        }
    }
    // Without a parent, an uncompressed map's 0 is a hunk of zeros.
    if (!compressed(writer) && head.zero && !writer->parent) {
        entry.type = CHD_MAP_STORED; // offset 0: not in the file, read as zeros
        writer->entries.push_back(entry);
        return 0;
    }
    if (found != writer->earlier.end()) {
        const uint8_t* bytes = earlierBytes(writer, found->second);
        if (bytes && std::memcmp(bytes, stored, setup.hunkbytes) == 0) {
            const ChdMapEntry& original = writer->entries[found->second];
            if (compressed(writer)) {
                entry.type = CHD_MAP_SELF;
                entry.offset = found->second;
            } else {
                entry = original;
            }
            writer->entries.push_back(entry);
            return 0;
        }
    }
    if (repeat) {
        // No earlier hunk of the file holds it after all (the one seen with its SHA-1 is the
        // parent's, or holds other bytes): it is encoded here, as a worker would have.
        uint32_t encodedSize = 0;
        if (!writer->repeatUnit)
            writer->repeatUnit.reset(new (std::nothrow) uint8_t[chdUnitRoom(setup)]);
        if (!writer->repeatUnit) {
            fail(writer, "out of memory for the hunk encoder");
            return -1;
        }
        if (!makeEncoder(writer))
            return -1;
        if (chdEncodeStored(writer->encoder, stored, writer->repeatUnit.get(), &encodedSize) != 0) {
            fail(writer, "a hunk cannot be compressed");
            return -1;
        }
        std::memcpy(&head, writer->repeatUnit.get(), sizeof head);
        stored = writer->repeatUnit.get() + CHD_UNIT_HEAD_BYTES;
    }
    const uint8_t* data = head.type < CHD_MAP_STORED ? stored + setup.hunkbytes : stored;
    uint32_t length = head.type < CHD_MAP_STORED ? head.length : setup.hunkbytes;
    if (!writeAt(writer, writer->end, data, length)) {
        fail(writer, "hunk %u: the write %s", hunk, isoWriteOutcome());
        return -1;
    }
    entry.type = head.type;
    entry.length = length;
    entry.offset = compressed(writer) ? writer->end : writer->end / setup.hunkbytes;
    writer->end += length;
    writer->entries.push_back(entry);
    if (found == writer->earlier.end()) {
        writer->earlier.emplace(key, hunk);
        keepRecent(writer, hunk, stored);
    }
    return 0;
}

int chdWriterFinish(ChdWriter* writer) {
    const ChdWriteSetup& setup = writer->setup;
    if (writer->nextLsn != 0 && writer->nextLsn != writer->blocks) {
        fail(writer, "only %u of %u blocks were stored", writer->nextLsn, writer->blocks);
        return -1;
    }
    if (writer->pendingBlocks > 0) {
        uint32_t count = writer->pendingBlocks;
        writer->pendingBlocks = 0;
        if (encodeAndAppend(writer, writer->pending.get(), count) != 0)
            return -1;
    }
    if (writer->entries.size() * uint64_t(setup.blocksPerHunk) < writer->blocks) {
        fail(writer, "only %u of %u hunks were appended", uint32_t(writer->entries.size()),
             writer->hunkcount);
        return -1;
    }
    if (appendZeroHunks(writer) != 0)
        return -1;
    uint8_t rawsha1[20];
    if (!hashFinish(writer->rawHash, rawsha1)) {
        fail(writer, "the image's SHA-1 cannot be made");
        return -1;
    }
    hashRelease(writer->rawHash);
    writer->rawHash = nullptr;
    uint64_t mapOffset = 0;
    if (compressed(writer)) {
        size_t room = chdEncodedMapBound(writer->hunkcount);
        std::unique_ptr<uint8_t[]> map(new (std::nothrow) uint8_t[room]);
        size_t bytes =
            map ? chdEncodeMap(writer->entries.data(), writer->hunkcount, setup.hunkbytes,
                               setup.unitbytes, writer->firstOffset, map.get(), room)
                : 0;
        if (bytes == 0) {
            fail(writer, "the map cannot be made");
            return -1;
        }
        mapOffset = writer->end;
        if (!writeAt(writer, mapOffset, map.get(), bytes)) {
            failWriting(writer, "the map write");
            return -1;
        }
    } else {
        mapOffset = CHD_HEADER_BYTES;
        std::vector<uint8_t> map(size_t(writer->hunkcount) * 4);
        for (uint32_t hunk = 0; hunk < writer->hunkcount; ++hunk)
            chdPutBe(map.data() + 4 * size_t(hunk), writer->entries[hunk].offset, 4);
        // The last hunk is whole in the file, as a reader takes it.
        if (!writeAt(writer, mapOffset, map.data(), map.size())) {
            failWriting(writer, "the map write");
            return -1;
        }
    }
    if (setup.cd && !writer->tracks)
        writer->metaPayloads[0] = trackText(writer); // the raw track's mode is known now
    if (!writeMetadata(writer) || !writeHeader(writer, mapOffset, rawsha1)) {
        failWriting(writer, "the header write");
        return -1;
    }
    return 0;
}
