// One module's part of a recording: its source's setting up and start (on the recording's
// thread), then its drain (module_drain.h) over the source, and the sinks it feeds.
#ifndef QUELBRIN_TOOL_MODULE_SESSION_H
#define QUELBRIN_TOOL_MODULE_SESSION_H

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "module_drain.h"
#include "recording.h"
#include "sink_lanes.h"

namespace quelbrin_tool {

class ModuleSession {
public:
    ModuleSession(ModulePlan plan, std::unique_ptr<Source> source);

    // The source's Prepare, Begin and Trigger, remembering when; each throws ToolError
    // when the module refuses. The recording calls them for every module in turn, so that
    // all modules are set up before any starts.
    void ApplySettings() { source_->Prepare(); }
    bool Ask() { return source_->Ask(); }
    void Start();
    void Trigger() { triggerMoment_ = source_->Trigger(); }
    void Abandon() { source_->Abandon(); }
    // After its settings, before any start: the rate the kit tells for this module.
    void LookUpKitRate() { kitRate_ = source_->KitRate(); }
    const std::optional<double>& KitRate() const { return kitRate_; }
    // Before the drain: how the recording's modules were started.
    void SetGroup(std::shared_ptr<const GroupStart> group) { group_ = std::move(group); }
    const Moment& Started() const { return startMoment_; }
    const std::optional<Moment>& Triggered() const { return triggerMoment_; }

    // The sinks this module's blocks go to; sinks may join and leave while it drains.
    SinkLanes& Lanes() { return lanes_; }

    // The drain, until the plan or `stop` ends it; then stops the module. Never throws.
    void Drain(const std::atomic<bool>& stop);

    ModuleOutcome Outcome() const { return outcome_; }
    ModuleProgress Progress() const;
    // The metadata as it stands; null before the drain began.
    std::shared_ptr<const ModuleMetadata> Metadata() const;
    int Id() const { return plan_.id; }
    const ModulePlan& Plan() const { return plan_; }

private:
    ModulePlan plan_;
    std::unique_ptr<Source> source_;
    SinkLanes lanes_;
    ModuleOutcome outcome_;
    SteadyClock::time_point started_{};
    std::optional<double> kitRate_;
    Moment startMoment_;
    std::optional<Moment> triggerMoment_;
    std::shared_ptr<const GroupStart> group_;
    mutable std::mutex drainMutex_; // guards drain_ against Progress and Metadata
    std::unique_ptr<ModuleDrain> drain_;
};

} // namespace quelbrin_tool

#endif
