// What the readers of each capture format share: the checks of a capture's shape, and the
// one pass that streams a capture's frames from disk into its channels.
#ifndef QUELBRIN_SIM_CAPTURE_READER_H
#define QUELBRIN_SIM_CAPTURE_READER_H

#include "file_source.h"
#include "input_file.h"
#include "side_file.h"

#include <cstdint>
#include <string>

namespace qsim {

// A module replays one or two channels, at a rate from kMinCaptureRate to kMaxCaptureRate.
bool CheckChannels(const std::string& path, uint64_t channels, std::string& error);
bool CheckRate(const std::string& path, double rate, std::string& error);

// A number as a person writes it, whatever the program's locale.
std::string NumberText(double v);

// Reads `frames` interleaved 16-bit little-endian frames of `c.channels` channels from
// `offset` on, in one pass, into the capture's big-endian channels; `flip` maps signed
// PCM to the module's unsigned values (pcm + 32768 = the top bit flipped). The capture
// takes 2 bytes a sample; the file is never held whole.
bool ReadFrames(InputFile& file, uint64_t offset, uint64_t frames, bool flip, Capture& c,
                std::string& error);

// A RIFF/WAVE file of 16-bit PCM.
bool ReadWavCapture(InputFile& file, Capture& c, std::string& error);

// Whether a side file describes raw samples a module can replay; else why not.
bool CheckRawSide(const SideFile& side, std::string& error);

// Raw samples described by their side file.
bool ReadRawCapture(InputFile& samples, const SideFile& side, Capture& c, std::string& error);

}  // namespace qsim

#endif
