// Loaders allocate for what the files hold, not for what a header or a table's length claims:
// files that claim billions of blocks, through sparse tables and dumps of 1 GiB, open (or are
// refused) in a process whose address space is limited to a small fraction of that.
#include "tests/image/iso_test.h"

#ifndef _WIN32
#include "spindle/image/forms.h"
#include "tests/support/cso_claim.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

extern char** environ;

namespace {
constexpr uint64_t sparseBytes = uint64_t(1) << 30;
// Far less than any of the files claims, far more than what they hold needs.
constexpr const char* limitMib = "256";

struct HelperRun {
    int status; // the exit status, or -1 when the helper did not exit (a crash)
    std::string out;
};

HelperRun runHelper(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const char* limit) {
    std::string outPath = (dir / "helper.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> words = {SPINDLE_BOUNDED_OPEN, limit};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, SPINDLE_BOUNDED_OPEN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {-1, "spawn failed"};
    int wait = 0;
    waitpid(pid, &wait, 0);
    std::vector<uint8_t> out = readFileBytes(outPath);
    return {WIFEXITED(wait) ? WEXITSTATUS(wait) : -1, std::string(out.begin(), out.end())};
}

// cd.iso written into `flags`' container at `path` through the library's writer.
void writeContainer(const std::filesystem::path& dir, const std::filesystem::path& path,
                    uint32_t flags) {
    writeFileBytes(dir / "cd.iso", cdIsoBytes());
    ASSERT_EQ(writeContainerCopy(dir / "cd.iso", path, flags), IsoCopyResult::Done);
}

// A Z V1 pair of cd.iso's raw sectors, each its own zlib stream, back to back.
void writeZV1(const std::filesystem::path& path) {
    std::vector<uint8_t> iso = cdIsoBytes(), data, table;
    for (uint32_t lsn = 0; lsn < iso.size() / 2048; ++lsn) {
        std::vector<uint8_t> sector = isoRawSector(iso, lsn, 2);
        uLongf size = compressBound(uLong(sector.size()));
        std::vector<uint8_t> stream(size);
        ASSERT_EQ(compress(stream.data(), &size, sector.data(), uLong(sector.size())), Z_OK);
        uint8_t entry[6];
        writeLe32(entry, uint32_t(data.size()));
        entry[4] = uint8_t(size);
        entry[5] = uint8_t(size >> 8);
        table.insert(table.end(), entry, entry + 6);
        data.insert(data.end(), stream.begin(), stream.begin() + long(size));
    }
    writeFileBytes(path, data);
    writeFileBytes(path.string() + ".table", table);
}

std::vector<uint8_t> dumpHeader(uint32_t blocksize, uint32_t blocks, uint32_t blockofs) {
    std::vector<uint8_t> header(16);
    std::copy_n("BDV2", 4, header.begin());
    writeLe32(header.data() + 4, blocksize);
    writeLe32(header.data() + 8, blocks);
    writeLe32(header.data() + 12, blockofs);
    return header;
}
} // namespace

TEST(MemoryLimit, ClaimsOfBillionsOfBlocksAreBoundedByTheFiles) {
    struct Case {
        const char* what;
        const char* name;
        void (*make)(const std::filesystem::path& dir, const std::filesystem::path& path);
        std::vector<std::string> lsns;
        int status; // 0 opened, 3 refused
        std::vector<std::string> lines;
        const char* limit = limitMib;
    };
    const Case cases[] = {
        {"Z V2 claiming 0xFFFFFFFF blocks, its table sparse to 1 GiB",
         "x.Z2",
         [](const auto& dir, const auto& path) {
             writeContainer(dir, path, IMGF_Z2);
             writeFileAt(path, 8, bytesOf({0xFF, 0xFF, 0xFF, 0xFF}));
             std::filesystem::resize_file(path.string() + ".table", sparseBytes);
         },
         {},
         3,
         {"table does not match "}},
        {"BZ V2 claiming 0xFFFFFFFF blocks, its table sparse to 1 GiB",
         "x.BZ2",
         [](const auto& dir, const auto& path) {
             writeContainer(dir, path, IMGF_BZ2);
             writeFileAt(path, 8, bytesOf({0xFF, 0xFF, 0xFF, 0xFF}));
             std::filesystem::resize_file(path.string() + ".table", sparseBytes);
         },
         {},
         3,
         {"table does not match "}},
        {"Z V2 claiming 0xFFFFFFFF blocks with the table it was written with",
         "y.Z2",
         [](const auto& dir, const auto& path) {
             writeContainer(dir, path, IMGF_Z2);
             writeFileAt(path, 8, bytesOf({0xFF, 0xFF, 0xFF, 0xFF}));
         },
         {"16", "100000"},
         0,
         {"opened 4294967295\n", "read 16: 0\n", "block 100000 not in table\n"}},
        {"Z V1 whose table is sparse to 1 GiB",
         "x.Z",
         [](const auto&, const auto& path) {
             writeZV1(path);
             std::filesystem::resize_file(path.string() + ".table", sparseBytes);
         },
         {"16", "50000000"},
         0,
         {"opened 178956970\n", "read 16: 0\n", "block 50000000 not in table\n"}},
        {"dump of 1-byte blocks, sparse to 1 GiB",
         "x.dump",
         [](const auto&, const auto& path) {
             writeFileBytes(path, dumpHeader(1, 0xFFFFFFFF, 24));
             std::filesystem::resize_file(path, sparseBytes);
         },
         {},
         3,
         {"block 16 not found in dump\n"}},
        {"dump of 5-byte blocks holding a volume descriptor, sparse to 1 GiB",
         "y.dump",
         [](const auto&, const auto& path) {
             std::vector<uint8_t> bytes = dumpHeader(5, 0xFFFFFFFF, 25);
             for (int b : {16, 0, 0, 0, int('C'), int('D'), int('0'), int('0'), int('1')})
                 bytes.push_back(uint8_t(b));
             writeFileBytes(path, bytes);
             std::filesystem::resize_file(path, sparseBytes);
         },
         {"16", "17"},
         0,
         {"opened 4294967295\n", "read 16: 0\n", "block 17 not found in dump\n"}},
        // The holes of a sparse file take no memory; the entries in them read as the zeros
        // they are (a stream of no bytes), those past what the image file can hold not at all.
        {"Z V1 whose image is sparse to 1 GiB and its table to 2 GiB",
         "y.Z",
         [](const auto&, const auto& path) {
             writeZV1(path);
             std::filesystem::resize_file(path, sparseBytes);
             std::filesystem::resize_file(path.string() + ".table", 2 * sparseBytes);
         },
         {"16", "1000000", "200000000"},
         0,
         {"opened 357913941\n", "read 16: 0\n", "read 1000000: -1\n", "error on zlib",
          "block 200000000 not in table\n"}},
        // Its blocks follow the claimed index, as the header's total size says they must.
        {"CSO claiming 2^28 blocks, sparse to just over 1 GiB",
         "x.cso",
         [](const auto& dir, const auto& path) {
             writeContainer(dir, path, IMGF_CSO);
             csoClaimBlocks(path, uint64_t(1) << 28);
         },
         {"16", "100000000"},
         0,
         {"opened 268435456\n", "read 16: 0\n", "read 100000000: -1\n"}},
        // Records of 5-byte blocks, each of its own LSN, on disk: the index takes one word per
        // LSN, less than the file's 64 MiB twice over.
        {"dump of 64 MiB of 9-byte records, every LSN once",
         "z.dump",
         [](const auto&, const auto& path) {
             std::vector<uint8_t> bytes = dumpHeader(5, 0xFFFFFFFF, 25);
             const uint32_t records = (64u << 20) / 9;
             bytes.reserve(bytes.size() + size_t(records) * 9);
             for (uint32_t lsn = 0; lsn < records; ++lsn) {
                 uint8_t record[9] = {0, 0, 0, 0, 'C', 'D', '0', '0', '1'};
                 writeLe32(record, lsn);
                 bytes.insert(bytes.end(), record, record + 9);
             }
             writeFileBytes(path, bytes);
         },
         {"16", "7456539"},
         0,
         {"opened 4294967295\n", "read 16: 0\n", "read 7456539: 0\n"},
         "160"},
    };
    for (const Case& c : cases) {
        auto dir = testScratchDir();
        auto path = dir / c.name;
        c.make(dir, path);
        std::vector<std::string> args = {path.string()};
        args.insert(args.end(), c.lsns.begin(), c.lsns.end());
        HelperRun run = runHelper(dir, args, c.limit);
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out;
        for (const std::string& line : c.lines)
            EXPECT_NE(run.out.find(line), std::string::npos) << c.what << ": " << line << run.out;
        std::filesystem::remove_all(dir);
    }
}
#else
TEST(MemoryLimit, ClaimsOfBillionsOfBlocksAreBoundedByTheFiles) {
    GTEST_SKIP() << "the address-space limit is a POSIX one";
}
#endif
