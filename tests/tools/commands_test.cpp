// quelbrin list, status, dio, trigger and config against simulated modules; what every
// command says and returns when its module is absent; --help and --version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tool_runner.h"

namespace tool_test {
namespace {


// Runs the command-line tool against module sets described by a simulation string and checks three
// things apart: the exit code, standard output and the messages. Results are compared whole, while
// messages are searched for a telling phrase. Table-driven suites cover module lists, absent
// modules and help texts, where a new case is one more row; single tests cover commands with their
// own output. Exit codes separate wrong usage, such as an ambiguous choice of module, from device
// errors, such as a module that is not there.
struct ListCase {
    const char* sim;
    const char* text;
    const char* json;
};

class ListCommand : public ::testing::TestWithParam<ListCase> {};

// What the simulated kit says of itself, in every list.
#define SIMULATED_KIT "\"kit\":{\"name\":\"simulated\",\"version\":\"" QUELBRIN_TEST_VERSION "\",\"simulated\":true}"

// Each case runs twice, plain and as JSON. The plain output is compared whole, so the line that
// names the kit has to be among the messages and not between the IDs; the JSON document carries
// the kit itself.
TEST_P(ListCommand, ShowsTheModulesTheKitReportsAndWhichKitServesThem) {
    const auto& c = GetParam();
    const auto text = RunTool({"list"}, c.sim);
    EXPECT_EQ(text.exitCode, EXIT_OK) << text.err;
    EXPECT_EQ(text.Text(), c.text);
    EXPECT_NE(text.err.find("kit: simulated kit " QUELBRIN_TEST_VERSION ", simulated modules"),
              std::string::npos)
        << text.err;
    const auto json = RunTool({"list", "--json"}, c.sim);
    EXPECT_EQ(json.exitCode, EXIT_OK) << json.err;
    EXPECT_EQ(json.Text(), c.json);
}

// Semicolons separate modules and commas separate one module's settings. The second case plugs 15,
// 3, 0 and expects 0, 3, 15, so the list is in order of ID and not of the description. An empty
// list still exits with EXIT_OK.
INSTANTIATE_TEST_SUITE_P(
    Buses, ListCommand,
    ::testing::Values(ListCase{"id=0", "0\n", "{\"modules\":[0]," SIMULATED_KIT "}\n"},
                      ListCase{"id=15;id=3;id=0", "0\n3\n15\n",
                               "{\"modules\":[0,3,15]," SIMULATED_KIT "}\n"},
                      // IDs past 15 have no slot; a module that hides its ID is not taken.
                      ListCase{"id=16;id=2,failid=1;id=7", "7\n",
                               "{\"modules\":[7]," SIMULATED_KIT "}\n"},
                      ListCase{"none", "", "{\"modules\":[]," SIMULATED_KIT "}\n"}));

#ifdef QUELBRIN_LIBUSB_KIT_DIR
// The libusb kit chosen as a user chooses it: it says it serves real modules (none here).
TEST(ListCommand, NamesTheLibusbKitWhenItIsChosen) {
    const char* before = std::getenv("LD_LIBRARY_PATH");
    // Copied before setenv, which may invalidate the text getenv points to; afterwards the pointer
    // serves only to tell whether the variable was set.
    const std::string saved = before != nullptr ? before : "";
    setenv("LD_LIBRARY_PATH", QUELBRIN_LIBUSB_KIT_DIR, 1);
    const auto json = RunTool({"list", "--json"}, std::nullopt);
    const auto text = RunTool({"list"}, std::nullopt);
    // The environment belongs to the whole test process, so it is put back before the checks. A
    // variable that was unset is removed again, because an empty value is not the same as none.
    if (before != nullptr) {
        setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
    } else {
        unsetenv("LD_LIBRARY_PATH");
    }
    EXPECT_EQ(json.exitCode, EXIT_OK) << json.err;
    EXPECT_NE(json.Text().find("\"kit\":{\"name\":\"libusb\",\"version\":\"" QUELBRIN_TEST_VERSION
                               "\",\"simulated\":false}"),
              std::string::npos)
        << json.Text();
    EXPECT_NE(text.err.find("kit: libusb kit " QUELBRIN_TEST_VERSION ", real modules"),
              std::string::npos)
        << text.err;
}
#endif

TEST(ListCommand, NoModuleIsNotAFailureButIsSaid) {
    const auto r = RunTool({"list"}, "none");
    EXPECT_EQ(r.exitCode, EXIT_OK);
    EXPECT_NE(r.err.find("no module"), std::string::npos) << r.err;
}

// The JSON output gives the port in decimal: 0x5A is 5 * 16 + 10 = 90, and 0b10100101 is 128 + 32
// + 4 + 1 = 165. The second read omits --id, which works because only one module is present.
TEST(ModuleCommands, DigitalPortReadsTheModulesInputAndWritesItsOutput) {
    const char* sim = "id=2,dio=0x5a";
    auto r = RunTool({"dio", "read", "--id", "2"}, sim);
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_EQ(r.Text(), "0x5A\n");
    r = RunTool({"dio", "read", "--json"}, sim);
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_EQ(r.Text(), "{\"id\":2,\"input\":90}\n");
    r = RunTool({"dio", "write", "0b10100101", "--id", "2", "--json"}, sim);
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_EQ(r.Text(), "{\"id\":2,\"output\":165}\n");
}

TEST(ModuleCommands, ConfigSendsTheSettingsAndShowsTheInputTypesReadBack) {
    // The simulated module stores what it is sent and reports the input types back, so
    // the read-back proves that the command reached it.
    for (const char* types : {"1:0", "0:1"}) {
        const auto r = RunTool({"config", "--id", "0", "--clock", "3:5:2", "--threshold",
                            "40000:100", "--input-type", types, "--json"},
                           "id=0");
        EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
        // The digits on either side of the colon are types[0] and types[2]: "1:0" gives [1,0].
        const std::string expected = std::string("{\"id\":0,\"clock\":[3,5,2],") +
                                     "\"threshold\":[40000,100],\"input_types\":[" +
                                     types[0] + "," + types[2] + "]}\n";
        EXPECT_EQ(r.Text(), expected);
    }
    // Without settings the command only reads back. The zeros also show that nothing carries over
    // from the runs above, the last of which set channel 1 to 1.
    const auto plain = RunTool({"config"}, "id=0");
    EXPECT_EQ(plain.exitCode, EXIT_OK) << plain.err;
    EXPECT_EQ(plain.Text(), "input types (read back): 0 0\n");
}

// Before any acquisition the overrun is null rather than false, and the two-element arrays hold
// one value per channel.
TEST(ModuleCommands, StatusOfAnIdleModule) {
    const auto r = RunTool({"status", "--json"}, "id=4");
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_EQ(r.Text(), "{\"id\":4,\"state\":0,\"state_name\":\"idle\",\"overrun\":null,"
                     "\"waiting\":[0,0],\"fill_percent\":[0,0]}\n");
    const auto text = RunTool({"status"}, "id=4");
    EXPECT_EQ(text.exitCode, EXIT_OK) << text.err;
    EXPECT_NE(text.Text().find("module 4: idle"), std::string::npos) << text.out;
}

TEST(ModuleCommands, TriggerIsSent) {
    const auto r = RunTool({"trigger", "--id", "1"}, "id=1");
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_EQ(r.Text(), "module 1: trigger sent\n");
}

class AbsentModule : public ::testing::TestWithParam<std::vector<std::string>> {};

// Module 1 is present and module 3 is asked for, so the tool must neither fall back to the only
// module nor print a partial result.
TEST_P(AbsentModule, IsADeviceErrorThatPointsToList) {
    auto args = GetParam();
    const std::string output = TestFile("capture.csv");
    // Only acquire is given an output path, so the check for a left-over file at the end has its
    // weight in that case.
    if (args[0] == "acquire") {
        args.insert(args.end(), {"--output", output});
    }
    args.insert(args.end(), {"--id", "3", "--wait", "0.3"});
    const auto r = RunTool(args, "id=1");
    EXPECT_EQ(r.exitCode, EXIT_DEVICE) << r.err;
    EXPECT_NE(r.err.find("module 3 is not present: see quelbrin list"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("result 6"), std::string::npos) << r.err;
    EXPECT_EQ(r.Text(), "");
    EXPECT_FALSE(FileExists(output)) << "a capture file was made for an absent module";
}

INSTANTIATE_TEST_SUITE_P(
    EveryModuleCommand, AbsentModule,
    ::testing::Values(std::vector<std::string>{"status"},
                      std::vector<std::string>{"dio", "read"},
                      std::vector<std::string>{"dio", "write", "1"},
                      std::vector<std::string>{"trigger"},
                      std::vector<std::string>{"config", "--input-type", "1:1"},
                      std::vector<std::string>{"acquire", "--samples", "10"}));

// One module is taken without asking, several are a usage error that lists the candidates, and
// none is a device error. The first value also shows the padding to two hexadecimal digits: 7
// becomes 0x07.
TEST(ModuleChoice, WithoutAnIdTheOnlyModuleIsUsedAndSeveralAreRefused) {
    auto r = RunTool({"dio", "read"}, "id=9,dio=7");
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_EQ(r.Text(), "0x07\n");
    r = RunTool({"dio", "read"}, "id=0;id=5");
    EXPECT_EQ(r.exitCode, EXIT_USAGE);
    EXPECT_NE(r.err.find("modules 0, 5 are present: choose one with --id"), std::string::npos)
        << r.err;
    r = RunTool({"dio", "read", "--wait", "0.2"}, "none");
    EXPECT_EQ(r.exitCode, EXIT_DEVICE);
    EXPECT_NE(r.err.find("no module is present"), std::string::npos) << r.err;
}

TEST(Library, AKitThatCannotOpenIsADeviceError) {
    // An invalid QUELBRIN_SIM makes the simulated kit's initialisation fail.
    const auto r = RunTool({"list"}, "id=0,rat=5");
    EXPECT_EQ(r.exitCode, EXIT_DEVICE);
    EXPECT_NE(r.err.find("cannot open the library"), std::string::npos) << r.err;
}

struct HelpCase {
    std::vector<std::string> args;
    const char* mentions;
};

class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, GoesToStandardOutputAndSucceeds) {
    const auto& c = GetParam();
    // A kit that cannot open shows that help needs no library.
    const auto r = RunTool(c.args, "id=0,rat=5");
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    // Searched in standard output and not in the messages, since help that was asked for is the
    // result of the command.
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << r.out;
}

// The version is written out here, unlike in the list tests, which take it from
// QUELBRIN_TEST_VERSION; this row must change with the tool's version.
INSTANTIATE_TEST_SUITE_P(
    Commands, Help,
    ::testing::Values(HelpCase{{"--version"}, "quelbrin 1.1.0"},
                      HelpCase{{"--help"}, "acquire"},
                      HelpCase{{"--help"}, "Exit codes"},
                      HelpCase{{"list", "--help"}, "--json"},
                      HelpCase{{"acquire", "--help"}, "--allow-overrun"},
                      HelpCase{{"acquire", "--help"}, "--count"},
                      HelpCase{{"status", "--help"}, "--id"},
                      HelpCase{{"dio", "--help"}, "write"},
                      HelpCase{{"dio", "write", "--help"}, "VALUE"},
                      HelpCase{{"trigger", "--help"}, "--id"},
                      HelpCase{{"config", "--help"}, "--input-type"}));

} // namespace
} // namespace tool_test
