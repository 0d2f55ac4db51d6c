// quelbrin serve: owns the modules of this computer and serves them over NATS. Each module
// answers control requests (control_request.h); a started module's recording runs through
// the engine with a publishing sink (sample_publisher.h) and nothing else, so the network
// never stalls its drain. Status goes out about once a second, the host's announcement at
// the start, every few seconds and when a module starts or ends, and the host answers clock
// and discovery requests. quelbrin list --nats, the other side of discovery, is here too.
#include "commands.h"
#include "errors.h"

#ifdef QUELBRIN_TOOL_NATS

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <quelbrin.h>

#include "clock_estimate.h"
#include "control_request.h"
#include "discovery.h"
#include "interrupt.h"
#include "kit_control.h"
#include "nats_client.h"
#include "nats_stream.h"
#include "plan.h"
#include "recording.h"
#include "verdict.h"
#include "sample_publisher.h"
#include "session.h"
#include "subjects.h"

namespace quelbrin_tool {

using namespace quelbrin_net;
using Json = nlohmann::json;

namespace {

constexpr auto STATUS_INTERVAL = std::chrono::seconds(1);
constexpr auto ANNOUNCE_INTERVAL = std::chrono::seconds(5);
// What may wait for the broker per module: a few seconds at 1,000,000 frames per second.
constexpr std::size_t SERVE_BACKLOG_BYTES = std::size_t(16) << 20;
// How long a start request waits to learn whether the module started.
constexpr auto START_REPLY_WAIT = std::chrono::seconds(10);
// How often leases and the broker's connection are looked at.
constexpr auto LEASE_TICK = std::chrono::milliseconds(100);

// A lease token: 128 random bits in hex, which no other client guesses.
std::string NewToken() {
    std::random_device random;
    std::string token;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        const uint32_t bits = random();
        for (int b = 0; b < 8; ++b) {
            token += hex[(bits >> (4 * b)) & 0xF];
        }
    }
    return token;
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", seconds);
    return text;
}

// The kit serving this host's modules, as it says (as in capture metadata), for consumers
// to record with the samples.
Json KitAnswer() {
    const KitIdentity kit = ServingKit();
    return Json{{"name", kit.name},
                {"version", kit.version ? Json(*kit.version) : Json(nullptr)},
                {"simulated", kit.simulated ? Json(*kit.simulated) : Json(nullptr)}};
}

const char* StateName(uint8_t state) {
    switch (state) {
    case 1: return "waiting";
    case 2: return "acquiring";
    default: return "idle";
    }
}

// One served module: its control subscription and, while it runs, its recording. Control
// requests of one module take `controlMutex` one at a time (a start may wait seconds for the
// module); the status and the recording's own thread take only `stateMutex`, briefly.
struct Served {
    int id = 0;
    std::mutex controlMutex;
    std::thread runner;                   // under controlMutex
    std::atomic<bool> running{false};
    // Counts the module's recordings: a consumer that started one tells its statuses from
    // those of the one before.
    std::atomic<uint64_t> run{0};
    std::mutex stateMutex;                // guards those below up to `control`
    std::unique_ptr<Recording> recording;
    SamplePublisher* publisher = nullptr; // owned by `recording`
    std::optional<ModuleProgress> progress;
    std::string lastEnd;                  // how the last recording ended, for the status
    std::string lastStop;                 // why: "ended", "stop request", "lease expired", ...
    uint64_t lastFrames = 0;              // the frames the last recording numbered
    std::optional<RecordingOutcome> lastOutcome; // of the last recording, once it ended
    std::atomic<bool> stopAsked{false};   // the running recording ends because it was told to
    std::atomic<bool> endSaid{false};     // its end is in the log already
    std::string stopCause;                // why the running recording is being stopped
    // The running recording's lease: its token, its length (0: none) and when it lapses.
    std::string leaseToken;
    double leaseSeconds = 0;
    SteadyClock::time_point leaseEnd{};
    std::unique_ptr<Subscription> control;
};

class Server {
public:
    Server(const ServeOptions& options, NatsClient& client, std::string host,
           std::vector<int> ids)
        : options_(options), client_(client), host_(std::move(host)) {
        for (int id : ids) {
            auto m = std::make_unique<Served>();
            m->id = id;
            modules_.push_back(std::move(m));
        }
    }

