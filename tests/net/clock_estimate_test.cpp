// The clock estimate on made-up exchanges whose true offset is known.
#include <gtest/gtest.h>

#include "clock_estimate.h"

namespace quelbrin_net {
namespace {

constexpr int64_t MS = 1000000;
constexpr int64_t T0 = 1798200000000000000; // our UTC at the first request

// An exchange sent at `at`, taking `outMs` to the host and `backMs` back, with the host's
// clock `offset` ahead of ours.
ClockExchange Exchange(int64_t at, double outMs, double backMs, int64_t offset) {
    ClockExchange e;
    e.sentNs = at;
    int64_t hostStamp = at + static_cast<int64_t>(outMs * MS);
    e.remoteNs = hostStamp + offset;
    e.receivedNs = hostStamp + static_cast<int64_t>(backMs * MS);
    return e;
}

void ExpectCovers(const ClockEstimate& e, int64_t truth) {
    EXPECT_LE(e.offsetNs - e.uncertaintyNs, truth);
    EXPECT_GE(e.offsetNs + e.uncertaintyNs, truth);
}

TEST(ClockEstimate, ShortestExchangesBoundTheOffset) {
    const int64_t offset = 2500 * MS + 123; // the host runs 2.5 s ahead
    // Uneven paths: slow and lopsided exchanges among a few quick ones.
    const double delays[][2] = {{40, 3},  {0.2, 0.3}, {12, 12}, {0.4, 0.1},
                                {90, 0.5}, {0.3, 0.25}, {5, 60}, {0.15, 0.35}};
    std::vector<ClockExchange> exchanges;
    int64_t at = T0;
    for (const auto& d : delays) {
        exchanges.push_back(Exchange(at, d[0], d[1], offset));
        at += 200 * MS;
    }
    auto estimate = EstimateClock(exchanges, 4);
    ASSERT_TRUE(estimate);
    EXPECT_TRUE(estimate->consistent);
    ExpectCovers(*estimate, offset);
    // No wider than the shortest round trip (0.5 ms) allows: the slow ones were left out.
    EXPECT_LE(estimate->uncertaintyNs, MS / 4);
    ASSERT_EQ(estimate->kept.size(), 4u);
    for (const ClockExchange& e : estimate->kept) {
        EXPECT_LE(e.RoundTripNs(), MS * 6 / 10);
    }
    EXPECT_LE(estimate->kept[0].RoundTripNs(), estimate->kept[3].RoundTripNs());

    // Keeping every exchange stays right: each interval holds the truth.
    auto all = EstimateClock(exchanges, 100);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->kept.size(), exchanges.size());
    ExpectCovers(*all, offset);
}

TEST(ClockEstimate, ASteppedClockFallsBackToTheShortestExchange) {
    // The host's clock is set back by a second between two quick exchanges: their intervals
    // cannot both hold one offset.
    std::vector<ClockExchange> exchanges = {Exchange(T0, 0.5, 0.5, 0),
                                            Exchange(T0 + 100 * MS, 0.2, 0.2, -1000 * MS)};
    auto estimate = EstimateClock(exchanges, 2);
    ASSERT_TRUE(estimate);
    EXPECT_FALSE(estimate->consistent);
    ExpectCovers(*estimate, -1000 * MS);
    EXPECT_EQ(estimate->uncertaintyNs, MS / 5);
}

TEST(ClockEstimate, NothingUsableGivesNoEstimate) {
    EXPECT_FALSE(EstimateClock({}, 4));
    ClockExchange backwards = Exchange(T0, 1, 1, 0);
    backwards.receivedNs = backwards.sentNs - 1; // a reply before its request
    EXPECT_FALSE(EstimateClock({backwards}, 4));
    // keep 0 still keeps the best one
    auto one = EstimateClock({backwards, Exchange(T0, 1, 1, 7 * MS)}, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->kept.size(), 1u);
    ExpectCovers(*one, 7 * MS);
}

TEST(ClockEstimate, ReplyIsSixteenBytes) {
    std::vector<uint8_t> reply = EncodeClockReply(-3, INT64_MAX);
    ASSERT_EQ(reply.size(), 16u);
    int64_t utc = 0, mono = 0;
    ASSERT_TRUE(DecodeClockReply(reply.data(), reply.size(), utc, mono));
    EXPECT_EQ(utc, -3);
    EXPECT_EQ(mono, INT64_MAX);
    EXPECT_FALSE(DecodeClockReply(reply.data(), 15, utc, mono));
    EXPECT_FALSE(DecodeClockReply(nullptr, 16, utc, mono));
}

} // namespace
} // namespace quelbrin_net
