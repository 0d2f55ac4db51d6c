// Raw: 16-bit little-endian unsigned samples, channels interleaved (channel 0 first), no
// header. What a reader needs to know about them is in the side file beside them.
#include <algorithm>

#include "format_writer.h"

namespace quelbrin_tool {

namespace {

// The module's unsigned values as they are.
constexpr uint16_t FLIP = 0;

class RawWriter : public FormatWriter {
public:
    RawWriter(std::unique_ptr<OutputFile> out, const StreamShape& shape)
        : out_(std::move(out)), frameBytes_(2 * static_cast<uint64_t>(shape.channels)) {}

    std::size_t Write(const FrameBlock& block, std::size_t from, std::size_t count,
                      uint64_t budget) override {
        const std::size_t n =
            WriteInterleaved16Within(*out_, block, from, count, budget, frameBytes_, FLIP);
        bytes_ += n * frameBytes_;
        return n;
    }

    uint64_t Bytes() const override { return bytes_; }

    void Finish(double, const std::string&) override { out_->Close(); }

    uint64_t Salvage(uint64_t) override {
        const uint64_t frames = out_->Committed() / frameBytes_;
        out_->CutBack(frames * frameBytes_);
        bytes_ = frames * frameBytes_;
        return frames;
    }

    OutputFile& Output() override { return *out_; }

private:
    std::unique_ptr<OutputFile> out_;
    uint64_t frameBytes_;
    uint64_t bytes_ = 0;
};

} // namespace

std::unique_ptr<FormatWriter> MakeRawWriter(std::unique_ptr<OutputFile> out,
                                            const StreamShape& shape) {
    return std::make_unique<RawWriter>(std::move(out), shape);
}

} // namespace quelbrin_tool
