// The live view's HTTP and WebSocket interface, in-process over simulated modules: traces
// arrive and match the samples, settings reach the module, bad requests change nothing,
// and the host, origin and token rules hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "captures.h"
#include "module_feed.h"
#include "page_client.h"
#include "pictures.h"
#include "quelbrin.h"
#include "quelbrin_sim.h"
#include "record.h"
#include "scope_server.h"
#include "sim_fixture.h"

namespace quelbrin_scope {
namespace {

using Json = nlohmann::json;

// Builds a little-endian number from the highest byte down: the bytes E8 03 00 00 give 1000. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits. The index is not checked, so the caller makes sure that s holds at least at + 4 bytes.
uint32_t U32(const std::string& s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

// The same byte order as U32 over eight bytes. The bits go into the double by memcpy, since
// reading them through a cast pointer would break the aliasing rules. It needs at + 8 bytes in s.
double F64(const std::string& s, std::size_t at) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) {
        bits = (bits << 8) | static_cast<unsigned char>(s[at + i]);
    }
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Low byte first, as in U32: B8 0B gives 3000. The shift and the OR are done in int, hence the
// outer cast back to 16 bits.
uint16_t U16(const std::string& s, std::size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                                 (static_cast<unsigned char>(s[at + 1]) << 8));
}

using Page = tool_test::PageClient;

// What Get returns. A status of 0 means that no answer came or that it was too short to hold a
// code, so a test that expects a real code fails instead of passing by chance.
struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};

// One plain HTTP/1.0 request over asio, enough to see status, headers and body.
HttpReply Get(uint16_t port, const std::string& path, const std::string& extraHeaders = "",
              const std::string& method = "GET", const std::string& host = "") {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    HttpReply r;
    // A refused connection gives the empty reply with status 0, not an exception.
    if (ec) {
        return r;
    }
    // A host that is given replaces the whole header value, port included; the default is the
    // loopback address with the port actually used.
    const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    // Connection: close is what ends the read loop below, since the server then closes after its
    // answer. The text in extraHeaders must end each of its lines with CRLF, because only the
    // blank line that closes the head is added here.
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + h +
                                "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
    asio::write(socket, asio::buffer(request), ec);
    std::string all;
    char buffer[4096];
    for (;;) {
        // Bytes are appended before the error is looked at, and the end of the stream comes as an
        // error with n = 0, so nothing received is dropped.
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        all.append(buffer, n);
        if (ec) {
            break;
        }
    }
    // Without a blank line, find gives npos: substr(0, npos) then puts everything into head, and
    // the body has to be set empty separately, because npos + 4 would wrap round to 3.
    const auto split = all.find("\r\n\r\n");
    r.head = all.substr(0, split);
    r.body = split == std::string::npos ? "" : all.substr(split + 4);
    // In "HTTP/1.1 200 OK" the code begins at index 9 and ends at 11; the size check makes sure
    // that it is there, and atoi stops at the space after it.
    if (r.head.size() > 12) {
        r.status = std::atoi(r.head.c_str() + 9);
    }
    return r;
}

// Gives each test its own record folder and, once Serve is called, one simulated module, its feed
// and a server on a free port. The tests feed samples by hand through handle_, so they know the
// exact value of every frame they look at.
class ScopeApiTest : public quelbrin_test::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // In the build folder and named by the test: two build folders testing at once,
        // or two worktrees, never share one (std::rand gave every process the same names).
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterized tests have a slash in their names, which would make a subfolder, so
        // slashes become underscores.
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        std::replace(name.begin(), name.end(), '/', '_');
        folder_ = std::filesystem::current_path() / "scope_runs" / name;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec); // what a killed run left
        // This call throws if the folder cannot be made, unlike the removal above it, whose
        // failure is ignored: a test without its folder could not record.
        std::filesystem::create_directories(folder_);
    }

    // The server goes first, both when stopping and when being destroyed, because it was given
    // plain pointers to the feeds that feeds_ owns. server_ is null if a test failed before it was
    // made.
    void TearDown() override {
        if (server_) {
            server_->Stop();
        }
        for (auto& f : feeds_) {
            f->End();
        }
        server_.reset();
        feeds_.clear();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        SimTest::TearDown();
    }

    // A manual-clock counter module 0, fed by qsim_advance, behind a scope server.
    void Serve(const std::string& address = "127.0.0.1",
               const std::function<void(ServerOptions&)>& adjust = {}) {
        // The handle is kept because the qsim calls and State() name the module by it; a test that
        // plugs the module again must store the new one here.
        handle_ = Plug(0, 0.0);
        Load();
        feeds_.push_back(std::make_unique<ModuleFeed>(0, std::size_t{1} << 16));
        ServerOptions o;
        o.address = address;
        // Port 0 lets the system pick a free port, so tests can run side by side; Port() tells
        // which one it was.
        o.port = 0;
        // A declared rate: the captures made under Serve give their rate_source as "declared". The
        // test of each module's own rate builds its server without this line.
        o.rate = 100000;
        o.recordFolder = folder_.string();
        // Runs after the defaults are set and before the server is built, so a test can override
        // any of them, as the folder and stall tests do.
        if (adjust) {
            adjust(o);
        }
        server_ = std::make_unique<ScopeServer>(std::vector<Feed*>{feeds_[0].get()}, o);
        server_->Start();
        feeds_[0]->Begin(true);
    }

    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

    // A snapshot of the simulated module itself, not of what the server reports about it, so tests
    // can check that a setting really arrived.
    QsimModuleState State() const {
        QsimModuleState s{};
        qsim_state(handle_, &s);
        return s;
    }

    // Waits until the running recording has been given `frames`: the drain hands a block to
    // the history before the recording, so the history's count alone does not say that a
    // stop asked now finds the block in the recording's queue.
    bool Recorded(uint64_t frames) const {
        // Status is read anew at each try. The count must match exactly: a recording that got more
        // frames, has ended or never began makes this false once the wait runs out.
        return quelbrin_test::WaitFor([&] {
            const auto r = feeds_[0]->Status().recording;
            return r && r->active && r->frames == frames;
        });
    }

    int32_t handle_ = 0;
    std::filesystem::path folder_;
    std::vector<std::unique_ptr<ModuleFeed>> feeds_;
    std::unique_ptr<ScopeServer> server_;
};

// Feeds a counter, so each sample equals its frame number, and checks each column's lowest and
// highest value against plain arithmetic.
TEST_F(ScopeApiTest, TracesCarryTheEnvelopesOfTheSamples) {
    Serve();
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {{"Origin", Origin()}}), 101);
    const Json hello = page.WaitText([](const Json& j) { return j["type"] == "hello"; });
    ASSERT_EQ(hello["modules"], Json::array({0}));
    // The page hears who serves the modules, as the kit says, for its badge.
    EXPECT_EQ(hello["kit"], (Json{{"name", "simulated"}, {"version", QUELBRIN_VERSION},
                                  {"simulated", true}}));
    // 1 ms/div at 100 kS/s: ten divisions are 1000 frames, in 16 columns; no trigger.
    ASSERT_TRUE(page.Request({{"op", "view"}, {"columns", 16}, {"timePerDiv", 1e-3},
                              {"trigger", {{"mode", "off"}}}})["ok"]);
    // The tests wait for a non-zero status byte before they advance the clock, so that the module
    // is running when its frames are made.
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }));
    ASSERT_EQ(qsim_advance(handle_, 5000), 0);
    // The fields read from a trace in these tests: kind at byte 0, module ID at 1, the trigger
    // flag in bit 0 of byte 3, columns at 4, frames in the window at 8, trigger point at 12, rate
    // at 16 and the frame count at 24. The size is tested first because the readers do not check
    // it, and the 5000 skips pictures made before all frames were in.
    const std::string frame = page.WaitBinary([](const std::string& b) {
        return b.size() >= TRACE_HEADER && b[0] == FRAME_TRACE && F64(b, 24) == 5000.0 &&
               U32(b, 4) == 16;
    });
    ASSERT_FALSE(frame.empty()) << "no trace of the 5000 frames arrived";
    EXPECT_EQ(frame[1], 0);
    EXPECT_EQ(U32(frame, 8), 1000u);
    EXPECT_EQ(F64(frame, 16), 100000.0);
    // Each of the 16 columns has a lowest and a highest value for two channels, at two bytes each:
    // 16 * 8 = 128 bytes after the header.
    ASSERT_EQ(frame.size(), TRACE_HEADER + 16 * 8);
    // The counter's window is 4000..4999 on both channels.
    for (int c = 0; c < 2; ++c) {
        for (uint32_t k = 0; k < 16; ++k) {
            // A channel takes 64 bytes: its 16 lowest values, then, 32 bytes on, its 16 highest.
            const std::size_t base = TRACE_HEADER + c * 16 * 4;
            // 1000 frames do not divide evenly into 16 columns, so the widths alternate between 62
            // and 63. Column 0 covers 4000 to 4061, column 1 begins at 4062, and column 15 ends at
            // 4999. Multiplying before dividing is what gives these edges.
            EXPECT_EQ(U16(frame, base + 2 * k), 4000 + k * 1000 / 16) << c << ":" << k;
            EXPECT_EQ(U16(frame, base + 32 + 2 * k), 4000 + (k + 1) * 1000 / 16 - 1) << c << ":" << k;
        }
    }
}

