/*
 * Asks on the discovery subject who is there and turns the answers into a sorted host list and its
 * JSON text. DiscoverHosts sends one empty request through Gather, which blocks for up to waitMs,
 * then judges each reply on its own: a missing host name or module list drops the reply, while a
 * missing or mistyped optional field falls back to a default through Flag and Kit.
 */
#include "discovery.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "nats_client.h"
#include "subjects.h"

namespace quelbrin_net {

using Json = nlohmann::json;

namespace {

bool Flag(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<quelbrin_tool::KitIdentity> Kit(const Json& announcement) {
    const auto k = announcement.find("kit");
    if (k == announcement.end() || !k->is_object() || !k->contains("name") ||
        !(*k)["name"].is_string()) {
        return std::nullopt;
    }
    // Only the name is required; version and simulated keep KitIdentity's own defaults when
    // missing or of another type.
    quelbrin_tool::KitIdentity kit;
    kit.name = (*k)["name"].get<std::string>();
    if (k->contains("version") && (*k)["version"].is_string()) {
        kit.version = (*k)["version"].get<std::string>();
    }
    if (k->contains("simulated") && (*k)["simulated"].is_boolean()) {
        kit.simulated = (*k)["simulated"].get<bool>();
    }
    return kit;
}

} // namespace

std::vector<HostAnnouncement> DiscoverHosts(NatsClient& client, int waitMs) {
    std::vector<HostAnnouncement> hosts;
    for (const std::string& reply : client.Gather(DISCOVER_SUBJECT, "", waitMs)) {
        const Json a = Json::parse(reply, nullptr, false);
        // Malformed text gives a discarded value, which is no object. contains() comes before each
        // [] because operator[] on a const object must not be given a missing key.
        if (!a.is_object() || !a.contains("host") || !a["host"].is_string() ||
            !ValidHostName(a["host"].get<std::string>()) || !a.contains("modules") ||
            !a["modules"].is_array()) {
            continue;
        }
        HostAnnouncement h;
        h.host = a["host"].get<std::string>();
        for (const Json& m : a["modules"]) {
            if (m.is_object() && m.contains("id") && m["id"].is_number_integer()) {
                h.modules.push_back({m["id"].get<int>(), Flag(m, "running")});
            }
        }
        h.readOnly = Flag(a, "read_only");
        h.durable = Flag(a, "durable");
        h.kit = Kit(a);
        hosts.push_back(std::move(h));
    }
    // Replies arrive in no set order. Two answers under one host name both stay in the list.
    std::sort(hosts.begin(), hosts.end(),
              [](const HostAnnouncement& a, const HostAnnouncement& b) { return a.host < b.host; });
    return hosts;
}

std::string HostsJson(const std::vector<HostAnnouncement>& hosts) {
    // An explicit array, so that no hosts gives [] where an empty Json would give null.
    Json out = Json::array();
    for (const HostAnnouncement& h : hosts) {
        Json modules = Json::array();
        for (const AnnouncedModule& m : h.modules) {
            modules.push_back({{"id", m.id}, {"running", m.running}});
        }
        out.push_back({{"host", h.host},
                       {"modules", modules},
                       {"read_only", h.readOnly},
                       {"durable", h.durable}});
    }
    return Json{{"hosts", out}}.dump();
}

} // namespace quelbrin_net
