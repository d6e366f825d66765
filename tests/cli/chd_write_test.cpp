// CHD images written by the tool: chdman verifies each, gives back the source's bytes and shows
// the metadata; the library's reader reads them back; one and eight threads write the same
// file; each codec alone; a disc with sound as small as chdman's; the refusals write nothing.
#include "platform/hash.h"
#include "spindle/image/chd/chd.h"
#include "spindle/image/image.h"
#include "spindle/image/tracks.h"
#include "tests/cli/tool_run.h"
#include "tests/support/cd_sectors.h"
#include "tests/support/cue_fixtures.h"
#include "tests/support/helpers.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/scratch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <span>

namespace fs = std::filesystem;

namespace {
int chdmanStatus(const std::string& arguments, const fs::path& log) {
    std::string line = std::string(CHDMAN) + " " + arguments + " >" + log.string() + " 2>&1";
    return runPeerCommand(line);
}

// Raw sectors with real EDC and ECC (rawCdSectors), but for the last one.
std::vector<uint8_t> rawImage(const std::vector<uint8_t>& data, int mode, bool subcode) {
    std::vector<uint8_t> out = rawCdSectors(data, mode, subcode);
    size_t count = data.size() / 2048;
    size_t bytes = subcode ? 2448 : 2352;
    // The last sector's ECC is damaged: it must be stored as it is, not rebuilt.
    if (count > 0)
        out[(count - 1) * bytes + 2100] ^= 0x5A;
    return out;
}

class ChdWrite : public ::testing::Test {
  protected:
    fs::path dir = testScratchDir();
    fs::path log = dir / "chdman.log";

    fs::path source(const std::string& name, const std::vector<uint8_t>& bytes) {
        fs::path path = dir / name;
        writeFileBytes(path, bytes);
        return path;
    }

