// The live view's network: one HTTP and WebSocket server on a thread of its own. It serves
// the page from the assets built into the program to those the access rules admit, keeps
// every page's connection (what waits for it is bounded: a page that stays behind gets no
// new pictures and is closed at last; a reply that would pass the bound closes it at once),
// keeps accepting through a shortage of descriptors by refusing and backing off, and hands
// each page's text messages to the control that answers them. It knows nothing of modules:
// pictures and status come to it ready, framed once for every page.
#ifndef QUELBRIN_SCOPE_PAGE_SERVER_H
#define QUELBRIN_SCOPE_PAGE_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message.h"

namespace quelbrin_scope {

// A binary frame for the pages; with `measuredModule`, only for the pages that measure
// that module.
struct PageFrame {
    std::string bytes;
    int measuredModule = -1;
};
using PageFrames = std::vector<PageFrame>;

struct PageServerOptions {
    std::string address = "127.0.0.1"; // another address exposes the view: token required
    uint16_t port = 8190;              // 0: any free port
    double stalledSeconds = 10;        // a page behind this long takes nothing: it is closed
};

struct PageHandlers {
    // The first message to every page.
    std::function<std::string()> hello;
    // The reply to one message of a page; it may set `measured`, the modules (a bit each)
    // whose samples that page takes.
    std::function<std::string(const std::string& payload, bool isText, uint32_t& measured)>
        answer;
};

class PageServer {
public:
    PageServer(PageServerOptions options, PageHandlers handlers);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // UsageError unless `address` is an IP address a server can listen on.
    static void CheckAddress(const std::string& address);

    // Binds and starts the network thread; ToolError when the address cannot be listened
    // on.
    void Start();
    // Closes every page and ends the network thread.
    void Stop();

    uint16_t Port() const;
    bool Exposed() const;
    const std::string& Token() const;
    // The address to open: with the token in it when it is required.
    std::string Url() const;

    // The modules whose samples some page takes, a bit each; from any thread.
    uint32_t Measured() const;

    // From any thread, never waiting: the network thread hands `frames` to every page that
    // has taken what came before, and `status` (when there is one) with the page's own
    // count of frames sent and dropped.
    void Send(std::shared_ptr<const PageFrames> frames, std::shared_ptr<const Json> status);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quelbrin_scope

#endif
