// Scratch folders and files for tests, under the build tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A path built in CMake (Unix form) as the platform under test spells it: under Wine
// "/a/b" becomes "Z:\a\b".
std::string nativePath(const std::string& unixPath);

// A new empty folder for one test: <build>/scratch/<name>, emptied first.
std::filesystem::path scratchDir(const std::string& name);

// A folder named after the running test (suite and case), emptied first.
std::filesystem::path testScratchDir();

// std::system of a peer's command line (chdman's), run once more when the peer was ended by a
// signal: such a crash of the peer under load is not a fault of the files it was given.
int runPeerCommand(const std::string& line);
// runPeerCommand of `command` with its output (both streams) to `log`; fails the test, with the
// line and the log, when the command does not succeed.
void runPeer(const std::string& command, const std::filesystem::path& log);

std::vector<uint8_t> readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::string readFileText(const std::filesystem::path& path);

// Changes the process's current folder for the life of the value, then changes it back.
struct CurrentDirectory {
    std::filesystem::path previous;
    explicit CurrentDirectory(const std::filesystem::path& to);
    ~CurrentDirectory();
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;
};
