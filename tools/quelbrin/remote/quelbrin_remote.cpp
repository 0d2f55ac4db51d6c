// The C interface of quelbrin_remote.h over the tool's network floor: the client connection,
// discovery, control requests, the clock estimate and the sample message.
#include "quelbrin_remote.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock_estimate.h"
#include "discovery.h"
#include "nats_client.h"
#include "nats_settings.h"
#include "sample_message.h"
#include "subjects.h"

using namespace quelbrin_net;
using Json = nlohmann::json;

struct qbr_client {
    std::unique_ptr<NatsClient> nats;
};

namespace {

constexpr int64_t DEFAULT_BUFFER_FRAMES = int64_t(1) << 22;
// After the host says its recording ended, how long frames still on their way are waited
// for before the reader calls the rest lost in the network.
constexpr auto END_GRACE = std::chrono::seconds(1);

thread_local std::string lastError;

int Fail(int code, const std::string& text) {
    lastError = text;
    return code;
}

char* Copy(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

int Hand(const std::string& text, char** out) {
    *out = Copy(text);
    if (*out == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "out of memory for a reply of " +
                                            std::to_string(text.size()) + " bytes");
    }
    lastError.clear();
    return QBR_OK;
}

std::string Text(const char* s) { return s != nullptr ? s : ""; }

// Host and module as a subject takes them; "" when they are fine, else what is wrong.
std::string AddressProblem(const char* host, int module) {
    if (host == nullptr || !ValidHostName(host)) {
        return "host '" + Text(host) + "' is not 1 to 64 letters, digits, '-' or '_'";
    }
    if (module < 0 || module > MODULE_ID_MAX) {
        return "module " + std::to_string(module) + " is not 0 to " +
               std::to_string(MODULE_ID_MAX);
    }
    return "";
}

// Runs `body`, turning what it throws into a code and the thread's error text.
template <typename Body>
int Guarded(Body body) {
    try {
        return body();
    } catch (const NatsError& e) {
        return Fail(QBR_ERROR_NETWORK, e.what());
    } catch (const std::bad_alloc&) {
        return Fail(QBR_ERROR_ARGUMENT, "out of memory");
    } catch (const std::exception& e) {
        return Fail(QBR_ERROR_ARGUMENT, e.what());
    }
}

} // namespace

// One module's sample messages and status, as they come: frames in order with each loss in
// its place. The client library's delivery thread fills it; the program's thread reads.
struct qbr_reader {
    struct Item {
        bool isLoss = false;
        qbr_loss loss{};
        uint64_t first = 0;         // frames: the index of samples[.][offset]
        std::vector<uint16_t> samples[2];
        std::size_t offset = 0;     // frames already read from this item
        std::size_t Left() const { return samples[0].size() - offset; }
    };

    qbr_reader(NatsClient& client, const std::string& host, int module, int64_t bufferFrames)
        : host_(host), module_(module), capacity_(static_cast<uint64_t>(bufferFrames)) {
        status_ = client.Subscribe(StatusSubject(host, module),
                                   [this](const Message& m) { OnStatus(m); });
        samples_ = client.Subscribe(SamplesSubject(host, module),
                                    [this](const Message& m) { OnSamples(m); });
        samplesSub_.store(samples_.get(), std::memory_order_release);
        client.Flush(2000); // the subscriptions stand before a start request follows
    }

    ~qbr_reader() {
        // Unsubscribing waits for the handlers' last calls, before the members go.
        samples_.reset();
        status_.reset();
    }

