// hash: CRC32, MD5 and SHA-1 of each image as the plain image a decompression writes (the
// stored bytes of every block, in block order), and the entry of a datafile that matches.
//
// The sums are taken in cli/digest.cpp.
#include "cli/digest.h"
#include "cli/json.h"
#include "cli/tool.h"

#include "spindle/iso/image.h"

#include <pugixml.hpp>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {
std::string hexOf(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string crcText(uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

// One <rom> of a datafile, with the <game> it belongs to.
struct DatRom {
    std::string game, rom;
    std::optional<uint64_t> size;
    std::string crc, md5, sha1; // lower case; empty when the entry gives none
};

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads a Logiqx XML datafile: <datafile>, its <game> (or <machine>) elements and their <rom>
// elements. False, with the reason shown, when it cannot be read or is not such a file.
bool loadDat(const std::string& path, std::vector<DatRom>* roms) {
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_file(path.c_str());
    if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error) {
        toolNote("cannot read the datafile %s", path.c_str());
        return false;
    }
    if (!parsed) {
        toolNote("%s is not well-formed XML: %s at byte %lld", path.c_str(), parsed.description(),
                 (long long)parsed.offset);
        return false;
    }
    pugi::xml_node root = document.child("datafile");
    if (!root) {
        toolNote("%s is not a datafile: it has no <datafile> element", path.c_str());
        return false;
    }
    for (pugi::xml_node game : root.children()) {
        if (std::strcmp(game.name(), "game") != 0 && std::strcmp(game.name(), "machine") != 0)
            continue;
        for (pugi::xml_node rom : game.children("rom")) {
            DatRom entry;
            entry.game = game.attribute("name").value();
            entry.rom = rom.attribute("name").value();
            const char* size = rom.attribute("size").value();
            char* end = nullptr;
            unsigned long long value = std::strtoull(size, &end, 10);
            if (*size && end && *end == '\0')
                entry.size = value;
            else if (*size)
                continue; // a size that is no number matches no image
            entry.crc = lowerCase(rom.attribute("crc").value());
            entry.md5 = lowerCase(rom.attribute("md5").value());
            entry.sha1 = lowerCase(rom.attribute("sha1").value());
            roms->push_back(entry);
        }
    }
    return true;
}

// The first entry whose size (when given) and every digest it gives are the image's; an entry
// without any digest matches nothing.
const DatRom* matchOf(const std::vector<DatRom>& roms, const Sums& sums) {
    std::string crc = crcText(sums.crc), md5 = hexOf(sums.md5, 16), sha1 = hexOf(sums.sha1, 20);
    for (const DatRom& rom : roms) {
        if (rom.crc.empty() && rom.md5.empty() && rom.sha1.empty())
            continue;
        if (rom.size && *rom.size != sums.size)
            continue;
        if ((!rom.crc.empty() && rom.crc != crc) || (!rom.md5.empty() && rom.md5 != md5) ||
            (!rom.sha1.empty() && rom.sha1 != sha1))
            continue;
        return &rom;
    }
    return nullptr;
}
} // namespace

int commandHash(const HashOptions& options) {
    std::vector<DatRom> roms;
    bool withDat = !options.dat.empty();
    if (withDat && !loadDat(options.dat, &roms))
        return EXIT_FAILED;
    int status = EXIT_OK;
    Json all = Json::array();
    for (size_t i = 0; i < options.images.size(); ++i) {
        const std::string& name = options.images[i];
        IsoImage* image = openImage(name);
        Sums sums;
        bool hashed = image && hashImage(image, name, options.jobs, &sums);
        uint32_t blocks = image ? image->blocks : 0, blocksize = image ? image->blocksize : 0;
        if (image)
            isoRelease(image);
        if (!hashed) {
            status = EXIT_FAILED;
            if (options.json)
                all.push_back({{"path", name}, {"error", "cannot hash"}});
            continue;
        }
        const DatRom* match = withDat ? matchOf(roms, sums) : nullptr;
        if (withDat && !match)
            status = EXIT_FAILED;
        if (options.json) {
            Json item = {{"path", name},
                         {"size", sums.size},
                         {"blocks", blocks},
                         {"blocksize", blocksize},
                         {"crc32", crcText(sums.crc)},
                         {"md5", hexOf(sums.md5, 16)},
                         {"sha1", hexOf(sums.sha1, 20)}};
            if (withDat)
                item["dat"] = match ? Json{{"game", match->game}, {"rom", match->rom}} : Json();
            all.push_back(item);
            continue;
        }
        std::FILE* out = toolOut();
        if (i > 0)
            std::fputc('\n', out);
        std::fprintf(out, "%s\n", name.c_str());
        std::fprintf(out, "  size:  %llu bytes, %u blocks of %u\n", (unsigned long long)sums.size,
                     blocks, blocksize);
        std::fprintf(out, "  crc32: %s\n", crcText(sums.crc).c_str());
        std::fprintf(out, "  md5:   %s\n", hexOf(sums.md5, 16).c_str());
        std::fprintf(out, "  sha1:  %s\n", hexOf(sums.sha1, 20).c_str());
        if (match)
            std::fprintf(out, "  dat:   game \"%s\", rom \"%s\"\n", match->game.c_str(),
                         match->rom.c_str());
        else if (withDat)
            std::fprintf(out, "  dat:   no entry of %s matches\n", options.dat.c_str());
    }
    if (options.json)
        toolPrintJson(all.size() == 1 ? all[0] : all);
    return status;
}