    int Run() {
        ClockResponder clock(client_, host_);
        discover_ = client_.Subscribe(DISCOVER_SUBJECT, [this](const Message& request) {
            client_.Reply(request, Announcement().dump());
        });
        for (auto& m : modules_) {
            Served* served = m.get();
            served->control = client_.Subscribe(
                ControlSubject(host_, served->id),
                [this, served](const Message& request) { Control(*served, request); });
        }
        client_.Flush(2000);
        Announce();
        std::fprintf(stderr, "quelbrin serve: host %s, modules %s, on %s%s%s\n", host_.c_str(),
                     IdText(Ids()).c_str(), client_.Url().c_str(),
                     options_.readOnly ? ", read-only" : "", options_.durable ? ", durable" : "");
        if (options_.readOnly) {
            try {
                StartOwn();
            } catch (const ToolError&) {
                Leave();
                throw;
            }
        }
        auto lastAnnounce = SteadyClock::now();
        auto lastStatus = SteadyClock::now();
        bool cutOff = false;
        // A read-only host's modules run as it started them: once all have ended there is
        // nothing more it can serve.
        while (!Interrupted() && !(options_.readOnly && NoneRunning())) {
            std::this_thread::sleep_for(LEASE_TICK);
            KeepLeases(cutOff);
            if (SteadyClock::now() - lastStatus < STATUS_INTERVAL) {
                continue;
            }
            lastStatus = SteadyClock::now();
            for (auto& m : modules_) {
                PublishStatus(*m);
            }
            if (SteadyClock::now() - lastAnnounce >= ANNOUNCE_INTERVAL || changed_.exchange(false)) {
                lastAnnounce = SteadyClock::now();
                Announce();
            }
        }
        Leave();
        return options_.readOnly ? OwnVerdict() : EXIT_OK;
    }

private:
    // Ends serving: every module stopped, its last status and the host's leaving said.
    void Leave() {
        for (auto& m : modules_) {
            m->control.reset();
        }
        discover_.reset();
        for (auto& m : modules_) {
            StopModule(*m, "serve ended");
            PublishStatus(*m);
        }
        Json leaving = Announcement();
        leaving["leaving"] = true;
        Publish(ANNOUNCE_SUBJECT, leaving.dump());
        client_.Flush(2000);
        for (auto& m : modules_) {
            if (m->endSaid.load()) {
                continue;
            }
            std::lock_guard<std::mutex> lock(m->stateMutex);
            std::fprintf(stderr, "quelbrin serve: module %d: %s\n", m->id,
                         m->lastEnd.empty() ? "not started" : m->lastEnd.c_str());
        }
    }

    // A read-only host starts every module with the command line's settings, all launched
    // before any start is waited for, so that they start together. One that cannot start
    // stops the others: the host serves as asked or not at all.
    void StartOwn() {
        std::vector<std::pair<Served*, std::future<StartResult>>> launched;
        try {
            for (auto& m : modules_) {
                std::lock_guard<std::mutex> control(m->controlMutex);
                launched.emplace_back(m.get(), Launch(*m, options_.start));
            }
            for (auto& [served, told] : launched) {
                std::lock_guard<std::mutex> control(served->controlMutex);
                Await(*served, told);
            }
        } catch (const ToolError&) {
            for (auto& each : launched) {
                StopModule(*each.first);
            }
            throw;
        }
    }

    bool NoneRunning() const {
        return std::none_of(modules_.begin(), modules_.end(),
                            [](const auto& m) { return m->running.load(); });
    }

    // A read-only host's exit code: its modules' recordings judged as one of acquire is, and
    // frames its publishers could not hand to the broker (which the engine never saw) as loss.
    int OwnVerdict() {
        RecordingOutcome all;
        std::vector<std::pair<int, uint64_t>> refused; // (module, frames) the broker never had
        for (auto& m : modules_) {
            std::lock_guard<std::mutex> lock(m->stateMutex);
            if (!m->lastOutcome) {
                continue;
            }
            uint64_t dropped = 0; // by the engine in front of the publisher, said in its metadata
            for (ModuleOutcome& outcome : m->lastOutcome->modules) {
                for (const LossEvent& e : outcome.metadata->losses) {
                    dropped += e.kind == "backlog" ? e.samples : 0;
                }
                all.modules.push_back(outcome);
            }
            for (SinkOutcome& sink : m->lastOutcome->sinks) {
                all.sinks.push_back(sink);
            }
            const uint64_t lost = m->publisher != nullptr ? m->publisher->Stats().backlogFrames : 0;
            if (lost > dropped) {
                refused.emplace_back(m->id, lost - dropped);
            }
        }
        int code = Verdict(all, false, stderr);
        for (const auto& [id, frames] : refused) {
            std::fprintf(stderr,
                         "quelbrin serve: module %d: %llu samples per channel never reached the "
                         "broker (it was away and the client's buffer was full); each "
                         "consumer's next message said where\n",
                         id, static_cast<unsigned long long>(frames));
            code = code == EXIT_OK ? EXIT_DATA_LOSS : code;
        }
        return code;
    }

