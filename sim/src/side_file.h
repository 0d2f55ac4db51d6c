// The side file of a capture: the JSON object `quelbrin acquire` writes beside a capture
// ("<capture>.json"), of which a module reads what it needs to replay the samples. Fields
// it does not know are ignored, so that metadata may grow; the fields it reads are checked
// for their type and range, and a value out of range refuses the file.
#ifndef QUELBRIN_SIM_SIDE_FILE_H
#define QUELBRIN_SIM_SIDE_FILE_H

#include <cstdint>
#include <optional>
#include <string>

namespace qsim {

// A side file is a few kilobytes; this bounds what is read of one.
constexpr size_t kSideFileLimit = 4u << 20;
// Captures play from this rate up (the slowest clock a module can select) to the fastest.
constexpr double kMinCaptureRate = 0.1;
constexpr double kMaxCaptureRate = 10000000.0;
// The longest file name `data` may give.
constexpr size_t kMaxDataName = 255;

struct SideFile {
    std::string path;
    std::optional<std::string> format;    // "raw", "wav", "csv", ...
    std::optional<std::string> encoding;  // "u16le" for raw
    std::optional<bool> interleaved;
    std::optional<int64_t> channels;      // a whole number
    bool rateNull = false;                // "rate":null: the rate was not known
    std::optional<double> rate;           // finite
    std::optional<uint64_t> frames;       // samples_per_channel; absent when null
    std::optional<std::string> data;      // a file name in the side file's folder
};

// Reads and checks the side file at `path`. On failure says why, naming the file.
bool ReadSideFile(const std::string& path, SideFile& side, std::string& error);

}  // namespace qsim

#endif
