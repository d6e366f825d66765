// spindle: convert and inspect disc images without the emulator, through the same image
// library as the plug-in.
#include "cli/tool.h"

#include "spindle/image/forms.h"
#include "spindle/image/image.h"
#include "spindle_version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {
// The forms a compression writes: every row with an encoder, by its key.
std::vector<std::string> writtenFormKeys() {
    // Gathers the keys -f accepts, in the order of isoForms(). addCompress checks -f against this
    // list, and runCompress relies on that when it looks the form up by key without a null test.
    std::vector<std::string> keys;
    for (const IsoForm& form : isoForms())
        if (form.encode)
            keys.push_back(form.key);
    return keys;
}

// The words as "A, B and C" (`last` between the last two).
std::string listed(const std::vector<std::string>& words, const char* last = " and ") {
    // An empty list gives an empty text and a single word stands alone. Three words a, b and c
    // with the default `last` give "a, b and c"; two give "a and b".
    std::string text;
    // The first word gets no separator, the last gets `last`, and those between get a comma. The
    // order of the tests matters: with one word, i is both first and last, and testing for the
    // last one first would give " and a".
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? last : ", ") + words[i];
    return text;
}

// The names of the forms whose row says `which`, as "A, B and C".
std::string formNames(bool (*which)(const IsoForm&)) {
    // `which` is a plain function pointer, so callers can pass only functions or lambdas that
    // capture nothing.
    std::vector<std::string> names;
    for (const IsoForm& form : isoForms())
        if (which(form))
            names.push_back(form.name);
    return listed(names);
}

// -f's help: each written form's key with its name.
std::string formatHelp() {
    // Filters by the same test as writtenFormKeys, so the help names just the keys the parser
    // accepts. Keep the two tests alike when one changes.
    std::vector<std::string> choices;
    for (const IsoForm& form : isoForms())
        if (form.encode)
            choices.push_back(std::string(form.key) + " (" + form.name + ")");
    return "Form: " + listed(choices, " or ");
}

// The highest level an encoder of the table takes, and --level's help naming those forms.
int highestLevel() {
    // Stays 0 when no encoder takes a level. The result is one bound for all forms together, so a
    // level that passes the parser may still be above maxLevel of the form -f picks.
    int highest = 0;
    for (const IsoForm& form : isoForms())
        if (form.encode && form.maxLevel > highest)
            highest = form.maxLevel;
    return highest;
}

// Unlike formatHelp this leaves out encoders whose maxLevel is 0, so the help does not offer
// --level for them.
std::string levelHelp() {
    std::vector<std::string> keys;
    for (const IsoForm& form : isoForms())
        if (form.encode && form.maxLevel > 0)
            keys.push_back(form.key);
    return "Compression level of " + listed(keys) + ", 1 to " + std::to_string(highestLevel()) +
           " (default: the highest)";
}

// --codecs: up to four distinct codec names, or `none` alone. An empty text when the list
// holds, else why not.
std::string codecListError(const std::string& text) {
    // Built once and also printed in the error below, so the order here is the order the user
    // reads.
    static const std::vector<std::string> known = {"zlib", "lzma", "huff", "flac", "zstd",
                                                   "cdzl", "cdlz", "cdfl", "cdzs"};
    // `none` counts only as the whole text. In "none,zlib" it reaches the loop as a name and is
    // refused as an unknown codec.
    if (text == "none")
        return {};
    std::vector<std::string> names;
    size_t start = 0;
    // The test is <= so that an empty last name is still looked at. For "zlib," start becomes 5,
    // equal to the size, and one more round finds the empty name and refuses it; with < the
    // trailing comma would pass. An empty text is refused in the same way.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        // The end of the text acts as a last comma. For "zlib,lzma" the second round takes comma
        // as 9, start becomes 10, and the loop ends.
        if (comma == std::string::npos)
            comma = text.size();
        std::string name = text.substr(start, comma - start);
        if (std::find(known.begin(), known.end(), name) == known.end())
            return "unknown codec \"" + name + "\": take up to four of " + listed(known, " or ") +
                   ", or none";
        // Runs before the name is stored; after push_back every name would find itself.
        if (std::find(names.begin(), names.end(), name) != names.end())
            return "codec " + name + " is named twice";
        names.push_back(name);
        start = comma + 1;
    }
    // The count is taken last, so a list that is too long and also holds an unknown or repeated
    // name is reported for the name.
    if (names.size() > ISO_MAX_CODECS)
        return "at most " + std::to_string(ISO_MAX_CODECS) + " codecs";
    // To a CLI11 validator an empty text means accepted; any other text is the error it shows.
    return {};
}

