#include "scope_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "errors.h"
#include "settings.h"
#include "time_text.h"
#include "access.h"
#include "analysis.h"
#include "kit_control.h"
#include "metadata.h"
#include "scope_assets.h"

namespace quelbrin_scope {

namespace {

using Json = nlohmann::json;
using WsServer = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;
using Clock = std::chrono::steady_clock;
namespace status_code = websocketpp::http::status_code;

constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(33); // about 30 pictures a second
constexpr int FIGURES_EVERY = 6;                                 // figures, spectra: 5 a second
constexpr std::size_t MAX_WINDOW = std::size_t{1} << 19;          // frames on screen at most
constexpr std::size_t HISTORY = std::size_t{1} << 20;             // power of two
constexpr std::size_t SPECTRUM_SIZE = 16384;
constexpr std::size_t SPECTRUM_POINTS = 1024;
// The samples on screen go to the page for its measurements, every k-th when there are more.
constexpr std::size_t SAMPLES_MAX = 16384;
constexpr double HOLDOFF_MAX = 10.0; // seconds
// The time base of a module whose rate is not known yet (none declared, none measured).
constexpr double DEFAULT_RATE = 100000;
constexpr int AVERAGE_MAX = 64;
// A page with this much still to send gets no new picture or status until it has caught up.
constexpr std::size_t CLIENT_BACKLOG = std::size_t{1} << 20;
// No page ever has more than this waiting for it: a reply that would pass it closes the
// page, which is taking nothing (room for the backlog and the pictures of 16 modules).
constexpr std::size_t CLIENT_QUEUE_LIMIT = std::size_t{8} << 20;
constexpr std::size_t MAX_MESSAGE = 16384; // a control message from the page
constexpr int MAX_NESTING = 8;             // objects and arrays one within another, at most
// While accept fails (no descriptor left), new connections are refused and accepting waits
// this long at first, twice as long each time after, up to the longest.
constexpr auto ACCEPT_PAUSE_FIRST = std::chrono::milliseconds(10);
constexpr auto ACCEPT_PAUSE_LONGEST = std::chrono::milliseconds(1000);

constexpr int COLUMNS_MIN = 16;
constexpr int COLUMNS_MAX = 4096;
constexpr double TIME_PER_DIV_MIN = 1e-6;
constexpr double TIME_PER_DIV_MAX = 1.0;
constexpr int DIVISIONS = 10;

enum class TriggerMode { Off, Auto, Normal };

struct View {
    int columns = 800;
    double timePerDiv = 1e-3;
    TriggerMode mode = TriggerMode::Auto;
    int channel = 0;
    int level = 32768;
    Edge edge = Edge::Rising;
    double position = 0.5; // share of the window before the trigger point
    double holdoff = 0;    // seconds after a trigger before the next may fire
    Window window = Window::Hann;
    int average = 1;       // spectra averaged
};

const char* WindowName(Window w) {
    switch (w) {
    case Window::Rectangular: return "rectangular";
    case Window::Hann: return "hann";
    case Window::FlatTop: return "flattop";
    }
    return "hann";
}

const char* ModeName(TriggerMode m) {
    switch (m) {
    case TriggerMode::Off: return "off";
    case TriggerMode::Auto: return "auto";
    case TriggerMode::Normal: return "normal";
    }
    return "auto";
}

Json ViewJson(const View& v) {
    return Json{{"columns", v.columns},
                {"timePerDiv", v.timePerDiv},
                {"trigger",
                 {{"mode", ModeName(v.mode)},
                  {"channel", v.channel},
                  {"level", v.level},
                  {"edge", v.edge == Edge::Rising ? "rising" : "falling"},
                  {"position", v.position},
                  {"holdoff", v.holdoff}}},
                {"fft", {{"window", WindowName(v.window)}, {"average", v.average}}}};
}

// A bad request: its text goes back to the page and nothing is changed.
struct Refusal {
    std::string text;
};

const Json& Field(const Json& j, const char* name) {
    if (!j.contains(name)) {
        throw Refusal{std::string("'") + name + "' is missing"};
    }
    return j.at(name);
}

double Number(const Json& j, const char* name, double low, double high) {
    const Json& v = Field(j, name);
    if (!v.is_number()) {
        throw Refusal{std::string("'") + name + "' must be a number"};
    }
    const double d = v.get<double>();
    if (!(d >= low && d <= high)) {
        char text[160];
        std::snprintf(text, sizeof text, "'%s' must be %g to %g", name, low, high);
        throw Refusal{text};
    }
    return d;
}

int Whole(const Json& j, const char* name, int low, int high) {
    const double d = Number(j, name, low, high);
    if (d != std::floor(d)) {
        throw Refusal{std::string("'") + name + "' must be a whole number"};
    }
    return static_cast<int>(d);
}

std::string Text(const Json& j, const char* name) {
    const Json& v = Field(j, name);
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_number_integer()) {
        return std::to_string(v.get<long long>());
    }
    throw Refusal{std::string("'") + name + "' must be text, as on the command line"};
}

// Applies the changes a view message names to a copy; the copy replaces the view only
// when every one of them is valid.
View ChangedView(View v, const Json& j) {
    if (j.contains("columns")) {
        v.columns = Whole(j, "columns", COLUMNS_MIN, COLUMNS_MAX);
    }
    if (j.contains("timePerDiv")) {
        v.timePerDiv = Number(j, "timePerDiv", TIME_PER_DIV_MIN, TIME_PER_DIV_MAX);
    }
    if (j.contains("trigger")) {
        const Json& t = j.at("trigger");
        if (!t.is_object()) {
            throw Refusal{"'trigger' must be an object"};
        }
        if (t.contains("mode")) {
            const std::string m = Text(t, "mode");
            if (m == "off") {
                v.mode = TriggerMode::Off;
            } else if (m == "auto") {
                v.mode = TriggerMode::Auto;
            } else if (m == "normal") {
                v.mode = TriggerMode::Normal;
            } else {
                throw Refusal{"trigger 'mode' must be off, auto or normal"};
            }
        }
        if (t.contains("channel")) {
            v.channel = Whole(t, "channel", 0, 1);
        }
        if (t.contains("level")) {
            v.level = Whole(t, "level", 0, 65535);
        }
        if (t.contains("edge")) {
            const std::string e = Text(t, "edge");
            if (e != "rising" && e != "falling") {
                throw Refusal{"trigger 'edge' must be rising or falling"};
            }
            v.edge = e == "rising" ? Edge::Rising : Edge::Falling;
        }
        if (t.contains("position")) {
            v.position = Number(t, "position", 0.0, 1.0);
        }
        if (t.contains("holdoff")) {
            v.holdoff = Number(t, "holdoff", 0.0, HOLDOFF_MAX);
        }
    }
    if (j.contains("fft")) {
        const Json& f = j.at("fft");
        if (!f.is_object()) {
            throw Refusal{"'fft' must be an object"};
        }
        if (f.contains("window")) {
            const std::string w = Text(f, "window");
            if (w == "rectangular") {
                v.window = Window::Rectangular;
            } else if (w == "hann") {
                v.window = Window::Hann;
            } else if (w == "flattop") {
                v.window = Window::FlatTop;
            } else {
                throw Refusal{"fft 'window' must be rectangular, hann or flattop"};
            }
        }
        if (f.contains("average")) {
            v.average = Whole(f, "average", 1, AVERAGE_MAX);
        }
    }
    return v;
}

void PutU32(std::string& s, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

void PutF64(std::string& s, std::size_t at, double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) {
        s[at + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
}

void PutU16s(std::string& s, std::size_t at, const std::vector<uint16_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        s[at + 2 * i] = static_cast<char>(values[i] & 0xFF);
        s[at + 2 * i + 1] = static_cast<char>(values[i] >> 8);
    }
}

void PutF32s(std::string& s, std::size_t at, const std::vector<float>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        std::memcpy(&bits, &values[i], 4);
        PutU32(s, at + 4 * i, bits);
    }
}

Json RecordingJson(const RecordingSummary& r) {
    return Json{{"path", r.path},           {"active", r.active},
                {"frames", r.frames},       {"lostFrames", r.lostFrames},
                {"overrun", r.overrun},     {"unplugged", r.unplugged},
                {"seconds", r.seconds},     {"error", r.error},
                {"notes", r.notes},         {"complete", !r.active && r.Complete()}};
}

// Text for the page and the log: bytes that are not UTF-8 (a folder's name may hold
// them) show as U+FFFD instead of failing the whole message.
std::string Dumped(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Log(const std::string& text) {
    std::fprintf(stderr, "quelbrin scope: %s\n", text.c_str());
}

std::string Stamp() {
    return quelbrin_tool::TimeText(std::time(nullptr), "%Y%m%d-%H%M%S", quelbrin_tool::Zone::Local);
}

} // namespace

struct ScopeServer::Impl {
    // Who serves the modules, as the kit says: one kit for the whole process.
    const quelbrin_tool::KitIdentity kit = quelbrin_tool::ServingKit();

