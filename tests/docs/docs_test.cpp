// The documents a user reads name everything the program offers: every command of
// `spindle --help`, every option of it and of each command's --help, and every storage form's
// key. A command, an option or a form added later fails this test until the documents say it.
#include "spindle/image/forms.h"

#include "tests/support/scratch.h"
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
std::string programOutput(const std::string& arguments) {
    std::string command = std::string(SPINDLE_CLI_PROGRAM) + " " + arguments + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, got);
        pclose(pipe);
    }
    return out;
}

// The lines of a help text's section ("Options:", "Subcommands:") up to the next blank line.
std::vector<std::string> section(const std::string& help, const std::string& title) {
    std::vector<std::string> lines;
    std::istringstream in(help);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == title)
            inside = true;
        else if (inside && line.empty())
            break;
        else if (inside)
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> commandsOf(const std::string& help) {
    std::vector<std::string> commands;
    static const std::regex entry(R"(^  ([a-z][a-z0-9-]*)\s)");
    std::smatch match;
    for (const std::string& line : section(help, "Subcommands:"))
        if (std::regex_search(line, match, entry))
            commands.push_back(match[1]);
    return commands;
}

// "-f,--format TEXT ..." gives -f and --format.
void addOptionsOf(const std::string& help, std::set<std::string>& options) {
    static const std::regex names(R"(^  (-[-A-Za-z0-9,]+))");
    std::smatch match;
    for (const std::string& line : section(help, "Options:")) {
        if (!std::regex_search(line, match, names))
            continue;
        std::string list = match[1];
        for (size_t at = 0; at < list.size();) {
            size_t end = std::min(list.find(',', at), list.size());
            options.insert(list.substr(at, end - at));
            at = end + 1;
        }
    }
}

struct Offered {
    std::vector<std::string> commands;
    std::set<std::string> options;
    std::vector<std::string> keys;
};

Offered offered() {
    Offered what;
    std::string help = programOutput("--help");
    what.commands = commandsOf(help);
    addOptionsOf(help, what.options);
    for (const std::string& command : what.commands)
        addOptionsOf(programOutput(command + " --help"), what.options);
    for (const IsoForm& form : isoForms())
        what.keys.push_back(form.key);
    return what;
}

std::string fileText(const std::string& relative) {
    std::ifstream in(std::string(SPINDLE_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The man page as it reads: "\-" is a minus and font changes are dropped.
std::string manText(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\\(em)"), "-");
    return text;
}

// `word` stands in `text` on its own: not as part of a longer name or option.
bool names(const std::string& text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        auto part = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        };
        bool before = at > 0 && part(text[at - 1]);
        bool after = at + word.size() < text.size() && part(text[at + word.size()]);
        if (!before && !after)
            return true;
    }
    return false;
}

struct Document {
    const char* path;
    bool man;
};

TEST(Documents, NameEveryCommandOptionAndForm) {
    Offered what = offered();
    // The tool's commands as this build has them; a failure to run it would pass vacuously.
    ASSERT_GE(what.commands.size(), 8u);
    ASSERT_TRUE(what.options.count("--json") && what.options.count("--level"));
    for (Document document :
         {Document{"docs/spindle.1", true}, Document{"tools/dist/README-windows.txt", false},
          Document{"tools/dist/control", false}}) {
        std::string text = fileText(document.path);
        ASSERT_FALSE(text.empty()) << document.path;
        if (document.man)
            text = manText(text);
        std::vector<std::string> missing;
        for (const std::string& command : what.commands)
            if (!names(text, command))
                missing.push_back("command " + command);
        for (const std::string& option : what.options)
            if (!names(text, option))
                missing.push_back("option " + option);
        for (const std::string& key : what.keys)
            if (!names(text, key))
                missing.push_back("form key " + key);
        EXPECT_EQ(missing, std::vector<std::string>{}) << document.path;
    }
}

// The JSON schema lists every storage form's key as a value of info's "format", and no other.
TEST(Documents, SchemaNamesEveryFormKey) {
    nlohmann::json schema = nlohmann::json::parse(fileText("docs/spindle-json.schema.json"));
    std::set<std::string> listed;
    for (const auto& key : schema["$defs"]["info"]["properties"]["format"]["enum"])
        listed.insert(key.get<std::string>());
    std::set<std::string> keys;
    for (const IsoForm& form : isoForms())
        keys.insert(form.key);
    EXPECT_EQ(listed, keys);
}

// The man page tells where the library's lines go with -v: standard error, as the tool writes
// them.
TEST(Documents, ManPageSaysVerboseGoesToStandardError) {
    std::string text = manText(fileText("docs/spindle.1"));
    size_t verbose = text.find("-v\", \"--verbose");
    if (verbose == std::string::npos)
        verbose = text.find("--verbose");
    ASSERT_NE(verbose, std::string::npos);
    std::string entry = text.substr(verbose, text.find(".TP", verbose) - verbose);
    EXPECT_NE(entry.find("standard error"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("standard output"), std::string::npos) << entry;
}
} // namespace
