// quelbrin serve end to end: serve processes as hosts on a real broker, a consumer in the
// test that controls their modules and takes their samples.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "brokers.h"
#include "hosts.h"
#include "nats_client.h"
#include "nats_stream.h"
#include "sample_message.h"
#include "subjects.h"
#include "tool_runner.h"
#include "wait_for.h"

namespace quelbrin_net {
namespace {

using Json = nlohmann::json;
using quelbrin_test::BrokerFolder;
using quelbrin_test::BrokerUrl;
using quelbrin_test::WaitFor;
using tool_test::RunningTool;
using tool_test::StartTool;

// The ids 0 and 3 differ from the positions 0 and 1 that the modules take in a host's
// announcement, so a test that mixed up id and position would fail.
const char* TWO_COUNTERS = "id=0,ch0=counter;id=3,ch0=counter";

NatsSettings Url(const std::string& url) { return quelbrin_test::UrlOnly(url); }

// The announcements of every host answering discovery within `waitMs`, by host name.
std::map<std::string, Json> Hosts(NatsClient& client, int waitMs = 500) {
    // Keyed by host name, so two replies under one name leave only the later one. A host that did
    // not answer is simply absent, and indexing the map for it yields a null Json.
    std::map<std::string, Json> hosts;
    for (const std::string& reply : client.Gather(DISCOVER_SUBJECT, "", waitMs)) {
        // With exceptions switched off, a reply that is not JSON becomes a discarded value;
        // is_object() is then false and the reply is skipped instead of ending the test.
        Json a = Json::parse(reply, nullptr, false);
        if (a.is_object() && a.contains("host")) {
            hosts[a["host"].get<std::string>()] = a;
        }
    }
    return hosts;
}

// A serve process, waited for until it answers discovery.
std::unique_ptr<RunningTool> Serve(NatsClient& client, const std::string& url,
                                   const std::string& name, const char* sim,
                                   std::vector<std::string> extra = {}) {
    return quelbrin_test::StartHost(client, url, name, sim, extra);
}

// Sends one request to the module's control subject and waits up to 15 s. A missing reply is
// turned into an ordinary refusal with "ok" false, so callers can check "ok" and "error" without a
// separate case for silence. A reply that is not JSON throws from parse.
Json Control(NatsClient& client, const std::string& host, int module, const std::string& request) {
    auto reply = client.Request(ControlSubject(host, module), request.data(), request.size(),
                                15000);
    if (!reply) {
        return Json{{"ok", false}, {"error", "no reply"}};
    }
    return Json::parse(reply->Text());
}

// Every sample message of one module, checked as it comes: frame indices, losses, and the
// counter on both channels.
class Collector {
public:
    // Subscribes at once, so a collector must exist before its module starts if it is to see frame
    // 0: next_ begins at 0, and a first message at frame 512 would be recorded as the gap (0,
    // 512).
    Collector(NatsClient& client, const std::string& host, int module,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : delay_(delay) {
        sub_ = client.Subscribe(SamplesSubject(host, module), [this](const Message& m) {
            SampleMessage s;
            std::string error;
            // Held for the whole message, so the test thread sees the counters either before or
            // after it, never halfway through.
            std::lock_guard<std::mutex> lock(mutex_);
            // An undecodable message leaves next_ where it was, so its frames also show up as a
            // gap when the following message arrives.
            if (!DecodeSampleMessage(m.Data(), m.Size(), s, error)) {
                errors_.push_back(error);
                return;
            }
            // Any mismatch counts, backwards too: a block that arrives twice or out of order is
            // recorded here as well as a missing one.
            if (s.header.firstFrame != next_) {
                gaps_.push_back({next_, s.header.firstFrame});
            }
            // Losses the host reports are kept apart from gaps_, which are found from the indices
            // alone. Only the backlog count is summed; a loss of another cause still raises
            // lossMessages_.
            if (s.header.loss.Any()) {
                reported_ += s.header.loss.backlogFrames;
                lossMessages_++;
            }
            for (int c = 0; c < s.header.channels; ++c) {
                for (uint16_t v : s.samples[c]) {
                    // The cast makes the expected value wrap as the 16-bit counter does: after
                    // 65535, 65535 + 1 becomes 0 and is no break. A message that follows a gap is
                    // left out, because its first value cannot continue the previous one and the
                    // gap is on record already. The test against next_ works only because next_ is
                    // moved on after this loop.
                    if (havePrevious_[c] && v != static_cast<uint16_t>(previous_[c] + 1) &&
                        s.header.firstFrame == next_) {
                        ++counterBreaks_;
                    }
                    previous_[c] = v;
                    havePrevious_[c] = true;
                }
            }
            // Taken from the message itself, not added to the old next_, so one gap is recorded
            // once and checking resumes behind it.
            next_ = s.header.firstFrame + s.Frames();
            frames_ += s.Frames();
            ++messages_;
            // Sleeping inside the callback is what makes this consumer slow: with 50 ms it takes
            // at most 20 messages per second. The mutex stays locked meanwhile, so Frames() can
            // wait that long.
            if (delay_.count() > 0) {
                std::this_thread::sleep_for(delay_);
            }
        });
    }
    uint64_t Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    Subscription& Sub() { return *sub_; }

    // Guards the counters, gaps_ and errors_ below. Tests that read those fields directly lock it
    // themselves; Frames() locks it too, so it must not be called while the lock is held.
    std::mutex mutex_;
    std::chrono::milliseconds delay_;
    uint64_t next_ = 0, frames_ = 0, messages_ = 0, reported_ = 0, lossMessages_ = 0;
    uint64_t counterBreaks_ = 0;
    // The last value per channel, carried across messages so that the step from one message to the
    // next is checked too. The two slots allow for channels 0 and 1.
    uint16_t previous_[2] = {0, 0};
    // False until a channel has delivered its first value, which has nothing to be compared with.
    // The slot for channel 1 therefore also tells whether a second channel ever arrived.
    bool havePrevious_[2] = {false, false};
    std::vector<std::pair<uint64_t, uint64_t>> gaps_; // (expected, got)
    std::vector<std::string> errors_;
    // Declared last, so it is destroyed first, while the mutex and counters its callback uses
    // still exist.
    std::unique_ptr<Subscription> sub_;
};

TEST(Serve, TwoHostsServeTheirModulesGapless) {
    const std::string url = BrokerUrl("plain");
    NatsClient client(Url(url));
    auto a = Serve(client, url, "host-a", TWO_COUNTERS);
    auto b = Serve(client, url, "host-b", "id=1,ch0=counter");
    auto hosts = Hosts(client);
    ASSERT_EQ(hosts.count("host-a"), 1u);
    ASSERT_EQ(hosts.count("host-b"), 1u);
    EXPECT_EQ(hosts["host-a"]["modules"].size(), 2u);
    EXPECT_EQ(hosts["host-b"]["modules"][0]["id"], 1);

    // quelbrin list --nats lists both hosts and their modules.
    tool_test::RunResult list = tool_test::RunTool({"list", "--nats", url, "--json"}, "none");
    ASSERT_EQ(list.exitCode, 0) << list.err;
    Json listed = Json::parse(list.Text());
    // An exact count, so no other host may be on this broker at the time: one still served from
    // another test would make it three.
    ASSERT_EQ(listed["hosts"].size(), 2u) << list.out;

    Collector fromA(client, "host-a", 3);
    Collector fromB(client, "host-b", 1);
    // Returns once the broker has handled both subscriptions, so the recordings started next
    // cannot publish samples ahead of them.
    ASSERT_TRUE(client.Flush(5000));
    const uint64_t frames = 300000;
    const std::string start = R"({"op":"start","samples":300000})";
    Json ra = Control(client, "host-a", 3, start);
    Json rb = Control(client, "host-b", 1, start);
    ASSERT_TRUE(ra["ok"]) << ra.dump();
    ASSERT_TRUE(rb["ok"]) << rb.dump();
    // Equality over the summed frames: a single lost block keeps the sum below 300000 and the wait
    // runs into its 60 s limit.
    ASSERT_TRUE(WaitFor([&] { return fromA.Frames() == frames && fromB.Frames() == frames; },
                        60000))
        << fromA.Frames() << " " << fromB.Frames();
    for (Collector* c : {&fromA, &fromB}) {
        std::lock_guard<std::mutex> lock(c->mutex_);
        EXPECT_TRUE(c->gaps_.empty());
        EXPECT_TRUE(c->errors_.empty());
        EXPECT_EQ(c->lossMessages_, 0u);
        EXPECT_EQ(c->counterBreaks_, 0u);
    }
    // The status says the recording ended after its samples, all published.
    ASSERT_TRUE(WaitFor([&] {
        // "running" is false for a module that was never started, too, so the wait also asks for
        // "last_end", which tells of a finished recording.
        Json st = Control(client, "host-a", 3, R"({"op":"status"})");
        return st["ok"] == true && st["running"] == false && st.contains("last_end");
    }));
    Json st = Control(client, "host-a", 3, R"({"op":"status"})");
    EXPECT_EQ(st["published_frames"], frames);
    EXPECT_EQ(st["losses"]["backlog_frames"], 0);
    EXPECT_NE(st["last_end"].get<std::string>().find("300000 frames"), std::string::npos);

    ASSERT_TRUE(a->Interrupt());
    ASSERT_TRUE(b->Interrupt());
    tool_test::RunResult ea = a->Wait(), eb = b->Wait();
    EXPECT_EQ(ea.exitCode, 0) << ea.err;
    EXPECT_EQ(eb.exitCode, 0) << eb.err;
    EXPECT_NE(ea.err.find("module 3: ended (samples) after 300000 frames"), std::string::npos)
        << ea.err;
    // Hosts that have ended must stop answering discovery. Polled with a short 200 ms gather,
    // since each round waits for replies that should not come.
    EXPECT_TRUE(WaitFor([&] { return Hosts(client, 200).empty(); }));
}

TEST(Serve, ControlRequestsAndRefusals) {
    const std::string url = BrokerUrl("plain");
    NatsClient client(Url(url));
    auto host = Serve(client, url, "host-ctl", TWO_COUNTERS);
    // Sends a request that must succeed and returns its reply for further checks. The failure is
    // an EXPECT, so the test goes on and prints the request with the reply.
    auto ok = [&](const std::string& request) {
        Json r = Control(client, "host-ctl", 0, request);
        EXPECT_EQ(r["ok"], true) << request << " -> " << r.dump();
        return r;
    };
    EXPECT_EQ(ok(R"({"op":"status"})")["state"], "idle");
    ok(R"({"op":"clock","value":"0:10"})");
    ok(R"({"op":"threshold","value":"100:10"})");
    ok(R"({"op":"input-type","value":"0:1"})");
    // The value is sent as the text "0x5A" and comes back as a number, 90, so this also covers the
    // parsing of hexadecimal.
    EXPECT_EQ(ok(R"({"op":"dio-write","value":"0x5A"})")["output"], 0x5A);
    EXPECT_TRUE(ok(R"({"op":"dio-read"})").contains("input"));

    // Refused requests: each says why, and the module stays idle.
    const char* bad[][2] = {
        {"not json", "JSON object"},
        {R"({"op":"start","channels":"two"})", "whole number"},
        {R"({"op":"start","rate":"NaN"})", "must be a number"},
        {R"({"op":"start","count":2000000})", "count must be 1 to 1048576"},
        {R"({"op":"start","clock":"7:1"})", "clock type"},
        {R"({"op":"start","output":"x.csv"})", "unknown field 'output'"},
        {R"({"op":"start","samples":5000,"count":100})", "more than the module acquires"},
        {R"({"op":"dio-write","value":300})", "0 to 255"},
        {R"({"op":"start","lease":0.5})", "lease must be 0 (none) or 1 to 3600"},
        {R"({"op":"start","lease":"15"})", "lease must be"},
        {R"({"op":"start","lease":-3})", "lease must be"},
        {R"({"op":"renew"})", "needs the \"token\""},
        {R"({"op":"renew","token":"0123"})", "is not acquiring"},
    };
    // Each pair is a request and a piece of text its refusal must contain. Checking the text, not
    // only "ok", shows that the request was refused for the intended reason.
    for (const auto& b : bad) {
        Json r = Control(client, "host-ctl", 0, b[0]);
        EXPECT_EQ(r["ok"], false) << b[0];
        EXPECT_NE(r["error"].get<std::string>().find(b[1]), std::string::npos) << r.dump();
    }
    // Well-formed JSON of 8024 bytes: 22 before the padding, 8000 of padding and 2 after it. The
    // "larger than" text checked below shows that it is the size that was refused.
    std::string big = R"({"op":"status","pad":")" + std::string(8000, 'x') + "\"}";
    Json r = Control(client, "host-ctl", 0, big);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("larger than"), std::string::npos);
    EXPECT_EQ(ok(R"({"op":"status"})")["running"], false);

