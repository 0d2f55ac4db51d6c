// CSV: a header line naming the channels, then one line per frame, values 0 to 65535.
#include <algorithm>

#include "sample_writer.h"

namespace quelbrin_tool {

namespace {

// Writes the decimal digits of v at `out`; returns the end.
char* FormatValue(char* out, unsigned v) {
    // Room for 5 digits, enough for any 16-bit sample; a larger v than 99999 would overrun it. No
    // terminating zero is written.
    char digits[5];
    int n = 0;
    // Digits come out last first (407 gives 7, 0, 4) and are copied back in reverse. The body runs
    // at least once, so 0 is written as "0".
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n != 0) {
        *out++ = digits[--n];
    }
    return out;
}

class CsvWriter : public SampleWriter {
public:
    CsvWriter(std::unique_ptr<OutputFile> out, const StreamInfo& info)
        : out_(std::move(out)), channels_(info.channels) {
        // Written on construction, so a capture without frames still has its header line.
        const char* header = channels_ == 1 ? "ch0\n" : "ch0,ch1\n";
        out_->Write(header, std::char_traits<char>::length(header));
    }

    void Write(const uint16_t* channel0, const uint16_t* channel1, std::size_t frames) override {
        // A line is at most "65535,65535\n": 12 bytes.
        constexpr std::size_t FRAMES_PER_BLOCK = 4096;
        char text[FRAMES_PER_BLOCK * 12];
        for (std::size_t done = 0; done < frames;) {
            // 10000 frames go out as blocks of 4096, 4096 and 1808, so text cannot overflow.
            const std::size_t part = std::min(FRAMES_PER_BLOCK, frames - done);
            char* p = text;
            for (std::size_t i = done; i < done + part; ++i) {
                p = FormatValue(p, channel0[i]);
                // The columns follow this pointer but the header follows channels_, so callers
                // must keep the two in step.
                if (channel1 != nullptr) {
                    *p++ = ',';
                    p = FormatValue(p, channel1[i]);
                }
                *p++ = '\n';
            }
            out_->Write(text, static_cast<std::size_t>(p - text));
            done += part;
        }
    }

    void Flush() override { out_->Flush(); }

    void Finish() override { out_->Close(); }

private:
    std::unique_ptr<OutputFile> out_;
    int channels_;
};

} // namespace

std::unique_ptr<SampleWriter> MakeCsvWriter(std::unique_ptr<OutputFile> out,
                                            const StreamInfo& info) {
    return std::make_unique<CsvWriter>(std::move(out), info);
}

} // namespace quelbrin_tool
