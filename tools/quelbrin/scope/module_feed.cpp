#include "module_feed.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "format_writer.h"
#include "output_file.h"
#include "time_text.h"
#include "quelbrin.h"

namespace quelbrin_scope {

using quelbrin_tool::DeviceErrorText;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t READ_CHUNK = 65536;
constexpr int READS_PER_ROUND = 8;
constexpr int64_t SMALL_ROUND = 4096;
constexpr auto IDLE_PAUSE = std::chrono::milliseconds(4);
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(50);
constexpr auto DIGITAL_INTERVAL = std::chrono::milliseconds(200);
constexpr auto REPLUG_POLL = std::chrono::milliseconds(50);
// What a recording may hold in memory while its file catches up: four seconds of two
// channels at 1 MS/s.
constexpr std::size_t RECORD_QUEUE_BYTES = std::size_t{16} << 20;

} // namespace

// The writer thread of one capture.
class Recorder {
public:
    Recorder(std::unique_ptr<quelbrin_tool::FormatWriter> writer, std::string path, int id,
             double rate)
        : writer_(std::move(writer)), id_(id), rate_(rate), start_(Clock::now()),
          started_(std::time(nullptr)) {
        summary_.path = std::move(path);
        summary_.active = true;
        // What the format's size limit leaves for the samples after the header.
        limit_ = (writer_->Limit() - std::min(writer_->Limit(), writer_->Bytes())) / 4;
        thread_ = std::thread([this] { Run(); });
    }

    ~Recorder() { Finish(); }

    // From the drain thread: the frames are taken whole or counted as lost.
    void Push(const uint16_t* ch0, const uint16_t* ch1, std::size_t frames) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) {
            return;
        }
        const std::size_t bytes = frames * 4;
        if (!summary_.error.empty() || queuedBytes_ + bytes > RECORD_QUEUE_BYTES ||
            accepted_ + frames > limit_) {
            summary_.lostFrames += frames;
            return;
        }
        Chunk chunk;
        chunk.ch0.assign(ch0, ch0 + frames);
        chunk.ch1.assign(ch1, ch1 + frames);
        queue_.push_back(std::move(chunk));
        queuedBytes_ += bytes;
        accepted_ += frames;
        wake_.notify_one();
    }

    void MarkOverrun() {
        std::lock_guard<std::mutex> lock(mutex_);
        summary_.overrun = true;
    }

    void MarkUnplugged() {
        std::lock_guard<std::mutex> lock(mutex_);
        summary_.unplugged = true;
    }

    RecordingSummary Snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordingSummary s = summary_;
        s.frames = accepted_;
        s.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        return s;
    }

    // Writes what is queued, completes the file; returns the final account.
    RecordingSummary Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!done_) {
                done_ = true;
                summary_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
            }
            wake_.notify_one();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (summary_.active) {
            summary_.active = false;
            WriteSideFile();
        }
        return summary_;
    }

