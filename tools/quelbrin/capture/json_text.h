// The tool's JSON output (metadata, summaries, --json answers) as nlohmann-json builds it,
// keys in the order they are added, on one line. Numbers keep the tool's long-standing form:
// ten significant digits, whole values without a fraction ("100000", not "100000.0").
#ifndef QUELBRIN_TOOL_JSON_TEXT_H
#define QUELBRIN_TOOL_JSON_TEXT_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quelbrin_tool {

using Json = nlohmann::ordered_json;

// Finite values to ten significant digits, others as null.
inline Json JsonNumber(double value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    const double rounded = std::strtod(text, nullptr);
    if (rounded == std::trunc(rounded) && std::fabs(rounded) < 9.0e15) {
        return static_cast<long long>(rounded);
    }
    return rounded;
}

inline Json JsonNumber(const std::optional<double>& value) {
    return value ? JsonNumber(*value) : Json(nullptr);
}

template <typename T>
Json JsonOptional(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// One line; bytes that are not UTF-8 (a path in the host's encoding) become U+FFFD.
inline std::string JsonText(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace quelbrin_tool

#endif
