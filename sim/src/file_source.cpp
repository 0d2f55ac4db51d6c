#include "file_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

namespace qsim {
namespace {

constexpr double kMaxRate = 10000000.0;
// A WAV data size of all ones means "unknown": the writer could not seek back (a pipe).
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

bool EndsWith(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != tail[i])
            return false;
    }
    return true;
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read " + Quoted(path) + ": " +
                (errno != 0 ? std::strerror(errno) : "cannot open");
        return false;
    }
    bool ok = true;
    try {
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            out.insert(out.end(), chunk, chunk + n);
        if (std::ferror(file)) {
            error = "cannot read " + Quoted(path) + ": read error";
            ok = false;
        }
    } catch (const std::bad_alloc&) {
        error = Quoted(path) + " is too large to hold in memory";
        ok = false;
    }
    std::fclose(file);
    return ok;
}

uint32_t Le16(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}

uint32_t Le32(const uint8_t* p) {
    return Le16(p) | (Le16(p + 2) << 16);
}

std::string Number(double v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

bool CheckShape(const std::string& path, double rate, uint64_t channels, std::string& error) {
    if (channels < 1 || channels > 2) {
        error = Quoted(path) + " has " + std::to_string(channels) +
                " channels: a module replays one or two";
        return false;
    }
    if (!(rate > 0.0 && rate <= kMaxRate)) {
        error = Quoted(path) + " records a rate of " + Number(rate) +
                " samples per second: a module runs above 0 and up to 10000000";
        return false;
    }
    return true;
}

// Splits interleaved 16-bit little-endian frames into the capture's big-endian channels;
// `flip` maps signed PCM to the module's unsigned values (pcm + 32768 = top bit flipped).
bool Deinterleave(const uint8_t* data, uint64_t frames, bool flip, Capture& c,
                  std::string& error) {
    try {
        for (int ch = 0; ch < c.channels; ++ch)
            c.bytes[ch].resize(size_t(2 * frames));
    } catch (const std::bad_alloc&) {
        error = Quoted(c.path) + " is too large to hold in memory";
        return false;
    }
    const uint8_t top = flip ? 0x80 : 0x00;
    const size_t stride = size_t(2 * c.channels);
    for (int ch = 0; ch < c.channels; ++ch) {
        const uint8_t* in = data + 2 * ch;
        uint8_t* out = c.bytes[ch].data();
        for (uint64_t i = 0; i < frames; ++i, in += stride, out += 2) {
            out[0] = uint8_t(in[1] ^ top);
            out[1] = in[0];
        }
    }
    c.frames = frames;
    return true;
}

bool ParseWav(const std::vector<uint8_t>& file, Capture& c, std::string& error) {
    const std::string name = Quoted(c.path);
    const uint64_t size = file.size();
    bool haveFormat = false;
    uint32_t channels = 0, rate = 0, blockAlign = 0;
    for (uint64_t pos = 12;;) {
        if (pos + 8 > size) {
            error = name + (haveFormat ? " has no data chunk" : " has no fmt chunk") +
                    (pos < size ? ": it is cut short inside a chunk header" : "");
            return false;
        }
        const uint8_t* chunk = file.data() + pos;
        const uint64_t length = Le32(chunk + 4);
        const uint64_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || body + 16 > size) {
                error = name + (length < 16 ? "'s fmt chunk is too short"
                                            : " is cut short inside its fmt chunk");
                return false;
            }
            const uint8_t* f = file.data() + body;
            uint32_t tag = Le16(f);
            // WAVE_FORMAT_EXTENSIBLE names its real format in the first two bytes of the
            // sub-format GUID.
            if (tag == 0xFFFE && length >= 40 && body + 40 <= size)
                tag = Le16(f + 24);
            channels = Le16(f + 2);
            rate = Le32(f + 4);
            blockAlign = Le16(f + 12);
            const uint32_t bits = Le16(f + 14);
            if (tag != 1) {
                error = name + " is not PCM (format tag " + std::to_string(tag) +
                        "): a module replays 16-bit PCM";
                return false;
            }
            if (bits != 16) {
                error = name + " holds " + std::to_string(bits) +
                        "-bit samples: a module replays 16-bit PCM";
                return false;
            }
            if (!CheckShape(c.path, rate, channels, error))
                return false;
            if (blockAlign != 2 * channels) {
                error = name + " gives " + std::to_string(blockAlign) + " bytes a frame for " +
                        std::to_string(channels) + " channels of 16 bits";
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                error = name + " has its data chunk before its fmt chunk";
                return false;
            }
            const uint64_t held = size - body;
            uint64_t bytes = length;
            if (length == kUnknownSize) {
                bytes = held;  // to the end of the file
            } else if (length > held) {
                error = name + " is cut short: its header announces " + std::to_string(length) +
                        " bytes of samples, the file holds " + std::to_string(held);
                return false;
            }
            if (bytes % blockAlign != 0) {
                error = name + " ends inside a frame: " + std::to_string(bytes) +
                        " bytes of samples are not whole frames of " +
                        std::to_string(blockAlign) + " bytes";
                return false;
            }
            if (bytes == 0) {
                error = name + " holds no samples";
                return false;
            }
            c.channels = int(channels);
            c.rate = rate;
            return Deinterleave(file.data() + body, bytes / blockAlign, true, c, error);
        }
        pos = body + length + (length & 1);  // chunks are padded to even sizes
    }
}

