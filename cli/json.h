// The tool's JSON output: nlohmann's ordered objects, so keys keep the order a reader expects.
#pragma once

#include "cli/tool.h"

#include <nlohmann/json.hpp>

#include <cstdio>

using Json = nlohmann::ordered_json;

// Writes `value` to the tool's output, indented, followed by a line end. Bytes of names that
// are not UTF-8 are replaced rather than refused.
inline void toolPrintJson(const Json& value) {
    std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fprintf(toolOut(), "%s\n", text.c_str());
}
