// The tool's copy and decode paths on crafted images: a Z V1, Z V2, BZ V2, CSO or ZSO image of
// arbitrary bytes (and table) is expanded on the pipeline with 1 and with 4 threads and
// compressed again with 1 and with 4; the results must agree with each other and with the
// library's block-by-block reader.
//
// Input: byte 0 picks the form, bytes 1 and 2 the table's length (forms with a table file),
// then the table, then the image file.
#include "fuzz/fuzz_image.h"

#include "cli/copy.h"
#include "cli/tool.h"
#include "spindle/image/forms.h"

#include <cstdlib>

namespace {
struct Form {
    uint32_t flag;
    const char* name; // the image file's name, whose suffix Z V1 is detected by
};
constexpr Form forms[] = {
    {IMGF_Z, "tool.Z"},     {IMGF_Z2, "tool.Z2"},   {IMGF_BZ2, "tool.BZ2"},
    {IMGF_CSO, "tool.cso"}, {IMGF_ZSO, "tool.zso"},
};
constexpr uint32_t MAX_BLOCKS = 400;

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    uint8_t buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return bytes;
}

// The plain image the pipeline writes to a stream: its bytes, and whether it was whole.
bool expand(IsoImage* image, unsigned jobs, std::vector<uint8_t>* out) {
    std::FILE* stream = std::tmpfile();
    if (!stream)
        return false;
    Progress progress{};
    bool whole = decodeBlocksToStream(image, stream, jobs, &progress) == CopyResult::Done;
    long size = std::ftell(stream);
    out->assign(size > 0 ? size_t(size) : 0, 0);
    std::rewind(stream);
    if (!out->empty() && std::fread(out->data(), 1, out->size(), stream) != out->size())
        std::abort();
    std::fclose(stream);
    return whole;
}

// The stored bytes of every block through isoReadBlock; whether every block read.
bool readAll(IsoImage* image, std::vector<uint8_t>* out) {
    uint8_t buffer[ISO_RAW_BUFFER_SIZE];
    for (uint32_t lsn = 0; lsn < image->blocks; ++lsn) {
        if (isoReadBlock(image, lsn, buffer) != 0)
            return false;
        out->insert(out->end(), buffer + image->blockofs,
                    buffer + image->blockofs + image->blocksize);
    }
    return true;
}

// A Z V2 compression of `image` on `jobs` threads (1: block by block); its files' bytes.
std::vector<uint8_t> compress(IsoImage* image, unsigned jobs, bool* whole) {
    std::string path = fuzz::pathOf("again.Z2");
    fuzz::removeFile(path);
    fuzz::removeFile(path + ".table");
    IsoImage* created = isoCreate(path.c_str(), IMGF_Z2);
    *whole =
        created && isoSetGeometry(created, image->blockofs, image->blocksize, image->blocks) == 0;
    Progress progress{};
    if (*whole)
        *whole =
            (jobs > 1 ? copyBlocksParallel(image, created, &isoFormOf(IMGF_Z2), jobs, &progress)
                      : copyBlocks(image, created, &progress)) == CopyResult::Done;
    if (created)
        isoRelease(created);
    std::vector<uint8_t> bytes = readFile(path);
    std::vector<uint8_t> table = readFile(path + ".table");
    bytes.insert(bytes.end(), table.begin(), table.end());
    return *whole ? bytes : std::vector<uint8_t>();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    static bool quiet = [] {
        fuzz::folder();
        toolOutputBegin(false);
        return true;
    }();
    (void)quiet;
    const Form& form = forms[data[0] % (sizeof forms / sizeof forms[0])];
    size_t tableLength = fuzz::readLe16(data + 1);
    data += 3;
    size -= 3;
    if (!isoFormOf(form.flag).entryBytes)
        tableLength = 0;
    if (tableLength > size)
        tableLength = size;
    std::string path = fuzz::pathOf(form.name);
    fuzz::writeFile(path + ".table", data, tableLength);
    fuzz::writeFile(path, data + tableLength, size - tableLength);
    IsoImage* image = isoOpen(path.c_str());
    if (!image)
        return 0;
    // A header may claim any count: the pipeline stops at the first block the index lacks,
    // but a count that the index holds is read in full, so keep them small.
    if (image->blocks <= MAX_BLOCKS && isoFormOf(image->flags).decode) {
        std::vector<uint8_t> serial, parallel, reference;
        bool serialWhole = expand(image, 1, &serial);
        bool parallelWhole = expand(image, 4, &parallel);
        bool readWhole = readAll(image, &reference);
        if (serialWhole != parallelWhole || serialWhole != readWhole)
            std::abort();
        if (serialWhole && (serial != parallel || serial != reference))
            std::abort();
        if (readWhole && image->type != IMAGE_AUDIO) {
            bool oneWhole = false, manyWhole = false;
            std::vector<uint8_t> one = compress(image, 1, &oneWhole);
            std::vector<uint8_t> many = compress(image, 4, &manyWhole);
            if (oneWhole != manyWhole || one != many)
                std::abort();
        }
    }
    isoRelease(image);
    return 0;
}
