// quelbrin scope: starts the acquisition on the chosen modules and serves the live view
// until Ctrl-C; then stops every module, completes any recording and says where it went.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "commands.h"
#include "remote_modules.h"
#include "errors.h"
#include "interrupt.h"
#include "module_feed.h"
#include "scope_server.h"
#include "session.h"
#include "settings.h"
#include "terminal.h"

#ifdef QUELBRIN_TOOL_NATS
#include "clock_estimate.h"
#include "discovery.h"
#include "nats_client.h"
#include "nats_settings.h"
#include "remote_feed.h"
#endif

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
// POSIX leaves it to the program to declare this variable; posix_spawnp needs it to hand our
// environment on to xdg-open.
extern char** environ;
#endif

namespace quelbrin_tool {

namespace {

// 1,048,576 frames, given to each feed on its own, so the total history grows with the number of
// modules shown.
constexpr std::size_t HISTORY_FRAMES = std::size_t{1} << 20;

// Returns the IDs in the order written, which becomes the order of the feeds: "3,1" gives 3, then
// 1. The set serves only to find repeats.
std::vector<int> ParseIds(const std::string& text) {
    std::vector<int> ids;
    std::set<int> seen;
    std::size_t i = 0;
    // The comparison is <= so that an empty item after a final comma is examined too. For "3," the
    // first pass takes "3" and sets i to 2, the text's size; the second takes an empty item. After
    // the last item i is one past the size, which ends the loop.
    while (i <= text.size()) {
        const auto end = std::min(text.find(',', i), text.size());
        const std::string item = text.substr(i, end - i);
        const auto value = ParseInteger(item);
        // The range is checked on the parsed value before it is narrowed to int, so a huge number
        // cannot wrap round into a valid ID.
        if (!value || *value < 0 || *value > 15) {
            throw UsageError("--id: '" + item + "' is not a device ID (0 to 15)");
        }
        // insert reports false in `second` when the number is in the set already.
        if (!seen.insert(static_cast<int>(*value)).second) {
            throw UsageError("--id: module " + item + " is named twice");
        }
        ids.push_back(static_cast<int>(*value));
        i = end + 1;
    }
    return ids;
}

// The browser is started without a shell, so nothing in the address is interpreted.
void OpenBrowser(const std::string& url) {
#ifdef _WIN32
    ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
    pid_t pid = 0;
    // The argument list takes pointers to writable characters and must end with a null pointer,
    // hence the array and the string copy in place of a literal and url itself.
    char program[] = "xdg-open";
    std::string arg = url;
    char* argv[] = {program, arg.data(), nullptr};
    // posix_spawnp returns an error number, not -1. A failure here is only reported: the scope
    // goes on serving, and the user can open the printed address.
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "quelbrin: could not start xdg-open; open the address yourself\n");
        return;
    }
    // Reaped on its own thread: xdg-open returns once the browser has been handed the URL.
    std::thread([pid] {
        int status = 0;
        // Without this wait the ended child would stay a zombie for as long as the scope runs. The
        // thread holds its own copy of pid, since OpenBrowser has returned by then.
        waitpid(pid, &status, 0);
    }).detach();
#endif
}

// --id with --nats: bare IDs are this computer's modules, HOST:ID those of other hosts.
void SplitIds(const std::string& text, std::string& local, std::string& remote) {
    // Sorts the items without checking them; ParseIds and ParseRemoteIds do that afterwards.
    // "3,lab:5,7" gives "3,7" in local and "lab:5" in remote, each list keeping its order.
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        std::string& to = item.find(':') == std::string::npos ? local : remote;
        to += (to.empty() ? "" : ",") + item;
        from = comma + 1;
    }
}

#ifdef QUELBRIN_TOOL_NATS

// The modules of other hosts a scope shows, with the connection they come through.
struct RemoteFeeds {
    // Declared before the feeds, which are built on a reference to it: members are destroyed in
    // reverse order, so the feeds go first. Being held by pointer, the client also keeps its
    // address when this struct is moved.
    std::unique_ptr<quelbrin_net::NatsClient> client;
    std::vector<std::unique_ptr<RemoteFeed>> feeds;
};

