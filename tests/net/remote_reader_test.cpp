// libquelbrin_remote.so through its C interface, against a real broker: the test publishes
// sample messages and status as a host would, with the frame indices and header losses each
// case needs, and reads them back, joined, as the Python package does.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brokers.h"
#include "nats_client.h"
#include "quelbrin_remote.h"
#include "sample_message.h"
#include "sample_v1.h"
#include "subjects.h"
#include "wait_for.h"

namespace quelbrin_net {
namespace {

using Json = nlohmann::json;

std::string UniqueHost() {
    static std::atomic<int> n{0};
    return "abi-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

std::string LastError() {
    char text[512];
    qbr_last_error(text, sizeof text);
    return text;
}

// Frames `first` to `first + frames - 1`, each holding its index (mod 65536) on both channels.
std::vector<uint8_t> Counter(const std::string& host, uint64_t first, std::size_t frames,
                             SampleLoss loss = {}) {
    SampleHeader h;
    h.host = host;
    h.module = 4;
    h.firstFrame = first;
    h.rate = 1000;
    h.rateSource = RateSource::Declared;
    h.loss = loss;
    h.monotonicNs = 1000 + static_cast<int64_t>(first);
    std::vector<uint16_t> c(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        c[i] = static_cast<uint16_t>(first + i);
    }
    return EncodeSampleMessage(h, c.data(), c.data(), frames);
}

// What one read pass gives: each frame's value (its host index, mod 65536) in reading order,
// and the losses in the order met.
struct Taken {
    std::vector<int32_t> values;
    std::vector<qbr_loss> losses;
};

class RemoteReader : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = quelbrin_test::BrokerUrl("plain");
        ASSERT_EQ(qbr_connect(url_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 5000,
                              &client_),
                  QBR_OK)
            << LastError();
        host_ = UniqueHost();
        publisher_ = std::make_unique<NatsClient>(quelbrin_test::UrlOnly(url_));
    }
    void TearDown() override {
        if (reader_ != nullptr) {
            qbr_close_reader(reader_);
        }
        qbr_close(client_);
    }

    void Open() {
        ASSERT_EQ(qbr_open_reader(client_, host_.c_str(), 4, 2, nullptr, 0, &reader_), QBR_OK)
            << LastError();
    }
    void Send(const std::vector<uint8_t>& bytes) {
        publisher_->Publish(SamplesSubject(host_, 4), bytes.data(), bytes.size());
    }
    void SendStatus(const Json& status) {
        const std::string text = status.dump();
        publisher_->Publish(StatusSubject(host_, 4), text.data(), text.size());
    }
    void Flush() { ASSERT_TRUE(publisher_->Flush(5000)); }

    // Reads until `frames` frames came or a read waits in vain; checks each frame's value.
    Taken Take(std::size_t frames) {
        Taken t;
        std::vector<int32_t> c0(4096), c1(4096);
        while (t.values.size() < frames) {
            uint64_t first = 0;
            int64_t got = 0;
            int loss = 0;
            EXPECT_EQ(qbr_read(reader_, c0.data(), c1.data(), 4096, 2000, &first, &got, &loss),
                      QBR_OK);
            EXPECT_EQ(first, read_) << "frames are numbered as read";
            read_ += static_cast<uint64_t>(got);
            for (int64_t i = 0; i < got; ++i) {
                EXPECT_EQ(c1[i], c0[i]);
                t.values.push_back(c0[i]);
            }
            if (loss != 0) {
                qbr_loss l[8];
                int n = 0;
                EXPECT_EQ(qbr_take_losses(reader_, l, 8, &n), QBR_OK);
                t.losses.insert(t.losses.end(), l, l + n);
            }
            if (got == 0 && loss == 0) {
                break;
            }
        }
        return t;
    }

    Json State() {
        char* text = nullptr;
        EXPECT_EQ(qbr_reader_state(reader_, &text), QBR_OK);
        Json j = Json::parse(text);
        qbr_free(text);
        return j;
    }

