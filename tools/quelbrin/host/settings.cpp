/*
 * Turns the colon-separated settings text of the command line into bounded values. The clock,
 * threshold and input type parsers split their text with SplitFields, check the number of fields
 * and pass each one through FieldInRange, which relies on ParseInteger and throws a usage error
 * for a malformed or out-of-range number. ParseSettings runs the parsers of the settings that were
 * given. The range check comes before each narrowing cast, so the casts lose nothing.
 */
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "errors.h"

namespace quelbrin_tool {

namespace {

// Empty fields are kept: "3:" gives "3" and "", and an empty text gives one empty field, so
// callers may read fields[0] without a check.
std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::string::size_type begin = 0;
    for (;;) {
        const auto colon = text.find(':', begin);
        // Without a further colon the length is npos - begin, which substr cuts to the end of the
        // text.
        fields.push_back(text.substr(begin, colon - begin));
        if (colon == std::string::npos) {
            return fields;
        }
        begin = colon + 1;
    }
}

long long FieldInRange(const std::string& field, long long low, long long high,
                       const std::string& what) {
    const auto value = ParseInteger(field);
    if (!value) {
        throw UsageError(what + " must be a whole number, not '" + field + "'");
    }
    if (*value < low || *value > high) {
        // A range of one value is named alone: clock type 4 admits just 0, so the message says
        // "must be 0".
        throw UsageError(what + " must be " + std::to_string(low) +
                         (low == high ? "" : " to " + std::to_string(high)) + ", not " +
                         std::to_string(*value));
    }
    return *value;
}

} // namespace

std::optional<long long> ParseInteger(const std::string& text) {
    std::string digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    int base = 10;
    // The size test leaves a bare "0x" decimal; the parse then stops at the 'x' and refuses it.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.erase(0, 2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits.erase(0, 2);
    }
    // strtoll would accept leading spaces and a second sign; a command-line value has none.
    if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    // The sign is already stripped, so the negation below cannot overflow; a number beyond long
    // long sets errno and is refused.
    const long long value = std::strtoll(digits.c_str(), &end, base);
    // The end pointer catches trailing characters: "12ab" stops at the 'a' and is refused.
    if (errno != 0 || end == digits.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return negative ? -value : value;
}

ClockSetting ParseClock(const std::string& text) {
    const auto fields = SplitFields(text);
    if (fields.size() < 2 || fields.size() > 3) {
        throw UsageError("--clock takes TYPE:VALUE or TYPE:VALUE:PARAM, not '" + text + "'");
    }
    ClockSetting clock;
    // The type is bounded first because it indexes the limit tables: "1:19" passes, while "1:20"
    // is refused, as type 1 ends at 19.
    const auto type = FieldInRange(fields[0], 0, CLOCK_TYPES - 1, "the clock type");
    clock.type = static_cast<uint8_t>(type);
    clock.value = static_cast<uint8_t>(
        FieldInRange(fields[1], CLOCK_VALUE_MIN[type], CLOCK_VALUE_MAX[type],
                     "the value of clock type " + std::to_string(type)));
    if (fields.size() == 3) {
        clock.param = static_cast<uint8_t>(
            FieldInRange(fields[2], 0, CLOCK_PARAM_MAX, "the clock parameter"));
    }
    return clock;
}

ThresholdSetting ParseThreshold(const std::string& text) {
    const auto fields = SplitFields(text);
    if (fields.size() > 2) {
        throw UsageError("--threshold takes LEVEL or LEVEL:BAND, not '" + text + "'");
    }
    ThresholdSetting threshold;
    threshold.level =
        static_cast<int32_t>(FieldInRange(fields[0], LEVEL_MIN, LEVEL_MAX, "the level"));
    if (fields.size() == 2) {
        threshold.band = static_cast<int32_t>(FieldInRange(fields[1], 0, BAND_MAX, "the band"));
    }
    return threshold;
}

InputTypeSetting ParseInputTypes(const std::string& text) {
    const auto fields = SplitFields(text);
    if (fields.size() != 2) {
        throw UsageError("--input-type takes T1:T2, each 0 or 1, not '" + text + "'");
    }
    InputTypeSetting types;
    types.type1 = static_cast<uint8_t>(FieldInRange(fields[0], 0, 1, "input type 1"));
    types.type2 = static_cast<uint8_t>(FieldInRange(fields[1], 0, 1, "input type 2"));
    return types;
}

uint8_t ParseByte(const std::string& text, const std::string& what) {
    return static_cast<uint8_t>(FieldInRange(text, 0, 255, what));
}

ModuleSettings ParseSettings(const SettingsText& text) {
    ModuleSettings settings;
    if (text.clock) {
        settings.clock = ParseClock(*text.clock);
    }
    if (text.threshold) {
        settings.threshold = ParseThreshold(*text.threshold);
    }
    if (text.inputTypes) {
        settings.inputTypes = ParseInputTypes(*text.inputTypes);
    }
    return settings;
}

} // namespace quelbrin_tool
