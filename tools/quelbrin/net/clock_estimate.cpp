/*
 * Turns a handful of timed request-and-reply exchanges into one clock offset with its uncertainty,
 * and supplies both ends of the exchange. MeasureClock sends requests one after another and stamps
 * them; ClockResponder answers on the host from the client library's delivery thread; both rely on
 * the 16-byte layout of EncodeClockReply and DecodeClockReply. The stamped exchanges then go to
 * EstimateClock, which does no I/O and reads no clock, so its result depends on its arguments
 * alone.
 */
#include "clock_estimate.h"

#include <algorithm>
#include <chrono>

#include "nats_client.h"
#include "subjects.h"

namespace quelbrin_net {

std::optional<ClockEstimate> EstimateClock(std::vector<ClockExchange> exchanges,
                                           std::size_t keep) {
    // A negative round trip would make an interval whose low end lies above its high end; without
    // these, each exchange left has a valid interval of its own.
    exchanges.erase(std::remove_if(exchanges.begin(), exchanges.end(),
                                   [](const ClockExchange& e) { return e.RoundTripNs() < 0; }),
                    exchanges.end());
    if (exchanges.empty()) {
        return std::nullopt;
    }
    std::stable_sort(exchanges.begin(), exchanges.end(),
                     [](const ClockExchange& a, const ClockExchange& b) {
                         return a.RoundTripNs() < b.RoundTripNs();
                     });
    // A keep of 0 counts as 1, and a keep of 4 with two exchanges left keeps both, so front()
    // below exists.
    exchanges.resize(std::min(std::max<std::size_t>(keep, 1), exchanges.size()));
    ClockEstimate estimate;
    int64_t low = INT64_MIN;
    int64_t high = INT64_MAX;
    for (const ClockExchange& e : exchanges) {
        low = std::max(low, e.remoteNs - e.receivedNs);
        high = std::min(high, e.remoteNs - e.sentNs);
    }
    if (low > high) {
        const ClockExchange& best = exchanges.front();
        low = best.remoteNs - best.receivedNs;
        high = best.remoteNs - best.sentNs;
        estimate.consistent = false;
    }
    // Overlap [996, 1005] gives 996 + 9 / 2 = 1000 and an uncertainty of 5: the division rounds
    // down, so the larger half is reported and both ends stay covered.
    estimate.offsetNs = low + (high - low) / 2;
    estimate.uncertaintyNs = high - estimate.offsetNs;
    estimate.kept = std::move(exchanges);
    return estimate;
}

namespace {

void Put64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t Get64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        // Widened before the shift: a byte promoted to int could not take a shift of 56.
        value |= uint64_t(at[i]) << (8 * i);
    }
    return value;
}

} // namespace

std::vector<uint8_t> EncodeClockReply(int64_t utcNs, int64_t monotonicNs) {
    std::vector<uint8_t> out(16);
    Put64(out.data(), static_cast<uint64_t>(utcNs));
    Put64(out.data() + 8, static_cast<uint64_t>(monotonicNs));
    return out;
}

bool DecodeClockReply(const uint8_t* data, std::size_t size, int64_t& utcNs,
                      int64_t& monotonicNs) {
    if (data == nullptr || size != 16) {
        return false;
    }
    utcNs = static_cast<int64_t>(Get64(data));
    monotonicNs = static_cast<int64_t>(Get64(data + 8));
    return true;
}

int64_t UtcNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The steady clock's zero point is arbitrary, so only differences between readings on one host
// mean anything.
int64_t MonotonicNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ClockResponder::ClockResponder(NatsClient& client, const std::string& host,
                               std::function<int64_t()> utcNow) {
    // The handler holds the client by reference, so the client must outlive this responder.
    sub_ = client.Subscribe(ClockSubject(host), [&client, utcNow](const Message& request) {
        std::vector<uint8_t> reply = EncodeClockReply(utcNow(), MonotonicNowNs());
        client.Reply(request, reply.data(), reply.size());
    });
}

// Defined here, where Subscription is a complete type, as sub_ needs to destroy it.
ClockResponder::~ClockResponder() = default;

std::optional<ClockEstimate> MeasureClock(NatsClient& client, const std::string& host,
                                          int exchanges, std::size_t keep, int timeoutMs) {
    std::vector<ClockExchange> done;
    const std::string subject = ClockSubject(host);
    for (int i = 0; i < exchanges; ++i) {
        ClockExchange e;
        // Our UTC at both ends comes from one reading plus the steady clock's interval, so a
        // UTC step during the exchange cannot make its round trip look short.
        const int64_t steadyBefore = MonotonicNowNs();
        // steadyBefore is read first, so the interval added below also covers this reading and
        // errs toward a wider offset interval.
        e.sentNs = UtcNowNs();
        std::optional<Message> reply = client.Request(subject, nullptr, 0, timeoutMs);
        e.receivedNs = e.sentNs + (MonotonicNowNs() - steadyBefore);
        if (reply && DecodeClockReply(reply->Data(), reply->Size(), e.remoteNs,
                                      e.remoteMonotonicNs)) {
            done.push_back(e);
        }
    }
    return EstimateClock(std::move(done), keep);
}

} // namespace quelbrin_net