// The counter passes the level just once, so only one place in the 6000 frames can trigger and the
// picture is fully known.
TEST_F(ScopeApiTest, TheTriggerPlacesTheEdgeAtTheAskedPosition) {
    Serve();
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {}), 101);
    // 1000-frame window, a rising edge through 3000 on channel 0 placed at a quarter.
    ASSERT_TRUE(page.Request({{"op", "view"}, {"columns", 1000}, {"timePerDiv", 1e-3},
                              {"trigger", {{"mode", "normal"}, {"channel", 0}, {"level", 3000},
                                           {"edge", "rising"}, {"position", 0.25}}}})["ok"]);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }));
    ASSERT_EQ(qsim_advance(handle_, 6000), 0);
    // Bit 0 of byte 3 marks a triggered picture; those sent before the edge came in are passed
    // over.
    const std::string frame = page.WaitBinary([](const std::string& b) {
        return b[0] == FRAME_TRACE && (b[3] & 1) != 0;
    });
    ASSERT_FALSE(frame.empty());
    // A quarter of 1000 frames is 250. The window therefore begins 250 frames before the sample
    // 3000, which is why its first column holds 2750.
    EXPECT_EQ(U32(frame, 12), 250u);
    // One column per frame: the column at the trigger point holds the sample 3000.
    EXPECT_EQ(U16(frame, TRACE_HEADER + 2 * 250), 3000);
    EXPECT_EQ(U16(frame, TRACE_HEADER), 2750);
}

// Checks the raw samples of the window at three lengths, one that fits and two that have to be
// thinned, and that another page connected at the same time gets none.
TEST_F(ScopeApiTest, TheSamplesOfTheWindowComeForTheMeasurements) {
    Serve();
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {}), 101);
    // Only a page that asks for a module's samples gets them.
    Page quiet;
    ASSERT_EQ(quiet.Open(server_->Port(), {}), 101);
    ASSERT_TRUE(page.Request({{"op", "samples"}, {"ids", {0}}})["ok"]);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }));
    // 60000 stays below 65536, so the counter does not wrap and a sample's value still names its
    // frame.
    ASSERT_EQ(qsim_advance(handle_, 60000), 0);
    // Up to 16384 frames each; a longer window every k-th, from its first frame.
    struct Case { double timePerDiv; uint32_t count, stride, first; };
    // Ten divisions at 100 kS/s. 1 ms gives 1000 frames, all sent, from 60000 - 1000 = 59000. 50
    // ms gives 50000 frames, and a step of 3 would still leave more than 16384, so every 4th goes:
    // 12500. 17 ms gives 17000, just over the limit, so every 2nd: 8500.
    for (const Case c : {Case{1e-3, 1000, 1, 59000}, Case{5e-2, 12500, 4, 10000},
                         Case{1.7e-2, 17000 / 2, 2, 43000}}) {
        ASSERT_TRUE(page.Request({{"op", "view"}, {"timePerDiv", c.timePerDiv},
                                  {"trigger", {{"mode", "off"}}}})["ok"]);
        // The count tells the cases apart, so frames still on their way from the view before are
        // skipped.
        const std::string frame = page.WaitBinary([&](const std::string& b) {
            return b.size() >= SAMPLES_HEADER && b[0] == FRAME_SAMPLES && U32(b, 4) == c.count;
        });
        ASSERT_FALSE(frame.empty()) << c.timePerDiv;
        EXPECT_EQ(U32(frame, 8), c.stride);
        EXPECT_EQ(U32(frame, 12), UINT32_MAX) << "no trigger point";
        EXPECT_EQ(F64(frame, 24), 60000.0);
        // Two channels of two-byte samples, one channel after the other: four bytes for each
        // count.
        ASSERT_EQ(frame.size(), SAMPLES_HEADER + c.count * 4);
        for (int ch = 0; ch < 2; ++ch) {
            for (const uint32_t k : {0u, 1u, c.count / 2, c.count - 1}) {
                // Looks at both ends, the second sample and the middle. In the 50 ms case the last
                // is k = 12499, which is 10000 + 49996 = 59996, the last 4th frame before 60000.
                EXPECT_EQ(U16(frame, SAMPLES_HEADER + ch * c.count * 2 + 2 * k),
                          c.first + k * c.stride)
                    << c.timePerDiv << " ch" << ch << " k " << k;
            }
        }
    }
    // The request names only holdoff and the fft settings, while the reply carries the whole view;
    // that whole view is what the other page's status is compared with below.
    const Json view = page.Request({{"op", "view"}, {"trigger", {{"holdoff", 0.25}}},
                                    {"fft", {{"window", "flattop"}, {"average", 8}}}})["view"];
    EXPECT_EQ(view["trigger"]["holdoff"], 0.25);
    EXPECT_EQ(view["fft"], (Json{{"window", "flattop"}, {"average", 8}}));
    // Every page hears of the change in the status.
    const Json status = quiet.WaitText(
        [&](const Json& j) { return j["type"] == "status" && j["view"] == view; });
    EXPECT_FALSE(status.is_null()) << "no status carried the new view";
    // That something does not arrive can only be shown up to a bound: the wait ends at the first
    // samples frame or at the 20th trace, and it has to be the trace.
    int traces = 0;
    const std::string samples = quiet.WaitBinary([&](const std::string& b) {
        traces += b[0] == FRAME_TRACE;
        return b[0] == FRAME_SAMPLES || traces == 20;
    });
    EXPECT_EQ(traces, 20) << "a page that never asked got the samples";
    EXPECT_EQ(samples[0], FRAME_TRACE);
}

// The position runs from 0 to 1 inclusive. At 1.0 the trigger point is 1000, one past the last
// column, so the picture holds 2000 to 2999 and ends just before the edge.
TEST_F(ScopeApiTest, TriggerPositionsAtTheWindowsEndsPlaceTheEdgeThere) {
    Serve();
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {}), 101);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }));
    // All frames are in before any view is asked for, so each case finds its edge in the history
    // without new samples.
    ASSERT_EQ(qsim_advance(handle_, 6000), 0);
    // 1000 frames in 1000 columns; the counter rises through 3000 once.
    struct Case { double position; uint32_t at; uint16_t first; };
    for (const Case c : {Case{0.0, 0, 3000}, Case{1.0, 1000, 2000}, Case{0.999, 999, 2001}}) {
        const Json set = page.Request({{"op", "view"}, {"columns", 1000}, {"timePerDiv", 1e-3},
                                       {"trigger", {{"mode", "normal"}, {"channel", 0},
                                                    {"level", 3000}, {"edge", "rising"},
                                                    {"position", c.position}}}});
        ASSERT_TRUE(set["ok"]) << set.dump();
        // The trigger point is part of the test because the picture of the case before is
        // triggered too and may still be arriving.
        const std::string frame = page.WaitBinary([&](const std::string& b) {
            return b[0] == FRAME_TRACE && (b[3] & 1) != 0 && U32(b, 12) == c.at;
        });
        ASSERT_FALSE(frame.empty()) << "no picture triggered at " << c.position;
        EXPECT_EQ(U32(frame, 8), 1000u) << c.position;
        EXPECT_EQ(U16(frame, TRACE_HEADER), c.first) << c.position;
        // One column to a frame, so the last column must be 999 above the first; a window shifted
        // or stretched by one frame shows here.
        EXPECT_EQ(U16(frame, TRACE_HEADER + 2 * 999), c.first + 999) << c.position;
    }
}