    std::vector<int> Ids() const {
        std::vector<int> ids;
        for (const auto& m : modules_) {
            ids.push_back(m->id);
        }
        return ids;
    }

    void Publish(const std::string& subject, const std::string& text) {
        try {
            client_.Publish(subject, text.data(), text.size());
        } catch (const NatsError&) {
            // Status and announcements come again within seconds; the samples' own losses
            // are counted by the publisher.
        }
    }

    // Cut off from the broker, serve cannot hear renewals: every lease waits, and starts
    // afresh once the connection is back. Otherwise a lease not renewed in time stops its
    // module.
    void KeepLeases(bool& cutOff) {
        const bool connected = client_.Connected();
        if (connected == cutOff) {
            cutOff = !connected;
            std::fprintf(stderr, "quelbrin serve: %s\n",
                         cutOff ? "cut off from the broker: leases wait until it is back"
                                : "the broker is back: leases start afresh");
        }
        const auto now = SteadyClock::now();
        for (auto& m : modules_) {
            std::unique_lock<std::mutex> state(m->stateMutex);
            if (!m->running.load() || m->leaseSeconds <= 0) {
                continue;
            }
            if (cutOff) {
                m->leaseEnd = now + LeaseLength(m->leaseSeconds);
                continue;
            }
            if (now < m->leaseEnd) {
                continue;
            }
            state.unlock();
            // A start or stop under way holds the module: the lease is looked at again
            // at the next tick.
            std::unique_lock<std::mutex> control(m->controlMutex, std::try_to_lock);
            if (!control.owns_lock()) {
                continue;
            }
            double seconds = 0;
            {
                std::lock_guard<std::mutex> again(m->stateMutex);
                if (!m->running.load() || m->leaseSeconds <= 0 ||
                    SteadyClock::now() < m->leaseEnd) {
                    continue;
                }
                seconds = m->leaseSeconds;
                m->stopCause = "lease expired";
            }
            StopRunner(*m);
            std::lock_guard<std::mutex> ended(m->stateMutex);
            std::fprintf(stderr,
                         "quelbrin serve: module %d: lease expired (not renewed for %s s): "
                         "stopped after %llu frames; it is free for the next start\n",
                         m->id, SecondsText(seconds).c_str(),
                         static_cast<unsigned long long>(m->lastFrames));
            m->endSaid.store(true);
        }
    }

    static SteadyClock::duration LeaseLength(double seconds) {
        return std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(seconds));
    }

    // Under stateMutex: what the status says of the running recording's lease.
    static Json LeaseJson(const Served& m) {
        if (m.leaseSeconds <= 0) {
            return nullptr;
        }
        const double left =
            std::chrono::duration<double>(m.leaseEnd - SteadyClock::now()).count();
        return Json{{"seconds", m.leaseSeconds}, {"left_s", std::max(0.0, left)}};
    }

    // Under stateMutex: how long the running recording goes on, and how to stop it.
    static std::string AcquiringText(const Served& m) {
        std::string text = "module " + std::to_string(m.id) + " is already acquiring ";
        if (m.leaseSeconds > 0) {
            const double left = std::max(
                0.0, std::chrono::duration<double>(m.leaseEnd - SteadyClock::now()).count());
            text += "for another client, whose lease runs " + SecondsText(left) +
                    " s more unless renewed";
        } else {
            text += "with no lease (it runs until stopped)";
        }
        return text + "; stop it first with a stop request ({\"op\": \"stop\"} on its " +
               "control subject)";
    }

    Json Announcement() {
        Json modules = Json::array();
        for (auto& m : modules_) {
            modules.push_back({{"id", m->id}, {"running", m->running.load()}});
        }
        return Json{{"host", host_},
                    {"modules", modules},
                    {"read_only", options_.readOnly},
                    {"durable", options_.durable},
                    {"kit", KitAnswer()},
                    {"tool", QUELBRIN_TOOL_VERSION},
                    {"utc_ns", UtcNowNs()}};
    }

