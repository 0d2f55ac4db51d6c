#include "remote_source.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "nats_client.h"
#include "nats_stream.h"
#include "subjects.h"

namespace quelbrin_net {

using quelbrin_tool::LossEvent;
using quelbrin_tool::SourceFault;
using quelbrin_tool::ToolError;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// What the client library may hold for a subscription before it drops messages: a few
// seconds of a module at 1,000,000 frames per second.
constexpr int PENDING_MESSAGES = 65536;
constexpr int PENDING_BYTES = 256 << 20;
constexpr int CONTROL_WAIT_MS = 15000;

std::size_t BytesOf(const SampleMessage& m) {
    return 2 * m.Frames() * static_cast<std::size_t>(m.header.channels);
}

} // namespace

RemoteSource::RemoteSource(NatsClient& client, RemoteModule module, int key)
    : client_(client), module_(std::move(module)), key_(key) {
    origin_.host = module_.host;
    origin_.id = module_.id;
    origin_.broker = client_.Url();
    origin_.joined = module_.join;
    if (module_.clock) {
        quelbrin_tool::HostClock clock;
        clock.offsetNs = module_.clock->offsetNs;
        clock.uncertaintyNs = module_.clock->uncertaintyNs;
        clock.consistent = module_.clock->consistent;
        for (const auto& x : module_.clock->kept) {
            clock.exchanges.push_back({x.sentNs, x.receivedNs, x.remoteNs, x.remoteMonotonicNs});
        }
        origin_.clock = std::move(clock);
    }
}

RemoteSource::~RemoteSource() {
    // Not stopped: the lease lapses at the host, which then stops the module.
    StopRenewing();
    // The handlers use this object: they have run for the last time once these are gone.
    samples_.reset();
    status_.reset();
}

std::string RemoteSource::Name() const {
    return "module " + std::to_string(module_.id) + " of host " + module_.host;
}

void RemoteSource::Prepare() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastHeard_ = Clock::now();
    }
    try {
        status_ = client_.Subscribe(StatusSubject(module_.host, module_.id),
                                    [this](const Message& m) { OnStatus(m.Text()); });
        auto onSamples = [this](const Message& m) { OnSamples(m.Data(), m.Size()); };
        if (module_.durable) {
            samples_ = client_.SubscribeStream(SampleStreamName(module_.host),
                                               SamplesSubject(module_.host, module_.id),
                                               onSamples);
        } else {
            samples_ = client_.Subscribe(SamplesSubject(module_.host, module_.id), onSamples);
            samples_->SetPendingLimits(PENDING_MESSAGES, PENDING_BYTES);
        }
        // The broker has the subscriptions before the start request goes out.
        client_.Flush(5000);
    } catch (const NatsError& e) {
        throw ToolError(quelbrin_tool::EXIT_NETWORK, Name() + ": " + e.what());
    }
}

void RemoteSource::Control(const std::string& request, std::string& replyText, int timeoutMs) {
    Send(request);
    TakeReply(replyText, timeoutMs);
}

void RemoteSource::Send(const std::string& request) {
    try {
        asked_ = client_.Ask(ControlSubject(module_.host, module_.id), request.data(),
                             request.size());
    } catch (const NatsError& e) {
        throw ToolError(quelbrin_tool::EXIT_NETWORK, Name() + ": " + e.what());
    }
    askedAt_ = Clock::now();
}

void RemoteSource::TakeReply(std::string& replyText, int timeoutMs) {
    const std::unique_ptr<PendingRequest> asked = std::move(asked_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        askedAt_ + std::chrono::milliseconds(timeoutMs) - Clock::now());
    try {
        if (const std::optional<Message> reply = asked->Wait(static_cast<int>(left.count()))) {
            replyText = reply->Text();
            return;
        }
    } catch (const NatsError& e) {
        throw ToolError(quelbrin_tool::EXIT_NETWORK, Name() + ": " + e.what());
    }
    throw ToolError(quelbrin_tool::EXIT_NETWORK,
                    Name() + " did not answer within " + std::to_string(timeoutMs / 1000) +
                        " s: see quelbrin list --nats");
}

