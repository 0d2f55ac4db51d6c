// The C interface of quelbrin_remote.h over the tool's network floor: the client connection,
// discovery, control requests, the clock estimate and the remote source.
#include "quelbrin_remote.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock_estimate.h"
#include "discovery.h"
#include "nats_client.h"
#include "errors.h"
#include "nats_settings.h"
#include "remote_source.h"
#include "subjects.h"

using namespace quelbrin_net;
using quelbrin_tool::ToolError;
using Json = nlohmann::json;

// Owns the connection. Readers are built on a reference to it and use it until they are closed, so
// close them before the client.
struct qbr_client {
    std::unique_ptr<NatsClient> nats;
};

namespace {

// One text per thread: a caller has to ask for the error on the thread where the call failed.
thread_local std::string lastError;

// Returns the code it was given, so that a caller can record the text and leave in one statement.
int Fail(int code, const std::string& text) {
    lastError = text;
    return code;
}

// Uses malloc because the caller releases the text with qbr_free, which calls free. The extra byte
// holds the terminating zero; the result is null when memory runs out.
char* Copy(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

// The way reply texts leave this interface: on success the caller owns *out and the thread's error
// text is emptied, on failure *out is null.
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
    // Null is tested first, since a std::string must not be built from a null pointer.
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
    // Exceptions must not cross the C boundary. The handlers run from special to general, because
    // the first one that matches wins: with std::exception on top, a network failure would be
    // reported as a bad argument.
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

// One module of a host read through the network floor's remote source: the source orders
// the frames, places each loss and tells when the host's recording ended; the reader hands
// its frames on in pieces of the caller's size, each loss in its place. The caller's calls
// and the source's reads run under `mutex_`; the client library's threads fill the source.
struct qbr_reader {
    qbr_reader(NatsClient& client, RemoteModule module)
        : source_(client, std::move(module), 0) {}

    // Subscribes, then starts the module or joins its recording.
    int Open() {
        // Subscribing comes before the start, so that samples sent right after the start find a
        // listener. A failure to subscribe is reported as a network error, while a failed start is
        // told apart by its exit code: no reply from the host, or a refusal.
        try {
            source_.Prepare();
        } catch (const ToolError& e) {
            return Fail(QBR_ERROR_NETWORK, e.what());
        }
        try {
            source_.Begin();
        } catch (const ToolError& e) {
            return Fail(e.Code() == quelbrin_tool::EXIT_NETWORK ? QBR_ERROR_NO_REPLY
                                                                : QBR_ERROR_REFUSED,
                        e.what());
        }
        return QBR_OK;
    }

    // Waits for frames or a loss and hands on at most `max` frames, with the index of the first in
    // *first. A timeout, an end and a fault all give QBR_OK with *got at 0; State tells them
    // apart.
    int Read(int32_t* ch0, int32_t* ch1, int64_t max, int timeoutMs, uint64_t* first,
             int64_t* got, int* loss) {
        // A negative timeout counts as 0. The source is still pulled once before the deadline is
        // looked at, so a zero timeout works as a poll.
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(std::max(timeoutMs, 0));
        std::unique_lock<std::mutex> lock(mutex_);
        *got = 0;
        *loss = 0;
        *first = given_;
        for (;;) {
            // A loss at the current position comes before any frames. It is reported again on each
            // call until TakeLosses removes it, so a caller that does not take its losses gets no
            // further frames.
            if (LossDue()) {
                *loss = 1;
                return QBR_OK;
            }
            if (Buffered() > 0 && max > 0) {
                break;
            }
            if (ended_ || fault_) {
                return QBR_OK;
            }
            Pull();
            // Back to the top, where the order of loss, frames and end is decided in one place.
            if (LossDue() || (Buffered() > 0 && max > 0) || ended_ || fault_) {
                continue;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return QBR_OK;
            }
            // The mutex is released while sleeping, so that Stop, State or TakeLosses can run on
            // another thread. They may change everything tested above, which is why the loop
            // starts over afterwards.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            lock.lock();
        }
        // Up to the next loss: the frames after it follow once it is taken.
        uint64_t n = std::min<uint64_t>(Buffered(), static_cast<uint64_t>(max));
        if (!losses_.empty()) {
            // With given_ at 1000, 500 frames buffered and a loss at 1200, this hands on 200
            // frames and then reports the loss as due. The subtraction cannot wrap: a loss at or
            // before given_ has already returned above.
            n = std::min<uint64_t>(n, losses_.front().frame - given_);
        }
        for (uint64_t i = 0; i < n; ++i) {
            ch0[i] = frames_[0][offset_ + i];
        }
        // The second channel is optional on both sides: the caller may pass no buffer, and the
        // source may deliver no samples for it.
        if (ch1 != nullptr && !frames_[1].empty()) {
            for (uint64_t i = 0; i < n; ++i) {
                ch1[i] = frames_[1][offset_ + i];
            }
        }
        offset_ += n;
        given_ += n;
        *got = static_cast<int64_t>(n);
        // Memory is reset once everything has been handed on. Until then offset_ just moves
        // forward, which spares shifting the remaining samples on each small read.
        if (offset_ == frames_[0].size()) {
            frames_[0].clear();
            frames_[1].clear();
            offset_ = 0;
        }
        *loss = LossDue() ? 1 : 0;
        return QBR_OK;
    }

    int TakeLosses(qbr_loss* out, int max, int* count) {
        std::lock_guard<std::mutex> lock(mutex_);
        *count = 0;
        // Losses further ahead stay queued until the frames before them have been read. If more
        // than `max` are due, the rest wait for the next call.
        while (*count < max && LossDue()) {
            out[(*count)++] = losses_.front();
            losses_.pop_front();
        }
        return QBR_OK;
    }

    int Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return QBR_OK;
        }
        // Set before the request, so the source is stopped at most once: after a failure, a second
        // Stop returns QBR_OK without asking again. Pull also reads this flag to recognise the
        // end.
        stopped_ = true;
        const std::optional<quelbrin_tool::SourceFault> fault = source_.Stop();
        if (fault) {
            return Fail(fault->code == quelbrin_tool::EXIT_NETWORK ? QBR_ERROR_NO_REPLY
                                                                   : QBR_ERROR_REFUSED,
                        fault->text);
        }
        return QBR_OK;
    }