// Without a declared rate each module's time axis and figures use its own rate, as its kit
// tells it: a 333 Hz sine at 200 kS/s is 333 Hz beside a module at 100 kS/s.
TEST_F(ScopeApiTest, EveryModuleHasItsOwnRateAndSaysWhereItCameFrom) {
    QsimModuleConfig slow;
    qsim_default_config(&slow); // ID 0 at 100 kS/s
    // A copy of the filled defaults, so the two modules differ just in what is set below.
    QsimModuleConfig fast = slow;
    fast.reportedId = 3;
    fast.sampleRate = 200000;
    fast.signal[0].source = QSIM_SOURCE_SINE;
    fast.signal[0].frequency = 333;
    fast.signal[0].amplitude = 20000;
    // 32768 is the middle of the 16-bit range; with an amplitude of 20000 the sine runs from 12768
    // to 52768 and is not clipped.
    fast.signal[0].offset = 32768;
    Plug(slow);
    Plug(fast);
    Load();
    for (const int id : {0, 3}) {
        feeds_.push_back(std::make_unique<ModuleFeed>(id, std::size_t{1} << 20));
    }
    ServerOptions o;
    // No rate is set in these options, which is what leaves each module to its own.
    o.port = 0;
    o.recordFolder = folder_.string();
    server_ = std::make_unique<ScopeServer>(
        std::vector<Feed*>{feeds_[0].get(), feeds_[1].get()}, o);
    server_->Start();
    for (auto& f : feeds_) {
        f->Begin(true);
    }
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {}), 101);
    ASSERT_TRUE(page.Request({{"op", "view"}, {"timePerDiv", 1e-3},
                              {"trigger", {{"mode", "off"}}}})["ok"]);
    // Gives 0 when the module is not listed or its rate is not a number yet, so the waits below
    // can simply test for more than 0.
    const auto rateOf = [](const Json& status, int id) {
        for (const auto& m : status["modules"]) {
            if (m["id"] == id && m["rate"].is_number()) {
                return m["rate"].get<double>();
            }
        }
        return 0.0;
    };
    // Looks at channel 0, where the sine is, and gives 0 until the module has figures for both
    // channels.
    const auto frequencyOf = [](const Json& status, int id) {
        for (const auto& m : status["modules"]) {
            if (m["id"] == id && m["figures"].size() == 2) {
                return m["figures"][0]["frequency"].get<double>();
            }
        }
        return 0.0;
    };
    const Json status = page.WaitText([&](const Json& j) {
        return j["type"] == "status" && rateOf(j, 0) > 0 && rateOf(j, 3) > 0 &&
               frequencyOf(j, 3) > 0;
    });
    ASSERT_FALSE(status.is_null()) << "no status gave both modules' rates";
    EXPECT_EQ(rateOf(status, 0), 100000.0);
    EXPECT_EQ(rateOf(status, 3), 200000.0);
    for (const auto& m : status["modules"]) {
        EXPECT_EQ(m["rateSource"], "kit") << m;
    }
    // Figures made once the rate is known: the sine's own frequency.
    const Json later = page.WaitText([&](const Json& j) {
        // Within 2 percent, which is 326.34 to 339.66 Hz. This is a second wait because the first
        // accepts any frequency above 0.
        return j["type"] == "status" && std::abs(frequencyOf(j, 3) - 333.0) < 333.0 * 0.02;
    });
    EXPECT_FALSE(later.is_null()) << "module 3's sine never measured 333 Hz";
    // The page's old field stays: a page that knows no module's own rate still has one.
    EXPECT_TRUE(status["rate"].is_number());
    // Each module's trace carries its own rate, for its time axis.
    for (const auto& [id, rate] : {std::pair<int, double>{0, 100000.0}, {3, 200000.0}}) {
        // The names are captured as id = id because a C++17 lambda may not capture a structured
        // binding directly.
        const std::string frame = page.WaitBinary([&, id = id, rate = rate](const std::string& b) {
            return b.size() >= TRACE_HEADER && b[0] == FRAME_TRACE && b[1] == id &&
                   F64(b, 16) == rate;
        });
        ASSERT_FALSE(frame.empty()) << "no trace of module " << id << " at its own rate";
        // 1 ms a division, ten divisions: the window is 10 ms of this module's frames.
        EXPECT_EQ(U32(frame, 8), static_cast<uint32_t>(rate / 100)) << id;
    }
}

// Sends each setting as the page does and then reads the simulated module, so an "ok" without an
// effect would fail.
TEST_F(ScopeApiTest, SettingsFromThePageReachTheModule) {
    Serve();
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {{"Origin", Origin()}}), 101);
    EXPECT_TRUE(page.Request({{"op", "threshold"}, {"id", 0}, {"value", "1234:5"}})["ok"]);
    EXPECT_TRUE(page.Request({{"op", "clock"}, {"id", 0}, {"value", "1:3:2"}})["ok"]);
    const Json types = page.Request({{"op", "input-type"}, {"id", 0}, {"value", "1:0"}});
    EXPECT_TRUE(types["ok"]);
    EXPECT_EQ(types["readBack"], Json::array({1, 0}));
    EXPECT_TRUE(page.Request({{"op", "dio-write"}, {"id", 0}, {"value", "0b01011010"}})["ok"]);
    // Read without waiting: an "ok" has to mean that the module has already taken the setting.
    // "1234:5" is level and band, and 0b01011010 is 0x5a.
    const QsimModuleState s = State();
    EXPECT_EQ(s.level, 1234);
    EXPECT_EQ(s.band, 5);
    EXPECT_EQ(s.clockValue, 3);
    EXPECT_EQ(s.clockParam, 2);
    EXPECT_EQ(s.inputType[0], 1);
    EXPECT_EQ(s.inputType[1], 0);
    EXPECT_EQ(s.dioOutput, 0x5a);
    // Sets the input lines from the module's side, with a value other than the output written
    // above, so a read that gave back the output would show.
    ASSERT_EQ(qsim_set_dio_input(handle_, 0xa5), 0);
    const Json read = page.Request({{"op", "dio-read"}, {"id", 0}});
    EXPECT_EQ(read["value"], 0xa5);
    EXPECT_TRUE(page.Request({{"op", "stop"}, {"id", 0}})["ok"]);
    EXPECT_EQ(State().statusByte & 3, 0) << "the module still acquires";
    EXPECT_TRUE(page.Request({{"op", "start"}, {"id", 0}})["ok"]);
    EXPECT_NE(State().statusByte, 0);
}