    void Announce() { Publish(ANNOUNCE_SUBJECT, Announcement().dump()); }

    Json Status(Served& m) {
        Json status{{"host", host_}, {"module", m.id}, {"utc_ns", UtcNowNs()},
                    {"monotonic_ns", MonotonicNowNs()}};
        const bool running = m.running.load();
        status["running"] = running;
        status["run"] = m.run.load();
        std::lock_guard<std::mutex> lock(m.stateMutex);
        if (running) {
            status["lease"] = LeaseJson(m);
        }
        if (running && m.progress) {
            const ModuleProgress& p = *m.progress;
            status["state"] = StateName(p.state);
            status["fill_percent"] = {p.fill[0], p.fill[1]};
            status["waiting"] = {p.waiting[0], p.waiting[1]};
            status["frames"] = p.frames;
            status["rate"] = p.rate;
            status["backlog_bytes"] = p.backlogBytes;
        } else {
            uint8_t state = 0, overrun = 0;
            int32_t w0 = 0, w1 = 0, f0 = 0, f1 = 0;
            const auto module = static_cast<int16_t>(m.id);
            if (Quelbrin_Status_Get(module, &state, &overrun) == 0 &&
                Quelbrin_Length(module, &w0, &w1, &f0, &f1) == 0) {
                status["state"] = StateName(state);
                status["fill_percent"] = {f0, f1};
                status["waiting"] = {w0, w1};
            } else {
                status["state"] = "absent";
            }
        }
        if (m.publisher != nullptr) {
            const PublisherStats s = m.publisher->Stats();
            status["published_frames"] = s.frames;
            status["messages"] = s.messages;
            status["losses"] = {{"overrun_events", s.overruns - s.ringOverruns},
                                {"ring_events", s.ringOverruns},
                                {"backlog_frames", s.backlogFrames}};
            status["resent"] = s.resent;
            if (s.havePair) {
                status["clock_pair"] = {{"frame", s.pairFrame},
                                        {"utc_ns", s.pairUtcNs},
                                        {"monotonic_ns", s.pairMonotonicNs}};
            }
        }
        if (!m.lastEnd.empty()) {
            status["last_end"] = m.lastEnd;
            status["last_stop"] = m.lastStop;
            status["last_frames"] = m.lastFrames;
        }
        return status;
    }

    void PublishStatus(Served& m) { Publish(StatusSubject(host_, m.id), Status(m).dump()); }

    void Control(Served& m, const Message& request) {
        std::string reply;
        try {
            if (options_.readOnly) {
                throw UsageError("host " + host_ + " serves read-only: it takes no control "
                                 "requests");
            }
            const ControlRequest r = ParseControlRequest(request.Data(), request.Size());
            reply = ControlReplyOk(Do(m, r).dump());
        } catch (const ToolError& e) {
            reply = ControlReplyError(e.what());
        } catch (const std::exception& e) {
            reply = ControlReplyError(std::string("the request failed: ") + e.what());
        }
        try {
            client_.Reply(request, reply);
        } catch (const NatsError&) {
            // The requester went away with the connection; it sees its request time out.
        }
    }

    Json Do(Served& m, const ControlRequest& r) {
        const auto module = static_cast<int16_t>(m.id);
        if (r.op == ControlOp::Status) {
            return Status(m);
        }
        if (r.op == ControlOp::Renew) {
            return Renew(m, r.token);
        }
        std::lock_guard<std::mutex> control(m.controlMutex);
        switch (r.op) {
        case ControlOp::Start: return Start(m, r.start);
        case ControlOp::Stop: return Stop(m, r.token);
        case ControlOp::Status:
        case ControlOp::Renew: break;
        case ControlOp::Clock:
        case ControlOp::Threshold:
        case ControlOp::InputTypes: {
            if (m.running.load()) {
                throw UsageError("module " + std::to_string(m.id) +
                                 " is acquiring: stop it before changing its settings");
            }
            ApplySettings(m.id, r.settings);
            return Json{{"module", m.id}, {"op", ControlOpName(r.op)}};
        }
        case ControlOp::DioRead: {
            uint8_t value = 0;
            Check("Quelbrin_Dio_Read", m.id, Quelbrin_Dio_Read(module, &value));
            return Json{{"module", m.id}, {"input", value}};
        }
        case ControlOp::DioWrite:
            Check("Quelbrin_Dio_Write", m.id, Quelbrin_Dio_Write(module, r.dio));
            return Json{{"module", m.id}, {"output", r.dio}};
        }
        return Json::object();
    }