// --- the raw capture's side file: a flat JSON object ------------------------------------

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Other } kind = Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}

    bool Object(std::map<std::string, JsonValue>& out) {
        Space();
        if (!Take('{'))
            return false;
        Space();
        if (Take('}'))
            return End();
        for (;;) {
            std::string key;
            JsonValue value;
            Space();
            if (!String(key))
                return false;
            Space();
            if (!Take(':') || !Value(value, 0))
                return false;
            out[key] = value;
            Space();
            if (Take('}'))
                return End();
            if (!Take(','))
                return false;
        }
    }

private:
    bool End() {
        Space();
        return i_ == s_.size();
    }
    void Space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' ||
                                  s_[i_] == '\n'))
            ++i_;
    }
    bool Take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool Word(const char* w) {
        size_t n = std::strlen(w);
        if (s_.compare(i_, n, w) != 0)
            return false;
        i_ += n;
        return true;
    }
    bool String(std::string& out) {
        if (!Take('"'))
            return false;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size())
                return false;
            char e = s_[i_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    if (i_ + 4 > s_.size())
                        return false;
                    unsigned code = 0;
                    for (int k = 0; k < 4; ++k) {
                        char h = s_[i_++];
                        code <<= 4;
                        if (h >= '0' && h <= '9') code |= unsigned(h - '0');
                        else if (h >= 'a' && h <= 'f') code |= unsigned(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') code |= unsigned(h - 'A' + 10);
                        else return false;
                    }
                    // Names of files are all the side file carries; keep it to UTF-8.
                    if (code < 0x80) {
                        out += char(code);
                    } else if (code < 0x800) {
                        out += char(0xC0 | (code >> 6));
                        out += char(0x80 | (code & 0x3F));
                    } else {
                        out += char(0xE0 | (code >> 12));
                        out += char(0x80 | ((code >> 6) & 0x3F));
                        out += char(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default: out += e; break;  // \" \\ \/
            }
        }
        return false;
    }
    bool Value(JsonValue& v, int depth) {
        Space();
        if (i_ >= s_.size() || depth > 32)
            return false;
        char c = s_[i_];
        if (c == '"') {
            v.kind = JsonValue::String;
            return String(v.text);
        }
        if (c == '{' || c == '[') {  // not ours to read, only to step over
            v.kind = JsonValue::Other;
            char close = c == '{' ? '}' : ']';
            ++i_;
            Space();
            if (Take(close))
                return true;
            for (;;) {
                JsonValue inner;
                if (c == '{') {
                    std::string key;
                    Space();
                    if (!String(key))
                        return false;
                    Space();
                    if (!Take(':'))
                        return false;
                }
                if (!Value(inner, depth + 1))
                    return false;
                Space();
                if (Take(close))
                    return true;
                if (!Take(','))
                    return false;
            }
        }
        if (Word("null")) {
            v.kind = JsonValue::Null;
            return true;
        }
        if (Word("true") || Word("false")) {
            v.kind = JsonValue::Bool;
            v.boolean = c == 't';
            return true;
        }
        size_t start = i_;
        while (i_ < s_.size() && std::strchr("+-0123456789.eE", s_[i_]))
            ++i_;
        std::istringstream in(s_.substr(start, i_ - start));
        in.imbue(std::locale::classic());
        in >> v.number;
        v.kind = JsonValue::Number;
        return i_ > start && !in.fail() && in.peek() == std::char_traits<char>::eof();
    }

    const std::string& s_;
    size_t i_ = 0;
};