// Each request is wrong in one way, and the reply must name the cause. The state and the view are
// taken before and after to show that a refusal leaves no part of a request behind.
TEST_F(ScopeApiTest, BadRequestsGetAClearErrorAndChangeNothing) {
    Serve();
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {}), 101);
    // Gives the module settings chosen by the test first, so that a refused request which fell
    // back to other values would be noticed.
    ASSERT_TRUE(page.Request({{"op", "threshold"}, {"id", 0}, {"value", "1000:10"}})["ok"]);
    ASSERT_TRUE(page.Request({{"op", "dio-write"}, {"id", 0}, {"value", "7"}})["ok"]);
    const QsimModuleState before = State();
    // The text in says is a part the error must contain, mostly the allowed limit or the name of
    // the bad field, so rewording the rest of a message does not break the test.
    struct Case { Json request; const char* says; };
    const Case cases[] = {
        {{{"op", "threshold"}, {"id", 0}, {"value", "0"}}, "1"},         // level 1..65534
        {{{"op", "threshold"}, {"id", 0}, {"value", "65535:3"}}, "65534"},
        {{{"op", "threshold"}, {"id", 0}, {"value", "100:3278"}}, "3277"},
        {{{"op", "clock"}, {"id", 0}, {"value", "0:6"}}, "7"},             // type 0: 7..199
        {{{"op", "clock"}, {"id", 0}, {"value", "6:0"}}, "type"},
        {{{"op", "input-type"}, {"id", 0}, {"value", "2:0"}}, "0 to 1"},
        {{{"op", "dio-write"}, {"id", 0}, {"value", "256"}}, "255"},
        {{{"op", "dio-write"}, {"id", 0}, {"value", "x"}}, "byte"},
        {{{"op", "threshold"}, {"id", 3}, {"value", "100"}}, "not one this scope shows"},
        {{{"op", "threshold"}, {"id", 32}, {"value", "100"}}, "0 to 31"},
        // A key of another host's module that this scope does not show.
        {{{"op", "threshold"}, {"id", 16}, {"value", "100"}}, "not one this scope shows"},
        {{{"op", "threshold"}, {"value", "100"}}, "'id' is missing"},
        {{{"op", "threshold"}, {"id", 0}}, "'value' is missing"},
        {{{"op", "launch"}, {"id", 0}}, "unknown op"},
        {{{"op", "view"}, {"columns", 5}, {"timePerDiv", 1e-3}}, "16 to 4096"},
        {{{"op", "view"}, {"trigger", {{"level", 70000}}}}, "0 to 65535"},
        {{{"op", "view"}, {"trigger", {{"edge", "both"}}}}, "rising or falling"},
        {{{"op", "view"}, {"trigger", {{"holdoff", 11}}}}, "0 to 10"},
        {{{"op", "view"}, {"fft", {{"window", "blackman"}}}}, "rectangular, hann or flattop"},
        {{{"op", "view"}, {"fft", {{"average", 0}}}}, "1 to 64"},
        {{{"op", "view"}, {"fft", 3}}, "'fft' must be an object"},
        {{{"op", "samples"}, {"ids", {0, 3}}}, "3 is not a module this scope shows"},
        {{{"op", "samples"}, {"ids", 0}}, "'ids' must be a list"},
        {{{"op", "record"}, {"id", 0}, {"action", "pause"}}, "start or stop"},
        {{{"op", "record"}, {"id", 0}, {"action", "stop"}}, "not recording"},
    };
    // A view request that names nothing changes nothing and returns the current view. One case
    // below joins a bad column count with a good timePerDiv, so the comparison at the end also
    // shows that the good half was not applied.
    const Json viewBefore = page.Request({{"op", "view"}})["view"];
    for (const Case& c : cases) {
        const Json reply = page.Request(c.request);
        EXPECT_EQ(reply["ok"], false) << c.request.dump();
        EXPECT_NE(reply.value("error", "").find(c.says), std::string::npos)
            << c.request.dump() << " -> " << reply.dump();
    }
    // Messages as text: what no object of values can be still gets an answer.
    const std::string deep = std::string(8000, '[') + std::string(8000, ']');
    struct Raw { std::string text; const char* says; };
    const Raw raws[] = {
        {"{not json", "not a JSON object"},
        {"[1, 2]", "not a JSON object"},
        {"{\"op\":\"view\",\"seq\":" + deep + "}", "more than 8 deep"},
        {"{\"op\":\"view\",\"trigger\":{\"level\":" + deep + "}}", "more than 8 deep"},
        {"{\"op\":7}", "bad message"},
    };
    for (const Raw& r : raws) {
        // These texts carry no usable request, so the next message of type reply is taken as the
        // answer. They go one at a time, which keeps answer and text matched.
        page.SendRaw(r.text);
        const Json reply = page.WaitText([](const Json& j) { return j["type"] == "reply"; });
        // Failure messages show only the first 40 characters, since the deep texts run to 16000
        // brackets.
        EXPECT_EQ(reply["ok"], false) << r.text.substr(0, 40);
        EXPECT_NE(reply.value("error", "").find(r.says), std::string::npos)
            << r.text.substr(0, 40) << " -> " << reply.dump().substr(0, 200);
    }
    EXPECT_EQ(page.Request({{"op", "view"}})["view"], viewBefore) << "a refused view changed it";
    const QsimModuleState after = State();
    EXPECT_EQ(after.level, before.level);
    EXPECT_EQ(after.band, before.band);
    EXPECT_EQ(after.clockCode, before.clockCode);
    EXPECT_EQ(after.inputType[0], before.inputType[0]);
    EXPECT_EQ(after.dioOutput, before.dioOutput);
}

TEST_F(ScopeApiTest, ForeignHostsAndOriginsAreRefusedOnLoopback) {
    Serve();
    const uint16_t port = server_->Port();
    // On loopback the page is served without a token; the Host header alone decides here.
    const HttpReply page = Get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("scope.js"), std::string::npos);
    EXPECT_EQ(Get(port, "/scope.js").status, 200);
    // The right port with a foreign name is still refused: the name is compared, not just the
    // port.
    EXPECT_EQ(Get(port, "/", "", "GET", "attacker.example:" + std::to_string(port)).status, 403);
    EXPECT_EQ(Get(port, "/secret").status, 404);
    EXPECT_EQ(Get(port, "/", "", "POST").status, 405);
    {
        Page evil;
        // The Host is the server's own here, so it is the Origin that gets this handshake refused.
        EXPECT_EQ(evil.Open(port, {{"Origin", "http://attacker.example"}}), 403);
    }
    {
        Page rebound;
        // Host and Origin agree with each other, so comparing the two would let this through. It
        // is refused because the name is not one of the server's own.
        EXPECT_EQ(rebound.Open(port, {{"Host", "attacker.example:" + std::to_string(port)},
                                      {"Origin", "http://attacker.example:" + std::to_string(port)}}),
                  403);
    }
    Page own;
    // The refusals before it leave the server serving its own page.
    EXPECT_EQ(own.Open(port, {{"Origin", Origin()}}), 101);
}

TEST_F(ScopeApiTest, BeyondLoopbackEveryRequestNeedsTheToken) {
    Serve("0.0.0.0");
    ASSERT_TRUE(server_->Exposed());
    const uint16_t port = server_->Port();
    const std::string token = server_->Token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_NE(server_->Url().find("?token=" + token), std::string::npos);
    // Scripts need the token as much as the page does; 401 is for a missing or wrong token, 403
    // for a foreign origin.
    EXPECT_EQ(Get(port, "/").status, 401);
    EXPECT_EQ(Get(port, "/scope.js").status, 401);
    EXPECT_EQ(Get(port, "/?token=" + std::string(32, '0')).status, 401);
    // The link with the token is answered by a redirect that sets the cookie, so a browser goes on
    // without the token in each address.
    const HttpReply entry = Get(port, "/?token=" + token);
    EXPECT_EQ(entry.status, 303);
    EXPECT_NE(entry.head.find("Set-Cookie: quelbrin_token=" + token), std::string::npos);
    EXPECT_NE(entry.head.find("HttpOnly"), std::string::npos);
    // The token travels in the cookie header and is not repeated in the text of the answer.
    EXPECT_EQ(entry.body.find(token), std::string::npos);
    // Ends with CRLF because Get adds just the blank line after the extra headers.
    const std::string cookie = "Cookie: quelbrin_token=" + token + "\r\n";
    EXPECT_EQ(Get(port, "/", cookie).status, 200);
    EXPECT_EQ(Get(port, "/", "Cookie: quelbrin_token=wrong\r\n").status, 401);
    {
        Page without;
        // The server's own origin does not replace the token; each check has to pass by itself.
        EXPECT_EQ(without.Open(port, {{"Origin", Origin()}}), 401);
    }
    {
        // The right token does not let another site's page in.
        Page evil;
        EXPECT_EQ(evil.Open(port, {{"Origin", "http://attacker.example"},
                                   {"Cookie", "quelbrin_token=" + token}}),
                  403);
    }
    Page with;
    EXPECT_EQ(with.Open(port, {{"Origin", Origin()}, {"Cookie", "quelbrin_token=" + token}}), 101);
}

