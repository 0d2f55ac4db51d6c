/*
 * Turns a capture's JSON side file into a checked SideFile. ReadSideFile limits how much it reads,
 * parses the text without exceptions, then takes the known fields one after another and stops with
 * a message at the first bad one. A missing field is no error here: its optional stays empty, and
 * a later step such as CheckRawSide decides whether it is needed.
 */
#include "side_file.h"

#include "capture_reader.h"
#include "input_file.h"

#include <cmath>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

namespace qsim {
namespace {

using Json = nlohmann::json;

// A bare file name: the samples lie beside their side file, never elsewhere.
bool IsBareName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxDataName)
        return false;
    for (char c : name) {
        // Both slashes are refused on every platform. A JSON string can hold a NUL, which would
        // cut the name short wherever it is used as a C string.
        if (c == '/' || c == '\\' || c == '\0')
            return false;
#ifdef _WIN32
        if (c == ':')  // a drive, or a stream of another file
            return false;
#endif
    }
    return true;
}

}  // namespace

bool ReadSideFile(const std::string& path, SideFile& side, std::string& error) {
    // Clears what an earlier call left. After a failure side may be partly filled, so use it only
    // on true.
    side = SideFile{};
    side.path = path;
    std::string text;
    if (!ReadTextFile(path, kSideFileLimit, "a side file", text, error))
        return false;
    // Only the object's own fields are of interest: nested values are skipped as they are
    // parsed, so no depth of nesting builds anything.
    Json::parser_callback_t topLevelOnly = [](int depth, Json::parse_event_t event, Json&) {
        // The root opens at depth 0 and must be kept; returning false for an object or array below
        // it drops that value.
        return !(depth >= 1 && (event == Json::parse_event_t::object_start ||
                                event == Json::parse_event_t::array_start));
    };
    // The last argument turns exceptions off, so bad syntax comes back as a discarded value.
    Json json = Json::parse(text, topLevelOnly, false);
    if (json.is_discarded() || !json.is_object()) {
        error = Quoted(path) + " is not a JSON object";
        return false;
    }
    auto refuse = [&](const std::string& what) {
        error = Quoted(path) + ": " + what;
        return false;
    };
    auto field = [&](const char* key) -> const Json* {
        auto it = json.find(key);
        return it == json.end() ? nullptr : &*it;
    };
    // An absent key succeeds and leaves out empty; only a present value of another type refuses.
    auto text_of = [&](const char* key, std::optional<std::string>& out) {
        const Json* v = field(key);
        if (!v)
            return true;
        if (!v->is_string())
            return refuse(std::string("\"") + key + "\" is not a text");
        out = v->get<std::string>();
        return true;
    };
    if (!text_of("format", side.format) || !text_of("encoding", side.encoding) ||
        !text_of("data", side.data))
        return false;
    if (side.data && !IsBareName(*side.data))
        return refuse("\"data\" is not the name of a file beside it (no folder, no NUL, "
                      "at most " + std::to_string(kMaxDataName) + " bytes)");

    if (const Json* v = field("interleaved")) {
        if (!v->is_boolean())
            return refuse("\"interleaved\" is not true or false");
        side.interleaved = v->get<bool>();
    }
    if (const Json* v = field("channels")) {
        if (!v->is_number_integer())
            return refuse("\"channels\" is not a whole number");
        // A value of -1 is an integer but not unsigned, so it is refused here, before any unsigned
        // conversion; 2.0 is a float and already failed above.
        if (!v->is_number_unsigned() || v->get<uint64_t>() < 1 || v->get<uint64_t>() > 2) {
            error = Quoted(path) + " has " + v->dump() + " channels: a module replays one or two";
            return false;
        }
        side.channels = v->get<int64_t>();
    }
    if (const Json* v = field("rate")) {
        if (v->is_null()) {
            // Recorded apart from an absent rate, so CheckRawSide can tell the two cases apart.
            side.rateNull = true;
        } else {
            if (!v->is_number())
                return refuse("\"rate\" is not a number");
            const double r = v->get<double>();
            if (!CheckRate(path, r, error))
                return false;
            side.rate = r;
        }
    }
    if (const Json* v = field("samples_per_channel")) {
        // A null count is treated like an absent one, and ReadRawCapture then skips its
        // comparison.
        if (!v->is_null()) {
            if (!v->is_number_unsigned())
                return refuse("\"samples_per_channel\" is not a count");
            side.frames = v->get<uint64_t>();
        }
    }
    return true;
}

}  // namespace qsim
