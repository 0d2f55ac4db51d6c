/*
 * Parses JSON text more strictly than the library does and reads size-limited files. A first pass
 * walks the text as events, keeping a stack of the open objects and arrays, and throws UsageError
 * with the place of what it refuses. Once that pass ends without a throw, a second parse builds
 * the value that is returned.
 */
#include "json_check.h"

#include <fstream>
#include <iterator>
#include <set>
#include <utility>
#include <sys/stat.h>

#include "errors.h"

namespace quelbrin_tool {

namespace {

using Json = nlohmann::json;

class StrictReader : public nlohmann::json_sax<Json> {
public:
    explicit StrictReader(const JsonWhere& where) : where_(where) {}

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t& text) override {
        if (text.find('\0') != std::string::npos) {
            Refuse("a text holds a NUL character");
        }
        return Value();
    }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override { return Open(false); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(true); }
    bool end_array() override { return Close(); }
    bool key(string_t& key) override {
        Level& level = levels_.back();
        if (key.find('\0') != std::string::npos) {
            Refuse("a key holds a NUL character");
        }
        // Keys are compared within one object: {"x":1,"x":2} is refused, {"a":{"x":1},"b":{"x":2}}
        // passes. Json::parse would accept the first and keep a single value.
        if (!level.keys.insert(key).second) {
            Refuse("the key \"" + key + "\" is given twice");
        }
        level.place.key = key;
        return true;
    }
    bool parse_error(std::size_t, const std::string& token,
                     const nlohmann::detail::exception& e) override {
        if (e.id == 406) { // out_of_range: the number overflows a double
            const JsonPlace& place = levels_.back().place;
            Refuse((place.array ? std::string() : "\"" + place.key + "\": ") + "the number " +
                   token + " is out of range");
        }
        Refuse(std::string("not JSON (") + e.what() + ")");
    }

private:
    struct Level {
        JsonPlace place;
        std::set<std::string> keys;
    };

    // Hands the places to where_ from the outermost level to the innermost.
    [[noreturn]] void Refuse(const std::string& what) const {
        std::vector<JsonPlace> places;
        for (const auto& level : levels_) {
            places.push_back(level.place);
        }
        throw UsageError(where_(places) + ": " + what);
    }
    bool Value() {
        if (!levels_.empty() && levels_.back().place.array) {
            // Counts the elements of the innermost open array; within the object of [1, {"a": 2}]
            // the array's count is 2.
            ++levels_.back().place.items;
        }
        return true;
    }
    bool Open(bool array) {
        // Must come before the push, so that the new container counts as an element of its parent
        // and not of itself.
        Value();
        levels_.push_back(Level{JsonPlace{array, 0, {}}, {}});
        return true;
    }
    bool Close() {
        levels_.pop_back();
        return true;
    }

    const JsonWhere& where_;
    std::vector<Level> levels_;
};

} // namespace

nlohmann::json ParseStrictJson(const std::string& text, const JsonWhere& where) {
    StrictReader reader(where);
    // The result needs no check: the reader's callbacks return true or throw.
    Json::sax_parse(text, &reader);
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw UsageError(where({}) + ": not JSON (" + e.what() + ")");
    }
}

std::string ReadSmallFile(const std::string& path, uint64_t maxBytes, const std::string& option) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        throw UsageError(option + " " + path + ": no such file");
    }
    // Tested before the size and the open, since st_size bounds the content of a regular file
    // only.
    if (!S_ISREG(info.st_mode)) {
        throw UsageError(option + " " + path + ": not a regular file");
    }
    // A file of exactly maxBytes passes; a limit of 65536 is reported as 64 KiB.
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        throw UsageError(option + " " + path + ": larger than it can be (" +
                         std::to_string(maxBytes >> 10) + " KiB)");
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets failbit without eofbit and is refused here, while an empty file gives an
    // empty text.
    if (!in.good() && !in.eof()) {
        throw UsageError(option + " " + path + ": cannot be read");
    }
    return text;
}

} // namespace quelbrin_tool
