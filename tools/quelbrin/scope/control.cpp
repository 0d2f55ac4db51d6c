/*
 * Turns one page message into one JSON reply and reports refusals by throwing. Answer parses the
 * text and passes the request to Handle, which picks the operation by its "op", finds the module
 * through ModuleOf and calls its Feed. Whatever is thrown on the way, Answer's catch clauses turn
 * into "ok": false with an error text. The "samples" op bypasses Handle, because its result is a
 * bit mask for the caller and not an action on a module.
 */
#include "control.h"

#include "calibration.h"
#include "errors.h"
#include "metadata.h"
#include "record.h"

namespace quelbrin_scope {

namespace {

// Turns a Feed's returned failure into the exception Answer catches, so the code after a Require
// in Handle runs only when the module accepted the request.
void Require(const Outcome& o) {
    if (!o.ok) {
        throw Refusal{o.error};
    }
}

// The module's calibration with what a calibrate request changes: "scale" and "name" as
// acquire's --scale and --name take them (chN=GAIN:OFFSET:UNIT, chN=NAME), or "clear".
// Every part is checked by the command line's rules before anything changes.
quelbrin_tool::ModuleCalibration Calibrated(const Feed& feed, const Json& request) {
    // The merge starts from what the module has now, so a channel or field the request leaves out
    // keeps its value.
    quelbrin_tool::ModuleCalibration now = feed.Status().calibration;
    if (request.contains("clear")) {
        const Json& clear = request.at("clear");
        if (!clear.is_boolean()) {
            throw Refusal{"calibrate 'clear' must be true or false"};
        }
        // Clearing comes before the merge: "clear": true with "name" leaves only the new name.
        // "clear": false on its own passes the check below and gives the calibration back
        // unchanged.
        if (clear.get<bool>()) {
            now = {};
        }
    }
    quelbrin_tool::RigCalibration rig;
    if (request.contains("scale")) {
        rig.AddScaleOption(Text(request, "scale"));
    }
    if (request.contains("name")) {
        rig.AddNameOption(Text(request, "name"));
    }
    if (!request.contains("scale") && !request.contains("name") && !request.contains("clear")) {
        throw Refusal{"calibrate needs 'scale', 'name' or 'clear'"};
    }
    // The options are looked up under the module's page number, with no host in the key.
    const std::string key = quelbrin_tool::ModuleKey(std::nullopt, feed.Id());
    rig.CheckOptionsName({key});
    const quelbrin_tool::ModuleCalibration given = rig.For(key, 2, std::nullopt);
    // Names and scales merge separately: if ch0 has both and the request only names ch0, its scale
    // stays.
    for (int c = 0; c < 2; ++c) {
        if (given.channels[c].name) {
            now.channels[c].name = given.channels[c].name;
        }
        if (given.channels[c].scale) {
            now.channels[c].scale = given.channels[c].scale;
        }
    }
    return now;
}

} // namespace

Control::Control(std::vector<Feed*> feeds, SharedView& view, quelbrin_tool::KitIdentity kit,
                 ControlOptions options)
    : feeds_(std::move(feeds)), view_(view), kit_(std::move(kit)), options_(std::move(options)) {}

std::string Control::Hello() const {
    // Made as an array from the start, since an empty Json would be sent as null rather than []
    // when there are no modules.
    Json ids = Json::array();
    for (auto* f : feeds_) {
        ids.push_back(f->Id());
    }
    const Json hello{{"type", "hello"},
                     {"modules", ids},
                     {"kit", Json(quelbrin_tool::KitJson(kit_))},
                     {"rate", options_.pageRate},
                     {"view", ViewJson(view_.Get())},
                     {"limits", ViewLimitsJson()}};
    return Dumped(hello);
}

// Leaves `measured` alone unless a "samples" request passes every check, so a refused list does
// not alter the page's current selection.
std::string Control::Answer(const std::string& payload, bool isText, uint32_t& measured) {
    Json reply{{"type", "reply"}};
    try {
        if (!isText) {
            throw Refusal{"control messages are JSON text"};
        }
        // Excess depth comes back as a flag, not an exception, so "seq" can be copied first and
        // the refusal still carries it.
        bool tooDeep = false;
        const Json request = ParseRequest(payload, tooDeep);
        if (request.contains("seq")) {
            reply["seq"] = request["seq"];
        }
        if (tooDeep) {
            throw Refusal{"the message nests objects or arrays more than " +
                          std::to_string(MAX_NESTING) + " deep"};
        }
        // An "op" that is not a string makes value() throw, and the page gets the "bad message"
        // reply.
        reply["op"] = request.value("op", "");
        if (reply["op"] == "samples") {
            measured = MeasuredModules(request);
        } else {
            Handle(request, reply);
        }
        // Reached only when nothing above has thrown.
        reply["ok"] = true;
    } catch (const Refusal& r) {
        reply["ok"] = false;
        reply["error"] = r.text;
    } catch (const quelbrin_tool::ToolError& e) {
        reply["ok"] = false;
        reply["error"] = e.what();
    } catch (const Json::exception& e) {
        // Must stand before the std::exception clause, from which Json::exception derives;
        // otherwise a malformed message would be logged as a failed operation.
        reply["ok"] = false;
        reply["error"] = std::string("bad message: ") + e.what();
    } catch (const std::exception& e) {
        // Not the page's fault: the page and the log say what failed, the server goes on.
        const std::string op = reply.value("op", "");
        reply["ok"] = false;
        reply["error"] = "'" + op + "' failed: " + e.what();
        Log("the page's '" + op + "' failed: " + e.what());
    }
    return Dumped(reply);
}

// Returns nullptr for an unknown number; both callers turn that into a refusal.
Feed* Control::FeedOf(int id) const {
    for (auto* f : feeds_) {
        if (f->Id() == id) {
            return f;
        }
    }
    return nullptr;
}

// The modules a page measures (those it shows): only their samples go to it.
uint32_t Control::MeasuredModules(const Json& request) const {
    const Json& ids = Field(request, "ids");
    if (!ids.is_array()) {
        throw Refusal{"'ids' must be a list of module IDs"};
    }
    // Bit n stands for module n: [0, 3] gives 1 + 8 = 9. A repeated number sets the same bit
    // again, and an empty list gives 0, so no module's samples are asked for.
    uint32_t mask = 0;
    for (const Json& id : ids) {
        // The type is tested first, so get<int>() is not reached for text or fractions.
        if (!id.is_number_integer() || FeedOf(id.get<int>()) == nullptr) {
            throw Refusal{"'ids': " + id.dump() + " is not a module this scope shows"};
        }
        mask |= 1u << id.get<int>();
    }
    return mask;
}

Feed& Control::ModuleOf(const Json& request) const {
    // The range is that of page numbers, local and remote; a number within it can still belong to
    // no module, which the lookup then refuses.
    const int id = Whole(request, "id", 0, FEED_KEY_MAX);
    Feed* feed = FeedOf(id);
    if (feed == nullptr) {
        throw Refusal{"module " + std::to_string(id) + " is not one this scope shows"};
    }
    return *feed;
}

// Returns normally only when the operation was accepted, adding any result of its own to the
// reply; Answer sets "ok" afterwards.
void Control::Handle(const Json& request, Json& reply) {
    const std::string op = Text(request, "op");
    if (op == "view") {
        reply["view"] = ViewJson(view_.Change(request));
    } else if (op == "start") {
        Require(ModuleOf(request).Start());
    } else if (op == "stop") {
        Require(ModuleOf(request).Stop());
    } else if (op == "clock") {
        // The module is looked up before the value is parsed, so an unknown module is reported
        // ahead of a bad value.
        Feed& m = ModuleOf(request);
        Require(m.SetClock(quelbrin_tool::ParseClock(Text(request, "value"))));
    } else if (op == "threshold") {
        Feed& m = ModuleOf(request);
        Require(m.SetThreshold(quelbrin_tool::ParseThreshold(Text(request, "value"))));
    } else if (op == "input-type") {
        Feed& m = ModuleOf(request);
        Require(m.SetInputTypes(quelbrin_tool::ParseInputTypes(Text(request, "value"))));
        // The reply carries the types the module reports after the change, not an echo of those
        // requested.
        quelbrin_tool::InputTypeSetting back;
        Require(m.ReadInputTypes(back));
        reply["readBack"] = {back.type1, back.type2};
    } else if (op == "trigger") {
        Require(ModuleOf(request).SendTrigger());
    } else if (op == "dio-write") {
        Feed& m = ModuleOf(request);
        Require(m.WriteDigital(
            quelbrin_tool::ParseByte(Text(request, "value"), "the digital output byte")));
    } else if (op == "dio-read") {
        uint8_t value = 0;
        // A failed read throws here, so the initial 0 is never reported as a reading.
        Require(ModuleOf(request).ReadDigital(value));
        reply["value"] = value;
    } else if (op == "calibrate") {
        Feed& m = ModuleOf(request);
        // Built in full before the module is touched: a bad option throws here and the old
        // calibration stays. The reply then shows the whole merged result, not just the changed
        // part.
        const quelbrin_tool::ModuleCalibration now = Calibrated(m, request);
        Require(m.SetCalibration(now));
        reply["calibration"] = CalibrationJson(now);
    } else if (op == "record") {
        Record(ModuleOf(request), request, reply, options_.recordFolder);
    } else {
        throw Refusal{"unknown op '" + op +
                      "': the ops are view, start, stop, clock, threshold, input-type, "
                      "trigger, dio-write, dio-read, calibrate, record and samples"};
    }
}

} // namespace quelbrin_scope
