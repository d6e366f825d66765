// The documents a user reads name everything the program offers: every command of
// `spindle --help`, every option of it and of each command's --help, and every storage form's
// key. A command, an option or a form added later fails this test until the documents say it.
// What they say is held against the tool as built and the form table, read at test time: each
// command's line (man page SYNOPSIS, README table, the zip's README.txt, the package
// description) against its --help, the man page's OPTIONS against every option, its form list
// and JSON keys against the table, and its JSON examples against the schema.
#include "spindle/image/forms.h"

#include "tests/support/scratch.h"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
// The standard output of a shell command line.
std::string shellText(const std::string& command) {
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

std::string programOutput(const std::string& arguments) {
    return shellText(std::string(SPINDLE_CLI_PROGRAM) + " " + arguments + " 2>&1");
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

// Where `word` first stands in `text` on its own: not as part of a longer name or option.
size_t standing(const std::string& text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        auto part = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        };
        bool before = at > 0 && part(text[at - 1]);
        bool after = at + word.size() < text.size() && part(text[at + word.size()]);
        if (!before && !after)
            return at;
    }
    return std::string::npos;
}

bool names(const std::string& text, const std::string& word) {
    return standing(text, word) != std::string::npos;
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

// What a command's --help offers: its options (each with all its names, whether it is required
// and the values it takes) and its positional arguments.
struct HelpOption {
    std::vector<std::string> names; // "-f", "--format"
    bool required = false;
    std::string choices; // "z2|bz2|cso|zso|chd" for TEXT:{z2,bz2,cso,zso,chd}
};
struct HelpPositional {
    std::string name;
    bool required = false;
    bool many = false;
};
struct Help {
    std::vector<HelpOption> options;
    std::vector<HelpPositional> positionals;
};

// The first column of a help line: up to the two spaces before its description.
std::string firstColumn(const std::string& line) {
    std::string column = line.substr(std::min<size_t>(2, line.size()));
    return column.substr(0, column.find("  "));
}

Help helpOf(const std::string& text) {
    Help help;
    for (const std::string& line : section(text, "Options:")) {
        if (line.rfind("  -", 0) != 0)
            continue;
        std::string column = firstColumn(line);
        HelpOption option;
        std::string list = column.substr(0, column.find(' '));
        for (size_t at = 0; at < list.size();) {
            size_t end = std::min(list.find(',', at), list.size());
            option.names.push_back(list.substr(at, end - at));
            at = end + 1;
        }
        option.names.back() = option.names.back().substr(0, option.names.back().find(':'));
        option.required = column.find(" REQUIRED") != std::string::npos;
        size_t open = column.find(":{");
        if (open != std::string::npos) {
            option.choices = column.substr(open + 2, column.find('}', open) - open - 2);
            std::replace(option.choices.begin(), option.choices.end(), ',', '|');
        }
        help.options.push_back(option);
    }
    for (const std::string& line : section(text, "Positionals:")) {
        std::string column = firstColumn(line);
        if (column.empty() || column[0] == ' ')
            continue;
        help.positionals.push_back({column.substr(0, column.find(' ')),
                                    column.find(" REQUIRED") != std::string::npos,
                                    column.find(" ...") != std::string::npos});
    }
    return help;
}

bool isHelp(const HelpOption& option) {
    return std::find(option.names.begin(), option.names.end(), "--help") != option.names.end();
}

// The words of a man macro line's arguments, quotes honoured.
std::vector<std::string> macroArguments(const std::string& rest) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : rest) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}

// The man page with its font macros rendered as the text they print (".RB [ \-\-count" gives
// "[--count"): one line per source line, other requests kept as they are.
std::vector<std::string> manLines(const std::string& source) {
    std::vector<std::string> lines;
    std::istringstream in(source);
    std::string line;
    static const std::regex font(R"(^\.(B|I|BR|RB|IR|RI|BI|IB)(?: (.*))?$)");
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_match(line, match, font)) {
            std::vector<std::string> words = macroArguments(match[2]);
            std::string text;
            bool alternate = match[1].length() == 2;
            for (size_t i = 0; i < words.size(); ++i)
                text += (i > 0 && !alternate ? " " : "") + words[i];
            line = text;
        }
        line = std::regex_replace(manText(line), std::regex(R"(\\\[dq\])"), "\"");
        lines.push_back(line);
    }
    return lines;
}

