// A module of another host as the live view sees it (an EngineFeed): its acquisitions are
// recordings read through a remote source (net/remote_source.h), its controls are the
// host's control requests, and its presence is the host's status, which comes about once a
// second. A read-only host's module is joined as it runs; the host refuses every control
// and the page shows its reason.
#ifndef QUELBRIN_TOOL_REMOTE_FEED_H
#define QUELBRIN_TOOL_REMOTE_FEED_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine_feed.h"
#include "remote_source.h"

namespace quelbrin_net {
class NatsClient;
class Subscription;
} // namespace quelbrin_net

namespace quelbrin_tool {

class RemoteFeed final : public quelbrin_scope::EngineFeed {
public:
    // `key` is the page's number of the module (REMOTE_FEED_KEY_BASE and up); `module` as
    // acquire --nats makes it; `client` outlives the feed.
    RemoteFeed(int key, quelbrin_net::NatsClient& client, quelbrin_net::RemoteModule module,
               bool readOnly, std::size_t historyFrames);
    ~RemoteFeed() override;

    const std::string& Host() const { return module_.host; }
    int RemoteId() const { return module_.id; }

    // Follows the host's status, then begins as every feed does.
    void Begin(bool run);
    void End();

    quelbrin_scope::Outcome SetClock(const ClockSetting& clock) override;
    quelbrin_scope::Outcome SetThreshold(const ThresholdSetting& threshold) override;
    quelbrin_scope::Outcome SetInputTypes(const InputTypeSetting& types) override;
    quelbrin_scope::Outcome SendTrigger() override;
    quelbrin_scope::Outcome WriteDigital(uint8_t value) override;
    quelbrin_scope::Outcome ReadDigital(uint8_t& value) override;
    quelbrin_scope::Outcome ReadInputTypes(InputTypeSetting& types) override;

private:
    void Follow() override;
    std::unique_ptr<Recording> MakeRecording(const ModulePlan& plan,
                                             RecordingOptions options) override;
    void Started(quelbrin_scope::FeedStatus& status) override;
    void Shown(quelbrin_scope::FeedStatus& copy) const override;

    void OnStatus(const std::string& text);
    // The host's reply to one control request: ok, or its reason.
    quelbrin_scope::Outcome Ask(const std::string& request, std::string* replyText = nullptr);

    quelbrin_net::NatsClient& client_;
    const quelbrin_net::RemoteModule module_;
    const bool readOnly_;
    std::unique_ptr<quelbrin_net::Subscription> statusSub_;

    // Under status_.
    std::optional<InputTypeSetting> inputTypes_; // the last the host took
    std::chrono::steady_clock::time_point lastHeard_;
    bool hostRunning_ = false; // the host's own word: its module acquires
};

} // namespace quelbrin_tool

#endif
