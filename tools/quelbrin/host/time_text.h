// Times as text, in UTC or the host's local time, the same on Linux and Windows: the one
// place that splits a time into its calendar parts.
#ifndef QUELBRIN_TOOL_TIME_TEXT_H
#define QUELBRIN_TOOL_TIME_TEXT_H

#include <chrono>
#include <ctime>
#include <string>

namespace quelbrin_tool {

enum class Zone { Utc, Local };

// `time` by a strftime format in the given zone: "%Y%m%d-%H%M%S" gives 20261223-211212.
std::string TimeText(std::time_t time, const char* format, Zone zone);

// ISO 8601 in UTC with microseconds: 2026-12-23T21:12:12.123456Z.
std::string UtcText(std::chrono::system_clock::time_point time);

} // namespace quelbrin_tool

#endif