    std::string State() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ended_ && !fault_) {
            Pull(); // what it says is now, whether the caller reads or not
        }
        // "ended" turns true only when the recording is over and the caller has also taken the
        // buffered frames and the losses. With 300 frames still buffered it stays false.
        Json j{{"channels", source_.Channels()},
               {"frames", given_},
               {"buffered_frames", Buffered()},
               {"lost_frames", lostFrames_},
               {"state", state_ == quelbrin_tool::ModuleState::Idle      ? "idle"
                         : state_ == quelbrin_tool::ModuleState::Waiting ? "waiting"
                                                                         : "acquiring"},
               {"ended", ended_ && Buffered() == 0 && losses_.empty()},
               {"fault", fault_ ? Json(*fault_) : Json(nullptr)}};
        const auto rate = source_.Rate();
        // An unknown rate is given as 0.0 and marked "unknown" in rate_source, so test that field
        // before dividing by the rate.
        j["rate"] = rate ? rate->value : 0.0;
        j["rate_source"] = !rate ? "unknown"
                           : rate->declared ? "declared"
                           : rate->kit ? "kit"
                                       : "measured";
        const auto origin = source_.Remote();
        j["first_host_frame"] = origin && origin->firstHostFrame ? Json(*origin->firstHostFrame)
                                                                 : Json(nullptr);
        if (origin && !origin->pairs.empty()) {
            // Just the newest pair, which ties a frame to the host's clocks.
            const auto& p = origin->pairs.back();
            j["clock_pair"] = {{"frame", p.frame},
                               {"host_frame", p.hostFrame},
                               {"utc_ns", p.utcNs},
                               {"monotonic_ns", p.monotonicNs}};
        } else {
            j["clock_pair"] = nullptr;
        }
        return j.dump();
    }

