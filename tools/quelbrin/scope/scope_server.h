// scope/: the live view's floor. The server, the page protocol, the per-module feeds and
// the analysis of traces; it builds on engine/, capture/ and host/, and only commands/
// stands above it.
//
// The live view's server: serves the page from the assets built into the program and
// speaks to it over one WebSocket per page: JSON for control and figures, binary frames
// for traces and spectra. Its own thread runs the network; a display thread computes the
// frames from each module's history and hands them to the network thread, which drops a
// frame for a page that has not taken the previous ones yet. The modules' drain threads
// never wait for either.
#ifndef QUELBRIN_SCOPE_SCOPE_SERVER_H
#define QUELBRIN_SCOPE_SCOPE_SERVER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module_feed.h"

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

// Binary frame kinds, the first byte of each frame.
constexpr uint8_t FRAME_TRACE = 1;
constexpr uint8_t FRAME_SPECTRUM = 2;
// The samples of the window on screen (every k-th of a long one), five times a second.
constexpr uint8_t FRAME_SAMPLES = 3;
constexpr std::size_t TRACE_HEADER = 32;
constexpr std::size_t SPECTRUM_HEADER = 24;
constexpr std::size_t SAMPLES_HEADER = 32;

class ScopeServer {
public:
    ScopeServer(std::vector<ModuleFeed*> feeds, ServerOptions options);
    ~ScopeServer();
    ScopeServer(const ScopeServer&) = delete;
    ScopeServer& operator=(const ScopeServer&) = delete;

    // UsageError unless `address` is an IP address a server can listen on.
    static void CheckAddress(const std::string& address);

    // Binds and starts the threads; ToolError (EXIT_USAGE) when the address cannot be
    // listened on.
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