// Runs `command` on each image in turn, the next one also after a failure, until a stop is
// requested. The worst status of them.
template <typename Command>
int eachImage(const std::vector<std::string>& images, Command command) {
    // Statuses are compared as numbers, so a worse outcome has to have the larger value: one
    // failure (1) among successes (0) gives 1.
    int worst = EXIT_OK;
    for (const std::string& image : images) {
        // Looked at only between images; one that is running is not ended from here. Images
        // skipped this way leave the status as it was.
        if (toolStopRequested)
            break;
        int status = command(image);
        if (status > worst)
            worst = status;
    }
    return worst;
}

// An option that counts blocks: a whole number from 0 on, with a message that says so (the
// option's own range would print the largest number it takes).
CLI::Validator wholeBlocks() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // 4294967295 has ten digits. The limit on length keeps std::stoull from throwing for a
            // number too large for it; it also refuses a small number padded with zeros to eleven
            // digits.
            bool digits = !value.empty() && value.size() <= 10;
            // The digits are checked by hand because std::stoull would take leading blanks and a
            // sign, and would stop silently at the first letter: "12x" would count as 12.
            for (char c : value)
                digits = digits && c >= '0' && c <= '9';
            // `digits` has to be tested first, as std::stoull throws on a text without a number.
            // Ten digits can still be too many: 9999999999 gets this far and fails the comparison.
            if (digits && std::stoull(value) <= UINT32_MAX)
                return std::string();
            return "must be a whole number of blocks, from 0 to 4294967295";
        },
        "BLOCKS");
}

// --block-size: a power of two from 2048 to the largest CSO block.
std::string blockSizeError(std::string& value) {
    // Eight digits leave room for the largest block, the seven-digit 1048576 of the option's help,
    // and keep std::stoull within its range.
    bool digits = !value.empty() && value.size() <= 8;
    for (char c : value)
        digits = digits && c >= '0' && c <= '9';
    // A text that is no number becomes 0, which the lower bound below refuses, so one message
    // covers every bad value.
    unsigned long long bytes = digits ? std::stoull(value) : 0;
    // A power of two has a single bit set, and taking 1 away clears it: 4096 & 4095 is 0, while
    // 6144 & 6143 is 4096 and is refused. Zero would pass the bit test too; the lower bound keeps
    // it out.
    if (bytes >= 2048 && bytes <= ISO_CISO_LARGEST_BLOCK && (bytes & (bytes - 1)) == 0)
        return std::string();
    return "must be a power of two from 2048 to " + std::to_string(ISO_CISO_LARGEST_BLOCK);
}

// The first word that is no option, when it names no command: a message that says so and
// lists the commands. False when there is none such.
bool refuseUnknownCommand(CLI::App* app, int argc, char** argv) {
    // Starts at 1 to pass over the program's own name. Only the first word without a leading dash
    // decides, since every path after the `continue` returns before a second one is looked at.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (!word.empty() && word[0] == '-')
            continue;
        std::string names;
        // With an empty filter, CLI11 gives all subcommands that were added. The call without an
        // argument would give only those already parsed, and nothing is parsed yet.
        for (const CLI::App* command : app->get_subcommands({})) {
            // A known command returns at once; the names gathered so far matter only when no
            // command matches.
            if (command->get_name() == word)
                return false;
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
        toolNote("%s is not a command; the commands are %s (spindle --help)", word.c_str(),
                 names.c_str());
        return true;
    }
    // Options alone, or no words at all, are left to the parser, which shows the help or the
    // version or asks for a command.
    return false;
}

// hardware_concurrency may return 0 when the system cannot tell. At least one thread keeps the
// default inside the 1 to 256 that -j accepts.
unsigned defaultJobs() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}
// The values the subcommands' options fill, each command's own.
struct Commands {
    std::vector<std::string> infoImages;
    bool infoJson = false;
    CompressOptions compress;
    // Kept apart from `compress`, whose `source` names one image at a time; runCompress fills it
    // from this list. The decompress fields below work the same way.
    std::vector<std::string> compressSources;
    // The check on -f sees only what the user types, not this default, so the value has to be the
    // key of a form in the table.
    std::string format = "z2";
    DecompressOptions decompress;
    std::vector<std::string> decompressSources;
    VerifyOptions verify;
    ExtractOptions extract;
    ReadOptions read;
    std::string readOutput = "-";
    std::string tocImage;
    bool tocJson = false;
    HashOptions hash;
    CheckOptions check;
};

