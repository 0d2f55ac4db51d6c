/*
 * Gathers the moments of start and trigger, the group and the kit's rate into a DrainStart, and
 * keeps the drain made from it for readers on other threads.
 */
#include "module_session.h"


namespace quelbrin_tool {

ModuleSession::ModuleSession(ModulePlan plan, std::unique_ptr<Source> source)
    : plan_(std::move(plan)), source_(std::move(source)) {}

void ModuleSession::Start() {
    startMoment_ = source_->Begin();
    // Taken after Begin has returned, since DrainStart counts from the start call's return.
    started_ = SteadyClock::now();
}

void ModuleSession::Drain(const std::atomic<bool>& stop) {
    DrainStart start;
    start.steady = started_;
    start.started = startMoment_;
    start.triggered = triggerMoment_;
    start.group = group_;
    start.kitRate = kitRate_;
    start.kit = source_->Kit();
    ModuleDrain* drain = nullptr;
    {
        std::lock_guard<std::mutex> lock(drainMutex_);
        drain_ = std::make_unique<ModuleDrain>(plan_, *source_, lanes_, std::move(start));
        drain = drain_.get();
    }
    // Outside the lock: held for the whole drain, it would block Progress and Metadata until the
    // end.
    outcome_ = drain->Run(stop);
}

ModuleProgress ModuleSession::Progress() const {
    std::lock_guard<std::mutex> lock(drainMutex_);
    if (drain_) {
        return drain_->Progress();
    }
    // Before the drain exists only the plan can answer.
    ModuleProgress p;
    p.id = plan_.id;
    p.channels = plan_.channels;
    return p;
}

std::shared_ptr<const ModuleMetadata> ModuleSession::Metadata() const {
    std::lock_guard<std::mutex> lock(drainMutex_);
    return drain_ ? drain_->Metadata() : nullptr;
}

} // namespace quelbrin_tool