// The lines from the one that is `first` up to, not including, the next that starts with `end`.
std::vector<std::string> linesBetween(const std::vector<std::string>& lines,
                                      const std::string& first, const std::string& end) {
    auto from = std::find(lines.begin(), lines.end(), first);
    std::vector<std::string> part;
    for (auto at = from == lines.end() ? from : from + 1; at != lines.end(); ++at) {
        if (at->rfind(end, 0) == 0)
            break;
        part.push_back(*at);
    }
    return part;
}

// The man page's SYNOPSIS, one line of text per command line (".br" ends one).
std::vector<std::string> manSynopsis(const std::vector<std::string>& man) {
    std::vector<std::string> entries(1);
    for (const std::string& line : linesBetween(man, ".SH SYNOPSIS", ".SH")) {
        if (line == ".br") {
            entries.emplace_back();
            continue;
        }
        entries.back() += (entries.back().empty() ? "" : " ") + line;
    }
    return entries;
}

// The entry of `command` among command lines: the line whose first word (after "spindle" and
// its general options) is the command, with the lines after it up to the next command's.
std::map<std::string, std::string> entriesByCommand(const std::vector<std::string>& lines,
                                                    const std::vector<std::string>& commands) {
    std::map<std::string, std::string> entries;
    std::string* current = nullptr;
    static const std::regex head(
        R"(^\s*(?:spindle\s+)?(?:\[-[vq]\]\s+)*([a-z][a-z0-9-]*)(?:\s|$))");
    std::smatch match;
    for (const std::string& line : lines) {
        if (std::regex_search(line, match, head) &&
            std::find(commands.begin(), commands.end(), match[1].str()) != commands.end()) {
            current = &entries[match[1]];
            *current = line;
        } else if (current) {
            *current += " " + line;
        }
    }
    return entries;
}

// What a command line of a document leaves out or gets wrong against the command's --help:
// every option (by one of its names) with the values it takes, a required one outside brackets,
// every positional argument (an optional one in brackets, a repeated one followed by "...").
// With `strict`, also every option it names that the command (or the tool) does not offer.
std::vector<std::string> entryFaults(const std::string& command, const std::string& entry,
                                     const Help& help, const Help& general, bool strict) {
    std::vector<std::string> faults;
    if (entry.empty())
        return {"no line for " + command};
    for (const HelpOption& option : help.options) {
        if (isHelp(option))
            continue;
        size_t at = std::string::npos;
        for (const std::string& name : option.names)
            at = std::min(at, standing(entry, name));
        if (at == std::string::npos) {
            faults.push_back(command + ": option " + option.names.back());
            continue;
        }
        if (option.required && at > 0 && entry[at - 1] == '[')
            faults.push_back(command + ": required option " + option.names.back() + " in brackets");
        if (!option.choices.empty() && option.choices.find('|') != std::string::npos &&
            entry.find(option.choices, at) == std::string::npos)
            faults.push_back(command + ": values of " + option.names.back() + " as " +
                             option.choices);
    }
    for (const HelpPositional& positional : help.positionals) {
        const std::string& name = positional.name;
        if (!names(entry, name))
            faults.push_back(command + ": argument " + name);
        else if (!positional.required && entry.find("[" + name) == std::string::npos)
            faults.push_back(command + ": optional argument " + name + " without brackets");
        else if (positional.many && entry.find(name + "...") == std::string::npos)
            faults.push_back(command + ": argument " + name + " without ...");
    }
    if (strict) {
        static const std::regex named(R"((?:^|[\s\[|(])(--?[A-Za-z][-A-Za-z0-9]*))");
        for (auto it = std::sregex_iterator(entry.begin(), entry.end(), named);
             it != std::sregex_iterator(); ++it) {
            std::string name = (*it)[1];
            bool known = false;
            for (const Help* offered : {&help, &general})
                for (const HelpOption& option : offered->options)
                    known = known || std::find(option.names.begin(), option.names.end(), name) !=
                                         option.names.end();
            if (!known)
                faults.push_back(command + ": names " + name + ", which it does not take");
        }
    }
    return faults;
}

