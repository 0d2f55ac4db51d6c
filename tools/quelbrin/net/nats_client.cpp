/*
 * Wraps the C client library for NATS in objects that free what they hold and report failure as
 * NatsError. A NatsClient holds one connection; Subscribe and SubscribeStream pass messages to a
 * handler on the library's thread, while Request, Ask with Wait, and Gather take replies on the
 * caller's thread. The library reaches back through ClientCallbacks with a raw pointer to the
 * NatsClient or Subscription, so both destructors stop the library first, wait a limited time for
 * its final callback, and then free. Time running out gives nullopt or a shorter list, not an
 * exception.
 */
#include "nats_client.h"

#include <algorithm>
#include <chrono>

#include <nats/nats.h>

namespace quelbrin_net {
namespace {

// Connections tried with a credentials file before its refusal stands (see the constructor).
constexpr int CREDENTIALS_ATTEMPTS = 4;

} // namespace

// The client library's callbacks, with the C signatures it calls.
struct ClientCallbacks {
    static void Disconnected(natsConnection*, void* closure) {
        static_cast<NatsClient*>(closure)->disconnects_.fetch_add(1, std::memory_order_relaxed);
    }
    static void Closed(natsConnection*, void* closure) {
        auto* client = static_cast<NatsClient*>(closure);
        // Set and signalled under the lock: the waiting destructor cannot miss the change between
        // its test and its wait, nor wake and destroy the signal while notify_all is still using
        // it.
        std::lock_guard<std::mutex> lock(client->closedMutex_);
        client->closed_ = true;
        client->closedSignal_.notify_all();
    }
    static void Reconnected(natsConnection*, void* closure) {
        static_cast<NatsClient*>(closure)->reconnects_.fetch_add(1, std::memory_order_relaxed);
    }
    static void Error(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
        // The library reports this when a subscription's pending messages pass its limits and some
        // are dropped; other asynchronous errors are not counted.
        if (status == NATS_SLOW_CONSUMER) {
            static_cast<NatsClient*>(closure)->slow_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    static void Delivered(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        // Takes over msg, so it is freed on return, also when the handler throws. A handler must
        // not keep the reference or its Data() pointer past the call.
        Message message(msg);
        auto* sub = static_cast<Subscription*>(closure);
        try {
            sub->handler_(message);
        } catch (...) {
            // A handler's failure stays with that message: the delivery thread belongs to
            // the client library and must go on.
        }
    }
    static void Completed(void* closure) {
        auto* sub = static_cast<Subscription*>(closure);
        std::lock_guard<std::mutex> lock(sub->mutex_);
        sub->complete_ = true;
        sub->completed_.notify_all();
    }
};

// The library keeps its last error per thread, so this must run on the thread whose call failed,
// before another call replaces it. The detail is added only where it does not already contain the
// status text.
std::string NatsStatusText(int status, const NatsSettings& settings) {
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last);
    std::string text = natsStatus_GetText(static_cast<natsStatus>(status));
    // The client library's detail repeats the status after its source position.
    if (detail != nullptr && *detail != '\0' && std::string(detail).find(text) == std::string::npos) {
        text += std::string(": ") + detail;
    }
    return Scrub(text, settings);
}

Message::~Message() {
    if (msg_ != nullptr) {
        natsMsg_Destroy(msg_);
    }
}

const uint8_t* Message::Data() const {
    return reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg_));
}

std::size_t Message::Size() const {
    return static_cast<std::size_t>(natsMsg_GetDataLength(msg_));
}

std::string Message::Subject() const {
    const char* s = natsMsg_GetSubject(msg_);
    return s ? s : "";
}

std::string Message::ReplyTo() const {
    const char* s = natsMsg_GetReply(msg_);
    return s ? s : "";
}

std::string Message::Header(const char* key) const {
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg_, key, &value) == NATS_OK && value != nullptr) {
        return value;
    }
    return "";
}

