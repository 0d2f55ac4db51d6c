// The account of a finished recording: as text for people, as JSON for programs.
#ifndef QUELBRIN_TOOL_SUMMARY_H
#define QUELBRIN_TOOL_SUMMARY_H

#include <cstdio>
#include <string>

#include "event_sink.h"
#include "recording.h"
#include "statistics.h"

namespace quelbrin_tool {

struct SummaryInput {
    const RecordingOutcome& outcome; // every module, each with the file sink holding it
    const StatisticsSink& statistics;
    const char* format;
    // A triggered recording: each module's event sink, which holds its events' files.
    std::vector<const EventSink*> events = {};
};

// One module: its account as it always was. Several: each module's, then the total and
// how far apart their starts were; in JSON {"modules": [...], "total": {...}}.
void PrintSummary(std::FILE* to, const SummaryInput& input);
std::string SummaryJson(const SummaryInput& input);

// One line naming which channels overran, e.g. "channel 0 and channel 1".
std::string OverrunChannels(uint8_t overrun);

} // namespace quelbrin_tool

#endif
