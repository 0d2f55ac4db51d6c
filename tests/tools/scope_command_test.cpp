// quelbrin scope as a user starts it: it prints the page's address, serves until Ctrl-C
// and then ends cleanly; a module that is not there is named.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tool_runner.h"

namespace tool_test {
namespace {

TEST(ScopeCommand, PrintsTheAddressAndEndsCleanlyOnCtrlC) {
    auto tool = StartTool({"scope", "--port", "0"}, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    if (!tool->Interrupt()) {
        GTEST_SKIP() << "Ctrl-Break cannot be sent between programs without a console window "
                        "(Wine under CTest)";
    }
    const auto r = tool->Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string out = r.Text();
    EXPECT_NE(out.find("quelbrin scope: modules 0 at http://127.0.0.1:"), std::string::npos) << out;
    EXPECT_EQ(out.find("token"), std::string::npos) << "a token on loopback: " << out;
    EXPECT_NE(out.find("quelbrin scope: ended"), std::string::npos) << out;
}

TEST(ScopeCommand, AMissingModuleIsNamed) {
    const auto r = RunTool({"scope", "--port", "0", "--id", "0,3", "--wait", "0.2"}, "id=0");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("module 3 is not present"), std::string::npos) << r.err;
}

} // namespace
} // namespace tool_test