// Like every add function, returns the subcommand it made, which main later asks whether it was
// given on the command line.
CLI::App* addInfo(CLI::App& app, Commands& values) {
    CLI::App* info = app.add_subcommand("info", "Show how images are stored and what they hold");
    info->add_option("IMAGE", values.infoImages, "Image files")->required();
    info->add_flag("--json", values.infoJson, "One JSON object per image, one per line");
    return info;
}

// commandInfo goes through the images itself, and goes on after one that cannot be opened, so
// eachImage is not needed here.
int runInfo(Commands& values) {
    return commandInfo(values.infoImages, values.infoJson);
}

CLI::App* addCompress(CLI::App& app, Commands& values) {
    CompressOptions& compress = values.compress;
    // Set before the -j option is added: capture_default_str copies the value as it is at that
    // moment into the help text.
    compress.jobs = defaultJobs();
    CLI::App* compressCommand = app.add_subcommand(
        "compress",
        "Compress images into " + formNames([](const IsoForm& f) { return f.encode != nullptr; }));
    compressCommand->add_option("IMAGE", values.compressSources, "Source images, each in turn")
        ->required();
    // As a transform, IsMember also replaces the typed text by the matching key: "-f Z2" is stored
    // as "z2". The lookup in runCompress therefore gets the table's own spelling.
    compressCommand->add_option("-f,--format", values.format, formatHelp())
        ->transform(CLI::IsMember(writtenFormKeys(), CLI::ignore_case))
        ->capture_default_str();
    compressCommand->add_option("-o,--output", compress.output,
                                "Target image, or a folder (FOLDER/) for the default names "
                                "(default: IMAGE followed by the form's suffix)");
    compressCommand
        ->add_option("-j,--jobs", compress.jobs, "Encoding threads; 1 stores block by block")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    // No default is captured; the help says in words what happens without the option.
    compressCommand->add_option("--level", compress.level, levelHelp())
        ->check(CLI::Range(1, highestLevel()));
    compressCommand->add_flag("--force", compress.force,
                              "Replace an existing target and its table");
    compressCommand->add_flag("--measure", compress.measure,
                              "Report the bytes the image would take; the target is left as it is");
    compressCommand->add_flag("--drop-extra-bytes", compress.dropExtraBytes,
                              "Compress a plain image's blocks although no block holds some "
                              "bytes of its file (a header, bytes after the last whole block), "
                              "which are then lost");
    // Only the spelling of the list is checked here, and the text is kept as typed, commas
    // included. Whether the codecs suit the image is not known while parsing.
    compressCommand
        ->add_option("--codecs", compress.codecs,
                     "CHD: up to four codecs, comma-separated, of zlib, lzma, huff, flac, zstd, "
                     "cdzl, cdlz, cdfl, cdzs; or none (default: cdlz,cdzl,cdfl for a CD, "
                     "lzma,zlib,huff,flac for a DVD)")
        ->check(CLI::Validator(codecListError, "LIST"));
    // Only the bounds are checked here, since whether the unit is a frame or a sector depends on
    // the image. The defaults show the rule: 19584 is 8 frames of 2448 bytes, 4096 is 2 sectors of
    // 2048.
    compressCommand
        ->add_option("--hunk-size", compress.hunkBytes,
                     "CHD: bytes per hunk, a multiple of the 2448-byte frame (CD) or the "
                     "2048-byte sector (DVD), at most 524288 (default: 19584 for a CD, 4096 "
                     "for a DVD)")
        ->check(CLI::Range(1u, 524288u));
    // The help text spells out 1048576 while the check uses ISO_CISO_LARGEST_BLOCK, so a change of
    // the constant needs a change of this text.
    compressCommand
        ->add_option("--block-size", compress.blockBytes,
                     "CSO and ZSO: bytes per block, a power of two from 2048 to 1048576; "
                     "handheld players read only 2048 (default: 16384 for an image of 2 GiB or "
                     "more, else 2048)")
        ->check(CLI::Validator(blockSizeError, "BYTES"));
    // Unlike -f this check minds upper and lower case: "cd" is taken, "CD" is a usage error.
    compressCommand
        ->add_option("--media", compress.media,
                     "CHD of a 2048-byte image: cd or dvd (default: what the volume says)")
        ->check(CLI::IsMember({"cd", "dvd"}));
    // After the word compress, --parent is matched against the subcommand's own options first, so
    // it fills this single path and not the general list in main.
    compressCommand->add_option("--parent", compress.parent,
                                "CHD: write a child of this parent CHD, whose hunks the parent "
                                "holds are references to it");
    return compressCommand;
}

