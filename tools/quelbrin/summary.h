// The account of a finished acquisition: as text for people, as JSON for programs.
#ifndef QUELBRIN_TOOL_SUMMARY_H
#define QUELBRIN_TOOL_SUMMARY_H

#include <cstdio>
#include <string>

#include "acquisition.h"
#include "sample_writer.h"

namespace quelbrin_tool {

struct OutputDescription {
    std::string name; // file path or "standard output"
    Format format = Format::Csv;
    double rate = 0;  // what the file records as its rate
};

void PrintSummary(std::FILE* to, const AcquisitionResult& result,
                  const OutputDescription& output);
std::string SummaryJson(const AcquisitionResult& result, const OutputDescription& output);

// One line naming which channels overran, e.g. "channel 0 and channel 1".
std::string OverrunChannels(uint8_t overrun);

} // namespace quelbrin_tool

#endif
