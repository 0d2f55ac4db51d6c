/*
 * Turns calibration text, from a JSON file or from command-line options, into checked names and
 * scales, and works out which of them apply to a module. AddFile fills modules_ and the option
 * methods append to options_; For then lays the options over the file's entry, so an option added
 * after a For call is missing from that result. Bad input is reported by throwing through Refuse,
 * so a value that a parser returns has passed its checks. Modules are matched by key strings such
 * as "3" or "a:3", which ParseModuleKey and ModuleKey spell alike.
 */
#include "calibration.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "errors.h"
#include "json_check.h"
#include "metadata.h"

namespace quelbrin_tool {

namespace {

using InJson = nlohmann::json;

// Used only in messages. The keys really accepted are the branches of ParseChannelCalibration, so
// the two have to change together.
constexpr const char* CHANNEL_KEYS = "name, unit, gain, offset, table, input_type";
constexpr int MODULE_ID_MAX = 15;
constexpr std::size_t HOST_MAX = 64;

// Being [[noreturn]], it lets callers dereference an optional right after the check that refuses
// its empty case, with no else branch.
[[noreturn]] void Refuse(const std::string& where, const std::string& what) {
    throw UsageError(where + ": " + what);
}

// Text a CSV header and every other place can hold as it is.
void CheckLabel(const std::string& text, std::size_t most, const std::string& what,
                const char* kind, bool inCsv = true) {
    // The bound counts bytes, not characters: a unit of 20 two-byte characters takes 40 bytes and
    // is refused under a UNIT_MAX of 32.
    if (text.empty() || text.size() > most) {
        Refuse(what, std::string(kind) + " must be 1 to " + std::to_string(most) +
                         " bytes, not " + std::to_string(text.size()));
    }
    if (!IsUtf8(text)) {
        Refuse(what, std::string(kind) + " is not UTF-8");
    }
    for (const char c : text) {
        // Bytes of a multi-byte UTF-8 character are 0x80 and up. Where char is signed they would
        // be negative without the cast, fall below 0x20 and be refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            Refuse(what, std::string(kind) + " holds a control character");
        }
        // Brackets are refused because CsvColumnHeading puts the unit between them, commas and
        // quotes because they have a meaning in CSV. The operator is checked with inCsv false and
        // may hold all four.
        if (inCsv && (c == ',' || c == '"' || c == '[' || c == ']')) {
            Refuse(what, std::string(kind) + " holds one of , \" [ ] (a CSV header names it)");
        }
    }
}

// Ten significant digits keep small values readable in a message, where std::to_string would print
// 0.0000001 as 0.000000. The longest such text fits well within 32 bytes.
std::string NumberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// A finite number from the command line, all of the text.
std::optional<double> Number(const std::string& text) {
    // strtod skips leading white space by itself, so " 5" would pass the end check below unless it
    // is turned away here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // An early end means trailing text, as in "5V". ERANGE catches a number too large for a
    // double, such as 1e999, and isfinite catches "inf" and "nan", which strtod accepts. errno has
    // to be cleared beforehand because strtod does not reset it on success.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

double FileNumber(const InJson& value, const std::string& where, const char* key) {
    if (!value.is_number()) {
        Refuse(where, std::string("\"") + key + "\" must be a number");
    }
    const double v = value.get<double>();
    if (!std::isfinite(v)) {
        Refuse(where, std::string("\"") + key + "\" must be finite");
    }
    return v;
}

// A negative gain passes, for a sensor whose value falls as the count rises. -0 compares equal to
// 0 and is refused too.
void CheckGain(double gain, const std::string& where) {
    if (gain == 0) {
        Refuse(where, "a gain of 0 makes every count the same value");
    }
}

// Neither ':' nor '.' is allowed, since these separate the host from the ID and the module from
// the channel.
bool IsHost(const std::string& host) {
    return !host.empty() && host.size() <= HOST_MAX &&
           std::all_of(host.begin(), host.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
           });
}

// "3" or "HOST:3" as a module's key, the ID without leading zeros; nullopt when it is
// neither.
std::optional<std::string> ParseModuleKey(const std::string& text) {
    // Splitting at the last colon leaves any earlier one in the host part, where IsHost refuses
    // it: "a:b:3" gives host "a:b" and thus nullopt. ":3" fails as well, on its empty host.
    const auto colon = text.rfind(':');
    const std::string id = colon == std::string::npos ? text : text.substr(colon + 1);
    // The order matters: std::stoi is reached only with one or two digits, so it can neither throw
    // nor overflow. "0" and "15" pass, "16" is out of range, and "03" is refused so that a module
    // has just one spelling as a map key.
    if (id.empty() || id.size() > 2 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(id) > MODULE_ID_MAX || (id.size() == 2 && id[0] == '0')) {
        return std::nullopt;
    }
    if (colon == std::string::npos) {
        return id;
    }
    const std::string host = text.substr(0, colon);
    if (!IsHost(host)) {
        return std::nullopt;
    }
    return host + ":" + id;
}

// "ch0" or "ch1".
std::optional<int> ParseChannel(const std::string& text) {
    if (text == "ch0") {
        return 0;
    }
    if (text == "ch1") {
        return 1;
    }
    return std::nullopt;
}

// "[MODULE.]chN=REST" of --scale and --name.
struct Target {
    // Empty when the text names no module, which means the option is for every module.
    std::string module;
    int channel = 0;
    std::string rest;
};

Target ParseTarget(const std::string& text, const char* option, const char* form) {
    const std::string usage = std::string(option) + " " + text;
    // The first '=' ends the target, so a name may itself hold '='. The dot is searched for only
    // to the left of it, which keeps the decimal point in "ch0=0.5:0:V" from being taken for the
    // module separator.
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        Refuse(usage, std::string("give ") + form);
    }
    const std::string left = text.substr(0, equals);
    const auto dot = left.rfind('.');
    Target t;
    const auto channel = ParseChannel(dot == std::string::npos ? left : left.substr(dot + 1));
    if (!channel) {
        Refuse(usage, "'" + left + "' names no channel: ch0, ch1, or MODULE.ch0 with MODULE "
                                   "an ID (3) or HOST:ID");
    }
    t.channel = *channel;
    // "a:3.ch1=Pump" gives module "a:3", channel 1 and rest "Pump". A dot with nothing before it,
    // as in ".ch1=Pump", is refused because an empty text is no module key.
    if (dot != std::string::npos) {
        const auto key = ParseModuleKey(left.substr(0, dot));
        if (!key) {
            Refuse(usage, "'" + left.substr(0, dot) +
                              "' is no module: an ID 0 to 15, or HOST:ID for a module HOST "
                              "serves");
        }
        t.module = *key;
    }
    t.rest = text.substr(equals + 1);
    return t;
}

