/*
 * Turns a list of HOST:ID names into checked names, and plans for such modules into sources a
 * recording can read. RemoteLink connects, discovers the hosts, then takes the plans in order: it
 * checks each against its host's announcement, measures the host's clock and adds a source. The
 * first plan that fails ends the construction with an exception, so no partly filled link exists.
 * Without QUELBRIN_TOOL_NATS the names still parse, but constructing a RemoteLink throws.
 */
#include "remote_modules.h"

#include <algorithm>
#include <map>
#include <set>

#include "commands.h"
#include "errors.h"
#include "session.h"

#ifdef QUELBRIN_TOOL_NATS
#include "clock_estimate.h"
#include "control_request.h"
#include "discovery.h"
#include "nats_client.h"
#include "remote_source.h"
#include "subjects.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>
#endif

namespace quelbrin_tool {

std::vector<RemoteName> ParseRemoteIds(const std::string& text) {
    std::vector<RemoteName> names;
    std::set<std::pair<std::string, int>> seen;
    std::size_t from = 0;
    // The comparison includes the end, so empty text and a trailing comma each yield an empty
    // item. "a:3," is therefore refused at its second item for having no colon.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        from = comma + 1;
        // Splits at the last colon, so "a:b:3" gives the host "a:b", which the character check
        // below refuses.
        const std::size_t colon = item.rfind(':');
        if (colon == std::string::npos) {
            throw UsageError("--id '" + item + "': with --nats name each module as HOST:ID, "
                             "e.g. a:3 (see quelbrin list --nats)");
        }
        RemoteName n;
        n.host = item.substr(0, colon);
        const std::string id = item.substr(colon + 1);
        // At most two digits get through, so std::stoi can neither throw nor overflow. A leading
        // zero is allowed: "03" is module 3.
        const bool digits = !id.empty() && id.size() <= 2 &&
                            std::all_of(id.begin(), id.end(), [](char c) {
                                return c >= '0' && c <= '9';
                            });
        if (!digits || std::stoi(id) > 15) {
            throw UsageError("--id '" + item + "': the module's ID must be 0 to 15");
        }
        n.id = std::stoi(id);
        const bool hostOk = !n.host.empty() && n.host.size() <= 64 &&
                            std::all_of(n.host.begin(), n.host.end(), [](char c) {
                                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                       (c >= '0' && c <= '9') || c == '-' || c == '_';
                            });
        if (!hostOk) {
            throw UsageError("--id '" + item + "': a host name is 1 to 64 letters, digits, "
                             "'-' or '_'");
        }
        // Compares the parsed number and not the spelling, so "a:3,a:03" counts as the same module
        // twice.
        if (!seen.insert({n.host, n.id}).second) {
            throw UsageError("--id names module " + item + " twice");
        }
        names.push_back(n);
        if (comma == text.size()) {
            break;
        }
    }
    return names;
}

#ifdef QUELBRIN_TOOL_NATS

using namespace quelbrin_net;

// The sources hold a reference to the client. Members are destroyed in reverse order, so the
// client must stay declared first to outlive any sources still here.
struct RemoteLink::Impl {
    std::unique_ptr<NatsClient> client;
    std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> sources;
};

namespace {

std::string ServedText(const HostAnnouncement& a) {
    std::string text;
    for (const AnnouncedModule& m : a.modules) {
        text += (text.empty() ? "" : ", ") + std::to_string(m.id);
    }
    return text.empty() ? "none" : text;
}

// How long a module acquiring for another client goes on, as its host's status says.
std::string LeaseText(NatsClient& client, const ModulePlan& plan) {
    // Asked only to explain a refusal, so every failure handled here gives an empty text and the
    // caller's message stands without it. The wait is limited to two seconds.
    const std::string request = R"({"op":"status"})";
    std::string text;
    try {
        const std::optional<Message> reply = client.Request(
            ControlSubject(plan.host, plan.remoteId), request.data(), request.size(), 2000);
        if (reply) {
            text = reply->Text();
        }
    } catch (const NatsError&) {
        // Said without the lease, then.
    }
    // `text` is still empty when no reply came; it then parses to a discarded value and ends here
    // too.
    const nlohmann::json status = nlohmann::json::parse(text, nullptr, false);
    if (!status.is_object() || status.value("running", false) != true ||
        !status.contains("lease")) {
        return "";
    }
    const nlohmann::json& lease = status["lease"];
    // A lease that is null means the module runs with none, unlike a missing field, about which
    // nothing is said.
    if (lease.is_null()) {
        return " with no lease (it runs until stopped)";
    }
    if (!lease.is_object() || !lease.contains("left_s") || !lease["left_s"].is_number()) {
        return "";
    }
    char said[160];
    // Rounded up, so 12.3 seconds left reads as 13 and a lease about to end does not read as 0.
    std::snprintf(said, sizeof said,
                  " for another client, whose lease runs %.0f s more unless renewed (then "
                  "the host frees it)",
                  std::ceil(lease["left_s"].get<double>()));
    return said;
}

} // namespace

