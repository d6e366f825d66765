// A small host of the project's own. It loads each plug-in named on the command line by path,
// resolves its exports by name as the emulator does, prints its identity, and drives its device
// family the way the emulator's start-up does: a CD/DVD drive is opened on the image given with
// --image, its disc type, tracks, table of contents and first sectors are read and shown.
#include "common/exports.h"
#include "platform/library.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
using GetLibType = uint32_t(EMUP_CALL*)();
using GetLibName = const char*(EMUP_CALL*)();
using GetLibVersion2 = uint32_t(EMUP_CALL*)(uint32_t);
using NoArgs = int32_t(EMUP_CALL*)();
using NoArgsVoid = void(EMUP_CALL*)();
using CdvdOpen = int32_t(EMUP_CALL*)(const char*);
using CdvdReadTrack = int32_t(EMUP_CALL*)(uint32_t, int32_t);
using CdvdGetBuffer = uint8_t*(EMUP_CALL*)();
using CdvdReadSubQ = int32_t(EMUP_CALL*)(uint32_t, uint8_t*);
using CdvdGetTN = int32_t(EMUP_CALL*)(uint8_t*);
using CdvdGetTD = int32_t(EMUP_CALL*)(uint8_t, uint8_t*);
using CdvdGetTOC = int32_t(EMUP_CALL*)(uint8_t*);
using FwOpen = int32_t(EMUP_CALL*)(void*);
using FwRead32 = uint32_t(EMUP_CALL*)(uint32_t);
using FwWrite32 = void(EMUP_CALL*)(uint32_t, uint32_t);
using Dev9Read32 = uint32_t(EMUP_CALL*)(uint32_t);

const char* familyName(uint32_t type) {
    switch (type) {
        case EMUP_TYPE_CDVD:
            return "CD/DVD";
        case EMUP_TYPE_DEV9:
            return "DEV9";
        case EMUP_TYPE_FW:
            return "FireWire";
        default:
            return "unknown";
    }
}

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

std::string printable(const uint8_t* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

const char* discTypeName(int32_t type) {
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

int driveCdvd(PlatformLibrary* library, const char* image) {
    auto init = find<NoArgs>(library, "CDVDinit");
    auto shutdown = find<NoArgsVoid>(library, "CDVDshutdown");
    auto open = find<CdvdOpen>(library, "CDVDopen");
    auto close = find<NoArgsVoid>(library, "CDVDclose");
    auto readTrack = find<CdvdReadTrack>(library, "CDVDreadTrack");
    auto getBuffer = find<CdvdGetBuffer>(library, "CDVDgetBuffer");
    auto readSubQ = find<CdvdReadSubQ>(library, "CDVDreadSubQ");
    auto getTN = find<CdvdGetTN>(library, "CDVDgetTN");
    auto getTD = find<CdvdGetTD>(library, "CDVDgetTD");
    auto getTOC = find<CdvdGetTOC>(library, "CDVDgetTOC");
    auto getDiskType = find<NoArgs>(library, "CDVDgetDiskType");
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
    std::fflush(stdout);
    int32_t opened = open(image);
    std::fflush(stdout);
    std::printf("  CDVDopen(%s) = %d\n", image, opened);
    if (opened == 0) {
        int32_t type = getDiskType();
        std::printf("  disc type 0x%02X (%s)\n", type, discTypeName(type));
        uint8_t tn[2] = {};
        if (getTN(tn) == 0)
            std::printf("  tracks %u to %u\n", tn[0], tn[1]);
        uint8_t td[5] = {};
        if (getTD(0, td) == 0) {
            uint32_t blocks;
            std::memcpy(&blocks, td, 4);
            std::printf("  %u blocks\n", blocks);
        }
        std::vector<uint8_t> toc(2048, 0);
        std::fflush(stdout);
        int32_t tocResult = getTOC(toc.data());
        std::fflush(stdout);
        if (tocResult == 0)
            hexLine("TOC", toc.data(), 30);
        if (readTrack(16, 0) == 0) {
            const uint8_t* raw = getBuffer();
            hexLine("sector 16", raw, 16);
            if (readTrack(16, 2) == 0) {
                const uint8_t* data = getBuffer();
                std::printf("  volume \"%s\" (%s)\n", printable(data + 40, 32).c_str(),
                            printable(data + 1, 5).c_str());
            }
        }
        uint8_t subq[10] = {};
        if (readSubQ(16, subq) == 0)
            hexLine("subQ 16", subq, 10);
        close();
    }
    shutdown();
    std::fflush(stdout);
    return 0;
}

int driveFw(PlatformLibrary* library) {
    auto init = find<NoArgs>(library, "FWinit");
    auto open = find<FwOpen>(library, "FWopen");
    auto read32 = find<FwRead32>(library, "FWread32");
    auto write32 = find<FwWrite32>(library, "FWwrite32");
    auto close = find<NoArgsVoid>(library, "FWclose");
    auto shutdown = find<NoArgsVoid>(library, "FWshutdown");
    if (!init || !open || !read32 || !write32 || !close || !shutdown) {
        std::printf("  the FireWire exports are not all there\n");
        return 1;
    }
    if (init() != 0)
        return 1;
    open(nullptr);
    write32(0x1F808400, 0x12345678);
    std::printf("  register 0x1F808400 = 0x%08X, status 0x1F808410 = %u\n", read32(0x1F808400),
                read32(0x1F808410));
    close();
    shutdown();
    return 0;
}

int driveDev9(PlatformLibrary* library) {
    auto init = find<NoArgs>(library, "DEV9init");
    auto read32 = find<Dev9Read32>(library, "DEV9read32");
    auto shutdown = find<NoArgsVoid>(library, "DEV9shutdown");
    if (!init || !read32 || !shutdown) {
        std::printf("  the DEV9 exports are not all there\n");
        return 1;
    }
    init();
    std::printf("  register 0x10000000 = %u\n", read32(0x10000000));
    shutdown();
    return 0;
}

int describe(const char* path, const char* image) {
    PlatformLibrary* library = libraryOpen(path);
    if (!library) {
        std::printf("%s: does not load (%s)\n", path, libraryError());
        return 1;
    }
    auto getType = find<GetLibType>(library, "EMUPgetLibType");
    auto getName = find<GetLibName>(library, "EMUPgetLibName");
    auto getVersion = find<GetLibVersion2>(library, "EMUPgetLibVersion2");
    int status = 0;
    if (!getType || !getName || !getVersion) {
        std::printf("%s: lacks an identity export\n", path);
        status = 1;
    } else {
        uint32_t type = getType();
        uint32_t version = getVersion(0);
        std::printf("%s\n  name \"%s\", type 0x%02x (%s), interface %u, version %u.%u\n", path,
                    getName(), type, familyName(type), version >> 16, (version >> 8) & 0xFF,
                    version & 0xFF);
        if (type == EMUP_TYPE_CDVD)
            status = driveCdvd(library, image);
        else if (type == EMUP_TYPE_FW)
            status = driveFw(library);
        else if (type == EMUP_TYPE_DEV9)
            status = driveDev9(library);
    }
    libraryClose(library);
    return status;
}
} // namespace

int main(int argc, char** argv) {
    const char* image = nullptr;
    std::vector<const char*> plugins;
    for (int i = 1; i < argc; ++i) {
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
