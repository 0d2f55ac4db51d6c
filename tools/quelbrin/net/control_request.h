// Requests to one module of a host, as they arrive on quelbrin.HOST.ID.control: a JSON
// object naming an operation and its values in the command line's own words.
//
//   {"op": "start", "channels": 1, "samples": 100000, "clock": "2:5", "threshold": "100:10",
//    "input-type": "0:1", "option": 1, "trigger": true, "count": 5000, "rate": 100000}
//      every module setting `quelbrin acquire` takes: channels, samples or duration, clock,
//      threshold, input-type, option, trigger, count or count2, rate, start-timeout; and
//      "lease": the seconds the host keeps it acquiring without a renewal (1 to 3600,
//      LEASE_DEFAULT_SECONDS when left out, 0 for none: it runs until stopped)
//   {"op": "renew", "token": "..."}   the starter keeps its lease: the start reply's token
//   {"op": "stop"}   {"op": "stop", "token": "..."} (refused unless the current lease's)
//   {"op": "status"}   {"op": "dio-read"}
//   {"op": "clock", "value": "2:5:0"}   {"op": "threshold", "value": "100:10"}
//   {"op": "input-type", "value": "0:1"}   {"op": "dio-write", "value": "0x5A"} (or 90)
//
// Each value is parsed and bounded exactly as its command-line option is (settings.h), so a
// request is refused for what the command line refuses, with the same message: a wrong
// type, a value out of range or not finite, an unknown field, two that exclude each other,
// more than CONTROL_REQUEST_MAX_BYTES. A refused request changes nothing.
#ifndef QUELBRIN_TOOL_NET_CONTROL_REQUEST_H
#define QUELBRIN_TOOL_NET_CONTROL_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "options.h"
#include "settings.h"

namespace quelbrin_net {

constexpr std::size_t CONTROL_REQUEST_MAX_BYTES = 4096;

enum class ControlOp { Start, Stop, Status, Clock, Threshold, InputTypes, DioRead, DioWrite, Renew };
const char* ControlOpName(ControlOp op);

struct ControlRequest {
    ControlOp op = ControlOp::Status;
    // Start: the module options of `quelbrin acquire`, as its command line would leave them
    // (its settings already checked), for the same plan to be made of them.
    quelbrin_tool::AcquireOptions start;
    quelbrin_tool::ModuleSettings settings;  // Clock, Threshold, InputTypes: the one given
    uint8_t dio = 0;                         // DioWrite
    std::string token;                       // Renew, and Stop when given
};

// A lease token as a start reply gives it: at most this long.
constexpr std::size_t LEASE_TOKEN_MAX_BYTES = 64;

// Throws quelbrin_tool::ToolError (EXIT_USAGE) saying what is wrong.
ControlRequest ParseControlRequest(const uint8_t* data, std::size_t size);

// The start request for a module to record as `options` ask (the inverse of parsing one):
// every module setting given, the count, option, trigger, rate and start timeout, and the
// length where the host can keep it exactly (samples, or duration at a declared rate); a
// duration without a rate ends where the consumer measures it, so it is not sent. The
// lease is sent when `options.lease` gives one.
std::string StartRequest(const quelbrin_tool::AcquireOptions& options);

// The replies: {"ok": true, ...fields of `resultJson`} and {"ok": false, "error": message}.
std::string ControlReplyOk(const std::string& resultJson = "{}");
std::string ControlReplyError(const std::string& message);

} // namespace quelbrin_net

#endif
