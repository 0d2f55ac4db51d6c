// What every module of the live view shares, wherever it is (a Feed): each of its
// acquisitions is a recording on the engine (engine/recording.h) whose drain hands every
// frame to the view's history (HistorySink, which the display reads) and, while the Record
// button is on, to a file sink attached to it: every format the command line writes, with
// the same metadata, neither holding the drain back. Start and Stop, Record, the recording's
// summary and the status the page sees are here; how the module is reached (the public API,
// another host's control requests), its controls and how its presence is followed are the
// kind's own (ModuleFeed; the remote feed of scope --nats).
#ifndef QUELBRIN_SCOPE_ENGINE_FEED_H
#define QUELBRIN_SCOPE_ENGINE_FEED_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feed.h"
#include "history_sink.h"
#include "joined_sink.h"
#include "recording.h"

namespace quelbrin_scope {

class EngineFeed : public Feed {
public:
    ~EngineFeed() override;
    EngineFeed(const EngineFeed&) = delete;
    EngineFeed& operator=(const EngineFeed&) = delete;

    int Id() const override { return module_.id; }
    void SetRate(double rate) override { rate_ = rate; }

    // Starts the follow thread; `run` starts the acquisition too.
    void Begin(bool run);
    // Ends a recording, stops the acquisition and the follow thread. Every kind calls it
    // in its destructor, before its own part is gone.
    void End();

    Outcome Start() override;
    Outcome Stop() override;
    Outcome SetCalibration(const quelbrin_tool::ModuleCalibration& calibration) override;
    Outcome StartRecording(const std::string& path, quelbrin_tool::Format format,
                           const quelbrin_tool::CaptureNotes& notes) override;
    std::optional<RecordingSummary> StopRecording() override;
    uint64_t Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                    std::vector<uint16_t>& ch1) const override;
    FeedStatus Status() const override;

protected:
    // `module`: the page's key in `id`, its channels and, for one of another host, `host`
    // and `remoteId`. A start from the page waits `startWait` for the acquisition to begin.
    // `moduleLosses`: the loss kinds by which the module's own samples never came (the
    // summary's overrun), as opposed to this capture falling behind.
    EngineFeed(const quelbrin_tool::ModulePlan& module, std::size_t historyFrames,
               std::chrono::milliseconds startWait, std::vector<std::string> moduleLosses);

    // "module 3", "module a:3": how every message names it.
    const std::string& Name() const { return name_; }
    // The plan of an acquisition and of a capture: the module, the rate it is taken to run
    // at and its channels' calibration.
    quelbrin_tool::ModulePlan Plan() const;

    // One acquisition, from its start to its end (a stop, an unplug, a failure); the
    // follow thread calls it while a start is wanted.
    void Acquire();
    // Waits up to `wait` for a start to be wanted or the end.
    void Idle(std::chrono::milliseconds wait);

    // The follow thread: acquires while a start is wanted, and whatever the kind does
    // between acquisitions.
    virtual void Follow() = 0;
    // The recording of one acquisition, from its plan and the shared options.
    virtual std::unique_ptr<quelbrin_tool::Recording> MakeRecording(
        const quelbrin_tool::ModulePlan& plan, quelbrin_tool::RecordingOptions options) = 0;
    // Refused, with its reason, when the module cannot start or record now.
    virtual Outcome Available() const { return {}; }
    // Under status_: an acquisition has started.
    virtual void Started(FeedStatus&) {}
    // On the acquisition's thread, before each progress is shown.
    virtual void Progressed() {}
    // An acquisition failed (`why`) or its module went away. By default, the page's
    // message, and no start again until the page's Start.
    virtual void Failed(const quelbrin_tool::RecordingOutcome& outcome, const std::string& why);
    // Under status_, on the page's copy of the status: the kind's presence and the like.
    virtual void Shown(FeedStatus& copy) const = 0;

    std::shared_ptr<quelbrin_tool::FrameHistory> history_;
    // The status the page sees, but for what Status() adds.
    mutable std::mutex status_;
    FeedStatus status_copy_;

    std::atomic<double> rate_{0};
    std::atomic<bool> wantRunning_{false};
    std::atomic<bool> quit_{false};

private:
    RecordingSummary Summarise(
        const quelbrin_tool::SinkOutcome& sink,
        const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta, uint64_t joinedAt);
    void ShowProgress(const quelbrin_tool::RecordingProgress& progress,
                      const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta);

    const quelbrin_tool::ModulePlan module_;
    const std::string name_;
    const std::chrono::milliseconds startWait_;
    const std::vector<std::string> moduleLosses_;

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
    std::optional<RecordingSummary> lastRecording_; // under status_

    std::thread thread_;
};

} // namespace quelbrin_scope

#endif
