#include "page_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "access.h"
#include "errors.h"
#include "scope_assets.h"

namespace quelbrin_scope {

namespace {

using WsServer = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;
using Clock = std::chrono::steady_clock;
namespace status_code = websocketpp::http::status_code;

// A page with this much still to send gets no new picture or status until it has caught up.
constexpr std::size_t CLIENT_BACKLOG = std::size_t{1} << 20;
// No page ever has more than this waiting for it: a reply that would pass it closes the
// page, which is taking nothing (room for the backlog and the pictures of 16 modules).
constexpr std::size_t CLIENT_QUEUE_LIMIT = std::size_t{8} << 20;
constexpr std::size_t MAX_MESSAGE = 16384; // a control message from the page
// While accept fails (no descriptor left), new connections are refused and accepting waits
// this long at first, twice as long each time after, up to the longest.
constexpr auto ACCEPT_PAUSE_FIRST = std::chrono::milliseconds(10);
constexpr auto ACCEPT_PAUSE_LONGEST = std::chrono::milliseconds(1000);

} // namespace

struct PageServer::Impl {
    struct Client {
        uint64_t dropped = 0;
        uint64_t sent = 0;
        uint32_t measured = 0; // the modules whose samples the page asked for, a bit each
        std::optional<Clock::time_point> behindSince; // over CLIENT_BACKLOG since then
        bool closed = false; // by the server, its connection still ending
    };

    Impl(PageServerOptions o, PageHandlers h) : options(std::move(o)), handlers(std::move(h)) {
        rules.exposed = options.address != "127.0.0.1" && options.address != "::1" &&
                        options.address != "localhost";
        if (rules.exposed) {
            rules.token = NewToken();
        }
    }

    bool Admitted(const WsServer::connection_ptr& con, bool& viaQuery) {
        viaQuery = false;
        const std::string host = con->get_request_header("Host");
        if (!HostAllowed(host, rules)) {
            Refuse(con, status_code::forbidden,
                   "This address is not the one quelbrin scope serves: open the address it "
                   "printed.\n");
            return false;
        }
        if (!rules.exposed) {
            return true;
        }
        if (const auto cookie = CookieValue(con->get_request_header("Cookie"), TOKEN_COOKIE)) {
            if (SameSecret(*cookie, rules.token)) {
                return true;
            }
        }
        if (const auto query = QueryValue(con->get_resource(), "token")) {
            if (SameSecret(*query, rules.token)) {
                viaQuery = true;
                return true;
            }
        }
        Refuse(con, status_code::unauthorized,
               "This page needs the token: open the whole address quelbrin scope printed when "
               "it started.\n");
        return false;
    }

    static void Refuse(const WsServer::connection_ptr& con, status_code::value code,
                       const std::string& text) {
        con->set_status(code);
        con->replace_header("Content-Type", "text/plain; charset=utf-8");
        con->replace_header("Cache-Control", "no-store");
        con->set_body(text);
    }

    void OnHttp(Hdl hdl) {
        auto con = server.get_con_from_hdl(hdl);
        bool viaQuery = false;
        if (!Admitted(con, viaQuery)) {
            return;
        }
        const std::string method = con->get_request().get_method();
        std::string path = con->get_resource();
        path = path.substr(0, path.find('?'));
        if (method != "GET" && method != "HEAD") {
            Refuse(con, status_code::method_not_allowed, "Only GET is served here.\n");
            con->replace_header("Allow", "GET, HEAD");
            return;
        }
        if (viaQuery) {
            // The token moves into a cookie and out of the address bar and history.
            con->set_status(status_code::see_other);
            con->replace_header("Location", path);
            con->replace_header("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + rules.token +
                                                  "; Path=/; HttpOnly; SameSite=Strict");
            con->replace_header("Cache-Control", "no-store");
            return;
        }
        const Asset* asset = FindAsset(path == "/" ? "/index.html" : path);
        if (asset == nullptr) {
            Refuse(con, status_code::not_found, "Nothing is served at " + path + ".\n");
            return;
        }
        con->set_status(status_code::ok);
        con->replace_header("Content-Type", asset->contentType);
        con->replace_header("Cache-Control", "no-store");
        con->replace_header("X-Content-Type-Options", "nosniff");
        con->replace_header("Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data:; style-src 'self' "
                            "'unsafe-inline'; frame-ancestors 'none'");
        con->set_body(std::string(reinterpret_cast<const char*>(asset->data), asset->size));
    }

