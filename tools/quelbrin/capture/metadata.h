// A capture's metadata: one JSON object per file (part), the same for every format, as
// tools/quelbrin/capture-metadata.schema.json defines it. Written beside each regular file
// as "<file>.json" while the file is written (incomplete) and again when it is finished.
#ifndef QUELBRIN_TOOL_METADATA_H
#define QUELBRIN_TOOL_METADATA_H

#include <cstdint>
#include <optional>
#include <string>

#include "capture_model.h"
#include "json_text.h"
#include "time_text.h"

namespace quelbrin_tool {

// Losses listed in a capture's metadata at most; the rest are counted.
constexpr std::size_t LISTED_LOSSES = 1000;

struct PartDescription {
    std::string format;          // "csv", "raw", "wav"
    std::string encoding;        // "decimal", "u16le", "pcm16"
    std::string data;            // the file's name, without its folder
    std::optional<int> part;     // 1, 2, ... in a split capture
    uint64_t firstFrame = 0;     // index of the file's first frame in the recording
    uint64_t frames = 0;         // frames in the file
    bool timeColumn = false;     // CSV with --time
    bool complete = false;       // false while the file is being written
    std::optional<uint64_t> recordingFrames; // over all parts, once the recording ended
};

// Where a capture's rate comes from: "declared" (--rate), "kit" (the kit tells it),
// "measured" (from the arrivals) or "unknown".
const char* RateSourceKey(const RateInfo& rate);

// The kit as every JSON answer gives it: name, version and simulated, null where the kit
// does not say.
Json KitJson(const KitIdentity& kit);

// The channels' names and scales ("channel_names", "calibration": null without a scale),
// the notes and the operator, as every capture's metadata gives them.
void AddLabels(Json& json, const ModulePlan& plan);

// The metadata text (one line, no trailing newline).
std::string CaptureMetadataJson(const ModuleMetadata& module, const PartDescription& part);

// True when `text` is well-formed UTF-8.
bool IsUtf8(const std::string& text);
// The last component of a path, as the metadata's "data" names it: in UTF-8. On Windows a
// path comes in the system's code page and either slash ends a folder; elsewhere a name is
// its bytes, and only '/' ends a folder (a name may hold a backslash).
std::string FileNameText(const std::string& path);

// Writes `text` and a newline to `path` whole; ToolError (EXIT_OUTPUT) when it cannot.
void WriteTextFile(const std::string& path, const std::string& text);

} // namespace quelbrin_tool

#endif
