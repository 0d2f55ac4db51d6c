// The modules of other hosts that `acquire --nats` records: the list HOST:ID,... parsed, the
// broker reached, every host found by discovery with the modules it serves, its clock
// measured, and a remote source (net/remote_source.h) made for each module.
#ifndef QUELBRIN_TOOL_REMOTE_MODULES_H
#define QUELBRIN_TOOL_REMOTE_MODULES_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "source.h"

namespace quelbrin_tool {

// The recording's own numbers of remote modules (ModulePlan::id) start here, so that no
// text or name can take one for a device ID.
constexpr int REMOTE_KEY_BASE = 100;

struct RemoteName {
    std::string host;
    int id = 0;
};

// "a:3,b:0" -> (a, 3), (b, 0); each host a subject token, each ID 0 to 15, none twice.
// Throws UsageError saying what is wrong.
std::vector<RemoteName> ParseRemoteIds(const std::string& text);

// The connection and the sources of one recording's remote modules; it outlives the
// recording that reads them.
class RemoteLink {
public:
    // Connects and checks every module against its host's announcement (present, not
    // already acquiring unless joined, read-only hosts only joined), measures each host's
    // clock and makes the sources for `plans` (their host and remoteId set). Throws
    // ToolError: EXIT_NETWORK when the broker or a host cannot be reached, EXIT_USAGE or
    // EXIT_DEVICE for a module that cannot be recorded as asked.
    RemoteLink(const AcquireOptions& options, const std::vector<ModulePlan>& plans);
    ~RemoteLink();
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    // The plans with their sources, once.
    std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> TakeSources();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quelbrin_tool

#endif
