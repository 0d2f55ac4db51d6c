// How far a host's clock stands from ours, from request-and-reply exchanges.
//
// Each exchange is stamped on our UTC clock when the request leaves and when the reply comes
// back; the host stamps its reply with its own UTC in between. So the host's offset (its
// clock minus ours) lies in [remote - received, remote - sent] for every exchange, and the
// shorter the round trip, the narrower that interval. The estimate keeps the exchanges with
// the shortest round trips and takes the middle of where their intervals overlap; half the
// overlap's width is the uncertainty. If they do not overlap (a clock was set while we
// measured), the shortest exchange alone gives offset and uncertainty, and the estimate says
// it was not consistent.
#ifndef QUELBRIN_TOOL_NET_CLOCK_ESTIMATE_H
#define QUELBRIN_TOOL_NET_CLOCK_ESTIMATE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelbrin_net {

struct ClockExchange {
    int64_t sentNs = 0;      // our UTC when the request left, ns since 1970
    int64_t receivedNs = 0;  // our UTC when the reply came
    int64_t remoteNs = 0;    // the host's UTC in its reply
    int64_t remoteMonotonicNs = 0; // the host's monotonic clock in the same reply

    int64_t RoundTripNs() const { return receivedNs - sentNs; }
};

struct ClockEstimate {
    int64_t offsetNs = 0;      // the host's UTC minus ours
    int64_t uncertaintyNs = 0; // the offset lies within offsetNs +- uncertaintyNs
    bool consistent = true;    // false: the kept exchanges disagreed (see above)
    std::vector<ClockExchange> kept; // the exchanges used, shortest round trip first
};

// The estimate from the `keep` exchanges with the shortest round trips (at least one);
// exchanges whose reply came before its request are ignored. nullopt without any exchange.
std::optional<ClockEstimate> EstimateClock(std::vector<ClockExchange> exchanges,
                                           std::size_t keep);

// The reply a host gives on quelbrin.HOST.clock: its UTC and monotonic time, 16 bytes
// little-endian.
std::vector<uint8_t> EncodeClockReply(int64_t utcNs, int64_t monotonicNs);
bool DecodeClockReply(const uint8_t* data, std::size_t size, int64_t& utcNs,
                      int64_t& monotonicNs);

int64_t UtcNowNs();
int64_t MonotonicNowNs();

class NatsClient;
class Subscription;

// Answers clock requests for one host while it lives. `utcNow` stands in for the UTC clock
// (a test's clock set off by a known amount).
class ClockResponder {
public:
    ClockResponder(NatsClient& client, const std::string& host,
                   std::function<int64_t()> utcNow = UtcNowNs);
    ~ClockResponder();

private:
    std::unique_ptr<Subscription> sub_;
};

// Measures a host's offset with `exchanges` requests. nullopt when the host answered none
// within `timeoutMs` each.
std::optional<ClockEstimate> MeasureClock(NatsClient& client, const std::string& host,
                                          int exchanges = 16, std::size_t keep = 4,
                                          int timeoutMs = 1000);

} // namespace quelbrin_net

#endif
