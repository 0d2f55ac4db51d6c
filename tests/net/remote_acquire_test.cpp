// quelbrin acquire --nats end to end: serve processes as hosts on real brokers, acquire as
// the user runs it, and its files read back independently of how it writes them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brokers.h"
#include "captures.h"
#include "hosts.h"
#include "hdf5_reader.h"
#include "nats_client.h"
#include "sample_message.h"
#include "subjects.h"
#include "tool_runner.h"
#include "wait_for.h"

namespace quelbrin_net {
namespace {

using Json = nlohmann::json;
using quelbrin_test::Broker;
using quelbrin_test::BrokerUrl;
using quelbrin_test::WaitFor;
using tool_test::Capture;
using tool_test::RunningTool;
using tool_test::RunResult;
using tool_test::StartTool;

const char* COUNTERS = "id=0,ch0=counter,ch1=counter;id=3,ch0=counter,ch1=counter";

// A serve process, waited for until it answers discovery.
std::unique_ptr<RunningTool> Serve(const std::string& url, const std::string& name,
                                   const char* sim, std::vector<std::string> extra = {}) {
    NatsClient client(quelbrin_test::UrlOnly(url.substr(0, url.find(','))));
    return quelbrin_test::StartHost(client, url, name, sim, extra);
}

// acquire of `frames` frames of `module` into `out`, while the broker `kind` is killed
// after `before` and started again `away` later (a cluster's `node` killed only, when given).
RunResult RecordThroughOutage(const std::string& url, const std::string& module,
                              const std::string& out, uint64_t frames, const std::string& kind,
                              std::chrono::milliseconds before, std::chrono::milliseconds away,
                              const std::string& node = "",
                              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"acquire", "--nats", url, "--id", module, "-n",
                                     std::to_string(frames), "-o", out, "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto recorder = StartTool(args, std::string("none"));
    std::this_thread::sleep_for(before);
    Broker("kill", kind, node);
    if (node.empty()) {
        std::this_thread::sleep_for(away);
        Broker("restart", kind);
    }
    return recorder->Wait();
}

void Stop(std::unique_ptr<RunningTool>& host) {
    ASSERT_TRUE(host->Interrupt());
    RunResult r = host->Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The module's status as its host answers it.
Json Status(NatsClient& client, const std::string& host, int id) {
    const std::string request = R"({"op":"status"})";
    auto reply = client.Request(ControlSubject(host, id), request.data(), request.size(), 5000);
    return reply ? Json::parse(reply->Text(), nullptr, false) : Json();
}

Json ReadJson(const std::string& path) {
    return Json::parse(tool_test::ReadFile(path), nullptr, false);
}

// Every sample one apart (mod 65536): a counter joined anywhere, nothing skipped.
::testing::AssertionResult Consecutive(const std::vector<uint16_t>& v) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (static_cast<uint16_t>(v[i - 1] + 1) != v[i]) {
            return ::testing::AssertionFailure() << "skips after sample " << i - 1;
        }
    }
    return ::testing::AssertionSuccess();
}

// The metadata of a module recorded from `host`: where it came from, its host's clock and
// kit, nothing lost.
void ExpectRemoteMetadata(const Json& m, const std::string& host, int id, uint64_t frames) {
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["module"]["id"], id);
    EXPECT_EQ(m["module"]["host"], host);
    EXPECT_EQ(m["samples_per_channel"], frames);
    EXPECT_EQ(m["data_lost"], false) << m["losses"].dump();
    EXPECT_EQ(m["kit"]["name"], "simulated");
    EXPECT_EQ(m["kit"]["simulated"], true);
    EXPECT_EQ(m["rate_source"], "kit");
    const Json& r = m["remote"];
    EXPECT_EQ(r["host"], host);
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["joined"], false);
    EXPECT_EQ(r["first_host_frame"], 0);
    EXPECT_TRUE(r["host_end"].is_null()) << r.dump();
    ASSERT_TRUE(r["clock"].is_object()) << r.dump();
    // Both hosts run on this computer: their clocks are ours, within the round trips.
    const int64_t offset = r["clock"]["offset_ns"], uncertainty = r["clock"]["uncertainty_ns"];
    EXPECT_LE(std::llabs(offset), uncertainty + 1000000) << r["clock"].dump();
    EXPECT_FALSE(r["clock"]["exchanges"].empty());
    ASSERT_FALSE(r["pairs"].empty());
    EXPECT_EQ(r["pairs"][0]["frame"], 0);
    EXPECT_EQ(r["pairs"][0]["host_frame"], 0);
}