std::string Folder(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// `given` names the samples (their side file is given + ".json") or the side file itself;
// `read` holds the bytes of `given`.
bool ParseRaw(const std::string& given, std::vector<uint8_t>& read, Capture& c,
              std::string& error) {
    const bool sideGiven = EndsWith(given, ".json");
    const std::string sidePath = sideGiven ? given : given + ".json";
    std::vector<uint8_t> sideBytes;
    std::string why;
    if (sideGiven) {
        sideBytes.swap(read);
    } else if (!ReadWhole(sidePath, sideBytes, why)) {
        error = sideGiven ? why
                          : Quoted(given) + " is not a WAV file and has no side file " +
                                Quoted(sidePath) + " with its rate and channel count (" + why +
                                ")";
        return false;
    }
    std::map<std::string, JsonValue> side;
    const std::string text(sideBytes.begin(), sideBytes.end());
    if (!JsonReader(text).Object(side)) {
        error = Quoted(sidePath) + " is not a JSON object";
        return false;
    }
    auto find = [&](const char* key) -> const JsonValue* {
        auto it = side.find(key);
        return it == side.end() ? nullptr : &it->second;
    };
    auto refuse = [&](const std::string& what) {
        error = Quoted(sidePath) + ": " + what;
        return false;
    };
    const JsonValue* format = find("format");
    if (format && (format->kind != JsonValue::String || format->text != "raw"))
        return refuse("\"format\" is not \"raw\"");
    const JsonValue* encoding = find("encoding");
    if (encoding && (encoding->kind != JsonValue::String || encoding->text != "u16le"))
        return refuse("\"encoding\" is not \"u16le\": a module replays 16-bit little-endian "
                      "samples");
    const JsonValue* channels = find("channels");
    if (!channels || channels->kind != JsonValue::Number ||
        channels->number != double(int64_t(channels->number)))
        return refuse("no whole \"channels\"");
    const JsonValue* rate = find("rate");
    if (!rate || rate->kind != JsonValue::Number)
        return refuse("no \"rate\"");
    if (!CheckShape(sidePath, rate->number, uint64_t(std::max(channels->number, 0.0)), error))
        return false;
    const JsonValue* interleaved = find("interleaved");
    if (channels->number == 2 && interleaved &&
        (interleaved->kind != JsonValue::Bool || !interleaved->boolean))
        return refuse("the channels are not interleaved");
    const JsonValue* count = find("samples_per_channel");
    bool counted = count && count->kind != JsonValue::Null;
    if (counted && (count->kind != JsonValue::Number || count->number < 0 ||
                    count->number != double(uint64_t(count->number))))
        return refuse("\"samples_per_channel\" is not a count");

    std::string dataPath = given;
    if (sideGiven) {
        const JsonValue* data = find("data");
        if (!data || data->kind != JsonValue::String || data->text.empty())
            return refuse("no \"data\" naming the samples' file");
        dataPath = Folder(sidePath) + data->text;
    }
    c.path = dataPath;
    c.channels = int(channels->number);
    c.rate = rate->number;
    std::vector<uint8_t> data;
    if (sideGiven) {
        if (!ReadWhole(dataPath, data, error))
            return false;
    } else {
        data.swap(read);
    }
    const uint64_t frameBytes = 2 * uint64_t(c.channels);
    if (data.size() % frameBytes != 0) {
        error = Quoted(dataPath) + " ends inside a frame: " + std::to_string(data.size()) +
                " bytes are not whole frames of " + std::to_string(frameBytes) + " bytes";
        return false;
    }
    const uint64_t frames = data.size() / frameBytes;
    if (counted && uint64_t(count->number) != frames) {
        uint64_t expected = uint64_t(count->number);
        error = Quoted(dataPath) + (frames < expected ? " is cut short" : " is longer than") +
                ": " + Quoted(sidePath) + " gives " + std::to_string(expected) +
                " samples per channel, the file holds " + std::to_string(frames);
        return false;
    }
    if (frames == 0) {
        error = Quoted(dataPath) + " holds no samples";
        return false;
    }
    return Deinterleave(data.data(), frames, false, c, error);
}

std::mutex registryMutex;
std::map<std::string, std::shared_ptr<const Capture>>& Registry() {
    static auto* registry = new std::map<std::string, std::shared_ptr<const Capture>>;
    return *registry;
}

}  // namespace

std::shared_ptr<const Capture> LoadCapture(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "a file source needs the path of a capture";
        return nullptr;
    }
    auto capture = std::make_shared<Capture>();
    capture->path = path;
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, bytes, error))
        return nullptr;
    auto starts = [&](const char* magic) {
        return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
    };
    bool ok;
    if (starts("RIFF")) {
        if (bytes.size() < 12 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
            error = Quoted(path) + " is a RIFF file but not a WAVE file";
            return nullptr;
        }
        ok = ParseWav(bytes, *capture, error);
    } else if (starts("RIFX") || starts("RF64")) {
        error = Quoted(path) + " is a " + std::string(bytes.begin(), bytes.begin() + 4) +
                " file: a module replays RIFF WAV files and raw captures";
        return nullptr;
    } else if (EndsWith(path, ".wav")) {
        error = Quoted(path) + " is not a WAV file: it does not start with RIFF";
        return nullptr;
    } else {
        ok = ParseRaw(path, bytes, *capture, error);
    }
    if (!ok)
        return nullptr;
    std::shared_ptr<const Capture> loaded = capture;
    std::lock_guard<std::mutex> lock(registryMutex);
    Registry()[path] = loaded;
    return loaded;
}

std::shared_ptr<const Capture> LoadedCapture(const std::string& path) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = Registry().find(path);
    return it == Registry().end() ? nullptr : it->second;
}

}  // namespace qsim