private:
    // Channel 0 stands for both channels, as offset_ is shared between them.
    uint64_t Buffered() const { return frames_[0].size() - offset_; }
    // A loss is due once the frames before it have been handed on: one at 1200 becomes due when
    // given_ reaches 1200. An earlier position is due at once, for a loss that was placed late.
    bool LossDue() const { return !losses_.empty() && losses_.front().frame <= given_; }

    // Under mutex_: what the source has, and what it says of the module.
    void Pull() {
        quelbrin_tool::SourceRead read;
        source_.Read(UINT64_MAX, read);
        if (read.fault) {
            fault_ = read.fault->text;
        }
        const std::size_t n = read.frames[0].size();
        for (int c = 0; c < 2; ++c) {
            frames_[c].insert(frames_[c].end(), read.frames[c].begin(), read.frames[c].end());
        }
        // Counts what came from the source, not what the caller has read: with 5,000 taken and
        // 1,200 given, 3,800 are buffered.
        taken_ += n;
        const quelbrin_tool::SourceLook look = source_.Look(taken_);
        Place(look.losses);
        // A fault from the read itself takes precedence over one found by the look.
        if (look.fault && !fault_) {
            fault_ = look.fault->text;
        }
        state_ = look.state;
        // The host's recording has ended (or ours was stopped) and nothing more came.
        if (n == 0 && (look.state == quelbrin_tool::ModuleState::Idle || stopped_) && !ended_) {
            Place(source_.Final());
            ended_ = true;
        }
    }

    // Each in the order of its frame: a range the host placed may begin before losses
    // already waiting.
    void Place(const std::vector<quelbrin_tool::LossEvent>& events) {
        for (const quelbrin_tool::LossEvent& e : events) {
            qbr_loss l{};
            l.frame = e.frame;
            // Keeps the range from ending before it begins when the event carries no later last
            // frame.
            l.last_frame = std::max(e.lastFrame, e.frame);
            l.frames = e.samples;
            if (e.kind == "overrun") {
                l.causes = e.ringFull ? QBR_LOSS_LIBRARY_RING : QBR_LOSS_MODULE_OVERRUN;
                // A bit per channel: channel 0 gives 1 and channel 1 gives 2. A negative channel
                // means it is not known which, so both are marked with 3.
                l.channels = e.channel >= 0 ? (1u << e.channel) : 3u;
                l.later_undetectable = e.laterUndetectable ? 1 : 0;
            } else {
                l.causes = e.kind == "backlog" ? QBR_LOSS_PUBLISHING_BACKLOG : QBR_LOSS_NETWORK;
                // Only backlog and network losses add to the total; an overrun is passed on as an
                // event without being counted here.
                lostFrames_ += e.samples;
            }
            // The first position after losses of the same frame, so equal ones keep their order of
            // arrival. With 100, 200 and 200 queued, a new 150 goes second and a new 200 goes
            // last.
            const auto at = std::upper_bound(
                losses_.begin(), losses_.end(), l.frame,
                [](uint64_t frame, const qbr_loss& x) { return frame < x.frame; });
            losses_.insert(at, l);
        }
    }

    RemoteSource source_;
    std::mutex mutex_;
    std::vector<uint16_t> frames_[2]; // taken from the source, from offset_ on not handed on
    std::size_t offset_ = 0;
    std::deque<qbr_loss> losses_;     // in frame order
    // taken_ minus given_ is the number of buffered frames. Loss positions are compared with
    // given_, so it must grow by exactly what Read hands on.
    uint64_t taken_ = 0, given_ = 0, lostFrames_ = 0;
    quelbrin_tool::ModuleState state_ = quelbrin_tool::ModuleState::Acquiring;
    bool stopped_ = false, ended_ = false;
    std::optional<std::string> fault_;
};