// Each metadata text valid against the capture schema (Debian's python3-jsonschema).
void ExpectSchemaValid(const std::vector<Json>& texts) {
    const std::string file = tool_test::TestFile("metadata.json");
    std::ofstream(file) << Json(texts).dump();
    const std::string line = std::string("/usr/bin/python3 -c \"import json,sys,jsonschema; ") +
                             "s=json.load(open(sys.argv[1])); "
                             "[jsonschema.validate(m, s) for m in json.load(open(sys.argv[2]))]\" " +
                             QUELBRIN_CAPTURE_SCHEMA + " " + file;
    EXPECT_EQ(std::system(line.c_str()), 0) << "a metadata text the schema refuses";
}

// One module's samples and metadata from whatever the format made of it.
struct Recorded {
    Capture capture;
    Json metadata;
};

Recorded ReadModule(const std::string& output, const std::string& ext, const std::string& host,
                    int id) {
    Recorded r;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%02d", id);
    if (ext == "h5") {
        tool_test::Hdf5Reader f(output);
        EXPECT_TRUE(f.Open()) << output;
        const std::string group = "/modules/" + host + "-" + tag;
        r.capture.channels = 2;
        r.capture.samples[0] = f.Samples(group + "/ch0");
        r.capture.samples[1] = f.Samples(group + "/ch1");
        r.metadata = Json::parse(f.Text(group, "metadata"), nullptr, false);
        return r;
    }
    const std::string path =
        output.substr(0, output.rfind('.')) + "-" + host + "-m" + tag + "." + ext;
    const std::string bytes = tool_test::ReadFile(path);
    if (ext == "csv") {
        EXPECT_TRUE(tool_test::ParseCsv(bytes, r.capture)) << path;
    } else if (ext == "raw") {
        EXPECT_TRUE(tool_test::ParseRaw(bytes, 2, r.capture)) << path;
    } else {
        EXPECT_TRUE(tool_test::ParseWav(bytes, r.capture)) << path;
    }
    r.metadata = ReadJson(path + ".json");
    return r;
}

TEST(RemoteAcquire, TwoHostsIntoEveryFormat) {
    const std::string url = BrokerUrl("remote");
    auto a = Serve(url, "rec-a", COUNTERS);
    auto b = Serve(url, "rec-b", COUNTERS);
    const uint64_t frames = 100000;
    std::vector<Json> texts;
    for (const std::string ext : {"csv", "raw", "wav", "h5"}) {
        SCOPED_TRACE(ext);
        const std::string output = tool_test::TestFile("both." + ext);
        // HDF5 by duration: at the rate the hosts' kit tells, an exact number of frames.
        const std::vector<std::string> length =
            ext == "h5" ? std::vector<std::string>{"--duration", "1"}
                        : std::vector<std::string>{"-n", std::to_string(frames)};
        RunResult r = tool_test::RunTool({"acquire", "--nats", url, "--id", "rec-a:3,rec-b:3",
                                          length[0], length[1], "-o", output, "--json"},
                                         "none");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Json summary = Json::parse(r.Text(), nullptr, false);
        ASSERT_EQ(summary["modules"].size(), 2u) << r.out;
        EXPECT_EQ(summary["modules"][0]["host"], "rec-a");
        EXPECT_EQ(summary["modules"][1]["host"], "rec-b");
        for (const std::string host : {"rec-a", "rec-b"}) {
            Recorded m = ReadModule(output, ext, host, 3);
            EXPECT_TRUE(tool_test::HoldsCounter(m.capture, frames));
            ExpectRemoteMetadata(m.metadata, host, 3, frames);
            EXPECT_EQ(m.metadata["group"]["modules"], Json({"rec-a:3", "rec-b:3"}));
            texts.push_back(m.metadata);
        }
        // The Python package reads it back by host and ID.
        const std::string check =
            std::string("PYTHONPATH=") + QUELBRIN_PYTHON_PACKAGE + " /usr/bin/python3 -c \"" +
            "import sys, quelbrin; c = quelbrin.read_capture(sys.argv[1]); "
            "assert [(m.host, m.id, m.frames) for m in c] == "
            "[('rec-a', 3, 100000), ('rec-b', 3, 100000)], c.modules; "
            "assert c['rec-b', 3].samples[1][99999] == 99999 % 65536\" " + output;
        EXPECT_EQ(std::system(check.c_str()), 0) << "quelbrin.read_capture of " << output;
    }
    ExpectSchemaValid(texts);
    Stop(a);
    Stop(b);
}

// The first frame of `v` that does not follow its predecessor, or v.size().
std::size_t FirstGap(const std::vector<uint16_t>& v) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (static_cast<uint16_t>(v[i - 1] + 1) != v[i]) {
            return i;
        }
    }
    return v.size();
}

