// A small JSON text builder for the program's machine-readable output (one line, keys in
// the order they are added).
#ifndef QUELBRIN_TOOL_JSON_H
#define QUELBRIN_TOOL_JSON_H

#include <string>
#include <vector>

namespace quelbrin_tool {

class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(const std::string& name);
    JsonWriter& String(const std::string& value);
    JsonWriter& Integer(long long value);
    JsonWriter& Number(double value); // finite values as numbers, others as null
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    const std::string& Text() const { return text_; }

private:
    void BeforeValue();

    std::string text_;
    std::vector<bool> first_; // per open container: no element written yet
    bool afterKey_ = false;
};

std::string JsonQuote(const std::string& value);

} // namespace quelbrin_tool

#endif
