// The floor of the tool's conversions: the codec call itself in a bare threaded loop over the
// units of an image held in memory, nothing read, written or ordered. tools/bench-tool.py sets
// the tool's commands and their peers beside it.
//
//   codec_floor deflate IMAGE N         zlib's compress() per 2048-byte block
//   codec_floor inflate-zlib Z2 N       uncompress() per block of a Z V2 image
//   codec_floor inflate-deflate Z2 N    libdeflate's zlib decoder per block of a Z V2 image
//   codec_floor bzip2 IMAGE N           BZ2_bzBuffToBuffCompress(9, 0, 30) per 16-block chunk
//   codec_floor bunzip2 BZ2 N           BZ2_bzBuffToBuffDecompress(0, 0) per chunk of a BZ V2
//
// Prints the seconds the N threads took, from their start to the last one's end.
#include <atomic>
#include <bzlib.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <libdeflate.h>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {
constexpr uint32_t blocksize = 2048;
constexpr uint32_t chunkBlocks = 16;
constexpr uint32_t unitsPerTake = 64;

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Unit {
    size_t offset;
    uint32_t size;    // input bytes
    uint32_t outSize; // output bytes
};

// Units of a plain image: blocks or chunks of its bytes.
std::vector<Unit> plainUnits(const std::vector<uint8_t>& image, uint32_t unitBytes) {
    std::vector<Unit> units;
    for (size_t at = 0; at < image.size(); at += unitBytes) {
        uint32_t size = uint32_t(image.size() - at < unitBytes ? image.size() - at : unitBytes);
        units.push_back({at, size, unitBytes});
    }
    return units;
}

// Units of a container: its table's 32-bit sizes, the first unit at byte 16.
std::vector<Unit> tableUnits(const std::string& path, uint32_t unitBytes) {
    std::vector<uint8_t> table = readAll(path + ".table");
    std::vector<Unit> units;
    size_t at = 16;
    for (size_t i = 0; i + 4 <= table.size(); i += 4) {
        uint32_t size = uint32_t(table[i] | table[i + 1] << 8 | table[i + 2] << 16) |
                        uint32_t(table[i + 3]) << 24;
        units.push_back({at, size, unitBytes});
        at += size;
    }
    return units;
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: codec_floor MODE FILE THREADS\n");
        return 2;
    }
    std::string mode = argv[1];
    unsigned threads = unsigned(std::atoi(argv[3]));
    if (threads == 0)
        threads = 1;
    std::vector<uint8_t> input = readAll(argv[2]);
    std::vector<Unit> units;
    if (mode == "deflate")
        units = plainUnits(input, blocksize);
    else if (mode == "bzip2")
        units = plainUnits(input, blocksize * chunkBlocks);
    else if (mode == "inflate-zlib" || mode == "inflate-deflate")
        units = tableUnits(argv[2], blocksize);
    else if (mode == "bunzip2")
        units = tableUnits(argv[2], blocksize * chunkBlocks);
    else {
        std::fprintf(stderr, "codec_floor: unknown mode %s\n", mode.c_str());
        return 2;
    }

    std::atomic<size_t> next = 0;
    std::atomic<int> failures = 0;
    auto work = [&] {
        std::vector<uint8_t> out(blocksize * chunkBlocks * 2);
        libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
        for (;;) {
            size_t first = next.fetch_add(unitsPerTake);
            if (first >= units.size())
                break;
            size_t last = first + unitsPerTake < units.size() ? first + unitsPerTake : units.size();
            for (size_t i = first; i < last; ++i) {
                const Unit& unit = units[i];
                const uint8_t* in = input.data() + unit.offset;
                bool ok = false;
                if (mode == "deflate") {
                    uLongf size = uLongf(out.size());
                    ok = compress(out.data(), &size, in, unit.size) == Z_OK;
                } else if (mode == "inflate-zlib") {
                    uLongf size = unit.outSize;
                    ok = uncompress(out.data(), &size, in, unit.size) == Z_OK;
                } else if (mode == "inflate-deflate") {
                    ok = libdeflate_zlib_decompress(decompressor, in, unit.size, out.data(),
                                                    unit.outSize, nullptr) == LIBDEFLATE_SUCCESS;
                } else if (mode == "bzip2") {
                    unsigned size = unsigned(out.size());
                    ok = BZ2_bzBuffToBuffCompress(
                             reinterpret_cast<char*>(out.data()), &size,
                             const_cast<char*>(reinterpret_cast<const char*>(in)), unit.size, 9, 0,
                             30) == BZ_OK;
                } else {
                    unsigned size = unit.outSize;
                    ok = BZ2_bzBuffToBuffDecompress(
                             reinterpret_cast<char*>(out.data()), &size,
                             const_cast<char*>(reinterpret_cast<const char*>(in)), unit.size, 0,
                             0) == BZ_OK;
                }
                if (!ok)
                    ++failures;
            }
        }
        libdeflate_free_decompressor(decompressor);
    };
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back(work);
    for (std::thread& thread : pool)
        thread.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f\n", seconds);
    if (failures > 0) {
        std::fprintf(stderr, "codec_floor: %d units failed\n", int(failures));
        return 1;
    }
    return 0;
}
