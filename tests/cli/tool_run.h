// Running the built `spindle` program from a test: its exit status, standard output (bytes, for
// the commands that write image data there) and standard error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct ToolResult {
    int status; // exit status, or -1 when the program did not end normally
    std::string out;
    std::string err;
};

// Runs the tool with `args`, its streams going through files in `dir`.
ToolResult runSpindle(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Runs a shell command line and gives its standard output.
std::string shellOutput(const std::string& command);
