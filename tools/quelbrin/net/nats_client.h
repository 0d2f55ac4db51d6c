// One connection to a NATS broker through the NATS C client, and what the tool needs of it:
// publish, request and reply, subscriptions with a handler. The connection reconnects by
// itself for as long as it lives; it counts disconnects, reconnects and slow-consumer
// signals so that commands can report them.
//
// Threads: every member may be called on any thread. Handlers run on the client library's
// delivery thread, one message at a time per subscription; a Subscription's destructor
// waits until its handler has returned for the last time, so it must not run inside that
// handler.
#ifndef QUELBRIN_TOOL_NET_NATS_CLIENT_H
#define QUELBRIN_TOOL_NET_NATS_CLIENT_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nats_settings.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;
typedef struct __jsCtx jsCtx;

namespace quelbrin_net {

// A failure of the broker or the connection; its text holds no secret.
class NatsError : public std::runtime_error {
public:
    explicit NatsError(const std::string& message) : std::runtime_error(message) {}
};

// A received message; owns it.
class Message {
public:
    explicit Message(natsMsg* msg) : msg_(msg) {}
    ~Message();
    Message(Message&& other) noexcept : msg_(other.msg_) { other.msg_ = nullptr; }
    Message& operator=(Message&&) = delete;
    Message(const Message&) = delete;

    const uint8_t* Data() const;
    std::size_t Size() const;
    std::string Text() const { return std::string(reinterpret_cast<const char*>(Data()), Size()); }
    std::string Subject() const;
    std::string ReplyTo() const; // "" when the sender waits for no reply
    // A header's value ("" when absent), e.g. "Nats-Msg-Id".
    std::string Header(const char* key) const;
    natsMsg* Handle() const { return msg_; }

private:
    natsMsg* msg_;
};

using MessageHandler = std::function<void(const Message&)>;

class NatsClient;

class Subscription {
public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Messages the client library dropped for this subscription because its handler fell
    // behind (a slow consumer).
    int64_t Dropped() const;
    // At most this many messages and bytes wait for the handler; beyond them the client
    // library drops messages and signals a slow consumer.
    void SetPendingLimits(int messages, int bytes);

private:
    friend class NatsClient;
    Subscription() = default;
    friend struct ClientCallbacks;

    MessageHandler handler_;
    natsSubscription* sub_ = nullptr;
    jsCtx* js_ = nullptr; // a stream's subscription: its JetStream context
    std::mutex mutex_;
    std::condition_variable completed_;
    bool complete_ = false;
};

// A request sent without waiting for its reply, which Wait takes later: requests to several
// hosts are then under way at once. Destroying it forgets a reply still to come.
class PendingRequest {
public:
    ~PendingRequest();
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    // The reply, or nullopt when none has come within `timeoutMs` more (no responder, or too
    // slow). Throws NatsError when the connection fails.
    std::optional<Message> Wait(int timeoutMs);

private:
    friend class NatsClient;
    PendingRequest() = default;

    const NatsClient* client_ = nullptr;
    std::string subject_;
    natsSubscription* sub_ = nullptr;
};

struct ClientOptions {
    std::string name = "quelbrin";  // how the broker lists the connection
    int connectTimeoutMs = 5000;
    int reconnectWaitMs = 250;
    // What the client library keeps while the broker is away; publishing beyond it fails
    // instead of growing without bound.
    int reconnectBufferBytes = 8 << 20;
};

class NatsClient {
public:
    // Connects; throws NatsError with the masked URL and the broker's reason.
    NatsClient(const NatsSettings& settings, const ClientOptions& options = {});
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    // Throws NatsError when the client cannot take the message (while reconnecting: when
    // its reconnect buffer is full).
    void Publish(const std::string& subject, const void* data, std::size_t size);
    // Sends a message made with natsMsg_Create (headers), taking it over.
    void PublishMessage(natsMsg* msg);
    void Reply(const Message& request, const void* data, std::size_t size);
    void Reply(const Message& request, const std::string& text) {
        Reply(request, text.data(), text.size());
    }
    // The reply, or nullopt when none came within the time (no responder, or too slow).
    // Throws NatsError when the connection fails.
    std::optional<Message> Request(const std::string& subject, const void* data,
                                   std::size_t size, int timeoutMs);
    // Sends a request whose reply is taken later (PendingRequest::Wait). Throws NatsError.
    std::unique_ptr<PendingRequest> Ask(const std::string& subject, const void* data,
                                        std::size_t size);
    // Every reply to one request that comes within `waitMs` (a request many answer).
    std::vector<std::string> Gather(const std::string& subject, const std::string& request,
                                    int waitMs);
    std::unique_ptr<Subscription> Subscribe(const std::string& subject, MessageHandler handler);
    // The messages on `subject` that JetStream's `stream` takes from now on, through an
    // ordered consumer: in the stream's order, each once, resumed where it left off after
    // the connection or the broker comes back. Throws NatsError (no JetStream, no stream).
    std::unique_ptr<Subscription> SubscribeStream(const std::string& stream,
                                                  const std::string& subject,
                                                  MessageHandler handler);
    // Waits until the broker has everything published so far; false after `timeoutMs`.
    bool Flush(int timeoutMs);

    bool Connected() const;
    std::string Url() const { return MaskedUrl(settings_.url); }
    // A client library text with the secrets of this connection replaced.
    std::string Scrubbed(const std::string& text) const { return Scrub(text, settings_); }
    natsConnection* Handle() const { return conn_; }

    uint64_t Disconnects() const { return disconnects_.load(std::memory_order_relaxed); }
    uint64_t Reconnects() const { return reconnects_.load(std::memory_order_relaxed); }
    uint64_t SlowConsumerSignals() const { return slow_.load(std::memory_order_relaxed); }

private:
    friend struct ClientCallbacks;
    friend class PendingRequest;
    [[noreturn]] void Fail(const std::string& what, int status) const;

    NatsSettings settings_;
    natsConnection* conn_ = nullptr;
    std::atomic<uint64_t> disconnects_{0};
    std::atomic<uint64_t> reconnects_{0};
    std::atomic<uint64_t> slow_{0};
    // Set by the client library's last callback of the connection, after which it calls
    // none of this object's: the destructor waits for it.
    std::mutex closedMutex_;
    std::condition_variable closedSignal_;
    bool closed_ = false;
};

// The text of the client library's last error on this thread, or of `status`, scrubbed.
std::string NatsStatusText(int status, const NatsSettings& settings);

} // namespace quelbrin_net

#endif