private:
    struct Chunk {
        std::vector<uint16_t> ch0, ch1;
    };

    // What the capture holds and what it misses: in the WAV file's metadata and beside it.
    nlohmann::json SideJson() const {
        const std::string started =
            quelbrin_tool::TimeText(started_, "%Y-%m-%dT%H:%M:%SZ", quelbrin_tool::Zone::Utc);
        nlohmann::json side{
            {"format", "wav"},
            {"module", id_},
            {"channels", 2},
            {"rate", rate_},
            {"started", started},
            {"seconds", summary_.seconds},
            {"samples_per_channel", summary_.frames},
            {"lost_frames", summary_.lostFrames},
            {"overrun", summary_.overrun},
            {"unplugged", summary_.unplugged},
            {"error", summary_.error},
            {"complete", summary_.Complete()},
            {"source", "quelbrin scope"}};
        return side;
    }

    void WriteSideFile() {
        const nlohmann::json side = SideJson();
        const std::string path = summary_.path + ".json";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        const std::string text = side.dump(2) + "\n";
        const bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (f == nullptr || std::fclose(f) != 0 || !written) {
            summary_.notes.push_back("the side file " + path + " could not be written");
        }
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
            if (queue_.empty() && done_) {
                break;
            }
            Chunk chunk = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            std::string error;
            try {
                quelbrin_tool::FrameBlock block;
                block.module = id_;
                block.channels = 2;
                block.samples[0] = std::move(chunk.ch0);
                block.samples[1] = std::move(chunk.ch1);
                const std::size_t frames = block.Frames();
                if (writer_->Write(block, 0, frames, UINT64_MAX) != frames) {
                    error = "the capture file holds no more";
                }
                chunk.ch0 = std::move(block.samples[0]);
            } catch (const quelbrin_tool::ToolError& e) {
                error = e.what();
            }
            lock.lock();
            queuedBytes_ -= chunk.ch0.size() * 4;
            if (error.empty()) {
                summary_.frames += chunk.ch0.size();
            } else if (summary_.error.empty()) {
                summary_.error = error;
            }
            if (!summary_.error.empty()) {
                // Frames after a failed write are never written: they count as lost.
                for (const auto& c : queue_) {
                    summary_.lostFrames += c.ch0.size();
                }
                summary_.lostFrames += error.empty() ? 0 : chunk.ch0.size();
                queuedBytes_ = 0;
                queue_.clear();
            }
        }
        const std::string metadata = SideJson().dump();
        lock.unlock();
        std::string error;
        std::vector<std::string> notes;
        try {
            writer_->Finish(rate_, metadata);
            notes = writer_->Notes();
        } catch (const quelbrin_tool::ToolError& e) {
            error = e.what();
        }
        lock.lock();
        if (summary_.error.empty()) {
            summary_.error = error;
        }
        summary_.notes = notes;
        accepted_ = summary_.frames;
    }

    std::unique_ptr<quelbrin_tool::FormatWriter> writer_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Chunk> queue_;
    std::size_t queuedBytes_ = 0;
    uint64_t accepted_ = 0;
    uint64_t limit_ = UINT64_MAX;
    bool done_ = false;
    RecordingSummary summary_;
    const int id_;
    const double rate_;
    Clock::time_point start_;
    std::time_t started_;
    std::thread thread_;
};

ModuleFeed::ModuleFeed(int id, std::size_t historyFrames)
    : id_(id), id16_(static_cast<int16_t>(id)), historyFrames_(historyFrames),
      scratch_(READ_CHUNK) {
    ring_[0].assign(historyFrames, 0);
    ring_[1].assign(historyFrames, 0);
    status_copy_.id = id;
}

ModuleFeed::~ModuleFeed() { End(); }

void ModuleFeed::Begin(bool run) {
    if (run) {
        std::lock_guard<std::mutex> lock(control_);
        wantRunning_ = true;
        const Outcome o = StartLocked();
        if (!o.ok) {
            std::lock_guard<std::mutex> s(status_);
            status_copy_.lastError = o.error;
        }
    }
    thread_ = std::thread([this] { Drain(); });
}

void ModuleFeed::End() {
    StopRecording();
    if (thread_.joinable()) {
        quit_ = true;
        thread_.join();
        std::lock_guard<std::mutex> lock(control_);
        if (wantRunning_ && present_) {
            Quelbrin_Adc_Stop(id16_);
        }
        wantRunning_ = false;
    }
}

Outcome ModuleFeed::Call(const char* name, uint16_t rc) {
    if (rc == QUELBRIN_ERR_NONE) {
        return {};
    }
    if (rc == QUELBRIN_ERR_NO_DEVICE) {
        present_ = false;
    }
    return Outcome::Fail(DeviceErrorText(name, id_, rc));
}

Outcome ModuleFeed::StartLocked() {
    // The start discards what the library still holds, so the halves of a frame taken
    // before it would pair with samples of the new acquisition.
    pending_[0].clear();
    pending_[1].clear();
    // CountSel 0 with Count2 0: the module acquires until it is stopped.
    const Outcome o = Call("Quelbrin_Adc_Start", Quelbrin_Adc_Start(id16_, 0, 0, 0, 0, 0));
    std::lock_guard<std::mutex> s(status_);
    status_copy_.overrun = 0;
    status_copy_.running = o.ok;
    return o;
}

