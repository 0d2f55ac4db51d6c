/*
 * Turns CSV text, raw frames or WAV bytes into a Capture and checks that its channels count up
 * from 0. The parsers append to the sample vectors without clearing them, so each parse needs a
 * fresh Capture, and after a failure it may hold part of the input. Binary fields are read through
 * Get16 and Get32, which do no bounds checks; their callers first make sure the bytes exist.
 * HoldsCounter then takes the parsed result and uses FirstGap to find the sample to report.
 */
#include "captures.h"

#include <cstring>
#include <sstream>

namespace tool_test {

namespace {

// Bytes 0x34 0x12 give 0x1234. The cast to unsigned char comes first because char may be signed,
// and a byte such as 0x80 would otherwise spread ones over the upper bits.
uint32_t Get16(const std::string& b, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

uint32_t Get32(const std::string& b, std::size_t at) {
    return Get16(b, at) | Get16(b, at + 2) << 16;
}

} // namespace

::testing::AssertionResult ParseCsv(const std::string& text, Capture& capture) {
    // getline strips only the newline, so a header ending in a carriage return is refused.
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) {
        return ::testing::AssertionFailure() << "no header line";
    }
    if (line == "ch0") {
        capture.channels = 1;
    } else if (line == "ch0,ch1") {
        capture.channels = 2;
    } else {
        return ::testing::AssertionFailure() << "header line '" << line << "'";
    }
    std::size_t row = 0;
    while (std::getline(in, line)) {
        ++row;
        // With one channel the second value stays 0 and passes the range check below.
        unsigned long values[2] = {0, 0};
        char* end = nullptr;
        values[0] = std::strtoul(line.c_str(), &end, 10);
        if (capture.channels == 2) {
            if (*end != ',') {
                return ::testing::AssertionFailure() << "row " << row << ": '" << line << "'";
            }
            values[1] = std::strtoul(end + 1, &end, 10);
        }
        // Parsing must have stopped at the end of the line, which refuses "12x" or a third column.
        // A value of 65536 is refused here, before the cast to 16 bits could wrap it to 0.
        if (*end != '\0' || values[0] > 65535 || values[1] > 65535) {
            return ::testing::AssertionFailure() << "row " << row << ": '" << line << "'";
        }
        for (int c = 0; c < capture.channels; ++c) {
            capture.samples[c].push_back(static_cast<uint16_t>(values[c]));
        }
    }
    // getline also returns a last line without a newline, so 12345 cut to 123 would have parsed as
    // a good row. Only the text itself shows the cut.
    if (!text.empty() && text.back() != '\n') {
        return ::testing::AssertionFailure() << "the last line is cut short";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ParseRaw(const std::string& bytes, int channels, Capture& capture) {
    // channels must be 1 or 2: it is a divisor here and an index limit for the two sample vectors
    // below.
    const std::size_t frameBytes = 2 * static_cast<std::size_t>(channels);
    if (bytes.size() % frameBytes != 0) {
        return ::testing::AssertionFailure()
               << bytes.size() << " bytes are not whole frames of " << frameBytes;
    }
    capture.channels = channels;
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        // at / 2 is the sample's index in the stream. With two channels, offsets 0 and 4 go to
        // channel 0, and 2 and 6 to channel 1.
        capture.samples[(at / 2) % channels].push_back(static_cast<uint16_t>(Get16(bytes, at)));
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ParseWav(const std::string& b, Capture& capture) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        return ::testing::AssertionFailure() << "no RIFF/WAVE header";
    }
    // The RIFF size leaves out the 8 bytes of its own id and size field, so a 48-byte file must
    // say 40.
    if (Get32(b, 4) != b.size() - 8) {
        return ::testing::AssertionFailure()
               << "RIFF size " << Get32(b, 4) << ", file holds " << b.size() - 8;
    }
    bool haveFormat = false;
    bool haveData = false;
    std::size_t at = 12;
    while (at < b.size()) {
        if (at + 8 > b.size()) {
            return ::testing::AssertionFailure() << "a chunk header is cut short at " << at;
        }
        const std::string id = b.substr(at, 4);
        const uint32_t size = Get32(b, at + 4);
        const std::size_t body = at + 8;
        if (body + size > b.size()) {
            return ::testing::AssertionFailure()
                   << "chunk '" << id << "' of " << size << " bytes runs past the file";
        }
        if (id == "fmt ") {
            // The size is tested first, so that the fields up to offset 15 are known to lie inside
            // the chunk.
            if (size < 16 || Get16(b, body) != 1 || Get16(b, body + 14) != 16) {
                return ::testing::AssertionFailure() << "not a 16-bit PCM fmt chunk";
            }
            capture.channels = static_cast<int>(Get16(b, body + 2));
            capture.rate = Get32(b, body + 4);
            const uint32_t blockAlign = Get16(b, body + 12);
            // The derived fields must agree: two channels at 48000 Hz need a block of 4 and a byte
            // rate of 192000. Limiting the channels to 1 or 2 also keeps the sample index in
            // range.
            if (capture.channels < 1 || capture.channels > 2 ||
                blockAlign != 2u * capture.channels ||
                Get32(b, body + 8) != capture.rate * blockAlign) {
                return ::testing::AssertionFailure()
                       << "fmt: " << capture.channels << " channels, block " << blockAlign
                       << ", byte rate " << Get32(b, body + 8) << " at " << capture.rate;
            }
            haveFormat = true;
        } else if (id == "data") {
            // The channel count from fmt decides the frame size and where each sample goes, so
            // data cannot be read before it.
            if (!haveFormat) {
                return ::testing::AssertionFailure() << "data before fmt";
            }
            if (haveData) {
                return ::testing::AssertionFailure() << "a second data chunk";
            }
            haveData = true;
            if (size % (2u * capture.channels) != 0) {
                return ::testing::AssertionFailure() << "data is not whole frames";
            }
            for (std::size_t i = 0; i < size; i += 2) {
                // The cast restores the sign, and the offset maps -32768 to 0, 0 to 32768 and
                // 32767 to 65535.
                const auto pcm = static_cast<int16_t>(Get16(b, body + i));
                capture.samples[(i / 2) % capture.channels].push_back(
                    static_cast<uint16_t>(pcm + 32768));
            }
        }
        // Chunks start at even offsets, and the pad byte is not part of the size: a body of 5
        // bytes takes 6.
        at = body + size + (size & 1);
    }
    // If an odd last chunk lacks its pad byte, at ends one past the file size.
    if (at != b.size()) {
        return ::testing::AssertionFailure() << "the last chunk's pad byte is missing";
    }
    if (!haveData) {
        return ::testing::AssertionFailure() << "no data chunk";
    }
    return ::testing::AssertionSuccess();
}

// Walks the chunks as ParseWav does but reports no errors: a chunk that runs past its container
// ends the search, and the result is empty as if the id were absent.
std::string WavInfo(const std::string& b, const std::string& id) {
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const uint32_t size = Get32(b, at + 4);
        const std::size_t body = at + 8;
        if (body + size > b.size()) {
            break;
        }
        if (b.compare(at, 4, "LIST") == 0 && size >= 4 && b.compare(body, 4, "INFO") == 0) {
            std::size_t sub = body + 4;
            while (sub + 8 <= body + size) {
                const uint32_t length = Get32(b, sub + 4);
                if (sub + 8 + length > body + size) {
                    break;
                }
                if (b.compare(sub, 4, id) == 0) {
                    std::string text = b.substr(sub + 8, length);
                    // Cuts the text at its first NUL, dropping terminator and padding; without a
                    // NUL, find returns npos and the whole text is kept.
                    return text.substr(0, text.find('\0'));
                }
                sub += 8 + length + (length & 1);
            }
        }
        at = body + size + (size & 1);
    }
    return std::string();
}

::testing::AssertionResult HoldsCounter(const Capture& capture, std::size_t frames) {
    if (capture.channels < 1) {
        return ::testing::AssertionFailure() << "no channels";
    }
    for (int c = 0; c < capture.channels; ++c) {
        const auto& s = capture.samples[c];
        if (frames != 0 ? s.size() != frames : s.empty()) {
            return ::testing::AssertionFailure()
                   << "channel " << c << " holds " << s.size() << " samples, expected "
                   << (frames != 0 ? std::to_string(frames) : std::string("some"));
        }
        // A result equal to the size means no gap, so s[gap] is read only when gap is a valid
        // index.
        const std::size_t gap = FirstGap(s);
        if (gap != s.size()) {
            return ::testing::AssertionFailure()
                   << "channel " << c << ": sample " << gap << " is " << s[gap] << ", expected "
                   << gap % 65536;
        }
    }
    return ::testing::AssertionSuccess();
}

std::size_t FirstGap(const std::vector<uint16_t>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The cast wraps the index, so sample 65535 must be 65535 and sample 65536 must be 0.
        if (samples[i] != static_cast<uint16_t>(i)) {
            return i;
        }
    }
    return samples.size();
}

} // namespace tool_test
