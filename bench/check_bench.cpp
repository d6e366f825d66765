// check over a folder of images against hashing each image in turn: BM_CliCheck*/<jobs> runs
// the whole command (datafile load, folder walk, a hash of every image, the report) with that
// many images at once; BM_CliCheck*_bare/<jobs> hashes each image in turn through the same
// hash as `spindle hash` (the argument only pairs it). Plain: eight plain images; Mixed: four
// plain, two Z V2 and two BZ V2 images, whose decoding the library does not run side by side.
#include "bench/bench_support.h"
#include "cli/dat.h"
#include "cli/json.h"
#include "cli/tool.h"

#include "spindle/image/forms.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
constexpr uint32_t imageBlocks = 8192; // 16 MiB each
constexpr int imageCount = 8;

struct Folder {
    std::string path, dat;
    std::vector<std::string> images;
};

// The folder's images (made on first use) and a datafile listing each one's sums.
const Folder& folderOf(bool mixed) {
    static Folder folders[2];
    Folder& folder = folders[mixed];
    if (!folder.images.empty())
        return folder;
    folder.path = benchDataPath(mixed ? "check/mixed/x" : "check/plain/x");
    folder.path = std::filesystem::path(folder.path).parent_path().string();
    folder.dat = benchDataPath(mixed ? "check/mixed.dat" : "check/plain.dat");
    std::ofstream dat(folder.dat);
    dat << "<?xml version=\"1.0\"?>\n<datafile>\n";
    for (int i = 0; i < imageCount; ++i) {
        uint32_t flags = !mixed || i < 4 ? 0 : i < 6 ? IMGF_Z2 : IMGF_BZ2;
        std::string name = "check/" + std::string(mixed ? "mixed" : "plain") + "/image" +
                           std::to_string(i) + ".iso" + (flags ? isoFormOf(flags).suffix : "");
        std::string path = benchDataPath(name);
        if (!std::filesystem::exists(path))
            benchWriteImage(name, flags, imageBlocks + uint32_t(i)); // each one its own sums
        IsoImage* image = isoOpen(path.c_str());
        ImageSums sums;
        if (!image || !hashImage(image, path, 1, &sums))
            std::abort();
        isoRelease(image);
        dat << "<game name=\"Image " << i << "\"><rom name=\"image" << i << ".iso\" size=\""
            << sums.size << "\" crc=\"" << crcText(sums.crc) << "\" sha1=\""
            << hexText(sums.sha1, 20) << "\"/></game>\n";
        folder.images.push_back(path);
    }
    dat << "</datafile>\n";
    return folder;
}

void check(benchmark::State& state, bool mixed) {
    QuietStdout quiet;
    toolOutputBegin(false);
    const Folder& folder = folderOf(mixed);
    CheckOptions options;
    options.dat = folder.dat;
    options.paths = {folder.path};
    options.jobs = unsigned(state.range(0));
    for (auto _ : state)
        if (commandCheck(options) != EXIT_OK) {
            state.SkipWithError("check failed");
            break;
        }
    toolOutputEnd();
    state.SetBytesProcessed(int64_t(state.iterations()) * imageCount * imageBlocks * 2048);
}

void hashEach(benchmark::State& state, bool mixed) {
    QuietStdout quiet;
    toolOutputBegin(false);
    const Folder& folder = folderOf(mixed);
    for (auto _ : state)
        for (const std::string& path : folder.images) {
            IsoImage* image = isoOpen(path.c_str());
            ImageSums sums;
            if (!image || !hashImage(image, path, 1, &sums)) {
                state.SkipWithError("hash failed");
                break;
            }
            isoRelease(image);
        }
    toolOutputEnd();
    state.SetBytesProcessed(int64_t(state.iterations()) * imageCount * imageBlocks * 2048);
}

void BM_CliCheckPlain(benchmark::State& state) {
    check(state, false);
}
void BM_CliCheckPlain_bare(benchmark::State& state) {
    hashEach(state, false);
}
void BM_CliCheckMixed(benchmark::State& state) {
    check(state, true);
}
void BM_CliCheckMixed_bare(benchmark::State& state) {
    hashEach(state, true);
}
} // namespace

BENCHMARK(BM_CliCheckPlain)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CliCheckPlain_bare)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CliCheckMixed)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CliCheckMixed_bare)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