// A host whose module overruns (its drain throttled, as acquire --throttle makes it locally)
// sends each channel's overrun with the range it placed it in; the recorder started the
// recording and lost no frame on the way, so its frames are the host's and the range reaches
// its metadata, HDF5 loss table and summary unchanged, holding the counter's real gap.
TEST(RemoteAcquire, AHostsOverrunArrivesWithTheHostsRange) {
    const std::string url = BrokerUrl("remote");
    auto host = Serve(url, "rec-overrun", "id=0,ch0=counter,ch1=counter,rate=2000000",
                      {"--throttle", "400"});
    // The host's messages as sent, read beside the recorder.
    NatsClient tap(quelbrin_test::UrlOnly(url));
    std::mutex mutex;
    std::map<int, OverrunRange> sent; // by channel
    int unreadable = 0;
    auto sub = tap.Subscribe(SamplesSubject("rec-overrun", 0), [&](const Message& msg) {
        SampleMessage m;
        std::string error;
        std::lock_guard<std::mutex> lock(mutex);
        if (!DecodeSampleMessage(msg.Data(), msg.Size(), m, error)) {
            ++unreadable;
            return;
        }
        for (int c = 0; c < 2; ++c) {
            if (m.header.loss.overrun[c].Any()) {
                EXPECT_EQ(sent.count(c), 0u) << "a second overrun on channel " << c;
                sent[c] = m.header.loss.overrun[c];
            }
        }
    });
    sub->SetPendingLimits(1 << 20, 1 << 30);
    ASSERT_TRUE(tap.Flush(5000));
    const uint64_t frames = 5500000; // past the library's ring, so that the gaps lie inside
    const std::string out = tool_test::OnMemoryFileSystem(tool_test::TestFile("overrun.h5"));
    RunResult r = tool_test::RunTool(
        {"acquire", "--nats", url, "--id", "rec-overrun:0", "-n", std::to_string(frames), "-o", out},
        "none");
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("later gaps on it cannot be seen"), std::string::npos) << r.err;
    ASSERT_TRUE(tap.Flush(5000));
    sub.reset();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(unreadable, 0);

    tool_test::Hdf5Reader f(out);
    ASSERT_TRUE(f.Open()) << out;
    const std::string group = "/modules/rec-overrun-00";
    const Json m = Json::parse(f.Text(group, "metadata"), nullptr, false);
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["samples_per_channel"], frames);
    // Rows of channel, frame_index, last_index, later_undetectable.
    const std::vector<uint64_t> rows = f.LossRows(group);
    ASSERT_EQ(m["losses"].size(), 2u) << m["losses"].dump();
    ASSERT_EQ(rows.size(), 2u * 4);
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& e = m["losses"][i];
        ASSERT_EQ(e["kind"], "overrun") << "no frame lost on the way: " << e.dump();
        const int c = e["channel"];
        ASSERT_EQ(sent.count(c), 1u) << "the host sent no range for channel " << c;
        const OverrunRange& host = sent[c];
        // Frame for frame the host's: the recording's frame k is the host's frame k.
        EXPECT_EQ(e["frame"], host.frame) << e.dump();
        EXPECT_EQ(e["last_frame"], host.lastFrame) << e.dump();
        EXPECT_EQ(e["later_undetectable"], host.laterUndetectable);
        EXPECT_EQ(e["ring_full"], (host.causes & LOSS_LIBRARY_RING) != 0) << e.dump();
        EXPECT_EQ(std::vector<uint64_t>(rows.begin() + static_cast<long>(4 * i),
                                        rows.begin() + static_cast<long>(4 * i + 4)),
                  (std::vector<uint64_t>{static_cast<uint64_t>(c), host.frame, host.lastFrame,
                                         host.laterUndetectable}));
        const std::vector<uint16_t> values = f.Samples(group + "/ch" + std::to_string(c));
        ASSERT_EQ(values.size(), frames);
        const std::size_t gap = FirstGap(values);
        ASSERT_LT(gap, frames) << "channel " << c << " has no gap to place";
        EXPECT_LE(host.frame, gap) << "channel " << c;
        EXPECT_GE(host.lastFrame, gap) << "channel " << c;
        char said[160];
        std::snprintf(said, sizeof said,
                      "overrun: channel %d's first gap lies just before a sample from %llu to "
                      "%llu",
                      c, static_cast<unsigned long long>(host.frame),
                      static_cast<unsigned long long>(host.lastFrame));
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    }
    std::remove(out.c_str());
    Stop(host);
}

