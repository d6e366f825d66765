// The module-wide codec state of the readers and stores, and the table and index helpers that
// the three compressed containers share.
#include "spindle/iso/codec.h"

#include "platform/file.h"
#include "spindle/iso/formats.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
// Made on first use; the destructor frees them when the library is unloaded.
struct SharedCodecs {
    CodecInflater* inflater = nullptr;
    CodecDeflater* deflater = nullptr;
    CodecBzip2* bzip2 = nullptr;
    ~SharedCodecs() {
        codecInflaterDestroy(inflater);
        codecDeflaterDestroy(deflater);
        codecBzip2Destroy(bzip2);
    }
};
SharedCodecs shared;

// The longest piece handed to one read call.
constexpr uint64_t readPiece = uint64_t(1) << 30;
} // namespace

CodecInflater* codecSharedInflater() {
    if (!shared.inflater)
        shared.inflater = codecInflaterCreate();
    return shared.inflater;
}

CodecDeflater* codecSharedDeflater() {
    if (!shared.deflater)
        shared.deflater = codecDeflaterCreate();
    return shared.deflater;
}

CodecBzip2* codecSharedBzip2() {
    if (!shared.bzip2)
        shared.bzip2 = codecBzip2Create();
    return shared.bzip2;
}

uint64_t codecReadFully(PlatformFile* file, uint8_t* out, uint64_t size) {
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

uint8_t* codecLoadTable(const char* path, uint64_t limit, uint64_t* size) {
    *size = 0;
    // Table names are built in 260 bytes, so the image path may have 253 characters here.
    char name[260];
    if (!isoTableName(path, name, sizeof name)) {
        std::printf("Error loading %s.table\n", path);
        return nullptr;
    }
    PlatformFile* file = fileOpenRead(name);
    if (!file) {
        std::printf("Error loading %s\n", name);
        return nullptr;
    }
    int64_t length = -1;
    if (fileSeek(file, 0, FileOrigin::End) == 0)
        length = fileTell(file);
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
    *size = codecReadFully(file, bytes, wanted);
    fileClose(file);
    return bytes;
}

uint64_t* codecBuildIndex(const uint8_t* sizes, uint32_t count) {
    if (uint64_t(count) + 2 > SIZE_MAX / sizeof(uint64_t))
        return nullptr;
    auto* words = static_cast<uint64_t*>(std::malloc((size_t(count) + 2) * sizeof(uint64_t)));
    if (!words)
        return nullptr;
    words[0] = count;
    // Entries follow the 16-byte container header back to back.
    uint64_t position = 16;
    for (uint32_t n = 0; n < count; ++n) {
        words[n + 1] = position;
        position += readLe32(sizes + 4 * size_t(n));
    }
    words[size_t(count) + 1] = position;
    return words;
}

int codecAppendEntry(IsoImage* image, const uint8_t* data, uint32_t size) {
    if (!image->file || !image->tableFile)
        return -1;
    uint8_t entry[4];
    writeLe32(entry, size);
    if (fileWrite(image->tableFile, entry, sizeof entry) < sizeof entry)
        return -1;
    if (fileWrite(image->file, data, size) < size) {
        std::printf("error writing block!!\n");
        return -1;
    }
    return 0;
}
