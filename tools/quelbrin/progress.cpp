/*
 * Turns a recording's progress into one line of text and draws it over the previous one on
 * standard error. Show skips calls that come before the redraw interval has passed and describes
 * just the first module of the recording. It remembers how long the drawn line was, which is what
 * lets the next Show or Clear blank out the old text.
 */
#include "progress.h"

#include <cstdio>
#include <string>

namespace quelbrin_tool {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// Picks the unit by size: 2,500,000 gives "2.50 MS/s", 48,000 gives "48.0 kS/s" and 250 gives "250
// S/s".
std::string Rate(double rate) {
    char text[32];
    if (rate >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f MS/s", rate / 1e6);
    } else if (rate >= 1e3) {
        std::snprintf(text, sizeof text, "%.1f kS/s", rate / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f S/s", rate);
    }
    return text;
}

} // namespace

bool ProgressLine::Due() const {
    return enabled_ && std::chrono::steady_clock::now() - lastShown_ >= REDRAW_INTERVAL;
}

void ProgressLine::Show(const RecordingProgress& progress) {
    if (!enabled_ || progress.modules.empty() || !Due()) {
        return;
    }
    lastShown_ = std::chrono::steady_clock::now();
    const ModuleProgress& info = progress.modules.front();
    std::string line = "module " + std::to_string(info.id) + ": " + std::to_string(info.frames);
    line += " | " + Rate(info.rate);
    line += " | fill " + std::to_string(info.fill[0]) + "%";
    if (info.channels == 2) {
        line += " " + std::to_string(info.fill[1]) + "%";
    }
    line += " | waiting " + std::to_string(info.waiting[0]);
    if (info.channels == 2) {
        line += " " + std::to_string(info.waiting[1]);
    }
    // A bit mask: 1 shows "CH0", 2 shows "CH1" and 3 shows "CH0+CH1".
    line += " | overrun ";
    if (info.overrun == 0) {
        line += "none";
    } else {
        line += (info.overrun & 1) ? "CH0" : "";
        line += (info.overrun & 3) == 3 ? "+" : "";
        line += (info.overrun & 2) ? "CH1" : "";
    }
    // Shown from 1 MiB up and rounded down: 3,500,000 bytes read as "3 MiB".
    if (progress.backlogBytes >= (1u << 20)) {
        line += " | backlog " + std::to_string(progress.backlogBytes >> 20) + " MiB";
    }
    line += " | " + Seconds(info.seconds);
    if (info.remaining) {
        line += ", " + Seconds(*info.remaining) + " left";
    }
    if (info.state == 1) {
        line += " | waiting for the start condition";
    }
    // Spaces over the rest of a longer earlier line; no escape sequences, which old
    // Windows consoles print literally.
    const std::size_t length = line.size();
    // An 80-character line after one of 90 gets 10 spaces; shownLength_ then becomes 80, the
    // length without the padding.
    if (length < shownLength_) {
        line.append(shownLength_ - length, ' ');
    }
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    shownLength_ = length;
}

void ProgressLine::Clear() {
    if (!enabled_ || shownLength_ == 0) {
        return;
    }
    // The second carriage return leaves the cursor at the start of the blanked line. Zeroing
    // shownLength_ afterwards makes another Clear, such as the destructor's, do nothing.
    std::fprintf(stderr, "\r%s\r", std::string(shownLength_, ' ').c_str());
    std::fflush(stderr);
    shownLength_ = 0;
}

} // namespace quelbrin_tool
