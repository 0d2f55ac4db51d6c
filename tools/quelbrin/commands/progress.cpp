/*
 * Draws the state of a running recording on standard error, over what it drew before. Show drops
 * calls that come too soon, then gives a single module one line and several modules a block with a
 * total. Two counters remember what is on the screen: shownLength_ for text written by ShowLine
 * and shownLines_ for a block. Each redraw needs them to cover the old text, and Clear uses them
 * to erase it.
 */
#include "progress.h"

#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

namespace quelbrin_tool {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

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


// Bit 0 stands for CH0 and bit 1 for CH1; the plus sign appears only when both are set, so 3 gives
// "CH0+CH1" and 2 gives "CH1".
std::string Overruns(uint8_t overrun) {
    if (overrun == 0) {
        return "none";
    }
    std::string text = (overrun & 1) ? "CH0" : "";
    text += (overrun & 3) == 3 ? "+" : "";
    text += (overrun & 2) ? "CH1" : "";
    return text;
}

std::string Backlog(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// One module in a block of lines: "m03  1.00 MS/s  fill  3%  2%  backlog 0.0 MiB  overrun none".
std::string CompactLine(const ModuleProgress& m) {
    char text[256];
    char name[80];
    if (m.name.empty()) {
        std::snprintf(name, sizeof name, "m%02d", m.id);
    } else {
        std::snprintf(name, sizeof name, "%s", m.name.c_str());
    }
    // The numbers have fixed widths so that the columns stay in place between redraws. A module
    // with one channel prints 0 for the second fill for the same reason.
    std::snprintf(text, sizeof text, "%s %12llu %11s  fill %3d%% %3d%%  backlog %9s  overrun %s%s",
                  name, static_cast<unsigned long long>(m.frames), Rate(m.rate).c_str(),
                  m.fill[0], m.channels == 2 ? m.fill[1] : 0, Backlog(m.backlogBytes).c_str(),
                  Overruns(m.overrun).c_str(), m.state == 1 ? "  waiting for the start" : "");
    return text;
}

} // namespace

bool ProgressLine::Due() const {
    return enabled_ && std::chrono::steady_clock::now() - lastShown_ >= REDRAW_INTERVAL;
}

void ProgressLine::ShowBlock(const RecordingProgress& progress) {
    std::vector<std::string> lines;
    double rate = 0;
    uint64_t frames = 0;
    double seconds = 0;
    int overran = 0;
    std::optional<double> remaining;
    for (const auto& m : progress.modules) {
        lines.push_back(CompactLine(m));
        // A module's rate counts once per channel: two modules at 1 MS/s, one with two channels
        // and one with one, add up to 3 MS/s. The frames below are added without that factor, as
        // the total calls them samples per channel.
        rate += m.rate * m.channels;
        frames += m.frames;
        seconds = std::max(seconds, m.seconds);
        overran += m.overrun != 0 ? 1 : 0;
        if (m.remaining) {
            // The recording lasts as long as its slowest module, so the largest remaining time is
            // kept; it stays empty when no module gives one.
            remaining = std::max(remaining.value_or(0.0), *m.remaining);
        }
    }
    std::string total = "total: " + std::to_string(progress.modules.size()) + " modules, " +
                        std::to_string(frames) + " samples per channel, " + Rate(rate) +
                        " over every channel, backlog " + Backlog(progress.backlogBytes) + ", " +
                        std::to_string(overran) + " overran | " + Seconds(seconds);
    if (remaining) {
        total += ", " + Seconds(*remaining) + " left";
    }
    if (!moves_) {
        // A console that cannot move the cursor up shows the total alone, in place.
        ShowLine(total);
        return;
    }
    lines.push_back(total);
    std::string text;
    // The last block ended without a newline, so the cursor still stands on its total. After a
    // block of 4 lines it moves up 3 to reach the first.
    if (shownLines_ > 1) {
        text += "\x1b[" + std::to_string(shownLines_ - 1) + "A";
    }
    text += "\r";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each line erases its own tail, since a new line may be shorter than the old one. The
        // last line gets no newline, which the upward move of the next redraw relies on.
        text += lines[i] + "\x1b[K" + (i + 1 < lines.size() ? "\n" : "");
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    shownLines_ = lines.size();
}

void ProgressLine::ShowLine(std::string line) {
    // Spaces over the rest of a longer earlier line; no escape sequences, which old
    // Windows consoles print literally.
    const std::size_t length = line.size();
    // A line of 12 characters after one of 20 gets 8 spaces. The length stored below is the one
    // before padding, so the spaces are not carried into later lines.
    if (length < shownLength_) {
        line.append(shownLength_ - length, ' ');
    }
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    shownLength_ = length;
}

void ProgressLine::Show(const RecordingProgress& progress) {
    if (!enabled_ || progress.modules.empty() || !Due()) {
        return;
    }
    lastShown_ = std::chrono::steady_clock::now();
    if (progress.modules.size() > 1) {
        ShowBlock(progress);
        return;
    }
    const ModuleProgress& info = progress.modules.front();
    std::string line = "module " + (info.name.empty() ? std::to_string(info.id) : info.name) +
                       ": " + std::to_string(info.frames);
    line += " | " + Rate(info.rate);
    line += " | fill " + std::to_string(info.fill[0]) + "%";
    if (info.channels == 2) {
        line += " " + std::to_string(info.fill[1]) + "%";
    }
    line += " | waiting " + std::to_string(info.waiting[0]);
    if (info.channels == 2) {
        line += " " + std::to_string(info.waiting[1]);
    }
    line += " | overrun " + Overruns(info.overrun);
    // The backlog appears only from 1 MiB on, and the shift drops the fraction: 1.9 MiB shows as
    // 1.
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
    ShowLine(std::move(line));
}

// Erases whichever form was drawn, a block or a padded line. Both counters end at zero, so a
// second call, such as the destructor's after an explicit one, writes nothing.
void ProgressLine::Clear() {
    if (enabled_ && shownLines_ > 0) {
        std::string text;
        if (shownLines_ > 1) {
            text += "\x1b[" + std::to_string(shownLines_ - 1) + "A";
        }
        // From the first line of the block, this erases everything down to the end of the screen.
        std::fputs((text + "\r\x1b[J").c_str(), stderr);
        std::fflush(stderr);
        shownLines_ = 0;
    }
    if (!enabled_ || shownLength_ == 0) {
        return;
    }
    std::fprintf(stderr, "\r%s\r", std::string(shownLength_, ' ').c_str());
    std::fflush(stderr);
    shownLength_ = 0;
}

} // namespace quelbrin_tool
