/*
 * Gives tests their own folders, plain file reads and writes, and runs of outside commands. A
 * folder name goes from testScratchDir to scratchDir, which spells it through nativePath, empties
 * the folder and makes it again. runPeer adds the log redirection, runs the line through
 * runPeerCommand and quotes the log when the command fails.
 */
#include "tests/support/scratch.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

std::string nativePath(const std::string& unixPath) {
#ifdef SPINDLE_ON_WINE
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
#else
    return unixPath;
#endif
}

std::filesystem::path scratchDir(const std::string& name) {
    std::filesystem::path dir = nativePath(std::string(SPINDLE_SCRATCH_DIR) + "/" + name);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path testScratchDir() {
    // Null unless a test is running, so this must be called from a test body or fixture, not from
    // static set-up.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterised tests hold '/', which would make nested folders.
    for (char& c : name)
        if (c == '/')
            c = '_';
    return scratchDir(name);
}

int runPeerCommand(const std::string& line) {
    // On POSIX this is a wait status with the exit code in bits 8 to 15. Signal 11 gives 139
    // there, above 128, so the line runs again, at most twice more.
    int status = std::system(line.c_str());
#ifndef _WIN32
    // The shell reports a command ended by signal N as exit status 128 + N.
    for (int again = 0; again < 2 && status != -1 && ((status >> 8) & 0xFF) > 128; ++again)
        status = std::system(line.c_str());
#endif
    return status;
}

void runPeer(const std::string& command, const std::filesystem::path& log) {
    std::string line = command + " >'" + log.string() + "' 2>&1";
    ASSERT_EQ(runPeerCommand(line), 0) << line << "\n" << readFileText(log);
}

std::vector<uint8_t> readFileBytes(const std::filesystem::path& path) {
    // One read of the whole file: images of many MiB are compared in the tests.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    // The stream was opened at its end, so tellg is the file's size.
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Drops the tail when fewer bytes came than the size promised.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void writeFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CurrentDirectory::CurrentDirectory(const std::filesystem::path& to)
    : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
}

CurrentDirectory::~CurrentDirectory() {
    // A destructor must not throw, so a failure to go back is dropped.
    std::error_code ignored;
    std::filesystem::current_path(previous, ignored);
}