    std::string url_, host_;
    uint64_t read_ = 0; // frames read so far
    qbr_client* client_ = nullptr;
    qbr_reader* reader_ = nullptr;
    std::unique_ptr<NatsClient> publisher_;
};

TEST_F(RemoteReader, HandsOnFramesInOrderAcrossMessages) {
    Open();
    for (uint64_t first = 0; first < 3000; first += 500) {
        Send(Counter(host_, first, 500));
    }
    Flush();
    const Taken t = Take(3000);
    ASSERT_EQ(t.values.size(), 3000u);
    for (std::size_t i = 0; i < t.values.size(); ++i) {
        ASSERT_EQ(t.values[i], static_cast<int32_t>(i)) << i;
    }
    EXPECT_TRUE(t.losses.empty());
    const Json s = State();
    EXPECT_EQ(s["rate"], 1000.0);
    EXPECT_EQ(s["rate_source"], "declared");
    EXPECT_EQ(s["frames"], 3000);
    EXPECT_EQ(s["first_host_frame"], 0);
    EXPECT_EQ(s["clock_pair"]["host_frame"], 0);
}

// The losses read are the expected ones, field by field (last_frame 0: equal to frame).
void ExpectLosses(const std::vector<qbr_loss>& got, const std::vector<qbr_loss>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const qbr_loss& e = expected[i];
        EXPECT_EQ(got[i].frame, e.frame) << i;
        EXPECT_EQ(got[i].frames, e.frames) << i;
        EXPECT_EQ(got[i].causes, e.causes) << i;
        EXPECT_EQ(got[i].channels, e.channels) << i;
        EXPECT_EQ(got[i].last_frame, e.last_frame != 0 ? e.last_frame : e.frame) << i;
        EXPECT_EQ(got[i].later_undetectable, e.later_undetectable) << i;
    }
}

// Each case: two messages, the second's header and first frame; the losses read between.
struct GapCase {
    const char* name;
    uint64_t secondFirst;
    SampleLoss header;
    std::vector<qbr_loss> expected;
};

class RemoteReaderGaps : public RemoteReader, public ::testing::WithParamInterface<GapCase> {};

TEST_P(RemoteReaderGaps, PlacesEachLossAtItsFrameWithItsCause) {
    const GapCase& c = GetParam();
    Open();
    Send(Counter(host_, 0, 100));
    Send(Counter(host_, c.secondFirst, 100, c.header));
    Flush();
    const Taken t = Take(200);
    ASSERT_EQ(t.values.size(), 200u);
    EXPECT_EQ(t.values[99], 99);
    EXPECT_EQ(t.values[100], static_cast<int32_t>(c.secondFirst)) << "lost frames take no number";
    ExpectLosses(t.losses, c.expected);
}

SampleLoss Backlog(uint64_t frames) {
    SampleLoss l;
    l.causes = LOSS_PUBLISHING_BACKLOG;
    l.backlogFrames = frames;
    return l;
}