struct Tool {
    std::vector<std::string> commands;
    Help general;
    std::map<std::string, Help> help;
};

Tool tool() {
    Tool what;
    std::string text = programOutput("--help");
    what.commands = commandsOf(text);
    what.general = helpOf(text);
    for (const std::string& command : what.commands)
        what.help[command] = helpOf(programOutput(command + " --help"));
    return what;
}

// Each command's line of the man page's SYNOPSIS, of the README's command table, of the Windows
// zip's README.txt and of the package description against the command's own --help.
TEST(Documents, CommandLinesMatchEachCommandsHelp) {
    Tool what = tool();
    ASSERT_GE(what.commands.size(), 8u);
    ASSERT_FALSE(what.help["compress"].options.empty());
    ASSERT_FALSE(what.help["info"].positionals.empty());
    auto textLines = [](const std::string& text, const std::string& from, const std::string& to) {
        std::vector<std::string> part;
        size_t begin = text.find(from), end = text.find(to, begin);
        std::istringstream in(begin == std::string::npos ? "" : text.substr(begin, end - begin));
        std::string line;
        while (std::getline(in, line))
            part.push_back(line);
        return part;
    };
    struct Table {
        const char* document;
        std::vector<std::string> lines;
        bool strict; // every option a line names is offered
    };
    std::string readme = fileText("README.md");
    std::vector<Table> tables = {
        {"docs/spindle.1 SYNOPSIS", manSynopsis(manLines(fileText("docs/spindle.1"))), true},
        {"README.md", textLines(readme, "```\nspindle info", "```\n\nThe man page"), false},
        {"tools/dist/README-windows.txt",
         textLines(fileText("tools/dist/README-windows.txt"), "  spindle info", "\n\n-f, -o"),
         false},
        {"tools/dist/control", textLines(fileText("tools/dist/control"), "  info ", "\n -f, -o"),
         false},
    };
    for (const Table& table : tables) {
        SCOPED_TRACE(table.document);
        ASSERT_FALSE(table.lines.empty());
        std::map<std::string, std::string> entries = entriesByCommand(table.lines, what.commands);
        std::vector<std::string> faults;
        for (const std::string& command : what.commands)
            for (const std::string& fault : entryFaults(
                     command, entries[command], what.help[command], what.general, table.strict))
                faults.push_back(fault);
        EXPECT_EQ(faults, std::vector<std::string>{});
    }
}

