/*
 * Builds JSON text by appending to one string, placing the commas itself. Keys and values pass
 * through BeforeValue, which consults first_, a stack with one flag per open container, and
 * afterKey_, set between a key and its value. The call order is not checked: each Begin needs its
 * matching End, and in an object each value needs a Key first.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace quelbrin_tool {

std::string JsonQuote(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be taken for
        // control characters without the cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        // Writing 1 and 2 into an array: the first finds true and adds no comma, the second finds
        // false, which gives [1,2].
        if (!first_.back()) {
            text_ += ',';
        }
        first_.back() = false;
    }
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    text_ += '{';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    text_ += '}';
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    text_ += '[';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    text_ += ']';
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::Key(const std::string& name) {
    BeforeValue();
    text_ += JsonQuote(name);
    text_ += ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(const std::string& value) {
    BeforeValue();
    text_ += JsonQuote(value);
    return *this;
}

JsonWriter& JsonWriter::Integer(long long value) {
    BeforeValue();
    text_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Number(double value) {
    // Null calls BeforeValue itself, so this test must precede the call below; a second call after
    // a key would put a comma before the value.
    if (!std::isfinite(value)) {
        return Null();
    }
    BeforeValue();
    char number[32];
    std::snprintf(number, sizeof number, "%.10g", value);
    text_ += number;
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    text_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    text_ += "null";
    return *this;
}

} // namespace quelbrin_tool