bool RemoteSource::Ask() {
    if (module_.join) {
        return false;
    }
    Send(module_.startRequest);
    return true;
}

quelbrin_tool::Moment RemoteSource::Begin() {
    if (module_.join) {
        return quelbrin_tool::Moment::Now();
    }
    std::string text;
    if (asked_) {
        TakeReply(text, CONTROL_WAIT_MS);
    } else {
        Control(module_.startRequest, text, CONTROL_WAIT_MS);
    }
    const quelbrin_tool::Moment moment = quelbrin_tool::Moment::Now();
    const Json reply = Json::parse(text, nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) {
        const std::string why = reply.is_object() && reply.contains("error") &&
                                        reply["error"].is_string()
                                    ? reply["error"].get<std::string>()
                                    : "an answer that is not a control reply";
        throw ToolError(quelbrin_tool::EXIT_DEVICE, Name() + " refused to start: " + why);
    }
    started_ = true;
    {
        // A recording started here is numbered from the host's frame 0 on, arrived or not.
        std::lock_guard<std::mutex> lock(mutex_);
        base_ = 0;
        nextHost_ = 0;
        origin_.firstHostFrame = 0;
        runs_.assign(1, Run{0, 0});
    }
    if (reply.contains("run") && reply["run"].is_number_unsigned()) {
        run_ = reply["run"].get<uint64_t>();
    }
    if (reply.contains("token") && reply["token"].is_string()) {
        token_ = reply["token"].get<std::string>();
    }
    const double lease = reply.contains("lease_seconds") && reply["lease_seconds"].is_number()
                             ? reply["lease_seconds"].get<double>()
                             : 0.0;
    if (!token_.empty() && lease > 0 && std::isfinite(lease)) {
        StartRenewing(lease);
    }
    return moment;
}

// Every third of the lease, and again soon after a renewal that found no broker or no
// answer, so that a link back in time keeps the lease. A refusal (the module stopped, the
// lease is another's) ends the renewals: the status says how the recording ended.
void RemoteSource::StartRenewing(double leaseSeconds) {
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(leaseSeconds / 3));
    // Bounded, so that a stop never waits long for a renewal under way.
    const int timeoutMs = std::clamp(static_cast<int>(leaseSeconds * 1000 / 3), 500, 5000);
    const std::string request = Json{{"op", "renew"}, {"token", token_}}.dump();
    renewer_ = std::thread([this, period, timeoutMs, request] {
        auto next = Clock::now() + period;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(renewMutex_);
                if (renewWake_.wait_until(lock, next, [this] { return renewEnd_; })) {
                    return;
                }
            }
            std::optional<std::string> text;
            try {
                const std::optional<Message> reply =
                    client_.Request(ControlSubject(module_.host, module_.id), request.data(),
                                    request.size(), timeoutMs);
                if (reply) {
                    text = reply->Text();
                }
            } catch (const NatsError&) {
                // Cut off: tried again shortly.
            }
            if (!text) {
                next = Clock::now() + std::min<Clock::duration>(period, std::chrono::milliseconds(200));
                continue;
            }
            const Json answer = Json::parse(*text, nullptr, false);
            if (!answer.is_object() || answer.value("ok", false) != true) {
                return;
            }
            next = Clock::now() + period;
        }
    });
}

void RemoteSource::StopRenewing() {
    {
        std::lock_guard<std::mutex> lock(renewMutex_);
        renewEnd_ = true;
    }
    renewWake_.notify_all();
    if (renewer_.joinable()) {
        renewer_.join();
    }
}

// The stop of the recording we started: with its lease token, so that it cannot stop the
// recording of a client that started the module after our lease lapsed.
std::string RemoteSource::StopRequest() const {
    Json request{{"op", "stop"}};
    if (!token_.empty()) {
        request["token"] = token_;
    }
    return request.dump();
}