TEST(RemoteAcquire, RefusesWhatItCannotRecord) {
    const std::string url = BrokerUrl("remote");
    auto host = Serve(url, "rec-ro", COUNTERS, {"--read-only"});
    const std::string out = tool_test::TestFile("refused.csv");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{"--id", "rec-ro:0"}, 2, "serves read-only: give --join"},
        {{"--id", "rec-none:0"}, 7, "host rec-none did not answer"},
        {{"--id", "rec-ro:5", "--join"}, 3, "serves no module 5 (it serves 0, 3)"},
        {{"--id", "3"}, 2, "name each module as HOST:ID"},
        {{"--id", "rec-ro:16"}, 2, "must be 0 to 15"},
        {{"--id", "rec-ro:0,rec-ro:0", "--join"}, 2, "twice"},
        {{"--id", "rec-ro:0", "--join", "--clock", "0:10"}, 2, "leave out --clock"},
        {{"--all"}, 2, "--all and --plan"},
        // A scale for a module not recorded: another host's, or this computer's module 0,
        // which the host's module 0 is not.
        {{"--id", "rec-ro:0", "--join", "--scale", "rec-x:0.ch0=1:0:V"}, 2,
         "module rec-x:0 is not in this recording"},
        {{"--id", "rec-ro:0", "--join", "--scale", "0.ch0=1:0:V"}, 2,
         "module 0 is not in this recording"},
        {{"--id", "rec-ro:0", "--lease", "0.5"}, 2, "--lease must be 0 (none) or 1 to 3600"},
        {{"--id", "rec-ro:0", "--lease", "3601"}, 2, "--lease"},
        {{"--id", "rec-ro:0", "--lease", "nan"}, 2, "--lease"},
        {{"--id", "rec-ro:0", "--join", "--lease", "5"}, 2, "--join starts none"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"acquire", "--nats", url, "-n", "1000", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = tool_test::RunTool(args, "none");
        EXPECT_EQ(r.exitCode, c.code) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(tool_test::FileExists(out));
    }
    // No broker there at all: the network's exit code, nothing written.
    RunResult down = tool_test::RunTool(
        {"acquire", "--nats", "nats://127.0.0.1:1", "--id", "x:0", "-o", out}, "none");
    EXPECT_EQ(down.exitCode, 7) << down.err;
    EXPECT_NE(down.err.find("cannot connect"), std::string::npos) << down.err;
    Stop(host);
}

// A rig's calibration keyed HOST:ID reaches the module of that host only (the key "0" is
// this computer's module 0, not a host's); --scale and --name keyed so lie over it. The
// metadata and the HDF5 channel attributes carry what each module was given.
TEST(RemoteAcquire, CalibrationKeyedByHostAndIdReachesThatHostsModule) {
    const std::string url = BrokerUrl("remote");
    auto a = Serve(url, "cal-a", COUNTERS);
    auto b = Serve(url, "cal-b", COUNTERS);
    const std::string rig = tool_test::TestFile("rig-calibration.json");
    std::ofstream(rig) << R"({"modules": {
        "cal-a:0": {"ch0": {"name": "oven", "unit": "degC", "gain": 0.5, "offset": -10},
                    "ch1": {"name": "spare"}},
        "0": {"ch0": {"name": "local", "unit": "V", "gain": 2, "offset": 0},
              "ch1": {"name": "local"}}}})";
    const std::string out = tool_test::TestFile("calibrated.h5");
    RunResult r = tool_test::RunTool(
        {"acquire", "--nats", url, "--id", "cal-a:0,cal-b:0", "-n", "20000", "-o", out,
         "--calibration", rig, "--scale", "cal-b:0.ch1=0.001:0:V", "--name", "cal-b:0.ch1=probe",
         "--scale", "cal-a:0.ch0=0.25:1:K"},
        "none");
    ASSERT_EQ(r.exitCode, 0) << r.err;

    struct Channel {
        Json name;    // null: none
        const char* unit;
        double gain, offset;
    };
    const struct {
        const char* host;
        Channel ch[2];
    } expected[] = {
        // --scale replaces the file's scale of cal-a:0's ch0 and keeps its name.
        {"cal-a", {{"oven", "K", 0.25, 1}, {"spare", "counts", 1, 0}}},
        {"cal-b", {{nullptr, "counts", 1, 0}, {"probe", "V", 0.001, 0}}},
    };
    tool_test::Hdf5Reader f(out);
    ASSERT_TRUE(f.Open()) << out;
    std::vector<Json> texts;
    for (const auto& m : expected) {
        SCOPED_TRACE(m.host);
        const std::string group = std::string("/modules/") + m.host + "-00";
        const Json meta = Json::parse(f.Text(group, "metadata"), nullptr, false);
        ASSERT_TRUE(meta.is_object());
        EXPECT_EQ(meta["module"]["host"], m.host);
        texts.push_back(meta);
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(c);
            const Channel& want = m.ch[c];
            const bool scaled = std::string(want.unit) != "counts";
            EXPECT_EQ(meta["channel_names"][c], want.name) << meta["channel_names"].dump();
            const Json& cal = meta["calibration"][c];
            if (scaled) {
                EXPECT_EQ(cal["unit"], want.unit) << cal.dump();
                EXPECT_DOUBLE_EQ(cal["gain"].get<double>(), want.gain);
                EXPECT_DOUBLE_EQ(cal["offset"].get<double>(), want.offset);
            } else {
                EXPECT_TRUE(cal.is_null()) << cal.dump();
            }
            const std::string dataset = group + "/ch" + std::to_string(c);
            EXPECT_EQ(f.Text(dataset, "name"), want.name.is_null() ? "<none>"
                                                                   : want.name.get<std::string>());
            EXPECT_EQ(f.Text(dataset, "units"), want.unit);
            EXPECT_DOUBLE_EQ(f.Scalar<double>(dataset, "gain", H5T_NATIVE_DOUBLE), want.gain);
            EXPECT_DOUBLE_EQ(f.Scalar<double>(dataset, "offset", H5T_NATIVE_DOUBLE), want.offset);
            EXPECT_EQ(f.Scalar<int8_t>(dataset, "calibrated", H5T_NATIVE_INT8), scaled ? 1 : 0);
        }
        EXPECT_EQ(f.Samples(group + "/ch0").size(), 20000u);
    }
    ExpectSchemaValid(texts);
    Stop(a);
    Stop(b);
}