// Follows one module through the page's eyes: there, gone, there again. The new module starts with
// nothing from the old one, so its level shows whether the server kept the settings.
TEST_F(ScopeApiTest, AnUnpluggedModuleShowsAbsentAndComesBackAcquiring) {
    Serve();
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {}), 101);
    ASSERT_TRUE(page.Request({{"op", "threshold"}, {"id", 0}, {"value", "2222"}})["ok"]);
    // Builds a test for WaitText. The flag is captured by value, because the inner lambda is used
    // after this one has returned. Present and running must both match, so a module that is back
    // but idle does not pass.
    auto moduleIs = [](bool present) {
        return [present](const Json& j) {
            return j["type"] == "status" && j["modules"][0]["present"] == present &&
                   j["modules"][0]["running"] == present;
        };
    };
    ASSERT_FALSE(page.WaitText(moduleIs(true)).is_null());
    Unplug(handle_);
    EXPECT_FALSE(page.WaitText(moduleIs(false)).is_null()) << "the page never saw it go";
    // Refused while the module is away, and not kept for later: the level after the return must be
    // 2222, not 100.
    EXPECT_EQ(page.Request({{"op", "threshold"}, {"id", 0}, {"value", "100"}})["ok"], false);
    // A replugged module has a new handle; with the old one State() would ask about the module
    // that is gone.
    handle_ = Plug(0, 0.0);
    EXPECT_FALSE(page.WaitText(moduleIs(true)).is_null()) << "the page never saw it back";
    EXPECT_EQ(State().level, 2222) << "the page's settings were not given to it again";
    EXPECT_NE(State().statusByte, 0) << "it was not started again";
}

// Differs from the test before in that the page is given no time to see the module leave, so the
// server must notice the change from the module itself.
TEST_F(ScopeApiTest, AModulePluggedBackAtOnceGetsThePageSettingsAndAStartAgain) {
    Serve();
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {}), 101);
    ASSERT_TRUE(page.Request({{"op", "threshold"}, {"id", 0}, {"value", "2222"}})["ok"]);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }));
    // Out and back within microseconds: the module answers again at once, fresh and idle.
    Unplug(handle_);
    handle_ = Plug(0, 0.0);
    // The level is read right after this wait and without one of its own, so the settings have to
    // be in the module before it is started.
    EXPECT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }))
        << "it was not started again";
    EXPECT_EQ(State().level, 2222) << "the page's settings were not given to it again";
}

// Takes one recording from the request to the bytes on disk: the reply, the WAV header, the
// metadata, the side file and the samples must all agree on 30000 frames.
TEST_F(ScopeApiTest, RecordWritesEveryFrameToACaptureThatReadsBack) {
    Serve();
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {}), 101);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }));
    const Json started = page.Request({{"op", "record"}, {"id", 0}, {"action", "start"}});
    ASSERT_TRUE(started["ok"]) << started.dump();
    const std::string path = started["path"];
    EXPECT_EQ(std::filesystem::path(path).parent_path(), folder_);
    // A second start during a recording is refused, and the checks below show that the first goes
    // on unharmed.
    EXPECT_EQ(page.Request({{"op", "record"}, {"id", 0}, {"action", "start"}})["ok"], false);
    ASSERT_EQ(qsim_advance(handle_, 30000), 0);
    // Three waits follow the frames on their way: delivered by the module, counted by the feed,
    // taken by the recording. Stopping before the last one could leave frames out.
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().delivered[1] == 30000; }));
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return feeds_[0]->Status().frames == 30000; }));
    ASSERT_TRUE(Recorded(30000));
    const Json stopped = page.Request({{"op", "record"}, {"id", 0}, {"action", "stop"}});
    ASSERT_TRUE(stopped["ok"]) << stopped.dump();
    const Json r = stopped["recording"];
    EXPECT_EQ(r["frames"], 30000);
    EXPECT_EQ(r["lostFrames"], 0);
    EXPECT_EQ(r["complete"], true);
    std::ifstream in(path, std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(in)), {});
    // The samples' chunk comes first; the metadata follows it.
    ASSERT_GE(wav.size(), 44u + 30000u * 4);
    // The usual 44-byte WAV header: the rate at byte 24, the tag "data" at 36, its size at 40,
    // samples from 44. 30000 frames of two 16-bit channels are 120000 bytes, so the metadata is
    // searched for from byte 120044.
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(U32(wav, 40), 30000u * 4);
    EXPECT_NE(wav.find("quelbrin-capture/1", 44 + 30000 * 4), std::string::npos)
        << "no metadata after the samples";
    EXPECT_EQ(U32(wav, 24), 100000u);
    std::ifstream sideIn(path + ".json");
    // The last argument makes a text that is not JSON give a discarded value in place of a parse
    // exception.
    const Json side = Json::parse(sideIn, nullptr, false);
    EXPECT_EQ(side.value("samples_per_channel", -1), 30000) << side.dump();
    EXPECT_EQ(side["module"].value("id", -1), 0);
    EXPECT_EQ(side.value("rate", 0.0), 100000.0);
    EXPECT_EQ(side.value("complete", false), true);
    // The counter, unsigned samples stored as signed PCM: value - 32768.
    for (uint32_t i = 0; i < 30000; i += 997) {
        // Flipping the top bit undoes the offset. Frame 997 is stored as 997 - 32768 = -31771,
        // which is 0x83E5, and 0x83E5 ^ 0x8000 is 0x03E5, or 997 again. The second channel lies
        // two bytes further on, and the step of 997 looks at 31 frames across the file.
        EXPECT_EQ(U16(wav, 44 + 4 * i) ^ 0x8000, i) << i;
        EXPECT_EQ(U16(wav, 46 + 4 * i) ^ 0x8000, i) << i;
    }
}

// The Record button on an acquisition already running: each format the command line
// writes, beginning at the frame where it joined, with the capture metadata of acquire.
// Each capture is also kept for the metadata schema check (tool_metadata_schema).
class ScopeRecordTest : public ScopeApiTest {
protected:
    // Each test starts with a page connected and the module acquiring. A fatal failure in here
    // makes GoogleTest skip the test's body.
    void SetUp() override {
        ScopeApiTest::SetUp();
        Serve();
        ASSERT_EQ(page_.Open(server_->Port(), {}), 101);
        ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }));
    }

    // Feeds the module `frames` more and waits until the live view has them all.
    void Advance(uint32_t frames) {
        // advanced_ counts all frames fed so far and is compared with the feed's own total, so
        // these tests must feed the module through here alone. It is also the counter value of the
        // next frame. A failed ASSERT leaves this method but not the test that called it.
        advanced_ += frames;
        ASSERT_EQ(qsim_advance(handle_, frames), 0);
        ASSERT_TRUE(quelbrin_test::WaitFor([&] { return feeds_[0]->Status().frames == advanced_; }))
            << feeds_[0]->Status().frames << " of " << advanced_;
    }

    // Uses EXPECT because ASSERT works only in functions that return void. A refused start gives
    // an empty path, and the caller's later checks then fail.
    std::string StartRecording(const std::string& format) {
        const Json r =
            page_.Request({{"op", "record"}, {"id", 0}, {"action", "start"}, {"format", format}});
        EXPECT_TRUE(r["ok"]) << r.dump();
        return r.value("path", "");
    }

    // A side file that is missing or not JSON gives a discarded value, not a parse exception.
    static Json Side(const std::string& path) {
        std::ifstream in(path + ".json");
        return Json::parse(in, nullptr, false);
    }

    static std::string Bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // Keeps the capture (and its side file) for the schema check, under `name`.
    static void Keep(const std::string& path, const std::string& name) {
#ifdef _WIN32
        (void)path; // the schema check runs on native builds
        (void)name;
#else
        namespace fs = std::filesystem;
        const fs::path folder = QUELBRIN_LIVE_CAPTURES;
        fs::create_directories(folder);
        const auto ext = fs::path(path).extension().string();
        // The kept names are the same in each run, so the copy from the run before is overwritten.
        fs::copy_file(path, folder / (name + ext), fs::copy_options::overwrite_existing);
        // The HDF5 capture is kept without looking for a side file in the test, so one is copied
        // only where it exists.
        if (fs::exists(path + ".json")) {
            fs::copy_file(path + ".json", folder / (name + ext + ".json"),
                          fs::copy_options::overwrite_existing);
        }
#endif
    }

    Page page_;
    uint64_t advanced_ = 0;
};

