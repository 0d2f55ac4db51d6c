#include "module_session.h"

#include "errors.h"
#include "kit_control.h"
#include "quelbrin.h"
#include "session.h"

namespace quelbrin_tool {

ModuleSession::ModuleSession(ModulePlan plan, std::mutex* calls)
    : plan_(std::move(plan)), source_(plan_.id, plan_.channels, calls) {}

void ModuleSession::ApplySettings() { quelbrin_tool::ApplySettings(plan_.id, plan_.settings); }

void ModuleSession::Start() {
    const auto module = static_cast<int16_t>(plan_.id);
    const uint8_t channelMode = plan_.channels == 1 ? 1 : 0;
    Check("Quelbrin_Adc_Start", plan_.id,
          Quelbrin_Adc_Start(module, plan_.count1, plan_.count2, plan_.option, plan_.countSel,
                             channelMode));
    startMoment_ = Moment::Now();
    started_ = SteadyClock::now();
}

void ModuleSession::Trigger() {
    Check("Quelbrin_Trigger", plan_.id, Quelbrin_Trigger(static_cast<int16_t>(plan_.id)));
    triggerMoment_ = Moment::Now();
}

void ModuleSession::LookUpKitRate() {
    kitRate_ = KitRate(static_cast<uint32_t>(plan_.count1), static_cast<uint32_t>(plan_.count2),
                       plan_.option, plan_.countSel);
}

void ModuleSession::Drain(const std::atomic<bool>& stop) {
    DrainStart start;
    start.steady = started_;
    start.started = startMoment_;
    start.triggered = triggerMoment_;
    start.group = group_;
    start.kitRate = kitRate_;
    ModuleDrain* drain = nullptr;
    {
        std::lock_guard<std::mutex> lock(drainMutex_);
        drain_ = std::make_unique<ModuleDrain>(plan_, source_, lanes_, std::move(start));
        drain = drain_.get();
    }
    outcome_ = drain->Run(stop);
}

ModuleProgress ModuleSession::Progress() const {
    std::lock_guard<std::mutex> lock(drainMutex_);
    if (drain_) {
        return drain_->Progress();
    }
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