    bool OnValidate(Hdl hdl) {
        auto con = server.get_con_from_hdl(hdl);
        bool viaQuery = false;
        if (!Admitted(con, viaQuery)) {
            return false;
        }
        const std::string origin = con->get_request_header("Origin");
        if (!OriginAllowed(origin.empty() ? std::nullopt : std::optional<std::string>(origin),
                           con->get_request_header("Host"))) {
            Refuse(con, status_code::forbidden,
                   "A page of another site may not control the modules.\n");
            return false;
        }
        if (con->get_resource().substr(0, 3) != "/ws") {
            Refuse(con, status_code::not_found, "The WebSocket is at /ws.\n");
            return false;
        }
        return true;
    }

    void OnOpen(Hdl hdl) {
        clients[hdl] = Client{};
        Reply(hdl, handlers.hello());
    }

    void OnClose(Hdl hdl) {
        clients.erase(hdl);
        UpdateMeasured();
    }

    void OnMessage(Hdl hdl, WsServer::message_ptr msg) {
        const auto client = clients.find(hdl);
        uint32_t measured = client == clients.end() ? 0 : client->second.measured;
        const std::string reply =
            handlers.answer(msg->get_payload(),
                            msg->get_opcode() == websocketpp::frame::opcode::text, measured);
        if (client != clients.end() && client->second.measured != measured) {
            client->second.measured = measured;
            UpdateMeasured();
        }
        Reply(hdl, reply);
    }

    // The modules some page measures, for the display thread, which makes their samples
    // frames only.
    void UpdateMeasured() {
        uint32_t any = 0;
        for (const auto& [hdl, client] : clients) {
            any |= client.measured;
        }
        measuredByAny = any;
    }

    // A reply is never dropped: a page that would have too much waiting with it is closed.
    void Reply(Hdl hdl, const std::string& text) {
        websocketpp::lib::error_code ec;
        auto con = server.get_con_from_hdl(hdl, ec);
        const auto client = clients.find(hdl);
        if (ec || con->get_state() != websocketpp::session::state::open ||
            client == clients.end() || client->second.closed) {
            return;
        }
        if (con->get_buffered_amount() + text.size() > CLIENT_QUEUE_LIMIT) {
            CloseStalled(client->second, con,
                         "it has more than " + std::to_string(CLIENT_QUEUE_LIMIT >> 20) +
                             " MiB not taken yet");
            return;
        }
        con->send(text, websocketpp::frame::opcode::text);
    }

    // Ends a page that takes nothing at once, with a reset: it would not read a close frame
    // either, and what waits for it is dropped here and in the system's buffers. The
    // connection then ends as any whose socket failed.
    void CloseStalled(Client& client, const WsServer::connection_ptr& con,
                      const std::string& why) {
        client.closed = true;
        Log("closed a page that takes nothing sent to it (" + con->get_remote_endpoint() +
            "): " + why);
        asio::error_code ec;
        auto& socket = con->get_raw_socket();
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
    }

