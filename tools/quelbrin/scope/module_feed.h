// A local module as the live view sees it (a Feed). Its acquisitions run on the engine: each start is a
// recording of this module (engine/recording.h) whose drain hands every frame to the live
// view's history (HistorySink, which the display reads) and, while the Record button is on,
// to a file sink attached to it: every format the command line writes, with the same
// metadata, neither holding the drain back. What is its own: the controls from the page,
// following the module when it is unplugged and plugged back, and its figures for the page.
#ifndef QUELBRIN_SCOPE_MODULE_FEED_H
#define QUELBRIN_SCOPE_MODULE_FEED_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feed.h"
#include "format_writer.h"
#include "history_sink.h"
#include "joined_sink.h"
#include "recording.h"
#include "settings.h"

namespace quelbrin_scope {

// The Record button's file sink for one module: every format the command line writes, with
// the same metadata. Throws ToolError when the file cannot be made.
std::unique_ptr<quelbrin_tool::Sink> CaptureSink(const quelbrin_tool::ModulePlan& plan,
                                                 const std::string& path,
                                                 quelbrin_tool::Format format);

class ModuleFeed final : public Feed {
public:
    // `historyFrames` is a power of two.
    ModuleFeed(int id, std::size_t historyFrames);
    ~ModuleFeed() override;
    ModuleFeed(const ModuleFeed&) = delete;
    ModuleFeed& operator=(const ModuleFeed&) = delete;

    int Id() const override { return id_; }
    void SetRate(double rate) override { rate_ = rate; }

    // Starts the drain thread; `run` starts the acquisition too.
    void Begin(bool run);
    // Ends a recording, stops the acquisition and the drain thread.
    void End();

    Outcome Start() override;
    Outcome Stop() override;
    Outcome SetClock(const quelbrin_tool::ClockSetting& clock) override;
    Outcome SetThreshold(const quelbrin_tool::ThresholdSetting& threshold) override;
    Outcome SetInputTypes(const quelbrin_tool::InputTypeSetting& types) override;
    Outcome SendTrigger() override;
    Outcome WriteDigital(uint8_t value) override;
    Outcome ReadDigital(uint8_t& value) override;
    Outcome ReadInputTypes(quelbrin_tool::InputTypeSetting& types) override;
    Outcome SetCalibration(const quelbrin_tool::ModuleCalibration& calibration) override;

    Outcome StartRecording(const std::string& path, quelbrin_tool::Format format,
                           const quelbrin_tool::CaptureNotes& notes) override;
    std::optional<RecordingSummary> StopRecording() override;

    uint64_t Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                    std::vector<uint16_t>& ch1) const override;

    FeedStatus Status() const override;

private:
    void Follow();
    void Acquire();
    bool Poll(); // false: the module went away
    void Lost(const std::string& why);
    void Reappear();
    Outcome Call(const char* name, uint16_t rc);
    Outcome AwaitStart(uint64_t runsBefore);
    quelbrin_tool::ModuleCalibration Calibration() const;
    RecordingSummary Summarise(const quelbrin_tool::SinkOutcome& sink,
                               const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta,
                               uint64_t joinedAt);
    void ShowProgress(const quelbrin_tool::RecordingProgress& progress,
                      const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta);

    const int id_;
    const int16_t id16_;
    std::shared_ptr<quelbrin_tool::FrameHistory> history_;

    // Held around every library call for this module, the drain's included, so that a
    // control from the page never meets a read round halfway.
    mutable std::mutex control_;
    std::optional<quelbrin_tool::ClockSetting> clock_;
    std::optional<quelbrin_tool::ThresholdSetting> threshold_;
    std::optional<quelbrin_tool::InputTypeSetting> inputTypes_;

    // The acquisition running now and its capture, under run_.
    mutable std::mutex run_;
    std::condition_variable runChanged_;
    quelbrin_tool::Recording* current_ = nullptr;
    bool started_ = false;     // current_ has started its module
    uint64_t runs_ = 0;        // acquisitions begun, started or not
    Outcome lastStart_;        // of the latest one
    const quelbrin_tool::JoinedSink* record_ = nullptr;
    std::string recordPath_;
    std::string recordName_;
    std::chrono::steady_clock::time_point recordSince_{};

    mutable std::mutex status_;
    FeedStatus status_copy_;
    std::optional<RecordingSummary> lastRecording_; // under status_

    std::atomic<double> rate_{0};
    std::atomic<bool> wantRunning_{false};
    std::atomic<bool> present_{true};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

} // namespace quelbrin_scope

#endif
