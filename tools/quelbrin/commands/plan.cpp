/*
 * Turns a JSON recording plan, or a comma-separated list of module IDs, into checked values, and
 * throws at the first thing it refuses. ReadPlan loads the file with a size limit and hands the
 * text to ParsePlan, which checks the outer object and passes each entry to ParseModule. A place
 * string travels down with each value, so that an error names the origin and the entry it came
 * from. Both parsers keep the order given and refuse a repeated ID.
 */
#include "plan.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "errors.h"
#include "json_check.h"
#include "session.h"
#include "settings.h"

namespace quelbrin_tool {

namespace {

using Json = nlohmann::json;

constexpr const char* MODULE_KEYS =
    "id, clock, threshold, input_type, channels, option, count, count2, rate";

// Being noreturn, it lets the checks below go straight on to use a value once its test has passed.
[[noreturn]] void Refuse(const std::string& where, const std::string& what) {
    throw UsageError(where + ": " + what);
}

// Both bounds are inclusive. With 1 to 2 for "channels", a 3 is refused with the range in the
// message, and 2.0 is refused earlier because JSON reads it as a floating-point number.
int64_t WholeNumber(const Json& value, const std::string& where, const char* key,
                    int64_t low, int64_t high) {
    if (!value.is_number_integer()) {
        Refuse(where, std::string("\"") + key + "\" must be a whole number");
    }
    // The JSON library keeps non-negative integers as unsigned 64-bit. One above INT64_MAX is held
    // at INT64_MAX, as a plain cast could turn it negative and the message would then rest on a
    // wrong value.
    const auto n = value.is_number_unsigned()
                       ? (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                              ? INT64_MAX
                              : static_cast<int64_t>(value.get<uint64_t>()))
                       : value.get<int64_t>();
    if (n < low || n > high) {
        Refuse(where, std::string("\"") + key + "\" must be " + std::to_string(low) + " to " +
                          std::to_string(high));
    }
    return n;
}

// A bare number is refused, not converted. Without the test, get would throw the JSON library's
// own type error, which names neither the key nor the entry.
std::string Text(const Json& value, const std::string& where, const char* key) {
    if (!value.is_string()) {
        Refuse(where, std::string("\"") + key + "\" must be text, as on the command line");
    }
    return value.get<std::string>();
}

PlannedModule ParseModule(const Json& entry, const std::string& where) {
    if (!entry.is_object()) {
        Refuse(where, "each module is an object with at least \"id\"");
    }
    if (!entry.contains("id")) {
        Refuse(where, "\"id\" is missing");
    }
    PlannedModule m;
    // A key left out keeps the field's initial value, so later code can tell it from one that was
    // given.
    for (const auto& [key, value] : entry.items()) {
        if (key == "id") {
            m.id = static_cast<int>(WholeNumber(value, where, "id", 0, MODULE_IDS - 1));
        } else if (key == "clock") {
            m.settings.clock = Text(value, where, "clock");
        } else if (key == "threshold") {
            m.settings.threshold = Text(value, where, "threshold");
        } else if (key == "input_type") {
            m.settings.inputTypes = Text(value, where, "input_type");
        } else if (key == "channels") {
            m.channels = static_cast<int>(WholeNumber(value, where, "channels", 1, 2));
        } else if (key == "option") {
            m.option = static_cast<int>(WholeNumber(value, where, "option", 0, OPTION_MAX));
        } else if (key == "count") {
            m.count = WholeNumber(value, where, "count", 1, COUNT_MAX);
        } else if (key == "count2") {
            m.count2 = WholeNumber(value, where, "count2", 0, COUNT_MAX);
        } else if (key == "rate") {
            // The type test must come first, since get<double> throws on text. NaN compares false
            // with both bounds, so the range tests alone would let it through.
            if (!value.is_number() || !std::isfinite(value.get<double>()) ||
                value.get<double>() < 1e-3 || value.get<double>() > 1e9) {
                Refuse(where, "\"rate\" must be a number of samples per second, 0.001 to "
                              "1000000000");
            }
            m.rate = value.get<double>();
        } else {
            Refuse(where, "unknown key \"" + key + "\"; a module takes " + MODULE_KEYS);
        }
    }
    if (m.count && m.count2) {
        Refuse(where, "\"count\" and \"count2\" exclude each other");
    }
    // The settings are bounded now, each named, rather than at the start.
    const auto check = [&where](const char* key, const SettingsText& only) {
        // ParseSettings sees one setting at a time, so whatever it throws can be pinned to that
        // key. Its result is dropped, as the plan keeps the text itself.
        try {
            ParseSettings(only);
        } catch (const ToolError& e) {
            Refuse(where, std::string("\"") + key + "\": " + e.what());
        }
    };
    check("clock", SettingsText{m.settings.clock, std::nullopt, std::nullopt});
    check("threshold", SettingsText{std::nullopt, m.settings.threshold, std::nullopt});
    check("input_type", SettingsText{std::nullopt, std::nullopt, m.settings.inputTypes});
    return m;
}

// Inside the plan's "modules" array: the entry the reader is in, as ParsePlan names it.
std::string PlanPlace(const std::string& origin, const std::vector<JsonPlace>& places) {
    // Say two entries are complete. At the third entry itself there are two levels and items is 2,
    // giving 2 + 1 = 3; inside it there is a third level and items is already 3. Both match the
    // count from 1 in ParsePlan.
    if (places.size() >= 2 && !places[0].array && places[0].key == "modules" &&
        places[1].array) {
        // Within an entry it is counted already; an entry that is itself the value being
        // read is the next one.
        const std::size_t entry = places[1].items + (places.size() == 2 ? 1 : 0);
        return origin + ", entry " + std::to_string(entry) + " of \"modules\"";
    }
    return origin;
}

} // namespace

std::vector<PlannedModule> ParsePlan(const std::string& text, const std::string& origin) {
    const Json plan = ParseStrictJson(
        text, [&origin](const std::vector<JsonPlace>& places) { return PlanPlace(origin, places); });
    // This has to precede the lookup of "modules" below, because operator[] on a const object must
    // not be given a missing key.
    if (!plan.is_object() || !plan.contains("modules")) {
        Refuse(origin, "a plan is an object with a \"modules\" array");
    }
    for (const auto& item : plan.items()) {
        if (item.key() != "modules") {
            Refuse(origin, "unknown key \"" + item.key() + "\"; a plan holds \"modules\" only");
        }
    }
    const Json& list = plan["modules"];
    // IDs may not repeat, so a list longer than the number of IDs could never be valid.
    if (!list.is_array() || list.empty() || list.size() > MODULE_IDS) {
        Refuse(origin, "\"modules\" must list 1 to 16 modules");
    }
    std::vector<PlannedModule> modules;
    std::set<int> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string where = origin + ", entry " + std::to_string(i + 1) + " of \"modules\"";
        auto m = ParseModule(list[i], where);
        // insert reports false in second when the ID is already there, so the error names the
        // later of the two entries.
        if (!seen.insert(m.id).second) {
            Refuse(where, "module " + std::to_string(m.id) + " is listed twice");
        }
        modules.push_back(std::move(m));
    }
    return modules;
}

