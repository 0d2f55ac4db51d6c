#include "remote_modules.h"

#include <algorithm>
#include <map>
#include <set>

#include "commands.h"
#include "errors.h"
#include "session.h"

#ifdef QUELBRIN_TOOL_NATS
#include <nlohmann/json.hpp>

#include "clock_estimate.h"
#include "control_request.h"
#include "nats_client.h"
#include "remote_source.h"
#include "subjects.h"
#endif

namespace quelbrin_tool {

std::vector<RemoteName> ParseRemoteIds(const std::string& text) {
    std::vector<RemoteName> names;
    std::set<std::pair<std::string, int>> seen;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        from = comma + 1;
        const std::size_t colon = item.rfind(':');
        if (colon == std::string::npos) {
            throw UsageError("--id '" + item + "': with --nats name each module as HOST:ID, "
                             "e.g. a:3 (see quelbrin list --nats)");
        }
        RemoteName n;
        n.host = item.substr(0, colon);
        const std::string id = item.substr(colon + 1);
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
using Json = nlohmann::json;

struct RemoteLink::Impl {
    std::unique_ptr<NatsClient> client;
    std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> sources;
};

namespace {

std::optional<KitIdentity> KitOf(const Json& announcement) {
    if (!announcement.contains("kit") || !announcement["kit"].is_object()) {
        return std::nullopt;
    }
    const Json& k = announcement["kit"];
    if (!k.contains("name") || !k["name"].is_string()) {
        return std::nullopt;
    }
    KitIdentity kit;
    kit.name = k["name"].get<std::string>();
    if (k.contains("version") && k["version"].is_string()) {
        kit.version = k["version"].get<std::string>();
    }
    if (k.contains("simulated") && k["simulated"].is_boolean()) {
        kit.simulated = k["simulated"].get<bool>();
    }
    return kit;
}

std::string ServedText(const Json& modules) {
    std::string text;
    for (const Json& m : modules) {
        if (m.is_object() && m.contains("id") && m["id"].is_number_integer()) {
            text += (text.empty() ? "" : ", ") + std::to_string(m["id"].get<int>());
        }
    }
    return text.empty() ? "none" : text;
}

} // namespace

RemoteLink::RemoteLink(const AcquireOptions& o, const std::vector<ModulePlan>& plans)
    : impl_(std::make_unique<Impl>()) {
    const NatsSettings settings = WithEnvironment(o.nats);
    const std::string problem = SettingsProblem(settings);
    if (!problem.empty()) {
        throw UsageError(problem);
    }
    std::map<std::string, Json> hosts;
    try {
        impl_->client = std::make_unique<NatsClient>(settings, ClientOptions{"quelbrin acquire"});
        const int waitMs = static_cast<int>(
            std::max<long long>(500, WaitBudget(o.module.waitSeconds).count()));
        for (const std::string& reply : impl_->client->Gather(DISCOVER_SUBJECT, "", waitMs)) {
            Json a = Json::parse(reply, nullptr, false);
            if (a.is_object() && a.contains("host") && a["host"].is_string() &&
                a.contains("modules") && a["modules"].is_array()) {
                hosts[a["host"].get<std::string>()] = a;
            }
        }
    } catch (const NatsError& e) {
        throw ToolError(EXIT_NETWORK, e.what());
    }
    const std::string start = StartRequest(o);
    std::map<std::string, std::optional<ClockEstimate>> clocks;
    for (const ModulePlan& plan : plans) {
        const auto found = hosts.find(plan.host);
        if (found == hosts.end()) {
            throw ToolError(EXIT_NETWORK, "host " + plan.host + " did not answer on " +
                                              impl_->client->Url() +
                                              ": see quelbrin list --nats");
        }
        const Json& a = found->second;
        const Json* served = nullptr;
        for (const Json& m : a["modules"]) {
            if (m.is_object() && m.value("id", -1) == plan.remoteId) {
                served = &m;
            }
        }
        if (served == nullptr) {
            throw ToolError(EXIT_DEVICE, "host " + plan.host + " serves no module " +
                                             std::to_string(plan.remoteId) + " (it serves " +
                                             ServedText(a["modules"]) + ")");
        }
        if (!o.join && a.value("read_only", false)) {
            throw UsageError("host " + plan.host + " serves read-only: give --join to record "
                             "what its modules publish");
        }
        if (!o.join && served->value("running", false)) {
            throw ToolError(EXIT_DEVICE, "module " + ModuleName(plan) +
                                             " is already acquiring: give --join to record it "
                                             "as it runs, or stop it first");
        }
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
        m.durable = a.value("durable", false);
        m.kit = KitOf(a);
        m.clock = clocks[plan.host];
        impl_->sources.emplace_back(
            plan, std::make_unique<RemoteSource>(*impl_->client, std::move(m), plan.id));
    }
}

RemoteLink::~RemoteLink() = default;

std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> RemoteLink::TakeSources() {
    return std::move(impl_->sources);
}

#else

struct RemoteLink::Impl {};

RemoteLink::RemoteLink(const AcquireOptions&, const std::vector<ModulePlan>&) {
    throw UsageError(NO_NATS_TEXT);
}

RemoteLink::~RemoteLink() = default;

std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> RemoteLink::TakeSources() {
    return {};
}

#endif

} // namespace quelbrin_tool
