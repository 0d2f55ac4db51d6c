// Raw: 16-bit little-endian unsigned samples, channels interleaved (channel 0 first), no
// header. Beside a file goes "<file>.json" with what a reader needs to replay it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "json.h"
#include "sample_writer.h"

namespace quelbrin_tool {

namespace {

// The module's unsigned values as they are.
constexpr uint16_t FLIP = 0;

// Passes samples to the output and describes them in a side file written twice: by the constructor
// with an unknown length, and by Finish with the final one. An empty sidePath_ stands for standard
// output and turns the side file off.
class RawWriter : public SampleWriter {
public:
    RawWriter(std::unique_ptr<OutputFile> out, const StreamInfo& info)
        : out_(std::move(out)), info_(info) {
        if (!out_->IsStandardOutput()) {
            sidePath_ = RawSidePath(out_->Path());
            // Written now as well, so that a capture cut short by a crash can still be read.
            WriteSideFile(false);
        }
    }

    void Write(const uint16_t* channel0, const uint16_t* channel1, std::size_t frames) override {
        WriteInterleaved16(*out_, channel0, channel1, frames, FLIP);
        // Counted per channel: 1,000 frames of two channels add 1,000, which is what
        // samples_per_channel reports.
        frames_ += frames;
    }

    void Flush() override { out_->Flush(); }

    void Finish() override {
        // The data is closed before the side file states its length. If Close throws, the side
        // file keeps its null count and so never claims a complete capture.
        out_->Close();
        if (!sidePath_.empty()) {
            WriteSideFile(true);
        }
    }

    std::vector<std::string> Notes() const override {
        if (sidePath_.empty()) {
            return {"raw samples on standard output carry no side file: remember the rate "
                    "and channel count"};
        }
        return {"rate and channel count in " + sidePath_};
    }

private:
    // Replaces the whole file on each call. A null samples_per_channel tells a reader that the
    // length was not known when the file was written.
    void WriteSideFile(bool complete) {
        JsonWriter json;
        json.BeginObject()
            .Key("format").String("raw")
            .Key("encoding").String("u16le")
            .Key("interleaved").Bool(true)
            .Key("channels").Integer(info_.channels)
            .Key("rate").Number(info_.rate)
            .Key("module").Integer(info_.moduleId)
            .Key("data").String(BaseName(out_->Path()))
            .Key("samples_per_channel");
        if (complete) {
            json.Integer(static_cast<long long>(frames_));
        } else {
            json.Null();
        }
        json.EndObject();
        const std::string text = json.Text() + "\n";
        errno = 0;
        std::FILE* file = std::fopen(sidePath_.c_str(), "wb");
        bool written = file != nullptr &&
                       std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // The close is tried even after a short write, so the handle is released. Its result
        // counts too, since buffered bytes may reach the disk only here.
        if (file != nullptr && std::fclose(file) != 0) {
            written = false;
        }
        if (!written) {
            throw OutputError("cannot write " + sidePath_ + ": " +
                              (errno != 0 ? std::strerror(errno) : "write error"));
        }
    }

    // Cuts at the last separator of either kind, so "runs/a\cap.raw" gives "cap.raw". The side
    // file thus names its data without a directory, and the two can be moved together.
    static std::string BaseName(const std::string& path) {
        const auto slash = path.find_last_of("/\\");
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    std::unique_ptr<OutputFile> out_;
    StreamInfo info_;
    std::string sidePath_;
    uint64_t frames_ = 0;
};

} // namespace

// Appended, not swapped for the extension: "cap.raw" gets "cap.raw.json".
std::string RawSidePath(const std::string& capturePath) { return capturePath + ".json"; }

std::unique_ptr<SampleWriter> MakeRawWriter(std::unique_ptr<OutputFile> out,
                                            const StreamInfo& info) {
    return std::make_unique<RawWriter>(std::move(out), info);
}

} // namespace quelbrin_tool