    struct Client {
        uint64_t dropped = 0;
        uint64_t sent = 0;
        uint16_t measured = 0; // the modules whose samples the page asked for, a bit each
        std::optional<Clock::time_point> behindSince; // over CLIENT_BACKLOG since then
        bool closed = false; // by the server, its connection still ending
    };

    // What the display thread has computed for one module.
    struct Picture {
        Json figures = Json::array();
        double dominant[2] = {0, 0};
        // The frame count of the last trigger point, for the hold-off.
        std::optional<uint64_t> lastTrigger;
        SpectrumAverage average[2];
        Window averaged = Window::Hann; // the window of the spectra in `average`
    };

    Impl(std::vector<ModuleFeed*> f, ServerOptions o) : feeds(std::move(f)), options(std::move(o)) {
        if (options.rate) {
            for (auto* feed : feeds) {
                feed->SetRate(*options.rate);
            }
        }
        rules.exposed = options.address != "127.0.0.1" && options.address != "::1" &&
                        options.address != "localhost";
        if (rules.exposed) {
            rules.token = NewToken();
        }
        pictures.resize(feeds.size());
    }

    ModuleFeed* FeedOf(int id) {
        for (auto* f : feeds) {
            if (f->Id() == id) {
                return f;
            }
        }
        return nullptr;
    }

