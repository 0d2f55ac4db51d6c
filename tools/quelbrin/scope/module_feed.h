// A module of this computer as the live view sees it (an EngineFeed): driven through the
// public API, each acquisition a recording of this module. What is its own: the controls
// from the page, following the module when it is unplugged and plugged back, and its
// figures for the page while it does not acquire.
#ifndef QUELBRIN_SCOPE_MODULE_FEED_H
#define QUELBRIN_SCOPE_MODULE_FEED_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine_feed.h"
#include "settings.h"

namespace quelbrin_scope {

class ModuleFeed final : public EngineFeed {
public:
    // `historyFrames` is a power of two.
    ModuleFeed(int id, std::size_t historyFrames);
    ~ModuleFeed() override;

    Outcome SetClock(const quelbrin_tool::ClockSetting& clock) override;
    Outcome SetThreshold(const quelbrin_tool::ThresholdSetting& threshold) override;
    Outcome SetInputTypes(const quelbrin_tool::InputTypeSetting& types) override;
    Outcome SendTrigger() override;
    Outcome WriteDigital(uint8_t value) override;
    Outcome ReadDigital(uint8_t& value) override;
    Outcome ReadInputTypes(quelbrin_tool::InputTypeSetting& types) override;

private:
    void Follow() override;
    std::unique_ptr<quelbrin_tool::Recording> MakeRecording(
        const quelbrin_tool::ModulePlan& plan, quelbrin_tool::RecordingOptions options) override;
    Outcome Available() const override;
    void Progressed() override;
    void Failed(const quelbrin_tool::RecordingOutcome& outcome, const std::string& why) override;
    void Shown(FeedStatus& copy) const override;

    bool Poll(); // false: the module went away
    void Lost(const std::string& why);
    void Reappear();
    Outcome Call(const char* name, uint16_t rc);

    const int16_t id16_;

    // Held around every library call for this module, the drain's included, so that a
    // control from the page never meets a read round halfway.
    mutable std::mutex control_;
    std::optional<quelbrin_tool::ClockSetting> clock_;
    std::optional<quelbrin_tool::ThresholdSetting> threshold_;
    std::optional<quelbrin_tool::InputTypeSetting> inputTypes_;

    std::atomic<bool> present_{true};
};

} // namespace quelbrin_scope

#endif