quelbrin_tool::KitIdentity RemoteSource::Kit() const {
    return module_.kit ? *module_.kit : quelbrin_tool::KitIdentity{"unknown", std::nullopt, std::nullopt};
}

void RemoteSource::Abandon() {
    if (asked_) {
        // Asked to start and never begun: the host may have started it all the same.
        std::string text;
        try {
            TakeReply(text, CONTROL_WAIT_MS);
        } catch (const ToolError&) {
            return; // no answer: the host ends the module when it goes
        }
        const Json reply = Json::parse(text, nullptr, false);
        started_ = reply.is_object() && reply.value("ok", false) == true;
    }
    if (!started_) {
        return;
    }
    started_ = false;
    StopRenewing();
    std::string ignored;
    try {
        Control(StopRequest(), ignored, CONTROL_WAIT_MS);
    } catch (const ToolError&) {
        // Nothing was recorded; the host ends the module when it goes.
    }
}

void RemoteSource::OnSamples(const uint8_t* data, std::size_t size) {
    SampleMessage m;
    std::string error;
    const bool read = DecodeSampleMessage(data, size, m, error);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return;
    }
    // Anyone on the broker may publish here: a message that is not this module's is not
    // taken, and the frames of one of its own that could not be read show as a gap.
    if (!read || m.header.host != module_.host || m.header.module != module_.id) {
        return;
    }
    lastHeard_ = Clock::now();
    const std::size_t bytes = BytesOf(m);
    if (queuedBytes_ + bytes > REMOTE_QUEUE_BYTES) {
        return; // its frames become the next message's gap, a network loss
    }
    queuedBytes_ += bytes;
    receivedEnd_ = std::max(receivedEnd_, m.header.firstFrame + m.Frames());
    auto at = queue_.end();
    if (module_.durable) {
        // A front half handed on already keeps its place.
        const auto first = partial_ > 0 ? queue_.begin() + 1 : queue_.begin();
        while (at != queue_.begin() && at != first &&
               std::prev(at)->header.firstFrame > m.header.firstFrame) {
            --at;
        }
    }
    queue_.insert(at, std::move(m));
}

void RemoteSource::OnStatus(const std::string& text) {
    const Json status = Json::parse(text, nullptr, false);
    if (!status.is_object() || status.value("host", std::string()) != module_.host ||
        !status.contains("module") || !status["module"].is_number_integer() ||
        status["module"].get<int>() != module_.id) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lastHeard_ = Clock::now();
    statusSeen_ = true;
    hostRunning_ = status.value("running", false);
    hostState_ = status.contains("state") && status["state"].is_string()
                     ? status["state"].get<std::string>()
                     : std::string();
    statusRun_ = status.contains("run") && status["run"].is_number_unsigned()
                     ? status["run"].get<uint64_t>()
                     : 0;
    hostLastFrames_.reset();
    hostLastEnd_.clear();
    if (!hostRunning_ && status.contains("last_frames") &&
        status["last_frames"].is_number_unsigned()) {
        hostLastFrames_ = status["last_frames"].get<uint64_t>();
    }
    if (!hostRunning_ && status.contains("last_end") && status["last_end"].is_string()) {
        hostLastEnd_ = status["last_end"].get<std::string>();
    }
    if (status.contains("fill_percent") && status["fill_percent"].is_array() &&
        status["fill_percent"].size() == 2) {
        for (int c = 0; c < 2; ++c) {
            const Json& f = status["fill_percent"][static_cast<std::size_t>(c)];
            hostFill_[c] = f.is_number_integer() ? f.get<int32_t>() : 0;
        }
    }
}

