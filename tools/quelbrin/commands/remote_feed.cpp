#include "remote_feed.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "metadata.h"
#include "module_feed.h"
#include "nats_client.h"
#include "subjects.h"

namespace quelbrin_tool {

using quelbrin_scope::Outcome;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CONTROL_WAIT_MS = 5000;
constexpr auto START_WAIT = std::chrono::seconds(20);
constexpr auto IDLE_POLL = std::chrono::milliseconds(100);
constexpr std::size_t BACKLOG_BYTES = std::size_t{16} << 20;

bool HasLoss(const ModuleMetadata* meta, const char* kind) {
    return meta != nullptr && std::any_of(meta->losses.begin(), meta->losses.end(),
                                          [kind](const auto& e) { return e.kind == kind; });
}

} // namespace

RemoteFeed::RemoteFeed(int key, quelbrin_net::NatsClient& client,
                       quelbrin_net::RemoteModule module, bool readOnly,
                       std::size_t historyFrames)
    : key_(key), client_(client), module_(std::move(module)), readOnly_(readOnly),
      history_(std::make_shared<FrameHistory>(historyFrames)) {
    copy_.id = key;
    copy_.host = module_.host;
    copy_.hostModule = module_.id;
    copy_.readOnly = readOnly_;
    lastHeard_ = Clock::now();
}

RemoteFeed::~RemoteFeed() { End(); }

std::string RemoteFeed::Name() const {
    return "module " + module_.host + ":" + std::to_string(module_.id);
}

void RemoteFeed::Begin(bool run) {
    statusSub_ = client_.Subscribe(
        quelbrin_net::StatusSubject(module_.host, module_.id),
        [this](const quelbrin_net::Message& m) { OnStatus(m.Text()); });
    thread_ = std::thread([this] { Follow(); });
    if (run) {
        const Outcome o = Start();
        if (!o.ok) {
            std::lock_guard<std::mutex> s(status_);
            copy_.lastError = o.error;
        }
    }
}

void RemoteFeed::End() {
    StopRecording();
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(run_);
            quit_ = true;
            if (current_ != nullptr) {
                current_->Stop();
            }
        }
        runChanged_.notify_all();
        thread_.join();
    }
    statusSub_.reset();
    wantRunning_ = false;
}

// The host's status, about once a second: its presence, and the module's figures while
// this view does not acquire it.
void RemoteFeed::OnStatus(const std::string& text) {
    const Json status = Json::parse(text, nullptr, false);
    if (!status.is_object() || status.value("module", -1) != module_.id) {
        return;
    }
    std::lock_guard<std::mutex> s(status_);
    heard_ = true;
    lastHeard_ = Clock::now();
    hostRunning_ = status.value("running", false);
    const std::string state = status.value("state", "");
    if (state == "absent") {
        copy_.lastError = Name() + " is absent on its host";
    } else if (copy_.lastError.find("stopped answering") != std::string::npos ||
               copy_.lastError.find("is absent") != std::string::npos) {
        copy_.lastError.clear();
    }
    if (status.contains("fill_percent") && status["fill_percent"].is_array() &&
        status["fill_percent"].size() == 2) {
        for (std::size_t c = 0; c < 2; ++c) {
            if (status["fill_percent"][c].is_number_integer()) {
                copy_.fill[c] = status["fill_percent"][c].get<int32_t>();
            }
        }
    }
}

Outcome RemoteFeed::Ask(const std::string& request, std::string* replyText) {
    std::string text;
    try {
        const auto reply =
            client_.Request(quelbrin_net::ControlSubject(module_.host, module_.id),
                            request.data(), request.size(), CONTROL_WAIT_MS);
        if (!reply) {
            return Outcome::Fail(Name() + ": its host " + module_.host + " did not answer");
        }
        text = reply->Text();
    } catch (const quelbrin_net::NatsError& e) {
        return Outcome::Fail(Name() + ": " + e.what());
    }
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("ok", false) != true) {
        const std::string why = j.is_object() && j.contains("error") && j["error"].is_string()
                                    ? j["error"].get<std::string>()
                                    : "an answer that is not a control reply";
        return Outcome::Fail(Name() + ": " + why);
    }
    if (replyText != nullptr) {
        *replyText = text;
    }
    return {};
}