    // Runs on the network thread: pages that are behind get nothing new, and a page that
    // stays behind is closed.
    void Broadcast(const PageFrames& frames, const Json* status) {
        const auto now = Clock::now();
        const auto stalled = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.stalledSeconds));
        std::vector<std::pair<Client*, WsServer::connection_ptr>> stalledPages;
        // The pictures framed once for every page: pages that are behind hold the same
        // frames, not a copy each, so that their number does not multiply the memory.
        std::vector<WsServer::message_ptr> shared(frames.size());
        for (auto& [hdl, client] : clients) {
            websocketpp::lib::error_code ec;
            auto con = server.get_con_from_hdl(hdl, ec);
            if (ec || con->get_state() != websocketpp::session::state::open || client.closed) {
                continue;
            }
            const bool behind = con->get_buffered_amount() > CLIENT_BACKLOG;
            if (!behind) {
                client.behindSince.reset();
            } else if (!client.behindSince) {
                client.behindSince = now;
            } else if (now - *client.behindSince >= stalled) {
                stalledPages.emplace_back(&client, con);
            }
            const bool framedOnce = con->get_request_header("Sec-WebSocket-Version") == "13";
            for (std::size_t i = 0; i < frames.size(); ++i) {
                const PageFrame& f = frames[i];
                if (f.measuredModule >= 0 && (client.measured & (1u << f.measuredModule)) == 0) {
                    continue;
                }
                if (behind) {
                    client.dropped += 1;
                    continue;
                }
                if (framedOnce) {
                    if (!shared[i]) {
                        shared[i] = Prepared(con, f.bytes);
                    }
                    con->send(shared[i]);
                } else {
                    con->send(f.bytes, websocketpp::frame::opcode::binary);
                }
                client.sent += 1;
            }
            if (status != nullptr && !behind) {
                Json s = *status;
                s["display"] = {{"sent", client.sent}, {"dropped", client.dropped}};
                con->send(Dumped(s), websocketpp::frame::opcode::text);
            }
        }
        for (const auto& [client, con] : stalledPages) {
            char why[96];
            std::snprintf(why, sizeof why, "over %zu KiB not taken for %g s",
                          CLIENT_BACKLOG >> 10, options.stalledSeconds);
            CloseStalled(*client, con, why);
        }
    }

    // A binary frame as a server sends it (unmasked, whole), ready for any page.
    static WsServer::message_ptr Prepared(const WsServer::connection_ptr& con,
                                          const std::string& payload) {
        const auto op = websocketpp::frame::opcode::binary;
        WsServer::message_ptr m = con->get_message(op, payload.size());
        m->set_payload(payload);
        const websocketpp::frame::basic_header head(op, payload.size(), true, false);
        const websocketpp::frame::extended_header extended(payload.size());
        m->set_header(websocketpp::frame::prepare_header(head, extended));
        m->set_prepared(true);
        return m;
    }

    // Accepts connections one after another. While accept fails (out of descriptors, most
    // often), the connections waiting are refused and accepting pauses, longer each time,
    // instead of failing again at once for as long as the shortage lasts.
    void Accept() {
        websocketpp::lib::error_code ec;
        WsServer::connection_ptr con = server.get_connection();
        if (!con) {
            PauseAccepting("no connection could be made");
            return;
        }
        server.async_accept(std::static_pointer_cast<WsServer::transport_con_type>(con),
                            [this, con](const websocketpp::lib::error_code& e) {
                                OnAccept(con, e);
                            },
                            ec);
        if (ec) {
            con->terminate(websocketpp::lib::error_code()); // no longer listening: stopping
        }
    }

    void OnAccept(const WsServer::connection_ptr& con, const websocketpp::lib::error_code& ec) {
        if (!ec) {
            if (acceptPause.count() != 0) {
                Log("accepting connections again");
                acceptPause = {};
            }
#ifndef _WIN32
            if (spare < 0) {
                spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
#endif
            con->start();
            Accept();
            return;
        }
        con->terminate(ec);
        if (ec == websocketpp::error::operation_canceled || quitting) {
            return;
        }
        RefuseWaiting();
        PauseAccepting(ec.message());
    }

    void PauseAccepting(const std::string& why) {
        if (acceptPause.count() == 0) {
            Log("cannot accept connections (" + why + "): new pages are refused until it can");
            acceptPause = ACCEPT_PAUSE_FIRST;
        } else {
            acceptPause =
                std::min<std::chrono::milliseconds>(acceptPause * 2, ACCEPT_PAUSE_LONGEST);
        }
        acceptTimer->expires_after(acceptPause);
        acceptTimer->async_wait([this](const asio::error_code& e) {
            if (!e && !quitting) {
                Accept();
            }
        });
    }

    // Takes every connection that waits and closes it at once: the descriptor kept spare
    // for this makes room for each in turn.
    void RefuseWaiting() {
#ifndef _WIN32
        if (!acceptor || spare < 0) {
            return;
        }
        ::close(spare);
        spare = -1;
        const int listening = acceptor->native_handle();
        for (;;) {
            pollfd p{listening, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) {
                break;
            }
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            ::close(fd);
        }
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
    }

    // No exception ends the network thread: what failed goes to the log, and the thread
    // goes on with the next message.
    void RunNetwork() {
        for (;;) {
            try {
                server.run();
                return;
            } catch (const std::exception& e) {
                Log(std::string("the network failed: ") + e.what());
            }
        }
    }

    PageServerOptions options;
    PageHandlers handlers;
    AccessRules rules;
    WsServer server;
    std::map<Hdl, Client, std::owner_less<Hdl>> clients; // network thread only
    std::atomic<uint32_t> measuredByAny{0};

    // Network thread only.
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> acceptTimer; // made in Start, with the network
    std::chrono::milliseconds acceptPause{0};        // zero while accepting works
    int spare = -1;                                  // a descriptor kept free for refusing

    std::thread network;
    std::atomic<bool> quitting{false};
    bool started = false;
};

PageServer::PageServer(PageServerOptions options, PageHandlers handlers)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handlers))) {}

