// The broker killed and started again while a host serves a module: serve and
// the consumer reconnect by themselves; without a stream the consumer can place every frame
// it missed, and with serve --durable the stream holds every frame.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "brokers.h"
#include "nats_client.h"
#include "nats_stream.h"
#include "sample_message.h"
#include "subjects.h"
#include "tool_runner.h"
#include "wait_for.h"

namespace quelbrin_net {
namespace {

using Json = nlohmann::json;
using quelbrin_test::Broker;
using quelbrin_test::BrokerUrl;
using quelbrin_test::WaitFor;

NatsSettings Url(const std::string& url) { return quelbrin_test::UrlOnly(url); }

Json Control(NatsClient& client, const std::string& host, const std::string& request) {
    auto reply = client.Request(ControlSubject(host, 0), request.data(), request.size(), 5000);
    return reply ? Json::parse(reply->Text()) : Json{{"ok", false}, {"error", "no reply"}};
}

std::unique_ptr<tool_test::RunningTool> Serve(NatsClient& client, const std::string& url,
                                              const std::string& name,
                                              std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--nats", url, "--name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    auto tool = tool_test::StartTool(args, std::string("id=0,ch0=counter"));
    EXPECT_TRUE(WaitFor(
        [&] { return Control(client, name, R"({"op":"status"})")["ok"] == true; }, 20000));
    return tool;
}

// The frame ranges a subscriber received, in order.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> blocks; // (first, frames)
    uint64_t Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return blocks.empty() ? 0 : blocks.back().first + blocks.back().second;
    }
};

// Every frame of a recording of `frames` frames from the host's stream, each once.
void ExpectStreamHoldsEveryFrame(NatsClient& client, const std::string& host, uint64_t frames) {
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, client.Handle(), nullptr), NATS_OK);
    const std::string stream = SampleStreamName(host);
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = stream.c_str();
    options.Ordered = true;
    natsSubscription* sub = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = NATS_ERR;
    // A cluster that lost a node elects new leaders first: its API answers after that.
    for (int attempt = 0; attempt < 10 && s != NATS_OK; ++attempt) {
        s = js_SubscribeSync(&sub, js, AllSamplesSubject(host).c_str(), nullptr, &options,
                             &jerr);
    }
    ASSERT_EQ(s, NATS_OK) << NatsStatusText(s, {}) << " " << jerr;
    // Blocks sent again after the broker came back are stored after newer ones, so the
    // stream holds every frame once, in the order it received them.
    std::vector<std::pair<uint64_t, uint64_t>> blocks; // (first frame, frames)
    uint64_t total = 0;
    while (total < frames) {
        natsMsg* msg = nullptr;
        ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 10000), NATS_OK) << "after " << total;
        SampleMessage s;
        std::string error;
        const bool decoded = DecodeSampleMessage(
            reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
            static_cast<std::size_t>(natsMsg_GetDataLength(msg)), s, error);
        natsMsg_Destroy(msg);
        ASSERT_TRUE(decoded) << error;
        EXPECT_FALSE(s.header.loss.Any()) << "at frame " << s.header.firstFrame;
        blocks.emplace_back(s.header.firstFrame, s.Frames());
        total += s.Frames();
    }
    std::sort(blocks.begin(), blocks.end());
    uint64_t next = 0;
    for (const auto& [first, n] : blocks) {
        ASSERT_EQ(first, next) << "a gap or a block stored twice";
        next += n;
    }
    EXPECT_EQ(next, frames);
    natsSubscription_Destroy(sub);
    jsCtx_Destroy(js);
}