// Under mutex_: our index of the host's frame `host`. Lost frames take no index here, so
// a frame of a gap is the first one after it; a frame not yet received is counted on from
// the latest run (a later gap can only bring it nearer, so a last frame stays a bound).
uint64_t RemoteSource::Ours(uint64_t host) const {
    if (runs_.empty() || host <= runs_.front().host) {
        return 0;
    }
    const auto next = std::upper_bound(runs_.begin(), runs_.end(), host,
                                       [](uint64_t x, const Run& r) { return x < r.host; });
    const Run& run = *std::prev(next);
    const uint64_t ahead = host - run.host;
    uint64_t ours = run.ours > UINT64_MAX - ahead ? UINT64_MAX : run.ours + ahead;
    if (next != runs_.end()) {
        ours = std::min(ours, next->ours);
    }
    return ours;
}

// Under mutex_: one message from `partial_` on, its losses first when it is new.
void RemoteSource::Take(SampleMessage& m, uint64_t limit, quelbrin_tool::SourceRead& read) {
    const SampleHeader& h = m.header;
    if (partial_ == 0) {
        const bool first = !base_;
        if (first) {
            base_ = module_.join ? h.firstFrame : 0;
            nextHost_ = *base_;
            origin_.firstHostFrame = base_;
            runs_.assign(1, Run{*base_, 0});
        }
        // A message sent again (a stream's redelivery) or one from before the join.
        const uint64_t end = h.firstFrame + m.Frames();
        if (end <= nextHost_) {
            partial_ = m.Frames();
            return;
        }
        partial_ = static_cast<std::size_t>(nextHost_ > h.firstFrame ? nextHost_ - h.firstFrame : 0);
        // What a joined recording's first message reports lies before the join.
        const bool report = !(first && module_.join);
        if (h.firstFrame > nextHost_) {
            const uint64_t gap = h.firstFrame - nextHost_;
            const uint64_t backlog = report ? std::min(gap, h.loss.backlogFrames) : 0;
            if (backlog > 0) {
                LossEvent e;
                e.channel = -1;
                e.frame = e.lastFrame = delivered_;
                e.kind = "backlog";
                e.samples = backlog;
                e.sink = "publishing on host " + module_.host;
                losses_.push_back(e);
            }
            if (gap > backlog) {
                LossEvent e;
                e.channel = -1;
                e.frame = e.lastFrame = delivered_;
                e.kind = "network";
                e.samples = gap - backlog;
                losses_.push_back(e);
            }
            runs_.push_back({h.firstFrame, delivered_});
        }
        for (int c = 0; c < module_.channels; ++c) {
            const OverrunRange& r = h.loss.overrun[c];
            // A joined recording's frame 0 is the host's *base_: a gap no later than that
            // lies before the join.
            if (!r.Any() || (module_.join && r.lastFrame <= *base_)) {
                continue;
            }
            LossEvent e;
            e.channel = c;
            e.frame = Ours(r.frame);
            e.lastFrame = Ours(r.lastFrame);
            e.kind = "overrun";
            e.ringFull = (r.causes & LOSS_LIBRARY_RING) != 0;
            e.laterUndetectable = r.laterUndetectable;
            e.samples = r.samples;
            losses_.push_back(e);
        }
        if (partial_ == 0 &&
            (origin_.pairs.empty() || h.utcNs - lastPairUtc_ >= 1000000000LL)) {
            quelbrin_tool::HostClockPair pair{delivered_, h.firstFrame, h.utcNs, h.monotonicNs};
            if (origin_.pairs.size() >= REMOTE_PAIRS_KEPT) {
                origin_.pairs.back() = pair;
            } else {
                origin_.pairs.push_back(pair);
            }
            lastPairUtc_ = h.utcNs;
        }
        lastHeader_ = h;
    }
    const std::size_t left = m.Frames() - partial_;
    const std::size_t room =
        static_cast<std::size_t>(std::min<uint64_t>(left, limit - std::min(limit, delivered_)));
    for (int c = 0; c < module_.channels; ++c) {
        const auto from = m.samples[c].begin() + static_cast<std::ptrdiff_t>(partial_);
        read.frames[c].insert(read.frames[c].end(), from,
                              from + static_cast<std::ptrdiff_t>(room));
    }
    partial_ += room;
    delivered_ += room;
    nextHost_ = h.firstFrame + partial_;
    read.taken += room * static_cast<std::size_t>(module_.channels);
}

