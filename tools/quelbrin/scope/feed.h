// One module as the live view's server sees it: its controls, its latest frames, its status
// and its Record button. The server, the pictures and the control messages know a module
// only through this, so a module need not be a local one: ModuleFeed drives a local module
// through the public API; a module served by another machine can stand behind it as well.
#ifndef QUELBRIN_SCOPE_FEED_H
#define QUELBRIN_SCOPE_FEED_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calibration.h"
#include "format_writer.h"
#include "settings.h"

namespace quelbrin_scope {

struct RecordingSummary {
    std::string path;
    bool active = false;
    uint64_t frames = 0;     // written, or queued to be written while active
    uint64_t lostFrames = 0; // the queue was full: never written
    bool overrun = false;    // the module reported lost samples while it recorded
    // Each overrun's channel and the first and last frame of the recording its gap may lie
    // just before; later gaps on that channel cannot be seen until the next start.
    struct OverrunPlace {
        int channel = 0;
        uint64_t first = 0;
        uint64_t last = 0;
    };
    std::vector<OverrunPlace> overruns;
    bool unplugged = false;  // the module went away during it
    double seconds = 0;
    std::string error;       // the file could not be written
    std::vector<std::string> notes;

    bool Complete() const { return error.empty() && lostFrames == 0 && !overrun && !unplugged; }
};

// The page's number of a module: a local module's device ID (0 to 15), a module of another
// host REMOTE_FEED_KEY_BASE and up, so that what the page sends for local modules keeps
// its meaning.
constexpr int LOCAL_FEED_KEY_MAX = 15;
constexpr int REMOTE_FEED_KEY_BASE = 16;
constexpr int FEED_KEY_MAX = 31;

struct FeedStatus {
    int id = 0;
    std::string host;          // the module's host; empty for a module of this computer
    int hostModule = 0;        // its device ID on that host
    bool readOnly = false;     // its host takes no control requests
    bool present = false;
    bool running = false;      // the acquisition is wanted and started
    uint8_t state = 0;         // as Quelbrin_Status_Get gave it last
    uint8_t overrun = 0;       // bits since the start
    int32_t fill[2] = {0, 0};
    int32_t waiting[2] = {0, 0};
    uint64_t frames = 0;       // taken since the tool started
    double measuredRate = 0;   // frames per second over the last second or so
    double rate = 0;           // the module's own rate: declared, its kit's or measured
    std::string rateSource;    // "declared", "kit", "measured"; empty while not known
    std::optional<uint8_t> dioIn;
    std::optional<uint8_t> dioOut;
    std::string lastError;
    std::optional<RecordingSummary> recording;
    quelbrin_tool::ModuleCalibration calibration; // its channels' names and scales
};

// The outcome of a request from the page.
struct Outcome {
    bool ok = true;
    std::string error;
    static Outcome Fail(std::string text) { return {false, std::move(text)}; }
};

// Every call may come from the server's network thread while the display thread reads
// Latest and Status: an implementation is safe for that.
class Feed {
public:
    virtual ~Feed() = default;

    virtual int Id() const = 0;

    // The rate the view takes the module to run at (--rate): its recordings declare it,
    // as acquire's --rate does. Before the module is followed.
    virtual void SetRate(double rate) = 0;

    virtual Outcome Start() = 0;
    virtual Outcome Stop() = 0;
    virtual Outcome SetClock(const quelbrin_tool::ClockSetting& clock) = 0;
    virtual Outcome SetThreshold(const quelbrin_tool::ThresholdSetting& threshold) = 0;
    virtual Outcome SetInputTypes(const quelbrin_tool::InputTypeSetting& types) = 0;
    virtual Outcome SendTrigger() = 0;
    virtual Outcome WriteDigital(uint8_t value) = 0;
    virtual Outcome ReadDigital(uint8_t& value) = 0;
    virtual Outcome ReadInputTypes(quelbrin_tool::InputTypeSetting& types) = 0;
    // The channels' names and scales (checked already): the status shows them, and every
    // recording begun after it carries them.
    virtual Outcome SetCalibration(const quelbrin_tool::ModuleCalibration& calibration) = 0;

    // A capture of what the running acquisition brings from now on, into `path` (which
    // must not exist yet) in `format`, carrying `notes` (checked already). It ends with the
    // acquisition (a stop, an unplug).
    virtual Outcome StartRecording(const std::string& path, quelbrin_tool::Format format,
                                   const quelbrin_tool::CaptureNotes& notes) = 0;
    // Ends the recording and waits until its file is complete; nullopt when none runs.
    virtual std::optional<RecordingSummary> StopRecording() = 0;

    // Copies up to `frames` of the latest frames (oldest first) into ch0 and ch1; returns
    // how many frames have arrived in total up to the last one copied.
    virtual uint64_t Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                            std::vector<uint16_t>& ch1) const = 0;

    virtual FeedStatus Status() const = 0;
};

} // namespace quelbrin_scope

#endif
