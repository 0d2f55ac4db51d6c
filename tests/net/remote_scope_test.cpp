// quelbrin scope --nats as the user runs it: serve processes as hosts on a real broker, the
// live view showing their modules beside this computer's, driven over its WebSocket as the
// page drives it.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "brokers.h"
#include "captures.h"
#include "hosts.h"
#include "nats_client.h"
#include "page_client.h"
#include "subjects.h"
#include "tool_runner.h"
#include "wait_for.h"

namespace quelbrin_net {
namespace {

using Json = nlohmann::json;
using quelbrin_test::BrokerUrl;
using quelbrin_test::WaitFor;
using tool_test::PageClient;
using tool_test::RunningTool;
using tool_test::StartTool;
namespace fs = std::filesystem;

const char* COUNTER = "id=0,ch0=counter,ch1=counter";
// The page's number of the first module of another host.
constexpr int FIRST_REMOTE = 16;

// A loopback port nobody listens on now.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

std::unique_ptr<RunningTool> Serve(NatsClient& client, const std::string& url,
                                   const std::string& name, std::vector<std::string> extra = {},
                                   const char* sim = COUNTER) {
    return quelbrin_test::StartHost(client, url, name, sim, extra);
}

// The host's own word on whether its module 0 acquires.
bool HostRunning(NatsClient& client, const std::string& host) {
    const std::string request = R"({"op":"status"})";
    const auto reply = client.Request(ControlSubject(host, 0), request.data(), request.size(), 5000);
    if (!reply) {
        return false;
    }
    const Json j = Json::parse(reply->Text(), nullptr, false);
    return j.is_object() && j.value("running", false);
}

class RemoteScope : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = BrokerUrl("scope");
        ASSERT_FALSE(url_.empty()) << "no broker: run the tests through ctest";
        client_ = std::make_unique<NatsClient>(quelbrin_test::UrlOnly(url_));
    }

    // A scope's page, once the scope listens (it finds its hosts first).
    std::unique_ptr<RunningTool> StartScope(PageClient& page, const std::string& ids,
                                            const std::string& folder) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        const int port = FreePort();
        auto tool = StartTool({"scope", "--nats", url_, "--id", ids, "--port",
                               std::to_string(port), "--record-folder", folder},
                              std::string(COUNTER));
        EXPECT_TRUE(WaitFor(
            [&] {
                PageClient probe(PageClient::Keeps::Texts);
                return probe.Open(port) == 101;
            },
            20000));
        EXPECT_EQ(page.Open(port), 101);
        return tool;
    }

    static void End(std::unique_ptr<RunningTool>& tool) {
        ASSERT_TRUE(tool->Interrupt());
        const auto r = tool->Wait();
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    std::string url_;
    std::unique_ptr<NatsClient> client_;
};

