#include "sample_publisher.h"

#include <algorithm>
#include <chrono>

#include <nats/nats.h>

#include "clock_estimate.h"
#include "errors.h"
#include "nats_client.h"
#include "subjects.h"

namespace quelbrin_net {

using quelbrin_tool::FrameBlock;
using quelbrin_tool::LossEvent;

namespace {

int64_t Ns(quelbrin_tool::SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

RateSource SourceOf(const quelbrin_tool::RateInfo& rate) {
    if (rate.value <= 0) {
        return RateSource::Unknown;
    }
    if (rate.declared) {
        return RateSource::Declared;
    }
    // The value is the kit's whenever the kit told one, measured or not, as the capture
    // metadata names it.
    return rate.kit ? RateSource::Kit : RateSource::Measured;
}

} // namespace

// The frame count of an encoded sample message, for counting a message given up.
static uint64_t FramesOf(natsMsg* msg) {
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    if (data == nullptr || natsMsg_GetDataLength(msg) < static_cast<int>(SAMPLE_FIXED_HEADER_BYTES)) {
        return 0;
    }
    uint64_t frames = 0;
    for (int i = 0; i < 4; ++i) {
        frames |= uint64_t(data[24 + i]) << (8 * i);
    }
    return frames;
}

struct PublisherCallbacks {
    // A message the stream did not confirm in time, or refused: sent again while the
    // reason may pass (no confirmation, no stream reachable), otherwise counted lost.
    static void AckError(jsCtx* js, jsPubAckErr* pae, void* closure) {
        auto* self = static_cast<SamplePublisher*>(closure);
        const bool retry = pae->Err == NATS_TIMEOUT || pae->Err == NATS_NO_RESPONDERS ||
                           pae->Err == NATS_CONNECTION_DISCONNECTED;
        const uint64_t frames = FramesOf(pae->Msg);
        if (retry) {
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MaxWait = DURABLE_ACK_WAIT_MS;
            if (js_PublishMsgAsync(js, &pae->Msg, &po) == NATS_OK) {
                std::lock_guard<std::mutex> lock(self->mutex_);
                ++self->stats_.resent;
                return;
            }
        }
        self->CountLost(frames);
    }
};

SamplePublisher::SamplePublisher(NatsClient& client, std::string host, int module, bool durable)
    : client_(client), host_(std::move(host)), module_(module), durable_(durable),
      subject_(SamplesSubject(host_, module)), steadyZeroNs_(MonotonicNowNs()),
      utcZeroNs_(UtcNowNs()) {
    if (durable_) {
        jsOptions options;
        jsOptions_Init(&options);
        options.PublishAsync.MaxPending = DURABLE_IN_FLIGHT;
        options.PublishAsync.ErrHandler = PublisherCallbacks::AckError;
        options.PublishAsync.ErrHandlerClosure = this;
        options.PublishAsync.StallWait = 1000;
        natsStatus s = natsConnection_JetStream(&js_, client_.Handle(), &options);
        if (s != NATS_OK) {
            throw quelbrin_tool::ToolError(quelbrin_tool::EXIT_NETWORK,
                                           "JetStream: " + NatsStatusText(s, {}));
        }
    }
}

SamplePublisher::~SamplePublisher() {
    if (js_ != nullptr) {
        jsCtx_Destroy(js_);
    }
}

// The host's place of an overrun goes on as it is, in the recording's own frame indices,
// which the sample messages carry too. A channel's flag stays set until the next start, so
// a second event on one channel before a message goes is not expected; should one come,
// the range widens to hold both.
void SamplePublisher::AddOverrun(const LossEvent& e) {
    const int c = e.channel == 1 ? 1 : 0;
    const uint8_t cause = e.ringFull ? LOSS_LIBRARY_RING : LOSS_MODULE_OVERRUN;
    const uint64_t last = std::max(e.lastFrame, e.frame);
    OverrunRange& r = pending_.overrun[c];
    if (!r.Any()) {
        r.frame = e.frame;
        r.lastFrame = last;
    } else {
        r.frame = std::min(r.frame, e.frame);
        r.lastFrame = std::max(r.lastFrame, last);
    }
    r.causes |= cause;
    r.laterUndetectable = r.laterUndetectable || e.laterUndetectable;
    r.samples += e.samples;
    pending_.causes |= cause;
    pending_.channels |= static_cast<uint8_t>(1u << c);
}

void SamplePublisher::CountLost(uint64_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.backlogFrames += frames;
}

void SamplePublisher::Finish(const quelbrin_tool::RecordingOutcome&) {
    if (js_ == nullptr) {
        return;
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = DURABLE_FINISH_WAIT_MS;
    if (js_PublishAsyncComplete(js_, &po) != NATS_OK) {
        natsMsgList pending{};
        if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) {
            for (int i = 0; i < pending.Count; ++i) {
                CountLost(FramesOf(pending.Msgs[i]));
            }
            natsMsgList_Destroy(&pending);
        }
    }
}

bool SamplePublisher::SendDurable(const std::vector<uint8_t>& bytes, const std::string& id) {
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, subject_.c_str(), nullptr,
                       reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size())) != NATS_OK) {
        return false;
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = DURABLE_ACK_WAIT_MS;
    po.MsgId = id.c_str();
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(DURABLE_STALL_LIMIT_MS);
    natsStatus s;
    // NATS_TIMEOUT: DURABLE_IN_FLIGHT messages wait for confirmation (the broker is away
    // or slow); this block waits too, within the limit.
    while ((s = js_PublishMsgAsync(js_, &msg, &po)) == NATS_TIMEOUT &&
           std::chrono::steady_clock::now() < end) {
    }
    if (s != NATS_OK) {
        natsMsg_Destroy(msg);
        return false;
    }
    return true;
}

