// Discovery: the hosts that answer on quelbrin.discover, and their modules, as
// `quelbrin list --nats` shows them and the Python package's quelbrin.remote returns them.
#ifndef QUELBRIN_TOOL_NET_DISCOVERY_H
#define QUELBRIN_TOOL_NET_DISCOVERY_H

#include <optional>
#include <string>
#include <vector>

#include "capture_model.h"

namespace quelbrin_net {

class NatsClient;

struct AnnouncedModule {
    int id = 0;
    bool running = false;
};

struct HostAnnouncement {
    std::string host;
    std::vector<AnnouncedModule> modules;
    bool readOnly = false;
    bool durable = false;
    // The kit serving the host's modules, as it says; absent from hosts that do not say.
    std::optional<quelbrin_tool::KitIdentity> kit;
};

// Every well-formed announcement that answers within `waitMs`, by host name. Anyone on the
// broker may answer, so an answer that is not a host's announcement (no valid host name, no
// module list) is left out, as is a module entry without an integer ID.
std::vector<HostAnnouncement> DiscoverHosts(NatsClient& client, int waitMs);

// {"hosts":[{"host":..,"modules":[{"id":..,"running":..}],"read_only":..,"durable":..}]}
std::string HostsJson(const std::vector<HostAnnouncement>& hosts);

} // namespace quelbrin_net

#endif