    void OnSamples(const Message& m) {
        SampleMessage s;
        std::string error;
        const bool ok = DecodeSampleMessage(m.Data(), m.Size(), s, error);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ok || s.header.host != host_ || s.header.module != module_) {
            ++invalid_;
            return;
        }
        const SampleHeader& h = s.header;
        const uint64_t frames = s.Frames();
        if (!haveNext_) {
            haveNext_ = true;
            next_ = h.firstFrame;
            firstFrame_ = h.firstFrame;
        }
        if (h.firstFrame < next_) {
            ++stale_; // sent again, or from an earlier recording
            return;
        }
        if (h.firstFrame > next_) {
            const uint64_t gap = h.firstFrame - next_;
            const uint64_t backlog = std::min<uint64_t>(gap, h.loss.backlogFrames);
            if (backlog > 0) {
                PushLoss({next_, backlog, QBR_LOSS_PUBLISHING_BACKLOG, 0});
            }
            if (gap > backlog) {
                // Messages that never came: dropped for us by the client library when we
                // fell behind, else lost on the way (the broker or the link went away).
                Subscription* sub = samplesSub_.load(std::memory_order_acquire);
                const int64_t dropped = sub != nullptr ? sub->Dropped() : 0;
                const uint32_t cause =
                    dropped > droppedSeen_ ? QBR_LOSS_READER_BACKLOG : QBR_LOSS_NETWORK;
                droppedSeen_ = dropped;
                PushLoss({next_ + backlog, gap - backlog, cause, 0});
            }
        }
        const uint32_t flags = h.loss.causes & (LOSS_MODULE_OVERRUN | LOSS_LIBRARY_RING);
        if (flags != 0) {
            PushLoss({h.firstFrame, h.loss.overrunFrames + h.loss.ringFrames,
                      (flags & LOSS_MODULE_OVERRUN ? uint32_t(QBR_LOSS_MODULE_OVERRUN) : 0u) |
                          (flags & LOSS_LIBRARY_RING ? uint32_t(QBR_LOSS_LIBRARY_RING) : 0u),
                      h.loss.channels});
        }
        channels_ = h.channels;
        rate_ = h.rate;
        rateSource_ = h.rateSource;
        pairFrame_ = h.firstFrame;
        pairUtc_ = h.utcNs;
        pairMonotonic_ = h.monotonicNs;
        lastMonotonic_ = h.monotonicNs;
        next_ = h.firstFrame + frames;
        received_ += frames;
        ++messages_;
        if (buffered_ + frames > capacity_) {
            PushLoss({h.firstFrame, frames, QBR_LOSS_READER_BACKLOG, 0});
        } else {
            Item item;
            item.first = h.firstFrame;
            item.samples[0] = std::move(s.samples[0]);
            item.samples[1] = std::move(s.samples[1]);
            items_.push_back(std::move(item));
            buffered_ += frames;
        }
        arrived_.notify_all();
    }

    // Under mutex_. Adjoining losses of the reader's own backlog become one.
    void PushLoss(const qbr_loss& loss) {
        lost_ += loss.causes & ~uint32_t(QBR_LOSS_MODULE_OVERRUN | QBR_LOSS_LIBRARY_RING)
                     ? loss.frames
                     : 0;
        if (!items_.empty() && items_.back().isLoss) {
            qbr_loss& last = items_.back().loss;
            if (last.causes == loss.causes && loss.causes == QBR_LOSS_READER_BACKLOG &&
                last.frame + last.frames == loss.frame) {
                last.frames += loss.frames;
                return;
            }
        }
        Item item;
        item.isLoss = true;
        item.loss = loss;
        items_.push_back(std::move(item));
        arrived_.notify_all();
    }

    void OnStatus(const Message& m) {
        Json status = Json::parse(m.Data(), m.Data() + m.Size(), nullptr, false);
        if (!status.is_object()) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        statusAt_ = std::chrono::steady_clock::now();
        const auto running = status.find("running");
        const auto monotonic = status.find("monotonic_ns");
        // Only a status taken after the last frames this reader has: an older one says
        // nothing about the recording these frames belong to.
        if (messages_ > 0 && running != status.end() && running->is_boolean() &&
            !running->get<bool>() && monotonic != status.end() &&
            monotonic->is_number_integer() && monotonic->get<int64_t>() > lastMonotonic_) {
            if (!endSeen_) {
                endSeen_ = true;
                endSeenAt_ = statusAt_;
            }
            endTotal_ = status.value("published_frames", uint64_t(0));
            const auto losses = status.find("losses");
            if (losses != status.end() && losses->is_object()) {
                endTotal_ += losses->value("backlog_frames", uint64_t(0));
            }
        }
        status_json_ = std::move(status);
        arrived_.notify_all();
    }

    // Under mutex_.
    bool Ended() const {
        if (!endSeen_ || !items_.empty()) {
            return false;
        }
        return next_ >= endTotal_ ||
               std::chrono::steady_clock::now() - endSeenAt_ >= END_GRACE;
    }

    int Read(int32_t* ch0, int32_t* ch1, int64_t max, int timeoutMs, uint64_t* first,
             int64_t* got, int* loss) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                          [this] { return !items_.empty(); });
        *got = 0;
        *loss = 0;
        *first = next_ - buffered_;
        bool started = false;
        while (!items_.empty() && *got < max) {
            Item& item = items_.front();
            if (item.isLoss) {
                *loss = 1;
                break;
            }
            if (!started) {
                *first = item.first + item.offset;
                started = true;
            } else if (item.first + item.offset != *first + static_cast<uint64_t>(*got)) {
                break; // the frames of a reader-backlog loss are missing between them
            }
            const std::size_t n = std::min<std::size_t>(item.Left(), max - *got);
            const uint16_t* s0 = item.samples[0].data() + item.offset;
            for (std::size_t i = 0; i < n; ++i) {
                ch0[*got + i] = s0[i];
            }
            if (!item.samples[1].empty() && ch1 != nullptr) {
                const uint16_t* s1 = item.samples[1].data() + item.offset;
                for (std::size_t i = 0; i < n; ++i) {
                    ch1[*got + i] = s1[i];
                }
            }
            item.offset += n;
            *got += static_cast<int64_t>(n);
            buffered_ -= n;
            if (item.Left() == 0) {
                items_.pop_front();
            }
        }
        if (!items_.empty() && items_.front().isLoss) {
            *loss = 1;
        }
        return QBR_OK;
    }

    int TakeLosses(qbr_loss* out, int max, int* count) {
        std::lock_guard<std::mutex> lock(mutex_);
        *count = 0;
        while (*count < max && !items_.empty() && items_.front().isLoss) {
            out[(*count)++] = items_.front().loss;
            items_.pop_front();
        }
        return QBR_OK;
    }

    std::string State() {
        std::lock_guard<std::mutex> lock(mutex_);
        Json j{{"channels", channels_},
               {"rate", rate_},
               {"rate_source", RateSourceKey(rateSource_)},
               {"next_frame", next_},
               {"received_frames", received_},
               {"messages", messages_},
               {"buffered_frames", buffered_},
               {"lost_frames", lost_},
               {"invalid_messages", invalid_},
               {"stale_messages", stale_},
               {"ended", Ended()}};
        j["first_frame"] = haveNext_ ? Json(firstFrame_) : Json(nullptr);
        j["clock_pair"] = messages_ > 0 ? Json{{"frame", pairFrame_},
                                               {"utc_ns", pairUtc_},
                                               {"monotonic_ns", pairMonotonic_}}
                                        : Json(nullptr);
        j["status"] = status_json_;
        if (status_json_.is_null()) {
            j["status_age_ms"] = nullptr;
        } else {
            j["status_age_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - statusAt_)
                                     .count();
        }
        return j.dump();
    }

private:
    const std::string host_;
    const int module_;
    const uint64_t capacity_;

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Item> items_;
    uint64_t buffered_ = 0;
    bool haveNext_ = false;
    uint64_t next_ = 0;
    uint64_t firstFrame_ = 0;
    uint64_t received_ = 0, messages_ = 0, lost_ = 0, invalid_ = 0, stale_ = 0;
    int64_t droppedSeen_ = 0;
    int channels_ = 2;
    double rate_ = 0;
    RateSource rateSource_ = RateSource::Unknown;
    uint64_t pairFrame_ = 0;
    int64_t pairUtc_ = 0, pairMonotonic_ = 0, lastMonotonic_ = 0;
    Json status_json_;
    std::chrono::steady_clock::time_point statusAt_;
    bool endSeen_ = false;
    std::chrono::steady_clock::time_point endSeenAt_;
    uint64_t endTotal_ = 0;
    // The samples' subscription for its handler, which may run before samples_ is set.
    std::atomic<Subscription*> samplesSub_{nullptr};

    // Last: unsubscribed first, while everything above still stands.
    std::unique_ptr<Subscription> status_;
    std::unique_ptr<Subscription> samples_;
};

