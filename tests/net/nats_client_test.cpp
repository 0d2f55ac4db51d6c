// The client against real brokers: messages and requests, the clock measured over the
// network, each way of signing in (and anonymous clients refused), TLS with a CA, and a
// three-node JetStream cluster.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "brokers.h"
#include "clock_estimate.h"
#include "nats_client.h"
#include "sample_message.h"
#include "subjects.h"
#include "wait_for.h"

namespace quelbrin_net {
namespace {

using quelbrin_test::BrokerFolder;
using quelbrin_test::BrokerUrl;
using quelbrin_test::WaitFor;

NatsSettings Url(const std::string& url) { return quelbrin_test::UrlOnly(url); }

// What connecting fails with; "" when it connects.
std::string ConnectFailure(const NatsSettings& settings) {
    try {
        NatsClient client(settings, ClientOptions{"quelbrin-test", 2000});
        return "";
    } catch (const NatsError& e) {
        return e.what();
    }
}

TEST(NatsClient, SampleMessagesAndRequestsCrossTheBroker) {
    NatsClient publisher(Url(BrokerUrl("plain")));
    NatsClient consumer(Url(BrokerUrl("plain")));
    std::mutex mutex;
    std::vector<SampleMessage> received;
    auto sub = consumer.Subscribe(SamplesSubject("hostA", 3), [&](const Message& m) {
        SampleMessage decoded;
        std::string error;
        ASSERT_TRUE(DecodeSampleMessage(m.Data(), m.Size(), decoded, error)) << error;
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(std::move(decoded));
    });
    ASSERT_TRUE(consumer.Flush(5000));

    SampleHeader h;
    h.host = "hostA";
    h.module = 3;
    std::vector<uint16_t> c0 = {1, 2, 3}, c1 = {65535, 0, 7};
    for (uint64_t block = 0; block < 3; ++block) {
        h.firstFrame = block * 3;
        std::vector<uint8_t> bytes = EncodeSampleMessage(h, c0.data(), c1.data(), 3);
        publisher.Publish(SamplesSubject("hostA", 3), bytes.data(), bytes.size());
    }
    ASSERT_TRUE(publisher.Flush(5000));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    for (uint64_t block = 0; block < 3; ++block) {
        EXPECT_EQ(received[block].header.firstFrame, block * 3); // in order
        EXPECT_EQ(received[block].samples[1], c1);
    }
    EXPECT_EQ(sub->Dropped(), 0);

    // A request with a responder gets its reply; without one, nullopt at once.
    auto echo = publisher.Subscribe("quelbrin.test.echo", [&](const Message& m) {
        publisher.Reply(m, "echo " + m.Text());
    });
    ASSERT_TRUE(publisher.Flush(5000));
    auto reply = consumer.Request("quelbrin.test.echo", "hi", 2, 5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Text(), "echo hi");
    EXPECT_FALSE(consumer.Request("quelbrin.test.nobody", "hi", 2, 5000));
}

TEST(NatsClient, MeasuresAHostsClockOverTheBroker) {
    NatsClient host(Url(BrokerUrl("plain")));
    NatsClient consumer(Url(BrokerUrl("plain")));
    const int64_t ahead = 7 * 1000000000LL + 250000; // the host's clock 7.00025 s ahead
    ClockResponder responder(host, "clockhost", [ahead] { return UtcNowNs() + ahead; });
    ASSERT_TRUE(host.Flush(5000));
    auto estimate = MeasureClock(consumer, "clockhost", 16, 4, 5000);
    ASSERT_TRUE(estimate);
    EXPECT_TRUE(estimate->consistent);
    EXPECT_LE(estimate->offsetNs - estimate->uncertaintyNs, ahead);
    EXPECT_GE(estimate->offsetNs + estimate->uncertaintyNs, ahead);
    // On loopback the round trip is far below a tenth of a second, even under sanitizers.
    EXPECT_LT(estimate->uncertaintyNs, 50000000);
    EXPECT_EQ(estimate->kept.size(), 4u);
    EXPECT_NE(estimate->kept[0].remoteMonotonicNs, 0);
    // A host nobody serves has no clock to measure.
    EXPECT_FALSE(MeasureClock(consumer, "nohost", 3, 4, 1000));
}

TEST(NatsClient, BrokerWithAPasswordRefusesOthersAndNoSecretIsShown) {
    const std::string url = BrokerUrl("auth");
    NatsSettings anonymous = Url(url);
    std::string refused = ConnectFailure(anonymous);
    EXPECT_NE(refused.find("cannot connect"), std::string::npos) << refused;
    EXPECT_NE(refused.find(url), std::string::npos) << refused;

    NatsSettings wrong = Url(url);
    wrong.user = "rig";
    wrong.password = "not-the-password";
    refused = ConnectFailure(wrong);
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(refused.find("not-the-password"), std::string::npos) << refused;

    NatsSettings right = Url(url);
    right.user = "rig";
    right.password = "s3cret-pass";
    EXPECT_EQ(ConnectFailure(right), "");

    // The same credentials in the URL work too, and the URL is shown masked.
    std::string inUrl = "nats://rig:s3cret-pass@" + url.substr(std::string("nats://").size());
    NatsClient client(Url(inUrl));
    EXPECT_EQ(client.Url().find("s3cret-pass"), std::string::npos) << client.Url();
    EXPECT_NE(client.Url().find("rig:***@"), std::string::npos) << client.Url();
    std::string badInUrl = "nats://rig:wrong-in-url@" + url.substr(std::string("nats://").size());
    refused = ConnectFailure(Url(badInUrl));
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(refused.find("wrong-in-url"), std::string::npos) << refused;
}

TEST(NatsClient, TokenBrokerAndCredentialsFile) {
    const std::string url = BrokerUrl("token");
    EXPECT_FALSE(ConnectFailure(Url(url)).empty());
    NatsSettings wrong = Url(url);
    wrong.token = "wrong-token";
    std::string refused = ConnectFailure(wrong);
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(refused.find("wrong-token"), std::string::npos) << refused;
    NatsSettings right = Url(url);
    right.token = "s3cret-token";
    EXPECT_EQ(ConnectFailure(right), "");

    NatsSettings creds = Url(url);
    creds.credentials = BrokerFolder("token") + "/no-such.creds";
    refused = ConnectFailure(creds);
    EXPECT_NE(refused.find("no-such.creds"), std::string::npos) << refused;
}

// An operator's user signs in with its credentials file every time, though the client library
// leaves out its signature over one nonce in 256 (the broker refuses that connection): the
// chance that 1000 connections meet none is 2%.
TEST(NatsClient, CredentialsFileSignsInEveryTime) {
    NatsSettings user = Url(BrokerUrl("creds"));
    user.credentials = BrokerFolder("creds") + "/user.creds";
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(ConnectFailure(user), "") << "connection " << i;
    }
    NatsSettings wrong = user;
    wrong.credentials = BrokerFolder("creds") + "/wrong.creds";
    std::string refused = ConnectFailure(wrong);
    EXPECT_NE(refused.find("Authorization Violation"), std::string::npos) << refused;
}

TEST(NatsClient, TlsNeedsTheBrokersCa) {
    const std::string url = BrokerUrl("tls");
    NatsSettings trusted = Url(url);
    trusted.ca = BrokerFolder("tls") + "/ca.pem";
    EXPECT_EQ(ConnectFailure(trusted), "");
    // Without the CA the broker's certificate is not trusted.
    EXPECT_FALSE(ConnectFailure(Url(url)).empty());
    NatsSettings missing = Url(url);
    missing.ca = BrokerFolder("tls") + "/missing-ca.pem";
    std::string refused = ConnectFailure(missing);
    EXPECT_NE(refused.find("missing-ca.pem"), std::string::npos) << refused;
}

TEST(NatsClient, ThreeNodeClusterKeepsAStreamOnEveryNode) {
    NatsClient client(Url(BrokerUrl("cluster")));
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, client.Handle(), nullptr), NATS_OK);
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = "CLUSTERCHECK";
    const char* subjects[] = {"quelbrin.clustercheck.*.samples"};
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Replicas = 3;
    config.Storage = js_FileStorage;
    jsStreamInfo* info = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = NATS_ERR;
    // The cluster's leader may still be elected when the first test runs.
    for (int attempt = 0; attempt < 50 && s != NATS_OK; ++attempt) {
        s = js_AddStream(&info, js, &config, nullptr, &jerr);
        if (s != NATS_OK) {
            natsConnection_FlushTimeout(client.Handle(), 200);
        }
    }
    ASSERT_EQ(s, NATS_OK) << NatsStatusText(s, {}) << " jerr " << jerr;
    ASSERT_NE(info->Cluster, nullptr);
    EXPECT_EQ(info->Cluster->ReplicasLen + 1, 3); // the leader and two replicas
    jsStreamInfo_Destroy(info);
    jsPubAck* ack = nullptr;
    ASSERT_EQ(js_Publish(&ack, js, "quelbrin.clustercheck.0.samples", "x", 1, nullptr, &jerr),
              NATS_OK);
    EXPECT_EQ(ack->Sequence, 1u);
    jsPubAck_Destroy(ack);
    EXPECT_EQ(js_DeleteStream(js, "CLUSTERCHECK", nullptr, &jerr), NATS_OK);
    jsCtx_Destroy(js);
}

} // namespace
} // namespace quelbrin_net