extern "C" {

int qbr_abi_version(void) { return QBR_ABI_VERSION; }

// Cuts the text to fit and always ends it with a zero: a size of 8 gives at most 7 bytes of text.
// Reading does not clear the error.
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
    // Null arguments become empty strings here. The check runs on the result of WithEnvironment,
    // not on the bare arguments.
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
        // Zero or less keeps the default timeout of ClientOptions.
        if (timeout_ms > 0) {
            options.connectTimeoutMs = timeout_ms;
        }
        // Held by a unique_ptr until the connection exists, so that a throw frees it and leaves
        // *client null.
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
        // The reply is handed over before it is judged, so the caller also receives it, and has to
        // free it, when the result is QBR_ERROR_REFUSED. The order matters for the error text as
        // well: Hand empties it, and a refusal fills it again.
        const int handed = Hand(text, reply);
        if (handed != QBR_OK) {
            return handed;
        }
        // Parsing without exceptions: malformed text gives a value that is not an object and ends
        // as a refusal below, not as an exception.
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
    // The clock belongs to the host and not to a module; 0 is passed merely as a number that
    // passes the module check.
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
        // The kept exchanges go out along with the estimate, so that a caller can work out the
        // offset from the raw times itself.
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

int qbr_open_reader(qbr_client* client, const char* host, int module, int channels,
                    const char* start_request, int durable, qbr_reader** reader) {
    if (client == nullptr || reader == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no client or place for the reader");
    }
    *reader = nullptr;
    const std::string problem = AddressProblem(host, module);
    if (!problem.empty()) {
        return Fail(QBR_ERROR_ARGUMENT, problem);
    }
    if (channels != 1 && channels != 2) {
        return Fail(QBR_ERROR_ARGUMENT, "channels " + std::to_string(channels) + " is not 1 or 2");
    }
    return Guarded([&] {
        RemoteModule m;
        m.host = host;
        m.id = module;
        m.channels = channels;
        // No start request means joining a recording that already runs. An empty string is not
        // null, so it still counts as a request to start.
        m.join = start_request == nullptr;
        m.startRequest = Text(start_request);
        m.durable = durable != 0;
        auto made = std::make_unique<qbr_reader>(*client->nats, std::move(m));
        const int opened = made->Open();
        // Returning here destroys the reader, and *reader stays null, so the caller has nothing to
        // close after a failure.
        if (opened != QBR_OK) {
            return opened;
        }
        *reader = made.release();
        lastError.clear();
        return int(QBR_OK);
    });
}

int qbr_stop_reader(qbr_reader* reader) {
    if (reader == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no reader");
    }
    return Guarded([&] { return reader->Stop(); });
}

void qbr_close_reader(qbr_reader* reader) { delete reader; }

int qbr_read(qbr_reader* reader, int32_t* ch0, int32_t* ch1, int64_t max_frames, int timeout_ms,
             uint64_t* first, int64_t* got, int* loss) {
    // ch1 may be null to ignore the second channel, and ch0 may be null when max_frames is 0. Such
    // a call takes no frames but still waits for a loss, the end or the timeout.
    if (reader == nullptr || first == nullptr || got == nullptr || loss == nullptr ||
        max_frames < 0 || (max_frames > 0 && ch0 == nullptr)) {
        return Fail(QBR_ERROR_ARGUMENT, "no reader, buffer or place for the counts");
    }
    return reader->Read(ch0, ch1, max_frames, timeout_ms, first, got, loss);
}

int qbr_take_losses(qbr_reader* reader, qbr_loss* losses, int max, int* count) {
    // A `max` of 0 is allowed without a buffer and yields a count of 0, whether or not losses are
    // waiting.
    if (reader == nullptr || count == nullptr || max < 0 || (max > 0 && losses == nullptr)) {
        return Fail(QBR_ERROR_ARGUMENT, "no reader or buffer");
    }
    return reader->TakeLosses(losses, max, count);
}

int qbr_reader_state(qbr_reader* reader, char** json) {
    if (reader == nullptr || json == nullptr) {
        return Fail(QBR_ERROR_ARGUMENT, "no reader");
    }
    // Asking for the state also pulls from the source, so a caller that polls only this still sees
    // new frames, losses and the end of the recording.
    return Guarded([&] { return Hand(reader->State(), json); });
}

} // extern "C"
