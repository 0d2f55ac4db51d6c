// Module settings as the command line gives them (clock, threshold, input types, digital
// output byte): parsed and bounded here, so that a bad value is refused before anything
// is sent to a module, with a message naming the admitted range.
#ifndef QUELBRIN_TOOL_SETTINGS_H
#define QUELBRIN_TOOL_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"

namespace quelbrin_tool {

struct ClockSetting {
    uint8_t type = 0;
    uint8_t value = 0;
    uint8_t param = 0;
};

struct ThresholdSetting {
    int32_t level = 0;
    int32_t band = 0;
};

struct InputTypeSetting {
    uint8_t type1 = 0;
    uint8_t type2 = 0;
};

struct ModuleSettings {
    std::optional<ClockSetting> clock;
    std::optional<ThresholdSetting> threshold;
    std::optional<InputTypeSetting> inputTypes;

    bool Empty() const { return !clock && !threshold && !inputTypes; }
};

// Bounds the library enforces; the tool tests them first so that it can say what is wrong.
constexpr int CLOCK_TYPES = 6;
constexpr int CLOCK_VALUE_MIN[CLOCK_TYPES] = {7, 0, 0, 0, 0, 0};
constexpr int CLOCK_VALUE_MAX[CLOCK_TYPES] = {199, 19, 15, 11, 0, 24};
constexpr int CLOCK_PARAM_MAX = 8;
constexpr int32_t LEVEL_MIN = 1;
constexpr int32_t LEVEL_MAX = 65534;
constexpr int32_t BAND_MAX = 3277;
constexpr int32_t COUNT_MAX = 1048576;
// Bounds of acquire's own options, which control requests share.
constexpr int64_t SAMPLES_MAX = 1000000000000000; // 10^15: years at any module's rate
constexpr double DURATION_MIN = 1e-3;
constexpr double DURATION_MAX = 1e7;
constexpr double RATE_MIN = 1e-3;
constexpr double RATE_MAX = 1e8;
constexpr double START_TIMEOUT_MIN = 1e-3;
constexpr double START_TIMEOUT_MAX = 1e7;
constexpr int OPTION_MAX = 3;
// A remote start's lease: how long the host keeps the module acquiring without hearing from
// its starter. 0 asks for none (the module runs until someone stops it).
constexpr double LEASE_DEFAULT_SECONDS = 15;
constexpr double LEASE_MIN_SECONDS = 1;
constexpr double LEASE_MAX_SECONDS = 3600;

// "TYPE:VALUE[:PARAM]", PARAM 0 when left out.
ClockSetting ParseClock(const std::string& text);
// "LEVEL[:BAND]", BAND 0 when left out.
ThresholdSetting ParseThreshold(const std::string& text);
// "T1:T2", each 0 or 1.
InputTypeSetting ParseInputTypes(const std::string& text);
// A byte: decimal, 0x hexadecimal or 0b binary, 0 to 255.
uint8_t ParseByte(const std::string& text, const std::string& what);

// A whole number in decimal or 0x hexadecimal; nullopt when the text is not one.
std::optional<long long> ParseInteger(const std::string& text);

// Parses and bounds the settings the command line names; ToolError (EXIT_USAGE) on the
// first bad one.
ModuleSettings ParseSettings(const SettingsText& text);

} // namespace quelbrin_tool

#endif
