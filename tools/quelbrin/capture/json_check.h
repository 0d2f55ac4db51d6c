// Reading a JSON document given by the user (a recording plan, a calibration) strictly: a
// key given twice (the last would win), a NUL inside a text or key (a name would end
// there) and a number too large for a double are refused before the document is used,
// each refusal naming where in the document it is.
#ifndef QUELBRIN_TOOL_JSON_CHECK_H
#define QUELBRIN_TOOL_JSON_CHECK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelbrin_tool {

// One level of the document the reader is in: an object (its current key) or an array
// (how many values it has seen so far).
struct JsonPlace {
    bool array = false;
    std::size_t items = 0;
    std::string key;
};

// Names the place of a refusal for its message ("plan.json, entry 2 of \"modules\"").
using JsonWhere = std::function<std::string(const std::vector<JsonPlace>& places)>;

// Parses `text`; ToolError (EXIT_USAGE) "WHERE: what is wrong" on any fault.
nlohmann::json ParseStrictJson(const std::string& text, const JsonWhere& where);

// Reads a regular file of at most `maxBytes` whole; ToolError (EXIT_USAGE) "OPTION PATH: ..."
// when it is missing, too large or unreadable.
std::string ReadSmallFile(const std::string& path, uint64_t maxBytes, const std::string& option);

} // namespace quelbrin_tool

#endif