    // Started, it refuses a second start and new settings until stopped.
    ok(R"({"op":"start"})");
    // The error is read with value() and an empty default, so a reply that wrongly succeeds fails
    // the comparison below instead of throwing.
    Json again = Control(client, "host-ctl", 0, R"({"op":"start"})");
    EXPECT_NE(again.value("error", "").find("already acquiring"), std::string::npos);
    Json clock = Control(client, "host-ctl", 0, R"({"op":"clock","value":"0:10"})");
    EXPECT_NE(clock.value("error", "").find("stop it before"), std::string::npos);
    // Polled, because the state may reach "acquiring" only after the start has been answered.
    // Every poll goes through ok(), so a refused status fails the test as well.
    EXPECT_TRUE(WaitFor([&] { return ok(R"({"op":"status"})")["state"] == "acquiring"; }));
    Json stopped = ok(R"({"op":"stop"})");
    EXPECT_NE(stopped["end"].get<std::string>().find("ended"), std::string::npos);
    EXPECT_EQ(ok(R"({"op":"status"})")["running"], false);
    // and starts again
    ok(R"({"op":"start","samples":1000})");
    EXPECT_TRUE(WaitFor([&] { return ok(R"({"op":"status"})")["running"] == false; }));

    ASSERT_TRUE(host->Interrupt());
    EXPECT_EQ(host->Wait().exitCode, 0);
}

// A start's lease: only the starter's token renews it, so another client's requests (status,
// a renewal or stop with another token) leave it to lapse, and the host then stops the
// module and says why; renewed, it runs on; without a lease it runs until stopped.
TEST(Serve, LeaseLapsesUnlessItsStarterRenewsIt) {
    const std::string url = BrokerUrl("plain");
    NatsClient client(Url(url));
    auto host = Serve(client, url, "host-lease", TWO_COUNTERS);
    auto ask = [&](const Json& request) { return Control(client, "host-lease", 0, request.dump()); };
    // A reply without "running", such as the one Control makes up when nothing answers, counts as
    // not running.
    auto running = [&] { return ask({{"op", "status"}})["running"] == true; };

    Json started = ask({{"op", "start"}, {"lease", 1}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(started["lease_seconds"], 1.0);
    const std::string token = started["token"];
    EXPECT_EQ(token.size(), 32u);
    const Json status = ask({{"op", "status"}});
    EXPECT_EQ(status["lease"]["seconds"], 1.0) << status.dump();
    EXPECT_LE(status["lease"]["left_s"].get<double>(), 1.0);
    // While the lease runs, a second start is refused with a text that names the lease; further
    // down, a start without a lease gets a different one.
    Json again = ask({{"op", "start"}});
    EXPECT_NE(again.value("error", "").find("lease runs"), std::string::npos) << again.dump();
    // Keeps sending requests with a foreign token until the 1 s lease runs out. If any of them
    // renewed it, the module would keep running and the wait would reach its 20 s limit.
    EXPECT_TRUE(WaitFor([&] {
        Json renew = ask({{"op", "renew"}, {"token", "not-" + token}});
        EXPECT_EQ(renew["ok"], false);
        Json stop = ask({{"op", "stop"}, {"token", "not-" + token}});
        // The lease can lapse between two requests, so a stop may be answered with ok, but then
        // the module must no longer be running.
        if (stop["ok"] == true) {
            EXPECT_FALSE(running()) << "a stop with another token was taken while it ran";
        } else {
            EXPECT_NE(stop.value("error", "").find("lease is over"), std::string::npos)
                << stop.dump();
        }
        return !running();
    }, 20000));
    Json lapsed = ask({{"op", "status"}});
    // Tells the two endings apart: a lapse reads "lease expired", while a stop that was carried
    // out reads "stop request", as checked further down.
    EXPECT_EQ(lapsed["last_stop"], "lease expired") << lapsed.dump();
    EXPECT_NE(lapsed["last_end"].get<std::string>().find("lease expired"), std::string::npos);
    // Even the right token cannot revive a lease once it has lapsed; the refusal repeats why the
    // module stopped.
    Json late = ask({{"op", "renew"}, {"token", token}});
    EXPECT_NE(late.value("error", "").find("not acquiring (lease expired)"), std::string::npos)
        << late.dump();

    // Renewed by its token, a lease of 1 s keeps the module acquiring for several.
    started = ask({{"op", "start"}, {"lease", 1}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    // 3.5 s spans more than three leases of 1 s. Renewing about every 250 ms leaves room for a few
    // late rounds within each lease, and the steady clock keeps the span independent of changes to
    // the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    while (std::chrono::steady_clock::now() < until) {
        // Uses the token from this start's own reply; the one kept from the first start belongs to
        // the lease that lapsed.
        ASSERT_EQ(ask({{"op", "renew"}, {"token", started["token"]}})["ok"], true);
        ASSERT_TRUE(running());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    Json stopped = ask({{"op", "stop"}, {"token", started["token"]}});
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(ask({{"op", "status"}})["last_stop"], "stop request");

    // No lease: nobody renews it, and it runs on until a stop (with no token) ends it.
    started = ask({{"op", "start"}, {"lease", 0}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(started["lease_seconds"], 0.0);
    // Passes whether the status says null or leaves "lease" out, since indexing a missing key
    // yields null.
    EXPECT_TRUE(ask({{"op", "status"}})["lease"].is_null());
    again = ask({{"op", "start"}});
    EXPECT_NE(again.value("error", "").find("no lease"), std::string::npos) << again.dump();
    const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    // The same 3.5 s as above but without renewals, a time in which a 1 s lease would have lapsed
    // three times over.
    while (std::chrono::steady_clock::now() < later) {
        ASSERT_TRUE(running()) << "a module with no lease stopped by itself";
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(ask({{"op", "stop"}})["ok"], true);
    EXPECT_FALSE(running());

    ASSERT_TRUE(host->Interrupt());
    tool_test::RunResult ended = host->Wait();
    EXPECT_EQ(ended.exitCode, 0);
    EXPECT_NE(ended.err.find("module 0: lease expired (not renewed for 1 s)"), std::string::npos)
        << ended.err;
}

// A read-only host starts its modules itself, with its command line's settings, and serves
// their samples; no control request reaches them, and none changes anything.
TEST(Serve, ReadOnlyHostStartsItsModulesAndRefusesEveryControlRequest) {
    const std::string url = BrokerUrl("plain");
    NatsClient client(Url(url));
    // Subscribed and flushed before the host exists: a read-only host starts its modules by
    // itself, so there is no start request to wait for. Only this order lets the empty gaps_ below
    // cover the recording from frame 0.
    Collector samples(client, "host-ro", 3);
    ASSERT_TRUE(client.Flush(5000));
    auto host = Serve(client, url, "host-ro", TWO_COUNTERS, {"--read-only", "-c", "1"});
    Json announced = Hosts(client)["host-ro"];
    EXPECT_EQ(announced["read_only"], true);
    ASSERT_TRUE(WaitFor([&] {
        const Json a = Hosts(client, 200)["host-ro"];
        return a["modules"].size() == 2 && a["modules"][0]["running"] == true &&
               a["modules"][1]["running"] == true;
    })) << Hosts(client)["host-ro"].dump();
    ASSERT_TRUE(WaitFor([&] { return samples.Frames() > 10000; }, 20000));
    // Even "status" is refused, so from here on the test judges the modules by their samples and
    // the host's log.
    for (const char* request : {R"({"op":"stop"})", R"({"op":"start"})", R"({"op":"status"})",
                                R"({"op":"clock","value":"0:10"})",
                                R"({"op":"dio-write","value":1})"}) {
        Json r = Control(client, "host-ro", 3, request);
        EXPECT_EQ(r["ok"], false) << request;
        EXPECT_NE(r.value("error", "").find("serves read-only: it takes no control requests"),
                  std::string::npos)
            << r.dump();
    }
    // The refused stop stopped nothing: the samples go on, gapless, one channel as started.
    const uint64_t before = samples.Frames();
    ASSERT_TRUE(WaitFor([&] { return samples.Frames() > before + 10000; }, 20000));
    {
        // The lock ends with this block. Held on through the interrupt and the wait, it would keep
        // the callback from taking the last samples.
        std::lock_guard<std::mutex> lock(samples.mutex_);
        EXPECT_TRUE(samples.gaps_.empty());
        EXPECT_TRUE(samples.errors_.empty());
        EXPECT_EQ(samples.lossMessages_, 0u);
        EXPECT_EQ(samples.counterBreaks_, 0u);
        EXPECT_FALSE(samples.havePrevious_[1]) << "a second channel from a host started with -c 1";
    }
    ASSERT_TRUE(host->Interrupt());
    tool_test::RunResult end = host->Wait();
    EXPECT_EQ(end.exitCode, 0) << end.err;
    EXPECT_NE(end.err.find("module 3: ended (interrupted)"), std::string::npos) << end.err;
}

// Start settings are checked as acquire checks them, before the library opens: nothing
// connects, no module starts. Without --read-only a host starts nothing itself.
TEST(Serve, BadReadOnlySettingsAreRefusedBeforeAnyModuleStarts) {
    const std::string url = BrokerUrl("plain");
    NatsClient client(Url(url));
    // Each case needs at least two arguments, as args[1] labels its failures. Two of them turn on
    // arithmetic: 5000 samples exceed a count of 100, and 0.001 s at a rate of 100 is 0.1 of a
    // sample.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--read-only", "--clock", "9:10"}, "clock type must be 0 to 5"},
        {{"--read-only", "--threshold", "0"}, "level must be 1 to 65534"},
        {{"--read-only", "--input-type", "2:0"}, "input type"},
        {{"--read-only", "--channels", "3"}, "must be 1 to 2"},
        {{"--read-only", "--samples", "5000", "--count", "100"}, "more than the module acquires"},
        {{"--read-only", "--samples", "10", "--duration", "1"}, "excludes"},
        {{"--read-only", "--duration", "0.001", "--rate", "100"}, "less than one sample"},
        {{"--read-only", "--option", "4"}, "must be 0 to 3"},
        {{"--clock", "0:10", "--samples", "100"},
         "--samples, --clock: a host starts its modules itself only with --read-only"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"serve", "--nats", url, "--name", "host-bad"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Waits for the process to end, so a case whose settings were accepted would not pass
        // unnoticed: the checks want exit code 2, the stated reason and no line saying that a host
        // is served.
        tool_test::RunResult r = tool_test::RunTool(args, std::string(TWO_COUNTERS));
        EXPECT_EQ(r.exitCode, 2) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("quelbrin serve: host"), std::string::npos) << "it served: " << r.err;
    }
    EXPECT_EQ(Hosts(client).count("host-bad"), 0u);
}

// A module that stops by itself (here a capture the simulated kit replays once) is said in
// the log and the status when it happens, and a read-only host whose modules have all ended
// ends with acquire's verdict on them.
TEST(Serve, ReadOnlyHostEndsWhenItsModulesEndAndSaysWhy) {
    const std::string wav = tool_test::TestFile("replay-once.wav");
    // Makes the capture to be replayed: 200000 frames at 100000 per second, about two seconds
    // long. The same frame count is expected from the log, the samples and the status below.
    tool_test::RunResult made = tool_test::RunTool(
        {"acquire", "-n", "200000", "--rate", "100000", "-o", wav, "-q"},
        std::string("id=0,ch0=counter,ch1=counter"));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string url = BrokerUrl("plain");
    NatsClient client(Url(url));
    Json last;
    std::mutex mutex;
    // Keeps only the newest status, so after the host has ended `last` holds its final word.
    // `last` and the mutex are declared before the subscription and so outlive it.
    auto status = client.Subscribe(StatusSubject("host-once", 2), [&](const Message& m) {
        std::lock_guard<std::mutex> lock(mutex);
        last = Json::parse(m.Text(), nullptr, false);
    });
    Collector samples(client, "host-once", 2);
    ASSERT_TRUE(client.Flush(5000));
    const std::string sim = "id=2,rate=100000,ch0=file:" + wav + ":0:once,ch1=file:" + wav +
                            ":1:once";
    // Both subscriptions are in place by now, so the host can start, replay and end without being
    // waited for or sent a request.
    auto host = StartTool({"serve", "--nats", url, "--name", "host-once", "--read-only"}, sim);
    tool_test::RunResult end = host->Wait(60000);
    EXPECT_EQ(end.exitCode, 3) << end.err;
    EXPECT_NE(end.err.find("quelbrin serve: module 2: ended (module) after 200000 frames"),
              std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find("stopped acquiring by itself after 200000 samples"), std::string::npos)
        << end.err;
    EXPECT_EQ(samples.Frames(), 200000u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(last["running"], false) << last.dump();
    EXPECT_EQ(last["last_frames"], 200000) << last.dump();
    EXPECT_NE(last.value("last_end", "").find("ended (module)"), std::string::npos) << last.dump();
}

TEST(Serve, AHostNameServedAlreadyIsRefused) {
    const std::string url = BrokerUrl("plain");
    NatsClient client(Url(url));
    auto first = Serve(client, url, "host-twice", TWO_COUNTERS);
    // The second host offers module 5, which the first does not have, so a mix of the two would
    // show in the ids checked below.
    tool_test::RunResult second = tool_test::RunTool(
        {"serve", "--nats", url, "--name", "host-twice"}, std::string("id=5,ch0=counter"));
    EXPECT_EQ(second.exitCode, 2) << second.err;
    EXPECT_NE(second.err.find("served already"), std::string::npos) << second.err;
    // The first host is untouched: it still answers for its own modules alone.
    Json status = Control(client, "host-twice", 3, R"({"op":"status"})");
    EXPECT_EQ(status["ok"], true) << status.dump();
    std::vector<int> ids;
    const Json announced = Hosts(client)["host-twice"];
    for (const Json& m : announced["modules"]) {
        ids.push_back(m["id"].get<int>());
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 3}));
    ASSERT_TRUE(first->Interrupt());
    EXPECT_EQ(first->Wait().exitCode, 0);
}

TEST(Serve, BrokerWithAPasswordRefusesAnAnonymousHost) {
    const std::string url = BrokerUrl("auth");
    tool_test::RunResult anonymous =
        tool_test::RunTool({"serve", "--nats", url, "--name", "anon"}, std::string(TWO_COUNTERS));
    EXPECT_EQ(anonymous.exitCode, 7) << anonymous.err;
    EXPECT_NE(anonymous.err.find("cannot connect"), std::string::npos) << anonymous.err;

    const std::string withPassword = "nats://rig:s3cret-pass@" + url.substr(7);
    tool_test::RunResult wrong = tool_test::RunTool(
        {"serve", "--nats", "nats://rig:wrong-pass@" + url.substr(7), "--name", "wrong"},
        std::string(TWO_COUNTERS));
    EXPECT_EQ(wrong.exitCode, 7);
    EXPECT_EQ(wrong.err.find("wrong-pass"), std::string::npos) << wrong.err;

    // The test's own client signs in through the settings fields, while the host gets the same
    // login inside its URL.
    NatsSettings s = Url(url);
    s.user = "rig";
    s.password = "s3cret-pass";
    NatsClient client(s);
    auto host = Serve(client, withPassword, "host-auth", TWO_COUNTERS);
    ASSERT_TRUE(host->Interrupt());
    tool_test::RunResult end = host->Wait();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.err.find("s3cret-pass"), std::string::npos) << end.err;
    EXPECT_NE(end.err.find("rig:***@"), std::string::npos) << end.err;
}

TEST(Serve, SlowConsumerIsFlaggedAndOthersAreNot) {
    const std::string url = BrokerUrl("plain");
    NatsClient fast(Url(url));
    // A connection of its own, so that slow-consumer signals are counted apart from those of the
    // fast client.
    NatsClient slow(Url(url));
    auto host = Serve(fast, url, "host-slow", "id=0,rate=200000,ch0=counter");
    Collector quick(fast, "host-slow", 0);
    Collector lagging(slow, "host-slow", 0, std::chrono::milliseconds(50));
    // The client library keeps at most 8 messages for the slow one, then drops and says so.
    lagging.Sub().SetPendingLimits(8, 1 << 20);
    // The limit of 8 messages or 1048576 bytes has to be set before the start. 400000 frames at
    // 200000 per second last about two seconds, in which the lagging callback handles some 40
    // messages.
    ASSERT_TRUE(fast.Flush(5000) && slow.Flush(5000));
    const uint64_t frames = 400000;
    ASSERT_EQ(Control(fast, "host-slow", 0, R"({"op":"start","samples":400000})")["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return quick.Frames() == frames; }, 60000)) << quick.Frames();
    {
        std::lock_guard<std::mutex> lock(quick.mutex_);
        EXPECT_TRUE(quick.gaps_.empty());
        EXPECT_EQ(quick.counterBreaks_, 0u);
    }
    EXPECT_EQ(quick.Sub().Dropped(), 0);
    // Polled, since the signal may arrive later than the quick consumer's last frame.
    EXPECT_TRUE(WaitFor([&] { return slow.SlowConsumerSignals() > 0; }));
    EXPECT_GT(lagging.Sub().Dropped(), 0);
    EXPECT_EQ(fast.SlowConsumerSignals(), 0u);
    // serve's drain was not held up: nothing was lost on its side.
    ASSERT_TRUE(WaitFor([&] {
        return Control(fast, "host-slow", 0, R"({"op":"status"})")["running"] == false;
    }));
    Json st = Control(fast, "host-slow", 0, R"({"op":"status"})");
    EXPECT_EQ(st["losses"]["backlog_frames"], 0);
    EXPECT_EQ(st["published_frames"], frames);
    ASSERT_TRUE(host->Interrupt());
    EXPECT_EQ(host->Wait().exitCode, 0);
}

} // namespace
} // namespace quelbrin_net