Outcome ModuleFeed::Start() {
    std::lock_guard<std::mutex> lock(control_);
    if (!present_) {
        return Outcome::Fail("module " + std::to_string(id_) + " is absent");
    }
    wantRunning_ = true;
    return StartLocked();
}

Outcome ModuleFeed::Stop() {
    std::lock_guard<std::mutex> lock(control_);
    if (!present_) {
        wantRunning_ = false;
        std::lock_guard<std::mutex> s(status_);
        status_copy_.running = false;
        return {};
    }
    const Outcome o = Call("Quelbrin_Adc_Stop", Quelbrin_Adc_Stop(id16_));
    if (o.ok) {
        wantRunning_ = false;
        int64_t got = 0;
        while (ReadRound(got) && got > 0) {
        }
        std::lock_guard<std::mutex> s(status_);
        status_copy_.running = false;
    }
    return o;
}

Outcome ModuleFeed::SetClock(const quelbrin_tool::ClockSetting& c) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o =
        Call("Quelbrin_Clock_Select", Quelbrin_Clock_Select(id16_, c.type, c.value, c.param));
    if (o.ok) {
        clock_ = c;
    }
    return o;
}

Outcome ModuleFeed::SetThreshold(const quelbrin_tool::ThresholdSetting& t) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_ThLevel_Set", Quelbrin_ThLevel_Set(id16_, t.level, t.band));
    if (o.ok) {
        threshold_ = t;
    }
    return o;
}

Outcome ModuleFeed::SetInputTypes(const quelbrin_tool::InputTypeSetting& t) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_InputType", Quelbrin_InputType(id16_, t.type1, t.type2));
    if (o.ok) {
        inputTypes_ = t;
    }
    return o;
}

Outcome ModuleFeed::ReadInputTypes(quelbrin_tool::InputTypeSetting& t) {
    std::lock_guard<std::mutex> lock(control_);
    return Call("Quelbrin_CheckInputType", Quelbrin_CheckInputType(id16_, &t.type1, &t.type2));
}

Outcome ModuleFeed::SendTrigger() {
    std::lock_guard<std::mutex> lock(control_);
    return Call("Quelbrin_Trigger", Quelbrin_Trigger(id16_));
}

Outcome ModuleFeed::WriteDigital(uint8_t value) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_Dio_Write", Quelbrin_Dio_Write(id16_, value));
    if (o.ok) {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.dioOut = value;
    }
    return o;
}

Outcome ModuleFeed::ReadDigital(uint8_t& value) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_Dio_Read", Quelbrin_Dio_Read(id16_, &value));
    if (o.ok) {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.dioIn = value;
    }
    return o;
}

Outcome ModuleFeed::StartRecording(const std::string& path, double rate) {
    std::lock_guard<std::mutex> lock(control_);
    if (recorder_) {
        return Outcome::Fail("module " + std::to_string(id_) + " is already recording");
    }
    if (!present_) {
        return Outcome::Fail("module " + std::to_string(id_) + " is absent");
    }
    try {
        auto out = std::make_unique<quelbrin_tool::OutputFile>(path);
        quelbrin_tool::StreamShape shape;
        shape.channels = 2;
        shape.rate = rate;
        recorder_ = std::make_unique<Recorder>(
            quelbrin_tool::MakeFormatWriter(quelbrin_tool::Format::Wav, std::move(out), shape),
            path, id_, rate);
    } catch (const quelbrin_tool::ToolError& e) {
        return Outcome::Fail(e.what());
    }
    return {};
}

std::optional<RecordingSummary> ModuleFeed::StopRecording() {
    std::unique_ptr<Recorder> recorder;
    {
        std::lock_guard<std::mutex> lock(control_);
        recorder = std::move(recorder_);
    }
    if (!recorder) {
        return std::nullopt;
    }
    RecordingSummary summary = recorder->Finish();
    std::lock_guard<std::mutex> s(status_);
    lastRecording_ = summary;
    return summary;
}