// Every module of every host that answers, or those `names` gives. ToolError EXIT_NETWORK
// when the broker or a named host cannot be reached, EXIT_DEVICE for a module no host serves.
RemoteFeeds MakeRemoteFeeds(const ScopeOptions& o, const std::vector<RemoteName>& names) {
    using namespace quelbrin_net;
    const NatsSettings settings = WithEnvironment(o.nats);
    const std::string problem = SettingsProblem(settings);
    if (!problem.empty()) {
        throw UsageError(problem);
    }
    RemoteFeeds r;
    std::vector<HostAnnouncement> hosts;
    try {
        r.client = std::make_unique<NatsClient>(settings, ClientOptions{"quelbrin scope"});
        // A budget below 500 is raised to 500, so that hosts have time to answer even when no wait
        // is asked for; one of 3000 stays as it is.
        const int waitMs = static_cast<int>(
            std::max<long long>(500, WaitBudget(o.waitSeconds).count()));
        hosts = DiscoverHosts(*r.client, waitMs);
    } catch (const NatsError& e) {
        throw ToolError(EXIT_NETWORK, e.what());
    }
    // Sorted by name so that the order of the feeds, and with it their keys, does not depend on
    // which host answered first. It must come before the choice below, which keeps pointers to the
    // elements.
    std::sort(hosts.begin(), hosts.end(),
              [](const auto& a, const auto& b) { return a.host < b.host; });
    // The pointer leads into `hosts`, so that vector must not be sorted or resized from here until
    // the feeds are made.
    struct Chosen {
        const HostAnnouncement* host;
        int id;
    };
    std::vector<Chosen> chosen;
    if (names.empty()) {
        for (const HostAnnouncement& h : hosts) {
            for (const AnnouncedModule& m : h.modules) {
                chosen.push_back({&h, m.id});
            }
        }
        if (chosen.empty()) {
            throw ToolError(EXIT_NETWORK, "no host serves a module on " + r.client->Url() +
                                              ": see quelbrin list --nats");
        }
    }
    // Named modules keep the order of the command line. With no names this loop does nothing, as
    // the block above has chosen everything.
    for (const RemoteName& n : names) {
        const auto h = std::find_if(hosts.begin(), hosts.end(),
                                    [&](const auto& a) { return a.host == n.host; });
        if (h == hosts.end()) {
            throw ToolError(EXIT_NETWORK, "host " + n.host + " did not answer on " +
                                              r.client->Url() + ": see quelbrin list --nats");
        }
        if (std::none_of(h->modules.begin(), h->modules.end(),
                         [&](const auto& m) { return m.id == n.id; })) {
            throw ToolError(EXIT_DEVICE, "host " + n.host + " serves no module " +
                                             std::to_string(n.id) + ": see quelbrin list --nats");
        }
        chosen.push_back({&*h, n.id});
    }
    // Both ends of the key range can be used, hence the + 1: keys 16 to 19 would make 4. Checking
    // the count before any feed is made keeps every key below within the range.
    const int most = quelbrin_scope::FEED_KEY_MAX - quelbrin_scope::REMOTE_FEED_KEY_BASE + 1;
    if (static_cast<int>(chosen.size()) > most) {
        throw UsageError("the live view shows at most " + std::to_string(most) +
                         " modules of other hosts: name them with --id HOST:ID,...");
    }
    // One clock measurement per host, shared by its modules: a host with three modules is measured
    // once. The lookup tests for the host's entry, not for a value in it, so an empty estimate is
    // not measured again.
    std::map<std::string, std::optional<ClockEstimate>> clocks;
    for (const Chosen& c : chosen) {
        if (clocks.find(c.host->host) == clocks.end()) {
            try {
                clocks[c.host->host] = MeasureClock(*r.client, c.host->host);
            } catch (const NatsError& e) {
                throw ToolError(EXIT_NETWORK, e.what());
            }
        }
        RemoteModule m;
        m.host = c.host->host;
        m.id = c.id;
        m.durable = c.host->durable;
        m.kit = c.host->kit;
        m.clock = clocks[c.host->host];
        // Keys follow the order of creation: the first feed gets the base, the third the base plus
        // 2. The feed's own position gives the key, since a module ID can occur on several hosts.
        const int key = quelbrin_scope::REMOTE_FEED_KEY_BASE + static_cast<int>(r.feeds.size());
        r.feeds.push_back(std::make_unique<RemoteFeed>(key, *r.client, std::move(m),
                                                       c.host->readOnly, HISTORY_FRAMES));
    }
    return r;
}

#endif

} // namespace