// A recorder that starts the module and one that joins it as it runs both complete; the
// joined one numbers its first frame 0 and says where that lies in the host's recording.
TEST(RemoteAcquire, TwoConsumersAtOnce) {
    const std::string url = BrokerUrl("remote");
    auto host = Serve(url, "rec-two", COUNTERS);
    const std::string first = tool_test::TestFile("first.raw");
    const std::string second = tool_test::TestFile("second.raw");
    auto starter = StartTool({"acquire", "--nats", url, "--id", "rec-two:0", "-n", "400000",
                              "-o", first, "-q"},
                             std::string("none"));
    NatsClient client(quelbrin_test::UrlOnly(url));
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& reply : client.Gather(DISCOVER_SUBJECT, "", 200)) {
            Json a = Json::parse(reply, nullptr, false);
            if (a.value("host", "") == "rec-two" && a["modules"][0].value("running", false)) {
                return true;
            }
        }
        return false;
    }, 20000));
    RunResult joined = tool_test::RunTool({"acquire", "--nats", url, "--id", "rec-two:0",
                                           "--join", "-n", "100000", "-o", second, "-q"},
                                          "none");
    RunResult started = starter->Wait();
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ASSERT_EQ(joined.exitCode, 0) << joined.err;

    Capture whole, part;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(first), 2, whole));
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(second), 2, part));
    EXPECT_TRUE(tool_test::HoldsCounter(whole, 400000));
    ASSERT_EQ(part.Frames(), 100000u);
    EXPECT_TRUE(Consecutive(part.samples[0]));
    const Json m = ReadJson(second + ".json");
    EXPECT_EQ(m["remote"]["joined"], true);
    const uint64_t at = m["remote"]["first_host_frame"];
    EXPECT_GT(at, 0u);
    // The joined recording's frame 0 is the host's frame `at`: the same counter value.
    EXPECT_EQ(part.samples[0][0], static_cast<uint16_t>(at));
    EXPECT_EQ(m["data_lost"], false);
    Stop(host);
}

// A recorder killed with its module running: the module's lease lapses, the host stops it
// and frees it for the next start, and a recorder that joined it says where and why it
// stopped (exit 3, as for a module stopped by another program), having lost nothing.
TEST(RemoteAcquire, AKilledRecordersLeaseLapsesAndFreesItsModule) {
    const std::string url = BrokerUrl("remote");
    auto host = Serve(url, "rec-lease", COUNTERS);
    NatsClient client(quelbrin_test::UrlOnly(url));
    const std::string first = tool_test::TestFile("leased.raw");
    const std::string joined = tool_test::TestFile("lease-joined.raw");
    auto starter = StartTool({"acquire", "--nats", url, "--id", "rec-lease:0", "--lease", "2",
                              "--duration", "60", "-o", first, "-q"},
                             std::string("none"));
    ASSERT_TRUE(WaitFor([&] { return Status(client, "rec-lease", 0).value("running", false); },
                        20000));
    // While its starter holds the lease a start is refused, saying for how long it runs.
    RunResult refused = tool_test::RunTool({"acquire", "--nats", url, "--id", "rec-lease:0",
                                            "-n", "1000", "-o", tool_test::TestFile("no.raw")},
                                           "none");
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    EXPECT_NE(refused.err.find("lease runs"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("give --join"), std::string::npos) << refused.err;
    auto joiner = StartTool({"acquire", "--nats", url, "--id", "rec-lease:0", "--join",
                             "--duration", "60", "-o", joined, "-q"},
                            std::string("none"));
    ASSERT_TRUE(WaitFor([&] { return tool_test::ReadFile(joined).size() > 40000; }, 20000));

    ASSERT_TRUE(starter->Kill());
    starter->Wait();
    ASSERT_TRUE(WaitFor([&] { return !Status(client, "rec-lease", 0).value("running", true); },
                        20000))
        << "the module acquires on after its lease";
    EXPECT_EQ(Status(client, "rec-lease", 0)["last_stop"], "lease expired");

    RunResult j = joiner->Wait();
    EXPECT_EQ(j.exitCode, 3) << j.err;
    EXPECT_NE(j.err.find("module rec-lease:0 was ended by its host after"), std::string::npos)
        << j.err;
    EXPECT_NE(j.err.find("lease of the client that started it expired"), std::string::npos)
        << j.err;
    Capture c;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(joined), 2, c));
    EXPECT_TRUE(Consecutive(c.samples[0]));
    const Json m = ReadJson(joined + ".json");
    ASSERT_TRUE(m["remote"]["host_end"].is_string()) << m["remote"].dump();
    const std::string said = m["remote"]["host_end"];
    EXPECT_TRUE(tool_test::Has(said, "lease expired (not renewed for 2 s): ended")) << said;
    EXPECT_EQ(m["data_lost"], false) << m["losses"].dump();
    EXPECT_EQ(m["samples_per_channel"], c.Frames());
    ExpectSchemaValid({m});

    // Free again: the next recorder starts it and records every frame.
    const std::string next = tool_test::TestFile("after-lease.raw");
    RunResult again = tool_test::RunTool({"acquire", "--nats", url, "--id", "rec-lease:0", "-n",
                                          "100000", "-o", next, "-q"},
                                         "none");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    Capture after;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(next), 2, after));
    EXPECT_TRUE(tool_test::HoldsCounter(after, 100000));
    Stop(host);
}

