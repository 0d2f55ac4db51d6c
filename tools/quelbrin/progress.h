// The live progress line of an acquisition on standard error: redrawn a few times a second
// in place, shown only on a terminal.
#ifndef QUELBRIN_TOOL_PROGRESS_H
#define QUELBRIN_TOOL_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "recording.h"

namespace quelbrin_tool {

class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : enabled_(enabled) {}
    ~ProgressLine() { Clear(); }

    bool Enabled() const { return enabled_; }
    // True when the next redraw is due.
    bool Due() const;
    void Show(const RecordingProgress& progress);
    // Removes the line, so that what follows starts on a clean line.
    void Clear();

private:
    bool enabled_;
    std::size_t shownLength_ = 0;
    std::chrono::steady_clock::time_point lastShown_{};
};

} // namespace quelbrin_tool

#endif