// Settings are checked before connecting, so a mistake there is reported as a usage error and not
// as a network failure.
RemoteLink::RemoteLink(const AcquireOptions& o, const std::vector<ModulePlan>& plans)
    : impl_(std::make_unique<Impl>()) {
    const NatsSettings settings = WithEnvironment(o.nats);
    const std::string problem = SettingsProblem(settings);
    if (!problem.empty()) {
        throw UsageError(problem);
    }
    std::map<std::string, HostAnnouncement> hosts;
    try {
        impl_->client = std::make_unique<NatsClient>(settings, ClientOptions{"quelbrin acquire"});
        // A shorter wait budget is raised to 500 ms, which leaves hosts time to answer the
        // discovery.
        const int waitMs = static_cast<int>(
            std::max<long long>(500, WaitBudget(o.module.waitSeconds).count()));
        for (HostAnnouncement& h : DiscoverHosts(*impl_->client, waitMs)) {
            hosts[h.host] = std::move(h);
        }
    } catch (const NatsError& e) {
        throw ToolError(EXIT_NETWORK, e.what());
    }
    // One start request is built from the options and shared by every module of the recording.
    const std::string start = StartRequest(o);
    std::map<std::string, std::optional<ClockEstimate>> clocks;
    for (const ModulePlan& plan : plans) {
        const auto found = hosts.find(plan.host);
        if (found == hosts.end()) {
            throw ToolError(EXIT_NETWORK, "host " + plan.host + " did not answer on " +
                                              impl_->client->Url() +
                                              ": see quelbrin list --nats");
        }
        const HostAnnouncement& a = found->second;
        // Points into the announcement held by `hosts`, which is not changed after discovery, so
        // it stays valid through this pass.
        const AnnouncedModule* served = nullptr;
        for (const AnnouncedModule& m : a.modules) {
            if (m.id == plan.remoteId) {
                served = &m;
            }
        }
        if (served == nullptr) {
            throw ToolError(EXIT_DEVICE, "host " + plan.host + " serves no module " +
                                             std::to_string(plan.remoteId) + " (it serves " +
                                             ServedText(a) + ")");
        }
        // Joining skips this check and the next: it only listens to what is published, so neither
        // a read-only host nor a running module stands in its way.
        if (!o.join && a.readOnly) {
            throw UsageError("host " + plan.host + " serves read-only: give --join to record "
                             "what its modules publish");
        }
        if (!o.join && served->running) {
            throw ToolError(EXIT_DEVICE, "module " + ModuleName(plan) + " is already acquiring" +
                                             LeaseText(*impl_->client, plan) +
                                             ": give --join to record it as it runs, or stop "
                                             "it first with a stop request, e.g. from Python: "
                                             "quelbrin.remote.connect(URL).module(\"" +
                                             plan.host + "\", " +
                                             std::to_string(plan.remoteId) + ").stop()");
        }
        // Measured once per host, so "a:3,a:5" takes one measurement and both modules get the same
        // estimate. The test is for the key, so a measurement that came back empty is not repeated
        // either.
        if (clocks.find(plan.host) == clocks.end()) {
            try {
                clocks[plan.host] = MeasureClock(*impl_->client, plan.host);
            } catch (const NatsError& e) {
                throw ToolError(EXIT_NETWORK, e.what());
            }
        }
        RemoteModule m;
        m.host = plan.host;
        m.id = plan.remoteId;
        m.channels = plan.channels;
        m.join = o.join;
        m.startRequest = start;
        m.durable = a.durable;
        m.kit = a.kit;
        m.clock = clocks[plan.host];
        // The source is numbered by plan.id, the recording's own key; the module's ID on its host
        // is in `m`.
        impl_->sources.emplace_back(
            plan, std::make_unique<RemoteSource>(*impl_->client, std::move(m), plan.id));
    }
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
RemoteLink::~RemoteLink() = default;

// Moves the list out, so a second call returns an empty one. The sources still refer to the client
// kept in this link.
std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> RemoteLink::TakeSources() {
    return std::move(impl_->sources);
}

#else

struct RemoteLink::Impl {};

// Throws on construction, so no link ever exists in this build; the definitions around it let
// callers compile and link unchanged.
RemoteLink::RemoteLink(const AcquireOptions&, const std::vector<ModulePlan>&) {
    throw UsageError(NO_NATS_TEXT);
}

RemoteLink::~RemoteLink() = default;

std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> RemoteLink::TakeSources() {
    return {};
}

#endif

} // namespace quelbrin_tool