void SamplePublisher::Write(const FrameBlock& block) {
    // Frames the engine dropped from this sink's queue: their indices are missing.
    if (block.first > nextFrame_) {
        pending_.causes |= LOSS_PUBLISHING_BACKLOG;
        pending_.backlogFrames += block.first - nextFrame_;
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.backlogFrames += block.first - nextFrame_;
    }
    nextFrame_ = block.first + block.Frames();
    int64_t recordingStartNs = 0;
    SampleHeader h;
    h.host = host_;
    h.module = block.module;
    h.channels = block.channels;
    if (const auto& m = block.metadata) {
        recordingStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               m->started.utc.time_since_epoch())
                               .count();
        h.rate = m->rate.value;
        h.rateSource = SourceOf(m->rate);
        for (; lossesSeen_ < m->losses.size(); ++lossesSeen_) {
            const LossEvent& e = m->losses[lossesSeen_];
            if (e.kind != "overrun") {
                continue; // backlog shows as the jump above; an end of the module in the status
            }
            AddOverrun(e);
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.overruns;
            stats_.ringOverruns += e.ringFull ? 1 : 0;
        }
    }
    if (h.channels == 1) {
        pending_.channels &= 1;
        pending_.overrun[1] = {};
        pending_.causes = static_cast<uint8_t>((pending_.causes & LOSS_PUBLISHING_BACKLOG) |
                                               pending_.overrun[0].causes);
    }
    // The block's last frame arrived at `arrival`; at a known rate the first one came
    // (frames - 1) / rate before it.
    int64_t firstNs = Ns(block.arrival);
    if (h.rate > 0 && block.Frames() > 1) {
        firstNs -= static_cast<int64_t>(double(block.Frames() - 1) / h.rate * 1e9);
    }
    const std::size_t frames = block.Frames();
    for (std::size_t from = 0; from < frames; from += SAMPLE_MAX_FRAMES) {
        const std::size_t n = std::min(SAMPLE_MAX_FRAMES, frames - from);
        h.firstFrame = block.first + from;
        h.monotonicNs = firstNs + (h.rate > 0 ? static_cast<int64_t>(double(from) / h.rate * 1e9) : 0);
        h.utcNs = utcZeroNs_ + (h.monotonicNs - steadyZeroNs_);
        Send(h, block.samples[0].data() + from,
             block.channels == 2 ? block.samples[1].data() + from : nullptr, n,
             recordingStartNs);
    }
}

void SamplePublisher::Send(const SampleHeader& header, const uint16_t* c0, const uint16_t* c1,
                           std::size_t frames, int64_t recordingStartNs) {
    SampleHeader h = header;
    h.loss = pending_;
    std::vector<uint8_t> bytes = EncodeSampleMessage(h, c0, c1, frames);
    bool sent;
    if (durable_) {
        sent = SendDurable(bytes, host_ + "." + std::to_string(h.module) + "." +
                                      std::to_string(recordingStartNs) + "." +
                                      std::to_string(h.firstFrame));
    } else {
        sent = natsConnection_Publish(client_.Handle(), subject_.c_str(), bytes.data(),
                                      static_cast<int>(bytes.size())) == NATS_OK;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (sent) {
        pending_ = {};
        stats_.frames += frames;
        ++stats_.messages;
        stats_.pairFrame = h.firstFrame;
        stats_.pairUtcNs = h.utcNs;
        stats_.pairMonotonicNs = h.monotonicNs;
        stats_.havePair = true;
    } else {
        // Refused by the client library: these frames are backlog loss of the next message.
        pending_.causes |= LOSS_PUBLISHING_BACKLOG;
        pending_.backlogFrames += frames;
        stats_.backlogFrames += frames;
    }
}

uint64_t SamplePublisher::FramesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_.frames;
}

std::optional<uint64_t> SamplePublisher::FramesWrittenOf(int module) const {
    if (module != module_) {
        return std::nullopt;
    }
    return FramesWritten();
}

PublisherStats SamplePublisher::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

} // namespace quelbrin_net
