// One module's part of a recording: its settings and start (on the command's thread),
// then its drain (on a thread of its own): takes the samples from the library, hands
// whole frames to every sink's queue, watches state and loss flags, ends the recording
// when its plan says so, stops the module and takes what the library still holds.
#ifndef QUELBRIN_TOOL_MODULE_SESSION_H
#define QUELBRIN_TOOL_MODULE_SESSION_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "block_queue.h"
#include "recording.h"

namespace quelbrin_tool {

// A sink's queue as a drain sees it.
struct SinkLane {
    BlockQueue* queue = nullptr;
    std::string name;
    bool dropsAreLoss = true;
    std::atomic<uint64_t>* dropped = nullptr; // frames refused, over all modules
};

class ModuleSession {
public:
    ModuleSession(ModulePlan plan, std::vector<SinkLane> lanes);

    // Sends the settings; starts the acquisition; sends the trigger command. Each throws
    // ToolError when the module refuses. The recording calls them for every module in
    // turn, so that all modules are set up before any starts.
    void ApplySettings();
    void Start();
    void Trigger();
    // After every start: the rate the kit tells for this module, where it can tell it
    // apart from the others (kit_control.h).
    void LookUpKitRate();
    // Before the drain: how the recording's modules were started.
    void SetGroup(std::shared_ptr<const GroupStart> group) { group_ = std::move(group); }
    const Moment& Started() const { return startMoment_; }
    const std::optional<Moment>& Triggered() const { return triggerMoment_; }

    // The drain, until the plan or `stop` ends it; then stops the module. Never throws.
    void Drain(const std::atomic<bool>& stop);

    ModuleOutcome Outcome() const { return outcome_; }
    ModuleProgress Progress() const;
    int Id() const { return plan_.id; }
    const ModulePlan& Plan() const { return plan_; }

private:
    struct Impl;
    ModulePlan plan_;
    std::vector<SinkLane> lanes_;
    ModuleOutcome outcome_;
    mutable std::mutex progressMutex_;
    ModuleProgress progress_;
    SteadyClock::time_point started_{};
    std::optional<double> kitRate_;
    Moment startMoment_;
    std::optional<Moment> triggerMoment_;
    std::shared_ptr<const GroupStart> group_;
    friend struct Impl;
};

} // namespace quelbrin_tool

#endif
