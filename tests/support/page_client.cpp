/*
 * Runs a websocketpp client on a thread of its own and lets a test wait for what it receives. Open
 * starts that thread and blocks until the handshake has an outcome; from then on the message
 * handler fills two queues, texts and frames, and the waiting calls empty them on the test's
 * thread. Status and queues share one mutex and one condition variable. Sending and closing are
 * posted to the network thread. Open comes first, and once per object, because it starts the
 * thread.
 */
#include "page_client.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

namespace tool_test {

using Json = nlohmann::json;
using WsClient = websocketpp::client<websocketpp::config::asio_client>;

namespace {
constexpr auto PATIENCE = std::chrono::seconds(20);
}

struct PageClient::Connection {
    WsClient client;
    WsClient::connection_ptr con;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> texts, frames;
    Keeps keeps;
    int status = 0;

    void Set(int s) {
        std::lock_guard<std::mutex> lock(mutex);
        status = s;
        wake.notify_all();
    }

    // A connection's state is touched by its network thread only, as websocketpp expects.
    template <typename F>
    void OnNetwork(F f) {
        asio::post(client.get_io_service(), f);
    }

    // Takes entries off the queue until `take` accepts one; rejected entries are gone for later
    // waits too. The mutex is held while `take` runs, so a predicate must not start another wait
    // on this client. The deadline is fixed at entry, so unwanted messages do not push it back.
    template <typename T, typename P>
    T WaitIn(std::deque<std::string>& queue, P take) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto end = std::chrono::steady_clock::now() + PATIENCE;
        for (;;) {
            while (!queue.empty()) {
                std::string front = std::move(queue.front());
                queue.pop_front();
                T found;
                if (take(front, found)) {
                    return found;
                }
            }
            if (wake.wait_until(lock, end) == std::cv_status::timeout) {
                return T();
            }
        }
    }
};

PageClient::PageClient(Keeps keeps) : c_(std::make_unique<Connection>()) {
    c_->keeps = keeps;
}

PageClient::~PageClient() {
    // Without a thread, Open never got as far as connecting and there is nothing to stop.
    if (c_->thread.joinable()) {
        int status = 0;
        {
            std::lock_guard<std::mutex> lock(c_->mutex);
            status = c_->status;
        }
        // Only an opened connection has a closing handshake to begin.
        if (status == 101) {
            c_->OnNetwork([this] {
                websocketpp::lib::error_code ec;
                c_->client.close(c_->con, websocketpp::close::status::normal, "", ec);
            });
        }
        c_->OnNetwork([this] { c_->client.stop(); });
        // The posted calls use this object's members, so the thread must end before they are
        // destroyed.
        c_->thread.join();
    }
}

int PageClient::Open(uint16_t port, const std::map<std::string, std::string>& headers) {
    Connection& c = *c_;
    c.client.clear_access_channels(websocketpp::log::alevel::all);
    c.client.clear_error_channels(websocketpp::log::elevel::all);
    c.client.init_asio();
    c.client.set_open_handler([&c](websocketpp::connection_hdl) { c.Set(101); });
    c.client.set_fail_handler([&c](websocketpp::connection_hdl h) {
        // No HTTP status at all: nothing listens there.
        const int code = c.client.get_con_from_hdl(h)->get_response_code();
        c.Set(code != 0 ? code : -1);
    });
    c.client.set_message_handler([&c](websocketpp::connection_hdl, WsClient::message_ptr m) {
        const bool text = m->get_opcode() == websocketpp::frame::opcode::text;
        // Dropped before the lock is taken, so unwanted frames neither fill the queue nor wake a
        // waiter.
        if (!text && c.keeps == Keeps::Texts) {
            return;
        }
        std::lock_guard<std::mutex> lock(c.mutex);
        (text ? c.texts : c.frames).push_back(m->get_payload());
        c.wake.notify_all();
    });
    websocketpp::lib::error_code ec;
    c.con = c.client.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/ws", ec);
    if (ec) {
        return -1;
    }
    for (const auto& [k, v] : headers) {
        c.con->replace_header(k, v);
    }
    // This queues work for run(); an event loop started with nothing to do would return at once.
    c.client.connect(c.con);
    c.thread = std::thread([&c] { c.client.run(); });
    std::unique_lock<std::mutex> lock(c.mutex);
    // If neither handler runs within the wait, the status is still 0 and that is what is returned.
    c.wake.wait_for(lock, PATIENCE, [&c] { return c.status != 0; });
    return c.status;
}

Json PageClient::Request(Json request) {
    const int seq = ++seq_;
    request["seq"] = seq;
    SendRaw(request.dump());
    // Status texts and other replies queued ahead of this one are dropped on the way to it.
    return WaitText([seq](const Json& j) { return j.value("type", "") == "reply" && j["seq"] == seq; });
}

void PageClient::SendRaw(const std::string& text) {
    c_->OnNetwork([this, text] {
        // The error stays here, so Request sees a failed send as a wait that runs out.
        websocketpp::lib::error_code ec;
        c_->client.send(c_->con, text, websocketpp::frame::opcode::text, ec);
    });
}

Json PageClient::WaitText(const std::function<bool(const Json&)>& p) {
    return c_->WaitIn<Json>(c_->texts, [&](const std::string& text, Json& found) {
        found = Json::parse(text);
        return p(found);
    });
}

std::string PageClient::WaitBinary(const std::function<bool(const std::string&)>& p) {
    return c_->WaitIn<std::string>(c_->frames, [&](std::string& frame, std::string& found) {
        if (!p(frame)) {
            return false;
        }
        found = std::move(frame);
        return true;
    });
}

Json PageClient::ModuleStatus(int key, const std::function<bool(const Json&)>& p) {
    Json found;
    // The wait's own result, the whole status, is not used: the predicate copies out the one
    // matching module. `found` stays null when time runs out.
    WaitText([&](const Json& j) {
        if (j.value("type", "") != "status") {
            return false;
        }
        for (const Json& m : j["modules"]) {
            if (m["id"] == key && p(m)) {
                found = m;
                return true;
            }
        }
        return false;
    });
    return found;
}

} // namespace tool_test
