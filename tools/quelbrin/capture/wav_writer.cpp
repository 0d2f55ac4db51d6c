// WAV: 16-bit PCM, one WAV channel per module channel. PCM samples are signed, the module's
// unsigned: each sample is written as value - 32768 (0 -> -32768, 32768 -> 0,
// 65535 -> 32767), and a reader gets the module's value back as pcm + 32768.
//
// A file on disk has its header brought up to date at every flush (rate and sizes of what
// the file holds so far), so that a capture killed on the way reads as far as it was
// flushed. A finished file on disk carries a LIST/INFO chunk after its samples: the tool (ISFT),
// the start time (ICRD) and the capture's metadata JSON (ICMT). The data chunk never grows
// past what keeps the whole file within the format's 4 GiB; the file sink starts a new part
// there.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "format_writer.h"
#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

// value - 32768 in two's complement is the value with its top bit flipped.
constexpr uint16_t FLIP = 0x8000;

constexpr std::size_t HEADER_BYTES = 44;
constexpr uint64_t RIFF_OFFSET = 4;  // RIFF chunk size: everything after it
constexpr uint64_t RATE_OFFSET = 24;
constexpr uint64_t DATA_OFFSET = 40; // data chunk size
constexpr uint32_t RIFF_OVERHEAD = 36;
// What a stream of unknown length declares, as is usual for WAV on a pipe.
constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;
// Room kept under the 4 GiB for the LIST/INFO chunk.
constexpr uint64_t INFO_RESERVE = 1 << 20;
constexpr uint64_t RIFF_MAX = 0xFFFFFFFFu;