// A recorder renews its lease: a short one holds a recording many times its length.
TEST(RemoteAcquire, ARenewedLeaseKeepsALongRecordingGoing) {
    const std::string url = BrokerUrl("remote");
    auto host = Serve(url, "rec-renew", COUNTERS);
    const std::string out = tool_test::TestFile("renewed.raw");
    const uint64_t frames = 600000; // 6 s at the simulated 100000 frames a second
    RunResult r = tool_test::RunTool({"acquire", "--nats", url, "--id", "rec-renew:0",
                                      "--lease", "1", "-n", std::to_string(frames), "-o", out,
                                      "-q"},
                                     "none");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Capture c;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(out), 2, c));
    EXPECT_TRUE(tool_test::HoldsCounter(c, frames));
    EXPECT_TRUE(ReadJson(out + ".json")["remote"]["host_end"].is_null());
    Stop(host);
}

// A host whose serve is stopped mid-recording ends the recording there: the recorder keeps
// every frame the host sent, says who ended it, and asks nothing of a host that is gone.
TEST(RemoteAcquire, AHostStoppedMidRecordingEndsItThere) {
    const std::string url = BrokerUrl("remote");
    auto host = Serve(url, "rec-end", COUNTERS);
    const std::string out = tool_test::TestFile("ended.raw");
    auto recorder = StartTool({"acquire", "--nats", url, "--id", "rec-end:0", "-n", "50000000",
                               "-o", out, "-q"},
                              std::string("none"));
    NatsClient client(quelbrin_test::UrlOnly(url));
    ASSERT_TRUE(WaitFor([&] {
        const Json s = Status(client, "rec-end", 0);
        return s.is_object() && s.value("frames", uint64_t{0}) >= 50000;
    }, 20000));
    Stop(host);
    RunResult r = recorder->Wait();
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(tool_test::Has(r.err, "module rec-end:0 was ended by its host")) << r.err;
    EXPECT_FALSE(tool_test::Has(r.err, "did not answer")) << r.err;

    Capture c;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(out), 2, c));
    const Json m = ReadJson(out + ".json");
    ASSERT_TRUE(m["remote"]["host_end"].is_string()) << m["remote"].dump();
    const std::string said = m["remote"]["host_end"];
    EXPECT_TRUE(tool_test::Has(said, "ended (interrupted) after " +
                                         std::to_string(c.Frames()) + " frames"))
        << said;
    EXPECT_GE(c.Frames(), 50000u);
    EXPECT_TRUE(tool_test::HoldsCounter(c, c.Frames()));
    EXPECT_EQ(m["data_lost"], false) << m["losses"].dump();
    ExpectSchemaValid({m});
}

