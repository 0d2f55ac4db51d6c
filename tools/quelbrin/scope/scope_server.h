// scope/: the live view's floor. The server, the page protocol, the per-module feeds and
// the analysis of traces; it builds on engine/, capture/ and host/, and only commands/
// stands above it.
//
// The live view's server: serves the page and speaks to it over one WebSocket per page:
// JSON for control and figures, binary frames for traces and spectra. It is made of one
// part per concern, each in its own files:
//   page_server  the network thread: HTTP, WebSockets, access, each page's bounded queue,
//                accepting through a shortage of descriptors; pictures framed once for all
//   control      the pages' control messages (message: reading them; view: the settings
//                the pages share; record: the Record button)
//   pictures     the display thread: each module's picture, figures, spectrum and status
// The modules come in as Feeds (feed.h): the server knows nothing of where a module is.
// Neither thread ever holds a module's drain back.
#ifndef QUELBRIN_SCOPE_SCOPE_SERVER_H
#define QUELBRIN_SCOPE_SCOPE_SERVER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feed.h"

namespace quelbrin_scope {

struct ServerOptions {
    std::string address = "127.0.0.1"; // another address exposes the view: token required
    uint16_t port = 8190;              // 0: any free port
    // The rate the modules are declared to run at (--rate); without it each module's is its
    // kit's, else the one measured. Each module's time axis and figures use its own.
    std::optional<double> rate;
    std::string recordFolder = ".";    // where the Record button's captures go
    double stalledSeconds = 10;        // a page behind this long takes nothing: it is closed
};

class ScopeServer {
public:
    ScopeServer(std::vector<Feed*> feeds, ServerOptions options);
    ~ScopeServer();
    ScopeServer(const ScopeServer&) = delete;
    ScopeServer& operator=(const ScopeServer&) = delete;

    // UsageError unless `address` is an IP address a server can listen on.
    static void CheckAddress(const std::string& address);

    // Binds and starts the threads; ToolError when the address cannot be listened on.
    void Start();
    void Stop();

    uint16_t Port() const;
    bool Exposed() const;
    const std::string& Token() const;
    // The address to open: with the token in it when it is required.
    std::string Url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quelbrin_scope

#endif
