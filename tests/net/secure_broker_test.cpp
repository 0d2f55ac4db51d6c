// Brokers that let in only clients with a token, a credentials file (an operator's signed
// user) or the CA of their TLS certificate, with serve and acquire --nats as the user runs
// them: given the secret by option or by environment they record a counter without a gap;
// without it, or with a wrong one, they are refused with exit 7; no secret shows in what
// they print or write.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brokers.h"
#include "captures.h"
#include "hosts.h"
#include "nats_client.h"
#include "subjects.h"
#include "tool_runner.h"
#include "wait_for.h"

namespace quelbrin_net {
namespace {

using quelbrin_test::Answers;
using quelbrin_test::BrokerFolder;
using quelbrin_test::BrokerUrl;
using quelbrin_test::WaitFor;
using tool_test::Has;
using tool_test::RunResult;
using tool_test::RunTool;

constexpr int EXIT_NETWORK = 7;
const char* COUNTERS = "id=0,ch0=counter,ch1=counter;id=3,ch0=counter,ch1=counter";

// The seed a credentials file signs in with: its secret.
std::string SeedOf(const std::string& creds) {
    std::ifstream in(creds);
    for (std::string line; std::getline(in, line);) {
        if (line == "-----BEGIN USER NKEY SEED-----" && std::getline(in, line)) {
            return line;
        }
    }
    ADD_FAILURE() << creds << " holds no seed";
    return "never-shown";
}

// One broker kind: the settings that get in, a wrong one, and the texts never to be shown.
struct Case {
    std::string broker;
    NatsSettings right, wrong;
    std::vector<std::string> secrets;
};

Case CaseOf(const std::string& kind) {
    const std::string folder = BrokerFolder("secure-" + kind);
    Case c{"secure-" + kind, {}, {}, {}};
    if (kind == "token") {
        c.right.token = "s3cret-token";
        c.wrong.token = "wrong-token";
        c.secrets = {"s3cret-token", "wrong-token"};
    } else if (kind == "creds") {
        c.right.credentials = folder + "/user.creds";
        // The user's own JWT beside another key's seed: the broker's nonce is signed wrongly.
        c.wrong.credentials = folder + "/wrong.creds";
        c.secrets = {SeedOf(c.right.credentials), SeedOf(c.wrong.credentials)};
    } else {
        c.right.ca = folder + "/ca.pem";
        c.wrong.ca = folder + "/other-ca.pem";  // a CA that did not sign the broker's certificate
    }
    return c;
}

// `args` with the options that carry `s`'s secrets.
std::vector<std::string> WithSecret(std::vector<std::string> args, const NatsSettings& s) {
    if (!s.token.empty()) {
        args.insert(args.end(), {"--nats-token", s.token});
    }
    if (!s.credentials.empty()) {
        args.insert(args.end(), {"--nats-creds", s.credentials});
    }
    if (!s.ca.empty()) {
        args.insert(args.end(), {"--nats-ca", s.ca});
    }
    return args;
}

// The QUELBRIN_NATS_* variables of `s` (and of `url` when given) while it lives; the tools the
// test starts inherit them.
class Environment {
public:
    Environment(const NatsSettings& s, const std::string& url = "") {
        Set("QUELBRIN_NATS_URL", url);
        Set("QUELBRIN_NATS_TOKEN", s.token);
        Set("QUELBRIN_NATS_CREDS", s.credentials);
        Set("QUELBRIN_NATS_CA", s.ca);
    }
    ~Environment() {
        for (const char* name : set_) {
            unsetenv(name);
        }
    }

private:
    void Set(const char* name, const std::string& value) {
        if (!value.empty()) {
            setenv(name, value.c_str(), 1);
            set_.push_back(name);
        }
    }
    std::vector<const char*> set_;
};

class SecureBroker : public ::testing::TestWithParam<const char*> {};

TEST_P(SecureBroker, OnlyTheRightSecretGetsInAndNoSecretShows) {
    const Case c = CaseOf(GetParam());
    const std::string url = BrokerUrl(c.broker);
    ASSERT_FALSE(url.empty());
    const std::string host = std::string("secure-") + GetParam();
    std::vector<std::string> shown;  // everything the tools printed or wrote

    // Neither a host nor a recorder gets in without the secret or with a wrong one.
    const std::string refusedOut = tool_test::TestFile("refused.csv");
    for (const NatsSettings& s : {NatsSettings{}, c.wrong}) {
        // A host let in would serve until stopped: its wait is short.
        RunResult serve =
            tool_test::StartTool(WithSecret({"serve", "--nats", url, "--name", host}, s),
                                 std::string(COUNTERS))
                ->Wait(30000);
        EXPECT_EQ(serve.exitCode, EXIT_NETWORK) << serve.err;
        EXPECT_TRUE(Has(serve.err, "cannot connect")) << serve.err;
        RunResult acquire = RunTool(
            WithSecret(
                {"acquire", "--nats", url, "--id", host + ":0", "-n", "1000", "-o", refusedOut}, s),
            std::string("none"));
        EXPECT_EQ(acquire.exitCode, EXIT_NETWORK) << acquire.err;
        EXPECT_TRUE(Has(acquire.err, "cannot connect")) << acquire.err;
        EXPECT_FALSE(tool_test::FileExists(refusedOut));
        shown.insert(shown.end(), {serve.out, serve.err, acquire.out, acquire.err});
    }

    // The host takes its broker and secret from the environment alone.
    std::unique_ptr<tool_test::RunningTool> served;
    {
        Environment env(c.right, url);
        served = tool_test::StartTool({"serve", "--name", host}, std::string(COUNTERS));
    }
    NatsSettings watcher = c.right;
    watcher.url = url;
    NatsClient client(watcher);
    ASSERT_TRUE(WaitFor([&] { return Answers(client, host); }, 20000)) << host << " never answered";

    // A recorder given the secret by option, and one given it by environment.
    const uint64_t frames = 20000;
    const std::string csv = tool_test::TestFile("by-option.csv");
    RunResult byOption = RunTool(WithSecret({"acquire", "--nats", url, "--id", host + ":0", "-n",
                                             std::to_string(frames), "-o", csv},
                                            c.right),
                                 std::string("none"));
    ASSERT_EQ(byOption.exitCode, 0) << byOption.err;
    tool_test::Capture fromCsv;
    ASSERT_TRUE(tool_test::ParseCsv(tool_test::ReadFile(csv), fromCsv));
    EXPECT_TRUE(tool_test::HoldsCounter(fromCsv, frames));

    const std::string raw = tool_test::TestFile("by-environment.raw");
    RunResult byEnvironment;
    {
        Environment env(c.right);
        byEnvironment = RunTool({"acquire", "--nats", url, "--id", host + ":3", "-n",
                                 std::to_string(frames), "-o", raw},
                                std::string("none"));
    }
    ASSERT_EQ(byEnvironment.exitCode, 0) << byEnvironment.err;
    tool_test::Capture fromRaw;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(raw), 2, fromRaw));
    EXPECT_TRUE(tool_test::HoldsCounter(fromRaw, frames));

    ASSERT_TRUE(served->Interrupt());
    RunResult end = served->Wait();
    EXPECT_EQ(end.exitCode, 0) << end.err;
    const std::string csvMeta = tool_test::ReadFile(csv + ".json");
    EXPECT_TRUE(Has(csvMeta, "\"broker\"")) << csvMeta;
    shown.insert(shown.end(), {byOption.out, byOption.err, byEnvironment.out, byEnvironment.err,
                               end.out, end.err, tool_test::ReadFile(csv), csvMeta,
                               tool_test::ReadFile(raw), tool_test::ReadFile(raw + ".json")});
    for (const std::string& secret : c.secrets) {
        for (const std::string& text : shown) {
            EXPECT_FALSE(Has(text, secret)) << "'" << secret << "' shows in:\n" << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SecureBroker, ::testing::Values("token", "creds", "tls"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quelbrin_net
