// The file source's loading: which reader a file goes to, the one pass that brings its
// samples into memory, and the captures kept by path.
#include "file_source.h"

#include "capture_reader.h"

#include <algorithm>
#include <cstring>
#include <locale>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace qsim {
namespace {

// Frames are streamed through a buffer of this many bytes.
constexpr size_t kChunkBytes = 1u << 20;

// Ignores ASCII case in `s` only, so `tail` must be given in lower case: "TAKE.WAV" ends with
// ".wav".
bool EndsWith(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != tail[i])
            return false;
    }
    return true;
}

// Keeps the final separator, so a file name can be appended directly: "caps/a.json" gives "caps/".
// A bare name gives an empty string, which leaves the appended name relative as well.
std::string Folder(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TooLarge(const std::string& path) {
    return Quoted(path) + " is too large to hold in memory";
}

// The files a capture was read from, each as it was then.
using Sources = std::vector<std::pair<std::string, FileStamp>>;

// A capture together with the files whose change makes it stale. Holders share the capture, so
// dropping this entry does not take it from them.
struct Loaded {
    std::shared_ptr<const Capture> capture;
    Sources sources;
};

// A file that can no longer be stamped, for instance because it was deleted, counts as changed.
bool Unchanged(const Sources& sources) {
    for (const auto& s : sources) {
        FileStamp now;
        if (!StampOf(s.first, now) || !(now == s.second))
            return false;
    }
    return true;
}

// Always returns false, so a caller can report the error and fail in one statement.
bool NotReplayable(const std::string& path, const char* is, std::string& error) {
    error = Quoted(path) + is + " a CSV capture: a module replays WAV files and raw captures";
    return false;
}

// `c.path` must already name the file, since the messages quote it. The first four bytes are
// checked before twelve are asked for, so a short file of another kind is told it lacks RIFF, not
// that it lacks WAVE.
bool LoadWav(InputFile& file, Capture& c, std::string& error) {
    uint8_t head[12];
    if (file.Size() < 4 || !file.ReadAt(0, head, 4, error)) {
        error = Quoted(c.path) + " is not a WAV file: it does not start with RIFF";
        return false;
    }
    // These relatives of RIFF get a message of their own, because "does not start with RIFF" would
    // puzzle someone whose file is a real WAV variant.
    if (std::memcmp(head, "RIFX", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) {
        error = Quoted(c.path) + " is a " + std::string(head, head + 4) +
                " file: a module replays RIFF WAV files and raw captures";
        return false;
    }
    if (std::memcmp(head, "RIFF", 4) != 0) {
        error = Quoted(c.path) + " is not a WAV file: it does not start with RIFF";
        return false;
    }
    if (file.Size() < 12 || !file.ReadAt(0, head, 12, error) ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        error = Quoted(c.path) + " is a RIFF file but not a WAVE file";
        return false;
    }
    return ReadWavCapture(file, c, error);
}

// `given` names the capture's samples or its side file; `file` is `given`, opened.
bool Load(const std::string& given, InputFile& file, Capture& c, Sources& sources,
          std::string& error) {
    // Each file that contributes is recorded in `sources`; one left out could change without the
    // kept capture being read again.
    sources.push_back({given, file.Stamp()});
    const bool sideGiven = EndsWith(given, ".json");
    if (!sideGiven) {
        uint8_t magic[4] = {};
        std::string ignored;
        const bool riffLike =
            file.Size() >= 4 && file.ReadAt(0, magic, 4, ignored) &&
            (std::memcmp(magic, "RIFF", 4) == 0 || std::memcmp(magic, "RIFX", 4) == 0 ||
             std::memcmp(magic, "RF64", 4) == 0);
        // Content goes before the name: a RIFF file is read as WAV whatever it is called. A ".wav"
        // without the magic goes there too, to get the WAV reader's explanation instead of a
        // complaint about a side file.
        if (riffLike || EndsWith(given, ".wav"))
            return LoadWav(file, c, error);
        if (EndsWith(given, ".csv"))
            return NotReplayable(given, " is", error);
    }

    // The suffix is added to the full name, so "take.raw" looks for "take.raw.json".
    const std::string sidePath = sideGiven ? given : given + ".json";
    SideFile side;
    std::string why;
    if (!ReadSideFile(sidePath, side, why)) {
        // Absence is recognised by how ReadSideFile's message begins, so rewording "cannot read"
        // there changes which error appears here. A side file that is readable but bad keeps its
        // own message.
        const bool missing = !sideGiven && why.rfind("cannot read", 0) == 0;
        error = missing ? Quoted(given) + " is not a WAV file and has no side file " +
                              Quoted(sidePath) + " with its rate and channel count (" + why +
                              ")"
                        : why;
        return false;
    }
    if (side.format && *side.format == "csv")
        return NotReplayable(sidePath, " describes", error);
    const bool wav = side.format && *side.format == "wav";
    // Checked before any samples are read, so a description that cannot be replayed fails early.
    // For WAV the file's own header is used, and the side file's description is not passed on.
    if (!wav && !CheckRawSide(side, error))
        return false;
    if (!sideGiven) {
        FileStamp stamp;
        if (StampOf(sidePath, stamp))
            sources.push_back({sidePath, stamp});
        if (wav)
            return LoadWav(file, c, error);
        return ReadRawCapture(file, side, c, error);
    }

    // The side file named: its `data` names the samples, in the same folder.
    if (!side.data) {
        error = Quoted(sidePath) + ": no \"data\" naming the samples' file";
        return false;
    }
    // From here messages name the samples' file, while LoadCapture still keeps the capture under
    // the path it was given.
    c.path = Folder(sidePath) + *side.data;
    InputFile samples;
    if (!samples.Open(c.path, error))
        return false;
    sources.push_back({c.path, samples.Stamp()});
    if (wav)
        return LoadWav(samples, c, error);
    return ReadRawCapture(samples, side, c, error);
}

// Guards the map below. Registry() takes no lock itself, so hold this around the call and for as
// long as an iterator into the map is in use.
std::mutex registryMutex;
std::map<std::string, Loaded>& Registry() {
    // Never deleted, so the map stays usable by code that still runs while the process exits.
    static auto* registry = new std::map<std::string, Loaded>;
    return *registry;
}

}  // namespace

bool CheckChannels(const std::string& path, uint64_t channels, std::string& error) {
    if (channels >= 1 && channels <= 2)
        return true;
    error = Quoted(path) + " has " + std::to_string(channels) +
            " channels: a module replays one or two";
    return false;
}

bool CheckRate(const std::string& path, double rate, std::string& error) {
    // Written as a range to be inside, so a NaN rate fails both comparisons and is refused.
    if (rate >= kMinCaptureRate && rate <= kMaxCaptureRate)
        return true;
    error = Quoted(path) + " records a rate of " + NumberText(rate) +
            " samples per second: a capture plays at 0.1 to 10000000";
    return false;
}

// Uses the stream's default six significant digits: 44100 prints as "44100", but 1234567 as
// "1.23457e+06".
std::string NumberText(double v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

// `c.channels` must be set and at least 1 beforehand: it gives the stride, which is used as a
// divisor. If a read fails, the channels are left sized but only partly filled, so the capture
// must be discarded.
bool ReadFrames(InputFile& file, uint64_t offset, uint64_t frames, bool flip, Capture& c,
                std::string& error) {
    const size_t stride = size_t(2 * c.channels);
    // Keeps 2 * frames from wrapping in size_t, which would allocate small buffers that the loop
    // then overruns.
    if (frames > uint64_t(SIZE_MAX / 2)) {
        error = TooLarge(c.path);
        return false;
    }
    std::vector<uint8_t> chunk;
    try {
        for (int ch = 0; ch < c.channels; ++ch)
            c.bytes[ch].resize(size_t(2 * frames));
        // Rounded down to whole frames, so no frame straddles two reads. With two channels the
        // stride is 4 and a chunk holds 262144 frames.
        chunk.resize(kChunkBytes - kChunkBytes % stride);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        // Swapping with an empty vector gives the memory back at once; clear() would keep the
        // capacity of a channel that had already been allocated.
        for (auto& b : c.bytes)
            std::vector<uint8_t>().swap(b);
        error = TooLarge(c.path);
        return false;
    }
    const uint8_t top = flip ? 0x80 : 0x00;
    uint64_t done = 0;
    while (done < frames) {
        const uint64_t want = std::min<uint64_t>(frames - done, chunk.size() / stride);
        if (!file.ReadAt(offset + done * stride, chunk.data(), size_t(want * stride), error))
            return false;
        for (int ch = 0; ch < c.channels; ++ch) {
            const uint8_t* in = chunk.data() + 2 * ch;
            uint8_t* out = c.bytes[ch].data() + 2 * done;
            for (uint64_t i = 0; i < want; ++i, in += stride, out += 2) {
                // The file's high byte is in[1] and goes first. With `flip`, PCM -1 is stored as
                // FF FF and becomes 7F FF, which is 32767, or -1 + 32768.
                out[0] = uint8_t(in[1] ^ top);
                out[1] = in[0];
            }
        }
        done += want;
    }
    c.frames = frames;
    return true;
}

std::shared_ptr<const Capture> LoadCapture(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "a file source needs the path of a capture";
        return nullptr;
    }
    {
        // A capture read before is read again only when one of its files has changed, so
        // that two channels naming one file, or a check followed by a plug, read it once.
        std::lock_guard<std::mutex> lock(registryMutex);
        auto it = Registry().find(path);
        if (it != Registry().end()) {
            if (Unchanged(it->second.sources))
                return it->second.capture;
            Registry().erase(it);  // frees it now unless a module plays it
        }
    }
    // The lock is not held while the disk is read, so a long load does not block lookups of other
    // captures. If two threads load the same path at once, the later one's entry replaces the
    // earlier, and each still returns a complete capture.
    InputFile file;
    if (!file.Open(path, error))
        return nullptr;
    auto capture = std::make_shared<Capture>();
    capture->path = path;
    Sources sources;
    // A failure is not remembered, so the next call for this path tries the files again.
    if (!Load(path, file, *capture, sources, error))
        return nullptr;
    std::shared_ptr<const Capture> loaded = capture;
    std::lock_guard<std::mutex> lock(registryMutex);
    Registry()[path] = Loaded{loaded, sources};
    return loaded;
}

// Never touches the disk: it returns what is kept under exactly this path, even if the file has
// changed since, and null when nothing is.
std::shared_ptr<const Capture> LoadedCapture(const std::string& path) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = Registry().find(path);
    return it == Registry().end() ? nullptr : it->second.capture;
}

}  // namespace qsim
