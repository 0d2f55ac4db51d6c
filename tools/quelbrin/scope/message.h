// The text messages between the server and its pages: reading a page's request (bounded in
// nesting, every field checked before anything changes), writing JSON for the page, and
// the log every part of the server writes to.
#ifndef QUELBRIN_SCOPE_MESSAGE_H
#define QUELBRIN_SCOPE_MESSAGE_H

#include <string>

#include <nlohmann/json.hpp>

namespace quelbrin_scope {

using Json = nlohmann::json;

constexpr int MAX_NESTING = 8; // objects and arrays one within another, at most

// A bad request: its text goes back to the page and nothing is changed.
struct Refusal {
    std::string text;
};

// A page's request. Parts nested deeper than MAX_NESTING are left out while parsing, so
// that nothing later walks them recursively, and `tooDeep` says so: the caller refuses the
// request once it has taken what its reply must echo. Refusal unless it is a JSON object.
Json ParseRequest(const std::string& text, bool& tooDeep);

// The field `name` of `j`; Refusal when it is missing.
const Json& Field(const Json& j, const char* name);
// A number from `low` to `high`.
double Number(const Json& j, const char* name, double low, double high);
// A whole number from `low` to `high`.
int Whole(const Json& j, const char* name, int low, int high);
// Text, or a whole number taken as its text, as the command line would take it.
std::string Text(const Json& j, const char* name);

// Text for the page and the log: bytes that are not UTF-8 (a folder's name may hold
// them) show as U+FFFD instead of failing the whole message.
std::string Dumped(const Json& j);

void Log(const std::string& text);

} // namespace quelbrin_scope

#endif