void RemoteSource::Read(uint64_t limit, quelbrin_tool::SourceRead& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    while (!queue_.empty() && delivered_ < limit && !fault_) {
        SampleMessage& m = queue_.front();
        if (m.header.channels != module_.channels) {
            fault_ = SourceFault{quelbrin_tool::EXIT_USAGE,
                                 Name() + " sends " + std::to_string(m.header.channels) +
                                     " channel(s), and the recording asked for " +
                                     std::to_string(module_.channels) + ": give --channels " +
                                     std::to_string(m.header.channels)};
            read.fault = fault_;
            return;
        }
        // From a stream, a gap may yet be filled by a block sent again.
        if (module_.durable && partial_ == 0 && base_ && m.header.firstFrame > nextHost_ &&
            !stopping_) {
            const auto now = Clock::now();
            if (!gapSince_) {
                gapSince_ = now;
            }
            if (now - *gapSince_ < REMOTE_REORDER_WAIT) {
                return;
            }
        }
        gapSince_.reset();
        Take(m, limit, read);
        if (partial_ < m.Frames()) {
            break; // the limit: the rest waits
        }
        queuedBytes_ -= BytesOf(m);
        queue_.pop_front();
        partial_ = 0;
    }
}

quelbrin_tool::SourceLook RemoteSource::Look(uint64_t) {
    quelbrin_tool::SourceLook look;
    const bool connected = client_.Connected();
    std::lock_guard<std::mutex> lock(mutex_);
    look.losses.swap(losses_);
    const auto now = Clock::now();
    // While this side cannot reach the broker, the host's silence says nothing of the host.
    if (!connected) {
        lastHeard_ = now;
    }
    if (now - lastHeard_ >= HOST_SILENT_AFTER && !fault_) {
        const auto code = delivered_ > 0 ? quelbrin_tool::EXIT_DATA_LOSS
                                         : quelbrin_tool::EXIT_NETWORK;
        fault_ = SourceFault{code, "host " + module_.host + " stopped answering: nothing from " +
                                       "its module " + std::to_string(module_.id) + " for " +
                                       std::to_string(HOST_SILENT_AFTER.count()) +
                                       " s while the broker was reachable"};
        look.fault = fault_;
        return look;
    }
    const bool current = statusSeen_ && (!started_ || statusRun_ >= run_);
    if (!current) {
        // Nothing said yet of this recording: it runs, as its start said.
        look.state = quelbrin_tool::ModuleState::Acquiring;
    } else if (!hostRunning_) {
        look.state = quelbrin_tool::ModuleState::Idle;
        if (!origin_.hostEnd) {
            // It ended there, before any stop of ours: the host's words are the evidence.
            origin_.hostEnd = hostLastEnd_.empty() ? std::string("ended") : hostLastEnd_;
        }
        // The host has sent its last frame: those still on their way are waited for, and
        // what never comes is lost at the end.
        const uint64_t last = hostLastFrames_.value_or(0);
        if (base_ && nextHost_ < last && delivered_ < limit_) {
            if (!endedSince_) {
                endedSince_ = now;
            }
            const auto wait = module_.durable ? REMOTE_REORDER_WAIT : REMOTE_TAIL_WAIT;
            if (now - *endedSince_ < wait || (!queue_.empty() && !module_.durable)) {
                look.state = quelbrin_tool::ModuleState::Acquiring;
            } else if (queue_.empty()) {
                LossEvent e;
                e.channel = -1;
                e.frame = e.lastFrame = delivered_;
                e.kind = "network";
                e.samples = last - nextHost_;
                look.losses.push_back(e);
                nextHost_ = last;
            } else {
                look.state = quelbrin_tool::ModuleState::Acquiring; // the queue drains first
            }
        }
    } else {
        look.state = hostState_ == "waiting" ? quelbrin_tool::ModuleState::Waiting
                                             : quelbrin_tool::ModuleState::Acquiring;
    }
    return look;
}

