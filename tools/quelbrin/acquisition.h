// One acquisition on one module: start it, take its samples as they come and hand them to
// a writer in whole frames, watch state and overruns, stop, drain, finish the file.
#ifndef QUELBRIN_TOOL_ACQUISITION_H
#define QUELBRIN_TOOL_ACQUISITION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "progress.h"
#include "sample_writer.h"
#include "statistics.h"

namespace quelbrin_tool {

// What Quelbrin_Adc_Start receives and when the tool itself ends the acquisition.
struct AcquisitionPlan {
    int id = 0;
    int channels = 2;
    int32_t count1 = 0;
    int32_t count2 = 0;
    uint8_t countSel = 0;
    uint8_t option = 0;
    bool trigger = false;                 // issue a trigger command right after the start
    std::optional<uint64_t> frames;       // stop once this many frames are written
    std::optional<double> duration;       // stop after this many seconds
    std::optional<uint64_t> moduleCount;  // the module ends by itself after this many
    double nominalRate = 0;               // for the time left, until the real rate shows
    int throttleMs = 0;                   // pause before each read (to provoke overruns)
};

enum class StopReason {
    Frames,       // the asked number of samples arrived
    Duration,     // the asked time passed
    Interrupted,  // Ctrl-C
    ModuleEnded,  // the module went idle by itself (its count was reached)
    FileFull,     // the format holds no more
    Failed        // a device or output failure; see AcquisitionResult.error
};

const char* StopReasonText(StopReason reason);
const char* StopReasonKey(StopReason reason);

struct AcquisitionResult {
    int id = 0;
    int channels = 2;
    uint64_t frames = 0;          // samples per channel written
    double seconds = 0;           // from the start command to the stop command
    ChannelStatistics statistics[2];
    uint8_t overrun = 0;          // bit 0 channel 0, bit 1 channel 1, as the module reported
    uint64_t trimmed[2] = {0, 0}; // samples past the last whole frame, not written
    uint64_t unwritten = 0;       // whole frames taken but not written: the output failed
    std::optional<uint64_t> moduleCount;
    StopReason stop = StopReason::Frames;
    ExitCode errorCode = EXIT_OK; // of the failure that ended it, if any
    std::string error;
    std::vector<std::string> notes;

    // The module counted more samples than arrived.
    bool ShortOfCount() const { return moduleCount && frames < *moduleCount; }
    bool DataLost() const { return overrun != 0 || ShortOfCount(); }
    double EffectiveRate() const { return seconds > 0 ? frames / seconds : 0.0; }
};

// Runs the acquisition to its end. Failures after the start do not throw: they end the
// acquisition, the samples taken so far are kept, and the result says what happened.
// A failure of the start itself throws ToolError.
AcquisitionResult RunAcquisition(const AcquisitionPlan& plan, SampleWriter& writer,
                                 ProgressLine& progress);

} // namespace quelbrin_tool

#endif
