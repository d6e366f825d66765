// The tool's JSON Lines and its text-safe names.
#include "cli/json.h"

bool isUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        size_t more;
        // `least` is the smallest code point that needs a sequence of this length. It catches
        // overlong forms: C0 80 has the right bit pattern but gives point 0, below 0x80, and is
        // refused.
        uint32_t point, least;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            more = 1, point = byte & 0x1F, least = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            more = 2, point = byte & 0x0F, least = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            more = 3, point = byte & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // The lead byte counts too, so at least more + 1 bytes must be left. A text ending in E2
        // 82 has 2 left with `more` at 2 and is refused before the loop could read past the end.
        if (text.size() - i <= more)
            return false;
        for (size_t k = 1; k <= more; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = point << 6 | (next & 0x3F);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

void jsonPutPath(Json& item, const char* key, const std::string& path) {
    item[key] = path;
    if (isUtf8(path))
        return;
    std::string bytes;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            bytes += c;
        } else {
            // Two-byte UTF-8 of the byte's own number: E9 becomes C3 (C0 | 3) and A9 (80 | 29),
            // which is U+00E9.
            bytes += char(0xC0 | byte >> 6);
            bytes += char(0x80 | (byte & 0x3F));
        }
    }
    item[std::string(key) + "_bytes"] = bytes;
}

Json jsonError(const char* command, const std::string& path, const ToolFailure& failure) {
    Json item;
    item["command"] = command;
    jsonPutPath(item, "path", path);
    item["error"] = {{"code", failure.code}, {"message", failure.message}};
    return item;
}

void toolPrintJson(const Json& value) {
    // The library's default handler throws on a string that is not UTF-8, and jsonPutPath stores
    // such paths under `key` unchanged.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(toolOut(), "%s\n", text.c_str());
}

std::string textSafe(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string safe;
    safe.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable. A line feed becomes
        // \x0a.
        if (byte < 0x20 || byte == 0x7F) {
            safe += "\\x";
            safe += digits[byte >> 4];
            safe += digits[byte & 15];
        } else {
            safe += c;
        }
    }
    return safe;
}

std::string hexText(const uint8_t* bytes, size_t size, const char* between) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i > 0)
            text += between;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string crcText(uint32_t crc) {
    // Eight digits and the terminating zero.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(crc));
    return text;
}