uint64_t ModuleFeed::Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                            std::vector<uint16_t>& ch1) const {
    std::lock_guard<std::mutex> lock(history_);
    const std::size_t n =
        static_cast<std::size_t>(std::min<uint64_t>({frames, written_, historyFrames_}));
    ch0.resize(n);
    ch1.resize(n);
    const std::size_t mask = historyFrames_ - 1;
    std::size_t from = static_cast<std::size_t>((written_ - n) & mask);
    std::size_t done = 0;
    while (done < n) {
        const std::size_t run = std::min(n - done, historyFrames_ - from);
        std::copy_n(ring_[0].data() + from, run, ch0.data() + done);
        std::copy_n(ring_[1].data() + from, run, ch1.data() + done);
        done += run;
        from = (from + run) & mask;
    }
    return written_;
}

FeedStatus ModuleFeed::Status() const {
    // Locks in the order the drain takes them: control_, then status_.
    std::lock_guard<std::mutex> lock(control_);
    std::lock_guard<std::mutex> s(status_);
    FeedStatus copy = status_copy_;
    copy.present = present_;
    copy.running = copy.running && present_;
    copy.recording = recorder_ ? std::optional<RecordingSummary>(recorder_->Snapshot())
                               : lastRecording_;
    return copy;
}

void ModuleFeed::Append(std::size_t frames) {
    {
        std::lock_guard<std::mutex> lock(history_);
        const std::size_t mask = historyFrames_ - 1;
        // Only the last historyFrames_ can be kept.
        const std::size_t skip = frames > historyFrames_ ? frames - historyFrames_ : 0;
        written_ += skip;
        for (std::size_t i = skip; i < frames; ++i) {
            const std::size_t at = static_cast<std::size_t>(written_ & mask);
            ring_[0][at] = pending_[0][i];
            ring_[1][at] = pending_[1][i];
            ++written_;
        }
    }
    if (recorder_) {
        recorder_->Push(pending_[0].data(), pending_[1].data(), frames);
    }
    for (auto& p : pending_) {
        p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(frames));
    }
    std::lock_guard<std::mutex> s(status_);
    status_copy_.frames += frames;
}

// Under control_.
bool ModuleFeed::ReadRound(int64_t& got) {
    got = 0;
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < READS_PER_ROUND; ++k) {
            int32_t length = READ_CHUNK;
            const uint16_t rc =
                Quelbrin_Data_Get(id16_, static_cast<uint8_t>(c), scratch_.data(), &length);
            if (rc == QUELBRIN_ERR_NO_DEVICE) {
                return false;
            }
            if (rc != QUELBRIN_ERR_NONE) {
                std::lock_guard<std::mutex> s(status_);
                status_copy_.lastError = DeviceErrorText("Quelbrin_Data_Get", id_, rc);
                return true;
            }
            auto& p = pending_[c];
            const std::size_t old = p.size();
            p.resize(old + static_cast<std::size_t>(length));
            std::transform(scratch_.begin(), scratch_.begin() + length,
                           p.begin() + static_cast<std::ptrdiff_t>(old),
                           [](int32_t v) { return static_cast<uint16_t>(v); });
            got += length;
            if (length < READ_CHUNK) {
                break;
            }
        }
    }
    const std::size_t whole = std::min(pending_[0].size(), pending_[1].size());
    if (whole > 0) {
        Append(whole);
    }
    return true;
}

