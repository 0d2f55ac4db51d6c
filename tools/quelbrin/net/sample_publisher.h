// The publishing sink of `quelbrin serve`: each block of a module's recording leaves as
// sample messages on quelbrin.HOST.ID.samples.
//
// The engine gives this sink, like every sink, a bounded queue of its own, so a broker or
// link that cannot keep up never stalls a module's drain: the engine drops the blocks that
// no longer fit and the frame indices jump. The publisher turns that jump into the
// publishing-backlog loss of the next message, together with the overruns and ring losses
// the module's metadata has gained since the previous message, each with the range of
// frames the host placed it in. A block the client library
// refuses (the broker is away and the reconnect buffer is full) counts the same way. Nothing
// here ever throws into the engine: a network failure is loss, reported, never the end.
//
// With a stream (`durable`) every message goes to JetStream with a Nats-Msg-Id made of host,
// module, the recording's start and its first frame, and is kept until the stream has
// acknowledged it: a message the broker never confirmed (it died with the message on the
// wire, or was away) is sent again, and the stream stores a block sent twice once. At most
// DURABLE_IN_FLIGHT messages wait for their acknowledgment; beyond them Write waits (behind
// the engine's queue) and, after DURABLE_STALL_LIMIT, gives the block up as backlog loss.
// What is still unconfirmed DURABLE_FINISH_WAIT after the end is counted lost too.
//
// Threads: Write and Finish run on the engine's threads; Stats() on any.
#ifndef QUELBRIN_TOOL_NET_SAMPLE_PUBLISHER_H
#define QUELBRIN_TOOL_NET_SAMPLE_PUBLISHER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "capture_model.h"
#include "sample_message.h"

typedef struct __jsCtx jsCtx;

namespace quelbrin_net {

class NatsClient;

constexpr int DURABLE_IN_FLIGHT = 1024;
constexpr int DURABLE_ACK_WAIT_MS = 2000;
constexpr int DURABLE_STALL_LIMIT_MS = 30000;
constexpr int DURABLE_FINISH_WAIT_MS = 10000;

struct PublisherStats {
    uint64_t frames = 0;          // published (taken by the client library)
    uint64_t messages = 0;
    uint64_t backlogFrames = 0;   // dropped before the broker had them
    uint64_t resent = 0;          // durable: messages sent again for want of a confirmation
    uint64_t overruns = 0;        // overrun events seen (module or library ring)
    uint64_t ringOverruns = 0;    // of them, with the library's ring full
    // The latest clock pair: a frame index and the host's UTC and monotonic time of it.
    uint64_t pairFrame = 0;
    int64_t pairUtcNs = 0;
    int64_t pairMonotonicNs = 0;
    bool havePair = false;
};

class SamplePublisher : public quelbrin_tool::Sink {
public:
    SamplePublisher(NatsClient& client, std::string host, int module, bool durable);
    ~SamplePublisher() override;

    std::string Name() const override { return "publishing to NATS"; }
    void Write(const quelbrin_tool::FrameBlock& block) override;
    // Durable: waits for the stream's last confirmations.
    void Finish(const quelbrin_tool::RecordingOutcome&) override;
    uint64_t FramesWritten() const override;
    std::optional<uint64_t> FramesWrittenOf(int module) const override;
    bool Takes(int module) const override { return module == module_; }
    // The network may fail for a while; the recording goes on and reports the loss.
    bool EndsOnFailure() const override { return false; }

    PublisherStats Stats() const;

private:
    friend struct PublisherCallbacks;
    bool SendDurable(const std::vector<uint8_t>& bytes, const std::string& id);
    void AddOverrun(const quelbrin_tool::LossEvent& e);
    void CountLost(uint64_t frames);
    void Send(const SampleHeader& header, const uint16_t* c0, const uint16_t* c1,
              std::size_t frames, int64_t recordingStartNs);

    NatsClient& client_;
    const std::string host_;
    const int module_;
    const bool durable_;
    const std::string subject_;
    // The steady clock's reading at one UTC reading: the host's monotonic-to-UTC mapping.
    const int64_t steadyZeroNs_;
    const int64_t utcZeroNs_;

    uint64_t nextFrame_ = 0;       // the frame index the next block should start at
    std::size_t lossesSeen_ = 0;   // metadata losses already placed in a message
    SampleLoss pending_;           // to go into the next message
    jsCtx* js_ = nullptr;         // durable: the JetStream context
    mutable std::mutex mutex_;     // guards stats_
    PublisherStats stats_;
};

} // namespace quelbrin_net

#endif