ChannelScale ParseScaleText(const std::string& text, const std::string& usage) {
    const auto first = text.find(':');
    // Only the first two colons separate, so later ones belong to the unit. In "0.000305:-10:V"
    // they stand at 8 and 12, which makes the offset the 12 - 8 - 1 = 3 characters "-10".
    const auto second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) {
        Refuse(usage, "give GAIN:OFFSET:UNIT, as in ch0=0.000305:-10:V");
    }
    // The table and inputType stay empty here. A scale from the command line is therefore linear
    // and tied to no input type.
    ChannelScale scale;
    const auto gain = Number(text.substr(0, first));
    if (!gain) {
        Refuse(usage, "the gain '" + text.substr(0, first) + "' is not a finite number");
    }
    const auto offset = Number(text.substr(first + 1, second - first - 1));
    if (!offset) {
        Refuse(usage, "the offset '" + text.substr(first + 1, second - first - 1) +
                          "' is not a finite number");
    }
    CheckGain(*gain, usage);
    scale.gain = *gain;
    scale.offset = *offset;
    scale.unit = text.substr(second + 1);
    CheckUnit(scale.unit, usage);
    return scale;
}

std::vector<TablePoint> ParseTable(const InJson& value, const std::string& where) {
    if (!value.is_array() || value.size() < TABLE_POINTS_MIN ||
        value.size() > TABLE_POINTS_MAX) {
        Refuse(where, "\"table\" must list " + std::to_string(TABLE_POINTS_MIN) + " to " +
                          std::to_string(TABLE_POINTS_MAX) + " points [from, to]");
    }
    std::vector<TablePoint> table;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Points are counted from 1 in messages, while the loop counts from 0.
        const std::string at = where + ", point " + std::to_string(i + 1) + " of \"table\"";
        const InJson& point = value[i];
        if (!point.is_array() || point.size() != 2) {
            Refuse(at, "a point is [from, to]: two numbers");
        }
        TablePoint p{FileNumber(point[0], at, "from"), FileNumber(point[1], at, "to")};
        // Equal "from" values are refused along with falling ones: the table is interpolated
        // between neighbours, and two points at the same "from" would leave no width to divide by.
        if (!table.empty() && !(p.from > table.back().from)) {
            Refuse(at, "the points must be in increasing order of \"from\" (" +
                           NumberText(p.from) + " follows " + NumberText(table.back().from) +
                           ")");
        }
        table.push_back(p);
    }
    return table;
}

} // namespace