// The host placed a ring overrun on channel 1 between its frames 60 and 130.
SampleLoss Overrun() {
    SampleLoss l;
    l.causes = LOSS_LIBRARY_RING;
    l.channels = 2;
    l.overrun[1] = {LOSS_LIBRARY_RING, true, 60, 130, 5};
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteReaderGaps,
    ::testing::Values(
        GapCase{"none", 100, {}, {}},
        GapCase{"backlog", 150, Backlog(50), {{100, 50, QBR_LOSS_PUBLISHING_BACKLOG, 0}}},
        GapCase{"network", 130, {}, {{100, 30, QBR_LOSS_NETWORK, 0}}},
        // The host counted 20 it dropped; the other 30 went missing on the way.
        GapCase{"both", 150, Backlog(20),
                {{100, 20, QBR_LOSS_PUBLISHING_BACKLOG, 0}, {100, 30, QBR_LOSS_NETWORK, 0}}},
        // Overruns take no index: the host's range, on its channel.
        GapCase{"overrun", 100, Overrun(), {{60, 5, QBR_LOSS_LIBRARY_RING, 2, 130, 1, 0}}}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

// The host's ranges are in its frame indices; the reading's lose the frames that never
// came. Three messages: host frames 0-99, 150-249 (50 dropped by the host), 250-349 with
// an overrun range on each channel.
TEST_F(RemoteReader, PlacesTheHostsRangesInItsOwnFrames) {
    Open();
    SampleLoss ranges;
    ranges.causes = LOSS_MODULE_OVERRUN | LOSS_LIBRARY_RING;
    ranges.channels = 3;
    ranges.overrun[0] = {LOSS_LIBRARY_RING, true, 120, 260, 0}; // begins inside the gap
    ranges.overrun[1] = {LOSS_MODULE_OVERRUN, false, 40, 60, 8}; // behind, before the gap
    Send(Counter(host_, 0, 100));
    Send(Counter(host_, 150, 100, Backlog(50)));
    Send(Counter(host_, 250, 100, ranges));
    Flush();
    // All three are in before the first frame is read, so the order is the frames'.
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State()["buffered_frames"] == 300; }));
    const Taken t = Take(300);
    ASSERT_EQ(t.values.size(), 300u);
    EXPECT_EQ(t.values[100], 150);
    ExpectLosses(t.losses, {{40, 8, QBR_LOSS_MODULE_OVERRUN, 2, 60, 0, 0},
                            {100, 50, QBR_LOSS_PUBLISHING_BACKLOG, 0},
                            // Host frame 120 lies in the gap: the first after it is 100;
                            // host 260 is 110 past the gap's end, read as frame 100.
                            {100, 0, QBR_LOSS_LIBRARY_RING, 1, 210, 1, 0}});
}

// A host of version 1 says only that an overrun lies before the message: read as a range of
// that one frame, later losses not detectable, as such hosts' losses always were. A joined
// reading leaves out what lies before its first frame.
TEST_F(RemoteReader, ReadsVersion1AndLeavesOutWhatPrecedesTheJoin) {
    Open();
    auto version1 = [&](uint64_t first, std::size_t frames, quelbrin_test::Version1Loss loss) {
        SampleHeader h;
        h.host = host_;
        h.module = 4;
        h.firstFrame = first;
        std::vector<uint16_t> c(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            c[i] = static_cast<uint16_t>(first + i);
        }
        return quelbrin_test::EncodeVersion1(h, loss, c.data(), c.data(), frames);
    };
    SampleLoss beforeJoin; // no later than the reading's first frame, host frame 1000
    beforeJoin.causes = LOSS_MODULE_OVERRUN;
    beforeJoin.channels = 1;
    beforeJoin.overrun[0] = {LOSS_MODULE_OVERRUN, true, 900, 1000, 0};
    SampleLoss acrossJoin; // may lie after it
    acrossJoin.causes = LOSS_MODULE_OVERRUN;
    acrossJoin.channels = 2;
    acrossJoin.overrun[1] = {LOSS_MODULE_OVERRUN, true, 990, 1010, 0};
    Send(Counter(host_, 1000, 50, beforeJoin));
    Send(Counter(host_, 1050, 50, acrossJoin));
    Send(version1(1100, 50, {LOSS_LIBRARY_RING, 1, 0, 3, 0}));
    Flush();
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State()["buffered_frames"] == 150; }));
    const Taken t = Take(150);
    ASSERT_EQ(t.values.size(), 150u);
    EXPECT_EQ(t.values[0], 1000);
    ExpectLosses(t.losses, {{0, 0, QBR_LOSS_MODULE_OVERRUN, 2, 10, 1, 0},
                            {100, 3, QBR_LOSS_LIBRARY_RING, 1, 100, 1, 0}});
}

