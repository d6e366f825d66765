// A small program that opens one image under a limit of its own address space, so a test can
// see that a loader allocates for what the files hold and not for what their headers claim.
// Built without the sanitizers: their run-time reserves far more address space than any limit
// that would show the fault.
//
//   iso_bounded_open LIMIT_MIB PATH [LSN...]
//
// Prints the library's console lines, then "opened BLOCKS" and "read LSN: RESULT" for each LSN,
// or "refused". Exits 0 when the image opened, 3 when it was refused, 2 on bad arguments.
#include "spindle/image/image.h"

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(std::strtoull(argv[1], nullptr, 10)) << 20;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 2;
    IsoImage* image = isoOpen(argv[2]);
    if (!image) {
        std::printf("refused\n");
        return 3;
    }
    std::printf("opened %u\n", image->blocks);
    std::vector<uint8_t> buffer(ISO_RAW_BUFFER_SIZE);
    for (int n = 3; n < argc; ++n) {
        auto lsn = uint32_t(std::strtoul(argv[n], nullptr, 10));
        std::fflush(stdout);
        int result = isoReadBlock(image, lsn, buffer.data());
        std::printf("read %u: %d\n", lsn, result);
    }
    isoRelease(image);
    return 0;
}
