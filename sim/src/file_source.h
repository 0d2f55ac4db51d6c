// Captures a module replays: the WAV and raw files that `quelbrin acquire` writes, read
// into memory (2 bytes a sample, in one pass over the file) when a file source is
// configured, so that playback never touches the disk while the kit serves transfers.
#ifndef QUELBRIN_SIM_FILE_SOURCE_H
#define QUELBRIN_SIM_FILE_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qsim {

struct Capture {
    std::string path;
    double rate = 0.0;  // samples per second per channel, as recorded
    int channels = 0;   // 1 or 2
    uint64_t frames = 0;
    // Per channel, the samples as the module sends them: 16-bit big-endian.
    std::vector<uint8_t> bytes[2];

    uint16_t Sample(int channel, uint64_t frame) const {
        const uint8_t* p = bytes[channel].data() + 2 * frame;
        return uint16_t((p[0] << 8) | p[1]);
    }
};

// Reads a capture: a WAV file (16-bit PCM, one or two channels, pcm + 32768 is the module's
// value), or raw little-endian interleaved samples with the side file "<path>.json" beside
// them (a path ending in ".json" names the side file itself, whose "data" names the
// samples). Only regular files are read. On success the capture is also kept as the last
// one read from `path` (see LoadedCapture); a capture kept before is returned again while
// none of its files has changed. On failure returns null and says why, naming the file.
std::shared_ptr<const Capture> LoadCapture(const std::string& path, std::string& error);

// The capture LoadCapture read last from `path`, or null. Configuring a source takes its
// samples from here, so a file checked when a module is plugged is the file it plays even
// if the disk changes in between.
std::shared_ptr<const Capture> LoadedCapture(const std::string& path);

}  // namespace qsim

#endif