// With gain 0.000305, offset -10 and no table, a count of 32768 gives 9.99424 - 10 = -0.00576. A
// table would then map that linear value, not the raw count.
double ChannelScale::Value(double count) const {
    return quelbrin::calibrated_value(count, gain, offset, table.data(), table.size());
}

// nullopt stands for a module of this host. The result must keep the spelling ParseModuleKey
// returns, since For and CheckOptionsName compare keys as plain strings.
std::string ModuleKey(const std::optional<std::string>& host, int id) {
    return host ? *host + ":" + std::to_string(id) : std::to_string(id);
}

void CheckChannelName(const std::string& name, const std::string& what) {
    CheckLabel(name, CHANNEL_NAME_MAX, what, "a channel's name");
}

void CheckUnit(const std::string& unit, const std::string& what) {
    CheckLabel(unit, UNIT_MAX, what, "the unit");
}

// Each part is optional: {} gives neither name nor scale, {"name": "Pump"} a name alone, and
// {"unit": "V"} a scale with the default gain 1 and offset 0.
ChannelCalibration ParseChannelCalibration(const InJson& entry, const std::string& where) {
    if (!entry.is_object()) {
        Refuse(where, std::string("a channel is an object of ") + CHANNEL_KEYS);
    }
    ChannelCalibration c;
    ChannelScale scale;
    bool scaled = false;
    for (const auto& [key, value] : entry.items()) {
        if (key == "name" || key == "unit") {
            if (!value.is_string()) {
                Refuse(where, "\"" + key + "\" must be text");
            }
            if (key == "name") {
                CheckChannelName(value.get<std::string>(), where);
                c.name = value.get<std::string>();
            } else {
                CheckUnit(value.get<std::string>(), where);
                scale.unit = value.get<std::string>();
            }
        } else if (key == "gain") {
            scale.gain = FileNumber(value, where, "gain");
            CheckGain(scale.gain, where);
        } else if (key == "offset") {
            scale.offset = FileNumber(value, where, "offset");
        } else if (key == "table") {
            scale.table = ParseTable(value, where);
        } else if (key == "input_type") {
            // The integer test comes first, so 1.0 and true are refused rather than converted. The
            // range is tested on 64 bits before narrowing to int, so a large number cannot wrap
            // round to 0 or 1.
            if (!value.is_number_integer() || value.get<int64_t>() < 0 ||
                value.get<int64_t>() > 1) {
                Refuse(where, "\"input_type\" must be 0 or 1");
            }
            scale.inputType = value.get<int>();
        } else {
            Refuse(where, "unknown key \"" + key + "\"; a channel takes " + CHANNEL_KEYS);
        }
        // Any key besides "name" asks for a scale, even "input_type" alone, and so makes the unit
        // below compulsory.
        scaled = scaled || key != "name";
    }
    if (scaled) {
        // CheckUnit has already refused an empty "unit", so an empty string here means that the
        // key was absent.
        if (scale.unit.empty()) {
            Refuse(where, "a scale needs its \"unit\"");
        }
        c.scale = std::move(scale);
    }
    return c;
}

// Writes absent parts as null, so that a reader finds the same five keys for each scale.
// ordered_json keeps them in the order they are assigned.
nlohmann::ordered_json ChannelScaleJson(const ChannelScale& scale) {
    nlohmann::ordered_json json;
    json["unit"] = scale.unit;
    json["gain"] = scale.gain;
    json["offset"] = scale.offset;
    if (scale.table.empty()) {
        json["table"] = nullptr;
    } else {
        json["table"] = nlohmann::ordered_json::array();
        for (const auto& p : scale.table) {
            json["table"].push_back({p.from, p.to});
        }
    }
    json["input_type"] = scale.inputType ? nlohmann::ordered_json(*scale.inputType)
                                         : nlohmann::ordered_json(nullptr);
    return json;
}