// Records one format after another in the same running acquisition, so each capture begins at a
// different frame and a wrong starting point cannot pass by luck.
TEST_F(ScopeRecordTest, RecordsEveryFormatFromTheFrameItJoinedAt) {
    struct Case {
        const char* format;
        const char* extension;
    };
    std::vector<Case> cases = {{"csv", ".csv"}, {"raw", ".raw"}, {"wav", ".wav"}};
    // HDF5 is tried only where the build has it, so the test also runs without it.
    if (quelbrin_tool::HaveHdf5()) {
        cases.push_back({"hdf5", ".h5"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Advance(1000); // frames before the recording, which it must not hold
        // The counter value the capture must begin with: 1000 in the first round, then 5000, 9000
        // and, with HDF5, 13000, as each round feeds 4000 frames.
        const uint64_t joined = advanced_;
        const std::string path = StartRecording(c.format);
        ASSERT_EQ(std::filesystem::path(path).extension(), c.extension);
        Advance(3000);
        ASSERT_TRUE(Recorded(3000));
        const Json stopped = page_.Request({{"op", "record"}, {"id", 0}, {"action", "stop"}});
        ASSERT_TRUE(stopped["ok"]) << stopped.dump();
        const Json r = stopped["recording"];
        EXPECT_EQ(r["frames"], 3000);
        EXPECT_EQ(r["lostFrames"], 0);
        EXPECT_EQ(r["complete"], true) << r.dump();
        // The parsers used here read CSV, raw and WAV; for HDF5 the test checks the reply and that
        // the file exists, then keeps it for the schema check.
        if (std::string(c.format) == "hdf5") {
            EXPECT_TRUE(std::filesystem::exists(path));
            Keep(path, "live-hdf5");
            continue;
        }
        const Json side = Side(path);
        EXPECT_EQ(side.value("schema", ""), "quelbrin-capture/1");
        EXPECT_EQ(side.value("format", ""), c.format);
        EXPECT_EQ(side.value("samples_per_channel", -1), 3000);
        // Frames in a capture are numbered from the start of the recording, so this is 0 even
        // though the acquisition was at frame 1000 or later.
        EXPECT_EQ(side.value("first_frame", -1), 0);
        EXPECT_EQ(side.value("complete", false), true);
        // The fallback is the opposite of what is expected, so a missing key fails the check as a
        // wrong value does.
        EXPECT_EQ(side.value("data_lost", true), false);
        EXPECT_EQ(side["module"].value("id", -1), 0);
        EXPECT_EQ(side.value("rate", 0.0), 100000.0);
        EXPECT_EQ(side.value("rate_source", ""), "declared");
        tool_test::Capture capture;
        const std::string bytes = Bytes(path);
        if (std::string(c.format) == "csv") {
            ASSERT_TRUE(tool_test::ParseCsv(bytes, capture));
        } else if (std::string(c.format) == "raw") {
            // The number of channels is passed in for raw, unlike for the two other formats.
            ASSERT_TRUE(tool_test::ParseRaw(bytes, 2, capture));
        } else {
            ASSERT_TRUE(tool_test::ParseWav(bytes, capture));
            EXPECT_NE(tool_test::WavInfo(bytes, "ICMT").find("quelbrin-capture/1"),
                      std::string::npos);
        }
        ASSERT_EQ(capture.Frames(), 3000u);
        // The counter: the file's first frame is the one after the join, none skipped.
        for (int ch = 0; ch < 2; ++ch) {
            // Mistakes are counted and reported once for each channel; 3000 single failures would
            // hide where the capture begins.
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < capture.Frames(); ++i) {
                wrong += capture.samples[ch][i] != static_cast<uint16_t>(joined + i);
            }
            EXPECT_EQ(wrong, 0u) << "channel " << ch << " begins at " << capture.samples[ch][0];
        }
        Keep(path, std::string("live-") + c.format);
    }
}

// An unplug must close the capture as a proper file that admits its loss: the 3000 frames are
// kept, and the end is noted as a failure.
TEST_F(ScopeRecordTest, AnUnplugEndsTheRecordingWithItsLossAtItsFrame) {
    Advance(2000);
    const std::string path = StartRecording("wav");
    Advance(3000);
    Unplug(handle_);
    // The acquisition ends with the module, and the capture with it.
    ASSERT_TRUE(quelbrin_test::WaitFor([&] {
        // The summary stays in the status after the recording has ended, with active false, which
        // is how the end is seen and why it can be read below.
        const auto st = feeds_[0]->Status();
        return st.recording && !st.recording->active;
    }));
    const RecordingSummary r = *feeds_[0]->Status().recording;
    EXPECT_TRUE(r.unplugged);
    EXPECT_FALSE(r.Complete());
    EXPECT_EQ(r.frames, 3000u);
    const Json side = Side(path);
    EXPECT_EQ(side.value("samples_per_channel", -1), 3000);
    EXPECT_EQ(side.value("data_lost", false), true);
    EXPECT_EQ(side.value("stop_reason", ""), "failed");
    ASSERT_EQ(side["losses"].size(), 1u) << side.dump();
    EXPECT_EQ(side["losses"][0].value("kind", ""), "failed");
    // Counted within the capture: the acquisition was at frame 5000, but 2000 of those came before
    // the recording began.
    EXPECT_EQ(side["losses"][0].value("frame", -1), 3000) << "not at the frame where it went";
    tool_test::Capture capture;
    ASSERT_TRUE(tool_test::ParseWav(Bytes(path), capture));
    EXPECT_EQ(capture.Frames(), 3000u);
    Keep(path, "live-unplugged");
    // No stop to ask for: the recording already ended.
    EXPECT_EQ(page_.Request({{"op", "record"}, {"id", 0}, {"action", "stop"}})["ok"], false);
}

#ifndef _WIN32
// A disk that fills (here a file size limit) cuts the capture back to its last whole frame;
// its metadata and its WAV header say exactly what it holds.
TEST_F(ScopeRecordTest, AFullDiskLeavesACaptureThatSaysExactlyWhatItHolds) {
    // The recording starts under the normal limit, so opening the file succeeds and it is a later
    // write that fails.
    const std::string path = StartRecording("wav");
    // By default this signal ends the process. Ignored, it lets the write fail with an error that
    // the recorder can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered, since a process without privileges could not raise the hard
    // one again.
    rlimit small = old;
    // 65546 bytes less the 44 of the header leave 65502, which is 16375 frames of four bytes and 2
    // bytes over. The limit thus falls inside a frame, and a file not cut back would end in half a
    // sample pair.
    small.rlim_cur = 64 * 1024 + 10; // room for the header and part of the samples
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 60000 frames need 240000 bytes, well past the limit.
    Advance(60000);
    const bool failed = quelbrin_test::WaitFor([&] {
        return std::filesystem::file_size(path) >= 64 * 1024; // the write reached the limit
    });
    // The size shows that the limit is near, not that the failed write has been dealt with, so the
    // limit stays a little longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The limit and the signal belong to the whole process, so both are put back before the next
    // ASSERT on the wait's result, which could leave the test early.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, SIG_DFL);
    ASSERT_TRUE(failed);
    const Json stopped = page_.Request({{"op", "record"}, {"id", 0}, {"action", "stop"}});
    // The stop itself succeeds although the recording failed; the failure is told by the error and
    // complete fields of its summary.
    ASSERT_TRUE(stopped["ok"]) << stopped.dump();
    const Json r = stopped["recording"];
    EXPECT_NE(r.value("error", ""), "") << r.dump();
    EXPECT_EQ(r["complete"], false);
    const Json side = Side(path);
    // The exact number depends on how the writes fell, so it is only bounded here and then used as
    // the measure for the file and its header.
    const int64_t frames = side.value("samples_per_channel", -1);
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 60000);
    EXPECT_EQ(side.value("stop_reason", ""), "output_failed");
    EXPECT_TRUE(side["error"].is_string()) << side.dump();
    const std::string bytes = Bytes(path);
    tool_test::Capture capture;
    ASSERT_TRUE(tool_test::ParseWav(bytes, capture)) << "the header does not match the file";
    EXPECT_EQ(static_cast<int64_t>(capture.Frames()), frames);
    EXPECT_EQ(U32(bytes, 40), frames * 4) << "the data chunk's size";
    // The counter in channel 1 must run on without a break over all frames kept: the expected
    // position is the end of the capture.
    EXPECT_EQ(tool_test::FirstGap(capture.samples[1]), capture.Frames());
    Keep(path, "live-full");
}
#endif

