/*
 * Spawns a program with its output streams sent to files, waits for it to end, then reads the
 * files back as the result. Both run functions use the same two file names in `dir`, so a later
 * run there replaces the earlier output, and runs that overlap need directories of their own. The
 * schema check goes through a shell and a pipe instead.
 */
#include "tests/cli/tool_run.h"

#include "tests/support/scratch.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

pid_t startSpindle(const std::string& outPath, const std::string& errPath,
                   const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // `argv` will point into these strings, so the list must be complete first: adding a word
    // later could move them and leave the pointers dangling.
    std::vector<std::string> words = {SPINDLE_CLI_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawn(&pid, SPINDLE_CLI_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number rather than setting errno, and `pid` holds nothing
    // usable unless that is 0.
    return spawned == 0 ? pid : -1;
}

ToolResult runSpindle(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::string outPath = (dir / "spindle.out").string();
    std::string errPath = (dir / "spindle.err").string();
    pid_t pid = startSpindle(outPath, errPath, args);
    if (pid < 0)
        return {-1, "", "spawn failed"};
    int wait = 0;
    waitpid(pid, &wait, 0);
    return {WIFEXITED(wait) ? WEXITSTATUS(wait) : -1, readFileText(outPath), readFileText(errPath)};
}

ToolResult runSpindleFor(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         int seconds) {
    std::string outPath = (dir / "spindle.out").string();
    std::string errPath = (dir / "spindle.err").string();
    pid_t pid = startSpindle(outPath, errPath, args);
    if (pid < 0)
        return {-1, "", "spawn failed"};
    int wait = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // With WNOHANG, 0 means the child is still running; the call that ends the loop has also
    // filled in `wait`.
    while (waitpid(pid, &wait, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child, so no zombie stays behind and it has stopped writing before
            // its output is read.
            waitpid(pid, &wait, 0);
            return {-1, readFileText(outPath), "still running after the time allowed"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {WIFEXITED(wait) ? WEXITSTATUS(wait) : -1, readFileText(outPath), readFileText(errPath)};
}

std::string schemaFaults(const std::filesystem::path& dir, const std::string& lines) {
    std::filesystem::path input = dir / "schema-input.jsonl";
    writeFileBytes(input, std::vector<uint8_t>(lines.begin(), lines.end()));
    std::string source = SPINDLE_SOURCE_DIR;
    // Error output is merged in, and a nonzero exit adds a line, so even a validator that fails
    // silently gives a non-empty result.
    std::string out = shellOutput("/usr/bin/python3 '" + source + "/tests/cli/validate_json.py' '" +
                                  source + "/docs/spindle-json.schema.json' < '" + input.string() +
                                  "' 2>&1 || echo 'validation failed'");
    return out;
}

std::string shellOutput(const std::string& command) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    // Appending by count keeps zero bytes in the output.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}
