// One module as the live view sees it: a drain thread takes its samples through the public
// API into a history of the latest frames, watches its state, fill and overrun flags, and
// follows it when it is unplugged and plugged back. A recording, when asked for, gets every
// frame through a bounded queue and a writer thread of its own, so that neither the display
// nor a slow disk holds the drain back; what the queue cannot take is counted as lost.
#ifndef QUELBRIN_SCOPE_MODULE_FEED_H
#define QUELBRIN_SCOPE_MODULE_FEED_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

class Recorder;

class ModuleFeed {
public:
    // `historyFrames` is a power of two.
    ModuleFeed(int id, std::size_t historyFrames);
    ~ModuleFeed();
    ModuleFeed(const ModuleFeed&) = delete;
    ModuleFeed& operator=(const ModuleFeed&) = delete;

    int Id() const { return id_; }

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

    // A WAV capture at `rate` into `path` (which must not exist yet).
    Outcome StartRecording(const std::string& path, double rate);
    // Ends the recording and waits until its file is complete.
    std::optional<RecordingSummary> StopRecording();

    // Copies up to `frames` of the latest frames (oldest first) into ch0 and ch1; returns
    // how many frames have arrived in total up to the last one copied.
    uint64_t Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                    std::vector<uint16_t>& ch1) const;

    FeedStatus Status() const;

private:
    void Drain();
    bool ReadRound(int64_t& got);  // false: the module went away
    void Poll();
    void Lost(const std::string& why);
    void Reappear();
    Outcome Call(const char* name, uint16_t rc);
    Outcome StartLocked();
    void Append(std::size_t frames);

    const int id_;
    const int16_t id16_;
    const std::size_t historyFrames_;

    // Every library call for this module is made under this lock: a start or stop from the
    // page never meets a read round of the drain halfway.
    mutable std::mutex control_;
    std::optional<quelbrin_tool::ClockSetting> clock_;
    std::optional<quelbrin_tool::ThresholdSetting> threshold_;
    std::optional<quelbrin_tool::InputTypeSetting> inputTypes_;
    std::vector<int32_t> scratch_;
    std::vector<uint16_t> pending_[2];

    mutable std::mutex history_;
    std::vector<uint16_t> ring_[2];
    uint64_t written_ = 0;

    mutable std::mutex status_;
    FeedStatus status_copy_;
    std::unique_ptr<Recorder> recorder_;      // under control_
    std::optional<RecordingSummary> lastRecording_; // under status_

    std::atomic<bool> wantRunning_{false};
    std::atomic<bool> present_{true};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

} // namespace quelbrin_scope

#endif