    // Compresses `path` into `target` with the options; expects success.
    void compress(const fs::path& path, const fs::path& target,
                  const std::vector<std::string>& options) {
        std::vector<std::string> args = {"compress", "-q", "-f", "chd", "-o", target.string()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path.string());
        ToolResult result = runSpindle(dir, args);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // chdman verifies the file: Debian's, and 0.289 where it is installed.
    void expectVerified(const fs::path& chd) {
        EXPECT_EQ(chdmanStatus("verify -i " + chd.string(), log), 0) << readFileText(log);
        std::string newer = newerChdman();
        if (fs::exists(newer)) {
            EXPECT_EQ(runPeerCommand("'" + newer + "' verify -i '" + chd.string() + "' >" +
                                     log.string() + " 2>&1"),
                      0)
                << "chdman 0.289: " << readFileText(log);
        }
    }

    // Whether the library serves the CHD's blocks as it serves the source's: as many, of the
    // same content type, every block's 2048 bytes of user data the same.
    static bool servedAlike(const fs::path& chd, const fs::path& path) {
        isoSetLog([](void*, const char*, size_t) {}, nullptr);
        IsoImage* written = isoOpen(chd.string().c_str());
        IsoImage* source = isoOpen(path.string().c_str());
        isoSetLog(nullptr, nullptr);
        bool alike =
            written && source && written->blocks == source->blocks && written->type == source->type;
        uint8_t a[ISO_RAW_BUFFER_SIZE] = {};
        uint8_t b[ISO_RAW_BUFFER_SIZE] = {};
        for (uint32_t lsn = 0; alike && lsn < source->blocks; ++lsn)
            alike = isoReadBlock(written, lsn, a) == 0 && isoReadBlock(source, lsn, b) == 0 &&
                    std::memcmp(a + 24, b + 24, 2048) == 0;
        if (written)
            isoRelease(written);
        if (source)
            isoRelease(source);
        return alike;
    }
};

TEST_F(ChdWrite, EachSourceKindVerifiesAndExtracts) {
    std::vector<uint8_t> cd = cdIsoBytes();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* metadata; // in chdman's info
        bool cdImage;
    };
    const Case cases[] = {
        {"iso", cd, "TYPE:MODE1 SUBTYPE:NONE", true},
        {"mode1.bin", rawImage(cd, 1, false), "TYPE:MODE1_RAW SUBTYPE:NONE", true},
        {"mode2.bin", rawImage(cd, 2, false), "TYPE:MODE2_RAW SUBTYPE:NONE", true},
        {"sub.bin", rawImage(cd, 1, true), "TYPE:MODE1_RAW SUBTYPE:RW", true},
        {"dvd.iso", dvdIsoBytes(), "Tag='DVD '", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = source(c.name, c.bytes);
        fs::path one = dir / (std::string(c.name) + "-1.chd");
        fs::path eight = dir / (std::string(c.name) + "-8.chd");
        compress(path, one, {"-j", "1"});
        compress(path, eight, {"-j", "8"});
        std::vector<uint8_t> written = readFileBytes(one);
        EXPECT_TRUE(written == readFileBytes(eight)) << "-j 1 and -j 8 differ";
        expectVerified(one);
        std::string facts = shellOutput(std::string(CHDMAN) + " info -i " + one.string());
        EXPECT_NE(facts.find(c.metadata), std::string::npos) << facts;
        fs::path extracted = dir / (std::string(c.name) + ".extracted");
        std::string extract = c.cdImage
                                  ? "extractcd -i " + one.string() + " -o " +
                                        (dir / (std::string(c.name) + ".cue")).string() + " -ob " +
                                        extracted.string()
                                  : "extractraw -i " + one.string() + " -o " + extracted.string();
        ASSERT_EQ(chdmanStatus(extract, log), 0) << readFileText(log);
        std::vector<uint8_t> back = readFileBytes(extracted);
        std::vector<uint8_t> sectors = c.bytes;
        if (std::string(c.name) == "sub.bin") { // extractcd leaves the subcode out
            sectors.clear();
            for (size_t at = 0; at < c.bytes.size(); at += 2448)
                sectors.insert(sectors.end(), c.bytes.begin() + at, c.bytes.begin() + at + 2352);
        }
        EXPECT_TRUE(back == sectors)
            << "chdman extracts " << back.size() << " bytes, not " << sectors.size();
        EXPECT_TRUE(servedAlike(one, path)) << "the reader serves other blocks";
    }
}

TEST_F(ChdWrite, EachCodecAlone) {
    fs::path cd = isoFixturePath("cd.iso");
    fs::path dvd = isoFixturePath("dvd.iso");
    fs::path raw = source("raw.bin", rawImage(cdIsoBytes(), 1, false));
    struct Case {
        const char* codecs;
        fs::path source;
        std::vector<std::string> more;
        bool chdmanReads; // chdman 0.251 has no Zstandard
    };
    const Case cases[] = {
        {"cdlz", raw, {}, true},
        {"cdzl", raw, {}, true},
        {"cdfl", raw, {}, true},
        {"cdzs", raw, {}, false},
        {"zlib", cd, {}, true},
        {"lzma", dvd, {}, true},
        {"huff", dvd, {}, true},
        {"flac", dvd, {}, true},
        {"zstd", dvd, {}, false},
        {"none", cd, {}, true},
        {"none", dvd, {"--hunk-size", "8192"}, true},
        {"lzma,zlib", cd, {"--media", "dvd"}, true},
        {"cdzl,cdlz", cd, {"--hunk-size", "4896"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codecs) + " " + c.source.filename().string());
        fs::path chd = dir / (std::string(c.codecs) + "-" + c.source.filename().string() + ".chd");
        std::vector<std::string> options = {"--codecs", c.codecs};
        options.insert(options.end(), c.more.begin(), c.more.end());
        compress(c.source, chd, options);
        if (c.chdmanReads) {
            expectVerified(chd);
        }
        EXPECT_TRUE(servedAlike(chd, c.source)) << "the reader serves other blocks";
    }
}

// The defaults come out within a hair of chdman's own file, hunk for hunk the same choices.
TEST_F(ChdWrite, DefaultsAsSmallAsChdmans) {
    for (const char* name : {"cd.iso", "dvd.iso"}) {
        SCOPED_TRACE(name);
        fs::path iso = isoFixturePath(name);
        fs::path ours = dir / (std::string(name) + ".chd");
        fs::path theirs = dir / (std::string(name) + "-chdman.chd");
        bool cd = std::string(name) == "cd.iso";
        compress(iso, ours, {});
        ASSERT_EQ(chdmanStatus((cd ? "createcd -i " : "createraw -us 2048 -hs 4096 -i ") +
                                   iso.string() + " -o " + theirs.string(),
                               log),
                  0)
            << readFileText(log);
        auto size = [](const fs::path& p) { return double(fs::file_size(p)); };
        EXPECT_LE(size(ours), size(theirs) * 1.01) << size(ours) << " against " << size(theirs);
    }
}

TEST_F(ChdWrite, RefusalsWriteNothing) {
    std::vector<uint8_t> noise(2048 * 40);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 2654435761u >> 13);
    fs::path audio = source("audio.iso", noise);
    fs::path raw = source("raw.bin", rawImage(cdIsoBytes(), 2, false));
    fs::path cd = isoFixturePath("cd.iso");
    // A CHD of raw mode 1 sectors serves them from byte 8 of the sector.
    fs::path servedLate = dir / "mode1.chd";
    compress(source("mode1.bin", rawImage(cdIsoBytes(), 1, false)), servedLate, {});
    struct Case {
        const char* name;
        fs::path source;
        std::vector<std::string> options;
        int status;
    };
    const Case cases[] = {
        {"audio", audio, {}, 1},
        {"hunk not a frame multiple", cd, {"--hunk-size", "4096"}, 2},
        {"hunk too large", cd, {"--hunk-size", "1048576"}, 2},
        {"unknown codec", cd, {"--codecs", "cdlz,brotli"}, 2},
        {"five codecs", cd, {"--codecs", "cdlz,cdzl,cdfl,zlib,lzma"}, 2},
        {"none with others", cd, {"--codecs", "none,zlib"}, 2},
        {"CD codec on a DVD", cd, {"--media", "dvd", "--codecs", "cdlz"}, 2},
        {"raw source as DVD", raw, {"--media", "dvd"}, 2},
        {"media unknown", cd, {"--media", "bluray"}, 2},
        {"raw sectors served from byte 8", servedLate, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir / "out.chd";
        std::vector<std::string> args = {"compress", "-f", "chd", "-o", target.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.source.string());
        ToolResult result = runSpindle(dir, args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_FALSE(result.err.empty());
        EXPECT_FALSE(fs::exists(target));
    }
    // The options belong to CHD alone.
    ToolResult result = runSpindle(dir, {"compress", "-f", "z2", "--codecs", "zlib", "-o",
                                         (dir / "out.z2").string(), cd.string()});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_FALSE(fs::exists(dir / "out.z2"));
}
} // namespace

// ---- Discs of several tracks ----

namespace {
std::string cueTimeOf(uint32_t frames) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", frames / 4500, frames / 75 % 60,
                  frames % 75);
    return text;
}

// A disc of a data track and two audio tracks of random samples (299 and 200 sectors, so that
// the data track and track 2 end inside their last 4 frames) as a cue set.
struct TrackSet {
    const char* name;
    const char* mode; // the data track's, as the sheet names it
    bool oneFile;     // one .bin for the disc, else one per track
    bool index00;     // INDEX 00 pregaps held in the files: 33 sectors on track 2, 82 on 3
    bool pregap;      // PREGAP 00:02:00 before track 2 (in no file)
    bool postgap;     // POSTGAP after tracks 1 and 3 (in no file)
};

void writeTrackSet(const fs::path& folder, const TrackSet& set) {
    std::vector<uint8_t> iso = cdIsoBytes();
    std::string mode = set.mode;
    std::vector<uint8_t> data = mode == "MODE1/2048"   ? iso
                                : mode == "MODE1/2352" ? rawImage(iso, 1, false)
                                                       : rawImage(iso, 2, false);
    uint32_t dataSectors = uint32_t(iso.size() / 2048);
    std::mt19937 random(2448);
    std::vector<uint8_t> audio1(299 * 2352), audio2(200 * 2352);
    for (std::vector<uint8_t>* audio : {&audio1, &audio2})
        for (uint8_t& byte : *audio)
            byte = uint8_t(random());
    fs::create_directories(folder);
    std::string t;
    auto track = [&](int number, const char* type, uint32_t at, uint32_t pregapHeld) {
        t += "  TRACK 0" + std::to_string(number) + " " + type + "\n";
        if (number == 2 && set.pregap)
            t += "    PREGAP 00:02:00\n";
        if (pregapHeld > 0)
            t += "    INDEX 00 " + cueTimeOf(at) + "\n";
        t += "    INDEX 01 " + cueTimeOf(at + pregapHeld) + "\n";
        if (set.postgap && number != 2)
            t += "    POSTGAP 00:00:0" + std::to_string(number * 3) + "\n";
    };
    uint32_t gap2 = set.index00 ? 33 : 0, gap3 = set.index00 ? 82 : 0;
    if (set.oneFile) {
        std::vector<uint8_t> whole = data;
        whole.insert(whole.end(), audio1.begin(), audio1.end());
        whole.insert(whole.end(), audio2.begin(), audio2.end());
        writeFileBytes(folder / "disc.bin", whole);
        t = "FILE \"disc.bin\" BINARY\n";
        track(1, set.mode, 0, 0);
        track(2, "AUDIO", dataSectors, gap2);
        track(3, "AUDIO", dataSectors + 299, gap3);
    } else {
        writeFileBytes(folder / "disc (Track 1).bin", data);
        writeFileBytes(folder / "disc (Track 2).bin", audio1);
        writeFileBytes(folder / "disc (Track 3).bin", audio2);
        t = "FILE \"disc (Track 1).bin\" BINARY\n";
        track(1, set.mode, 0, 0);
        t += "FILE \"disc (Track 2).bin\" BINARY\n";
        track(2, "AUDIO", 0, gap2);
        t += "FILE \"disc (Track 3).bin\" BINARY\n";
        track(3, "AUDIO", 0, gap3);
    }
    writeFileBytes(folder / "disc.cue", std::vector<uint8_t>(t.begin(), t.end()));
}

// The header's rawsha1 and sha1 as hex.
std::string checksumsOf(const fs::path& chd) {
    std::vector<uint8_t> bytes = readFileBytes(chd);
    std::string text;
    char hex[3];
    for (size_t i = 64; i < 104 && i < bytes.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
    }
    return text;
}

// chdman's metadata lines of a CHD.
std::string metadataOf(const fs::path& chd) {
    std::string info = shellOutput(std::string(CHDMAN) + " info -i '" + chd.string() + "'");
    size_t at = info.find("Metadata:");
    return at == std::string::npos ? std::string() : info.substr(at);
}

// A file of `hash --json`'s set without its name: the sums of its bytes.
std::string sumsOf(const std::string& json, size_t file) {
    // Files are listed as {"name":"...","size":...}: the text from "size" to the closing brace.
    size_t at = 0;
    for (size_t i = 0; i <= file; ++i) {
        at = json.find("{\"name\":", at);
        if (at == std::string::npos)
            return {};
        at += 8;
    }
    size_t from = json.find("\"size\"", at);
    return json.substr(from, json.find('}', from) - from);
}

bool sameTracks(const fs::path& a, const fs::path& b, std::string* why) {
    isoSetLog([](void*, const char*, size_t) {}, nullptr);
    IsoImage* x = isoOpen(a.string().c_str());
    IsoImage* y = isoOpen(b.string().c_str());
    isoSetLog(nullptr, nullptr);
    bool same = x && y;
    if (same) {
        std::span<const IsoTrack> s = isoTracks(x), t = isoTracks(y);
        same = s.size() == t.size() && x->blocks == y->blocks;
        for (size_t i = 0; same && i < s.size(); ++i)
            same = s[i].number == t[i].number && s[i].type == t[i].type &&
                   s[i].start == t[i].start && s[i].length == t[i].length &&
                   s[i].pregap == t[i].pregap && s[i].sectorSize == t[i].sectorSize;
        if (!same)
            *why = "the track lists differ";
        uint8_t p[ISO_RAW_BUFFER_SIZE], q[ISO_RAW_BUFFER_SIZE];
        for (uint32_t lsn = 0; same && lsn < x->blocks; ++lsn) {
            int n = isoReadTrackSector(x, lsn, p);
            same =
                n >= 0 && n == isoReadTrackSector(y, lsn, q) && std::memcmp(p, q, size_t(n)) == 0;
            if (!same)
                *why = "track sector " + std::to_string(lsn) + " differs";
        }
    } else {
        *why = "an image does not open";
    }
    if (x)
        isoRelease(x);
    if (y)
        isoRelease(y);
    return same;
}
} // namespace