// The library holds a raw pointer to this object, so it waits for Completed before freeing; a
// completion that came earlier is seen in complete_ and ends the wait at once. It must not run
// inside this subscription's own handler, because the completion comes only after that handler
// returns.
Subscription::~Subscription() {
    if (sub_ == nullptr) {
        // Subscribe and SubscribeStream clear sub_ when subscribing fails, and the stream's
        // context may already exist by then.
        if (js_ != nullptr) {
            jsCtx_Destroy(js_);
        }
        return;
    }
    if (natsSubscription_Unsubscribe(sub_) == NATS_OK) {
        // The handler may be running right now; the client library says when it ran for
        // the last time.
        std::unique_lock<std::mutex> lock(mutex_);
        completed_.wait_for(lock, std::chrono::seconds(10), [this] { return complete_; });
    }
    natsSubscription_Destroy(sub_);
    if (js_ != nullptr) {
        jsCtx_Destroy(js_);
    }
}

int64_t Subscription::Dropped() const {
    int64_t dropped = 0;
    natsSubscription_GetDropped(sub_, &dropped);
    return dropped;
}

// Messages waiting beyond either limit are dropped by the library; Dropped() counts them.
void Subscription::SetPendingLimits(int messages, int bytes) {
    natsSubscription_SetPendingLimits(sub_, messages, bytes);
}

NatsClient::NatsClient(const NatsSettings& settings, const ClientOptions& options)
    : settings_(settings) {
    std::string problem = SettingsProblem(settings_);
    if (!problem.empty()) {
        throw NatsError(problem);
    }
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    // A throw here leaves the constructor, and ~NatsClient does not run for a half-built object,
    // so opts is freed first. The text is made before that, while the library's last error is
    // still that of the failed call.
    auto check = [&](natsStatus status, const char* what) {
        if (status != NATS_OK) {
            std::string text = NatsStatusText(status, settings_);
            natsOptions_Destroy(opts);
            throw NatsError(std::string(what) + ": " + text);
        }
    };
    check(s, "NATS options");
    // Several URLs (a cluster's nodes) go in as a server list: the client library's URL
    // setting takes one.
    std::vector<std::string> urls = BrokerUrls(settings_.url);
    std::vector<const char*> servers;
    for (const std::string& url : urls) {
        servers.push_back(url.c_str());
    }
    check(natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size())),
          "broker URL");
    check(natsOptions_SetName(opts, options.name.c_str()), "client name");
    if (!settings_.user.empty()) {
        check(natsOptions_SetUserInfo(opts, settings_.user.c_str(), settings_.password.c_str()),
              "NATS user");
    }
    if (!settings_.token.empty()) {
        check(natsOptions_SetToken(opts, settings_.token.c_str()), "NATS token");
    }
    if (!settings_.credentials.empty()) {
        check(natsOptions_SetUserCredentialsFromFiles(opts, settings_.credentials.c_str(), nullptr),
              ("credentials file " + settings_.credentials).c_str());
    }
    if (!settings_.ca.empty()) {
        check(natsOptions_SetSecure(opts, true), "TLS");
        check(natsOptions_LoadCATrustedCertificates(opts, settings_.ca.c_str()),
              ("CA certificates " + settings_.ca).c_str());
    }
    check(natsOptions_SetTimeout(opts, options.connectTimeoutMs), "connect timeout");
    // -1 sets no limit to the reconnect tries. While the broker is away, publishes gather in the
    // reconnect buffer set below, and Publish throws once it is full.
    check(natsOptions_SetMaxReconnect(opts, -1), "reconnects");
    check(natsOptions_SetReconnectWait(opts, options.reconnectWaitMs), "reconnect wait");
    check(natsOptions_SetReconnectBufSize(opts, options.reconnectBufferBytes), "reconnect buffer");
    check(natsOptions_SetDisconnectedCB(opts, ClientCallbacks::Disconnected, this), "callbacks");
    check(natsOptions_SetReconnectedCB(opts, ClientCallbacks::Reconnected, this), "callbacks");
    check(natsOptions_SetErrorHandler(opts, ClientCallbacks::Error, this), "callbacks");
    check(natsOptions_SetClosedCB(opts, ClientCallbacks::Closed, this), "callbacks");
    s = natsConnection_Connect(&conn_, opts);
    // The client library sends no signature when the one it makes over the broker's nonce
    // begins with a zero byte, one connection in 256: the broker refuses that one alone, and
    // a new connection gets a new nonce. A wrong credentials file is refused every time.
    for (int attempt = 1; s == NATS_CONNECTION_AUTH_FAILED && !settings_.credentials.empty() &&
                          attempt < CREDENTIALS_ATTEMPTS;
         ++attempt) {
        s = natsConnection_Connect(&conn_, opts);
    }
    if (s != NATS_OK) {
        std::string text = NatsStatusText(s, settings_);
        natsOptions_Destroy(opts);
        throw NatsError("cannot connect to the NATS broker at " + Url() + ": " + text);
    }
    // The connection works from its own copy of the options.
    natsOptions_Destroy(opts);
}