std::optional<SourceFault> RemoteSource::Stop() {
    if (!started_) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true; // a joined recording goes on there; what came so far is ours
        return std::nullopt;
    }
    started_ = false;
    StopRenewing();
    std::optional<uint64_t> frames;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (origin_.hostEnd) {
            // The host ended the recording itself, and its serve may be gone: there is
            // nothing to stop, only its last frames to wait for.
            frames = hostLastFrames_.value_or(receivedEnd_);
        }
    }
    if (!frames) {
        std::string text;
        try {
            Control(StopRequest(), text, CONTROL_WAIT_MS);
        } catch (const ToolError& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            return SourceFault{e.Code(), e.what()};
        }
        const Json reply = Json::parse(text, nullptr, false);
        if (!reply.is_object() || reply.value("ok", false) != true) {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            const std::string why = reply.is_object() && reply.contains("error") &&
                                            reply["error"].is_string()
                                        ? reply["error"].get<std::string>()
                                        : "an answer that is not a control reply";
            return SourceFault{quelbrin_tool::EXIT_DEVICE, Name() + " refused to stop: " + why};
        }
        // The host has sent every frame of the recording when it answers.
        frames = reply.contains("frames") && reply["frames"].is_number_unsigned()
                     ? reply["frames"].get<uint64_t>()
                     : 0;
    }
    // Wait until the recording's frames are here (or what is missing of them shows as a gap).
    stopFrames_ = *frames;
    const auto end = Clock::now() + (module_.durable ? REMOTE_REORDER_WAIT : REMOTE_TAIL_WAIT);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if ((receivedEnd_ >= *frames && (!module_.durable || Contiguous(*frames))) ||
                Clock::now() >= end) {
                stopping_ = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::vector<LossEvent> RemoteSource::Final() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LossEvent> losses;
    losses.swap(losses_); // placed by the last reads
    // The frames the host sent before it stopped and that never came; a recording that has
    // its asked number of frames does not need them.
    if (stopFrames_ && base_ && nextHost_ < *stopFrames_ && delivered_ < limit_) {
        LossEvent e;
        e.channel = -1;
        e.frame = e.lastFrame = delivered_;
        e.kind = "network";
        e.samples = *stopFrames_ - nextHost_;
        losses.push_back(e);
    }
    return losses;
}

// Under mutex_, on the drain's thread: the queue holds every frame from the next one
// expected up to `end`.
bool RemoteSource::Contiguous(uint64_t end) const {
    uint64_t next = nextHost_;
    for (const auto& m : queue_) {
        if (next >= end) {
            break;
        }
        if (m.header.firstFrame > next) {
            return false;
        }
        next = std::max(next, m.header.firstFrame + m.Frames());
    }
    return next >= end;
}

void RemoteSource::Levels(int32_t waiting[2], int32_t fill[2]) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t frames = 0;
    for (const auto& m : queue_) {
        frames += m.Frames();
    }
    frames -= std::min<uint64_t>(frames, partial_);
    const auto w = static_cast<int32_t>(std::min<uint64_t>(frames, INT32_MAX));
    waiting[0] = w;
    waiting[1] = module_.channels == 2 ? w : 0;
    fill[0] = hostFill_[0];
    fill[1] = hostFill_[1];
}

std::optional<quelbrin_tool::RateInfo> RemoteSource::Rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lastHeader_ || !(lastHeader_->rate > 0) || !std::isfinite(lastHeader_->rate)) {
        return std::nullopt;
    }
    quelbrin_tool::RateInfo rate;
    rate.value = lastHeader_->rate;
    switch (lastHeader_->rateSource) {
    case RateSource::Declared: rate.declared = true; break;
    case RateSource::Kit: rate.kit = rate.value; break;
    default: rate.measured = rate.value; break;
    }
    return rate;
}

std::optional<quelbrin_tool::RemoteOrigin> RemoteSource::Remote() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return origin_;
}

} // namespace quelbrin_net
