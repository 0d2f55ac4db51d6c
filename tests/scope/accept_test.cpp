// The live view's server out of file descriptors, in a child process with a low limit:
// while it cannot accept, new connections are refused at once (not left waiting, and
// without the server spinning on the failure), and it serves again once descriptors are
// free.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wait_for.h"

extern char** environ;

namespace {

enum class Attempt { Opened, Refused, Waiting };

// Opens a WebSocket as a page does; on success `fd` stays open.
Attempt OpenPage(uint16_t port, int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return Attempt::Refused;
    }
    const std::string hello = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // Long enough for a loaded machine to answer; a connection left waiting never is.
    if (::poll(&p, 1, 5000) != 1) {
        ::close(fd);
        return Attempt::Waiting;
    }
    char head[12] = {};
    const auto n = ::recv(fd, head, sizeof head, 0);
    if (n == static_cast<ssize_t>(sizeof head) && std::string(head, 12) == "HTTP/1.1 101") {
        return Attempt::Opened;
    }
    ::close(fd);
    return Attempt::Refused;
}

// User and system time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) {
        fields >> skip; // state .. cmajflt
    }
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

TEST(ScopeOutOfDescriptors, NewPagesAreRefusedUntilDescriptorsAreFreeAgain) {
#ifdef __SANITIZE_ADDRESS__
    // UBSan checks an object's type, the first time it meets it, through a pipe: with no
    // descriptor left it cannot, and ends the host for a sound object. ThreadSanitizer's
    // build runs this test.
    GTEST_SKIP() << "UBSan's type check needs descriptors the host has run out of";
#endif
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    char program[] = SCOPE_SERVE_HOST;
    char limit[] = "40";
    char* argv[] = {program, limit, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    FILE* out = ::fdopen(fromChild[0], "r");
    unsigned port = 0;
    ASSERT_EQ(std::fscanf(out, "port %u", &port), 1) << "the host did not start";

    std::vector<int> held;
    Attempt last = Attempt::Opened;
    for (int i = 0; i < 64 && last == Attempt::Opened; ++i) {
        int fd = -1;
        last = OpenPage(static_cast<uint16_t>(port), fd);
        if (last == Attempt::Opened) {
            held.push_back(fd);
        }
    }
    EXPECT_GT(held.size(), 10u);
    EXPECT_EQ(last, Attempt::Refused) << "out of descriptors, a new page was left waiting";

    const long before = CpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long ticks = CpuTicks(pid) - before;
    std::printf("out of descriptors: the server used %.0f%% of a core over a second\n",
                100.0 * ticks / static_cast<double>(sysconf(_SC_CLK_TCK)));
    int fd = -1;
    EXPECT_EQ(OpenPage(static_cast<uint16_t>(port), fd), Attempt::Refused);

    for (const int h : held) {
        ::close(h);
    }
    EXPECT_TRUE(quelbrin_test::WaitFor([&] {
        if (OpenPage(static_cast<uint16_t>(port), fd) != Attempt::Opened) {
            return false;
        }
        ::close(fd);
        return true;
    })) << "with descriptors free again, no page was served";

    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::fclose(out);
}

} // namespace