TEST_F(RemoteReader, LeavesOutRepeatsStrangersAndGarbage) {
    Open();
    Send(Counter(host_, 0, 100));
    Send(Counter(host_, 50, 100));                 // overlaps: its new half is taken
    Send(Counter("someone-else", 150, 100));       // another host's on this subject
    const std::vector<uint8_t> junk = {'Q', 'B', 'S', 'M', 9, 9};
    Send(junk);
    Send(Counter(host_, 150, 100));
    Send(Counter(host_, 0, 100));                  // sent again
    Flush();
    const Taken t = Take(250);
    ASSERT_EQ(t.values.size(), 250u);
    for (std::size_t i = 0; i < t.values.size(); ++i) {
        ASSERT_EQ(t.values[i], static_cast<int32_t>(i)) << i;
    }
    EXPECT_TRUE(t.losses.empty());
}

TEST_F(RemoteReader, EndsOnceTheHostSaysItStoppedAndEveryFrameIsRead) {
    Open();
    Send(Counter(host_, 0, 300));
    SendStatus({{"host", host_}, {"module", 4}, {"running", true}, {"state", "acquiring"}});
    Flush();
    EXPECT_EQ(Take(300).values.size(), 300u);
    EXPECT_FALSE(State()["ended"]);
    Send(Counter(host_, 300, 100));
    SendStatus({{"host", host_}, {"module", 4}, {"running", false}, {"last_frames", 400}});
    Flush();
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State()["state"] == "idle"; }));
    EXPECT_FALSE(State()["ended"]) << "frames wait to be read";
    EXPECT_EQ(Take(100).values.size(), 100u);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] {
        uint64_t first = 0;
        int64_t got = 0;
        int loss = 0;
        int32_t c[1];
        qbr_read(reader_, c, c, 1, 10, &first, &got, &loss);
        return State()["ended"] == true;
    }));
    EXPECT_TRUE(State()["fault"].is_null());
}

TEST(RemoteClient, RefusesWhatCannotWorkWithItsReason) {
    qbr_client* client = nullptr;
    EXPECT_EQ(qbr_connect("nats://127.0.0.1:4222", nullptr, "pw", nullptr, nullptr, nullptr, 1000,
                          &client),
              QBR_ERROR_SETTINGS);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(LastError().find("pw"), std::string::npos) << LastError();

    const std::string url = quelbrin_test::BrokerUrl("plain");
    ASSERT_EQ(qbr_connect(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 5000, &client),
              QBR_OK);
    qbr_reader* reader = nullptr;
    EXPECT_EQ(qbr_open_reader(client, "no.dots", 0, 2, nullptr, 0, &reader), QBR_ERROR_ARGUMENT);
    EXPECT_EQ(qbr_open_reader(client, "h", 16, 2, nullptr, 0, &reader), QBR_ERROR_ARGUMENT);
    EXPECT_EQ(qbr_open_reader(client, "h", 0, 3, nullptr, 0, &reader), QBR_ERROR_ARGUMENT);
    EXPECT_EQ(reader, nullptr);
    // A start nobody answers: no reader, and the reason.
    const std::string nobody = UniqueHost();
    EXPECT_EQ(qbr_open_reader(client, nobody.c_str(), 0, 2, "{\"op\":\"start\"}", 0, &reader),
              QBR_ERROR_NO_REPLY);
    EXPECT_EQ(reader, nullptr);
    EXPECT_NE(LastError().find("did not answer"), std::string::npos) << LastError();
    char* reply = nullptr;
    EXPECT_EQ(qbr_request(client, UniqueHost().c_str(), 0, "{\"op\":\"status\"}", 200, &reply),
              QBR_ERROR_NO_REPLY);
    EXPECT_EQ(reply, nullptr);
    qbr_close(client);
}

} // namespace
} // namespace quelbrin_net