    // What a recording's start came to: empty, or why it failed.
    struct StartResult {
        ExitCode code = EXIT_OK;
        std::string error;
    };

    // Only the starter's token keeps its lease: another client's requests never do.
    Json Renew(Served& m, const std::string& token) {
        std::lock_guard<std::mutex> lock(m.stateMutex);
        if (!m.running.load() || m.leaseToken.empty()) {
            throw UsageError("module " + std::to_string(m.id) + " is not acquiring" +
                             (m.lastStop.empty() ? std::string() : " (" + m.lastStop + ")") +
                             ": there is no lease to renew");
        }
        if (token != m.leaseToken) {
            throw UsageError("module " + std::to_string(m.id) +
                             " acquires for another client: this token holds no lease of it");
        }
        if (m.leaseSeconds > 0) {
            m.leaseEnd = SteadyClock::now() + LeaseLength(m.leaseSeconds);
        }
        return Json{{"module", m.id}, {"run", m.run.load()}, {"lease_seconds", m.leaseSeconds}};
    }

    // Under controlMutex.
    Json Start(Served& m, const AcquireOptions& o) {
        std::future<StartResult> told = Launch(m, o);
        std::string token;
        double leaseSeconds = 0;
        {
            std::lock_guard<std::mutex> lock(m.stateMutex);
            token = m.leaseToken;
            leaseSeconds = m.leaseSeconds;
        }
        const uint64_t run = Await(m, told);
        {
            // The lease runs from the reply, however long the module took to start.
            std::lock_guard<std::mutex> lock(m.stateMutex);
            if (m.leaseToken == token && leaseSeconds > 0) {
                m.leaseEnd = SteadyClock::now() + LeaseLength(leaseSeconds);
            }
        }
        return Json{{"module", m.id}, {"started", true}, {"run", run}, {"token", token},
                    {"lease_seconds", leaseSeconds}};
    }

    // Under controlMutex: the recording's thread started; its future says how the start went.
    std::future<StartResult> Launch(Served& m, const AcquireOptions& o) {
        if (m.running.load()) {
            std::lock_guard<std::mutex> lock(m.stateMutex);
            throw UsageError(AcquiringText(m));
        }
        if (m.runner.joinable()) {
            m.runner.join();
        }
        ModulePlan plan = MakeModulePlan(o, m.id);
        plan.throttleMs = options_.throttleMs;
        RecordingOptions recordingOptions;
        recordingOptions.backlogBytes = SERVE_BACKLOG_BYTES;
        // Ctrl-C ends serving, which stops each recording in turn.
        recordingOptions.endsOnInterrupt = false;
        auto recording = std::make_unique<Recording>(std::vector<ModulePlan>{plan},
                                                     recordingOptions);
        auto publisher = std::make_unique<SamplePublisher>(client_, host_, m.id,
                                                           options_.durable);
        SamplePublisher* pub = publisher.get();
        recording->AddSink(std::move(publisher));
        Recording* rec = recording.get();
        const std::string token = NewToken();
        // A read-only host's own start has no lease: nobody else may start or stop it.
        const double leaseSeconds =
            options_.readOnly ? 0.0 : o.lease.value_or(LEASE_DEFAULT_SECONDS);
        {
            std::lock_guard<std::mutex> lock(m.stateMutex);
            m.recording = std::move(recording); // the previous one, ended, goes
            m.publisher = pub;
            m.progress.reset();
            m.stopCause.clear();
            m.leaseToken = token;
            m.leaseSeconds = leaseSeconds;
            m.leaseEnd = SteadyClock::now() + LeaseLength(leaseSeconds);
        }
        auto started = std::make_shared<std::promise<StartResult>>();
        std::future<StartResult> told = started->get_future();
        Served* served = &m;
        m.run.fetch_add(1);
        m.stopAsked.store(false);
        m.endSaid.store(false);
        m.running.store(true);
        m.runner = std::thread([this, rec, served, started] {
            bool said = false;
            std::string end;
            uint64_t frames = 0;
            std::optional<RecordingOutcome> ended;
            bool refused = false; // the start itself failed, and the starter is told
            try {
                RecordingOutcome outcome = rec->Run([&](const RecordingProgress& progress) {
                    if (!progress.modules.empty()) {
                        std::lock_guard<std::mutex> lock(served->stateMutex);
                        served->progress = progress.modules.front();
                    }
                    if (!said) {
                        said = true;
                        started->set_value(StartResult{});
                    }
                });
                end = EndText(outcome);
                if (!outcome.modules.empty() && outcome.modules.front().metadata) {
                    frames = outcome.modules.front().metadata->frames;
                }
                ended = std::move(outcome);
            } catch (const ToolError& e) {
                end = std::string("failed: ") + e.what();
                if (!said) {
                    said = true;
                    refused = true;
                    started->set_value(StartResult{e.Code(), e.what()});
                }
            }
            if (!said) {
                started->set_value(StartResult{});
            }
            // A recording that ended by itself (its length, its count, a fault, an unplug)
            // is said when it happens; one told to stop is said by whoever told it.
            if (!refused && !served->stopAsked.load()) {
                std::fprintf(stderr, "quelbrin serve: module %d: %s\n", served->id, end.c_str());
                served->endSaid.store(true);
            }
            {
                std::lock_guard<std::mutex> lock(served->stateMutex);
                served->lastStop = served->stopCause.empty() ? "ended" : served->stopCause;
                served->lastEnd = served->stopCause == "lease expired"
                                      ? "lease expired (not renewed for " +
                                            SecondsText(served->leaseSeconds) + " s): " + end
                                      : end;
                served->lastFrames = frames;
                served->lastOutcome = std::move(ended);
                served->leaseToken.clear();
                served->leaseSeconds = 0;
            }
            served->running.store(false);
            changed_.store(true);
        });
        changed_.store(true);
        return told;
    }

