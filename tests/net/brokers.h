// The brokers the CTest fixtures started (nats_broker.py), by kind.
#ifndef QUELBRIN_TESTS_NET_BROKERS_H
#define QUELBRIN_TESTS_NET_BROKERS_H

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "nats_settings.h"

namespace quelbrin_test {

// The folder of the fixture's broker of this kind.
inline std::string BrokerFolder(const std::string& kind) {
    const char* root = std::getenv("QUELBRIN_TEST_BROKERS");
    return root ? std::string(root) + "/" + kind : std::string();
}

// Its URL; fails the test when the fixture did not start it (run through ctest).
inline std::string BrokerUrl(const std::string& kind) {
    std::string folder = BrokerFolder(kind);
    std::string url;
    if (folder.empty()) {
        ADD_FAILURE() << "QUELBRIN_TEST_BROKERS is not set: run this suite through ctest, whose "
                         "fixtures start the brokers";
        return url;
    }
    std::ifstream in(folder + "/url");
    std::getline(in, url);
    EXPECT_FALSE(url.empty()) << "the " << kind << " broker fixture did not start; see "
                              << folder << "/n1.log";
    return url;
}

// Settings that name only a broker's URL.
inline quelbrin_net::NatsSettings UrlOnly(const std::string& url) {
    quelbrin_net::NatsSettings s;
    s.url = url;
    return s;
}

// nats_broker.py COMMAND (kill, restart) on the fixture's broker of this kind; `node` one
// node of a cluster.
inline void Broker(const char* command, const std::string& kind, const std::string& node = "") {
    const char* script = std::getenv("QUELBRIN_TEST_BROKER_SCRIPT");
    ASSERT_NE(script, nullptr);
    std::string line = std::string("/usr/bin/python3 ") + script + " " + command + " " +
                       BrokerFolder(kind) + " " + node;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

} // namespace quelbrin_test

#endif