Outcome RemoteFeed::Start() {
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> lock(run_);
        before = runs_;
        wantRunning_ = true;
        if (current_ != nullptr) {
            current_->Stop();
        }
    }
    runChanged_.notify_all();
    std::unique_lock<std::mutex> lock(run_);
    const bool decided = runChanged_.wait_for(lock, START_WAIT, [&] {
        return quit_ || (runs_ > before && (started_ || current_ == nullptr));
    });
    if (!decided || quit_) {
        return Outcome::Fail(Name() + " did not start");
    }
    return lastStart_;
}

Outcome RemoteFeed::Stop() {
    std::unique_lock<std::mutex> lock(run_);
    wantRunning_ = false;
    if (current_ != nullptr) {
        current_->Stop();
    }
    runChanged_.notify_all();
    runChanged_.wait(lock, [this] { return current_ == nullptr; });
    std::lock_guard<std::mutex> s(status_);
    copy_.running = false;
    return {};
}

Outcome RemoteFeed::SetClock(const ClockSetting& c) {
    return Ask(Json{{"op", "clock"}, {"value", std::to_string(c.type) + ":" +
                                                   std::to_string(c.value) + ":" +
                                                   std::to_string(c.param)}}
                   .dump());
}

Outcome RemoteFeed::SetThreshold(const ThresholdSetting& t) {
    return Ask(Json{{"op", "threshold"},
                    {"value", std::to_string(t.level) + ":" + std::to_string(t.band)}}
                   .dump());
}

Outcome RemoteFeed::SetInputTypes(const InputTypeSetting& t) {
    const Outcome o = Ask(Json{{"op", "input-type"},
                               {"value", std::to_string(t.type1) + ":" + std::to_string(t.type2)}}
                              .dump());
    if (o.ok) {
        std::lock_guard<std::mutex> s(status_);
        inputTypes_ = t;
    }
    return o;
}

// The host has no request that reads them; what it last took from here is what it set.
Outcome RemoteFeed::ReadInputTypes(InputTypeSetting& t) {
    std::lock_guard<std::mutex> s(status_);
    if (!inputTypes_) {
        return Outcome::Fail(Name() + ": its host reads no input types back; set them first");
    }
    t = *inputTypes_;
    return {};
}

Outcome RemoteFeed::SendTrigger() {
    return Outcome::Fail(Name() + ": its host takes the trigger with a start only");
}

Outcome RemoteFeed::WriteDigital(uint8_t value) {
    const Outcome o = Ask(Json{{"op", "dio-write"}, {"value", std::to_string(value)}}.dump());
    if (o.ok) {
        std::lock_guard<std::mutex> s(status_);
        copy_.dioOut = value;
    }
    return o;
}

Outcome RemoteFeed::ReadDigital(uint8_t& value) {
    std::string text;
    const Outcome o = Ask(Json{{"op", "dio-read"}}.dump(), &text);
    if (!o.ok) {
        return o;
    }
    const Json j = Json::parse(text, nullptr, false);
    if (!j.contains("input") || !j["input"].is_number_unsigned() || j["input"].get<unsigned>() > 255) {
        return Outcome::Fail(Name() + ": its host's digital reading is not a byte");
    }
    value = j["input"].get<uint8_t>();
    std::lock_guard<std::mutex> s(status_);
    copy_.dioIn = value;
    return {};
}

Outcome RemoteFeed::SetCalibration(const ModuleCalibration& calibration) {
    std::lock_guard<std::mutex> s(status_);
    copy_.calibration = calibration;
    return {};
}