    // Under controlMutex: waits for the start Launch began; throws its failure. Returns the
    // recording's number.
    uint64_t Await(Served& m, std::future<StartResult>& told) {
        if (told.wait_for(START_REPLY_WAIT) == std::future_status::ready) {
            const StartResult result = told.get();
            if (!result.error.empty()) {
                m.runner.join();
                throw ToolError(result.code == EXIT_OK ? EXIT_DEVICE : result.code, result.error);
            }
        }
        return m.run.load();
    }

    static std::string EndText(const RecordingOutcome& outcome) {
        if (outcome.modules.empty() || !outcome.modules.front().metadata) {
            return "ended";
        }
        const ModuleMetadata& md = *outcome.modules.front().metadata;
        std::string text = std::string("ended (") + StopReasonKey(md.stop) + ") after " +
                           std::to_string(md.frames) + " frames";
        if (!md.error.empty()) {
            text += ": " + md.error;
        }
        return text;
    }

    // Under controlMutex. A token names the lease the stop is meant for: a starter whose
    // lease has lapsed does not stop the recording another client started since.
    Json Stop(Served& m, const std::string& token) {
        {
            std::lock_guard<std::mutex> lock(m.stateMutex);
            if (!token.empty() && m.running.load() && token != m.leaseToken) {
                throw UsageError("module " + std::to_string(m.id) +
                                 " acquires for another client now: this token's lease is "
                                 "over; stop without a token to stop it anyway");
            }
            if (m.running.load()) {
                m.stopCause = "stop request";
            }
        }
        StopRunner(m);
        std::lock_guard<std::mutex> lock(m.stateMutex);
        return Json{{"module", m.id}, {"stopped", true}, {"end", m.lastEnd},
                    {"run", m.run.load()}, {"frames", m.lastFrames}};
    }

    void StopRunner(Served& m) {
        m.stopAsked.store(true);
        {
            std::lock_guard<std::mutex> lock(m.stateMutex);
            if (m.recording) {
                m.recording->Stop();
            }
        }
        if (m.runner.joinable()) {
            m.runner.join();
        }
    }

    void StopModule(Served& m, const char* cause = "serve ended") {
        std::lock_guard<std::mutex> control(m.controlMutex);
        {
            std::lock_guard<std::mutex> lock(m.stateMutex);
            if (m.running.load()) {
                m.stopCause = cause;
            }
        }
        StopRunner(m);
    }

    const ServeOptions& options_;
    NatsClient& client_;
    const std::string host_;
    std::vector<std::unique_ptr<Served>> modules_;
    std::unique_ptr<Subscription> discover_;
    std::atomic<bool> changed_{false};
};

