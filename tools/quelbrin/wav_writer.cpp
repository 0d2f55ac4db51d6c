// WAV: 16-bit PCM, one WAV channel per module channel. PCM samples are signed, the module's
// unsigned: each sample is written as value - 32768 (0 -> -32768, 32768 -> 0,
// 65535 -> 32767), and a reader gets the module's value back as pcm + 32768.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sample_writer.h"

namespace quelbrin_tool {

namespace {

// value - 32768 in two's complement is the value with its top bit flipped.
constexpr uint16_t FLIP = 0x8000;

constexpr std::size_t HEADER_BYTES = 44;
constexpr uint64_t RIFF_OFFSET = 4;  // RIFF chunk size: everything after it
constexpr uint64_t DATA_OFFSET = 40; // data chunk size
constexpr uint32_t RIFF_OVERHEAD = 36;
// What a stream of unknown length declares, as is usual for WAV on a pipe.
constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;

void Put16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void Put32(unsigned char* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

class WavWriter : public SampleWriter {
public:
    WavWriter(std::unique_ptr<OutputFile> out, const StreamInfo& info)
        : out_(std::move(out)),
          channels_(info.channels),
          rate_(static_cast<uint32_t>(std::llround(info.rate))),
          blockAlign_(static_cast<uint32_t>(info.channels) * 2) {
        if (info.expectedFrames && *info.expectedFrames <= MaxFrames()) {
            declaredData_ = static_cast<uint32_t>(*info.expectedFrames * blockAlign_);
            declaredRiff_ = RIFF_OVERHEAD + declaredData_;
        } else if (out_->Seekable()) {
            declaredData_ = 0;
            declaredRiff_ = RIFF_OVERHEAD;
        }
        unsigned char header[HEADER_BYTES];
        std::memcpy(header, "RIFF", 4);
        Put32(header + 4, declaredRiff_);
        std::memcpy(header + 8, "WAVEfmt ", 8);
        Put32(header + 16, 16);       // fmt chunk size
        Put16(header + 20, 1);        // PCM
        Put16(header + 22, static_cast<uint32_t>(channels_));
        Put32(header + 24, rate_);
        Put32(header + 28, rate_ * blockAlign_);
        Put16(header + 32, blockAlign_);
        Put16(header + 34, 16);       // bits per sample
        std::memcpy(header + 36, "data", 4);
        Put32(header + 40, declaredData_);
        out_->Write(header, sizeof header);
    }

    void Write(const uint16_t* channel0, const uint16_t* channel1, std::size_t frames) override {
        WriteInterleaved16(*out_, channel0, channel1, frames, FLIP);
        frames_ += frames;
    }

    void Flush() override { out_->Flush(); }

    void Finish() override {
        const auto data = static_cast<uint32_t>(frames_ * blockAlign_);
        if (data != declaredData_) {
            if (out_->Seekable()) {
                unsigned char size[4];
                Put32(size, RIFF_OVERHEAD + data);
                out_->WriteAt(RIFF_OFFSET, size, 4);
                Put32(size, data);
                out_->WriteAt(DATA_OFFSET, size, 4);
            } else {
                headerOpen_ = true;
            }
        }
        out_->Close();
    }

    uint64_t MaxFrames() const override {
        return (UINT64_C(0xFFFFFFFF) - RIFF_OVERHEAD) / blockAlign_;
    }

    std::vector<std::string> Notes() const override {
        if (!headerOpen_) {
            return {};
        }
        if (declaredData_ == UNKNOWN_SIZE) {
            return {"the WAV header on " + out_->Name() +
                    " gives its lengths as unknown (0xFFFFFFFF): it could not be rewritten"};
        }
        return {"the WAV header on " + out_->Name() + " announces " +
                std::to_string(declaredData_ / blockAlign_) + " frames but " +
                std::to_string(frames_) + " were written: it could not be rewritten"};
    }

private:
    std::unique_ptr<OutputFile> out_;
    int channels_;
    uint32_t rate_;
    uint32_t blockAlign_;
    uint32_t declaredRiff_ = UNKNOWN_SIZE;
    uint32_t declaredData_ = UNKNOWN_SIZE;
    uint64_t frames_ = 0;
    bool headerOpen_ = false;
};

} // namespace

std::unique_ptr<SampleWriter> MakeWavWriter(std::unique_ptr<OutputFile> out,
                                            const StreamInfo& info) {
    return std::make_unique<WavWriter>(std::move(out), info);
}

} // namespace quelbrin_tool
