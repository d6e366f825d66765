// read: blocks as the drive serves them to the host, written to standard output: the user data
// of read mode 3, or the raw sector of mode 0 with the header the drive synthesizes.
#include "cli/tool.h"

#include "platform/console.h"
#include "spindle/drive/drive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
constexpr int32_t MODE_RAW = 0;
constexpr int32_t MODE_USER_DATA = 3;
constexpr uint32_t USER_DATA_SIZE = 2048;
} // namespace

int commandRead(const ReadOptions& options) {
    IsoImageHandle held(openImage(options.image));
    IsoImage* image = held.get();
    if (!image)
        return EXIT_FAILED;
    int64_t last = int64_t(options.lsn) + int64_t(options.count) - 1;
    if (last > INT32_MAX) {
        toolNote("blocks %d to %lld lie past the largest block number", options.lsn,
                 (long long)last);
        return EXIT_FAILED;
    }
    uint32_t size = USER_DATA_SIZE;
    if (options.raw)
        size = image->blocksize == ISO_MAX_BLOCK_END ? ISO_MAX_BLOCK_END : RAW_SECTOR_SIZE;
    int32_t mode = options.raw ? MODE_RAW : MODE_USER_DATA;
    // One buffer for every block, cleared once, as the drive's sector buffer is: bytes a read
    // does not write keep what the block before left there.
    std::vector<uint8_t> buffer(SECTOR_BUFFER_SIZE, 0);
    consoleBinaryOutput();
    int status = EXIT_OK;
    for (uint32_t i = 0; i < options.count; ++i) {
        int32_t lsn = options.lsn + int32_t(i);
        uint8_t* data = nullptr;
        if (driveReadSector(image, nullptr, lsn, mode, buffer.data(), &data) != 0) {
            toolError("cannot read block %d of %s%s", lsn, options.image.c_str(),
                      reasonOf(image).c_str());
            status = EXIT_FAILED;
            break;
        }
        errno = 0;
        if (std::fwrite(data, 1, size, toolOut()) != size) {
            // A reader that has had enough (`| head`) ends the command quietly.
            if (!toolOutputGone(errno)) {
                toolOutputTold();
                toolNote("cannot write block %d to standard output: %s", lsn,
                         errno ? std::strerror(errno) : "write failed");
                status = EXIT_FAILED;
            }
            break;
        }
    }
    return status;
}
