// quelbrin scope as a user starts it: it prints the page's address, serves until Ctrl-C
// and then ends cleanly; a module that is not there is named.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "tool_runner.h"

namespace tool_test {
namespace {

// Port 0 lets the system pick a free port, so the check stops at the colon before the number. With
// nullopt the tool runs the default simulated module, which is printed as "modules 0".
TEST(ScopeCommand, PrintsTheAddressAndEndsCleanlyOnCtrlC) {
    auto tool = StartTool({"scope", "--port", "0"}, std::nullopt);
    // The address has to be printed before the interrupt, and nothing here signals that it was, so
    // the test waits a fixed time.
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
    // Only module 0 is simulated, so of the list "0,3" the message has to single out 3. The short
    // --wait keeps the search for it brief.
    const auto r = RunTool({"scope", "--port", "0", "--id", "0,3", "--wait", "0.2"}, "id=0");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("module 3 is not present"), std::string::npos) << r.err;
}

TEST(ScopeCommand, APortInUseIsAnUnavailableOutputNotABadCommandLine) {
#ifdef _WIN32
    GTEST_SKIP() << "the port is taken with POSIX sockets";
#else
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0 from the initialiser, so bind picks a free port and getsockname below reads
    // back which one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const auto r = RunTool({"scope", "--port", port}, "id=0");
    // The socket is closed only after RunTool has returned, so the port stays taken for the tool's
    // whole run.
    close(taken);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1 port " + port), std::string::npos) << r.err;
#endif
}

} // namespace
} // namespace tool_test