// The bad notes come first, while the folder is still empty, so any file that a refusal made would
// be seen.
TEST_F(ScopeRecordTest, RecordTakesANoteIntoTheCapturesMetadataAndRefusesABadOne) {
    // Refused as acquire's --note refuses them: each answered with an error, no file made,
    // no recording begun.
    const std::vector<Json> bad = {"", "a\x01b", std::string(1001, 'n'),
                                   Json::array({"two", "notes"})};
    for (const Json& note : bad) {
        const Json r = page_.Request(
            {{"op", "record"}, {"id", 0}, {"action", "start"}, {"format", "raw"}, {"note", note}});
        EXPECT_EQ(r["ok"], false) << note.dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_FALSE(r.value("error", "").empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << "a refused note made a file";
    EXPECT_FALSE(feeds_[0]->Status().recording.has_value());

    // Accepted in full: a micro sign in UTF-8 and a line break, both of which must come back
    // unchanged from the side file.
    const std::string note = "pump 2 on, valve at 40 \xc2\xb5m\nsecond line";
    const Json started = page_.Request(
        {{"op", "record"}, {"id", 0}, {"action", "start"}, {"format", "raw"}, {"note", note}});
    ASSERT_TRUE(started["ok"]) << started.dump();
    const std::string path = started["path"];
    Advance(500);
    ASSERT_TRUE(Recorded(500));
    ASSERT_TRUE(page_.Request({{"op", "record"}, {"id", 0}, {"action", "stop"}})["ok"]);
    EXPECT_EQ(Side(path)["notes"], Json::array({note}));
    // The next recording without a note carries none: the note was that capture's.
    const std::string plain = StartRecording("raw");
    Advance(500);
    ASSERT_TRUE(Recorded(500));
    ASSERT_TRUE(page_.Request({{"op", "record"}, {"id", 0}, {"action", "stop"}})["ok"]);
    EXPECT_EQ(Side(plain)["notes"], Json::array());
    Keep(path, "live-note");
}

// Refused requests first, while nothing is set, then a scale and a name in two requests, a capture
// that carries both, and a clear followed by a capture without them.
TEST_F(ScopeRecordTest, CalibrateIsCheckedAsTheCommandLineAndTravelsWithTheCapture) {
    // A gain of 0, a gain that is no number, a channel and a module that do not fit, an empty
    // name, a name with a comma, a clear that is not true or false, and a request with nothing to
    // do. The good scale beside the bad name checks that a request is taken whole or not at all.
    const std::vector<Json> bad = {
        {{"scale", "ch0=0:1:V"}},        {{"scale", "ch0=nan:0:V"}},
        {{"scale", "ch2=1:0:V"}},        {{"scale", "3.ch0=1:0:V"}},
        {{"name", "ch0="}},              {{"scale", "ch0=1:0:V"}, {"name", "ch1=a,b"}},
        {{"clear", 1}},                  Json::object()};
    // Taken by value because op and id are added to each request below.
    for (Json request : bad) {
        request["op"] = "calibrate";
        request["id"] = 0;
        const Json r = page_.Request(request);
        EXPECT_EQ(r["ok"], false) << request.dump();
        EXPECT_FALSE(r.value("error", "").empty()) << request.dump();
        const auto now = feeds_[0]->Status().calibration;
        EXPECT_FALSE(now.Scaled() || now.channels[0].name || now.channels[1].name)
            << "a refused " << request.dump() << " changed the calibration";
    }

    // Gain, offset and unit: a sample of 0 becomes -10 V and 65535 becomes 65535 * 0.000305 - 10,
    // about 9.99 V.
    ASSERT_TRUE(page_.Request({{"op", "calibrate"}, {"id", 0}, {"scale", "ch0=0.000305:-10:V"}})["ok"]);
    const Json named = page_.Request({{"op", "calibrate"}, {"id", 0}, {"name", "ch1=pressure"}});
    ASSERT_TRUE(named["ok"]) << named.dump();
    // The second request keeps what the first set.
    EXPECT_EQ(named["calibration"][0].value("unit", ""), "V") << named.dump();
    EXPECT_EQ(named["calibration"][1].value("name", ""), "pressure") << named.dump();

    const std::string path = StartRecording("raw");
    Advance(500);
    ASSERT_TRUE(Recorded(500));
    ASSERT_TRUE(page_.Request({{"op", "record"}, {"id", 0}, {"action", "stop"}})["ok"]);
    const Json side = Side(path);
    ASSERT_TRUE(side["calibration"].is_array()) << side.dump();
    EXPECT_EQ(side["calibration"][0].value("gain", 0.0), 0.000305);
    EXPECT_EQ(side["calibration"][0].value("offset", 0.0), -10.0);
    // Channel 1 was given a name but no scale. The two are stored apart, so its calibration stays
    // null while its name is in channel_names.
    EXPECT_TRUE(side["calibration"][1].is_null());
    EXPECT_EQ(side["channel_names"], Json::array({nullptr, "pressure"}));
    Keep(path, "live-calibrated");

    // The clear counts for the next recording; the capture already on disk was written with the
    // scale.
    const Json cleared = page_.Request({{"op", "calibrate"}, {"id", 0}, {"clear", true}});
    ASSERT_TRUE(cleared["ok"]) << cleared.dump();
    const std::string plain = StartRecording("raw");
    Advance(500);
    ASSERT_TRUE(Recorded(500));
    ASSERT_TRUE(page_.Request({{"op", "record"}, {"id", 0}, {"action", "stop"}})["ok"]);
    EXPECT_TRUE(Side(plain)["calibration"].is_null()) << Side(plain).dump();
}

TEST_F(ScopeRecordTest, RecordRefusesAnUnknownFormatAndAStoppedModule) {
    const Json bad =
        page_.Request({{"op", "record"}, {"id", 0}, {"action", "start"}, {"format", "mp3"}});
    EXPECT_EQ(bad["ok"], false);
    // The error names the formats that can be asked for, csv among them.
    EXPECT_NE(bad.value("error", "").find("csv"), std::string::npos) << bad.dump();
    // Stopping the module makes the next start fail for its own reason: the request is good, but
    // there is no acquisition to join.
    ASSERT_TRUE(page_.Request({{"op", "stop"}, {"id", 0}})["ok"]);
    const Json stopped = page_.Request({{"op", "record"}, {"id", 0}, {"action", "start"}});
    EXPECT_EQ(stopped["ok"], false);
    EXPECT_NE(stopped.value("error", "").find("not acquiring"), std::string::npos)
        << stopped.dump();
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << "a refused record made a file";
}

// A capture's file names its module: one of this computer by its device ID, another host's
// by that host and its ID there, as acquire names its parts; a name taken gets the next.
TEST(RecordPathTest, NamesTheModuleAndTakesNoFileThere) {
    const std::filesystem::path folder =
        std::filesystem::current_path() / "scope_runs" / "record_path";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    FeedStatus local;
    local.id = 3;
    FeedStatus remote;
    remote.id = REMOTE_FEED_KEY_BASE;
    remote.host = "a";
    remote.hostModule = 3;
    // The table holds references, so the two statuses above must outlive it. The ID in the remote
    // status is a key of this program; the file name uses hostModule, hence m03.
    const struct {
        const FeedStatus& module;
        quelbrin_tool::Format format;
        std::regex name; // the stamp, then "-2" when the first name is taken
    } cases[] = {
        {local, quelbrin_tool::Format::Wav, std::regex(R"(scope-module3-(\d{8}-\d{6})(-2)?\.wav)")},
        {remote, quelbrin_tool::Format::Hdf5, std::regex(R"(scope-(\d{8}-\d{6})(-2)?-a-m03\.h5)")},
    };
    for (const auto& c : cases) {
        const std::filesystem::path first = RecordPath(folder.string(), c.module, c.format);
        const std::string firstName = first.filename().string();
        std::smatch a;
        ASSERT_TRUE(std::regex_match(firstName, a, c.name)) << firstName;
        EXPECT_FALSE(a[2].matched) << firstName;
        EXPECT_EQ(first.parent_path(), folder);
        // RecordPath only proposes a name, so the test makes the file itself to have that name
        // taken for the second call.
        std::ofstream(first).put('x');
        const std::filesystem::path next = RecordPath(folder.string(), c.module, c.format);
        const std::string second = next.filename().string();
        std::smatch b;
        ASSERT_TRUE(std::regex_match(second, b, c.name)) << second;
        // Within the same second the stamp alone cannot tell them apart.
        if (b[1] == a[1]) {
            EXPECT_TRUE(b[2].matched) << second;
        }
    }
}

#ifndef _WIN32
// Names of any bytes are a POSIX file system's; Windows names are UTF-16.
TEST_F(ScopeApiTest, ARecordingIntoAFolderNamedInNoUtf8GoesOnAndIsReported) {
    // 0xE9 opens a three-byte sequence in UTF-8 but a hyphen follows, and 0xFF occurs nowhere in
    // UTF-8, so both bytes are invalid. Put into JSON as they are, they would make its dump throw.
    const std::filesystem::path odd = folder_ / "caf\xe9-\xff";
    std::filesystem::create_directories(odd);
    Serve("127.0.0.1", [&](ServerOptions& o) { o.recordFolder = odd.string(); });
    Page page;
    ASSERT_EQ(page.Open(server_->Port(), {}), 101);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }));
    const Json started = page.Request({{"op", "record"}, {"id", 0}, {"action", "start"}});
    ASSERT_TRUE(started["ok"]) << started.dump();
    // The name's odd bytes show as U+FFFD; the file itself has the folder's real name.
    const std::string shown = started.value("path", "");
    // Each of the two bytes is replaced by itself: EF BF BD is U+FFFD in UTF-8, and the hyphen
    // between them stays.
    EXPECT_NE(shown.find("caf\xef\xbf\xbd-\xef\xbf\xbd"), std::string::npos) << shown;
    ASSERT_EQ(qsim_advance(handle_, 1000), 0);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return feeds_[0]->Status().frames == 1000; }));
    ASSERT_TRUE(Recorded(1000));
    // The status five times a second carries the recording's path too.
    EXPECT_FALSE(page.WaitText([](const Json& j) {
                         return j["type"] == "status" && j["modules"][0]["recording"].is_object();
                     }).is_null());
    const Json stopped = page.Request({{"op", "record"}, {"id", 0}, {"action", "stop"}});
    ASSERT_TRUE(stopped["ok"]) << stopped.dump();
    EXPECT_EQ(stopped["recording"]["frames"], 1000);
    // Counted in the real folder, because the path shown to the page is altered and cannot be used
    // to open the file.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(odd)) {
        files += entry.path().extension() == ".wav" ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);
}

