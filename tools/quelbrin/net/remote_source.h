// A module of another host as a Source (engine/source.h): its sample messages and status
// over NATS, handed to a drain as if the module were plugged in here.
//
// The source either starts the module itself (a control request `start` with the
// recording's settings, and `stop` at its end) or joins a recording already running there
// (a read-only host can only be joined); then it takes what comes from its first message
// on, numbers that message's first frame 0, and leaves the module running at its end.
//
// Frames arrive whole and in order. Whatever the host could not deliver becomes a loss at
// its place: each message's overruns (module overrun and library ring as "overrun", with
// the range of frames the host placed each in, turned into this recording's indices), its
// "lost before this block" (the host's publishing backlog as "backlog" of the sink that
// dropped them), and
// any further gap between one message's end and the next one's first frame as "network"
// (the broker was away, or this consumer fell behind and the client library dropped
// messages). Lost frames take no indices here, as for a module of this host.
//
// A module it starts is held by the host's lease: the start reply gives the lease's length
// and token, and the source renews it every third of that until it stops the module (or is
// destroyed), so a consumer that dies leaves the module to stop by itself.
//
// The source ends as a module here does: idle when the host's status says the recording
// ended (or never ran); a fault when the host stops answering while the broker is reachable
// (the loss code when frames had come), or when its messages contradict the recording.
//
// Threads: the client library's delivery threads fill the queue; the Source calls run on
// the recording's and the drain's threads as source.h says.
#ifndef QUELBRIN_TOOL_NET_REMOTE_SOURCE_H
#define QUELBRIN_TOOL_NET_REMOTE_SOURCE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock_estimate.h"
#include "sample_message.h"
#include "source.h"

namespace quelbrin_net {

class NatsClient;
class PendingRequest;
class Subscription;

// A status this long overdue while the broker is reachable: the host has gone.
constexpr auto HOST_SILENT_AFTER = std::chrono::seconds(5);
// What may wait for the drain; beyond it messages are dropped (and become network loss).
constexpr std::size_t REMOTE_QUEUE_BYTES = std::size_t(128) << 20;
// How long the end of a recording started here waits for the frames the host says it sent.
constexpr auto REMOTE_TAIL_WAIT = std::chrono::seconds(5);
// A stream stores a block its host sent again after newer ones: from a host's stream, the
// frames missing before a later block are waited for this long before they count as lost.
constexpr auto REMOTE_REORDER_WAIT = std::chrono::seconds(20);
// The clock pairs kept in the metadata: the first ones, then about one a second.
constexpr std::size_t REMOTE_PAIRS_KEPT = 1000;

struct RemoteModule {
    std::string host;
    int id = 0;                     // the module's device ID on its host
    int channels = 2;
    bool join = false;              // join a recording already running instead of starting one
    std::string startRequest;       // the control request that starts it (not joining)
    bool durable = false;           // the host keeps its samples in a stream: read from there
    std::optional<quelbrin_tool::KitIdentity> kit; // from the host's announcement
    std::optional<ClockEstimate> clock;             // of the host, measured before the start
};

class RemoteSource : public quelbrin_tool::Source {
public:
    // `key` is the recording's own number of this module (ModulePlan::id).
    RemoteSource(NatsClient& client, RemoteModule module, int key);
    ~RemoteSource() override;

