// A rig's calibration in the tool's own process: counts to values (gain, offset, a sensor's
// table and its ends), the file's entries with the command line's options over them, and
// every bad entry refused with its place named.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "calibration.h"
#include "errors.h"

namespace quelbrin_tool {
namespace {

// The message of the usage error `f` throws; fails the test when it throws none.
template <typename F>
std::string Refusal(F f) {
    try {
        f();
    } catch (const ToolError& e) {
        EXPECT_EQ(e.Code(), EXIT_USAGE) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "accepted";
    return "";
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ChannelScale, ValueIsTheTableOfTheLinearValueHeldAtItsEnds) {
    ChannelScale linear;
    linear.gain = 0.000305;
    linear.offset = -10;
    EXPECT_DOUBLE_EQ(linear.Value(0), -10);
    EXPECT_DOUBLE_EQ(linear.Value(65535), 0.000305 * 65535 - 10);

    // gain x count + offset = count / 2, then the table: 0 -> 0, 10 -> 100, 20 -> 120.
    ChannelScale sensor;
    sensor.gain = 0.5;
    sensor.table = {{0, 0}, {10, 100}, {20, 120}};
    const struct {
        double count;
        double value;
    } cases[] = {
        {0, 0},      // the first point
        {10, 50},    // inside the first segment
        {20, 100},   // a point between segments
        {30, 110},   // inside the second segment
        {40, 120},   // the last point
        {60, 120},   // above the table: its last value, not extrapolated
        {-4, 0},     // below it: its first value
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(sensor.Value(c.count), c.value) << "count " << c.count;
    }
}

constexpr const char* RIG = R"({
  "modules": {
    "3": {"ch0": {"name": "pressure", "unit": "bar", "gain": 0.001, "offset": -1},
          "ch1": {"name": "flow"}},
    "bench-a:3": {"ch0": {"unit": "degC", "table": [[0, -40], [65535, 150]],
                          "input_type": 1}}
  }
})";

TEST(RigCalibration, FileEntriesAreKeyedByModuleAndHost) {
    RigCalibration rig;
    rig.AddFile(RIG, "rig.json");
    const ModuleCalibration local = rig.For("3", 2, std::nullopt);
    ASSERT_TRUE(local.channels[0].scale);
    EXPECT_EQ(*local.channels[0].name, "pressure");
    EXPECT_EQ(local.channels[0].scale->unit, "bar");
    EXPECT_NEAR(local.channels[0].scale->Value(1000), 0, 1e-12); // 0.001 is not exact
    EXPECT_EQ(*local.channels[1].name, "flow");
    EXPECT_FALSE(local.channels[1].scale); // a name alone leaves the channel in counts

    const ModuleCalibration remote = rig.For(ModuleKey(std::string("bench-a"), 3), 2,
                                             InputTypeSetting{1, 0});
    ASSERT_TRUE(remote.channels[0].scale);
    EXPECT_EQ(remote.channels[0].scale->table.size(), 2u);
    EXPECT_EQ(remote.channels[0].scale->inputType, 1);
    EXPECT_DOUBLE_EQ(remote.channels[0].scale->gain, 1); // the defaults
    EXPECT_FALSE(remote.channels[0].name);

    EXPECT_FALSE(rig.For("4", 2, std::nullopt).Scaled()); // a module the file leaves out
}

TEST(RigCalibration, OptionsLieOverTheFileTheOneNamingTheModuleWinning) {
    RigCalibration rig;
    rig.AddFile(RIG, "rig.json");
    rig.AddScaleOption("3.ch0=2:1:mV");   // named: wins whatever the order
    rig.AddScaleOption("ch0=0.5:0:V");    // every module
    rig.AddNameOption("ch1=temperature");
    const ModuleCalibration three = rig.For("3", 2, std::nullopt);
    EXPECT_EQ(three.channels[0].scale->unit, "mV");
    EXPECT_DOUBLE_EQ(three.channels[0].scale->Value(10), 21);
    EXPECT_EQ(*three.channels[0].name, "pressure"); // a scale keeps the file's name
    EXPECT_EQ(*three.channels[1].name, "temperature");
    const ModuleCalibration five = rig.For("5", 2, std::nullopt);
    EXPECT_EQ(five.channels[0].scale->unit, "V");

    // --scale replaces the file's scale whole: its table goes with it.
    RigCalibration table;
    table.AddFile(RIG, "rig.json");
    table.AddScaleOption("bench-a:3.ch0=1:0:V");
    EXPECT_TRUE(table.For("bench-a:3", 2, std::nullopt).channels[0].scale->table.empty());
}

TEST(RigCalibration, WhatTheRecordingCannotHoldIsRefused) {
    RigCalibration rig;
    rig.AddFile(RIG, "rig.json");
    // A scale made for input type 1 on a channel set to 0.
    EXPECT_TRUE(Has(Refusal([&] { rig.For("bench-a:3", 2, InputTypeSetting{0, 0}); }),
                    "module bench-a:3 ch0: it is for input type 1, but --input-type sets 0"));
    // The file's entry for ch1 of a one-channel recording is left out, an option refused.
    EXPECT_FALSE(rig.For("3", 1, std::nullopt).channels[1].name);
    rig.AddNameOption("ch1=spare");
    EXPECT_TRUE(Has(Refusal([&] { rig.For("3", 1, std::nullopt); }), "--name ch1=spare"));
    rig.AddScaleOption("7.ch0=1:0:V");
    EXPECT_TRUE(Has(Refusal([&] { rig.CheckOptionsName({"3", "bench-a:3"}); }),
                    "--scale 7.ch0=1:0:V: module 7 is not in this recording"));
}

TEST(RigCalibration, BadFileEntriesAreRefusedNamingThem) {
    const struct {
        const char* text;
        const char* message; // part of the refusal
    } cases[] = {
        {R"({"modules": {"3": {"ch0": {"unit": "V", "gain": 0}}}})",
         R"(f.json, module "3" ch0: a gain of 0)"},
        {R"({"modules": {"3": {"ch0": {"unit": "V", "gain": 1e999}}}})",
         R"(f.json, module "3" ch0: "gain": the number 1e999 is out of range)"},
        {R"({"modules": {"3": {"ch0": {"unit": "V", "offset": "1"}}}})",
         R"(module "3" ch0: "offset" must be a number)"},
        {R"({"modules": {"3": {"ch0": {"unit": "V", "gian": 2}}}})",
         R"(module "3" ch0: unknown key "gian")"},
        {R"({"modules": {"3": {"ch0": {"gain": 2}}}})",
         R"(module "3" ch0: a scale needs its "unit")"},
        {R"({"modules": {"3": {"ch0": {"unit": "V", "table": [[0, 1], [5, 2], [5, 3]]}}}})",
         R"(module "3" ch0, point 3 of "table": the points must be in increasing order)"},
        {R"({"modules": {"3": {"ch0": {"unit": "V", "table": [[0, 1]]}}}})",
         R"(module "3" ch0: "table" must list 2 to 64 points)"},
        {R"({"modules": {"3": {"ch0": {"unit": "V", "table": [[0, 1], [1]]}}}})",
         R"(point 2 of "table": a point is [from, to])"},
        {R"({"modules": {"3": {"ch0": {"unit": "V", "input_type": 2}}}})",
         R"("input_type" must be 0 or 1)"},
        {R"({"modules": {"3": {"ch0": {"name": "a,b"}}}})",
         R"(module "3" ch0: a channel's name holds one of , " [ ])"},
        {"{\"modules\": {\"3\": {\"ch0\": {\"name\": \"\xff\"}}}}",
         R"(module "3" ch0: not JSON)"}, // the reader itself refuses bytes of no UTF-8
        {R"({"modules": {"3": {"ch0": {"unit": ""}}}})",
         R"(module "3" ch0: the unit must be 1 to 32 bytes)"},
        {R"({"modules": {"3": {"ch2": {}}}})", R"(module "3": unknown key "ch2")"},
        {R"({"modules": {"16": {}}})", R"(module "16": not a module)"},
        {R"({"modules": {"a b:3": {}}})", R"(module "a b:3": not a module)"},
        {R"({"modules": {"03": {}}})", R"(module "03": not a module)"},
        {R"({"modules": {"3": {"ch0": {"name": "x"}, "ch0": {"name": "y"}}}})",
         R"(module "3" ch0: the key "ch0" is given twice)"},
        {R"({"modules": {"3": {}}, "rate": 1})", R"(f.json: unknown key "rate")"},
        {R"({"modules": [3]})", R"(f.json: "modules" must be an object)"},
        {R"({"modules": {"3": {})", R"(f.json, module "3": not JSON)"},
    };
    for (const auto& c : cases) {
        RigCalibration rig;
        const std::string message = Refusal([&] { rig.AddFile(c.text, "f.json"); });
        EXPECT_TRUE(Has(message, c.message)) << c.text << "\n  said: " << message;
    }
}

TEST(RigCalibration, BadOptionsAreRefusedNamingThem) {
    const struct {
        bool scale; // --scale, else --name
        std::string text;
        const char* message;
    } cases[] = {
        {true, "ch0=0:1:V", "--scale ch0=0:1:V: a gain of 0"},
        {true, "ch0=nan:0:V", "the gain 'nan' is not a finite number"},
        {true, "ch0=1:inf:V", "the offset 'inf' is not a finite number"},
        {true, "ch0=1e400:0:V", "the gain '1e400' is not a finite number"},
        {true, "ch0=1:0", "give GAIN:OFFSET:UNIT"},
        {true, "ch0=1:0:", "the unit must be 1 to 32 bytes"},
        {true, "ch0=1:0:[V]", "the unit holds one of"},
        {true, "ch0", "give [MODULE.]chN=GAIN:OFFSET:UNIT"},
        {true, "ch2=1:0:V", "'ch2' names no channel"},
        {true, "16.ch0=1:0:V", "'16' is no module"},
        {true, "host name:3.ch0=1:0:V", "'host name:3' is no module"},
        {false, "ch0=", "a channel's name must be 1 to 64 bytes, not 0"},
        {false, "ch0=\xff", "a channel's name is not UTF-8"},
        {false, "ch0=a\tb", "a channel's name holds a control character"},
        {false, "ch1=" + std::string(70, 'x'), "1 to 64 bytes, not 70"},
    };
    for (const auto& c : cases) {
        RigCalibration rig;
        const std::string message = Refusal([&] {
            c.scale ? rig.AddScaleOption(c.text) : rig.AddNameOption(c.text);
        });
        EXPECT_TRUE(Has(message, c.message)) << c.text << "\n  said: " << message;
        EXPECT_TRUE(rig.Empty()) << c.text; // nothing of a refused option is kept
    }
}

TEST(CaptureNotes, NotesAndOperatorAreBoundedUtf8) {
    const CaptureNotes notes = MakeNotes({"first line\nsecond", "tab\there"}, "Doe, Jane");
    EXPECT_EQ(notes.notes.size(), 2u);
    EXPECT_EQ(*notes.operatorName, "Doe, Jane"); // not in a CSV header: a comma is fine
    const struct {
        std::vector<std::string> notes;
        std::optional<std::string> operatorName;
        const char* message;
    } cases[] = {
        {{""}, std::nullopt, "a note must be 1 to 1000 bytes, not 0"},
        {{std::string(1001, 'n')}, std::nullopt, "not 1001"},
        {{"bell\a"}, std::nullopt, "a control character"},
        {{"\xc3("}, std::nullopt, "not UTF-8"},
        {std::vector<std::string>(65, "n"), std::nullopt, "at most 64 notes, not 65"},
        {{}, std::string(""), "--operator: the operator must be 1 to 128 bytes"},
        {{}, std::string("a\nb"), "--operator: the operator holds a control character"},
    };
    for (const auto& c : cases) {
        const std::string message = Refusal([&] { MakeNotes(c.notes, c.operatorName); });
        EXPECT_TRUE(Has(message, c.message)) << message;
    }
}

TEST(CsvColumnHeading, NamesTheChannelAndTheUnitOfItsValues) {
    ChannelCalibration bare;
    EXPECT_EQ(CsvColumnHeading(1, bare, false), "ch1"); // as every capture before
    ChannelCalibration named{std::string("pressure"), std::nullopt};
    EXPECT_EQ(CsvColumnHeading(0, named, true), "ch0 pressure");
    named.scale = ChannelScale{};
    named.scale->unit = "V";
    EXPECT_EQ(CsvColumnHeading(0, named, false), "ch0 pressure [counts -> V]");
    EXPECT_EQ(CsvColumnHeading(0, named, true), "ch0 pressure [V]");
}

} // namespace
} // namespace quelbrin_tool