NatsClient::~NatsClient() {
    natsConnection_Close(conn_);
    // The disconnected and closed callbacks run on the client library's own thread, after
    // Close returns; this object must outlive them.
    {
        std::unique_lock<std::mutex> lock(closedMutex_);
        closedSignal_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
    }
    natsConnection_Destroy(conn_);
}

// Always throws, and callers count on it: Request would otherwise go on to wrap a null reply.
void NatsClient::Fail(const std::string& what, int status) const {
    throw NatsError(what + ": " + NatsStatusText(status, settings_));
}

// Success means that the library took the message, not that the broker has it: it may still sit in
// a buffer. Flush waits for the broker.
void NatsClient::Publish(const std::string& subject, const void* data, std::size_t size) {
    natsStatus s = natsConnection_Publish(conn_, subject.c_str(), data, static_cast<int>(size));
    if (s != NATS_OK) {
        Fail("publishing on " + subject, s);
    }
}

// Takes ownership of msg and frees it on failure too, so callers must not touch it afterwards. The
// subject is copied first because its pointer leads into msg.
void NatsClient::PublishMessage(natsMsg* msg) {
    natsStatus s = natsConnection_PublishMsg(conn_, msg);
    std::string subject = natsMsg_GetSubject(msg);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
        Fail("publishing on " + subject, s);
    }
}

void NatsClient::Reply(const Message& request, const void* data, std::size_t size) {
    std::string to = request.ReplyTo();
    if (!to.empty()) {
        Publish(to, data, size);
    }
}

std::optional<Message> NatsClient::Request(const std::string& subject, const void* data,
                                           std::size_t size, int timeoutMs) {
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, conn_, subject.c_str(), data,
                                          static_cast<int>(size), timeoutMs);
    // No responders means that the broker knows of no subscriber; it says so at once, so nullopt
    // can arrive long before timeoutMs.
    if (s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS) {
        return std::nullopt;
    }
    if (s != NATS_OK) {
        Fail("request on " + subject, s);
    }
    return Message(reply);
}

std::unique_ptr<Subscription> NatsClient::Subscribe(const std::string& subject,
                                                    MessageHandler handler) {
    std::unique_ptr<Subscription> sub(new Subscription());
    // Set before subscribing, as the library may deliver on its own thread before this function
    // returns. The Subscription lives on the heap, so the raw pointer given to the library stays
    // right when the unique_ptr is moved.
    sub->handler_ = std::move(handler);
    natsStatus s = natsConnection_Subscribe(&sub->sub_, conn_, subject.c_str(),
                                            ClientCallbacks::Delivered, sub.get());
    if (s != NATS_OK) {
        sub->sub_ = nullptr;
        Fail("subscribing to " + subject, s);
    }
    s = natsSubscription_SetOnCompleteCB(sub->sub_, ClientCallbacks::Completed, sub.get());
    if (s != NATS_OK) {
        Fail("subscribing to " + subject, s);
    }
    return sub;
}

