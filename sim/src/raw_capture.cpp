// The raw reader of the file source: 16-bit little-endian unsigned samples, channels
// interleaved, shaped by their side file.
#include "capture_reader.h"

namespace qsim {

// Stops at the first problem. An absent format, encoding or interleaved flag passes and only a
// contradicting value refuses, while channels and rate must be present. The interleaved flag
// matters for two channels only.
bool CheckRawSide(const SideFile& side, std::string& error) {
    auto refuse = [&](const std::string& what) {
        error = Quoted(side.path) + ": " + what;
        return false;
    };
    if (side.format && *side.format != "raw")
        return refuse("\"format\" is not \"raw\"");
    if (side.encoding && *side.encoding != "u16le")
        return refuse("\"encoding\" is not \"u16le\": a module replays 16-bit little-endian "
                      "samples");
    if (!side.channels)
        return refuse("no whole \"channels\"");
    // Comes before the missing-rate test because a null rate also leaves side.rate empty, and
    // would otherwise get the less helpful message.
    if (side.rateNull)
        return refuse("\"rate\" is null: the capture's rate was not known, give the module "
                      "a rate=");
    if (!side.rate)
        return refuse("no \"rate\"");
    if (*side.channels == 2 && side.interleaved && !*side.interleaved)
        return refuse("the channels are not interleaved");
    return true;
}

// The caller sets c.path beforehand, since the errors quote it. The capture is usable only when
// this returns true.
bool ReadRawCapture(InputFile& samples, const SideFile& side, Capture& c, std::string& error) {
    if (!CheckRawSide(side, error))
        return false;

    c.channels = int(*side.channels);
    c.rate = *side.rate;
    const uint64_t size = samples.Size();
    const uint64_t frameBytes = 2 * uint64_t(c.channels);
    // Two channels make 4-byte frames, so 4098 bytes leave 2 over and are refused.
    if (size % frameBytes != 0) {
        error = Quoted(c.path) + " ends inside a frame: " + std::to_string(size) +
                " bytes are not whole frames of " + std::to_string(frameBytes) + " bytes";
        return false;
    }
    const uint64_t frames = size / frameBytes;
    // Without a count in the side file, the file size alone decides.
    if (side.frames && *side.frames != frames) {
        const uint64_t expected = *side.frames;
        error = Quoted(c.path) + (frames < expected ? " is cut short" : " is longer than") +
                ": " + Quoted(side.path) + " gives " + std::to_string(expected) +
                " samples per channel, the file holds " + std::to_string(frames);
        return false;
    }
    // Playback takes a remainder by the frame count and uses frames - 1, so an empty capture must
    // stop here.
    if (frames == 0) {
        error = Quoted(c.path) + " holds no samples";
        return false;
    }
    return ReadFrames(samples, 0, frames, false, c, error);
}

}  // namespace qsim