// A client that completes the handshake and then reads nothing, with a small receive
// buffer so that what the server sends piles up on the server's side.
class SilentClient {
public:
    explicit SilentClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connecting, so the small receive window holds from the start of the
        // connection.
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Leaves opened_ false; the tests look at Opened() before they use the client.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            return;
        }
        const std::string hello = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\n\r\n";
        Write(hello);
        // Only the response's head, byte by byte, so that nothing after it is taken.
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) {
            head += c;
        }
        // rfind with position 0 looks only at the start, so this asks whether the answer begins
        // with the 101 status.
        opened_ = head.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~SilentClient() { ::close(fd_); }

    bool Opened() const { return opened_; }

    // One masked text frame, as a page sends them.
    void SendText(const std::string& text) {
        // 0x81 is a final frame holding text.
        std::string frame(1, static_cast<char>(0x81));
        // Lengths up to 125 fit beside the mask bit 0x80. Above that, 126 announces a 16-bit
        // length, high byte first: 16022 is 3E 96. Longer forms are not written, so a text must
        // stay below 65536 bytes.
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xFF);
        }
        frame += std::string(4, '\0'); // a zero mask leaves the payload as it is
        Write(frame + text);
    }

    // The server ended the connection: reset, or closed, whatever is still unread.
    bool Ended() const {
        // A timeout of 0 makes this a look, not a wait. POLLRDHUP shows the other side's close
        // even while unread data is waiting, where a read would return that data first.
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

private:
    void Write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error; otherwise SIGPIPE would end the test process.
            const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            // A failure is not reported here; the caller learns of the end of the connection
            // through Ended().
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    bool opened_ = false;
};

TEST_F(ScopeApiTest, APageThatReadsNothingIsClosedAndTheOthersGoOn) {
    // Half a second without progress is enough to be closed here, which keeps the test short.
    Serve("127.0.0.1", [](ServerOptions& o) { o.stalledSeconds = 0.5; });
    Page good;
    ASSERT_EQ(good.Open(server_->Port(), {}), 101);
    // Wide pictures of a full history come at about 1.3 MB/s.
    ASSERT_TRUE(good.Request({{"op", "view"}, {"columns", 4096}, {"timePerDiv", 1e-2},
                              {"trigger", {{"mode", "off"}}}})["ok"]);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return State().statusByte != 0; }));
    // 65536 frames, so the 10000-frame window that the view asks for is full.
    ASSERT_EQ(qsim_advance(handle_, 1 << 16), 0);
    // One takes nothing at all; the other also asks and asks, and takes none of the replies.
    SilentClient silent(server_->Port());
    SilentClient asking(server_->Port());
    ASSERT_TRUE(silent.Opened());
    ASSERT_TRUE(asking.Opened());
    // The long seq makes each request 16022 bytes, so unread answers and requests fill the
    // connection quickly.
    const std::string request = Json{{"op", "view"}, {"seq", std::string(16000, 'x')}}.dump();
    // At most 700 requests, about 11.2 MB. The loop stops early once the server has closed the
    // connection, which is what the test hopes for.
    for (int i = 0; i < 700 && !asking.Ended(); ++i) {
        asking.SendText(request);
    }
    EXPECT_TRUE(quelbrin_test::WaitFor([&] { return asking.Ended(); }))
        << "the replies to a page that takes none were kept";
    EXPECT_TRUE(quelbrin_test::WaitFor([&] { return silent.Ended(); }))
        << "a page that takes nothing was kept";
    // The page that reads is still served: a fresh reply, status and picture.
    EXPECT_TRUE(good.Request({{"op", "view"}})["ok"]);
    EXPECT_FALSE(good.WaitText([](const Json& j) { return j["type"] == "status"; }).is_null());
    EXPECT_FALSE(good.WaitBinary([](const std::string& b) { return b[0] == FRAME_TRACE; }).empty());
}
#endif

} // namespace
} // namespace quelbrin_scope