// With several images, -o can only name the folder that takes their targets.
bool severalTargets(const std::vector<std::string>& sources, const std::string& output) {
    // One source may have any target, an empty output means default names, and a folder has room
    // for several targets. Several sources with one file name are left, where each image would be
    // written to the same target.
    if (sources.size() <= 1 || output.empty() || outputIsFolder(output))
        return false;
    toolNote("-o names the target of one image, or a folder (FOLDER/) for several");
    return true;
}

// Called by main after parsing and before any image is opened, so a refused command line leaves
// the disk as it was.
bool refuseCompress(const Commands& values) {
    return severalTargets(values.compressSources, values.compress.output);
}

int runCompress(Commands& values) {
    // Used without a null test: the name is either one that the check on -f accepted or the
    // default in Commands.
    values.compress.flag = isoFormNamed(values.format.c_str())->flag;
    // One set of options serves all images, and only `source` is replaced for each.
    return eachImage(values.compressSources, [&](const std::string& source) {
        values.compress.source = source;
        return commandCompress(values.compress);
    });
}

CLI::App* addDecompress(CLI::App& app, Commands& values) {
    DecompressOptions& decompress = values.decompress;
    CLI::App* decompressCommand =
        app.add_subcommand("decompress", "Expand " + formNames([](const IsoForm& f) {
                                             // Asks for a suffix where compress asks for an
                                             // encoder, so a form that can be expanded but not
                                             // written can be named here too.
                                             return f.suffix != nullptr;
                                         }) + " images to plain ones");
    decompressCommand
        ->add_option("IMAGE", values.decompressSources, "Compressed images, each in turn")
        ->required();
    decompressCommand->add_option("-o,--output", decompress.output,
                                  "Target image, or a folder (FOLDER/) for the default names; - "
                                  "for standard output (default: IMAGE without its suffix)");
    // Has to come before the -j option below, whose help captures the value.
    decompress.jobs = defaultJobs();
    decompressCommand->add_option("-j,--jobs", decompress.jobs, "Decoding threads")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    decompressCommand->add_flag("--force", decompress.force, "Replace an existing target");
    decompressCommand->add_flag("--one-file", decompress.oneFile,
                                "A disc of tracks as one .bin of every track and its sheet");
    return decompressCommand;
}

bool refuseDecompress(const Commands& values) {
    return severalTargets(values.decompressSources, values.decompress.output);
}

int runDecompress(Commands& values) {
    return eachImage(values.decompressSources, [&](const std::string& source) {
        values.decompress.source = source;
        return commandDecompress(values.decompress);
    });
}

CLI::App* addVerify(CLI::App& app, Commands& values) {
    VerifyOptions& verifyOptions = values.verify;
    verifyOptions.jobs = defaultJobs();
    CLI::App* verify = app.add_subcommand(
        "verify", "Compare the stored bytes of every block of two images, or check that every "
                  "block of one image reads and decodes");
    verify->add_option("A", verifyOptions.first, "First image")->required();
    // Not required: without it `second` keeps its initial value and the command checks A alone.
    verify->add_option("B", verifyOptions.second, "Second image; none: check A alone");
    verify->add_option("-j,--jobs", verifyOptions.jobs, "Decoding threads")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    verify->add_flag("--common-bytes", verifyOptions.commonBytes,
                     "Images of other block sizes: compare only the bytes of each sector both "
                     "store (the user data of a 2048-byte image against a raw one)");
    return verify;
}

int runVerify(Commands& values) {
    return commandVerify(values.verify);
}

CLI::App* addExtract(CLI::App& app, Commands& values) {
    ExtractOptions& extract = values.extract;
    CLI::App* extractCommand =
        app.add_subcommand("extract", "Write blocks of an image out as a plain file");
    extractCommand->add_option("IMAGE", extract.source, "Source image")->required();
    extractCommand->add_option("-o,--output", extract.output, "Target file; - for standard output")
        ->required();
    // wholeBlocks takes 0 as well, the number of an image's first block.
    extractCommand->add_option("--first", extract.first, "First block")
        ->check(wholeBlocks())
        ->capture_default_str();
    // Zero passes this check, unlike the --count of read, which starts at 1.
    extractCommand->add_option("--count", extract.count, "Number of blocks (default: to the end)")
        ->check(wholeBlocks());
    extractCommand->add_flag("--stored", extract.stored,
                             "Write each block's stored bytes, not its 2048 bytes of user data");
    extractCommand->add_flag("--force", extract.force, "Replace an existing target");
    return extractCommand;
}