std::vector<PlannedModule> ReadPlan(const std::string& path) {
    return ParsePlan(ReadSmallFile(path, PLAN_MAX_BYTES, "--plan"), path);
}

// For "0,3,5" the parts start at 0, 2 and 4, and the last one, with no comma after it, ends the
// loop.
std::vector<int> ParseIdList(const std::string& text) {
    std::vector<int> ids;
    std::set<int> seen;
    std::size_t at = 0;
    while (true) {
        const auto comma = text.find(',', at);
        // With no comma left, npos as the length takes the rest of the text. After a trailing
        // comma, at equals the text's size, which substr allows, and the part is empty.
        const std::string part = text.substr(at, comma == std::string::npos ? comma : comma - at);
        const auto n = ParseInteger(part);
        // The range is tested before the casts to int below, so a huge number cannot wrap into a
        // valid ID.
        if (!n || *n < 0 || *n >= MODULE_IDS) {
            throw UsageError("--id " + text + ": '" + part +
                             "' is no module ID; IDs are 0 to 15, as in --id 0,3,5");
        }
        if (!seen.insert(static_cast<int>(*n)).second) {
            throw UsageError("--id " + text + ": module " + part + " is named twice");
        }
        ids.push_back(static_cast<int>(*n));
        if (comma == std::string::npos) {
            return ids;
        }
        at = comma + 1;
    }
}

} // namespace quelbrin_tool
