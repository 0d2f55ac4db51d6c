// The serve processes the network tests start as hosts, and whether a host answers.
#ifndef QUELBRIN_TESTS_NET_HOSTS_H
#define QUELBRIN_TESTS_NET_HOSTS_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nats_client.h"
#include "subjects.h"
#include "tool_runner.h"
#include "wait_for.h"

namespace quelbrin_test {

// Whether host `host` answers discovery on the broker `client` reaches.
inline bool Answers(quelbrin_net::NatsClient& client, const std::string& host) {
    for (const std::string& reply : client.Gather(quelbrin_net::DISCOVER_SUBJECT, "", 200)) {
        const nlohmann::json a = nlohmann::json::parse(reply, nullptr, false);
        if (a.is_object() && a.value("host", "") == host) {
            return true;
        }
    }
    return false;
}

// `quelbrin serve --nats URL --name NAME EXTRA...` on the simulated kit's `sim`, waited for
// until it answers discovery through `client`.
inline std::unique_ptr<tool_test::RunningTool> StartHost(quelbrin_net::NatsClient& client,
                                                         const std::string& url,
                                                         const std::string& name,
                                                         const std::string& sim,
                                                         const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"serve", "--nats", url, "--name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    auto tool = tool_test::StartTool(args, sim);
    EXPECT_TRUE(WaitFor([&] { return Answers(client, name); }, 20000))
        << "host " << name << " never answered";
    return tool;
}

} // namespace quelbrin_test

#endif