PageServer::~PageServer() { Stop(); }

void PageServer::CheckAddress(const std::string& address) {
    asio::error_code ec;
    asio::ip::make_address(address, ec);
    if (ec) {
        throw quelbrin_tool::UsageError("--listen: '" + address +
                                        "' is not an IP address (for example 0.0.0.0 or "
                                        "192.168.1.20)");
    }
}

void PageServer::Start() {
    Impl& d = *impl_;
    auto& s = d.server;
    s.clear_access_channels(websocketpp::log::alevel::all);
    s.clear_error_channels(websocketpp::log::elevel::all);
    websocketpp::lib::error_code ec;
    s.init_asio(ec);
    if (ec) {
        throw quelbrin_tool::ToolError(quelbrin_tool::EXIT_INTERNAL,
                                       "cannot start the network: " + ec.message());
    }
    s.set_max_message_size(MAX_MESSAGE);
    s.set_max_http_body_size(MAX_MESSAGE);
    s.set_http_handler([&d](Hdl h) { d.OnHttp(h); });
    s.set_validate_handler([&d](Hdl h) { return d.OnValidate(h); });
    s.set_open_handler([&d](Hdl h) { d.OnOpen(h); });
    s.set_close_handler([&d](Hdl h) { d.OnClose(h); });
    s.set_fail_handler([&d](Hdl h) { d.OnClose(h); });
    s.set_message_handler([&d](Hdl h, WsServer::message_ptr m) { d.OnMessage(h, m); });
#ifndef _WIN32
    s.set_reuse_addr(true); // a restart right after a stop finds the port free
#endif
    CheckAddress(d.options.address);
    asio::error_code aec;
    const auto address = asio::ip::make_address(d.options.address, aec);
    s.set_tcp_pre_bind_handler([&d](std::shared_ptr<asio::ip::tcp::acceptor> a) {
        d.acceptor = std::move(a);
        return websocketpp::lib::error_code();
    });
    s.listen(asio::ip::tcp::endpoint(address, d.options.port), ec);
    if (ec) {
        // The address is well formed (checked above): a port taken or refused is a
        // resource the live view cannot have, not a bad command line.
        throw quelbrin_tool::OutputError("cannot listen on " + d.options.address + " port " +
                                         std::to_string(d.options.port) + ": " +
                                         ec.message() + " (choose another with --port)");
    }
    d.acceptTimer = std::make_unique<asio::steady_timer>(s.get_io_service());
#ifndef _WIN32
    d.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
    d.Accept();
    const auto local = s.get_local_endpoint(aec);
    d.rules.port = local.port();
    d.network = std::thread([&d] { d.RunNetwork(); });
    d.started = true;
}

void PageServer::Stop() {
    Impl& d = *impl_;
    if (!d.started) {
        return;
    }
    d.started = false;
    d.quitting = true;
    asio::post(d.server.get_io_service(), [&d] {
        websocketpp::lib::error_code ec;
        d.server.stop_listening(ec);
        d.acceptTimer->cancel();
        for (auto& [hdl, client] : d.clients) {
            d.server.close(hdl, websocketpp::close::status::going_away, "quelbrin scope ended", ec);
        }
    });
    // The pages get their close frames; then the network thread ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d.server.stop();
    d.network.join();
#ifndef _WIN32
    if (d.spare >= 0) {
        ::close(d.spare);
        d.spare = -1;
    }
#endif
}

uint16_t PageServer::Port() const { return impl_->rules.port; }
bool PageServer::Exposed() const { return impl_->rules.exposed; }
const std::string& PageServer::Token() const { return impl_->rules.token; }
uint32_t PageServer::Measured() const { return impl_->measuredByAny.load(); }

std::string PageServer::Url() const {
    const auto& d = *impl_;
    std::string host = d.rules.exposed ? d.options.address : "127.0.0.1";
    if (host == "0.0.0.0") {
        host = "127.0.0.1";
    } else if (host == "::") {
        host = "[::1]";
    } else if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    std::string url = "http://" + host + ":" + std::to_string(d.rules.port) + "/";
    if (d.rules.exposed) {
        url += "?token=" + d.rules.token;
    }
    return url;
}

void PageServer::Send(std::shared_ptr<const PageFrames> frames, std::shared_ptr<const Json> status) {
    Impl& d = *impl_;
    asio::post(d.server.get_io_service(), [&d, frames = std::move(frames),
                                           status = std::move(status)] {
        d.Broadcast(*frames, status.get());
    });
}

} // namespace quelbrin_scope