void Put16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void Put32(unsigned char* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

// One INFO sub-chunk: id, size, the text with its terminating zero, a pad byte to even.
void AddInfo(std::string& list, const char* id, const std::string& text) {
    unsigned char size[4];
    Put32(size, static_cast<uint32_t>(text.size() + 1));
    list.append(id, 4);
    list.append(reinterpret_cast<const char*>(size), 4);
    list += text;
    list += '\0';
    if ((text.size() + 1) % 2 != 0) {
        list += '\0';
    }
}

class WavWriter : public FormatWriter {
public:
    WavWriter(std::unique_ptr<OutputFile> out, const StreamShape& shape)
        : out_(std::move(out)), channels_(shape.channels),
          blockAlign_(static_cast<uint32_t>(shape.channels) * 2) {
        const uint64_t maxData = (Limit() - HEADER_BYTES) / blockAlign_ * blockAlign_;
        if (shape.rate) {
            rate_ = static_cast<uint32_t>(std::llround(*shape.rate));
        }
        headerRate_ = rate_;
        if (shape.frames && *shape.frames * blockAlign_ <= maxData) {
            declaredData_ = static_cast<uint32_t>(*shape.frames * blockAlign_);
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

    std::size_t Write(const FrameBlock& block, std::size_t from, std::size_t count,
                      uint64_t budget) override {
        const std::size_t n =
            WriteInterleaved16Within(*out_, block, from, count, budget, blockAlign_, FLIP);
        frames_ += n;
        return n;
    }

    uint64_t Bytes() const override { return HEADER_BYTES + frames_ * blockAlign_; }

    uint64_t Limit() const override { return RIFF_MAX + 8 - INFO_RESERVE; }

    void Flush(double rate) override {
        out_->Flush();
        if (!out_->Seekable()) {
            return; // a stream's header went out at its start
        }
        if (rate > 0) {
            rate_ = static_cast<uint32_t>(std::llround(rate));
        }
        const auto data = static_cast<uint32_t>(frames_ * blockAlign_);
        if (data == declaredData_ && rate_ == headerRate_) {
            return;
        }
        WriteHeaderFields(data, 0);
    }

    uint64_t TrailerBytes(const std::string& metadataJson) const override {
        return out_->Seekable() ? InfoList(metadataJson).size() : 0;
    }

    void Finish(double rate, const std::string& metadataJson) override {
        const auto data = static_cast<uint32_t>(frames_ * blockAlign_);
        if (!out_->Seekable()) {
            headerOpen_ = data != declaredData_;
            out_->Close();
            return;
        }
        const std::string list = InfoList(metadataJson);
        if (!list.empty()) {
            out_->Write(list.data(), list.size());
        }
        if (rate > 0) {
            rate_ = static_cast<uint32_t>(std::llround(rate));
        }
        WriteHeaderFields(data, list.size());
        out_->Close();
    }

    uint64_t Salvage(uint64_t) override {
        const uint64_t committed = out_->Committed();
        frames_ = committed < HEADER_BYTES ? 0 : (committed - HEADER_BYTES) / blockAlign_;
        out_->CutBack(committed < HEADER_BYTES ? committed : Bytes());
        return frames_;
    }

    std::vector<std::string> Notes() const override {
        std::vector<std::string> notes;
        if (rate_ == 0) {
            notes.push_back("the rate could not be measured (too few samples): the WAV header "
                            "of " + out_->Name() + " records 0; give --rate");
        }
        if (!headerOpen_) {
            return notes;
        }
        if (declaredData_ == UNKNOWN_SIZE) {
            notes.push_back("the WAV header on " + out_->Name() +
                            " gives its lengths as unknown (0xFFFFFFFF): it could not be "
                            "rewritten");
        } else {
            notes.push_back("the WAV header on " + out_->Name() + " announces " +
                            std::to_string(declaredData_ / blockAlign_) + " frames but " +
                            std::to_string(frames_) + " were written: it could not be "
                            "rewritten");
        }
        return notes;
    }

    OutputFile& Output() override { return *out_; }

private:
    // The header's rate and sizes for `data` bytes of samples and `after` bytes of chunks
    // that follow them.
    void WriteHeaderFields(uint32_t data, std::size_t after) {
        unsigned char field[8];
        Put32(field, rate_);
        Put32(field + 4, rate_ * blockAlign_);
        out_->WriteAt(RATE_OFFSET, field, 8);
        Put32(field, static_cast<uint32_t>(RIFF_OVERHEAD + data + after));
        out_->WriteAt(RIFF_OFFSET, field, 4);
        Put32(field, data);
        out_->WriteAt(DATA_OFFSET, field, 4);
        declaredData_ = data;
        declaredRiff_ = static_cast<uint32_t>(RIFF_OVERHEAD + data + after);
        headerRate_ = rate_;
    }

    // The LIST/INFO chunk that follows the samples; empty without metadata or when it would
    // not fit in the room kept for it.
    static std::string InfoList(const std::string& metadataJson) {
        if (metadataJson.empty()) {
            return std::string();
        }
        std::string list = "INFO";
        AddInfo(list, "ISFT", std::string("quelbrin ") + QUELBRIN_TOOL_VERSION);
        AddInfo(list, "ICMT", metadataJson);
        unsigned char head[8];
        std::memcpy(head, "LIST", 4);
        Put32(head + 4, static_cast<uint32_t>(list.size()));
        list.insert(0, reinterpret_cast<const char*>(head), 8);
        return list.size() > INFO_RESERVE ? std::string() : list;
    }

    std::unique_ptr<OutputFile> out_;
    int channels_;
    uint32_t rate_ = 0;
    uint32_t headerRate_ = 0; // what the header on disk says
    uint32_t blockAlign_;
    uint32_t declaredRiff_ = UNKNOWN_SIZE;
    uint32_t declaredData_ = UNKNOWN_SIZE;
    uint64_t frames_ = 0;
    bool headerOpen_ = false;
};

} // namespace

std::unique_ptr<FormatWriter> MakeWavWriter(std::unique_ptr<OutputFile> out,
                                            const StreamShape& shape) {
    return std::make_unique<WavWriter>(std::move(out), shape);
}

} // namespace quelbrin_tool