int runExtract(Commands& values) {
    return commandExtract(values.extract);
}

CLI::App* addRead(CLI::App& app, Commands& values) {
    ReadOptions& read = values.read;
    CLI::App* readCommand = app.add_subcommand(
        "read", "Write blocks to standard output as the drive serves them to the emulator");
    readCommand->add_option("IMAGE", read.image, "Image file")->required();
    // No range is set, as negative numbers have a meaning here and the parser does not know how
    // many blocks the image has.
    readCommand
        ->add_option("LSN", read.lsn,
                     "First block; a negative one counts from the end, as the "
                     "drive takes it")
        ->required();
    readCommand->add_option("--count", read.count, "Number of blocks")
        ->check(CLI::Range(1u, UINT32_MAX))
        ->capture_default_str();
    // Any value but - is a usage error, so the command has no target to be told about and runRead
    // passes on only `read`.
    readCommand
        ->add_option("-o,--output", values.readOutput,
                     "- (the default): standard output; redirect it to write a file")
        ->check(CLI::IsMember({"-"}));
    readCommand->add_flag("--raw", read.raw,
                          "The raw sector (2352 bytes, 2448 for such images) with the header "
                          "the drive synthesizes, not the 2048 bytes of user data");
    return readCommand;
}

int runRead(Commands& values) {
    return commandRead(values.read);
}

CLI::App* addToc(CLI::App& app, Commands& values) {
    CLI::App* tocCommand =
        app.add_subcommand("toc", "Show the disc type, tracks and table of contents the drive "
                                  "reports for an image");
    // Bound to a single string, so the command takes one image, where info and hash take a list.
    tocCommand->add_option("IMAGE", values.tocImage, "Image file")->required();
    tocCommand->add_flag("--json", values.tocJson, "As one JSON object on one line");
    return tocCommand;
}

int runToc(Commands& values) {
    return commandToc(values.tocImage, values.tocJson);
}

CLI::App* addHash(CLI::App& app, Commands& values) {
    HashOptions& hash = values.hash;
    CLI::App* hashCommand = app.add_subcommand(
        "hash", "CRC32, MD5 and SHA-1 of images as their plain images, and their datafile entry");
    // The list lies in HashOptions itself and goes to commandHash as a whole, not image by image
    // through eachImage.
    hashCommand->add_option("IMAGE", hash.images, "Image files")->required();
    hashCommand->add_flag("--json", hash.json, "One JSON object per image, one per line");
    hash.jobs = defaultJobs();
    hashCommand->add_option("-j,--jobs", hash.jobs, "Decoding threads")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    hashCommand->add_option("--dat", hash.dat,
                            "Logiqx XML datafile: name the game and rom each image matches");
    return hashCommand;
}

int runHash(Commands& values) {
    return commandHash(values.hash);
}

CLI::App* addCheck(CLI::App& app, Commands& values) {
    CheckOptions& check = values.check;
    check.jobs = defaultJobs();
    CLI::App* checkCommand = app.add_subcommand(
        "check", "Audit images against a datafile: which games are present, missing or wrong");
    checkCommand->add_option("--dat", check.dat, "Logiqx XML datafile")->required();
    // Not required, so the list may arrive empty; the command then stands for the current folder,
    // as the help says.
    checkCommand->add_option("PATH", check.paths,
                             "Images, or folders searched with theirs (default: the current "
                             "folder)");
    // Here the number counts images worked on side by side, not the decoding threads of a single
    // image as in hash and verify.
    checkCommand->add_option("-j,--jobs", check.jobs, "Images hashed at once")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    checkCommand->add_flag("--json", check.json, "One JSON object per line: files, games, summary");
    return checkCommand;
}

int runCheck(Commands& values) {
    return commandCheck(values.check);
}