// Every start goes out before any reply is taken: a host that refuses (its kit runs the
// module at another rate than declared) fails the recording with its reason, and the module
// of the other host, started by the same round of requests, is stopped again.
TEST(RemoteAcquire, AStartRefusedStopsTheModulesStartedWithIt) {
    const std::string url = BrokerUrl("remote");
    auto fast = Serve(url, "rec-fast", "id=0,rate=200000,ch0=counter,ch1=counter");
    auto right = Serve(url, "rec-right", "id=0,rate=100000,ch0=counter,ch1=counter");
    const std::string out = tool_test::TestFile("refused-start.raw");
    RunResult r = tool_test::RunTool({"acquire", "--nats", url, "--id", "rec-fast:0,rec-right:0",
                                      "--rate", "100000", "-o", out, "-q"},
                                     "none");
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(tool_test::Has(r.err, "module 0 of host rec-fast refused to start: module 0 is "
                                      "declared to run at 100000 samples per second"))
        << r.err;
    NatsClient client(quelbrin_test::UrlOnly(url));
    Json status;
    ASSERT_TRUE(WaitFor([&] {
        status = Status(client, "rec-right", 0);
        return status.is_object() && status.value("running", true) == false;
    }, 20000)) << status.dump();
    EXPECT_EQ(status["run"], 1) << "the module was started once, and stopped: " << status.dump();
    Stop(fast);
    Stop(right);
}

// A read-only host runs its modules as its command line says (here the clock, which makes
// the kit's rate); a recorder joins them and records every frame from where it came in.
TEST(RemoteAcquire, JoinsAReadOnlyHostsOwnRecording) {
    const std::string url = BrokerUrl("remote");
    auto host = Serve(url, "rec-own", COUNTERS, {"--read-only", "--clock", "0:10"});
    const std::string out = tool_test::TestFile("own.raw");
    const uint64_t frames = 200000;
    RunResult r = tool_test::RunTool({"acquire", "--nats", url, "--id", "rec-own:0,rec-own:3",
                                      "--join", "-n", std::to_string(frames), "-o", out, "-q"},
                                     "none");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const std::string tag : {"00", "03"}) {
        SCOPED_TRACE(tag);
        const std::string path = out.substr(0, out.rfind('.')) + "-rec-own-m" + tag + ".raw";
        Capture c;
        ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(path), 2, c));
        ASSERT_EQ(c.Frames(), frames);
        EXPECT_TRUE(Consecutive(c.samples[0]));
        EXPECT_TRUE(Consecutive(c.samples[1]));
        const Json m = ReadJson(path + ".json");
        EXPECT_EQ(m["data_lost"], false) << m["losses"].dump();
        EXPECT_EQ(m["remote"]["joined"], true);
        const uint64_t at = m["remote"]["first_host_frame"];
        EXPECT_EQ(c.samples[0][0], static_cast<uint16_t>(at));
        // Clock type 0 value 10 runs the simulated module at 8 MHz / 11, not its 100000.
        EXPECT_EQ(m["rate_source"], "kit");
        EXPECT_NEAR(m["rate"].get<double>(), 8e6 / 11, 0.01) << m.dump();
    }
    Stop(host);
}

// Without a stream, what the broker's death takes is reported where it is missing: the
// counter in the file jumps by exactly the lost frames at each loss's frame.
TEST(RemoteAcquire, BrokerRestartReportsEveryLostFrameAtItsPlace) {
    const std::string url = BrokerUrl("remote-restart");
    // 4 MB a second: the broker away for three seconds is more than the host's client
    // keeps for it, so frames are lost whichever side reconnects first.
    auto host = Serve(url, "rec-restart", "id=0,rate=1000000,ch0=counter,ch1=counter");
    const std::string out = tool_test::OnMemoryFileSystem(tool_test::TestFile("restart.raw"));
    const uint64_t frames = 7000000;
    RunResult r = RecordThroughOutage(url, "rec-restart:0", out, frames, "remote-restart",
                                      std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds(3000));
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("samples were lost"), std::string::npos) << r.err;

    Capture c;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(out), 2, c));
    const Json m = ReadJson(out + ".json");
    ASSERT_TRUE(m.is_object());
    ASSERT_FALSE(m["losses"].empty());
    // The host's dropped frames and those lost on the way may share one place.
    std::map<uint64_t, uint64_t> gaps; // frame -> frames lost just before it
    uint64_t lost = 0;
    for (const Json& e : m["losses"]) {
        const std::string kind = e["kind"];
        ASSERT_TRUE(kind == "network" || kind == "backlog") << e.dump();
        EXPECT_EQ(e["last_frame"], e["frame"]) << "a remote loss has one exact place";
        gaps[e["frame"].get<uint64_t>()] += e["samples"].get<uint64_t>();
        lost += e["samples"].get<uint64_t>();
    }
    for (const auto& [at, n] : gaps) {
        ASSERT_GT(at, 0u);
        ASSERT_LT(at, c.Frames());
        EXPECT_EQ(static_cast<uint16_t>(c.samples[0][at] - c.samples[0][at - 1]),
                  static_cast<uint16_t>(n + 1))
            << "the loss at " << at << " is not where the counter jumps";
    }
    // The host numbered `frames` frames: each is in the file or in a loss.
    EXPECT_EQ(c.Frames() + lost, frames);
    std::remove(out.c_str());
    std::remove((out + ".json").c_str());
    Stop(host);
}

