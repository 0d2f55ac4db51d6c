// A module of another host as the live view sees it (a Feed): its acquisitions are
// recordings read through a remote source (net/remote_source.h), its controls are the
// host's control requests, and its presence is the host's status, which comes about once a
// second. A read-only host's module is joined as it runs; the host refuses every control
// and the page shows its reason.
#ifndef QUELBRIN_TOOL_REMOTE_FEED_H
#define QUELBRIN_TOOL_REMOTE_FEED_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "feed.h"
#include "history_sink.h"
#include "joined_sink.h"
#include "recording.h"
#include "remote_source.h"

namespace quelbrin_net {
class NatsClient;
class Subscription;
} // namespace quelbrin_net

namespace quelbrin_tool {

class RemoteFeed final : public quelbrin_scope::Feed {
public:
    // `key` is the page's number of the module (REMOTE_FEED_KEY_BASE and up); `module` as
    // acquire --nats makes it; `client` outlives the feed.
    RemoteFeed(int key, quelbrin_net::NatsClient& client, quelbrin_net::RemoteModule module,
               bool readOnly, std::size_t historyFrames);
    ~RemoteFeed() override;
    RemoteFeed(const RemoteFeed&) = delete;
    RemoteFeed& operator=(const RemoteFeed&) = delete;

    const std::string& Host() const { return module_.host; }
    int RemoteId() const { return module_.id; }

    int Id() const override { return key_; }
    void SetRate(double rate) override { rate_ = rate; }
    void Begin(bool run);
    void End();

    quelbrin_scope::Outcome Start() override;
    quelbrin_scope::Outcome Stop() override;
    quelbrin_scope::Outcome SetClock(const ClockSetting& clock) override;
    quelbrin_scope::Outcome SetThreshold(const ThresholdSetting& threshold) override;
    quelbrin_scope::Outcome SetInputTypes(const InputTypeSetting& types) override;
    quelbrin_scope::Outcome SendTrigger() override;
    quelbrin_scope::Outcome WriteDigital(uint8_t value) override;
    quelbrin_scope::Outcome ReadDigital(uint8_t& value) override;
    quelbrin_scope::Outcome ReadInputTypes(InputTypeSetting& types) override;
    quelbrin_scope::Outcome SetCalibration(const ModuleCalibration& calibration) override;
    quelbrin_scope::Outcome StartRecording(const std::string& path, Format format,
                                           const CaptureNotes& notes) override;
    std::optional<quelbrin_scope::RecordingSummary> StopRecording() override;
    uint64_t Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                    std::vector<uint16_t>& ch1) const override;
    quelbrin_scope::FeedStatus Status() const override;

private:
    void Follow();
    void Acquire();
    void OnStatus(const std::string& text);
    std::string Name() const;
    // The host's reply to one control request: ok, or its reason.
    quelbrin_scope::Outcome Ask(const std::string& request, std::string* replyText = nullptr);
    quelbrin_scope::RecordingSummary Summarise(const SinkOutcome& sink,
                                               const std::shared_ptr<const ModuleMetadata>& meta,
                                               uint64_t joinedAt);

    const int key_;
    quelbrin_net::NatsClient& client_;
    const quelbrin_net::RemoteModule module_;
    const bool readOnly_;
    std::shared_ptr<FrameHistory> history_;
    std::unique_ptr<quelbrin_net::Subscription> statusSub_;

    mutable std::mutex run_;
    std::condition_variable runChanged_;
    Recording* current_ = nullptr;
    bool started_ = false;
    uint64_t runs_ = 0;
    quelbrin_scope::Outcome lastStart_;
    const JoinedSink* record_ = nullptr;
    std::string recordPath_;
    std::string recordName_;
    std::chrono::steady_clock::time_point recordSince_{};

    mutable std::mutex status_;
    quelbrin_scope::FeedStatus copy_;
    std::optional<quelbrin_scope::RecordingSummary> lastRecording_;
    std::optional<InputTypeSetting> inputTypes_; // the last the host took
    std::chrono::steady_clock::time_point lastHeard_;
    bool heard_ = false;
    bool hostRunning_ = false; // the host's own word: its module acquires

    std::atomic<double> rate_{0};
    std::atomic<bool> wantRunning_{false};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

} // namespace quelbrin_tool

#endif