// Under control_.
void ModuleFeed::Poll() {
    uint8_t state = 0;
    uint8_t overrun = 0;
    const uint16_t rc = Quelbrin_Status_Get(id16_, &state, &overrun);
    int32_t w0 = 0, w1 = 0, f0 = 0, f1 = 0;
    const uint16_t lrc = Quelbrin_Length(id16_, &w0, &w1, &f0, &f1);
    if (rc == QUELBRIN_ERR_NO_DEVICE || lrc == QUELBRIN_ERR_NO_DEVICE) {
        present_ = false;
        return;
    }
    std::lock_guard<std::mutex> s(status_);
    if (rc == QUELBRIN_ERR_NONE) {
        status_copy_.state = state;
        if (state == 2 && (overrun & 3) != 0) {
            status_copy_.overrun |= overrun & 3;
            if (recorder_) {
                recorder_->MarkOverrun();
            }
        }
    } else {
        status_copy_.lastError = DeviceErrorText("Quelbrin_Status_Get", id_, rc);
    }
    if (lrc == QUELBRIN_ERR_NONE) {
        status_copy_.waiting[0] = w0;
        status_copy_.waiting[1] = w1;
        status_copy_.fill[0] = f0;
        status_copy_.fill[1] = f1;
    }
}

// Under control_: the module has gone; what was pending can no longer be paired.
void ModuleFeed::Lost(const std::string& why) {
    present_ = false;
    pending_[0].clear();
    pending_[1].clear();
    // A capture ends where its module went: frames after a replug would follow a gap.
    std::optional<RecordingSummary> ended;
    if (recorder_) {
        recorder_->MarkUnplugged();
        ended = recorder_->Finish();
        recorder_.reset();
    }
    std::lock_guard<std::mutex> s(status_);
    if (ended) {
        lastRecording_ = ended;
    }
    status_copy_.lastError = why;
    status_copy_.running = false;
    status_copy_.state = 0;
}

// Under control_: the module is back with its power-on settings; it gets the page's
// settings again and, when it was acquiring, a fresh start.
void ModuleFeed::Reappear() {
    present_ = true;
    if (clock_) {
        Quelbrin_Clock_Select(id16_, clock_->type, clock_->value, clock_->param);
    }
    if (threshold_) {
        Quelbrin_ThLevel_Set(id16_, threshold_->level, threshold_->band);
    }
    if (inputTypes_) {
        Quelbrin_InputType(id16_, inputTypes_->type1, inputTypes_->type2);
    }
    {
        std::lock_guard<std::mutex> s(status_);
        if (status_copy_.dioOut) {
            Quelbrin_Dio_Write(id16_, *status_copy_.dioOut);
        }
        status_copy_.lastError.clear();
    }
    if (wantRunning_) {
        StartLocked();
    }
}

void ModuleFeed::Drain() {
    auto lastStatus = Clock::now() - STATUS_INTERVAL;
    auto lastDigital = Clock::now() - DIGITAL_INTERVAL;
    auto rateSince = Clock::now();
    uint64_t rateFrames = 0;
    while (!quit_) {
        int64_t got = 0;
        {
            std::lock_guard<std::mutex> lock(control_);
            if (!present_) {
                if (Quelbrin_Chk(id16_) == QUELBRIN_ERR_NONE) {
                    Reappear();
                }
            } else if (!ReadRound(got)) {
                Lost("module " + std::to_string(id_) + " was unplugged");
            } else {
                const auto now = Clock::now();
                if (now - lastStatus >= STATUS_INTERVAL) {
                    Poll();
                    lastStatus = now;
                }
                if (present_ && now - lastDigital >= DIGITAL_INTERVAL) {
                    uint8_t value = 0;
                    if (Quelbrin_Dio_Read(id16_, &value) == QUELBRIN_ERR_NONE) {
                        std::lock_guard<std::mutex> s(status_);
                        status_copy_.dioIn = value;
                    }
                    lastDigital = now;
                }
                if (!present_) {
                    Lost("module " + std::to_string(id_) + " was unplugged");
                }
            }
        }
        rateFrames += static_cast<uint64_t>(got / 2);
        const auto now = Clock::now();
        const double span = std::chrono::duration<double>(now - rateSince).count();
        if (span >= 1.0) {
            std::lock_guard<std::mutex> s(status_);
            status_copy_.measuredRate = rateFrames / span;
            rateFrames = 0;
            rateSince = now;
        }
        if (!present_) {
            std::this_thread::sleep_for(REPLUG_POLL);
        } else if (got < SMALL_ROUND) {
            std::this_thread::sleep_for(IDLE_PAUSE);
        }
    }
}

} // namespace quelbrin_scope
