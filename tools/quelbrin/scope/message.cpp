/*
 * Turns a page's text into checked values, and JSON back into text. ParseRequest yields the
 * object, then the field readers build on one another: Whole goes through Number, and Number and
 * Text through Field, so a missing field is refused the same way in each.
 */
#include "message.h"

#include <cmath>
#include <cstdio>

namespace quelbrin_scope {

Json ParseRequest(const std::string& text, bool& tooDeep) {
    tooDeep = false;
    Json request = Json::parse(
        text,
        [&tooDeep](int depth, Json::parse_event_t event, Json&) {
            // The outermost object starts at depth 0, so eight levels pass (depths 0 to 7) and a
            // ninth, at depth 8, is dropped.
            if (depth >= MAX_NESTING && (event == Json::parse_event_t::object_start ||
                                         event == Json::parse_event_t::array_start)) {
                tooDeep = true;
                return false;
            }
            return true;
        },
        false);
    // With exceptions off, a syntax error arrives here as a discarded value.
    if (request.is_discarded() || !request.is_object()) {
        throw Refusal{"the message is not a JSON object"};
    }
    return request;
}

const Json& Field(const Json& j, const char* name) {
    if (!j.contains(name)) {
        throw Refusal{std::string("'") + name + "' is missing"};
    }
    return j.at(name);
}

double Number(const Json& j, const char* name, double low, double high) {
    const Json& v = Field(j, name);
    if (!v.is_number()) {
        throw Refusal{std::string("'") + name + "' must be a number"};
    }
    const double d = v.get<double>();
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(d >= low && d <= high)) {
        char text[160];
        std::snprintf(text, sizeof text, "'%s' must be %g to %g", name, low, high);
        throw Refusal{text};
    }
    return d;
}

int Whole(const Json& j, const char* name, int low, int high) {
    // The range check comes first, so the cast below cannot overflow; 3.0 passes as 3, 3.5 is
    // refused.
    const double d = Number(j, name, low, high);
    if (d != std::floor(d)) {
        throw Refusal{std::string("'") + name + "' must be a whole number"};
    }
    return static_cast<int>(d);
}

std::string Text(const Json& j, const char* name) {
    const Json& v = Field(j, name);
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_number_integer()) {
        return std::to_string(v.get<long long>());
    }
    throw Refusal{std::string("'") + name + "' must be text, as on the command line"};
}

std::string Dumped(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Log(const std::string& text) {
    std::fprintf(stderr, "quelbrin scope: %s\n", text.c_str());
}

} // namespace quelbrin_scope