extern "C" {

int qbr_abi_version(void) { return QBR_ABI_VERSION; }

void qbr_last_error(char* text, int size) {
    if (text == nullptr || size <= 0) {
        return;
    }
    const std::size_t n = std::min<std::size_t>(lastError.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(text, lastError.data(), n);
    text[n] = '\0';
}

void qbr_free(char* text) { std::free(text); }

int qbr_connect(const char* url, const char* user, const char* password, const char* token,
                const char* credentials, const char* ca, int timeout_ms, qbr_client** client) {
    if (client == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no place for the client");
    }
    *client = nullptr;
    NatsSettings given;
    given.url = Text(url);
    given.user = Text(user);
    given.password = Text(password);
    given.token = Text(token);
    given.credentials = Text(credentials);
    given.ca = Text(ca);
    const NatsSettings settings = WithEnvironment(given);
    const std::string problem = SettingsProblem(settings);
    if (!problem.empty()) {
        return Fail(QBR_ERROR_SETTINGS, problem);
    }
    return Guarded([&] {
        ClientOptions options;
        options.name = "quelbrin.remote";
        if (timeout_ms > 0) {
            options.connectTimeoutMs = timeout_ms;
        }
        auto made = std::make_unique<qbr_client>();
        made->nats = std::make_unique<NatsClient>(settings, options);
        *client = made.release();
        lastError.clear();
        return int(QBR_OK);
    });
}

void qbr_close(qbr_client* client) { delete client; }

int qbr_url(qbr_client* client, char** text) {
    if (client == nullptr || text == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no client");
    }
    return Hand(client->nats->Url(), text);
}

int qbr_connection(qbr_client* client, char** text) {
    if (client == nullptr || text == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no client");
    }
    const NatsClient& c = *client->nats;
    return Hand(Json{{"connected", c.Connected()},
                     {"disconnects", c.Disconnects()},
                     {"reconnects", c.Reconnects()},
                     {"slow_consumer_signals", c.SlowConsumerSignals()}}
                    .dump(),
                text);
}

int qbr_discover(qbr_client* client, int wait_ms, char** json) {
    if (client == nullptr || json == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no client");
    }
    return Guarded([&] { return Hand(HostsJson(DiscoverHosts(*client->nats, wait_ms)), json); });
}

int qbr_request(qbr_client* client, const char* host, int module, const char* request,
                int timeout_ms, char** reply) {
    if (client == nullptr || request == nullptr || reply == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no client, request or place for the reply");
    }
    *reply = nullptr;
    const std::string problem = AddressProblem(host, module);
    if (!problem.empty()) {
        return Fail(QBR_ERROR_ARGUMENT, problem);
    }
    return Guarded([&] {
        const std::optional<Message> answer = client->nats->Request(
            ControlSubject(host, module), request, std::strlen(request), timeout_ms);
        if (!answer) {
            return Fail(QBR_ERROR_NO_REPLY, "host " + Text(host) + " did not answer for module " +
                                                std::to_string(module) + " within " +
                                                std::to_string(timeout_ms) + " ms");
        }
        const std::string text = answer->Text();
        const int handed = Hand(text, reply);
        if (handed != QBR_OK) {
            return handed;
        }
        const Json j = Json::parse(text, nullptr, false);
        if (!j.is_object() || !j.contains("ok") || !j["ok"].is_boolean()) {
            return Fail(QBR_ERROR_REFUSED, "host " + Text(host) + " gave a reply that is not "
                                           "a control reply");
        }
        if (!j["ok"].get<bool>()) {
            const auto error = j.find("error");
            return Fail(QBR_ERROR_REFUSED, error != j.end() && error->is_string()
                                               ? error->get<std::string>()
                                               : std::string("refused without a reason"));
        }
        return int(QBR_OK);
    });
}

int qbr_clock(qbr_client* client, const char* host, int exchanges, int keep, int timeout_ms,
              char** json) {
    if (client == nullptr || json == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no client");
    }
    const std::string problem = AddressProblem(host, 0);
    if (!problem.empty()) {
        return Fail(QBR_ERROR_ARGUMENT, problem);
    }
    if (exchanges < 1 || keep < 1) {
        return Fail(QBR_ERROR_ARGUMENT, "at least one exchange is made and kept");
    }
    return Guarded([&] {
        const auto estimate = MeasureClock(*client->nats, host, exchanges,
                                           static_cast<std::size_t>(keep), timeout_ms);
        if (!estimate) {
            return Fail(QBR_ERROR_NO_REPLY, "host " + Text(host) + " answered no clock request "
                                            "within " + std::to_string(timeout_ms) + " ms");
        }
        Json kept = Json::array();
        for (const ClockExchange& e : estimate->kept) {
            kept.push_back({{"sent_ns", e.sentNs},
                            {"received_ns", e.receivedNs},
                            {"remote_ns", e.remoteNs},
                            {"remote_monotonic_ns", e.remoteMonotonicNs}});
        }
        return Hand(Json{{"offset_ns", estimate->offsetNs},
                         {"uncertainty_ns", estimate->uncertaintyNs},
                         {"consistent", estimate->consistent},
                         {"exchanges", kept}}
                        .dump(),
                    json);
    });
}

int qbr_open_reader(qbr_client* client, const char* host, int module, int64_t buffer_frames,
                    qbr_reader** reader) {
    if (client == nullptr || reader == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no client or place for the reader");
    }
    *reader = nullptr;
    const std::string problem = AddressProblem(host, module);
    if (!problem.empty()) {
        return Fail(QBR_ERROR_ARGUMENT, problem);
    }
    if (buffer_frames < 0) {
        return Fail(QBR_ERROR_ARGUMENT, "buffer_frames " + std::to_string(buffer_frames) +
                                            " is negative");
    }
    return Guarded([&] {
        *reader = new qbr_reader(*client->nats, host, module,
                                 buffer_frames == 0 ? DEFAULT_BUFFER_FRAMES : buffer_frames);
        lastError.clear();
        return int(QBR_OK);
    });
}

void qbr_close_reader(qbr_reader* reader) { delete reader; }

int qbr_read(qbr_reader* reader, int32_t* ch0, int32_t* ch1, int64_t max_frames, int timeout_ms,
             uint64_t* first, int64_t* got, int* loss) {
    if (reader == nullptr || first == nullptr || got == nullptr || loss == nullptr ||
        max_frames < 0 || (max_frames > 0 && ch0 == nullptr)) {
        return Fail(QBR_ERROR_ARGUMENT, "no reader, buffer or place for the counts");
    }
    return reader->Read(ch0, ch1, max_frames, timeout_ms, first, got, loss);
}

int qbr_take_losses(qbr_reader* reader, qbr_loss* losses, int max, int* count) {
    if (reader == nullptr || count == nullptr || max < 0 || (max > 0 && losses == nullptr)) {
        return Fail(QBR_ERROR_ARGUMENT, "no reader or buffer");
    }
    return reader->TakeLosses(losses, max, count);
}

int qbr_reader_state(qbr_reader* reader, char** json) {
    if (reader == nullptr || json == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no reader");
    }
    return Guarded([&] { return Hand(reader->State(), json); });
}

} // extern "C"