// From a durable host the recorder reads the stream, which keeps every frame through the
// broker's death.
TEST(RemoteAcquire, DurableHostLosesNothingToABrokerRestart) {
    const std::string url = BrokerUrl("remote-restart-js");
    auto host = Serve(url, "rec-durable", COUNTERS, {"--durable", "--durable-bytes", "67108864"});
    const std::string out = tool_test::TestFile("durable.raw");
    const uint64_t frames = 500000;
    RunResult r = RecordThroughOutage(url, "rec-durable:0", out, frames, "remote-restart-js",
                                      std::chrono::milliseconds(1500),
                                      std::chrono::milliseconds(1000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Capture c;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(out), 2, c));
    EXPECT_TRUE(tool_test::HoldsCounter(c, frames));
    EXPECT_EQ(ReadJson(out + ".json")["data_lost"], false);
    Stop(host);
}

// The broker away for longer than the recording's lease: the host, cut off, cannot hear the
// renewals and holds the lease until the broker is back, so the module is not stopped and the
// recording (from the host's stream) gets every frame.
TEST(RemoteAcquire, ABrokerRestartLongerThanTheLeaseDoesNotStopTheModule) {
    const std::string url = BrokerUrl("remote-restart-js");
    auto host = Serve(url, "rec-lease-js", COUNTERS,
                      {"--durable", "--durable-bytes", "67108864"});
    const std::string out = tool_test::TestFile("lease-restart.raw");
    const uint64_t frames = 900000;
    RunResult r = RecordThroughOutage(url, "rec-lease-js:0", out, frames, "remote-restart-js",
                                      std::chrono::milliseconds(1500),
                                      std::chrono::milliseconds(4000), "", {"--lease", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Capture c;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(out), 2, c));
    EXPECT_TRUE(tool_test::HoldsCounter(c, frames));
    ASSERT_TRUE(host->Interrupt());
    RunResult served = host->Wait();
    EXPECT_EQ(served.exitCode, 0) << served.err;
    EXPECT_NE(served.err.find("leases wait"), std::string::npos) << served.err;
    EXPECT_EQ(served.err.find("lease expired"), std::string::npos) << served.err;
}

// A broker that asks for a user: acquire passes the credentials it is given and no secret
// shows anywhere; without them the broker refuses it.
TEST(RemoteAcquire, BrokerWithAUserAndPassword) {
    const std::string plain = BrokerUrl("remote-auth");
    const std::string url = "nats://rig:s3cret-pass@" + plain.substr(plain.find("://") + 3);
    auto host = Serve(url, "rec-auth", COUNTERS);
    const std::string out = tool_test::TestFile("auth.csv");
    RunResult refused =
        tool_test::RunTool({"acquire", "--nats", plain, "--id", "rec-auth:0", "-o", out}, "none");
    EXPECT_EQ(refused.exitCode, 7) << refused.err;
    EXPECT_FALSE(tool_test::FileExists(out));
    RunResult r = tool_test::RunTool({"acquire", "--nats", plain, "--nats-user", "rig",
                                      "--nats-password", "s3cret-pass", "--id", "rec-auth:0",
                                      "-n", "20000", "-o", out},
                                     "none");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Capture c;
    ASSERT_TRUE(tool_test::ParseCsv(tool_test::ReadFile(out), c));
    EXPECT_TRUE(tool_test::HoldsCounter(c, 20000));
    const std::string meta = tool_test::ReadFile(out + ".json");
    EXPECT_NE(meta.find("\"broker\""), std::string::npos);
    for (const std::string& text : std::vector<std::string>{r.out, r.err, refused.err, meta}) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
    Stop(host);
}

// A three-node cluster keeping the host's stream on every node: the node the host (and
// perhaps the recorder) is connected to, killed mid-recording, takes no frame with it.
TEST(RemoteAcquire, ClusterWithThreeReplicasHoldsEveryFrameThroughANodesDeath) {
    const std::string urls = BrokerUrl("remote-cluster");
    const std::string first = urls.substr(0, urls.find(','));
    auto host = Serve(first, "rec-cluster", COUNTERS,
                      {"--durable", "--durable-replicas", "3", "--durable-bytes", "67108864"});
    const std::string out = tool_test::TestFile("cluster.raw");
    const uint64_t frames = 500000;
    RunResult r = RecordThroughOutage(urls, "rec-cluster:0", out, frames, "remote-cluster",
                                      std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds(0), "1");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Capture c;
    ASSERT_TRUE(tool_test::ParseRaw(tool_test::ReadFile(out), 2, c));
    EXPECT_TRUE(tool_test::HoldsCounter(c, frames));
    EXPECT_EQ(ReadJson(out + ".json")["data_lost"], false);
    Stop(host);
    Broker("restart", "remote-cluster", "1");
}

} // namespace
} // namespace quelbrin_net