// Options that can be judged without a module are checked first, so a mistake in them is reported
// before the library opens. The declaration order below matters too: locals are destroyed in
// reverse, so the server goes before the feeds it points to, and those before the library session.
int RunScope(const ScopeOptions& options) {
    std::vector<int> wanted;
    std::vector<RemoteName> remoteNames;
    bool local = true;
    if (options.remote) {
#ifndef QUELBRIN_TOOL_NATS
        throw UsageError(NO_NATS_TEXT);
#endif
        std::string localIds, remoteIds;
        if (options.ids) {
            SplitIds(*options.ids, localIds, remoteIds);
        }
        // Left empty, remoteNames makes MakeRemoteFeeds take every module of every host that
        // answers; that includes a list with bare IDs only.
        if (!remoteIds.empty()) {
            remoteNames = ParseRemoteIds(remoteIds);
        }
        if (!localIds.empty()) {
            wanted = ParseIds(localIds);
        }
        // With remote modules asked for, this computer's are shown only when --all or a bare ID
        // calls for them: "lab:5" alone leaves local false.
        local = options.all || !wanted.empty();
    } else if (options.ids) {
        wanted = ParseIds(*options.ids);
    }
    namespace fs = std::filesystem;
    // With an error code given, is_directory does not throw for a path it cannot examine; it
    // returns false and the path is refused like any other.
    std::error_code ec;
    if (!fs::is_directory(options.recordFolder, ec)) {
        throw UsageError("--record-folder: '" + options.recordFolder + "' is not a folder");
    }
    if (options.listen) {
        quelbrin_scope::ScopeServer::CheckAddress(*options.listen);
    }
    // A reader of the printed address that goes away (quelbrin scope | head -1) must not
    // end the program before it has stopped the modules.
    IgnoreBrokenPipe();
    InstallInterruptHandler();
    LibrarySession library;
    const auto budget = WaitBudget(options.waitSeconds);
    std::vector<int> ids;
    // Only modules of other hosts were asked for: ids stays empty and no module here is looked
    // for.
    if (!local) {
    } else if (options.all) {
        ids = WaitForModules(budget);
        // With remote modules asked for as well, finding none here is no error, as the other hosts
        // may still supply some.
        if (ids.empty() && !options.remote) {
            throw ToolError(EXIT_DEVICE, "no module is present: plug one in, or see quelbrin list");
        }
    } else if (!wanted.empty()) {
        for (const int id : wanted) {
            // Each named module may use the whole budget, not a share of it.
            ids.push_back(ResolveModule(id, budget));
        }
    } else {
        ids.push_back(ResolveModule(std::nullopt, budget));
    }

    // `feeds` owns the objects and `pointers` lends them to the server. The objects are allocated
    // one by one, so the pointers stay valid while the vector grows.
    std::vector<std::unique_ptr<quelbrin_scope::ModuleFeed>> feeds;
    std::vector<quelbrin_scope::Feed*> pointers;
    for (const int id : ids) {
        feeds.push_back(std::make_unique<quelbrin_scope::ModuleFeed>(id, HISTORY_FRAMES));
        pointers.push_back(feeds.back().get());
    }
#ifdef QUELBRIN_TOOL_NATS
    RemoteFeeds remote;
    if (options.remote) {
        remote = MakeRemoteFeeds(options, remoteNames);
        for (auto& feed : remote.feeds) {
            pointers.push_back(feed.get());
        }
    }
#endif
    quelbrin_scope::ServerOptions server;
    if (options.listen) {
        server.address = *options.listen;
    }
    server.port = static_cast<uint16_t>(options.port);
    server.rate = options.rate;
    server.recordFolder = options.recordFolder;
    quelbrin_scope::ScopeServer scope(pointers, server);
    // The server starts before any feed begins, so if it fails to start, no feed has begun.
    scope.Start();
    for (auto& feed : feeds) {
        feed->Begin(true);
    }
    const std::string url = scope.Url();
    std::printf("quelbrin scope: modules");
    for (const int id : ids) {
        std::printf(" %d", id);
    }
#ifdef QUELBRIN_TOOL_NATS
    for (auto& feed : remote.feeds) {
        feed->Begin(true);
        std::printf(" %s:%d", feed->Host().c_str(), feed->RemoteId());
    }
#endif
    std::printf(" at %s\n", url.c_str());
    if (scope.Exposed()) {
        std::printf("The page takes the token from this address once, then keeps it in a "
                    "cookie. Anyone with it can control the modules.\n");
        // These two addresses mean every interface and cannot be dialled from another machine, so
        // the address printed above names the loopback and has to be adapted.
        if (options.listen && (*options.listen == "0.0.0.0" || *options.listen == "::")) {
            std::printf("From another machine, put this machine's IP address in place of "
                        "the loopback one.\n");
        }
    }
    std::printf("Ctrl-C ends it.\n");
    // Output to a pipe is held back until its buffer fills, and the loop below prints nothing;
    // without the flush a script would not see the address until the scope ends.
    std::fflush(stdout);
    if (options.open) {
        OpenBrowser(url);
    }
    // The flag is polled, so the orderly end below starts about 50 ms after Ctrl-C at the latest.
    while (!Interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The server is stopped before the feeds it holds pointers to are ended.
    scope.Stop();
    int code = EXIT_OK;
    for (auto& feed : feeds) {
        // An empty result means that there is no recording to report. The recording is completed
        // before End closes the feed.
        if (const auto r = feed->StopRecording()) {
            std::printf("module %d: recording %s: %llu frames%s\n", feed->Id(), r->path.c_str(),
                        static_cast<unsigned long long>(r->frames),
                        r->Complete() ? "" : " (incomplete: see the page's message)");
        }
        feed->End();
    }
#ifdef QUELBRIN_TOOL_NATS
    // The same ending for the other hosts' modules, named HOST:ID because a bare ID could be
    // mistaken for a module of this computer.
    for (auto& feed : remote.feeds) {
        if (const auto r = feed->StopRecording()) {
            std::printf("module %s:%d: recording %s: %llu frames%s\n", feed->Host().c_str(),
                        feed->RemoteId(), r->path.c_str(),
                        static_cast<unsigned long long>(r->frames),
                        r->Complete() ? "" : " (incomplete: see the page's message)");
        }
        feed->End();
    }
#endif
    std::printf("quelbrin scope: ended\n");
    return code;
}

} // namespace quelbrin_tool