TEST_F(RemoteScope, ShowsARemoteModuleBesideALocalOneRecordsItGaplessAndDrivesItsHost) {
    auto host = Serve(*client_, url_, "sa");
    PageClient page(PageClient::Keeps::Texts);
    const std::string folder = (fs::current_path() / "remote_scope_record").string();
    auto scope = StartScope(page, "0,sa:0", folder);

    // The local module keeps its device ID; the remote one has the first remote key.
    const Json local = page.ModuleStatus(0, [](const Json& m) { return m["running"] == true; });
    EXPECT_FALSE(local.is_null());
    EXPECT_FALSE(local.contains("host"));
    const Json remote = page.ModuleStatus(FIRST_REMOTE, [](const Json& m) {
        return m["running"] == true && m["frames"].get<uint64_t>() > 1000;
    });
    ASSERT_FALSE(remote.is_null()) << "the remote module's frames never arrived";
    EXPECT_EQ(remote["host"], "sa");
    EXPECT_EQ(remote["hostModule"], 0);
    EXPECT_EQ(remote["readOnly"], false);
    EXPECT_TRUE(HostRunning(*client_, "sa"));

    // Record: every frame from the one it joined at, the metadata as acquire --nats writes it.
    Json r = page.Request({{"op", "record"}, {"id", FIRST_REMOTE}, {"action", "start"},
                           {"format", "csv"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const std::string path = r["path"];
    // Named by its host and its ID there, as acquire --nats names its parts.
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(scope-\d{8}-\d{6}-sa-m00\.csv)"))) << name;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    r = page.Request({{"op", "record"}, {"id", FIRST_REMOTE}, {"action", "stop"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    tool_test::Capture c;
    ASSERT_TRUE(tool_test::ParseCsv(tool_test::ReadFile(path), c)) << path;
    ASSERT_GT(c.Frames(), 1000u);
    EXPECT_EQ(r["recording"]["frames"], c.Frames());
    for (int ch = 0; ch < 2; ++ch) {
        const uint16_t first = c.samples[ch][0];
        for (std::size_t i = 0; i < c.Frames(); ++i) {
            ASSERT_EQ(c.samples[ch][i], static_cast<uint16_t>(first + i))
                << "channel " << ch << " skips at frame " << i;
        }
    }
    const Json meta = Json::parse(tool_test::ReadFile(path + ".json"), nullptr, false);
    ASSERT_TRUE(meta.is_object());
    EXPECT_EQ(meta["module"]["host"], "sa");
    EXPECT_EQ(meta["module"]["id"], 0);
    EXPECT_EQ(meta["data_lost"], false) << meta["losses"].dump();
    EXPECT_EQ(meta["remote"]["host"], "sa");
    EXPECT_TRUE(meta["remote"]["clock"].is_object()) << meta["remote"].dump();

    // Controls reach the host: its refusal of a setting while acquiring comes back, a stop
    // stops the host's module, a digital write is taken.
    r = page.Request({{"op", "threshold"}, {"id", FIRST_REMOTE}, {"value", "100:10"}});
    EXPECT_FALSE(r.value("ok", true));
    EXPECT_NE(r.value("error", "").find("acquiring"), std::string::npos) << r.dump();
    r = page.Request({{"op", "stop"}, {"id", FIRST_REMOTE}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(WaitFor([&] { return !HostRunning(*client_, "sa"); }, 10000));
    for (const auto& [op, value] : std::vector<std::pair<std::string, std::string>>{
             {"threshold", "100:10"}, {"clock", "2:5"}, {"input-type", "0:1"},
             {"dio-write", "0x5A"}}) {
        r = page.Request({{"op", op}, {"id", FIRST_REMOTE}, {"value", value}});
        EXPECT_TRUE(r.value("ok", false)) << op << ": " << r.dump();
    }
    r = page.Request({{"op", "dio-read"}, {"id", FIRST_REMOTE}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(r["value"].is_number_unsigned()) << r.dump();
    r = page.Request({{"op", "start"}, {"id", FIRST_REMOTE}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(HostRunning(*client_, "sa"));

    // A key no module has, and one beyond the keys, are refused.
    for (const int key : {FIRST_REMOTE + 1, 32, -1}) {
        r = page.Request({{"op", "stop"}, {"id", key}});
        EXPECT_FALSE(r.value("ok", true)) << key;
    }

    // The host gone: the page says so.
    ASSERT_TRUE(host->Kill());
    host->Wait();
    const Json gone = page.ModuleStatus(FIRST_REMOTE, [](const Json& m) {
        return m["present"] == false;
    });
    ASSERT_FALSE(gone.is_null()) << "the page never showed the host gone";
    EXPECT_NE(gone["error"].get<std::string>().find("sa"), std::string::npos) << gone.dump();
    End(scope);
}

// A host killed while its module is recorded: the capture keeps every frame that came and
// says, in its metadata and in Record's summary, that what followed was lost.
TEST_F(RemoteScope, AHostKilledWhileRecordedLeavesACaptureThatSaysSo) {
    auto host = Serve(*client_, url_, "sk");
    PageClient page(PageClient::Keeps::Texts);
    const std::string folder = (fs::current_path() / "remote_scope_killed").string();
    auto scope = StartScope(page, "sk:0", folder);
    ASSERT_FALSE(page.ModuleStatus(FIRST_REMOTE, [](const Json& m) {
                         return m["running"] == true && m["frames"].get<uint64_t>() > 1000;
                     }).is_null());
    Json r = page.Request({{"op", "record"}, {"id", FIRST_REMOTE}, {"action", "start"},
                           {"format", "csv"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const std::string path = r["path"];
    ASSERT_FALSE(page.ModuleStatus(FIRST_REMOTE, [](const Json& m) {
                         return m["recording"].is_object() &&
                                m["recording"].value("frames", uint64_t{0}) > 10000;
                     }).is_null());
    ASSERT_TRUE(host->Kill());
    host->Wait();
    const Json ended = page.ModuleStatus(FIRST_REMOTE, [](const Json& m) {
        return m["recording"].is_object() && m["recording"]["active"] == false;
    });
    ASSERT_FALSE(ended.is_null()) << "the recording never ended";
    EXPECT_NE(ended["recording"].value("complete", true), true) << ended["recording"].dump();

    tool_test::Capture c;
    ASSERT_TRUE(tool_test::ParseCsv(tool_test::ReadFile(path), c)) << path;
    const Json meta = Json::parse(tool_test::ReadFile(path + ".json"), nullptr, false);
    ASSERT_TRUE(meta.is_object());
    EXPECT_EQ(meta["data_lost"], true) << meta.dump();
    bool lostAtTheEnd = false;
    for (const Json& e : meta["losses"]) {
        lostAtTheEnd = lostAtTheEnd || (e["kind"] == "failed" && e["frame"] == c.Frames());
    }
    EXPECT_TRUE(lostAtTheEnd) << meta["losses"].dump() << " after " << c.Frames();
    End(scope);
}

// Record of a module whose host overruns (its drain throttled): each channel's loss is the
// range the host placed it in, in the capture's own frames, and the counter's real gap lies
// inside it.
TEST_F(RemoteScope, RecordGivesAHostsOverrunWithItsRange) {
    // The host reads 655,360 frames a second of the 1,000,000 its module makes: its ring
    // and the module's FIFO are full some 9 s after the start, well after Record began.
    auto host = Serve(*client_, url_, "sov", {"--throttle", "800"},
                      "id=0,ch0=counter,ch1=counter,rate=1000000");
    PageClient page(PageClient::Keeps::Texts);
    const std::string folder = (fs::current_path() / "remote_scope_overrun").string();
    auto scope = StartScope(page, "sov:0", folder);
    Json r;
    ASSERT_TRUE(WaitFor([&] {
        r = page.Request({{"op", "record"}, {"id", FIRST_REMOTE}, {"action", "start"},
                          {"format", "raw"}});
        return r.value("ok", false);
    }, 20000)) << r.dump();
    const std::string path = r["path"];
    std::this_thread::sleep_for(std::chrono::seconds(14));
    r = page.Request({{"op", "record"}, {"id", FIRST_REMOTE}, {"action", "stop"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    tool_test::Capture c;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(path), 2, c)) << path;
    const Json meta = Json::parse(tool_test::ReadFile(path + ".json"), nullptr, false);
    ASSERT_TRUE(meta.is_object());
    int overruns = 0;
    for (const Json& e : meta["losses"]) {
        if (e["kind"] != "overrun") {
            continue;
        }
        ++overruns;
        const int ch = e["channel"];
        const uint64_t first = e["frame"], last = e["last_frame"];
        std::size_t gap = 1;
        while (gap < c.Frames() &&
               static_cast<uint16_t>(c.samples[ch][gap - 1] + 1) == c.samples[ch][gap]) {
            ++gap;
        }
        ASSERT_LT(gap, c.Frames()) << "channel " << ch << " has no gap to place";
        EXPECT_LE(first, gap) << e.dump();
        EXPECT_GE(last, gap) << e.dump();
        EXPECT_LT(first, last) << "a range, not the frame it was reported at: " << e.dump();
        EXPECT_EQ(e["later_undetectable"], true) << e.dump();
    }
    EXPECT_EQ(overruns, 2) << meta["losses"].dump() << " in " << c.Frames() << " frames";
    End(scope);
    ASSERT_TRUE(host->Interrupt());
    host->Wait();
}

TEST_F(RemoteScope, AReadOnlyHostsModuleIsShownAndItsControlsRefused) {
    // The host starts its module itself; the view joins it and shows its samples.
    auto host = Serve(*client_, url_, "sro", {"--read-only"});
    PageClient page(PageClient::Keeps::Texts);
    auto scope = StartScope(page, "sro:0", (fs::current_path() / "remote_scope_ro").string());
    // Acquiring once the host's status says so, which comes about once a second.
    const Json st = page.ModuleStatus(FIRST_REMOTE, [](const Json& m) {
        return m.contains("host") && m.value("running", false);
    });
    ASSERT_FALSE(st.is_null()) << "the page never showed the module acquiring";
    EXPECT_EQ(st["readOnly"], true);
    const uint64_t seen = st["frames"];
    const Json later = page.ModuleStatus(FIRST_REMOTE, [seen](const Json& m) {
        return m.contains("host") && m.value("frames", uint64_t{0}) > seen;
    });
    ASSERT_FALSE(later.is_null()) << "no more samples came after " << seen;
    for (const auto& [op, value] : std::vector<std::pair<std::string, std::string>>{
             {"threshold", "100:10"}, {"dio-write", "1"}}) {
        const Json r = page.Request({{"op", op}, {"id", FIRST_REMOTE}, {"value", value}});
        EXPECT_FALSE(r.value("ok", true)) << op;
        EXPECT_NE(r.value("error", "").find("read-only"), std::string::npos) << r.dump();
    }
    End(scope);
}

TEST_F(RemoteScope, RefusesWhatItCannotShow) {
    const int closed = FreePort();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {{"--nats", "nats://127.0.0.1:" + std::to_string(closed)}, 7, "127.0.0.1"},
        {{"--nats", url_, "--id", "nohost:0"}, 7, "nohost"},
        {{"--nats", url_, "--id", "a:16"}, tool_test::EXIT_USAGE, "0 to 15"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"scope", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = StartTool(args, std::string("none"))->Wait();
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << ": " << r.err;
        EXPECT_TRUE(tool_test::Has(r.err, c.says)) << r.err;
    }
}

} // namespace
} // namespace quelbrin_net
