// Values with units on the command line: --split SIZE|DURATION ("1GiB", "500MB", "10min",
// "30s"), and bounds printed as a person writes them.
#ifndef QUELBRIN_TOOL_SPLIT_OPTION_H
#define QUELBRIN_TOOL_SPLIT_OPTION_H

#include <cstdint>
#include <optional>
#include <string>

namespace quelbrin_tool {

struct SplitLimit {
    std::optional<uint64_t> bytes;
    std::optional<double> seconds;
};

constexpr uint64_t SPLIT_BYTES_MIN = 4096;
constexpr uint64_t SPLIT_BYTES_MAX = uint64_t(1) << 50; // 1 PiB
constexpr double SPLIT_SECONDS_MIN = 0.001;
constexpr double SPLIT_SECONDS_MAX = 1e7;

// ToolError (EXIT_USAGE) naming what is admitted when the text is neither.
SplitLimit ParseSplit(const std::string& text);

// "10ms" -> 0.01, "2min" -> 120: a number and one of the units ms, s, min, h; nullopt when
// the text is not that.
std::optional<double> DurationSeconds(const std::string& text);

// 0.001, 100000, 1000000000000000: no exponent, no trailing zeros.
std::string PlainNumber(double value);

} // namespace quelbrin_tool

#endif
