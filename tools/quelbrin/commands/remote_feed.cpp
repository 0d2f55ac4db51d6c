/*
 * Presents a module on another host as a feed of the live view. Controls go out as JSON requests
 * through Ask, which turns every reply or failure it handles into an Outcome, while the host's
 * periodic status arrives in OnStatus. Samples take a separate path: Follow calls Acquire when
 * running is wanted, and MakeRecording supplies a recording that reads a RemoteSource. The status
 * handler and the controls share status_copy_, inputTypes_, lastHeard_ and hostRunning_, guarded
 * by the status_ mutex.
 */
#include "remote_feed.h"

#include <nlohmann/json.hpp>

#include "errors.h"
#include "json_text.h"
#include "nats_client.h"
#include "subjects.h"

namespace quelbrin_tool {

using quelbrin_scope::Outcome;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CONTROL_WAIT_MS = 5000;
constexpr auto START_WAIT = std::chrono::seconds(20);
constexpr auto IDLE_POLL = std::chrono::milliseconds(100);

// The module as the recording and its captures know it: the page's key, the host and its
// ID there.
ModulePlan ModuleOf(int key, const quelbrin_net::RemoteModule& module) {
    ModulePlan plan;
    plan.id = key;
    plan.channels = module.channels;
    plan.host = module.host;
    plan.remoteId = module.id;
    return plan;
}

} // namespace

// The base class is initialised before the members, so ModuleOf reads `module` before module_
// takes its contents by move.
RemoteFeed::RemoteFeed(int key, quelbrin_net::NatsClient& client,
                       quelbrin_net::RemoteModule module, bool readOnly,
                       std::size_t historyFrames)
    // Network and host losses are the module's samples that never came, as its overrun is.
    : EngineFeed(ModuleOf(key, module), historyFrames, START_WAIT,
                 {"overrun", "network", "backlog"}),
      client_(client), module_(std::move(module)), readOnly_(readOnly) {
    status_copy_.host = module_.host;
    status_copy_.hostModule = module_.id;
    status_copy_.readOnly = readOnly_;
    // Counts as a first sign of life, so the module shows as present until HOST_SILENT_AFTER has
    // passed without any status.
    lastHeard_ = Clock::now();
}

// Ending here, not in the base destructor, matters because Follow and the status handler use
// members that are gone by the time the base is destroyed.
RemoteFeed::~RemoteFeed() { End(); }

void RemoteFeed::Begin(bool run) {
    statusSub_ = client_.Subscribe(
        quelbrin_net::StatusSubject(module_.host, module_.id),
        [this](const quelbrin_net::Message& m) { OnStatus(m.Text()); });
    EngineFeed::Begin(run);
}

// The subscription's handler captures `this`, so it must be dropped before the object goes. Begin
// makes it first and End drops it last, so status is followed for the whole run of the base feed.
void RemoteFeed::End() {
    EngineFeed::End();
    statusSub_.reset();
}

// The host's status, about once a second: its presence, and the module's figures while
// this view does not acquire it.
void RemoteFeed::OnStatus(const std::string& text) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object and is ignored like a status for another module.
    const Json status = Json::parse(text, nullptr, false);
    if (!status.is_object() || status.value("module", -1) != module_.id) {
        return;
    }
    std::lock_guard<std::mutex> s(status_);
    lastHeard_ = Clock::now();
    hostRunning_ = status.value("running", false);
    const std::string state = status.value("state", "");
    // Only messages about presence are cleared when the module is back; an error with another
    // cause stays until something else replaces it.
    if (state == "absent") {
        status_copy_.lastError = Name() + " is absent on its host";
    } else if (status_copy_.lastError.find("stopped answering") != std::string::npos ||
               status_copy_.lastError.find("is absent") != std::string::npos) {
        status_copy_.lastError.clear();
    }
    // A fill that is not a pair is ignored whole, and an entry that is not an integer leaves that
    // channel's earlier figure standing.
    if (status.contains("fill_percent") && status["fill_percent"].is_array() &&
        status["fill_percent"].size() == 2) {
        for (std::size_t c = 0; c < 2; ++c) {
            if (status["fill_percent"][c].is_number_integer()) {
                status_copy_.fill[c] = status["fill_percent"][c].get<int32_t>();
            }
        }
    }
}

