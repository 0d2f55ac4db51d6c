// The live progress line of an acquisition on standard error: redrawn a few times a second
// in place, shown only on a terminal. Several modules show a line each and a total.
#ifndef QUELBRIN_TOOL_PROGRESS_H
#define QUELBRIN_TOOL_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <string>

#include "recording.h"
#include "terminal.h"

namespace quelbrin_tool {

class ProgressLine {
public:
    explicit ProgressLine(bool enabled)
        : enabled_(enabled), moves_(enabled && TerminalMovesCursor(stderr)) {}
    ~ProgressLine() { Clear(); }

    bool Enabled() const { return enabled_; }
    // True when the next redraw is due.
    bool Due() const;
    void Show(const RecordingProgress& progress);
    // Removes the line, so that what follows starts on a clean line.
    void Clear();

private:
    // Several modules: a line each and a total, redrawn in place.
    void ShowBlock(const RecordingProgress& progress);
    void ShowLine(std::string line);

    bool enabled_;
    bool moves_;
    std::size_t shownLength_ = 0;
    std::size_t shownLines_ = 0;
    std::chrono::steady_clock::time_point lastShown_{};
};

} // namespace quelbrin_tool

#endif
