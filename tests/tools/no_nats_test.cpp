// Builds without the NATS client (the Windows ones) refuse serve and list --nats as a usage
// error, before any module or network is touched, and say why.
#include <gtest/gtest.h>

#include "tool_runner.h"

namespace tool_test {
namespace {

TEST(NoNats, NatsCommandsAreRefusedClearly) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"serve", "--nats", "nats://127.0.0.1:4222"},
          std::vector<std::string>{"list", "--nats", "nats://127.0.0.1:4222"}}) {
        const auto r = RunTool(args, "id=0");
        EXPECT_EQ(r.exitCode, 2) << args[0];
        EXPECT_NE(r.err.find("has no NATS"), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace tool_test