// Drops the nulls that ChannelScaleJson writes, because ParseChannelCalibration would refuse
// "table": null or "input_type": null if the result were read again.
nlohmann::ordered_json ChannelCalibrationJson(const ChannelCalibration& channel) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    if (channel.name) {
        json["name"] = *channel.name;
    }
    if (channel.scale) {
        // Has to be a named object: items() refers to the JSON it is called on and would outlive a
        // temporary in the loop header.
        const nlohmann::ordered_json scale = ChannelScaleJson(*channel.scale);
        for (const auto& [key, value] : scale.items()) {
            if (!value.is_null()) {
                json[key] = value;
            }
        }
    }
    return json;
}

void RigCalibration::AddFile(const std::string& text, const std::string& origin) {
    // Turns the parser's path into the wording used further down: the keys modules, 3, ch0 in
    // rig.json become: rig.json, module "3" ch0.
    const InJson file = ParseStrictJson(text, [&origin](const std::vector<JsonPlace>& places) {
        std::string where = origin;
        if (places.size() >= 2 && places[0].key == "modules") {
            where += ", module \"" + places[1].key + "\"";
            if (places.size() >= 3) {
                where += " " + places[2].key;
            }
        }
        return where;
    });
    // Both tests are needed before the lookup below, since operator[] on a const JSON object
    // requires the key to exist.
    if (!file.is_object() || !file.contains("modules")) {
        Refuse(origin, "a calibration is an object with a \"modules\" object");
    }
    // "$schema" is let through for editors that validate the file, and its value is not looked at.
    for (const auto& item : file.items()) {
        if (item.key() != "modules" && item.key() != "$schema") {
            Refuse(origin, "unknown key \"" + item.key() + "\"; a calibration holds "
                           "\"modules\" only");
        }
    }
    const InJson& modules = file["modules"];
    if (!modules.is_object()) {
        Refuse(origin, "\"modules\" must be an object keyed by module: \"3\", or "
                       "\"HOST:3\" for a module HOST serves");
    }
    for (const auto& [name, entry] : modules.items()) {
        const std::string where = origin + ", module \"" + name + "\"";
        const auto key = ParseModuleKey(name);
        if (!key) {
            Refuse(where, "not a module: an ID 0 to 15, or HOST:ID (HOST letters, digits, "
                          "- and _)");
        }
        // Several files may be added as long as they share no module; entries are not merged.
        // origins_ is kept so that this message can name the file that gave the module first.
        if (modules_.count(*key) != 0) {
            Refuse(where, "module " + *key + " is given twice (also in " + origins_[*key] +
                              ")");
        }
        if (!entry.is_object()) {
            Refuse(where, "a module is an object of \"ch0\" and \"ch1\"");
        }
        ModuleCalibration m;
        for (const auto& [channelName, channel] : entry.items()) {
            const auto c = ParseChannel(channelName);
            if (!c) {
                Refuse(where, "unknown key \"" + channelName + "\"; a module holds \"ch0\" "
                              "and \"ch1\"");
            }
            m.channels[*c] = ParseChannelCalibration(channel, where + " " + channelName);
        }
        // Reached only once the channels given have parsed, so a refused module leaves no partial
        // entry. A channel the file leaves out has neither name nor scale.
        modules_[*key] = m;
        origins_[*key] = origin;
    }
}

void RigCalibration::ReadFile(const std::string& path) {
    AddFile(ReadSmallFile(path, CALIBRATION_MAX_BYTES, "--calibration"), path);
}

void RigCalibration::AddScaleOption(const std::string& text) {
    AddOption("--scale", text, true);
}

void RigCalibration::AddNameOption(const std::string& text) {
    AddOption("--name", text, false);
}

// Keeps the options in the order given, which For relies on: of two for the same target, the later
// one wins.
void RigCalibration::AddOption(const char* option, const std::string& text, bool scale) {
    const Target t = ParseTarget(text, option, scale ? "[MODULE.]chN=GAIN:OFFSET:UNIT"
                                                     : "[MODULE.]chN=NAME");
    Option o;
    o.text = std::string(option) + " " + text;
    o.module = t.module;
    o.channel = t.channel;
    if (scale) {
        o.scale = ParseScaleText(t.rest, o.text);
    } else {
        CheckChannelName(t.rest, o.text);
        o.name = t.rest;
    }
    options_.push_back(std::move(o));
}