// This computer's name as one subject token: letters, digits, '-' and '_' kept, others
// made '-', at most 64.
std::string DefaultHostName() {
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    std::string host;
    for (const char* c = name; *c != '\0' && host.size() < HOST_NAME_MAX_BYTES; ++c) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                        (*c >= '0' && *c <= '9') || *c == '-' || *c == '_';
        host += ok ? *c : '-';
    }
    return host.empty() ? "host" : host;
}

} // namespace

int RunServe(const ServeOptions& options) {
    if (!options.readOnly && !options.startGiven.empty()) {
        std::string given;
        for (const std::string& name : options.startGiven) {
            given += (given.empty() ? "" : ", ") + name;
        }
        throw UsageError(given + ": a host starts its modules itself only with --read-only; "
                                 "otherwise each module starts as a client's start request "
                                 "asks, with that request's settings");
    }
    if (options.readOnly) {
        MakeModulePlan(options.start, 0); // refused before the library opens
    }
    const NatsSettings settings = WithEnvironment(options.nats);
    const std::string problem = SettingsProblem(settings);
    if (!problem.empty()) {
        throw UsageError(problem);
    }
    const std::string host = options.name ? *options.name : DefaultHostName();
    if (!ValidHostName(host)) {
        throw UsageError("--name '" + host + "' is not 1 to 64 letters, digits, '-' or '_'");
    }
    std::vector<int> ids;
    if (options.ids) {
        ids = ParseIdList(*options.ids);
    }
    LibrarySession session;
    const auto present = WaitForModules(WaitBudget(options.waitSeconds));
    if (!options.ids) {
        ids = present;
    }
    for (int id : ids) {
        if (std::find(present.begin(), present.end(), id) == present.end()) {
            throw ToolError(EXIT_DEVICE, "module " + std::to_string(id) +
                                             " is not present: see quelbrin list");
        }
    }
    if (ids.empty()) {
        throw ToolError(EXIT_DEVICE, "no module is present to serve");
    }
    InstallInterruptHandler();
    std::unique_ptr<NatsClient> client;
    try {
        client = std::make_unique<NatsClient>(settings, ClientOptions{"quelbrin serve " + host});
        // Two hosts of one name would answer each other's control requests and mix their
        // samples on one subject: a name some host answers for is refused. A killed host
        // answers nothing, so its name is free again at once.
        if (client->Request(ClockSubject(host), "", 0, 500)) {
            throw UsageError("host name '" + host +
                             "' is served already on this broker: give another --name");
        }
        if (options.durable) {
            EnsureSampleStream(*client, host, options.durableBytes, options.durableAgeSeconds,
                               options.durableReplicas);
        }
    } catch (const NatsError& e) {
        throw ToolError(EXIT_NETWORK, e.what());
    }
    Server server(options, *client, host, ids);
    return server.Run();
}

int RunRemoteList(const ListOptions& options) {
    const NatsSettings settings = WithEnvironment(options.nats);
    const std::string problem = SettingsProblem(settings);
    if (!problem.empty()) {
        throw UsageError(problem);
    }
    std::vector<HostAnnouncement> hosts;
    try {
        NatsClient client(settings, ClientOptions{"quelbrin list"});
        hosts = DiscoverHosts(client, static_cast<int>(WaitBudget(options.waitSeconds).count()));
    } catch (const NatsError& e) {
        throw ToolError(EXIT_NETWORK, e.what());
    }
    if (options.json) {
        std::printf("%s\n", HostsJson(hosts).c_str());
        return EXIT_OK;
    }
    for (const HostAnnouncement& h : hosts) {
        std::string line = h.host + ":";
        for (const AnnouncedModule& m : h.modules) {
            line += " " + std::to_string(m.id);
            if (m.running) {
                line += " (acquiring)";
            }
        }
        if (h.readOnly) {
            line += "  [read-only]";
        }
        std::printf("%s\n", line.c_str());
    }
    if (hosts.empty()) {
        std::fprintf(stderr, "quelbrin: no host answered on %s\n", MaskedUrl(settings.url).c_str());
    }
    return EXIT_OK;
}

} // namespace quelbrin_tool

#else

namespace quelbrin_tool {

int RunServe(const ServeOptions&) {
    throw UsageError(NO_NATS_TEXT);
}

int RunRemoteList(const ListOptions&) {
    throw UsageError(NO_NATS_TEXT);
}

} // namespace quelbrin_tool

#endif
