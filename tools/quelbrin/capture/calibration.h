// How a channel's counts become a physical value, and what a capture says about its
// channels and itself: a channel's name, its scale (gain, offset, an optional table for a
// non-linear sensor, the unit), the input type the scale applies to; the notes and the
// operator of a recording. Samples are stored as counts always: these travel with them
// (metadata, HDF5 attributes, CSV header) and turn counts into values where asked.
//
// A rig's calibration comes from a JSON file (tools/quelbrin/calibration.schema.json), keyed
// by module: "3" for a local module, "HOST:3" for one served by HOST; the command line's
// --scale and --name are laid over it. Every text and number is checked here, so a bad one
// is refused (EXIT_USAGE, naming the entry) before any module is touched.
#ifndef QUELBRIN_TOOL_CALIBRATION_H
#define QUELBRIN_TOOL_CALIBRATION_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quelbrin.hpp"
#include "settings.h"

namespace quelbrin_tool {

// Bounds of what a calibration and a capture's notes may hold.
constexpr std::size_t CHANNEL_NAME_MAX = 64;  // bytes of UTF-8
constexpr std::size_t UNIT_MAX = 32;
constexpr std::size_t TABLE_POINTS_MIN = 2;
constexpr std::size_t TABLE_POINTS_MAX = 64;
constexpr std::size_t NOTE_MAX = 1000;
constexpr std::size_t NOTES_MAX = 64;
constexpr std::size_t OPERATOR_MAX = 128;
constexpr uint64_t CALIBRATION_MAX_BYTES = 1 << 20;

// One point of a sensor's table: the linear value and the physical value it stands for
// (the C++ wrapper's, whose rules a capture's calibration follows).
using TablePoint = quelbrin::CalibrationPoint;

// value = table(gain x count + offset); without a table, gain x count + offset itself. The
// table is piecewise linear between its points (`from` strictly increasing); below its first
// point and above its last the value is that point's `to` (the table is not extrapolated).
struct ChannelScale {
    double gain = 1;     // finite, not 0
    double offset = 0;   // finite
    std::string unit;    // "V", "mV", "degC", any text: 1 to UNIT_MAX bytes
    std::vector<TablePoint> table;    // empty, or TABLE_POINTS_MIN to TABLE_POINTS_MAX
    std::optional<int> inputType;     // 0 or 1: the input-type setting it was made for

    double Value(double count) const;
};

// What a capture says about one channel: each part may be absent.
struct ChannelCalibration {
    std::optional<std::string> name;
    std::optional<ChannelScale> scale; // nullopt: the channel stays in counts
};

struct ModuleCalibration {
    ChannelCalibration channels[2];

    bool Scaled() const { return channels[0].scale || channels[1].scale; }
};

// A recording's notes (--note, repeatable) and who made it (--operator).
struct CaptureNotes {
    std::vector<std::string> notes;
    std::optional<std::string> operatorName;
};

// The key of a module in a calibration file: "3", or "HOST:3" for one HOST serves.
std::string ModuleKey(const std::optional<std::string>& host, int id);

// A whole rig's calibration: the file's entries and the command line's options over them.
class RigCalibration {
public:
    // Parses a calibration file's text; ToolError (EXIT_USAGE) naming `origin` and the entry.
    void AddFile(const std::string& text, const std::string& origin);
    // Reads and parses a calibration file (a regular file of at most CALIBRATION_MAX_BYTES).
    void ReadFile(const std::string& path);
    // --scale [MODULE.]chN=GAIN:OFFSET:UNIT; MODULE (an ID or HOST:ID) left out: every
    // module. It replaces the channel's scale from the file, table included.
    void AddScaleOption(const std::string& text);
    // --name [MODULE.]chN=NAME.
    void AddNameOption(const std::string& text);

    // What module `key` records: the file's entry, the options for every module over it,
    // then the options naming this module. Refuses (EXIT_USAGE) an option for a channel the
    // module does not record, and a scale made for another input type than the one
    // `inputTypes` sets (when it sets one).
    ModuleCalibration For(const std::string& key, int channels,
                          const std::optional<InputTypeSetting>& inputTypes) const;
    // Refuses (EXIT_USAGE) an option naming a module that is not among `keys`.
    void CheckOptionsName(const std::vector<std::string>& keys) const;

    bool Empty() const { return modules_.empty() && options_.empty(); }

private:
    struct Option {
        std::string text;     // as given, for messages
        std::string module;   // empty: every module
        int channel = 0;
        std::optional<ChannelScale> scale;
        std::optional<std::string> name;
    };
    void AddOption(const char* option, const std::string& text, bool scale);

    std::map<std::string, ModuleCalibration> modules_;
    std::map<std::string, std::string> origins_; // where each module's entry came from
    std::vector<Option> options_;
};

// One channel's entry as a calibration file gives it ({"name", "unit", "gain", "offset",
// "table", "input_type"}); ToolError (EXIT_USAGE) "WHERE: what is wrong".
ChannelCalibration ParseChannelCalibration(const nlohmann::json& entry,
                                           const std::string& where);
// The same shape back: what is absent is left out.
nlohmann::ordered_json ChannelCalibrationJson(const ChannelCalibration& channel);
// A scale as the capture's metadata gives it: unit, gain, offset, table ([[from, to], ...]
// or null) and input_type (or null).
nlohmann::ordered_json ChannelScaleJson(const ChannelScale& scale);

// Checks a channel's name and a unit (1 to their bound bytes of UTF-8, no control
// character and none of , " [ ], which a CSV header cannot hold); ToolError (EXIT_USAGE)
// "WHAT: why".
void CheckChannelName(const std::string& name, const std::string& what);
void CheckUnit(const std::string& unit, const std::string& what);
// --note (1 to NOTE_MAX bytes of UTF-8, tab and line breaks the only control characters;
// at most NOTES_MAX) and --operator (1 to OPERATOR_MAX bytes, no control character).
CaptureNotes MakeNotes(const std::vector<std::string>& notes,
                       const std::optional<std::string>& operatorName);

// The heading of one CSV column of channel `channel`: "ch0" alone without a name or a
// scale, else "ch0 NAME [UNIT]": the unit of the values the column holds ("counts -> V"
// for counts of a scaled channel, "V" when it holds values).
std::string CsvColumnHeading(int channel, const ChannelCalibration& calibration, bool values);

} // namespace quelbrin_tool

#endif