// Each set, and chdman's CHD of it, into one CD CHD: one and eight threads write the same file,
// which chdman verifies and whose checksums and track entries are chdman's own for the set (the
// same frames, padding and big-endian samples included); both extract to the same .bin and
// sheet; the reader lists the set's tracks with the set's sectors; hash gives the files of
// chdman's CHD, and where the set has a .bin per track, the set's own .bin sums.
TEST_F(ChdWrite, DiscOfTracksIsTheFileChdmanWrites) {
    const TrackSet sets[] = {
        {"one file", "MODE1/2352", true, false, false, false},
        {"one file, INDEX 00", "MODE1/2352", true, true, false, false},
        {"per track", "MODE1/2352", false, false, false, false},
        {"per track, PREGAP and INDEX 00", "MODE1/2352", false, true, true, false},
        {"MODE1/2048, PREGAP, INDEX 00, POSTGAP", "MODE1/2048", false, true, true, true},
        {"MODE2/2352 per track, POSTGAP", "MODE2/2352", false, false, false, true},
        {"MODE2/2352 one file, INDEX 00", "MODE2/2352", true, true, false, false},
    };
    int n = 0;
    for (const TrackSet& set : sets) {
        SCOPED_TRACE(set.name);
        fs::path folder = dir / ("set" + std::to_string(n++));
        writeTrackSet(folder / "sheet", set);
        fs::path sheet = folder / "sheet" / "disc.cue";
        fs::path theirs = folder / "chdman" / "disc.chd";
        fs::path ours = folder / "ours" / "disc.chd";
        fs::path again = folder / "again" / "disc.chd";
        for (const fs::path& p : {theirs, ours, again})
            fs::create_directories(p.parent_path());
        ASSERT_EQ(
            chdmanStatus("createcd -i '" + sheet.string() + "' -o '" + theirs.string() + "'", log),
            0)
            << readFileText(log);
        compress(sheet, ours, {"-j", "1"});
        compress(sheet, folder / "eight.chd", {"-j", "8"});
        EXPECT_TRUE(readFileBytes(ours) == readFileBytes(folder / "eight.chd"))
            << "-j 1 and -j 8 differ";
        compress(theirs, again, {"-j", "8"}); // a CHD of tracks as the source
        expectVerified(ours);
        EXPECT_EQ(checksumsOf(ours), checksumsOf(theirs));
        EXPECT_EQ(checksumsOf(again), checksumsOf(theirs));
        EXPECT_EQ(metadataOf(ours), metadataOf(theirs));

        for (const fs::path& chd : {ours, theirs}) {
            fs::path out = chd.parent_path();
            ASSERT_EQ(chdmanStatus("extractcd -i '" + chd.string() + "' -o '" +
                                       (out / "x.cue").string() + "' -ob '" +
                                       (out / "x.bin").string() + "'",
                                   log),
                      0)
                << readFileText(log);
        }
        EXPECT_TRUE(readFileBytes(ours.parent_path() / "x.bin") ==
                    readFileBytes(theirs.parent_path() / "x.bin"));
        EXPECT_EQ(readFileText(ours.parent_path() / "x.cue"),
                  readFileText(theirs.parent_path() / "x.cue"));

        std::string why;
        if (!set.pregap || !set.index00 || set.oneFile) {
            EXPECT_TRUE(sameTracks(ours, sheet, &why)) << why;
        }
        EXPECT_TRUE(sameTracks(ours, theirs, &why)) << why;
        std::string ourSums = runSpindle(dir, {"hash", "--json", ours.string()}).out;
        std::string theirSums = runSpindle(dir, {"hash", "--json", theirs.string()}).out;
        std::string setSums = runSpindle(dir, {"hash", "--json", sheet.string()}).out;
        for (size_t file = 0; file < 4; ++file) {
            EXPECT_EQ(sumsOf(ourSums, file), sumsOf(theirSums, file)) << file;
            if (!set.oneFile && file < 3) {
                EXPECT_EQ(sumsOf(ourSums, file), sumsOf(setSums, file)) << file;
            }
        }
    }
}