std::unique_ptr<Subscription> NatsClient::SubscribeStream(const std::string& stream,
                                                          const std::string& subject,
                                                          MessageHandler handler) {
    std::unique_ptr<Subscription> sub(new Subscription());
    sub->handler_ = std::move(handler);
    natsStatus s = natsConnection_JetStream(&sub->js_, conn_, nullptr);
    if (s != NATS_OK) {
        Fail("JetStream", s);
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = stream.c_str();
    // An ordered consumer delivers in stream order, and the library makes it anew when it finds a
    // gap. DeliverNew starts with messages stored from now on, not with the stream's past.
    options.Ordered = true;
    options.Config.DeliverPolicy = js_DeliverNew;
    // A consumer the broker lost (it restarted) is noticed by missing heartbeats and made
    // again where it left off: every second, so that a recorder catches up soon.
    options.Config.Heartbeat = 1000000000LL;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_Subscribe(&sub->sub_, sub->js_, subject.c_str(), ClientCallbacks::Delivered,
                     sub.get(), nullptr, &options, &jerr);
    if (s != NATS_OK) {
        sub->sub_ = nullptr;
        Fail("reading stream " + stream, s);
    }
    s = natsSubscription_SetOnCompleteCB(sub->sub_, ClientCallbacks::Completed, sub.get());
    if (s != NATS_OK) {
        Fail("reading stream " + stream, s);
    }
    return sub;
}

// Splits Request in two, so several questions can be out before the first Wait. The PendingRequest
// points back to this client, which must outlive it.
std::unique_ptr<PendingRequest> NatsClient::Ask(const std::string& subject, const void* data,
                                                std::size_t size) {
    std::unique_ptr<PendingRequest> pending(new PendingRequest());
    pending->client_ = this;
    pending->subject_ = subject;
    natsInbox* inbox = nullptr;
    natsStatus s = natsInbox_Create(&inbox);
    if (s == NATS_OK) {
        // Subscribed before the request goes out, or a quick reply could arrive with nobody
        // listening.
        s = natsConnection_SubscribeSync(&pending->sub_, conn_, inbox);
    }
    if (s == NATS_OK) {
        s = natsSubscription_AutoUnsubscribe(pending->sub_, 1);
    }
    if (s == NATS_OK) {
        s = natsConnection_PublishRequest(conn_, subject.c_str(), inbox, data,
                                          static_cast<int>(size));
    }
    natsInbox_Destroy(inbox);
    if (s != NATS_OK) {
        Fail("request on " + subject, s);
    }
    return pending;
}

PendingRequest::~PendingRequest() {
    natsSubscription_Destroy(sub_);
}

std::optional<Message> PendingRequest::Wait(int timeoutMs) {
    natsMsg* reply = nullptr;
    // Zero or a negative time becomes 1 ms. After a timeout the subscription still stands, so Wait
    // may be called again for the same reply.
    const natsStatus s = natsSubscription_NextMsg(&reply, sub_, std::max(1, timeoutMs));
    if (s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS) {
        return std::nullopt;
    }
    if (s != NATS_OK) {
        client_->Fail("request on " + subject_, s);
    }
    return Message(reply);
}

std::vector<std::string> NatsClient::Gather(const std::string& subject,
                                           const std::string& request, int waitMs) {
    natsInbox* inbox = nullptr;
    natsStatus s = natsInbox_Create(&inbox);
    if (s != NATS_OK) {
        Fail("request on " + subject, s);
    }
    natsSubscription* sub = nullptr;
    s = natsConnection_SubscribeSync(&sub, conn_, inbox);
    if (s == NATS_OK) {
        s = natsConnection_PublishRequest(conn_, subject.c_str(), inbox, request.data(),
                                          static_cast<int>(request.size()));
    }
    std::vector<std::string> replies;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (s == NATS_OK) {
        // One deadline serves all replies: with waitMs 500 and a reply after 120 ms, the next wait
        // is at most 380 ms. Less than 1 ms left rounds down to 0 and ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        natsMsg* msg = nullptr;
        natsStatus next = natsSubscription_NextMsg(&msg, sub, left);
        if (next != NATS_OK) {
            break; // the time is up
        }
        Message m(msg);
        replies.push_back(m.Text());
    }
    natsSubscription_Destroy(sub);
    natsInbox_Destroy(inbox);
    if (s != NATS_OK) {
        Fail("request on " + subject, s);
    }
    return replies;
}

// Waits for the broker to answer a ping, which it reads after whatever was sent before it.
bool NatsClient::Flush(int timeoutMs) {
    return natsConnection_FlushTimeout(conn_, timeoutMs) == NATS_OK;
}

// False while reconnecting, although Publish can still fill the reconnect buffer then.
bool NatsClient::Connected() const {
    return natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED;
}

} // namespace quelbrin_net
