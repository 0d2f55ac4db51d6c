/*
 * Gives the capture model's types their texts and small queries: names for modules, words for stop
 * reasons, the current moment and whether samples were lost. The functions keep no state, and both
 * module names rest on DeviceId, so a remote module appears under its ID on its own host.
 */
#include "capture_model.h"

#include <cstdio>

namespace quelbrin_tool {

std::string ModuleName(const ModulePlan& plan) {
    const std::string id = std::to_string(DeviceId(plan));
    return plan.host.empty() ? id : plan.host + ":" + id;
}

// Module 3 becomes "03", or "a-03" on host a. The padding makes names sort by ID, and '-' replaces
// the ':' that some file systems refuse.
std::string ModuleTag(const ModulePlan& plan) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", DeviceId(plan));
    return plan.host.empty() ? std::string(number) : plan.host + "-" + number;
}

// There is no default case, so compilers can warn when a new reason lacks a text.
const char* StopReasonText(StopReason reason) {
    switch (reason) {
    case StopReason::Running: return "still running";
    case StopReason::Frames: return "the asked number of samples arrived";
    case StopReason::Duration: return "the asked time passed";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::ModuleEnded: return "the module ended its acquisition";
    case StopReason::NeverStarted: return "the start condition never came";
    case StopReason::OutputFailed: return "the output could not be written";
    case StopReason::ReaderGone: return "the reader of standard output went away";
    case StopReason::Failed: return "a failure";
    case StopReason::Events:
        return "the asked number of events was kept";
    }
    return "?";
}

const char* StopReasonKey(StopReason reason) {
    switch (reason) {
    case StopReason::Running: return "running";
    case StopReason::Frames: return "samples";
    case StopReason::Duration: return "duration";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::ModuleEnded: return "module";
    case StopReason::NeverStarted: return "never_started";
    case StopReason::OutputFailed: return "output_failed";
    case StopReason::ReaderGone: return "reader_gone";
    case StopReason::Failed: return "failed";
    case StopReason::Events:
        return "events";
    }
    return "?";
}

// The wall clock can be set while recording; the steady one cannot, so intervals belong to it.
Moment Moment::Now() {
    Moment m;
    m.utc = SystemClock::now();
    m.monotonic = std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
    return m;
}

// Counts recorded loss events only; trimmed samples do not make it true.
bool RecordingOutcome::DataLost() const {
    for (const auto& m : modules) {
        if (m.metadata && !m.metadata->losses.empty()) {
            return true;
        }
    }
    return false;
}

} // namespace quelbrin_tool