    // --- network thread --------------------------------------------------------------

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
        Json ids = Json::array();
        for (auto* f : feeds) {
            ids.push_back(f->Id());
        }
        View v;
        {
            std::lock_guard<std::mutex> lock(viewMutex);
            v = view;
        }
        Json hello{{"type", "hello"},
                   {"modules", ids},
                   {"kit", Json(quelbrin_tool::KitJson(kit))},
                   {"rate", PageRate()},
                   {"view", ViewJson(v)},
                   {"limits",
                    {{"columns", {COLUMNS_MIN, COLUMNS_MAX}},
                     {"timePerDiv", {TIME_PER_DIV_MIN, TIME_PER_DIV_MAX}}}}};
        Reply(hdl, Dumped(hello));
    }

    void OnClose(Hdl hdl) {
        clients.erase(hdl);
        UpdateMeasured();
    }

    // The modules some page measures, for the display thread, which makes their samples
    // frames only.
    void UpdateMeasured() {
        uint16_t any = 0;
        for (const auto& [hdl, client] : clients) {
            any = static_cast<uint16_t>(any | client.measured);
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

    void OnMessage(Hdl hdl, WsServer::message_ptr msg) {
        Json reply{{"type", "reply"}};
        try {
            if (msg->get_opcode() != websocketpp::frame::opcode::text) {
                throw Refusal{"control messages are JSON text"};
            }
            // Parts nested too deep are left out while parsing, so that nothing later walks
            // them recursively; the message is then refused.
            bool tooDeep = false;
            Json request = Json::parse(
                msg->get_payload(),
                [&tooDeep](int depth, Json::parse_event_t event, Json&) {
                    if (depth >= MAX_NESTING && (event == Json::parse_event_t::object_start ||
                                                 event == Json::parse_event_t::array_start)) {
                        tooDeep = true;
                        return false;
                    }
                    return true;
                },
                false);
            if (request.is_discarded() || !request.is_object()) {
                throw Refusal{"the message is not a JSON object"};
            }
            if (request.contains("seq")) {
                reply["seq"] = request["seq"];
            }
            if (tooDeep) {
                throw Refusal{"the message nests objects or arrays more than " +
                              std::to_string(MAX_NESTING) + " deep"};
            }
            reply["op"] = request.value("op", "");
            if (reply["op"] == "samples") {
                clients[hdl].measured = MeasuredModules(request);
                UpdateMeasured();
            } else {
                Handle(request, reply);
            }
            reply["ok"] = true;
        } catch (const Refusal& r) {
            reply["ok"] = false;
            reply["error"] = r.text;
        } catch (const quelbrin_tool::ToolError& e) {
            reply["ok"] = false;
            reply["error"] = e.what();
        } catch (const Json::exception& e) {
            reply["ok"] = false;
            reply["error"] = std::string("bad message: ") + e.what();
        } catch (const std::exception& e) {
            // Not the page's fault: the page and the log say what failed, the server goes on.
            const std::string op = reply.value("op", "");
            reply["ok"] = false;
            reply["error"] = "'" + op + "' failed: " + e.what();
            Log("the page's '" + op + "' failed: " + e.what());
        }
        Reply(hdl, Dumped(reply));
    }

    // The modules a page measures (those it shows): only their samples go to it.
    uint16_t MeasuredModules(const Json& request) {
        const Json& ids = Field(request, "ids");
        if (!ids.is_array()) {
            throw Refusal{"'ids' must be a list of module IDs"};
        }
        uint16_t mask = 0;
        for (const Json& id : ids) {
            if (!id.is_number_integer() || FeedOf(id.get<int>()) == nullptr) {
                throw Refusal{"'ids': " + id.dump() + " is not a module this scope shows"};
            }
            mask = static_cast<uint16_t>(mask | (1u << id.get<int>()));
        }
        return mask;
    }

    ModuleFeed& ModuleOf(const Json& request) {
        const int id = Whole(request, "id", 0, 15);
        ModuleFeed* feed = FeedOf(id);
        if (feed == nullptr) {
            throw Refusal{"module " + std::to_string(id) + " is not one this scope shows"};
        }
        return *feed;
    }

    static void Require(const Outcome& o) {
        if (!o.ok) {
            throw Refusal{o.error};
        }
    }

    void Handle(const Json& request, Json& reply) {
        const std::string op = Text(request, "op");
        if (op == "view") {
            std::lock_guard<std::mutex> lock(viewMutex);
            view = ChangedView(view, request);
            reply["view"] = ViewJson(view);
        } else if (op == "start") {
            Require(ModuleOf(request).Start());
        } else if (op == "stop") {
            Require(ModuleOf(request).Stop());
        } else if (op == "clock") {
            ModuleFeed& m = ModuleOf(request);
            Require(m.SetClock(quelbrin_tool::ParseClock(Text(request, "value"))));
        } else if (op == "threshold") {
            ModuleFeed& m = ModuleOf(request);
            Require(m.SetThreshold(quelbrin_tool::ParseThreshold(Text(request, "value"))));
        } else if (op == "input-type") {
            ModuleFeed& m = ModuleOf(request);
            Require(m.SetInputTypes(quelbrin_tool::ParseInputTypes(Text(request, "value"))));
            quelbrin_tool::InputTypeSetting back;
            Require(m.ReadInputTypes(back));
            reply["readBack"] = {back.type1, back.type2};
        } else if (op == "trigger") {
            Require(ModuleOf(request).SendTrigger());
        } else if (op == "dio-write") {
            ModuleFeed& m = ModuleOf(request);
            Require(m.WriteDigital(
                quelbrin_tool::ParseByte(Text(request, "value"), "the digital output byte")));
        } else if (op == "dio-read") {
            uint8_t value = 0;
            Require(ModuleOf(request).ReadDigital(value));
            reply["value"] = value;
        } else if (op == "record") {
            ModuleFeed& m = ModuleOf(request);
            const std::string action = Text(request, "action");
            if (action == "start") {
                // The format is the page's choice; WAV when it names none.
                quelbrin_tool::Format format = quelbrin_tool::Format::Wav;
                if (request.contains("format")) {
                    const auto named = quelbrin_tool::FormatFromName(Text(request, "format"));
                    if (!named) {
                        throw Refusal{std::string("record 'format' must be ") +
                                      quelbrin_tool::FORMAT_NAMES};
                    }
                    format = *named;
                }
                const std::string path = RecordPath(m.Id(), format);
                Require(m.StartRecording(path, format));
                reply["path"] = path;
            } else if (action == "stop") {
                const auto summary = m.StopRecording();
                if (!summary) {
                    throw Refusal{"module " + std::to_string(m.Id()) + " is not recording"};
                }
                reply["recording"] = RecordingJson(*summary);
            } else {
                throw Refusal{"record 'action' must be start or stop"};
            }
        } else {
            throw Refusal{"unknown op '" + op +
                          "': the ops are view, start, stop, clock, threshold, input-type, "
                          "trigger, dio-write, dio-read, record and samples"};
        }
    }

    std::string RecordPath(int id, quelbrin_tool::Format format) {
        const std::string extension =
            format == quelbrin_tool::Format::Hdf5 ? ".h5"
                                                 : std::string(".") + quelbrin_tool::FormatName(format);
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path folder = fs::absolute(options.recordFolder, ec);
        const std::string base = "scope-module" + std::to_string(id) + "-" + Stamp();
        for (int n = 1;; ++n) {
            const fs::path p =
                folder / (base + (n == 1 ? "" : "-" + std::to_string(n)) + extension);
            if (!fs::exists(p, ec)) {
                return p.string();
            }
        }
    }

    // Runs on the network thread: pages that are behind get nothing new, and a page that
    // stays behind is closed.
    void Broadcast(const std::shared_ptr<std::vector<std::string>>& frames,
                   const std::shared_ptr<Json>& status) {
        const auto now = Clock::now();
        const auto stalled = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.stalledSeconds));
        std::vector<std::pair<Client*, WsServer::connection_ptr>> stalledPages;
        // The pictures framed once for every page: pages that are behind hold the same
        // frames, not a copy each, so that their number does not multiply the memory.
        std::vector<WsServer::message_ptr> shared(frames->size());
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
            for (std::size_t i = 0; i < frames->size(); ++i) {
                const std::string& f = (*frames)[i];
                if (static_cast<uint8_t>(f[0]) == FRAME_SAMPLES &&
                    (client.measured & (1u << static_cast<uint8_t>(f[1]))) == 0) {
                    continue;
                }
                if (behind) {
                    client.dropped += 1;
                    continue;
                }
                if (framedOnce) {
                    if (!shared[i]) {
                        shared[i] = Prepared(con, f);
                    }
                    con->send(shared[i]);
                } else {
                    con->send(f, websocketpp::frame::opcode::binary);
                }
                client.sent += 1;
            }
            if (status && !behind) {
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

    // --- display thread --------------------------------------------------------------

    // The picture of one module's window; with `figures`, also its figures, spectra and
    // the samples of the window (into `samples`).
    // The rate a page that knows no module's own takes (the message's top-level "rate").
    double PageRate() const { return options.rate.value_or(DEFAULT_RATE); }

    // The module's own rate for its time axis and figures: declared, its kit's or
    // measured; until one is known, the page's.
    double RateOf(int id) const {
        const double own = lastStatus[id].rate;
        return own > 0 ? own : PageRate();
    }

    std::string TraceFrame(ModuleFeed& feed, const View& v, Picture& picture, bool figures,
                           bool& send, std::string& samples) {
        send = true;
        const double rate = RateOf(feed.Id());
        const auto window = static_cast<std::size_t>(std::clamp<double>(
            std::llround(v.timePerDiv * DIVISIONS * rate), 2.0,
            static_cast<double>(MAX_WINDOW)));
        const auto holdoff =
            static_cast<std::size_t>(std::llround(v.holdoff * rate));
        // Room before the window for a trigger point, and for the spectrum; with a hold-off,
        // back to the last trigger too (a hold-off and a tenth of a second of pictures), so
        // that the next firing follows from it.
        const auto tenth = static_cast<std::size_t>(rate / 10);
        const std::size_t margin = holdoff > 0 ? std::min(window + holdoff + tenth, MAX_WINDOW)
                                               : std::min(window, MAX_WINDOW / 2);
        const std::size_t want =
            std::max(window + margin, figures ? SPECTRUM_SIZE : std::size_t{0});
        const uint64_t end = feed.Latest(want, ch[0], ch[1]);
        const std::size_t n = ch[0].size();
        const uint64_t first = end - n; // the frame count of ch[.][0]
        std::size_t start = n > window ? n - window : 0;
        bool triggered = false;
        uint32_t triggerAt = UINT32_MAX;
        if (picture.lastTrigger && *picture.lastTrigger >= end) {
            picture.lastTrigger.reset(); // the module started again
        }
        if (v.mode != TriggerMode::Off && n >= window) {
            const auto pre = static_cast<std::size_t>(std::llround(v.position * window));
            const TriggerRange points = TriggerPoints(n, window, pre);
            std::size_t earliest = 0;
            if (picture.lastTrigger && *picture.lastTrigger + holdoff > first) {
                earliest = static_cast<std::size_t>(*picture.lastTrigger + holdoff - first);
            }
            const auto edge = FindLastEdgeHeldOff(ch[v.channel].data(), points.from, points.to,
                                                  static_cast<uint16_t>(v.level), v.edge,
                                                  holdoff, earliest);
            if (edge) {
                start = *edge - pre;
                triggered = true;
                triggerAt = static_cast<uint32_t>(pre);
                picture.lastTrigger = first + *edge;
            } else if (v.mode == TriggerMode::Normal ||
                       (holdoff > 0 &&
                        FindLastEdge(ch[v.channel].data(), points.from, points.to,
                                     static_cast<uint16_t>(v.level), v.edge))) {
                // The page keeps its last triggered picture: no edge came, or the edges
                // that came fall within the hold-off.
                send = false;
            }
        }
        const std::size_t shown = std::min(window, n - start);
        if (figures) {
            if (v.window != picture.averaged) {
                picture.averaged = v.window;
                picture.average[0].Reset();
                picture.average[1].Reset();
            }
            picture.figures = Json::array();
            for (int c = 0; c < 2; ++c) {
                const Figures f = ComputeFigures(ch[c].data() + start, shown);
                const Spectrum& s = picture.average[c].Add(
                    ComputeSpectrum(ch[c].data(), n, rate, SPECTRUM_SIZE, v.window),
                    v.average);
                picture.dominant[c] = s.dominantHz;
                picture.figures.push_back({{"min", f.min},
                                           {"max", f.max},
                                           {"mean", f.mean},
                                           {"rms", f.rms},
                                           {"frequency", s.dominantHz}});
                spectra[c] = s;
            }
        }
        const FeedStatus st = lastStatus[feed.Id()];
        const char flags = static_cast<char>((triggered ? 1 : 0) | (st.present ? 2 : 0) |
                                             (st.running ? 4 : 0));
        // The frame count at the window's last sample, for a page that shows time.
        const double last = static_cast<double>(end - (n - (start + shown)));
        Envelope e[2] = {ComputeEnvelope(ch[0].data() + start, shown, v.columns),
                         ComputeEnvelope(ch[1].data() + start, shown, v.columns)};
        const std::size_t columns = e[0].min.size();
        std::string frame(TRACE_HEADER + columns * 8, '\0');
        frame[0] = static_cast<char>(FRAME_TRACE);
        frame[1] = static_cast<char>(feed.Id());
        frame[2] = 2;
        frame[3] = flags;
        PutU32(frame, 4, static_cast<uint32_t>(columns));
        PutU32(frame, 8, static_cast<uint32_t>(shown));
        PutU32(frame, 12, triggerAt);
        PutF64(frame, 16, rate);
        PutF64(frame, 24, last);
        for (int c = 0; c < 2; ++c) {
            PutU16s(frame, TRACE_HEADER + c * columns * 4, e[c].min);
            PutU16s(frame, TRACE_HEADER + c * columns * 4 + columns * 2, e[c].max);
        }
        samples.clear();
        if (figures && send && (measuredByAny.load() & (1u << feed.Id())) != 0) {
            const std::size_t stride = (shown + SAMPLES_MAX - 1) / SAMPLES_MAX;
            const std::size_t count = stride == 0 ? 0 : (shown + stride - 1) / stride;
            samples.assign(SAMPLES_HEADER + count * 4, '\0');
            samples[0] = static_cast<char>(FRAME_SAMPLES);
            samples[1] = static_cast<char>(feed.Id());
            samples[2] = 2;
            samples[3] = flags;
            PutU32(samples, 4, static_cast<uint32_t>(count));
            PutU32(samples, 8, static_cast<uint32_t>(stride));
            PutU32(samples, 12, triggerAt);
            PutF64(samples, 16, rate);
            PutF64(samples, 24, last);
            std::vector<uint16_t> picked(count);
            for (int c = 0; c < 2; ++c) {
                for (std::size_t k = 0; k < count; ++k) {
                    picked[k] = ch[c][start + k * stride];
                }
                PutU16s(samples, SAMPLES_HEADER + c * count * 2, picked);
            }
        }
        return frame;
    }

    std::string SpectrumFrame(int id) {
        std::vector<float> points[2];
        for (int c = 0; c < 2; ++c) {
            points[c] = MaxReduce(spectra[c].db, SPECTRUM_POINTS);
        }
        const std::size_t count = points[0].size();
        const double factor =
            count == 0 ? 1.0 : static_cast<double>(spectra[0].db.size()) / count;
        std::string frame(SPECTRUM_HEADER + count * 8, '\0');
        frame[0] = static_cast<char>(FRAME_SPECTRUM);
        frame[1] = static_cast<char>(id);
        frame[2] = 2;
        PutU32(frame, 4, static_cast<uint32_t>(count));
        PutF64(frame, 8, spectra[0].binHz * factor);
        PutF64(frame, 16, RateOf(id));
        for (int c = 0; c < 2; ++c) {
            PutF32s(frame, SPECTRUM_HEADER + c * count * 4, points[c]);
        }
        return frame;
    }

    Json StatusJson(const View& v) {
        Json modules = Json::array();
        for (std::size_t i = 0; i < feeds.size(); ++i) {
            const FeedStatus& s = lastStatus[feeds[i]->Id()];
            Json m{{"id", s.id},
                   {"present", s.present},
                   {"running", s.running},
                   {"state", s.state},
                   {"overrun", {(s.overrun & 1) != 0, (s.overrun & 2) != 0}},
                   {"fill", {s.fill[0], s.fill[1]}},
                   {"waiting", {s.waiting[0], s.waiting[1]}},
                   {"frames", s.frames},
                   {"measuredRate", s.measuredRate},
                   {"rate", s.rate > 0 ? Json(s.rate) : Json(nullptr)},
                   {"rateSource", s.rate > 0 ? Json(s.rateSource) : Json(nullptr)},
                   {"figures", pictures[i].figures},
                   {"error", s.lastError}};
            m["dioIn"] = s.dioIn ? Json(*s.dioIn) : Json(nullptr);
            m["dioOut"] = s.dioOut ? Json(*s.dioOut) : Json(nullptr);
            m["recording"] = s.recording ? RecordingJson(*s.recording) : Json(nullptr);
            modules.push_back(m);
        }
        // The view too, so that every page shows the settings one of them changed.
        return Json{{"type", "status"}, {"rate", PageRate()}, {"view", ViewJson(v)},
                    {"modules", modules}};
    }

    void Display() {
        int tick = 0;
        auto next = Clock::now();
        while (!quitting) {
            next += FRAME_INTERVAL;
            View v;
            {
                std::lock_guard<std::mutex> lock(viewMutex);
                v = view;
            }
            const bool figures = tick % FIGURES_EVERY == 0;
            auto frames = std::make_shared<std::vector<std::string>>();
            for (std::size_t i = 0; i < feeds.size(); ++i) {
                if (figures) {
                    lastStatus[feeds[i]->Id()] = feeds[i]->Status();
                }
                // Each module's spectrum on a tick of its own, so that the transforms of
                // many modules do not delay one picture together.
                const bool spectrum = (tick + i) % FIGURES_EVERY == 0;
                bool send = true;
                std::string samples;
                std::string frame =
                    TraceFrame(*feeds[i], v, pictures[i], spectrum, send, samples);
                if (send) {
                    frames->push_back(std::move(frame));
                }
                if (!samples.empty()) {
                    frames->push_back(std::move(samples));
                }
                if (spectrum) {
                    frames->push_back(SpectrumFrame(feeds[i]->Id()));
                }
            }
            std::shared_ptr<Json> status;
            if (figures) {
                status = std::make_shared<Json>(StatusJson(v));
            }
            asio::post(server.get_io_service(), [this, frames, status] { Broadcast(frames, status); });
            ++tick;
            std::unique_lock<std::mutex> lock(quitMutex);
            quitWake.wait_until(lock, next, [this] { return quitting.load(); });
            if (Clock::now() > next + FRAME_INTERVAL) {
                next = Clock::now(); // behind: skip pictures instead of bunching them
            }
        }
    }

    // No exception ends a thread of the server: what failed goes to the log, and the
    // thread goes on with the next message or picture.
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

    void RunDisplay() {
        while (!quitting) {
            try {
                Display();
            } catch (const std::exception& e) {
                Log(std::string("the pictures failed: ") + e.what());
                std::unique_lock<std::mutex> lock(quitMutex);
                quitWake.wait_for(lock, FRAME_INTERVAL, [this] { return quitting.load(); });
            }
        }
    }

    std::vector<ModuleFeed*> feeds;
    ServerOptions options;
    AccessRules rules;
    WsServer server;
    std::map<Hdl, Client, std::owner_less<Hdl>> clients; // network thread only
    std::atomic<uint16_t> measuredByAny{0};
    std::mutex viewMutex;
    View view;
    // Display thread only.
    std::vector<Picture> pictures;
    std::vector<uint16_t> ch[2];
    Spectrum spectra[2];
    FeedStatus lastStatus[16];

    // Network thread only.
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> acceptTimer; // made in Start, with the network
    std::chrono::milliseconds acceptPause{0};        // zero while accepting works
    int spare = -1;                                  // a descriptor kept free for refusing

    std::thread network;
    std::thread display;
    std::atomic<bool> quitting{false};
    std::mutex quitMutex;
    std::condition_variable quitWake;
    bool started = false;
};

ScopeServer::ScopeServer(std::vector<ModuleFeed*> feeds, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(feeds), std::move(options))) {}

ScopeServer::~ScopeServer() { Stop(); }

void ScopeServer::CheckAddress(const std::string& address) {
    asio::error_code ec;
    asio::ip::make_address(address, ec);
    if (ec) {
        throw quelbrin_tool::UsageError("--listen: '" + address +
                                        "' is not an IP address (for example 0.0.0.0 or "
                                        "192.168.1.20)");
    }
}

void ScopeServer::Start() {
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
    d.display = std::thread([&d] { d.RunDisplay(); });
    d.started = true;
}

void ScopeServer::Stop() {
    Impl& d = *impl_;
    if (!d.started) {
        return;
    }
    d.started = false;
    {
        std::lock_guard<std::mutex> lock(d.quitMutex);
        d.quitting = true;
    }
    d.quitWake.notify_all();
    d.display.join();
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

uint16_t ScopeServer::Port() const { return impl_->rules.port; }
bool ScopeServer::Exposed() const { return impl_->rules.exposed; }
const std::string& ScopeServer::Token() const { return impl_->rules.token; }

std::string ScopeServer::Url() const {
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

} // namespace quelbrin_scope
