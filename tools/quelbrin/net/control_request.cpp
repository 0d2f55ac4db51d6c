/*
 * Checks a JSON control request field by field and turns it into a ControlRequest, and builds
 * start requests and replies as JSON text. ParseControlRequest limits the size, parses, and looks
 * up the operation; a start goes to ParseStart, while the other operations take at most one value
 * or token. Small readers such as Integer, Text and Lease each check one JSON value and throw a
 * UsageError, so the first problem found ends the parse and no half-filled request reaches the
 * caller. The only thing shared between calls is the constant operation table.
 */
#include "control_request.h"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "errors.h"

namespace quelbrin_net {

using quelbrin_tool::UsageError;
using Json = nlohmann::json;

namespace {

// Both directions use this one table: ParseControlRequest looks names up, ControlOpName searches
// by value. A new operation needs its entry here, and its name in the list that the "op" error
// message spells out.
const std::map<std::string, ControlOp>& Ops() {
    static const std::map<std::string, ControlOp> ops = {
        {"start", ControlOp::Start},          {"stop", ControlOp::Stop},
        {"status", ControlOp::Status},        {"clock", ControlOp::Clock},
        {"threshold", ControlOp::Threshold},  {"input-type", ControlOp::InputTypes},
        {"dio-read", ControlOp::DioRead},     {"dio-write", ControlOp::DioWrite},
        {"renew", ControlOp::Renew}};
    return ops;
}

std::string Shown(const Json& value) {
    std::string text = value.dump();
    return text.size() > 40 ? text.substr(0, 40) + "..." : text;
}

// A whole number within [low, high], as the option of the same name takes it.
int64_t Integer(const Json& value, const std::string& name, int64_t low, int64_t high) {
    if (!value.is_number_integer()) {
        throw UsageError(name + " must be a whole number, not " + Shown(value));
    }
    // Values above INT64_MAX are held unsigned and would wrap in the conversion below:
    // 18446744073709551615 would turn into -1 and could pass a range that allows it.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) {
        throw UsageError(name + " must be " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not " + Shown(value));
    }
    int64_t v = value.get<int64_t>();
    if (v < low || v > high) {
        throw UsageError(name + " must be " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not " + Shown(value));
    }
    return v;
}

// Writes a bound as JSON does, in the short form that still gives the number back: 0.5 stays 0.5,
// where std::to_string would write 0.500000.
std::string BoundText(double value) {
    Json j = value;
    return j.dump();
}

// A finite number within [low, high].
double Number(const Json& value, const std::string& name, double low, double high) {
    if (!value.is_number()) {
        throw UsageError(name + " must be a number, not " + Shown(value));
    }
    double v = value.get<double>();
    // NaN compares false with both bounds, so the range test alone would let it through.
    if (!std::isfinite(v) || v < low || v > high) {
        throw UsageError(name + " must be " + BoundText(low) + " to " + BoundText(high) +
                         ", not " + Shown(value));
    }
    return v;
}

std::string Text(const Json& value, const std::string& name) {
    if (!value.is_string()) {
        throw UsageError(name + " must be a text such as the command line's, not " +
                         Shown(value));
    }
    return value.get<std::string>();
}

bool Flag(const Json& value, const std::string& name) {
    if (!value.is_boolean()) {
        throw UsageError(name + " must be true or false, not " + Shown(value));
    }
    return value.get<bool>();
}

// 0 (none) or LEASE_MIN_SECONDS to LEASE_MAX_SECONDS.
double Lease(const Json& value) {
    using namespace quelbrin_tool;
    // Zero is taken first because it lies below LEASE_MIN_SECONDS; 0.0 counts as well as 0.
    if (value.is_number() && value.get<double>() == 0) {
        return 0;
    }
    if (!value.is_number() || !std::isfinite(value.get<double>()) ||
        value.get<double>() < LEASE_MIN_SECONDS || value.get<double>() > LEASE_MAX_SECONDS) {
        throw UsageError("lease must be 0 (none) or " + Json(int(LEASE_MIN_SECONDS)).dump() +
                         " to " + Json(int(LEASE_MAX_SECONDS)).dump() + " seconds, not " +
                         Shown(value));
    }
    return value.get<double>();
}

std::string Token(const Json& value) {
    // An empty token is refused, so an empty ControlRequest::token after parsing can only mean
    // that none was given.
    if (!value.is_string() || value.get<std::string>().empty() ||
        value.get<std::string>().size() > LEASE_TOKEN_MAX_BYTES) {
        throw UsageError("token must be the lease token of the start reply, not " +
                         Shown(value));
    }
    return value.get<std::string>();
}

// Walks the fields present rather than the ones it knows, so a misspelt name is refused instead of
// ignored. Clock, threshold and input types stay text in the result; the numbers are stored
// converted.
quelbrin_tool::AcquireOptions ParseStart(const Json& request) {
    using namespace quelbrin_tool;
    AcquireOptions s;
    SettingsText& text = s.settings;
    for (const auto& [key, value] : request.items()) {
        if (key == "op") {
            continue;
        } else if (key == "channels") {
            s.channels = static_cast<int>(Integer(value, key, 1, 2));
        } else if (key == "samples") {
            s.samples = Integer(value, key, 1, SAMPLES_MAX);
        } else if (key == "duration") {
            s.duration = Number(value, key, DURATION_MIN, DURATION_MAX);
        } else if (key == "clock") {
            text.clock = Text(value, key);
        } else if (key == "threshold") {
            text.threshold = Text(value, key);
        } else if (key == "input-type") {
            text.inputTypes = Text(value, key);
        } else if (key == "option") {
            s.option = static_cast<int>(Integer(value, key, 0, OPTION_MAX));
        } else if (key == "trigger") {
            s.trigger = Flag(value, key);
        } else if (key == "count") {
            s.count = Integer(value, key, 1, COUNT_MAX);
        } else if (key == "count2") {
            s.count2 = Integer(value, key, 0, COUNT_MAX);
        } else if (key == "rate") {
            s.rate = Number(value, key, RATE_MIN, RATE_MAX);
        } else if (key == "start-timeout") {
            s.startTimeout = Number(value, key, START_TIMEOUT_MIN, START_TIMEOUT_MAX);
        } else if (key == "lease") {
            s.lease = Lease(value);
        } else {
            throw UsageError("unknown field '" + key + "' of a start request");
        }
    }
    if (s.samples && s.duration) {
        throw UsageError("samples and duration exclude each other");
    }
    // This tests whether the fields were given, not their values: count 5000 with count2 0 is
    // refused too.
    if (s.count && s.count2) {
        throw UsageError("count and count2 exclude each other");
    }
    ParseSettings(text); // refused here, before anything is sent
    return s;
}

} // namespace

// Searches the table by value, since it is keyed by name. The pointer leads into the static table,
// so the caller must not free it.
const char* ControlOpName(ControlOp op) {
    for (const auto& [name, value] : Ops()) {
        if (value == op) {
            return name.c_str();
        }
    }
    return "?";
}

ControlRequest ParseControlRequest(const uint8_t* data, std::size_t size) {
    using namespace quelbrin_tool;
    if (size > CONTROL_REQUEST_MAX_BYTES) {
        throw UsageError("a control request of " + std::to_string(size) +
                         " bytes is larger than " + std::to_string(CONTROL_REQUEST_MAX_BYTES));
    }
    // The last argument turns exceptions off: malformed text gives a discarded value, which gets
    // the same message as JSON that is not an object.
    Json request = Json::parse(data, data + size, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        throw UsageError("a control request is a JSON object such as {\"op\": \"status\"}");
    }
    auto op = request.find("op");
    if (op == request.end() || !op->is_string() || !Ops().count(op->get<std::string>())) {
        throw UsageError("\"op\" must be one of start, stop, status, clock, threshold, "
                         "input-type, dio-read, dio-write, renew");
    }
    ControlRequest r;
    r.op = Ops().at(op->get<std::string>());
    if (r.op == ControlOp::Start) {
        r.start = ParseStart(request);
        return r;
    }
    const bool takesValue = r.op == ControlOp::Clock || r.op == ControlOp::Threshold ||
                            r.op == ControlOp::InputTypes || r.op == ControlOp::DioWrite;
    const bool takesToken = r.op == ControlOp::Stop || r.op == ControlOp::Renew;
    for (const auto& [key, value] : request.items()) {
        // Each operation accepts only its own field: "value" in a status request or "token" in a
        // clock request is refused, not ignored.
        if (key != "op" && !(takesValue && key == "value") && !(takesToken && key == "token")) {
            throw UsageError("unknown field '" + key + "' of a " + op->get<std::string>() +
                             " request");
        }
    }
    if (takesToken) {
        auto token = request.find("token");
        if (token != request.end()) {
            r.token = Token(*token);
        } else if (r.op == ControlOp::Renew) {
            throw UsageError("a renew request needs the \"token\" of its start reply");
        }
        return r;
    }
    if (!takesValue) {
        return r;
    }
    auto value = request.find("value");
    if (value == request.end()) {
        throw UsageError("a " + op->get<std::string>() + " request needs a \"value\"");
    }
    switch (r.op) {
    case ControlOp::Clock: r.settings.clock = ParseClock(Text(*value, "value")); break;
    case ControlOp::Threshold: r.settings.threshold = ParseThreshold(Text(*value, "value")); break;
    case ControlOp::InputTypes:
        r.settings.inputTypes = ParseInputTypes(Text(*value, "value"));
        break;
    case ControlOp::DioWrite:
        // The number 90 and the text "0x5A" give the same byte. Integer limits a number to 0 to
        // 255 before the cast; 90.0 is not held as an integer, so it falls to Text and is refused.
        r.dio = value->is_number_integer()
                    ? static_cast<uint8_t>(Integer(*value, "value", 0, 255))
                    : ParseByte(Text(*value, "value"), "the output byte");
        break;
    default: break;
    }
    return r;
}

// Optional fields are written only when set, so the receiving parser sees them as not given rather
// than as some default.
std::string StartRequest(const quelbrin_tool::AcquireOptions& o) {
    Json r{{"op", "start"}, {"channels", o.channels}, {"option", o.option}, {"trigger", o.trigger}};
    if (o.settings.clock) {
        r["clock"] = *o.settings.clock;
    }
    if (o.settings.threshold) {
        r["threshold"] = *o.settings.threshold;
    }
    if (o.settings.inputTypes) {
        r["input-type"] = *o.settings.inputTypes;
    }
    // Samples win over a duration, since ParseStart refuses a request with both.
    if (o.samples) {
        r["samples"] = *o.samples;
    } else if (o.duration && o.rate) {
        r["duration"] = *o.duration;
    }
    if (o.count) {
        r["count"] = *o.count;
    }
    if (o.count2) {
        r["count2"] = *o.count2;
    }
    if (o.rate) {
        r["rate"] = *o.rate;
    }
    if (o.startTimeout) {
        r["start-timeout"] = *o.startTimeout;
    }
    // Tests for presence, so a lease of 0, meaning none, is sent as 0; leaving it out would ask
    // for the default lease.
    if (o.lease) {
        r["lease"] = *o.lease;
    }
    return r.dump();
}

// resultJson must be the text of a JSON object; malformed text throws from the parse. "ok" is set
// afterwards and overrides a field of that name: {"id": 3} becomes {"id":3,"ok":true}.
std::string ControlReplyOk(const std::string& resultJson) {
    Json reply = Json::parse(resultJson);
    reply["ok"] = true;
    return reply.dump();
}

std::string ControlReplyError(const std::string& message) {
    return Json{{"ok", false}, {"error", message}}.dump();
}

} // namespace quelbrin_net
