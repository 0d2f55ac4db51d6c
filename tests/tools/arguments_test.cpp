// Bad command lines: each is refused with exit code 2 and a message naming the problem,
// before the library is opened. The kit here cannot even open (an invalid QUELBRIN_SIM),
// so a command that reached the library would end with exit code 3 instead.
#include <gtest/gtest.h>

#include "tool_runner.h"

namespace tool_test {
namespace {

constexpr const char* BROKEN_KIT = "id=0,rat=5";

struct BadArguments {
    std::vector<std::string> args;
    const char* says; // a part of the message
};

class Arguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(Arguments, AreRefusedBeforeTheLibraryOpens) {
    const auto& c = GetParam();
    const auto r = RunTool(c.args, BROKEN_KIT);
    EXPECT_EQ(r.exitCode, EXIT_USAGE) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot open the library"), std::string::npos) << r.err;
}

std::vector<std::string> Acquire(std::vector<std::string> more) {
    more.insert(more.begin(), {"acquire", "--output", "-", "--samples", "1"});
    return more;
}

// Windows builds have no HDF5, and name only what they write.
#ifdef _WIN32
constexpr const char* UNKNOWN_EXTENSION =
    "unknown extension '.mp3' of x.mp3: name the file .csv, .raw or .wav, or give --format csv, "
    "raw or wav";
#else
constexpr const char* UNKNOWN_EXTENSION =
    "unknown extension '.mp3' of x.mp3: name the file .csv, .raw, .wav or .h5, or give --format "
    "csv, raw, wav or hdf5";
#endif

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        BadArguments{{}, "A subcommand is required"},
        BadArguments{{"scan"}, "unknown command 'scan'"},
        BadArguments{{"list", "--bogus"}, "--bogus"},
        BadArguments{{"status", "--id", "16"}, "--id"},
        BadArguments{{"status", "--id", "-1"}, "--id"},
        BadArguments{{"status", "--id", "x"}, "--id"},
        BadArguments{{"status", "--wait", "-1"}, "--wait"},
        BadArguments{{"dio"}, "subcommand"},
        BadArguments{{"dio", "write"}, "VALUE"},
        BadArguments{{"dio", "write", "256"}, "0 to 255, not 256"},
        BadArguments{{"dio", "write", "-1"}, "0 to 255, not -1"},
        BadArguments{{"dio", "write", "0x1G"}, "whole number"},
        // The clock table: each type's first refused value, on both sides.
        BadArguments{{"config", "--clock", "0:6"}, "clock type 0 must be 7 to 199, not 6"},
        BadArguments{{"config", "--clock", "0:200"}, "7 to 199, not 200"},
        BadArguments{{"config", "--clock", "1:20"}, "0 to 19, not 20"},
        BadArguments{{"config", "--clock", "2:16"}, "0 to 15, not 16"},
        BadArguments{{"config", "--clock", "3:12"}, "0 to 11, not 12"},
        BadArguments{{"config", "--clock", "4:1"}, "must be 0, not 1"},
        BadArguments{{"config", "--clock", "5:25"}, "0 to 24, not 25"},
        BadArguments{{"config", "--clock", "6:0"}, "clock type must be 0 to 5, not 6"},
        BadArguments{{"config", "--clock", "0:7:9"}, "parameter must be 0 to 8, not 9"},
        BadArguments{{"config", "--clock", "0"}, "TYPE:VALUE"},
        BadArguments{{"config", "--clock", "0:7:0:0"}, "TYPE:VALUE"},
        BadArguments{{"scope", "--id", "0,0"}, "module 0 is named twice"},
        BadArguments{{"scope", "--id", "0,16"}, "'16' is not a device ID"},
        BadArguments{{"scope", "--id", "0,"}, "'' is not a device ID"},
        BadArguments{{"scope", "--id", "0", "--all"}, "excludes"},
        BadArguments{{"scope", "--port", "65536"}, "--port"},
        BadArguments{{"scope", "--listen", "scope.example"}, "not an IP address"},
        BadArguments{{"scope", "--record-folder", "no-such-folder/below"}, "is not a folder"},
        BadArguments{{"config", "--threshold", "0"}, "level must be 1 to 65534, not 0"},
        BadArguments{{"config", "--threshold", "65535"}, "not 65535"},
        BadArguments{{"config", "--threshold", "-5:0"}, "not -5"},
        BadArguments{{"config", "--threshold", "100:3278"}, "band must be 0 to 3277, not 3278"},
        BadArguments{{"config", "--threshold", "100:-1"}, "not -1"},
        BadArguments{{"config", "--threshold", "100:"}, "whole number"},
        BadArguments{{"config", "--input-type", "2:0"}, "input type 1 must be 0 to 1, not 2"},
        BadArguments{{"config", "--input-type", "0:2"}, "input type 2 must be 0 to 1, not 2"},
        BadArguments{{"config", "--input-type", "1"}, "T1:T2"},
        BadArguments{Acquire({"--clock", "0:6"}), "7 to 199, not 6"},
        BadArguments{Acquire({"--threshold", "70000"}), "not 70000"},
        BadArguments{Acquire({"--input-type", "0:5"}), "not 5"},
        BadArguments{Acquire({"--channels", "3"}), "--channels"},
        BadArguments{Acquire({"--channels", "0"}), "--channels"},
        BadArguments{Acquire({"--option", "4"}), "--option"},
        BadArguments{Acquire({"--count", "0"}), "--count"},
        BadArguments{Acquire({"--count", "1048577"}), "--count"},
        BadArguments{Acquire({"--count2", "-1"}), "--count2"},
        BadArguments{Acquire({"--count2", "1048577"}), "--count2"},
        BadArguments{Acquire({"--count", "5", "--count2", "5"}), "excludes"},
        BadArguments{{"acquire", "--count", "5", "--samples", "6"},
                     "more than the module acquires"},
        BadArguments{Acquire({"--duration", "1"}), "excludes"},
        BadArguments{{"acquire", "--samples", "0"}, "--samples"},
        BadArguments{{"acquire", "--samples", "-3"}, "--samples"},
        BadArguments{{"acquire", "--duration", "0"}, "--duration"},
        BadArguments{{"acquire", "--duration", "soon"}, "--duration"},
        BadArguments{Acquire({"--format", "flac"}), "unknown format 'flac'"},
        BadArguments{Acquire({"--rate", "0"}), "--rate"},
        BadArguments{Acquire({"--format", "wav", "--rate", "44100.5"}), "whole number"},
        BadArguments{Acquire({"--throttle", "-1"}), "--throttle"},
        BadArguments{{"acquire", "--samples", "5", "--split", "1GiB"}, "--output NAME.EXT"},
        BadArguments{{"acquire", "--samples", "1", "--split", "1XB", "-o", "x.raw"}, "--split"},
        BadArguments{{"acquire", "--samples", "1", "-o", "x.mp3"}, UNKNOWN_EXTENSION},
        // Every number finite and within its bounds, written as a person writes them.
        BadArguments{{"list", "--wait", "nan"}, "--wait: must be a finite number, not nan"},
        BadArguments{{"list", "--wait", "inf"}, "not inf"},
        BadArguments{{"acquire", "--duration", "nan"}, "--duration: must be a finite number"},
        BadArguments{{"acquire", "--duration", "1e9"}, "must be 0.001 to 10000000, not 1e9"},
        BadArguments{Acquire({"--rate", "nan"}), "--rate: must be a finite number"},
        BadArguments{Acquire({"--start-timeout", "-1"}), "--start-timeout"},
        BadArguments{{"acquire", "--samples", "4611686018427387904", "-c", "2", "-f", "wav"},
                     "must be 1 to 1000000000000000, not 4611686018427387904"},
        BadArguments{{"acquire", "--samples", "9223372036854775808"}, "--samples"},
        BadArguments{{"acquire", "--duraton", "1"}, "did you mean --duration?"},
        BadArguments{Acquire({"--time", "-f", "raw"}), "--time"},
        BadArguments{Acquire({"--time"}), "give the module's --rate"},
        BadArguments{{"serve", "--id", "0", "--all"}, "excludes"},
        BadArguments{{"serve", "--durable-bytes", "5"}, "--durable-bytes"},
        BadArguments{{"serve", "--durable-replicas", "6"}, "--durable-replicas"},
        BadArguments{{"serve", "--bogus"}, "--bogus"}));

#ifndef _WIN32
// What serve and list --nats check themselves, before the library or the broker: builds
// without NATS refuse these commands as a whole (no_nats_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    Nats, Arguments,
    ::testing::Values(
        BadArguments{{"serve"}, "no broker: give --nats URL or set QUELBRIN_NATS_URL"},
        BadArguments{{"serve", "--nats", "nats://127.0.0.1:1", "--name", "a.b"},
                     "--name 'a.b' is not"},
        BadArguments{{"serve", "--nats", "nats://127.0.0.1:1", "--id", "0,16"},
                     "'16' is no module ID"},
        BadArguments{{"serve", "--nats", "nats://127.0.0.1:1", "--nats-password", "pw"},
                     "needs a user"},
        BadArguments{{"list", "--nats", "http://user:secret@127.0.0.1:1"},
                     "'http://user:***@127.0.0.1:1' is not nats://"},
        BadArguments{{"list", "--nats", "nats://127.0.0.1:1", "--nats-user", "u",
                      "--nats-token", "t"},
                     "not both"}));
#endif

} // namespace
} // namespace tool_test