Outcome RemoteFeed::StartRecording(const std::string& path, Format format,
                                   const CaptureNotes& notes) {
    // Taken before run_: the status lock is never held while waiting for run_.
    ModuleCalibration calibration;
    {
        std::lock_guard<std::mutex> s(status_);
        calibration = copy_.calibration;
    }
    std::lock_guard<std::mutex> lock(run_);
    if (record_ != nullptr) {
        return Outcome::Fail(Name() + " is already recording");
    }
    if (current_ == nullptr || !started_) {
        return Outcome::Fail(Name() + " is not acquiring: start it, then record");
    }
    try {
        ModulePlan plan;
        plan.id = key_;
        plan.channels = module_.channels;
        plan.host = module_.host;
        plan.remoteId = module_.id;
        if (rate_.load() > 0) {
            plan.declaredRate = rate_.load();
        }
        plan.calibration = calibration;
        plan.notes = notes;
        record_ = current_->Attach(quelbrin_scope::CaptureSink(plan, path, format),
                                   JoinedLabels{calibration, notes});
    } catch (const ToolError& e) {
        return Outcome::Fail(e.what());
    }
    if (record_ == nullptr) {
        return Outcome::Fail(Name() + " stopped acquiring");
    }
    recordPath_ = path;
    recordName_ = record_->Name();
    recordSince_ = Clock::now();
    return {};
}

quelbrin_scope::RecordingSummary RemoteFeed::Summarise(
    const SinkOutcome& sink, const std::shared_ptr<const ModuleMetadata>& meta,
    uint64_t joinedAt) {
    quelbrin_scope::RecordingSummary r;
    r.path = recordPath_;
    r.frames = sink.framesWritten;
    r.lostFrames = sink.droppedFrames;
    const auto rebased = RebaseMetadata(meta, joinedAt, recordName_);
    r.overrun = HasLoss(rebased.get(), "overrun") || HasLoss(rebased.get(), "network") ||
                HasLoss(rebased.get(), "backlog");
    if (rebased) {
        for (const auto& e : rebased->losses) {
            if (e.kind == "overrun") {
                r.overruns.push_back({e.channel, e.frame, e.lastFrame});
            }
        }
    }
    r.unplugged = HasLoss(rebased.get(), "failed");
    r.seconds = std::chrono::duration<double>(Clock::now() - recordSince_).count();
    r.error = sink.error;
    r.notes = sink.notes;
    return r;
}

std::optional<quelbrin_scope::RecordingSummary> RemoteFeed::StopRecording() {
    std::unique_lock<std::mutex> lock(run_);
    if (record_ == nullptr) {
        return std::nullopt;
    }
    if (current_ != nullptr) {
        const uint64_t joinedAt = record_->JoinedAt(key_);
        if (const auto sink = current_->Detach(record_)) {
            const auto summary = Summarise(*sink, current_->Metadata(key_), joinedAt);
            record_ = nullptr;
            std::lock_guard<std::mutex> s(status_);
            lastRecording_ = summary;
            return summary;
        }
    }
    runChanged_.wait(lock, [this] { return record_ == nullptr; });
    std::lock_guard<std::mutex> s(status_);
    return lastRecording_;
}

uint64_t RemoteFeed::Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                            std::vector<uint16_t>& ch1) const {
    return history_->Latest(frames, ch0, ch1);
}

quelbrin_scope::FeedStatus RemoteFeed::Status() const {
    quelbrin_scope::FeedStatus copy;
    std::optional<quelbrin_scope::RecordingSummary> active;
    bool heardRunning = false;
    {
        std::lock_guard<std::mutex> lock(run_);
        if (record_ != nullptr) {
            quelbrin_scope::RecordingSummary r;
            r.path = recordPath_;
            r.active = true;
            r.frames = record_->FramesGiven();
            r.lostFrames = record_->FramesRefused();
            r.seconds = std::chrono::duration<double>(Clock::now() - recordSince_).count();
            active = r;
        }
    }
    {
        std::lock_guard<std::mutex> s(status_);
        copy = copy_;
        copy.recording = active ? active : lastRecording_;
        copy.present = Clock::now() - lastHeard_ < quelbrin_net::HOST_SILENT_AFTER;
        heardRunning = hostRunning_;
        if (!copy.present && copy.lastError.empty()) {
            copy.lastError = "host " + module_.host + " stopped answering";
        }
    }
    copy.running = copy.running && copy.present;
    // A joined module (a read-only host's) acquires only when its host says so: this
    // view's subscription waits just as well for a module nobody started.
    if (readOnly_ && !heardRunning) {
        copy.running = false;
    }
    copy.frames = history_->Frames();
    copy.measuredRate = history_->Rate();
    return copy;
}

