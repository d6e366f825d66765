// The tool's output for scripts and for people: JSON Lines by one schema
// (docs/spindle-json.schema.json), and names made safe to print as text.
#pragma once

#include "cli/tool.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isUtf8(std::string_view text);

// Sets `key` to `path` and, when the path is not UTF-8, `key` + "_bytes" to the path's bytes
// with each byte as the character of the same number (U+0000 to U+00FF), so that paths that
// differ only in bytes that are not UTF-8 still differ. `key` itself then shows U+FFFD for
// those bytes.
void jsonPutPath(Json& item, const char* key, const std::string& path);

// {"command": command, "path": path, "error": {"code": code, "message": message}}.
Json jsonError(const char* command, const std::string& path, const ToolFailure& failure);

// Writes `value` as one line of the tool's output: compact JSON, then a line end. Bytes of
// strings that are not UTF-8 show as U+FFFD; paths carry their bytes beside (jsonPutPath).
void toolPrintJson(const Json& value);

// `text` with control characters (and DEL) shown as \xNN, so that a name from a file cannot move
// the cursor or end a line of the tool's text output.
std::string textSafe(std::string_view text);

// Lower-case hexadecimal digits of `size` bytes.
std::string hexText(const uint8_t* bytes, size_t size, const char* between = "");
// A CRC32 as eight lower-case hex digits.
std::string crcText(uint32_t crc);