    int Module() const override { return key_; }
    int Channels() const override { return module_.channels; }
    // Subscribes to the samples and status, before the start so that nothing is missed.
    void Prepare() override;
    // Sends the start request unless joining, without waiting for its reply.
    bool Ask() override;
    // Takes the start request's reply (sends the request first when Ask did not); a refusal
    // throws ToolError with the host's reason, no reply EXIT_NETWORK.
    quelbrin_tool::Moment Begin() override;
    // The host triggers the module itself when the start request asks it to.
    quelbrin_tool::Moment Trigger() override { return quelbrin_tool::Moment::Now(); }
    quelbrin_tool::KitIdentity Kit() const override;
    void Abandon() override;
    void Read(uint64_t limit, quelbrin_tool::SourceRead& read) override;
    quelbrin_tool::SourceLook Look(uint64_t framesGiven) override;
    std::optional<quelbrin_tool::SourceFault> Stop() override;
    uint64_t Unpaired(int) const override { return 0; }
    void Levels(int32_t waiting[2], int32_t fill[2]) override;
    std::optional<quelbrin_tool::RateInfo> Rate() const override;
    std::vector<quelbrin_tool::LossEvent> Final() override;
    std::optional<quelbrin_tool::RemoteOrigin> Remote() const override;

private:
    void OnSamples(const uint8_t* data, std::size_t size);
    void OnStatus(const std::string& text);
    void Take(SampleMessage& m, uint64_t limit, quelbrin_tool::SourceRead& read);
    bool Contiguous(uint64_t end) const;
    uint64_t Ours(uint64_t host) const;
    std::string Name() const;
    // A control request and its reply: Control sends and waits; Send only sends, and
    // TakeReply takes the reply within `timeoutMs` of the sending.
    void Control(const std::string& request, std::string& replyText, int timeoutMs);
    void Send(const std::string& request);
    void TakeReply(std::string& replyText, int timeoutMs);
    void StartRenewing(double leaseSeconds);
    void StopRenewing();
    std::string StopRequest() const;

    NatsClient& client_;
    const RemoteModule module_;
    const int key_;
    std::unique_ptr<Subscription> samples_;
    std::unique_ptr<Subscription> status_;
    bool started_ = false;            // by us, so stopped by us
    std::unique_ptr<PendingRequest> asked_; // a request sent, its reply not yet taken
    std::chrono::steady_clock::time_point askedAt_;
    uint64_t run_ = 0;                // the host's number of the recording we started
    std::string token_;               // the start reply's lease token

    // The renewals of the lease, on their own thread.
    std::thread renewer_;
    std::mutex renewMutex_;
    std::condition_variable renewWake_;
    bool renewEnd_ = false;           // under renewMutex_

    mutable std::mutex mutex_;        // guards everything below
    std::deque<SampleMessage> queue_; // from a stream: in frame order
    std::size_t queuedBytes_ = 0;
    uint64_t receivedEnd_ = 0;        // the host's index after the last frame received
    bool statusSeen_ = false;
    uint64_t statusRun_ = 0;          // the host's recording the last status spoke of
    std::optional<uint64_t> hostLastFrames_; // the frames its ended recording numbered
    std::string hostLastEnd_;         // how the host says its last recording ended
    bool hostRunning_ = true;
    std::string hostState_;
    int32_t hostFill_[2] = {0, 0};
    std::chrono::steady_clock::time_point lastHeard_;
    std::optional<quelbrin_tool::SourceFault> fault_;
    std::vector<quelbrin_tool::LossEvent> losses_;   // not yet looked at
    std::optional<SampleHeader> lastHeader_;
    quelbrin_tool::RemoteOrigin origin_;
    bool stopping_ = false;
    std::size_t partial_ = 0;         // frames of the queue's front message already handed on

    // The drain's thread only.
    std::optional<uint64_t> base_;    // the host's index of our frame 0
    uint64_t nextHost_ = 0;           // the host's index of the next frame we expect
    uint64_t delivered_ = 0;          // frames handed to the drain
    // Where each run of frames without a gap begins, in the host's indices and ours, for
    // placing the host's overrun ranges; from our frame 0 on, one more after every gap.
    struct Run {
        uint64_t host;
        uint64_t ours;
    };
    std::vector<Run> runs_;
    std::optional<std::chrono::steady_clock::time_point> gapSince_; // waiting for a resent block
    std::optional<std::chrono::steady_clock::time_point> endedSince_; // the host said it ended
    std::optional<uint64_t> stopFrames_; // the frames the host numbered when we stopped it
    uint64_t limit_ = UINT64_MAX;        // the last Read's
    int64_t lastPairUtc_ = 0;
};

} // namespace quelbrin_net

#endif