// The subcommands in the order --help lists them: how each adds its options, what refuses a
// parsed command line before anything runs (a usage error; none: nothing), and how it runs.
struct Subcommand {
    CLI::App* (*add)(CLI::App& app, Commands& values);
    // Returns true to refuse, after telling the user why. May be null, so main tests it before the
    // call.
    bool (*refuse)(const Commands& values);
    // Takes the values without const because compress and decompress write each source into their
    // options as they go.
    int (*run)(Commands& values);
};
// main pairs each row with the subcommand it made by position, so a new command needs only a row
// here and its functions.
constexpr Subcommand subcommands[] = {
    {addInfo, nullptr, runInfo},
    {addCompress, refuseCompress, runCompress},
    {addDecompress, refuseDecompress, runDecompress},
    {addVerify, nullptr, runVerify},
    {addExtract, nullptr, runExtract},
    {addRead, nullptr, runRead},
    {addToc, nullptr, runToc},
    {addHash, nullptr, runHash},
    {addCheck, nullptr, runCheck},
};
constexpr size_t SUBCOMMANDS = std::size(subcommands);
} // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Convert and inspect disc images: " + formNames([](const IsoForm&) { return true; }) + "."};
    app.name("spindle");
    // Exactly one command per run, which the loop that runs it at the end of main counts on.
    app.require_subcommand(1);
    app.fallthrough(); // --verbose also after the command's own arguments
    app.footer("Exit status: 0 success, 1 failure (or images that differ), 2 usage error.\n"
               "The library's own lines are held back and shown under an error they explain.\n"
               "Standard output carries only the commands' results.");
    app.set_version_flag("--version", "spindle " SPINDLE_VERSION);
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose,
                 "Show the image library's own lines on standard error as they come");
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet,
                 "No progress line and no result line of a conversion; errors still show");

    // --parent, a general option of every command that reads images: where a child CHD's
    // parent lies when it is not beside the child. compress has a --parent of its own, the
    // parent of the child it writes.
    std::vector<std::string> parents;
    // allow_extra_args(false) makes each --parent take one word. An option bound to a vector would
    // otherwise go on and take the words after it, such as the images, as further parents.
    app.add_option("--parent", parents,
                   "CHD: a parent CHD to read a child CHD against when its parent is not in "
                   "its folder; may be given more than once (of compress: the parent of the "
                   "child it writes)")
        ->allow_extra_args(false);

    // The options hold references to these fields and write to them during parse, so the object
    // has to stay in place until the command has run.
    Commands values;
    CLI::App* added[SUBCOMMANDS] = {};
    for (size_t i = 0; i < SUBCOMMANDS; ++i)
        added[i] = subcommands[i].add(app, values);

    // Needs the subcommands already added, whose names it compares, and has to come before parse,
    // which would report an unknown word in its own way.
    if (refuseUnknownCommand(&app, argc, argv))
        return EXIT_USAGE;
    // CLI11 reports usage errors by throwing; they end here, as exit status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // app.exit prints the help, the version or the error. Help and version also arrive as
        // exceptions but give 0; every other code of CLI11 becomes the one usage status.
        int status = app.exit(error);
        return status == 0 ? EXIT_OK : EXIT_USAGE;
    }
    // A CLI::App counts as true once its command was found on the command line. Returning here is
    // possible without closing anything, as toolOutputBegin has not been called yet.
    for (size_t i = 0; i < SUBCOMMANDS; ++i)
        if (*added[i] && subcommands[i].refuse && subcommands[i].refuse(values))
            return EXIT_USAGE;

    // The options have their values only after parse, so settings that depend on them start here.
    toolSetQuiet(quiet);
    // The tool's reads share their files with other readers (another run of the tool), while
    // what it creates or replaces is held exclusively.
    isoSetSharedReads(true);
    // Holds pointers into the strings of `parents`, which must not change or go away while they
    // are in use; the vector lives until main returns.
    std::vector<const char*> parentPaths;
    for (const std::string& parent : parents)
        parentPaths.push_back(parent.c_str());
    // Comes before any command runs, so the list is in place when the first image is opened.
    isoSetChdParents(parentPaths.data(), int(parentPaths.size()));
    toolOutputBegin(verbose);
    toolInstallStopHandlers();
    int status = EXIT_USAGE;
    // Just one entry is true, so `status` is set once. The usage status it starts with would stand
    // only if no command had run.
    for (size_t i = 0; i < SUBCOMMANDS; ++i)
        if (*added[i])
            status = subcommands[i].run(values);
    toolOutputEnd();
    // The exit status is what toolOutputClose returns, not `status` itself, so closing the output
    // has the last word on the result.
    return toolOutputClose(status);
}
