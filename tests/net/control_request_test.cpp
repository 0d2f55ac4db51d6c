// Control requests: each operation as a host receives it, and a table of bad requests, each
// refused with a message that says what is wrong.
#include <string>

#include <gtest/gtest.h>

#include "control_request.h"
#include "errors.h"

namespace quelbrin_net {
namespace {

// Turns JSON texts into control requests and checks both outcomes: the fields read from good
// requests, and the error thrown for bad ones. Every request goes through the Parse helper, which
// hands over the text's bytes with their length and lets a ToolError pass to the caller. The first
// test compares parsed fields, the second runs a table of requests that must throw, and the last
// compares reply texts exactly. The tests share no state, so they can run in any order.
ControlRequest Parse(const std::string& text) {
    return ParseControlRequest(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(ControlRequest, ReadsEveryOperation) {
    ControlRequest start = Parse(
        R"({"op":"start","channels":1,"samples":5000,"clock":"2:5","threshold":"100:10",)"
        R"("input-type":"0:1","option":1,"trigger":true,"count":6000,"rate":100000.5,)"
        R"("start-timeout":2.5})");
    EXPECT_EQ(start.op, ControlOp::Start);
    EXPECT_EQ(start.start.channels, 1);
    EXPECT_EQ(start.start.samples, 5000);
    // Inside a start request the clock, threshold and input types stay as text, whereas the
    // separate operations further down yield parsed numbers. The text is still checked while
    // parsing: the table below expects a start with clock "9:1" to be refused.
    EXPECT_EQ(start.start.settings.clock, "2:5");
    EXPECT_EQ(start.start.settings.threshold, "100:10");
    EXPECT_EQ(start.start.settings.inputTypes, "0:1");
    EXPECT_EQ(start.start.option, 1);
    EXPECT_TRUE(start.start.trigger);
    EXPECT_EQ(start.start.count, 6000);
    // Exact comparison works here because 100000.5 and 2.5 have exact binary forms; a rate such as
    // 0.1 would need more care.
    EXPECT_EQ(start.start.rate, 100000.5);
    EXPECT_EQ(start.start.startTimeout, 2.5);
    ControlRequest plain = Parse(R"({"op":"start"})");
    EXPECT_EQ(plain.start.channels, 2);
    // One check covers three fields: it fails as soon as samples, count or rate tests true when
    // the request left it out.
    EXPECT_FALSE(plain.start.samples || plain.start.count || plain.start.rate);
    EXPECT_FALSE(plain.start.lease); // the host's default
    // A lease may have a fraction, but the table below refuses 0.5 and 3601: apart from 0, it must
    // lie within 1 to 3600.
    EXPECT_EQ(Parse(R"({"op":"start","lease":2.5})").start.lease, 2.5);
    EXPECT_EQ(Parse(R"({"op":"start","lease":0})").start.lease, 0.0); // none
    ControlRequest renew = Parse(R"({"op":"renew","token":"ab12"})");
    EXPECT_EQ(renew.op, ControlOp::Renew);
    EXPECT_EQ(renew.token, "ab12");
    EXPECT_EQ(Parse(R"({"op":"stop","token":"ab12"})").token, "ab12");
    // A stop may leave out its token; a renew may not, as the table below shows.
    EXPECT_EQ(Parse(R"({"op":"stop"})").token, "");

    EXPECT_EQ(Parse(R"({"op":"stop"})").op, ControlOp::Stop);
    EXPECT_EQ(Parse(R"({"op":"status"})").op, ControlOp::Status);
    EXPECT_EQ(Parse(R"({"op":"dio-read"})").op, ControlOp::DioRead);
    ControlRequest clock = Parse(R"({"op":"clock","value":"2:5:3"})");
    // The assertion ends the test before the lines below dereference a setting that was not filled
    // in.
    ASSERT_TRUE(clock.settings.clock);
    EXPECT_EQ(clock.settings.clock->type, 2);
    EXPECT_EQ(clock.settings.clock->value, 5);
    EXPECT_EQ(clock.settings.clock->param, 3);
    ControlRequest threshold = Parse(R"({"op":"threshold","value":"100:10"})");
    ASSERT_TRUE(threshold.settings.threshold);
    EXPECT_EQ(threshold.settings.threshold->level, 100);
    EXPECT_EQ(threshold.settings.threshold->band, 10);
    ControlRequest types = Parse(R"({"op":"input-type","value":"1:0"})");
    ASSERT_TRUE(types.settings.inputTypes);
    EXPECT_EQ(types.settings.inputTypes->type1, 1);
    // The byte can come as hexadecimal text or as a JSON number: 0x5A is 5 * 16 + 10 = 90, so both
    // requests give the same value.
    EXPECT_EQ(Parse(R"({"op":"dio-write","value":"0x5A"})").dio, 0x5A);
    EXPECT_EQ(Parse(R"({"op":"dio-write","value":90})").dio, 90);
}

// Some rows also pin the order of the checks. The oversized request has an unknown field "pad",
// yet must be refused for its size. A rate of 1e300 fits a double and fails the range check, while
// a lease of 1e400 does not fit and fails as JSON.
TEST(ControlRequest, RefusesBadRequestsSayingWhy) {
    struct Case {
        // An owning string, because the long token and the oversized request are put together at
        // run time.
        std::string request;
        // A fragment the message must contain, not the whole message, so the wording around it can
        // change without breaking the row.
        const char* error;
    } cases[] = {
        {"", "JSON object"},
        {"start", "JSON object"},
        {R"(["op","start"])", "JSON object"},
        {R"({"op":"start","rate":NaN})", "JSON object"}, // JSON has no NaN
        {R"({"op":"start")", "JSON object"},
        {R"({})", "\"op\" must be"},
        {R"({"op":3})", "\"op\" must be"},
        {R"({"op":"reboot"})", "\"op\" must be"},
        // unknown fields
        {R"({"op":"start","output":"x.csv"})", "unknown field 'output'"},
        {R"({"op":"stop","now":true})", "unknown field 'now'"},
        {R"({"op":"status","value":1})", "unknown field 'value'"},
        // wrong types
        {R"({"op":"start","channels":"2"})", "channels must be a whole number"},
        {R"({"op":"start","samples":1.5})", "samples must be a whole number"},
        {R"({"op":"start","trigger":1})", "trigger must be true or false"},
        {R"({"op":"start","rate":"NaN"})", "rate must be a number"},
        {R"({"op":"start","clock":25})", "clock must be a text"},
        {R"({"op":"threshold","value":100})", "value must be a text"},
        {R"({"op":"dio-write","value":true})", "value must be a text"},
        // out of range
        {R"({"op":"start","channels":3})", "channels must be 1 to 2"},
        {R"({"op":"start","samples":0})", "samples must be 1 to"},
        {R"({"op":"start","samples":18446744073709551615})", "samples must be 1 to"},
        {R"({"op":"start","count":1048577})", "count must be 1 to 1048576"},
        {R"({"op":"start","count2":-1})", "count2 must be 0 to 1048576"},
        {R"({"op":"start","option":4})", "option must be 0 to 3"},
        {R"({"op":"start","rate":0})", "rate must be"},
        {R"({"op":"start","rate":1e300})", "rate must be"},
        {R"({"op":"start","duration":0})", "duration must be"},
        {R"({"op":"start","start-timeout":-1})", "start-timeout must be"},
        {R"({"op":"start","clock":"9:1"})", "clock type"},
        {R"({"op":"start","lease":-1})", "lease must be 0 (none) or 1 to 3600"},
        {R"({"op":"start","lease":0.5})", "lease must be 0 (none) or 1 to 3600"},
        {R"({"op":"start","lease":3601})", "lease must be 0 (none) or 1 to 3600"},
        {R"({"op":"start","lease":1e400})", "JSON object"}, // out of a double's range
        {R"({"op":"start","lease":"15"})", "lease must be"},
        {R"({"op":"start","lease":null})", "lease must be"},
        {R"({"op":"start","lease":false})", "lease must be"},
        // lease tokens
        {R"({"op":"renew"})", "needs the \"token\""},
        {R"({"op":"renew","token":7})", "token must be the lease token"},
        {R"({"op":"renew","token":""})", "token must be the lease token"},
        {R"({"op":"renew","token":")" + std::string(65, 'a') + "\"}", "token must be"},
        {R"({"op":"renew","token":"ab","lease":5})", "unknown field 'lease'"},
        {R"({"op":"status","token":"ab"})", "unknown field 'token'"},
        {R"({"op":"clock","value":"0:200"})", "clock type 0"},
        {R"({"op":"threshold","value":"0"})", "level"},
        {R"({"op":"threshold","value":"100:5000"})", "band"},
        {R"({"op":"input-type","value":"2:0"})", ""},
        {R"({"op":"dio-write","value":256})", "value must be 0 to 255"},
        {R"({"op":"dio-write","value":"0x100"})", "output byte"},
        // combinations the command line refuses too
        {R"({"op":"start","samples":5,"duration":1})", "exclude each other"},
        {R"({"op":"start","count":5,"count2":5})", "exclude each other"},
        {R"({"op":"clock"})", "needs a \"value\""},
        // oversized
        {R"({"op":"status","pad":")" + std::string(CONTROL_REQUEST_MAX_BYTES, 'x') + "\"}",
         "larger than 4096"},
    };
    for (const Case& c : cases) {
        // Names the failing row in the test output. The cut to 80 characters keeps the request of
        // more than 4096 bytes from flooding it, and is valid for the empty request too.
        SCOPED_TRACE(c.request.substr(0, 80));
        try {
            Parse(c.request);
            // Reached only when Parse returns without throwing. The failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const quelbrin_tool::ToolError& e) {
            // Each refusal must carry the usage exit code, whatever rule the request broke. An
            // exception of another type is not caught here and fails the whole test.
            EXPECT_EQ(e.Code(), quelbrin_tool::EXIT_USAGE);
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(ControlRequest, RepliesAreJson) {
    // The texts are compared character by character, so key order and spacing count: "ok" is added
    // to the given object and comes after "module".
    EXPECT_EQ(ControlReplyOk(R"({"module":3})"), R"({"module":3,"ok":true})");
    EXPECT_EQ(ControlReplyOk(), R"({"ok":true})");
    // The quotes around x must come out escaped, or the reply would not be valid JSON. The
    // expected text is a raw string, so its backslashes are real characters of the reply.
    EXPECT_EQ(ControlReplyError("no \"x\""), R"({"error":"no \"x\"","ok":false})");
}

} // namespace
} // namespace quelbrin_net