// The man page's OPTIONS: each command's options under a subsection that names the command
// ("Options of info, toc and hash"), the tool's own under "General options".
TEST(Documents, ManPageOptionsListEveryOptionOfEachCommand) {
    Tool what = tool();
    ASSERT_GE(what.commands.size(), 8u);
    std::vector<std::string> man = manLines(fileText("docs/spindle.1"));
    std::map<std::string, std::string> tags; // subsection title: its .TP tags
    std::string title;
    bool tag = false;
    for (const std::string& line : linesBetween(man, ".SH OPTIONS", ".SH")) {
        if (line.rfind(".SS ", 0) == 0)
            title = line.substr(4);
        else if (tag)
            tags[title] += line + "\n";
        tag = line == ".TP";
    }
    std::vector<std::string> missing;
    auto require = [&](const std::string& command, const Help& help, auto covers) {
        for (const HelpOption& option : help.options)
            for (const std::string& name : option.names) {
                bool found = false;
                for (const auto& [heading, text] : tags)
                    found = found || (covers(heading) && names(text, name));
                if (!found)
                    missing.push_back(command + " " + name);
            }
    };
    require("spindle", what.general,
            [](const std::string& heading) { return heading == "General options"; });
    for (const std::string& command : what.commands) {
        Help help = what.help[command];
        std::erase_if(help.options, isHelp);
        require(command, help, [&](const std::string& heading) {
            return heading.rfind("Options of ", 0) == 0 && names(heading, command);
        });
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
}

// The man page's list of storage forms and the keys its JSON section gives for "format" are the
// form table's keys, no more and no fewer.
TEST(Documents, ManPageListsExactlyTheFormKeys) {
    std::set<std::string> keys;
    for (const IsoForm& form : isoForms())
        keys.insert(form.key);
    std::vector<std::string> man = manLines(fileText("docs/spindle.1"));
    std::set<std::string> listed;
    std::vector<std::string> forms = linesBetween(man, ".SS Storage forms", ".S");
    for (size_t i = 0; i + 1 < forms.size(); ++i)
        if (forms[i] == ".TP")
            listed.insert(forms[i + 1]);
    EXPECT_EQ(listed, keys) << "the entries of Storage forms";
    std::string json;
    for (const std::string& line : linesBetween(man, ".SH JSON OUTPUT", ".SH"))
        json += line + " ";
    size_t at = json.find("is the storage form's key (");
    ASSERT_NE(at, std::string::npos);
    at = json.find('(', at) + 1;
    std::set<std::string> formats;
    std::istringstream list(json.substr(at, json.find(')', at) - at));
    std::string key;
    while (std::getline(list, key, ','))
        formats.insert(key.substr(key.find_first_not_of(' ')));
    EXPECT_EQ(formats, keys) << "the keys of format in JSON OUTPUT";
}

// Every JSON example of the man page (an .EX block that is one JSON object) parses and follows
// the schema; there is one of each command that writes JSON objects of its own shape.
TEST(Documents, ManPageJsonExamplesFollowTheSchema) {
    std::vector<std::string> man = manLines(fileText("docs/spindle.1"));
    std::vector<nlohmann::json> examples;
    std::string block;
    bool inside = false;
    for (const std::string& line : man) {
        if (line == ".EX") {
            inside = true;
            block.clear();
        } else if (line == ".EE") {
            inside = false;
            if (block.rfind("{", 0) == 0) {
                nlohmann::json value = nlohmann::json::parse(block, nullptr, false);
                EXPECT_FALSE(value.is_discarded()) << block;
                if (!value.is_discarded())
                    examples.push_back(value);
            }
        } else if (inside) {
            block += line + "\n";
        }
    }
    std::set<std::string> commands;
    std::string lines;
    for (const nlohmann::json& example : examples) {
        commands.insert(example.value("command", ""));
        lines += example.dump() + "\n";
    }
    EXPECT_EQ(commands, (std::set<std::string>{"info", "hash", "check"}));
    std::filesystem::path dir = scratchDir("docs-json-examples");
    writeFileBytes(dir / "examples.jsonl", std::vector<uint8_t>(lines.begin(), lines.end()));
    std::string source = SPINDLE_SOURCE_DIR;
    std::string faults =
        shellText("/usr/bin/python3 '" + source + "/tests/cli/validate_json.py' '" + source +
                  "/docs/spindle-json.schema.json' < '" + (dir / "examples.jsonl").string() +
                  "' 2>&1 || echo 'validation failed'");
    EXPECT_EQ(faults, "");
}

// Where each document first says what the tool reads, it names every storage form by the name
// info shows ("CHD", "cue sheet", "block dump"; a plural or a following word is fine).
TEST(Documents, DescriptionsNameEveryForm) {
    auto lower = [](std::string text) {
        for (char& c : text)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    auto part = [](const std::string& text, const std::string& from, const std::string& to) {
        size_t begin = text.find(from);
        return begin == std::string::npos ? std::string()
                                          : text.substr(begin, text.find(to, begin) - begin);
    };
    std::string man;
    for (const std::string& line : manLines(fileText("docs/spindle.1")))
        man += line + "\n";
    struct Description {
        const char* document;
        std::string text;
    };
    const Description descriptions[] = {
        {"docs/spindle.1 DESCRIPTION", part(man, ".SH DESCRIPTION", ".SS")},
        {"README.md", part(fileText("README.md"), "- **Spindle**", "- **Emptytray**")},
        {"tools/dist/README-windows.txt", part(fileText("tools/dist/README-windows.txt"),
                                               "  spindle.dll    CD/DVD", "emptytray.dll")},
        {"tools/dist/control", part(fileText("tools/dist/control"), "Description:", " .")},
    };
    for (const Description& description : descriptions) {
        std::string text = lower(description.text);
        // Lines joined and the spaces of a text column folded, so that a name may span a line.
        text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
        ASSERT_FALSE(text.empty()) << description.document;
        std::vector<std::string> missing;
        for (const IsoForm& form : isoForms()) {
            std::string name = lower(form.name);
            bool found = false;
            for (size_t at = text.find(name); at != std::string::npos && !found;
                 at = text.find(name, at + 1))
                found = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
            if (!found)
                missing.push_back(form.name);
        }
        EXPECT_EQ(missing, std::vector<std::string>{}) << description.document;
    }
}

// The fields of the storage-form row, as forms.h declares them: each statement of the struct's
// body, its name the one of a function pointer, `(*name)`, or the one before its initialiser.
std::set<std::string> formRowFields() {
    std::string header = fileText("spindle/image/forms.h");
    size_t begin = header.find("struct IsoForm {");
    size_t end = header.find("\n};", begin);
    std::string body = header.substr(begin + 16, end - begin - 16);
    body = std::regex_replace(body, std::regex("//[^\n]*"), "");
    std::set<std::string> fields;
    std::istringstream statements(body);
    std::string statement;
    std::smatch match;
    while (std::getline(statements, statement, ';')) {
        if (std::regex_search(statement, match, std::regex(R"(\(\*(\w+)\))")) ||
            std::regex_search(statement, match, std::regex(R"((\w+)\s*(=[^=]*)?$)")))
            fields.insert(match[1]);
    }
    return fields;
}

// docs/architecture.md tells the structure as the code has it: every file and folder it names
// exists, every row field it names (`.open`) is one of forms.h, it names every one of them, and
// every function of the library and the drive it names is declared in their headers. A rename
// or a move fails here until the page follows.
TEST(Documents, ArchitectureNamesWhatTheCodeHas) {
    std::string page = fileText("docs/architecture.md");
    ASSERT_FALSE(page.empty());
    std::string headers;
    for (const char* header : {"spindle/image/image.h", "spindle/image/forms.h",
                               "spindle/image/internal.h", "spindle/image/tracks.h",
                               "spindle/image/convert/convert.h", "spindle/image/convert/replace.h",
                               "spindle/image/convert/run.h", "spindle/drive/drive.h"})
        headers += fileText(header);
    std::set<std::string> fields = formRowFields();
    ASSERT_GT(fields.size(), 30u);
    std::set<std::string> named;
    std::regex quoted("`([^`\n]+)`");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), quoted);
         it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1];
        if (name.find(' ') != std::string::npos)
            continue;
        if (name.find('/') != std::string::npos) {
            EXPECT_TRUE(std::filesystem::exists(std::string(SPINDLE_SOURCE_DIR) + "/" + name))
                << name << " is named in docs/architecture.md but does not exist";
        } else if (std::regex_match(name, std::regex(R"(\.\w+)"))) {
            named.insert(name.substr(1));
            EXPECT_TRUE(fields.count(name.substr(1)))
                << name << " is named in docs/architecture.md but is no field of IsoForm";
        } else if (std::regex_match(name, std::regex(R"((iso|drive)[A-Z]\w*)"))) {
            EXPECT_TRUE(std::regex_search(headers, std::regex("\\b" + name + "\\s*[(<]")))
                << name << " is named in docs/architecture.md but declared in no header";
        }
    }
    for (const std::string& field : fields)
        EXPECT_TRUE(named.count(field)) << "docs/architecture.md names no ." << field;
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
