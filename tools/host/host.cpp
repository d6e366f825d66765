// A small host of the project's own: loads each plug-in named on the command line by path,
// resolves its exports by name as the emulator does, and prints what it finds.
#include "common/exports.h"
#include "platform/library.h"

#include <cstdint>
#include <cstdio>

namespace {
using GetLibType = uint32_t(EMUP_CALL*)();
using GetLibName = const char*(EMUP_CALL*)();
using GetLibVersion2 = uint32_t(EMUP_CALL*)(uint32_t);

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

int describe(const char* path) {
    PlatformLibrary* library = libraryOpen(path);
    if (!library) {
        std::printf("%s: does not load (%s)\n", path, libraryError());
        return 1;
    }
    auto getType = reinterpret_cast<GetLibType>(librarySymbol(library, "EMUPgetLibType"));
    auto getName = reinterpret_cast<GetLibName>(librarySymbol(library, "EMUPgetLibName"));
    auto getVersion =
        reinterpret_cast<GetLibVersion2>(librarySymbol(library, "EMUPgetLibVersion2"));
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
    }
    libraryClose(library);
    return status;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: host PLUGIN...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i)
        status |= describe(argv[i]);
    return status;
}
