// Running the built `spindle` program from a test: its exit status, standard output (bytes, for
// the commands that write image data there) and standard error.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

struct ToolResult {
    int status; // exit status, or -1 when the program did not end normally
    std::string out;
    std::string err;
};

// Starts the tool with `args`, its standard output and error going to the files named; its
// process id, or -1.
pid_t startSpindle(const std::string& outPath, const std::string& errPath,
                   const std::vector<std::string>& args);

// Runs the tool with `args`, its streams going through files in `dir`.
ToolResult runSpindle(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Runs the tool like runSpindle, but ends it (SIGKILL) when it has not ended within `seconds`;
// its status is then -1 and `err` says so.
ToolResult runSpindleFor(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         int seconds);

// What the tool's JSON schema (docs/spindle-json.schema.json) finds wrong in `lines` of --json
// output, checked by Debian's python3-jsonschema; empty when every line follows it.
std::string schemaFaults(const std::filesystem::path& dir, const std::string& lines);

// Runs a shell command line and gives its standard output.
std::string shellOutput(const std::string& command);