// Starts from a copy of the file's entry, or from an empty one when the file has none, so the
// stored calibration stays as it was for later calls.
ModuleCalibration RigCalibration::For(const std::string& key, int channels,
                                      const std::optional<InputTypeSetting>& inputTypes) const {
    ModuleCalibration m;
    const auto found = modules_.find(key);
    if (found != modules_.end()) {
        m = found->second;
    }
    // Those for every module first, so that one naming this module wins.
    for (const bool specific : {false, true}) {
        for (const Option& o : options_) {
            // The first pass skips options that name a module, the second those that name none or
            // another one. With "--name 3.ch0=A --name ch0=B", module 3 gets A although B was
            // given later.
            if (o.module.empty() == specific || (specific && o.module != key)) {
                continue;
            }
            // This also refuses an option for every module, such as "--name ch1=B", as soon as one
            // module records channel 0 only.
            if (o.channel >= channels) {
                Refuse(o.text, "module " + key + " records channel 0 only (--channels 1)");
            }
            // A scale is replaced whole, including the file's table and input type, while the name
            // is separate: --scale alone keeps the file's name.
            if (o.scale) {
                m.channels[o.channel].scale = o.scale;
            }
            if (o.name) {
                m.channels[o.channel].name = o.name;
            }
        }
    }
    for (int c = channels; c < 2; ++c) {
        m.channels[c] = ChannelCalibration{}; // a channel not recorded says nothing
    }
    // Runs after the options are laid over, so a file's scale that --scale has replaced no longer
    // counts. A scale without an input type fits either setting, and without inputTypes nothing is
    // compared.
    for (int c = 0; c < channels && inputTypes; ++c) {
        const auto& scale = m.channels[c].scale;
        const int set = c == 0 ? inputTypes->type1 : inputTypes->type2;
        if (scale && scale->inputType && *scale->inputType != set) {
            Refuse("the calibration of module " + key + " ch" + std::to_string(c),
                   "it is for input type " + std::to_string(*scale->inputType) +
                       ", but --input-type sets " + std::to_string(set));
        }
    }
    return m;
}

// For passes over an option whose module it is not asked about, so a mistyped module would go
// unnoticed without this check against the whole recording.
void RigCalibration::CheckOptionsName(const std::vector<std::string>& keys) const {
    for (const Option& o : options_) {
        if (!o.module.empty() && std::find(keys.begin(), keys.end(), o.module) == keys.end()) {
            Refuse(o.text, "module " + o.module + " is not in this recording");
        }
    }
}

CaptureNotes MakeNotes(const std::vector<std::string>& notes,
                       const std::optional<std::string>& operatorName) {
    if (notes.size() > NOTES_MAX) {
        Refuse("--note", "at most " + std::to_string(NOTES_MAX) + " notes, not " +
                             std::to_string(notes.size()));
    }
    for (const auto& note : notes) {
        // Quotes only the first 40 bytes, so that a long note does not swamp the message.
        const std::string what = "--note '" + note.substr(0, 40) + "'";
        if (note.empty() || note.size() > NOTE_MAX) {
            Refuse(what, "a note must be 1 to " + std::to_string(NOTE_MAX) + " bytes, not " +
                             std::to_string(note.size()));
        }
        if (!IsUtf8(note)) {
            Refuse(what, "not UTF-8");
        }
        for (const char c : note) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
                Refuse(what, "a control character (only tab and line breaks may be in a note)");
            }
        }
    }
    if (operatorName) {
        // Stricter than for a note: CheckLabel refuses tabs and line breaks too, which keeps the
        // operator on one line.
        CheckLabel(*operatorName, OPERATOR_MAX, "--operator", "the operator", false);
    }
    return CaptureNotes{notes, operatorName};
}

// For channel 0 named Pump with unit bar, the result is "ch0 Pump [bar]" for values and "ch0 Pump
// [counts -> bar]" for counts. Without a scale there are no brackets, whatever `values` says.
std::string CsvColumnHeading(int channel, const ChannelCalibration& calibration, bool values) {
    std::string heading = "ch" + std::to_string(channel);
    if (calibration.name) {
        heading += " " + *calibration.name;
    }
    if (calibration.scale) {
        heading += values ? " [" + calibration.scale->unit + "]"
                          : " [counts -> " + calibration.scale->unit + "]";
    }
    return heading;
}

} // namespace quelbrin_tool