// A timeout, a NatsError and a refusal by the host all become a failed Outcome that starts with
// the module's name. `replyText` is written only on success, so a caller must check the Outcome
// before using it.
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

// The value is one text with colons between its parts: type 1, value 100 and param 0 are sent as
// "1:100:0".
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
    // Remembered only once the host has accepted it, as ReadInputTypes answers from this copy. The
    // lock is taken after Ask has returned, so status_ is not held during a wait of up to five
    // seconds.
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

// Fails without sending anything, since a trigger can only go along with a start request.
Outcome RemoteFeed::SendTrigger() {
    return Outcome::Fail(Name() + ": its host takes the trigger with a start only");
}

Outcome RemoteFeed::WriteDigital(uint8_t value) {
    const Outcome o = Ask(Json{{"op", "dio-write"}, {"value", std::to_string(value)}}.dump());
    if (o.ok) {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.dioOut = value;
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
    // The range is checked before the value is narrowed to a byte; otherwise a reading of 300
    // would come out as 44.
    if (!j.contains("input") || !j["input"].is_number_unsigned() || j["input"].get<unsigned>() > 255) {
        return Outcome::Fail(Name() + ": its host's digital reading is not a byte");
    }
    value = j["input"].get<uint8_t>();
    std::lock_guard<std::mutex> s(status_);
    status_copy_.dioIn = value;
    return {};
}

void RemoteFeed::Started(quelbrin_scope::FeedStatus& status) { status.lastError.clear(); }

// Changes only the copy to be shown, so the silence message vanishes by itself once a status
// arrives, and an error already there is not replaced. It reads lastHeard_ and hostRunning_
// without locking, so the caller has to hold status_.
void RemoteFeed::Shown(quelbrin_scope::FeedStatus& copy) const {
    copy.present = Clock::now() - lastHeard_ < quelbrin_net::HOST_SILENT_AFTER;
    if (!copy.present && copy.lastError.empty()) {
        copy.lastError = "host " + module_.host + " stopped answering";
    }
    // A joined module (a read-only host's) acquires only when its host says so: this
    // view's subscription waits just as well for a module nobody started.
    if (readOnly_ && !hostRunning_) {
        copy.running = false;
    }
}

// An acquisition through the host: a read-only host's module is joined as it runs;
// otherwise the host starts it to run until stopped.
std::unique_ptr<Recording> RemoteFeed::MakeRecording(const ModulePlan& plan,
                                                     RecordingOptions options) {
    // module_ is const, so the join flag and the start request go into a copy made for this
    // recording.
    quelbrin_net::RemoteModule m = module_;
    m.join = readOnly_;
    Json start{{"op", "start"}, {"channels", m.channels}};
    // A rate is sent only when the plan declares one; otherwise the request leaves the field out.
    if (plan.declaredRate) {
        start["rate"] = *plan.declaredRate;
    }
    m.startRequest = start.dump();
    std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> sources;
    // The source gets plan.id, the page's key, while the module's ID on its host travels in `m`.
    sources.emplace_back(plan, std::make_unique<quelbrin_net::RemoteSource>(client_, m, plan.id));
    return std::make_unique<Recording>(std::move(sources), options);
}

// The loop looks at both flags again after each acquisition, so a stop leads to idling and a new
// start to another Acquire. It idles 100 ms at a time while no acquisition is wanted.
void RemoteFeed::Follow() {
    while (!quit_) {
        if (wantRunning_) {
            Acquire();
            continue;
        }
        Idle(IDLE_POLL);
    }
}

} // namespace quelbrin_tool
