// One module as the live view sees it. Its acquisitions run on the engine: each start is a
// recording of this module (engine/recording.h) whose drain hands every frame to the live
// view's history (HistorySink, which the display reads) and, while the Record button is on,
// to a file sink attached to it: every format the command line writes, with the same
// metadata, neither holding the drain back. What is its own: the controls from the page,
// following the module when it is unplugged and plugged back, and its figures for the page.
#ifndef QUELBRIN_SCOPE_MODULE_FEED_H
#define QUELBRIN_SCOPE_MODULE_FEED_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "format_writer.h"
#include "history_sink.h"
#include "joined_sink.h"
#include "recording.h"
#include "settings.h"

namespace quelbrin_scope {

struct RecordingSummary {
    std::string path;
    bool active = false;
    uint64_t frames = 0;     // written, or queued to be written while active
    uint64_t lostFrames = 0; // the queue was full: never written
    bool overrun = false;    // the module reported lost samples while it recorded
    bool unplugged = false;  // the module went away during it
    double seconds = 0;
    std::string error;       // the file could not be written
    std::vector<std::string> notes;

    bool Complete() const { return error.empty() && lostFrames == 0 && !overrun && !unplugged; }
};

struct FeedStatus {
    int id = 0;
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
};

// The outcome of a request from the page.
struct Outcome {
    bool ok = true;
    std::string error;
    static Outcome Fail(std::string text) { return {false, std::move(text)}; }
};

class ModuleFeed {
public:
    // `historyFrames` is a power of two.
    ModuleFeed(int id, std::size_t historyFrames);
    ~ModuleFeed();
    ModuleFeed(const ModuleFeed&) = delete;
    ModuleFeed& operator=(const ModuleFeed&) = delete;

    int Id() const { return id_; }

    // The rate the view takes the module to run at (--rate): its recordings declare it,
    // as acquire's --rate does. Before Begin.
    void SetRate(double rate) { rate_ = rate; }

    // Starts the drain thread; `run` starts the acquisition too.
    void Begin(bool run);
    // Ends a recording, stops the acquisition and the drain thread.
    void End();

    Outcome Start();
    Outcome Stop();
    Outcome SetClock(const quelbrin_tool::ClockSetting& clock);
    Outcome SetThreshold(const quelbrin_tool::ThresholdSetting& threshold);
    Outcome SetInputTypes(const quelbrin_tool::InputTypeSetting& types);
    Outcome SendTrigger();
    Outcome WriteDigital(uint8_t value);
    Outcome ReadDigital(uint8_t& value);
    Outcome ReadInputTypes(quelbrin_tool::InputTypeSetting& types);

    // A capture of what the running acquisition brings from now on, into `path` (which
    // must not exist yet) in `format`. It ends with the acquisition (a stop, an unplug).
    Outcome StartRecording(const std::string& path,
                           quelbrin_tool::Format format = quelbrin_tool::Format::Wav);
    // Ends the recording and waits until its file is complete; nullopt when none runs.
    std::optional<RecordingSummary> StopRecording();

    // Copies up to `frames` of the latest frames (oldest first) into ch0 and ch1; returns
    // how many frames have arrived in total up to the last one copied.
    uint64_t Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                    std::vector<uint16_t>& ch1) const;

    FeedStatus Status() const;

private:
    void Follow();
    void Acquire();
    bool Poll(); // false: the module went away
    void Lost(const std::string& why);
    void Reappear();
    Outcome Call(const char* name, uint16_t rc);
    Outcome AwaitStart(uint64_t runsBefore);
    RecordingSummary Summarise(const quelbrin_tool::SinkOutcome& sink,
                               const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta,
                               uint64_t joinedAt);
    void ShowProgress(const quelbrin_tool::RecordingProgress& progress,
                      const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta);

    const int id_;
    const int16_t id16_;
    std::shared_ptr<quelbrin_tool::FrameHistory> history_;

    // Held around every library call for this module, the drain's included, so that a
    // control from the page never meets a read round halfway.
    mutable std::mutex control_;
    std::optional<quelbrin_tool::ClockSetting> clock_;
    std::optional<quelbrin_tool::ThresholdSetting> threshold_;
    std::optional<quelbrin_tool::InputTypeSetting> inputTypes_;

    // The acquisition running now and its capture, under run_.
    mutable std::mutex run_;
    std::condition_variable runChanged_;
    quelbrin_tool::Recording* current_ = nullptr;
    bool started_ = false;     // current_ has started its module
    uint64_t runs_ = 0;        // acquisitions begun, started or not
    Outcome lastStart_;        // of the latest one
    const quelbrin_tool::JoinedSink* record_ = nullptr;
    std::string recordPath_;
    std::string recordName_;
    std::chrono::steady_clock::time_point recordSince_{};

    mutable std::mutex status_;
    FeedStatus status_copy_;
    std::optional<RecordingSummary> lastRecording_; // under status_

    std::atomic<double> rate_{0};
    std::atomic<bool> wantRunning_{false};
    std::atomic<bool> present_{true};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

} // namespace quelbrin_scope

#endif
