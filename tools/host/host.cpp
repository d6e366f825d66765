// A small host of the project's own. It loads each plug-in named on the command line by path,
// resolves its exports by name as the emulator does, prints its identity, and drives its device
// family the way the emulator's start-up does: a CD/DVD drive is opened on the image given with
// --image, its disc type, tracks, table of contents and first sectors are read and shown.
#include "common/cdvd.h"
#include "common/dev9.h"
#include "common/exports.h"
#include "common/firewire.h"
#include "platform/library.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// The cast is unchecked, so F has to match the export's real signature and calling convention.
// Callers test the result for null before using it, which is how a plug-in lacking an export is
// detected.
template <class F>
F find(PlatformLibrary* library, const char* name) {
    return reinterpret_cast<F>(librarySymbol(library, name));
}

void hexLine(const char* label, const uint8_t* bytes, size_t count) {
    std::printf("  %-10s", label);
    for (size_t i = 0; i < count; ++i)
        std::printf(" %02X", bytes[i]);
    std::printf("\n");
}

// Bytes outside 0x20 to 0x7E become dots, then trailing spaces are trimmed. Space padding
// therefore vanishes but NUL padding stays visible: 'A', 'B', ' ', ' ' gives "AB", while 'A', 'B',
// 0, ' ' gives "AB.".
std::string printable(const uint8_t* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

const char* discTypeName(int32_t type) {
    // Only the low byte selects the name; the caller prints the full value beside it, so higher
    // bits are not lost from the output.
    switch (type & 0xFF) {
        case 0x00:
            return "no disc";
        case 0x12:
            return "CD";
        case 0x14:
            return "DVD";
        case 0xFD:
            return "audio CD";
        default:
            return "other";
    }
}

// Returns 1 only when an export is missing. A missing image, a failed open or a failed read still
// gives 0, so the result says nothing about whether the disc was readable.
int driveCdvd(PlatformLibrary* library, const char* image) {
    auto init = find<CdvdInitFn>(library, "CDVDinit");
    auto shutdown = find<CdvdShutdownFn>(library, "CDVDshutdown");
    auto open = find<CdvdOpenFn>(library, "CDVDopen");
    auto close = find<CdvdCloseFn>(library, "CDVDclose");
    auto readTrack = find<CdvdReadTrackFn>(library, "CDVDreadTrack");
    auto getBuffer = find<CdvdGetBufferFn>(library, "CDVDgetBuffer");
    auto readSubQ = find<CdvdReadSubQFn>(library, "CDVDreadSubQ");
    auto getTN = find<CdvdGetTNFn>(library, "CDVDgetTN");
    auto getTD = find<CdvdGetTDFn>(library, "CDVDgetTD");
    auto getTOC = find<CdvdGetTOCFn>(library, "CDVDgetTOC");
    auto getDiskType = find<CdvdGetDiskTypeFn>(library, "CDVDgetDiskType");
    // Everything is checked before the first call, so a plug-in with a partial set of exports is
    // never initialised and then left without a way to shut down.
    if (!init || !shutdown || !open || !close || !readTrack || !getBuffer || !readSubQ || !getTN ||
        !getTD || !getTOC || !getDiskType) {
        std::printf("  the CD/DVD exports are not all there\n");
        return 1;
    }
    if (!image) {
        std::printf("  no image given (--image): no drive session\n");
        return 0;
    }
    init();
    // Flushing around the plug-in calls empties the host's own buffer first, so its lines keep
    // their place relative to output that does not pass through that buffer.
    std::fflush(stdout);
    int32_t opened = open(image);
    std::fflush(stdout);
    std::printf("  CDVDopen(%s) = %d\n", image, opened);
    if (opened == 0) {
        int32_t type = getDiskType();
        std::printf("  disc type 0x%02X (%s)\n", type, discTypeName(type));
        CdvdTrackNumbers tn{};
        if (getTN(&tn) == 0)
            std::printf("  tracks %u to %u\n", tn.first, tn.last);
        CdvdTrack td{};
        // Track 0 stands for the whole disc here: its lsn is shown as the block count.
        if (getTD(0, &td) == 0)
            std::printf("  %u blocks\n", td.lsn);
        // getTOC receives a bare pointer and no length, so the buffer must have the full
        // CDVD_TOC_SIZE bytes even though only the first 30 are shown.
        std::vector<uint8_t> toc(CDVD_TOC_SIZE, 0);
        std::fflush(stdout);
        int32_t tocResult = getTOC(toc.data());
        std::fflush(stdout);
        if (tocResult == 0)
            hexLine("TOC", toc.data(), 30);
        // Sector 16 is where an ISO 9660 disc keeps its first volume descriptor. It is read twice,
        // in modes 0 and 2, and the buffer pointer is fetched anew after each successful read.
        if (readTrack(16, 0) == 0) {
            const uint8_t* raw = getBuffer();
            hexLine("sector 16", raw, 16);
            if (readTrack(16, 2) == 0) {
                const uint8_t* data = getBuffer();
                // In the descriptor the five-byte standard identifier starts at offset 1 ("CD001"
                // on an ISO 9660 disc) and the 32-byte volume name at offset 40.
                std::printf("  volume \"%s\" (%s)\n", printable(data + 40, 32).c_str(),
                            printable(data + 1, 5).c_str());
            }
        }
        CdvdSubQ subq{};
        if (readSubQ(16, &subq) == 0)
            hexLine("subQ 16", reinterpret_cast<const uint8_t*>(&subq), sizeof subq);
        close();
    }
    // Pairs with init on both paths, whereas close runs only after a successful open.
    shutdown();
    std::fflush(stdout);
    return 0;
}

// The unnamed image parameter is there so that the signature fits Family::drive.
int driveFw(PlatformLibrary* library, const char*) {
    auto init = find<FwInitFn>(library, "FWinit");
    auto open = find<FwOpenFn>(library, "FWopen");
    auto read32 = find<FwRead32Fn>(library, "FWread32");
    auto write32 = find<FwWrite32Fn>(library, "FWwrite32");
    auto close = find<FwCloseFn>(library, "FWclose");
    auto shutdown = find<FwShutdownFn>(library, "FWshutdown");
    if (!init || !open || !read32 || !write32 || !close || !shutdown) {
        std::printf("  the FireWire exports are not all there\n");
        return 1;
    }
    if (init() != 0)
        return 1;
    open(nullptr);
    // Written first so that the read below shows whether the register returns the stored value.
    write32(0x1F808400, 0x12345678);
    std::printf("  register 0x1F808400 = 0x%08X, status 0x1F808410 = %u\n", read32(0x1F808400),
                read32(0x1F808410));
    close();
    shutdown();
    return 0;
}

int driveDev9(PlatformLibrary* library, const char*) {
    auto init = find<Dev9InitFn>(library, "DEV9init");
    auto read32 = find<Dev9Read32Fn>(library, "DEV9read32");
    auto shutdown = find<Dev9ShutdownFn>(library, "DEV9shutdown");
    if (!init || !read32 || !shutdown) {
        std::printf("  the DEV9 exports are not all there\n");
        return 1;
    }
    init();
    std::printf("  register 0x10000000 = %u\n", read32(0x10000000));
    shutdown();
    return 0;
}

// The device families the host drives: the type a plug-in reports, the family's name, and how a
// session of it goes.
struct Family {
    uint32_t type;
    const char* name;
    // The result, 0 or 1, becomes the plug-in's part of the exit status.
    int (*drive)(PlatformLibrary* library, const char* image);
};

constexpr Family families[] = {
    {EMUP_TYPE_CDVD, "CD/DVD", driveCdvd},
    {EMUP_TYPE_DEV9, "DEV9", driveDev9},
    {EMUP_TYPE_FW, "FireWire", driveFw},
};

// Returns a pointer into the constant table, valid for the whole run, or null for a type without
// an entry.
const Family* familyOf(uint32_t type) {
    for (const Family& family : families)
        if (family.type == type)
            return &family;
    return nullptr;
}

int describe(const char* path, const char* image) {
    PlatformLibrary* library = libraryOpen(path);
    if (!library) {
        std::printf("%s: does not load (%s)\n", path, libraryError());
        return 1;
    }
    auto getType = find<EmupGetLibTypeFn>(library, "EMUPgetLibType");
    auto getName = find<EmupGetLibNameFn>(library, "EMUPgetLibName");
    auto getVersion = find<EmupGetLibVersion2Fn>(library, "EMUPgetLibVersion2");
    int status = 0;
    if (!getType || !getName || !getVersion) {
        std::printf("%s: lacks an identity export\n", path);
        status = 1;
    } else {
        uint32_t type = getType();
        uint32_t version = getVersion(0);
        const Family* family = familyOf(type);
        // The version word packs three numbers: 0x00050203 prints as interface 5, version 2.3.
        std::printf("%s\n  name \"%s\", type 0x%02x (%s), interface %u, version %u.%u\n", path,
                    getName(), type, family ? family->name : "unknown", version >> 16,
                    (version >> 8) & 0xFF, version & 0xFF);
        // An unknown type is only described, and status stays 0.
        if (family)
            status = family->drive(library, image);
    }
    // Both branches arrive here; pointers obtained through find must not be used after this.
    libraryClose(library);
    return status;
}
} // namespace

int main(int argc, char** argv) {
    const char* image = nullptr;
    std::vector<const char*> plugins;
    for (int i = 1; i < argc; ++i) {
        // A trailing --image with no value is taken as a plug-in path. If the option is repeated
        // the last one wins, and it applies to every plug-in whatever the order.
        if (std::strcmp(argv[i], "--image") == 0 && i + 1 < argc)
            image = argv[++i];
        else
            plugins.push_back(argv[i]);
    }
    if (plugins.empty()) {
        std::fprintf(stderr, "usage: host [--image IMAGE] PLUGIN...\n");
        return 2;
    }
    int status = 0;
    for (const char* plugin : plugins)
        status |= describe(plugin, image);
    return status;
}