// A disc of tracks is a CD CHD or nothing: as a DVD CHD it is a usage error, into the block
// containers a failure; nothing is written.
TEST_F(ChdWrite, DiscOfTracksRefusals) {
    writeTrackSet(dir / "sheet", {"set", "MODE1/2352", false, false, false, false});
    fs::path sheet = dir / "sheet" / "disc.cue";
    struct Case {
        const char* format;
        std::vector<std::string> options;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"chd", {"--media", "dvd"}, 2, "a disc of 3 tracks is written as a CD CHD"},
        {"bz2", {}, 1, "disc of 3 tracks"},
        {"zso", {}, 1, "disc of 3 tracks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        fs::path target = dir / (std::string("out.") + c.format);
        std::vector<std::string> args = {"compress", "-f", c.format, "-o", target.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(sheet.string());
        ToolResult result = runSpindle(dir, args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(target));
    }
}

namespace {
// Two seconds of sound as a .bin holds it (little-endian 16-bit stereo at 44.1 kHz): three
// tones that change pitch each quarter second, slowly swelling, with a little noise, the right
// channel like the left but not the same. Deflate shrinks such sound well below 95%, FLAC to
// about two thirds of that.
std::vector<uint8_t> soundSectors(uint32_t sectors, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 300);
    std::vector<uint8_t> bytes(size_t(sectors) * 2352);
    double phase[3] = {}, pitch[3] = {220, 330, 495};
    for (size_t i = 0; i < bytes.size() / 4; ++i) {
        if (i % 11025 == 0)
            pitch[i / 11025 % 3] = 110 + double(random() % 770);
        double sum = 0;
        for (int k = 0; k < 3; ++k) {
            phase[k] += pitch[k] * 2 * 3.14159265358979 / 44100;
            sum += std::sin(phase[k]) * 6000 / (k + 1);
        }
        sum *= 0.6 + 0.4 * std::sin(double(i) / 44100 * 1.7);
        auto put = [&](size_t at, double value) {
            auto sample = uint16_t(int16_t(std::clamp(value, -32768.0, 32767.0)));
            bytes[at] = uint8_t(sample);
            bytes[at + 1] = uint8_t(sample >> 8);
        };
        put(4 * i, sum + noise(random));
        put(4 * i + 2, sum * 0.8 + noise(random));
    }
    return bytes;
}
} // namespace

