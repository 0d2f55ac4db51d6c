/*
 * Splits a time into calendar fields and prints them. TimeText and UtcText both go through Parts,
 * which fills its own struct rather than the C library's shared one, so calls on several threads
 * do not overwrite each other.
 */
#include "time_text.h"

#include <cstdio>

namespace quelbrin_tool {

namespace {

std::tm Parts(std::time_t time, Zone zone) {
    std::tm parts{};
#ifdef _WIN32
    if (zone == Zone::Utc) {
        gmtime_s(&parts, &time);
    } else {
        localtime_s(&parts, &time);
    }
#else
    if (zone == Zone::Utc) {
        gmtime_r(&time, &parts);
    } else {
        localtime_r(&time, &parts);
    }
#endif
    return parts;
}

} // namespace

std::string TimeText(std::time_t time, const char* format, Zone zone) {
    const std::tm parts = Parts(time, zone);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &parts);
    // strftime returns 0 when the text does not fit the buffer; building from the count then gives
    // an empty string.
    return std::string(text, n);
}

std::string UtcText(std::chrono::system_clock::time_point time) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    long long seconds = micros / 1000000;
    long long fraction = micros % 1000000;
    // Division truncates towards zero, so a time before 1970 leaves a negative fraction: -1
    // microsecond gives 0 and -1, and the borrow makes that second -1 with fraction 999999.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::tm parts = Parts(static_cast<std::time_t>(seconds), Zone::Utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, fraction);
    return text;
}

} // namespace quelbrin_tool