TEST(BrokerRestart, HostAndConsumerReconnectAndMissedFramesHaveTheirPlace) {
    const std::string url = BrokerUrl("restart");
    NatsClient client(Url(url));
    auto host = Serve(client, url, "host-restart");
    Received got;
    auto sub = client.Subscribe(SamplesSubject("host-restart", 0), [&](const Message& m) {
        SampleMessage s;
        std::string error;
        if (DecodeSampleMessage(m.Data(), m.Size(), s, error)) {
            std::lock_guard<std::mutex> lock(got.mutex);
            got.blocks.emplace_back(s.header.firstFrame, s.Frames());
        }
    });
    ASSERT_TRUE(client.Flush(5000));
    ASSERT_EQ(Control(client, "host-restart", R"({"op":"start"})")["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return got.Last() > 100000; }, 30000));

    Broker("kill", "restart");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t before = got.Last();
    Broker("restart", "restart");
    // Both reconnect by themselves, and the frames go on from where they were.
    ASSERT_TRUE(WaitFor([&] { return got.Last() > before + 200000; }, 30000));
    EXPECT_GE(client.Reconnects(), 1u);
    Json stopped = Control(client, "host-restart", R"({"op":"stop"})");
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();

    // Frame indices only grow: whatever did not arrive lies in a gap between two blocks
    // that arrived, at its own place.
    std::lock_guard<std::mutex> lock(got.mutex);
    uint64_t next = 0, missed = 0, frames = 0;
    for (const auto& [first, n] : got.blocks) {
        ASSERT_GE(first, next) << "a block arrived twice or out of order";
        missed += first - next;
        frames += n;
        next = first + n;
    }
    EXPECT_EQ(frames + missed, next);
    ASSERT_TRUE(host->Interrupt());
    EXPECT_EQ(host->Wait().exitCode, 0);
}

TEST(BrokerRestart, DurableStreamKeepsEveryFrame) {
    const std::string url = BrokerUrl("restart-js");
    NatsClient client(Url(url));
    auto host = Serve(client, url, "host-durable", {"--durable", "--durable-bytes", "67108864"});
    const uint64_t frames = 500000; // five seconds at 100,000 frames per second
    ASSERT_EQ(Control(client, "host-durable",
                      R"({"op":"start","samples":500000})")["ok"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Broker("kill", "restart-js");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Broker("restart", "restart-js");
    ASSERT_TRUE(WaitFor(
        [&] {
            Json st = Control(client, "host-durable", R"({"op":"status"})");
            return st["ok"] == true && st["running"] == false;
        },
        60000));
    Json st = Control(client, "host-durable", R"({"op":"status"})");
    EXPECT_EQ(st["published_frames"], frames) << st.dump();
    EXPECT_EQ(st["losses"]["backlog_frames"], 0);

    ExpectStreamHoldsEveryFrame(client, "host-durable", frames);
    ASSERT_TRUE(host->Interrupt());
    EXPECT_EQ(host->Wait().exitCode, 0);
}

// A three-node cluster keeps the stream on every node: the node serve is connected to,
// killed mid-recording, takes nothing with it.
TEST(BrokerRestart, ClusterWithThreeReplicasLosesNoFrameToANodesDeath) {
    const std::string urls = BrokerUrl("restart-cluster");
    const std::string first = urls.substr(0, urls.find(','));
    NatsClient client(Url(urls));
    // serve knows only the first node and finds the others through it.
    auto host = Serve(client, first, "host-cluster",
                      {"--durable", "--durable-replicas", "3", "--durable-bytes", "67108864"});
    const uint64_t frames = 500000;
    ASSERT_EQ(Control(client, "host-cluster", R"({"op":"start","samples":500000})")["ok"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Broker("kill", "restart-cluster", "1");
    ASSERT_TRUE(WaitFor(
        [&] {
            Json st = Control(client, "host-cluster", R"({"op":"status"})");
            return st["ok"] == true && st["running"] == false;
        },
        90000));
    Json st = Control(client, "host-cluster", R"({"op":"status"})");
    EXPECT_EQ(st["published_frames"], frames) << st.dump();
    EXPECT_EQ(st["losses"]["backlog_frames"], 0);
    ExpectStreamHoldsEveryFrame(client, "host-cluster", frames);
    ASSERT_TRUE(host->Interrupt());
    EXPECT_EQ(host->Wait().exitCode, 0);
    Broker("restart", "restart-cluster", "1");
}

} // namespace
} // namespace quelbrin_net
