// The live progress line of an acquisition on standard error: redrawn a few times a second
// in place, shown only on a terminal.
#ifndef QUELBRIN_TOOL_PROGRESS_H
#define QUELBRIN_TOOL_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quelbrin_tool {

struct ProgressInfo {
    int channels = 2;
    uint64_t received[2] = {0, 0}; // samples taken from the library per channel
    double rate = 0;               // samples per second per channel so far
    int32_t fill[2] = {0, 0};      // the module's fill, percent
    int32_t waiting[2] = {0, 0};   // samples waiting in the library
    uint8_t state = 0;             // 0 idle, 1 waiting for its trigger, 2 acquiring
    uint8_t overrun = 0;           // bit 0 channel 0, bit 1 channel 1
    double elapsed = 0;            // seconds
    std::optional<double> remaining;
};

class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    ~ProgressLine() { Clear(); }

    bool Enabled() const { return enabled_; }
    // True when the next redraw is due.
    bool Due() const;
    void Show(const ProgressInfo& info);
    // Removes the line, so that what follows starts on a clean line.
    void Clear();

private:
    bool enabled_;
    std::size_t shownLength_ = 0;
    std::chrono::steady_clock::time_point lastShown_{};
};

} // namespace quelbrin_tool

#endif
