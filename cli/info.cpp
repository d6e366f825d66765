// info: how each image is stored, its geometry and content, its volume name and how much room
// it takes against its plain size.
#include "cli/copy.h"
#include "cli/tool.h"

#include "spindle/iso/forms.h"

#include <cstdio>
#include <string>

namespace {
const char* contentName(int32_t type) {
    switch (type) {
        case IMAGE_CD:
            return "CD";
        case IMAGE_DVD:
            return "DVD";
        case IMAGE_AUDIO:
            return "audio (no data volume)";
        default:
            return "unknown";
    }
}

// The volume identifier of the primary volume descriptor in block 16: descriptor bytes 40 to
// 71, which every geometry puts at bytes 64 to 95 of the raw sector. Trailing blanks cut,
// bytes that are not printable shown as '?'.
std::string volumeName(IsoImage* image) {
    uint8_t buffer[ISO_RAW_BUFFER_SIZE] = {};
    if (isoReadBlock(image, 16, buffer) != 0)
        return std::string();
    std::string name;
    for (int i = 64; i < 96; ++i)
        name += buffer[i] >= 0x20 && buffer[i] < 0x7f ? char(buffer[i]) : '?';
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

// The files an image takes on disk and their total size; -1 when a size cannot be taken.
int64_t sizeOnDisk(const IsoImage* image, const IsoForm& form, int64_t* tableSize) {
    *tableSize = -1;
    std::string path = image->path;
    if (image->flags & IMGF_MULTI) {
        int64_t total = 0;
        for (int i = 0; i < isoPartCount(image); ++i) {
            std::string part = path;
            part.back() = char('0' + i);
            int64_t size = pathSize(part);
            if (size < 0)
                return -1;
            total += size;
        }
        return total;
    }
    int64_t size = pathSize(path);
    if (size >= 0 && form.entryBytes) {
        *tableSize = pathSize(path + ".table");
        size = *tableSize >= 0 ? size + *tableSize : -1;
    }
    return size;
}

int showImage(const std::string& name) {
    IsoImage* image = openImage(name);
    if (!image)
        return EXIT_FAILED;
    const IsoForm& form = isoFormOf(image->flags);
    std::FILE* out = toolOut();
    std::fprintf(out, "%s\n", name.c_str());
    std::fprintf(out, "  form:     %s", form.name);
    if (image->flags & IMGF_MULTI)
        std::fprintf(out, ", %d parts", isoPartCount(image));
    if (image->flags & IMGF_DUMP)
        std::fprintf(out, ", %d records", image->dumpCount);
    std::fputc('\n', out);
    std::fprintf(out, "  geometry: offset %d, blockofs %u, blocksize %u, blocks %u\n",
                 image->offset, image->blockofs, image->blocksize, image->blocks);
    std::fprintf(out, "  content:  %s\n", contentName(image->type));
    if (image->type == IMAGE_CD || image->type == IMAGE_DVD)
        std::fprintf(out, "  volume:   %s\n", volumeName(image).c_str());

    int64_t tableSize;
    int64_t disk = sizeOnDisk(image, form, &tableSize);
    uint64_t plain = uint64_t(image->blocks) * image->blocksize;
    if (disk >= 0) {
        std::fprintf(out, "  size:     %lld bytes on disk, %llu plain", (long long)disk,
                     (unsigned long long)plain);
        if (plain > 0)
            std::fprintf(out, " (%.1f%%)", 100.0 * double(disk) / double(plain));
        std::fputc('\n', out);
    }
    // A table that holds fewer entries than the header announces is the mark of a compression
    // that was cut off: its last blocks cannot be read.
    if (form.entryBytes && tableSize >= 0) {
        uint64_t entries = uint64_t(tableSize) / form.entryBytes;
        uint64_t expected = (uint64_t(image->blocks) + form.entryBlocks - 1) / form.entryBlocks;
        std::fprintf(out, "  table:    %llu of %llu entries%s\n", (unsigned long long)entries,
                     (unsigned long long)expected, entries < expected ? ", incomplete" : "");
    }
    isoRelease(image);
    return EXIT_OK;
}
} // namespace

int commandInfo(const std::vector<std::string>& images) {
    int status = EXIT_OK;
    for (size_t i = 0; i < images.size(); ++i) {
        if (i > 0)
            std::fputc('\n', toolOut());
        if (showImage(images[i]) != EXIT_OK)
            status = EXIT_FAILED;
    }
    return status;
}
