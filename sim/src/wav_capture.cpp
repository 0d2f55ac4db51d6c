// The WAV reader of the file source: RIFF/WAVE with a `fmt ` chunk of 16-bit PCM (or the
// extensible format naming PCM), one or two channels; other chunks are stepped over.
#include "capture_reader.h"

#include <cstring>

namespace qsim {
namespace {

// A WAV data size of all ones means "unknown": the writer could not seek back (a pipe).
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

uint32_t Le16(const uint8_t* p) {
    // Assembled byte by byte, so neither the host's byte order nor alignment matters: 0x44 0xAC
    // gives 68 + 44032 = 44100.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}

uint32_t Le32(const uint8_t* p) {
    return Le16(p) | (Le16(p + 2) << 16);
}

}  // namespace

// Walks the chunks until the first data chunk, whose samples end the search; later chunks are not
// looked at. The capture's channels and rate are set only after the checks here have passed, and
// each failure leaves a message in error.
bool ReadWavCapture(InputFile& file, Capture& c, std::string& error) {
    const std::string name = Quoted(c.path);
    const uint64_t size = file.Size();
    bool haveFormat = false;
    uint32_t channels = 0, rate = 0, blockAlign = 0;
    // Starts past the 12-byte RIFF/WAVE header, which is not examined here. Positions are 64-bit,
    // so adding a 32-bit chunk length does not wrap.
    for (uint64_t pos = 12;;) {
        // A skipped chunk that claims more than the file holds also ends here, with pos beyond
        // size. Only 1 to 7 leftover bytes count as a cut header.
        if (pos + 8 > size) {
            error = name + (haveFormat ? " has no data chunk" : " has no fmt chunk") +
                    (pos < size ? ": it is cut short inside a chunk header" : "");
            return false;
        }
        uint8_t chunk[8];
        if (!file.ReadAt(pos, chunk, sizeof chunk, error))
            return false;
        const uint64_t length = Le32(chunk + 4);
        const uint64_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || body + 16 > size) {
                error = name + (length < 16 ? "'s fmt chunk is too short"
                                            : " is cut short inside its fmt chunk");
                return false;
            }
            uint8_t f[40];
            // With fewer than 40 bytes only 16 are read and the rest of f stays unset, so this
            // flag must also guard the sub-format read at offset 24.
            const bool extended = length >= 40 && body + 40 <= size;
            if (!file.ReadAt(body, f, extended ? 40 : 16, error))
                return false;
            uint32_t tag = Le16(f);
            // WAVE_FORMAT_EXTENSIBLE names its real format in the first two bytes of the
            // sub-format GUID.
            if (tag == 0xFFFE && extended)
                tag = Le16(f + 24);
            channels = Le16(f + 2);
            rate = Le32(f + 4);
            blockAlign = Le16(f + 12);
            const uint32_t bits = Le16(f + 14);
            // An extensible tag without its full 40 bytes was not replaced, and is refused here as
            // 65534.
            if (tag != 1) {
                error = name + " is not PCM (format tag " + std::to_string(tag) +
                        "): a module replays 16-bit PCM";
                return false;
            }
            if (bits != 16) {
                error = name + " holds " + std::to_string(bits) +
                        "-bit samples: a module replays 16-bit PCM";
                return false;
            }
            if (!CheckChannels(c.path, channels, error) || !CheckRate(c.path, rate, error))
                return false;
            // A frame is 2 bytes for one channel and 4 for two. The data size is later divided by
            // this value.
            if (blockAlign != 2 * channels) {
                error = name + " gives " + std::to_string(blockAlign) + " bytes a frame for " +
                        std::to_string(channels) + " channels of 16 bits";
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // Without a format blockAlign is still 0, and the remainder below would divide by
            // zero.
            if (!haveFormat) {
                error = name + " has its data chunk before its fmt chunk";
                return false;
            }
            // Cannot go below zero: the loop's first test ensured that body is at most size.
            const uint64_t held = size - body;
            uint64_t bytes = length;
            // Must come before the comparison with held, which would otherwise call such a file
            // cut short.
            if (length == kUnknownSize) {
                bytes = held;  // to the end of the file
            } else if (length > held) {
                error = name + " is cut short: its header announces " + std::to_string(length) +
                        " bytes of samples, the file holds " + std::to_string(held);
                return false;
            }
            // With 4-byte frames, 10 bytes leave a remainder of 2 and are refused.
            if (bytes % blockAlign != 0) {
                error = name + " ends inside a frame: " + std::to_string(bytes) +
                        " bytes of samples are not whole frames of " +
                        std::to_string(blockAlign) + " bytes";
                return false;
            }
            // Zero passes the remainder test, so it needs its own.
            if (bytes == 0) {
                error = name + " holds no samples";
                return false;
            }
            c.channels = int(channels);
            c.rate = rate;
            // The size is passed in frames: 4000 bytes of 4-byte frames are 1000.
            return ReadFrames(file, body, bytes / blockAlign, true, c, error);
        }
        // A 5-byte body at 100 puts the next header at 106. A fmt chunk also advances by its full
        // length, however little of it was read.
        pos = body + length + (length & 1);  // chunks are padded to even sizes
    }
}

}  // namespace qsim
