/*
 * Reads numbers with a unit, such as "10min" or "1GiB", for the split limit and for durations, and
 * prints numbers without trailing zeros. NumberAndUnit does the parsing for both readers; its unit
 * tells them whether they have a time or a size and how to scale it. DurationSeconds answers bad
 * text with null, while ParseSplit throws a UsageError and also checks the range.
 */
#include "split_option.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "errors.h"

namespace quelbrin_tool {

namespace {

// `factor` scales to seconds when `time` is set and to bytes otherwise.
struct Unit {
    const char* name;
    double factor;
    bool time;
};

constexpr Unit UNITS[] = {
    {"B", 1, false},           {"kB", 1e3, false},         {"KB", 1e3, false},
    {"KiB", 1024.0, false},    {"MB", 1e6, false},         {"MiB", 1048576.0, false},
    {"GB", 1e9, false},        {"GiB", 1073741824.0, false}, {"TB", 1e12, false},
    {"TiB", 1099511627776.0, false}, {"ms", 1e-3, true},   {"s", 1, true},
    {"min", 60, true},         {"h", 3600, true},
};

// "10ms" -> 10 and the unit it names; null when the text is no number and known unit.
const Unit* NumberAndUnit(const std::string& text, double& value) {
    std::size_t end = 0;
    // Only digits and points belong to the number. A sign leaves it empty, and an exponent falls
    // into the unit, so "1e3s" fails on the unknown unit "e3s".
    while (end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
        ++end;
    }
    const std::string number = text.substr(0, end);
    const std::string unit = text.substr(end);
    if (number.empty() || unit.empty()) {
        return nullptr;
    }
    std::istringstream in(number);
    // Keeps the point as the decimal sign whatever the program's global locale is.
    in.imbue(std::locale::classic());
    in >> value;
    // Anything left unread is refused, which catches a number like "1.2.3".
    if (in.fail() || in.peek() != std::char_traits<char>::eof() || !std::isfinite(value)) {
        return nullptr;
    }
    for (const Unit& u : UNITS) {
        if (unit == u.name) {
            return &u;
        }
    }
    return nullptr;
}

} // namespace

std::optional<double> DurationSeconds(const std::string& text) {
    double value = 0;
    const Unit* unit = NumberAndUnit(text, value);
    if (unit == nullptr || !unit->time) {
        return std::nullopt;
    }
    return value * unit->factor;
}

std::string PlainNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    std::string s = text;
    // Zeros are stripped only behind a point: 1.5 goes from "1.500000" to "1.5", and 10 from
    // "10.000000" to "10", keeping its own zero.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') {
            s.pop_back();
        }
        if (!s.empty() && s.back() == '.') {
            s.pop_back();
        }
    }
    return s;
}

SplitLimit ParseSplit(const std::string& text) {
    const std::string usage =
        "--split takes a size (4096B to 1PiB: B, kB, KiB, MB, MiB, GB, GiB, TB, TiB) or a "
        "duration (0.001s to 10000000s: ms, s, min, h), e.g. 1GiB or 10min, not '" +
        text + "'";
    double value = 0;
    const Unit* u = NumberAndUnit(text, value);
    if (u == nullptr) {
        throw UsageError(usage);
    }
    const double scaled = value * u->factor;
    SplitLimit limit;
    if (u->time) {
        // Written as a negated range, so a value that is not a number would be refused too.
        // "10min" becomes 600 seconds here.
        if (!(scaled >= SPLIT_SECONDS_MIN && scaled <= SPLIT_SECONDS_MAX)) {
            throw UsageError(usage);
        }
        limit.seconds = scaled;
    } else {
        // The range is checked as a double first, because converting one that does not fit
        // uint64_t is undefined. The conversion then drops any fraction: 4.0001KiB is 4096.1024
        // and becomes 4096 bytes.
        if (!(scaled >= static_cast<double>(SPLIT_BYTES_MIN) &&
              scaled <= static_cast<double>(SPLIT_BYTES_MAX))) {
            throw UsageError(usage);
        }
        limit.bytes = static_cast<uint64_t>(scaled);
    }
    return limit;
}

} // namespace quelbrin_tool
