// CSV: a header row naming the columns ("time," with --time, then "ch0" or "ch0,ch1", each
// with the channel's name and the unit of its column where it has them: "ch0 pressure
// [counts -> V]"), then one row per frame: the time in seconds from the first sample, then
// counts 0 to 65535, or with --units each scaled channel's value in its unit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "format_writer.h"

namespace quelbrin_tool {

namespace {

// Writes the decimal digits of v at `out`; returns the end.
char* FormatValue(char* out, unsigned v) {
    char digits[5];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n != 0) {
        *out++ = digits[--n];
    }
    return out;
}

class CsvWriter : public FormatWriter {
public:
    CsvWriter(std::unique_ptr<OutputFile> out, const StreamShape& shape)
        : out_(std::move(out)), channels_(shape.channels), time_(shape.timeColumn),
          rate_(shape.rate.value_or(0)) {
        // Enough decimals that consecutive rows differ in their time.
        decimals_ = rate_ > 1 ? std::min(12, static_cast<int>(std::ceil(std::log10(rate_))) + 1)
                              : 3;
        std::string header = time_ ? "time," : "";
        for (int c = 0; c < channels_; ++c) {
            const ChannelCalibration& channel = shape.calibration.channels[c];
            header += (c == 0 ? "" : ",") + CsvColumnHeading(c, channel, shape.values);
            if (shape.values && channel.scale) {
                // Every count's value as text, once: a row is then copies, as for counts.
                values_[c].resize(65536);
                for (unsigned v = 0; v < 65536; ++v) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%.10g", channel.scale->Value(v));
                    values_[c][v] = text;
                }
            }
        }
        header += "\n";
        out_->Write(header.data(), header.size());
        bytes_ = header.size();
        marks_.push_back({bytes_, 0});
    }

    std::size_t Write(const FrameBlock& block, std::size_t from, std::size_t count,
                      uint64_t budget) override {
        constexpr std::size_t FRAMES_PER_BLOCK = 2048;
        constexpr std::size_t LINE_MAX = 40 + 2 * 32;
        char text[FRAMES_PER_BLOCK * LINE_MAX];
        const uint16_t* c0 = block.samples[0].data();
        const uint16_t* c1 = block.channels == 2 ? block.samples[1].data() : nullptr;
        std::size_t written = 0;
        uint64_t used = 0;
        bool full = false;
        while (written < count && !full) {
            const std::size_t part = std::min(FRAMES_PER_BLOCK, count - written);
            char* p = text;
            std::size_t lines = 0;
            for (std::size_t k = 0; k < part; ++k) {
                const std::size_t i = from + written + k;
                char line[LINE_MAX];
                char* q = line;
                if (time_) {
                    const double t = static_cast<double>(block.first + i) / rate_;
                    q += std::snprintf(q, 40, "%.*f,", decimals_, t);
                }
                q = Cell(q, 0, c0[i]);
                if (c1 != nullptr) {
                    *q++ = ',';
                    q = Cell(q, 1, c1[i]);
                }
                *q++ = '\n';
                const auto length = static_cast<std::size_t>(q - line);
                if (used + length > budget) {
                    full = true;
                    break;
                }
                std::copy(line, q, p);
                p += length;
                used += length;
                ++lines;
            }
            out_->Write(text, static_cast<std::size_t>(p - text));
            written += lines;
        }
        bytes_ += used;
        frames_ += written;
        // Where whole rows end, for cutting the file back after a failed write.
        marks_.push_back({bytes_, frames_});
        while (marks_.size() > 2 && marks_[1].bytes <= out_->Committed()) {
            marks_.pop_front();
        }
        return written;
    }

    uint64_t Bytes() const override { return bytes_; }

    void Finish(double, const std::string&) override { out_->Close(); }

    uint64_t Salvage(uint64_t) override {
        const uint64_t committed = out_->Committed();
        Mark mark{0, 0};
        for (const auto& m : marks_) {
            if (m.bytes <= committed) {
                mark = m;
            }
        }
        // Rows past the mark that reached the file whole are kept too.
        const std::string tail = out_->ReadBack(mark.bytes, committed);
        uint64_t keep = mark.bytes;
        uint64_t frames = mark.frames;
        for (std::size_t i = 0; i < tail.size(); ++i) {
            if (tail[i] == '\n') {
                keep = mark.bytes + i + 1;
                ++frames;
            }
        }
        if (mark.bytes == 0) {
            frames = frames > 0 ? frames - 1 : 0; // the header row
        }
        out_->CutBack(keep);
        bytes_ = keep;
        frames_ = frames;
        return frames;
    }

    OutputFile& Output() override { return *out_; }

private:
    char* Cell(char* out, int channel, uint16_t count) const {
        if (values_[channel].empty()) {
            return FormatValue(out, count);
        }
        const std::string& text = values_[channel][count];
        return std::copy(text.begin(), text.end(), out);
    }

    struct Mark {
        uint64_t bytes;
        uint64_t frames;
    };
    std::unique_ptr<OutputFile> out_;
    int channels_;
    bool time_;
    double rate_;
    int decimals_ = 6;
    uint64_t bytes_ = 0;
    uint64_t frames_ = 0;
    std::deque<Mark> marks_;
    std::vector<std::string> values_[2]; // --units: the text of each count's value
};

} // namespace

std::unique_ptr<FormatWriter> MakeCsvWriter(std::unique_ptr<OutputFile> out,
                                            const StreamShape& shape) {
    return std::make_unique<CsvWriter>(std::move(out), shape);
}

} // namespace quelbrin_tool