// One acquisition through the host, from its start to its end (a stop, the host gone).
void RemoteFeed::Acquire() {
    quelbrin_net::RemoteModule m = module_;
    // A read-only host's module is joined as it runs; otherwise it runs until stopped.
    m.join = readOnly_;
    Json start{{"op", "start"}, {"channels", m.channels}};
    if (rate_.load() > 0) {
        start["rate"] = rate_.load();
    }
    m.startRequest = start.dump();
    ModulePlan plan;
    plan.id = key_;
    plan.channels = m.channels;
    plan.host = m.host;
    plan.remoteId = m.id;
    if (rate_.load() > 0) {
        plan.declaredRate = rate_.load();
    }
    {
        std::lock_guard<std::mutex> s(status_);
        plan.calibration = copy_.calibration;
    }
    std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> sources;
    sources.emplace_back(plan, std::make_unique<quelbrin_net::RemoteSource>(client_, m, key_));
    RecordingOptions options;
    options.backlogBytes = BACKLOG_BYTES;
    options.endsOnInterrupt = false;
    Recording recording(std::move(sources), options);
    recording.AddSink(std::make_unique<HistorySink>(key_, history_));
    {
        std::lock_guard<std::mutex> lock(run_);
        if (!wantRunning_ || quit_) {
            return;
        }
        current_ = &recording;
        started_ = false;
        ++runs_;
    }
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching.load() && !recording.Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (recording.Running()) {
            {
                std::lock_guard<std::mutex> lock(run_);
                started_ = true;
                lastStart_ = {};
            }
            {
                std::lock_guard<std::mutex> s(status_);
                copy_.running = true;
                copy_.lastError.clear();
            }
            runChanged_.notify_all();
        }
    });
    RecordingOutcome outcome;
    Outcome failure;
    try {
        outcome = recording.Run([this, &recording](const RecordingProgress& p) {
            const auto meta = recording.Metadata(key_);
            std::lock_guard<std::mutex> s(status_);
            if (meta && meta->rate.value > 0) {
                copy_.rate = meta->rate.value;
                copy_.rateSource = RateSourceKey(meta->rate);
            }
            for (const auto& mp : p.modules) {
                copy_.state = mp.state;
                copy_.overrun = mp.overrun;
                std::copy_n(mp.fill, 2, copy_.fill);
                std::copy_n(mp.waiting, 2, copy_.waiting);
            }
        });
    } catch (const ToolError& e) {
        failure = Outcome::Fail(e.what());
    }
    watching = false;
    watcher.join();
    std::shared_ptr<const ModuleMetadata> meta;
    if (!outcome.modules.empty()) {
        meta = outcome.modules.front().metadata;
    }
    const bool failed = meta && meta->stop == StopReason::Failed;
    {
        std::lock_guard<std::mutex> s(status_);
        copy_.running = false;
        if (failed || !failure.ok) {
            copy_.lastError = failed ? meta->error : failure.error;
        }
    }
    if (failed || !failure.ok) {
        // Not started again and again: the page's Start tries once more.
        wantRunning_ = false;
    }
    std::lock_guard<std::mutex> lock(run_);
    if (record_ != nullptr) {
        SinkOutcome sink;
        for (const auto& s : outcome.sinks) {
            if (s.name == record_->Name()) {
                sink = s;
            }
        }
        const auto summary = Summarise(sink, meta, record_->JoinedAt(key_));
        record_ = nullptr;
        std::lock_guard<std::mutex> s(status_);
        lastRecording_ = summary;
    }
    if (!started_) {
        lastStart_ = failure.ok ? Outcome::Fail(Name() + " did not start") : failure;
    }
    current_ = nullptr;
    runChanged_.notify_all();
}

void RemoteFeed::Follow() {
    while (!quit_) {
        if (wantRunning_) {
            Acquire();
            continue;
        }
        std::unique_lock<std::mutex> lock(run_);
        runChanged_.wait_for(lock, IDLE_POLL, [this] { return wantRunning_ || quit_; });
    }
}

} // namespace quelbrin_tool
