// Table files of the Z V1, Z V2 and BZ V2 containers: their name, reading a whole table,
// building the index of a Z V2 or BZ V2 image from it, and appending an entry as a created
// image is written.
#include "platform/file.h"
#include "spindle/iso/internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// The longest piece handed to one read call.
constexpr uint64_t readPiece = uint64_t(1) << 30;
constexpr char tableSuffix[] = ".table";
} // namespace

bool isoTableName(const char* path, char (&out)[ISO_TABLE_NAME_SIZE]) {
    size_t length = std::strlen(path);
    if (length + sizeof tableSuffix > sizeof out)
        return false;
    std::memcpy(out, path, length);
    std::memcpy(out + length, tableSuffix, sizeof tableSuffix);
    return true;
}

bool isoTableNameFits(const char* path) {
    char name[ISO_TABLE_NAME_SIZE];
    if (isoTableName(path, name))
        return true;
    isoLog("Error loading %s\n", path);
    return false;
}

uint64_t isoReadFully(PlatformFile* file, uint8_t* out, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        uint32_t piece = uint32_t(size - done < readPiece ? size - done : readPiece);
        uint32_t got = fileRead(file, out + done, piece);
        done += got;
        if (got < piece)
            break;
    }
    return done;
}

uint8_t* isoLoadTable(const char* path, uint64_t limit, uint64_t* size) {
    *size = 0;
    char name[ISO_TABLE_NAME_SIZE];
    if (!isoTableName(path, name)) {
        isoLog("Error loading %s.table\n", path);
        return nullptr;
    }
    PlatformFile* file = isoOpenFileRead(name);
    if (!file) {
        isoLog("Error loading %s\n", name);
        return nullptr;
    }
    int64_t length = isoFileLength(file);
    if (length < 0 || fileSeek(file, 0, FileOrigin::Start) != 0) {
        fileClose(file);
        return nullptr;
    }
    uint64_t wanted = uint64_t(length) < limit ? uint64_t(length) : limit;
    uint8_t* bytes = nullptr;
    if (wanted < SIZE_MAX)
        bytes = static_cast<uint8_t*>(std::malloc(size_t(wanted ? wanted : 1)));
    if (!bytes) {
        fileClose(file);
        return nullptr;
    }
    // A table that yields fewer bytes than its length gives the entries that arrived.
    *size = isoReadFully(file, bytes, wanted);
    fileClose(file);
    return bytes;
}

uint64_t* isoBuildIndex(const uint8_t* sizes, uint32_t count) {
    if (uint64_t(count) + 2 > SIZE_MAX / sizeof(uint64_t))
        return nullptr;
    auto* words = static_cast<uint64_t*>(std::malloc((size_t(count) + 2) * sizeof(uint64_t)));
    if (!words)
        return nullptr;
    words[0] = count;
    // Entries follow the 16-byte container header back to back.
    uint64_t position = ISO_CONTAINER_HEADER_SIZE;
    for (uint32_t n = 0; n < count; ++n) {
        words[n + 1] = position;
        position += readLe32(sizes + 4 * size_t(n));
    }
    words[size_t(count) + 1] = position;
    return words;
}

int isoAppendTableEntry(IsoImage* image, const uint8_t* data, uint32_t size) {
    if (!image->file || !image->tableFile)
        return -1;
    uint8_t entry[4];
    writeLe32(entry, size);
    if (fileWrite(image->tableFile, entry, sizeof entry) < sizeof entry)
        return -1;
    if (fileWrite(image->file, data, size) < size) {
        isoLog("error writing block!!\n");
        return -1;
    }
    return 0;
}
