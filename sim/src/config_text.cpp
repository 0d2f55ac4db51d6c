/*
 * Turns configuration text into module settings by splitting it in three levels: ';' or a newline
 * between modules, ',' between settings, ':' between the parts of a signal. EnvironmentConfig
 * picks where the text comes from and ParseConfig strips it and walks the modules; ParseModule
 * then overlays each key on a default module and hands ch0 and ch1 to ParseSignal. Parsing stops
 * at the first error, and each level puts its own context in front of the message from below. The
 * one state used between calls is the store of loaded captures, which file signals consult for
 * their channel count.
 */
#include "config_text.h"

#include "bus.h"
#include "file_source.h"
#include "input_file.h"
#include "signal_source.h"

#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

namespace qsim {
namespace {

std::string Trim(const std::string& s) {
    const char* space = " \t\r\n";
    // A string of nothing but blanks has no first character to keep, so it must return here: b
    // would be npos, and substr throws for a start past the end.
    size_t b = s.find_first_not_of(space);
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

// The result always holds at least one part, even for an empty string, so callers may read element
// 0 unchecked. Empty parts are kept: "a,,b" gives "a", "" and "b", which lets a caller count
// positions.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        // For the last part `at` is npos, and npos - start is still at least the length that
        // remains, so substr takes everything to the end.
        parts.push_back(Trim(s.substr(start, at - start)));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// Decimal, or hexadecimal after 0x; nothing else, so "010" is ten and not eight.
bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t& out) {
    int base = 10;
    size_t i = 0;
    // The prefix counts only when something follows it. A bare "0x" stays decimal and then fails
    // on the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= s.size())
        return false;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * base + uint64_t(d);
        // Testing after each digit, not once at the end, keeps v from wrapping on a long string.
        // The largest max passed here is 0xFFFFFFFF, so v * 16 + 15 stays far below 2^64.
        if (v > max)
            return false;
    }
    // Written on success only, so a caller's preset value survives text that fails to parse.
    out = v;
    return true;
}

// A finite decimal number, read the same whatever the program's locale.
bool ParseNumber(const std::string& s, double& out) {
    if (s.empty())
        return false;
    std::istringstream in(s);
    in.imbue(std::locale::classic());
    double v;
    in >> v;
    // The peek refuses trailing characters: "10k" reads 10 and stops at the 'k', which makes the
    // whole text bad instead of silently meaning 10.
    if (!in || in.peek() != std::char_traits<char>::eof() || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// Zero-initialised first, so a field that a source does not set here is 0. The values are where
// ParseSignal starts, and a parameter left empty in the text keeps them.
QsimSignal DefaultSignal(int32_t source) {
    QsimSignal s{};
    s.source = source;
    switch (source) {
        case QSIM_SOURCE_SINE:
        case QSIM_SOURCE_SQUARE:
            s.frequency = 1000.0;
            s.amplitude = 20000.0;
            s.offset = 32768.0;
            break;
        case QSIM_SOURCE_NOISE:
            s.amplitude = 1000.0;
            s.offset = 32768.0;
            s.seed = 1;
            break;
        case QSIM_SOURCE_CONSTANT:
            s.offset = 32768.0;
            break;
        default:
            break;
    }
    return s;
}

// file:PATH[:CHANNEL][:once|:loop]. The options are taken from the right, so a path may
// hold ':' (a Windows drive). Without CHANNEL, the module channel plays the capture's
// channel of the same number when the capture has it, else its channel 0.
bool ParseFileSignal(const std::vector<std::string>& f, int moduleChannel, QsimSignal& out,
                     std::string& error) {
    QsimSignal s = DefaultSignal(QSIM_SOURCE_FILE);
    size_t end = f.size();
    // Requiring more than two parts leaves at least one for the path, so "file:once" names a file
    // called "once". In "file:C:\a.wav:1:loop" this takes "loop", the channel test takes "1", and
    // the parts "C" and "\a.wav" are joined again with ':'.
    if (end > 2 && (f[end - 1] == "once" || f[end - 1] == "loop")) {
        s.loop = f[end - 1] == "loop" ? 1 : 0;
        --end;
    }
    uint64_t channel = 0;
    // ParseUnsigned also takes hexadecimal, so the second test insists on plain digits. A last
    // part such as "0x10" therefore stays in the path.
    bool channelGiven = end > 2 && ParseUnsigned(f[end - 1], 0xFFFF, channel) &&
                        f[end - 1].find_first_not_of("0123456789") == std::string::npos;
    if (channelGiven)
        --end;
    std::string path = f.size() > 1 ? f[1] : std::string();
    for (size_t i = 2; i < end; ++i)
        path += ":" + f[i];
    if (path.empty()) {
        error = "a file source needs the path of a capture: file:PATH[:CHANNEL][:once|:loop]";
        return false;
    }
    // The path must leave room for its terminating NUL, which the memcpy below copies along with
    // it.
    if (path.size() >= sizeof s.path) {
        error = "the path '" + path + "' is longer than 259 bytes";
        return false;
    }
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    // `channel` cannot be used alone: a last part of "0x10" has already set it to 16 by the time
    // the digit test turns it down.
    s.channel = int32_t(channelGiven ? channel : 0);
    std::string why = SignalProblem(s);
    if (!why.empty()) {
        error = why;
        return false;
    }
    // This runs after SignalProblem and only looks up captures already in memory under this same
    // path. With a two-channel capture ch1 plays channel 1; with a one-channel capture, or none
    // found, it stays at channel 0.
    if (!channelGiven) {
        std::shared_ptr<const Capture> capture = LoadedCapture(path);
        if (capture && moduleChannel < capture->channels)
            s.channel = moduleChannel;
    }
    out = s;
    return true;
}

// source[:p1[:p2[:p3]]]; an empty parameter keeps its default.
bool ParseSignal(const std::string& text, int moduleChannel, QsimSignal& out,
                 std::string& error) {
    std::vector<std::string> f = Split(text, ':');
    struct Kind {
        const char* name;
        int32_t source;
        // The most parameters the source takes after its name. The 0 for "file" is not consulted,
        // because file signals leave for their own parser before the count is checked.
        size_t params;
    };
    static const Kind kinds[] = {
        {"counter", QSIM_SOURCE_COUNTER, 0},   {"sine", QSIM_SOURCE_SINE, 3},
        {"square", QSIM_SOURCE_SQUARE, 3},     {"noise", QSIM_SOURCE_NOISE, 3},
        {"constant", QSIM_SOURCE_CONSTANT, 1}, {"file", QSIM_SOURCE_FILE, 0}};
    const Kind* kind = nullptr;
    for (const Kind& k : kinds)
        if (f[0] == k.name)
            kind = &k;
    if (!kind) {
        error = "unknown source '" + f[0] + "'";
        return false;
    }
    if (kind->source == QSIM_SOURCE_FILE)
        return ParseFileSignal(f, moduleChannel, out, error);
    // f[0] is the source name, so the parameters number f.size() - 1. "constant:5:6" has two where
    // one is allowed.
    if (f.size() - 1 > kind->params) {
        error = "too many parameters in '" + text + "'";
        return false;
    }
    QsimSignal s = DefaultSignal(kind->source);
    for (size_t i = 1; i < f.size(); ++i) {
        // Skipping by position lets a later parameter be given alone: "sine::500" keeps the
        // frequency of 1000 and sets the amplitude to 500.
        if (f[i].empty())
            continue;
        double v = 0.0;
        uint64_t seed = 0;
        // The noise seed is a 32-bit integer, so it is parsed as one; "1.5" is a good amplitude
        // but a bad seed.
        bool isSeed = kind->source == QSIM_SOURCE_NOISE && i == 3;
        bool ok = isSeed ? ParseUnsigned(f[i], 0xFFFFFFFFu, seed) : ParseNumber(f[i], v);
        if (!ok) {
            error = "bad parameter '" + f[i] + "' in '" + text + "'";
            return false;
        }
        switch (kind->source) {
            case QSIM_SOURCE_SINE:
            case QSIM_SOURCE_SQUARE:
                (i == 1 ? s.frequency : i == 2 ? s.amplitude : s.offset) = v;
                break;
            case QSIM_SOURCE_NOISE:
                if (isSeed)
                    s.seed = uint32_t(seed);
                else
                    (i == 1 ? s.amplitude : s.offset) = v;
                break;
            default:  // constant
                s.offset = v;
                break;
        }
    }
    std::string why = SignalProblem(s);
    if (!why.empty()) {
        error = why + " in '" + text + "'";
        return false;
    }
    out = s;
    return true;
}

// The module a text describes starts as the default module, so that a key given changes
// that setting only. Messages name the module by its ID, or by its place in the text when
// the ID itself is at fault (`who`).
bool ParseModule(const std::string& text, int index, QsimModuleConfig& c, std::string& who,
                 std::string& error) {
    c = DefaultBus().front();
    c.reportedId = uint32_t(index);
    std::vector<std::string> items = Split(text, ',');
    who = "module " + std::to_string(index + 1) + " of the text";
    // The id is looked for before anything else is parsed, so an error in an earlier key can still
    // name the module by an id that comes later in the text.
    int ids = 0;
    uint64_t id = uint64_t(index);
    bool idValid = true;
    for (const std::string& item : items) {
        size_t eq = item.find('=');
        if (eq != std::string::npos && Trim(item.substr(0, eq)) == "id") {
            ++ids;
            idValid = ParseUnsigned(Trim(item.substr(eq + 1)), 255, id);
        }
    }
    // With no id key the module's index serves, which is also its default reportedId. An id that
    // is repeated or out of range would mislead, so the place in the text, counted from 1, stays.
    if (ids <= 1 && idValid)
        who = "module id=" + std::to_string(id);
    // Repeats are refused instead of letting the last one win. Keys are stored trimmed, so "rate =
    // 5" and "rate=6" collide.
    std::vector<std::string> seen;
    bool rateGiven = false;
    for (const std::string& item : items) {
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "'" + item + "' is not key=value";
            return false;
        }
        std::string key = Trim(item.substr(0, eq));
        std::string value = Trim(item.substr(eq + 1));
        for (const std::string& k : seen)
            if (k == key) {
                error = "key '" + key + "' given twice";
                return false;
            }
        seen.push_back(key);
        uint64_t n = 0;
        // Parses the current value into `n` and words the error itself, so a branch only has to
        // return false when it fails.
        auto number = [&](uint64_t max) {
            if (ParseUnsigned(value, max, n))
                return true;
            error =
                "bad value '" + value + "' for '" + key + "' (0 to " + std::to_string(max) + ")";
            return false;
        };
        if (key == "id") {
            if (!number(255))
                return false;
            c.reportedId = uint32_t(n);
        } else if (key == "vendor" || key == "product") {
            if (!number(0xFFFF))
                return false;
            (key == "vendor" ? c.vendorId : c.productId) = uint16_t(n);
        } else if (key == "rate") {
            rateGiven = true;
            double r = 0.0;
            // "manual" skips the number test and leaves r at 0.0, so it gives the same setting as
            // "rate=0".
            if (value != "manual" && (!ParseNumber(value, r) || r < 0.0 || r > 10000000.0)) {
                error = "bad value '" + value + "' for 'rate' (0 to 10000000 or manual)";
                return false;
            }
            c.sampleRate = r;
        } else if (key == "ch0" || key == "ch1") {
            std::string why;
            int channel = key == "ch0" ? 0 : 1;
            if (!ParseSignal(value, channel, c.signal[channel], why)) {
                error = "'" + key + "': " + why;
                return false;
            }
        } else if (key == "dio") {
            if (!number(255))
                return false;
            c.dioInput = uint8_t(n);
        } else if (key == "loopback" || key == "failid") {
            if (!number(1))
                return false;
            (key == "loopback" ? c.dioLoopback : c.failIdQuery) = int32_t(n);
        } else {
            error = "unknown key '" + key + "'";
            return false;
        }
    }
    // A replayed capture runs at its recorded rate unless the text says otherwise.
    bool playsFile = c.signal[0].source == QSIM_SOURCE_FILE ||
                     c.signal[1].source == QSIM_SOURCE_FILE;
    // Any rate key, "manual" and 0 included, counts as given. This waits until all keys are read,
    // because rate may come before or after ch0 and ch1.
    if (playsFile && !rateGiven) {
        c.sampleRate = QSIM_RATE_OF_FILE;
        std::string why = ResolveFileRate(c);
        if (!why.empty()) {
            error = why + " (rate=)";
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseConfig(const std::string& text, std::vector<QsimModuleConfig>& modules,
                 std::string& error) {
    modules.clear();
    if (text.size() > kConfigTextLimit) {
        error = "the configuration holds " + std::to_string(text.size()) +
                " bytes: a configuration holds at most " + std::to_string(kConfigTextLimit);
        return false;
    }
    // A NUL would cut a path short where the kit hands it on.
    if (text.find('\0') != std::string::npos) {
        error = "the configuration holds a NUL character";
        return false;
    }
    // Comments run to the end of the line; lines and ';' both end a module.
    std::string clean;
    bool comment = false;
    for (char ch : text) {
        if (ch == '\n')
            comment = false;
        else if (ch == '#')
            comment = true;
        // The newline that ends a comment has already cleared the flag, so it still becomes a ';'.
        // "id=3 # left\nid=4" turns into "id=3 ;id=4", two modules.
        if (!comment)
            clean += ch == '\n' ? ';' : ch;
    }
    // "none" is an empty bus on purpose: success with `modules` empty. Text holding only blanks,
    // separators or comments ends the same way through the loop below.
    if (Trim(clean) == "none")
        return true;
    int index = 0;
    for (const std::string& part : Split(clean, ';')) {
        if (part.empty())
            continue;
        // Tested before the next module is parsed, so exactly kBusCapacity modules pass and blank
        // parts after them do no harm.
        if (modules.size() == kBusCapacity) {
            modules.clear();
            error = "more modules than the bus holds (64)";
            return false;
        }
        QsimModuleConfig c;
        std::string who, why;
        if (!ParseModule(part, index, c, who, why)) {
            // Modules parsed before the bad one are dropped too, so a caller never receives part
            // of a bus.
            modules.clear();
            error = who + ": " + why;
            return false;
        }
        modules.push_back(c);
        // Only parts with content advance the index, so blank lines and comment lines do not shift
        // default ids or the places named in messages.
        ++index;
    }
    return true;
}

std::vector<QsimModuleConfig> DefaultBus() {
    QsimModuleConfig c;
    qsim_default_config(&c);
    c.signal[0] = DefaultSignal(QSIM_SOURCE_SINE);
    c.signal[1] = DefaultSignal(QSIM_SOURCE_COUNTER);
    return {c};
}

// Only a null, empty or blank value gives the default bus. A file named after '@' that turns out
// empty goes through ParseConfig and gives a bus with no modules.
bool EnvironmentConfig(const char* value, std::vector<QsimModuleConfig>& modules,
                       std::string& error) {
    std::string v = value ? Trim(value) : std::string();
    if (v.empty()) {
        modules = DefaultBus();
        return true;
    }
    if (v[0] != '@')
        return ParseConfig(v, modules, error);
    std::string text;
    if (!ReadTextFile(v.substr(1), kConfigTextLimit, "a configuration file", text, error))
        return false;
    return ParseConfig(text, modules, error);
}

}  // namespace qsim

// The check qsim_plug makes, with its reason in words: qsim_plug itself only says no.
QSIM_API int32_t qsim_check_config(const QsimModuleConfig* config, char* error,
                                   int32_t errorSize) {
    // Exceptions must not leave through this C interface, so everything that allocates is inside
    // the try.
    try {
        // This text stands as the reason when `config` is null; otherwise ConfigProblem's answer
        // replaces it, and an empty answer means the configuration is accepted.
        std::string why = "no configuration";
        if (config) {
            QsimModuleConfig c = *config;
            why = qsim::ConfigProblem(c);
        }
        qsim::CopyMessage(why, error, errorSize);
        return why.empty() ? 0 : 1;
    } catch (...) {
        qsim::CopyMessage("out of memory", error, errorSize);
        return 1;
    }
}