// A disc of a data track and two tracks of sound, the second after two seconds of silence that
// its file holds (INDEX 00), comes out no larger than chdman's CHD of it (FLAC wins the hunks of
// sound that deflate and LZMA shrink well too), and chdman verifies it; its tracks read back.
TEST_F(ChdWrite, DiscWithSoundAsSmallAsChdmans) {
    fs::path folder = dir / "sound";
    fs::create_directories(folder);
    writeFileBytes(folder / "disc (Track 1).bin", rawImage(cdIsoBytes(), 1, false));
    writeFileBytes(folder / "disc (Track 2).bin", soundSectors(1200, 1));
    std::vector<uint8_t> third(150 * 2352, 0);
    std::vector<uint8_t> sound = soundSectors(450, 2);
    third.insert(third.end(), sound.begin(), sound.end());
    writeFileBytes(folder / "disc (Track 3).bin", third);
    std::string sheet = "FILE \"disc (Track 1).bin\" BINARY\n  TRACK 01 MODE1/2352\n"
                        "    INDEX 01 00:00:00\n"
                        "FILE \"disc (Track 2).bin\" BINARY\n  TRACK 02 AUDIO\n"
                        "    INDEX 01 00:00:00\n"
                        "FILE \"disc (Track 3).bin\" BINARY\n  TRACK 03 AUDIO\n"
                        "    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n";
    writeFileBytes(folder / "disc.cue", std::vector<uint8_t>(sheet.begin(), sheet.end()));
    fs::path ours = dir / "ours.chd", theirs = dir / "theirs.chd";
    compress(folder / "disc.cue", ours, {});
    ASSERT_EQ(chdmanStatus("createcd -i '" + (folder / "disc.cue").string() + "' -o '" +
                               theirs.string() + "'",
                           log),
              0)
        << readFileText(log);
    expectVerified(ours);
    EXPECT_EQ(checksumsOf(ours), checksumsOf(theirs));
    auto size = [](const fs::path& p) { return double(fs::file_size(p)); };
    EXPECT_LE(size(ours), size(theirs) * 1.005) << size(ours) << " against " << size(theirs);

    // Its tracks of several batches each, read on one thread and on four, come out as the set's
    // own files, in decompress and hash alike.
    std::string setSums = runSpindle(dir, {"hash", "--json", (folder / "disc.cue").string()}).out;
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        fs::path out = dir / (std::string("out") + jobs);
        fs::create_directories(out);
        ToolResult result = runSpindle(
            dir, {"decompress", "-q", "-j", jobs, "-o", out.string() + "/", ours.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        for (int track = 1; track <= 3; ++track) {
            std::string name = "disc (Track " + std::to_string(track) + ").bin";
            std::string made = "ours (Track " + std::to_string(track) + ").bin";
            EXPECT_TRUE(readFileBytes(out / made) == readFileBytes(folder / name)) << name;
        }
        std::string sums = runSpindle(dir, {"hash", "--json", "-j", jobs, ours.string()}).out;
        for (size_t file = 0; file < 3; ++file)
            EXPECT_EQ(sumsOf(sums, file), sumsOf(setSums, file)) << file;
    }
    // A damaged hunk amid the sound: the block is told, on any number of threads.
    std::vector<uint8_t> bytes = readFileBytes(ours);
    bytes[bytes.size() * 3 / 4] ^= 0x10;
    fs::path damaged = dir / "damaged.chd";
    writeFileBytes(damaged, bytes);
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        ToolResult result = runSpindle(dir, {"hash", "-j", jobs, damaged.string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("does not read"), std::string::npos) << result.err;
    }
}

namespace {
// A 2048-byte image of segments of eight blocks (one CD hunk, four DVD hunks), each named by a
// letter: '0' zeros, any other letter bytes of its own (the same in every run, and compressible),
// so that hunks repeat wherever letters do, near each other and far apart. Then `tail` blocks of
// the first letter's bytes (a last hunk that is part data, part zeros). Block 16 holds a volume
// descriptor whose root directory is `rootBytes` long: 2048 makes a CD, 4096 a DVD.
// The bytes of segments of `size` bytes named by letters: '0' zeros, any other letter its own.
std::vector<uint8_t> segmentBytes(const std::string& segments, size_t size) {
    std::vector<uint8_t> bytes;
    for (char letter : segments) {
        std::mt19937 random{uint32_t(letter)};
        for (size_t i = 0; i < size; ++i)
            bytes.push_back(letter == '0' ? 0 : uint8_t('A' + random() % 12));
    }
    return bytes;
}

std::vector<uint8_t> segmentImage(const std::string& segments, uint32_t rootBytes, uint32_t tail) {
    std::vector<uint8_t> image = segmentBytes(segments, 8 * 2048);
    std::vector<uint8_t> first = segmentBytes(segments.substr(0, 1), 8 * 2048);
    image.insert(image.end(), first.begin(), first.begin() + tail * 2048);
    uint8_t* descriptor = image.data() + 16 * 2048;
    std::memset(descriptor, 0, 2048);
    descriptor[0] = 1;
    std::memcpy(descriptor + 1, "CD001", 5);
    descriptor[6] = 1;
    for (int i = 0; i < 4; ++i)
        descriptor[166 + i] = uint8_t(rootBytes >> (8 * i));
    return image;
}

std::string sha1Hex(const std::vector<uint8_t>& bytes) {
    uint8_t digest[20];
    if (!hashOf(HashKind::Sha1, bytes.data(), bytes.size(), digest))
        return "no SHA-1";
    std::string text;
    char hex[3];
    for (uint8_t byte : digest) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}
} // namespace

// Hunks equal to earlier ones are found before the codecs run, in whatever order the threads
// take them: every file is byte for byte the one the writer made when it encoded every hunk
// (the SHA-1s below), at one, two and four threads, and chdman verifies it. Sources: a CD image
// and a DVD image, uncompressed, small hunks, a CSO image (decoded by the threads), a child of
// a parent whose hunks some repeats are, a disc of a data and an audio track (its frames made by
// the reader), and hunks so large that few of them are kept to confirm copies against.
TEST_F(ChdWrite, RepeatedHunksAreTheFileOfEveryHunkEncoded) {
    const std::string segments = "000abcab00c0deadbeef0ab0000000cabfffffffgabcdefg0a0b0c0d0ef";
    std::vector<uint8_t> cd = segmentImage(segments, 2048, 3);
    fs::path cdPath = source("cd.iso", cd);
    fs::path dvdPath = source("dvd.iso", segmentImage(segments, 4096, 5));
    // Hunks of 512 KiB, 32 segments each, whose copies lie far enough apart that the writer
    // reads the earlier hunk back from the file to confirm them.
    std::string large;
    for (char letter : std::string("0abcdefghijab0"))
        large += std::string(32, letter);
    fs::path largePath = source("large.iso", segmentImage(large, 4096, 0));
    fs::path csoPath = dir / "cd.cso";
    ToolResult cso =
        runSpindle(dir, {"compress", "-q", "-f", "cso", "-o", csoPath.string(), cdPath.string()});
    ASSERT_EQ(cso.status, 0) << cso.err;
    // The parent holds some of the child's letters, at other places too.
    fs::path parent = dir / "parent.chd";
    compress(source("parent.iso", segmentImage("000bbbxyzccccab0000", 2048, 0)), parent, {});
    fs::path parentRaw = dir / "parent-raw.chd";
    compress(source("parent-raw.iso", segmentImage("000bbbxyzccccab0000", 2048, 0)), parentRaw,
             {"--codecs", "none"});
    // A disc of tracks: the CD image's sectors as a raw data track, then sound of repeating
    // segments (their bytes as samples) and silence.
    std::vector<uint8_t> disc = rawCdSectors(cd, 1, false);
    uint32_t dataSectors = uint32_t(cd.size() / 2048);
    std::vector<uint8_t> sound = segmentBytes("0abab00ba0", 8 * 2352);
    disc.insert(disc.end(), sound.begin(), sound.end());
    writeFileBytes(dir / "disc.bin", disc);
    fs::path cue = dir / "disc.cue";
    std::ofstream(cue) << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                       << "  TRACK 02 AUDIO\n    INDEX 01 " << cueTime(dataSectors) << "\n";
    struct Case {
        const char* name;
        fs::path source;
        std::vector<std::string> options;
        const char* sha1; // of the file the writer made when it encoded every hunk
        fs::path parent = {};
    };
    const Case cases[] = {
        {"cd", cdPath, {}, "ad401066f8416fff873538b2d193497cb57a66ba"},
        {"dvd", dvdPath, {}, "253733a1f14463bd2b925d4faedbcbdb0ec99e57"},
        {"cd uncompressed",
         cdPath,
         {"--codecs", "none"},
         "72b24d55c964b67b17f384614933e1cbad378ea9"},
        {"dvd uncompressed",
         dvdPath,
         {"--codecs", "none"},
         "f3af4c0ce9493afab8dace106df0e1ce33296e52"},
        {"cd of two-frame hunks",
         cdPath,
         {"--hunk-size", "4896"},
         "20f595af92967ac3269c416390065244862503d1"},
        {"dvd of 512 KiB hunks",
         largePath,
         {"--hunk-size", "524288", "--codecs", "zlib"},
         "d130815a117216d3f174a427aaeb96fa18e7ab4d"},
        {"cd of zlib", cdPath, {"--codecs", "zlib"}, "739c7fe5c48369a25a200e376bfbffebb75919b0"},
        {"cso", csoPath, {}, "ad401066f8416fff873538b2d193497cb57a66ba"},
        {"child", cdPath, {}, "aa0ca72b5c6da44d2aca340c9f426985b41b889a", parent},
        {"uncompressed child",
         cdPath,
         {"--codecs", "none"},
         "3f36f0258ab8b8b368848a2d4ceba1f2f34cdec7",
         parentRaw},
        {"disc of tracks", cue, {}, "74cfb4f009fc7753058c9d467ca5f959f7edbffb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(std::string("-j ") + jobs);
            fs::path chd = dir / "repeats.chd";
            fs::remove(chd);
            std::vector<std::string> options = c.options;
            options.insert(options.end(), {"-j", jobs});
            if (!c.parent.empty())
                options.insert(options.end(), {"--parent", c.parent.string()});
            compress(c.source, chd, options);
            EXPECT_EQ(sha1Hex(readFileBytes(chd)), c.sha1);
            std::string parentOption = c.parent.empty() ? "" : " -ip " + c.parent.string();
            if (std::string(jobs) == "4") {
                EXPECT_EQ(chdmanStatus("verify -i " + chd.string() + parentOption, log), 0)
                    << readFileText(log);
            }
        }
    }
}
