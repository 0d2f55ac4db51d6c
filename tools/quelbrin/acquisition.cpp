/*
 * Runs one acquisition on the calling thread: start, a polling loop, stop, then a drain of what is
 * left. Samples leave the library's rings as 32-bit values in a scratch buffer, are narrowed to 16
 * bits in a pending queue per channel, and go to the writer only as whole frames. Errors after the
 * start are recorded instead of thrown; the first one is kept, and separate read and write flags
 * decide which later steps still run. The drain must follow the stop command, and the writer is
 * finished last.
 */
#include "acquisition.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "errors.h"
#include "interrupt.h"
#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t READ_CHUNK = 65536;        // samples per Quelbrin_Data_Get
constexpr int READS_PER_ROUND = 8;           // per channel, so that a round stays short
constexpr int32_t SMALL_ROUND = 4096;        // below this per channel, pause before the next
constexpr auto IDLE_PAUSE = std::chrono::milliseconds(10);
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(50);
// A reader of the output (a plot, a pipe) sees the samples this soon.
constexpr auto FLUSH_INTERVAL = std::chrono::milliseconds(250);
// A module seen idle this long with nothing arriving has ended its acquisition; the
// worker fetches what the module still holds within a few of its 1 ms cycles.
constexpr auto ENDED_AFTER = std::chrono::milliseconds(150);
constexpr double RATE_SETTLES_AFTER = 0.5; // seconds before the measured rate is shown

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Holds the state of a single run. Nothing is reset between runs, so an object serves for one call
// of Run, and the plan, writer and progress line are held by reference and must outlive it.
class Runner {
public:
    Runner(const AcquisitionPlan& plan, SampleWriter& writer, ProgressLine& progress)
        : plan_(plan), writer_(writer), progress_(progress), id_(static_cast<int16_t>(plan.id)),
          scratch_(READ_CHUNK) {
        // The lower of the asked count and the writer's limit, with UINT64_MAX standing for no
        // asked count. Asking for 1000 frames from a writer that holds 600 gives 600.
        limit_ = std::min<uint64_t>(plan.frames.value_or(UINT64_MAX), writer.MaxFrames());
        result_.id = plan.id;
        result_.channels = plan.channels;
        result_.moduleCount = plan.moduleCount;
    }

    AcquisitionResult Run() {
        const uint8_t channelMode = plan_.channels == 1 ? 1 : 0;
        // A failed start leaves as a ToolError from here, before the loop, the stop command or the
        // writer's Finish is reached.
        Check("Quelbrin_Adc_Start", plan_.id,
              Quelbrin_Adc_Start(id_, plan_.count1, plan_.count2, plan_.option, plan_.countSel,
                                 channelMode));
        start_ = Clock::now();
        // Silence is measured from the start, so a module that has not delivered yet still gets
        // the full ENDED_AFTER.
        lastArrival_ = start_;
        // A failed trigger does not return: it makes Loop end at once, and the started module is
        // still stopped below.
        if (plan_.trigger) {
            const uint16_t rc = Quelbrin_Trigger(id_);
            if (rc != QUELBRIN_ERR_NONE) {
                Fail(EXIT_DEVICE, DeviceErrorText("Quelbrin_Trigger", plan_.id, rc));
            }
        }
        Loop();
        if (!failed_) {
            PollStatus(); // the last look at the overrun flags while the module still acquires
        }
        // Taken before the stop command, so the reported seconds and the rate derived from them
        // leave out the stop and the drain.
        const auto stopTime = Clock::now();
        const uint16_t stopped = Quelbrin_Adc_Stop(id_);
        if (stopped != QUELBRIN_ERR_NONE && !failed_) {
            Fail(EXIT_DEVICE, DeviceErrorText("Quelbrin_Adc_Stop", plan_.id, stopped));
        }
        // After a read failure Loop has already written the whole frames it had; after a write
        // failure more samples would only pile up in memory.
        if (!readFailed_ && !writeFailed_) {
            // After a successful stop the worker has ended and the rings hold all there is;
            // after a failed one they go on filling, so only what waits now is taken.
            while (ReadRound() > 0 && stopped == QUELBRIN_ERR_NONE) {
                WriteFrames();
            }
            // Needed after a failed stop: the condition above has then taken one round, but the
            // loop body that would write it was skipped.
            WriteFrames();
        }
        // Whatever is still pending is split in two. If writing failed with 12 and 10 samples
        // queued, 10 frames are unwritten and channel 0 has 2 trimmed; if writing succeeded, no
        // whole frame is left.
        const std::size_t whole = WholeFrames();
        for (int c = 0; c < plan_.channels; ++c) {
            result_.trimmed[c] = pending_[c].size() - whole;
        }
        result_.unwritten = whole;
        if (!writeFailed_) {
            try {
                writer_.Finish();
            } catch (const ToolError& e) {
                writeFailed_ = true;
                Fail(e.Code(), e.what());
            }
        }
        result_.notes = writer_.Notes();
        result_.seconds = SecondsBetween(start_, stopTime);
        result_.overrun = overrun_;
        progress_.Clear();
        return result_;
    }

private:
    // Each pass tests the reasons to stop before it reads, and the first that holds is reported,
    // so an interrupt wins over an elapsed duration and that over a reached limit.
    void Loop() {
        while (!failed_) {
            const auto now = Clock::now();
            const double elapsed = SecondsBetween(start_, now);
            if (Interrupted()) {
                result_.stop = StopReason::Interrupted;
                return;
            }
            if (plan_.duration && elapsed >= *plan_.duration) {
                result_.stop = StopReason::Duration;
                return;
            }
            // Compares frames written, not samples received, since one channel may be ahead. When
            // the limit came from the writer, say 600 of 1000 asked, the second test fails and the
            // reason is FileFull.
            if (result_.frames >= limit_) {
                result_.stop = plan_.frames && result_.frames >= *plan_.frames
                                   ? StopReason::Frames
                                   : StopReason::FileFull;
                return;
            }
            if (plan_.throttleMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(plan_.throttleMs));
            }
            if (now - lastStatus_ >= STATUS_INTERVAL) {
                PollStatus();
            }
            // Runs even if the status poll just failed, so samples already waiting are still taken
            // and written before the return below.
            const int64_t got = ReadRound();
            WriteFrames();
            if (failed_) {
                return;
            }
            const auto after = Clock::now();
            if (got > 0) {
                lastArrival_ = after;
            }
            // Both clocks must run out. If idle was first seen at 1000 ms and the last samples
            // came at 1040 ms, the loop goes on until at least 1190 ms.
            if (idleSince_ && after - *idleSince_ >= ENDED_AFTER &&
                after - lastArrival_ >= ENDED_AFTER) {
                result_.stop = StopReason::ModuleEnded;
                return;
            }
            if (after - lastFlush_ >= FLUSH_INTERVAL) {
                Flush();
                lastFlush_ = after;
            }
            if (progress_.Due()) {
                ShowProgress(after);
            }
            // With two channels a round under 8192 samples in total counts as small. A larger one
            // suggests a backlog, so the next read follows without a pause.
            if (got < SMALL_ROUND * plan_.channels) {
                auto pause = std::chrono::duration_cast<Clock::duration>(IDLE_PAUSE);
                // Keeps the pause from overrunning the asked time: with a duration of 2 s and
                // 1.996 s elapsed, it is 4 ms instead of 10.
                if (plan_.duration) {
                    const auto left = std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(*plan_.duration - elapsed));
                    pause = std::max(Clock::duration::zero(), std::min(pause, left));
                }
                std::this_thread::sleep_for(pause);
            }
        }
    }

    // Records the module's state, collects overrun flags and notes when idleness began. A failed
    // query ends the acquisition through Fail and leaves the earlier values in place.
    void PollStatus() {
        uint8_t state = 0;
        uint8_t overrun = 0;
        const uint16_t rc = Quelbrin_Status_Get(id_, &state, &overrun);
        lastStatus_ = Clock::now();
        if (rc != QUELBRIN_ERR_NONE) {
            Fail(EXIT_DEVICE, DeviceErrorText("Quelbrin_Status_Get", plan_.id, rc));
            return;
        }
        state_ = state;
        // Flags are taken only in state 2 and are never cleared, so one overrun marks the whole
        // run. The mask keeps one bit for each of the two channels.
        if (state == 2) {
            overrun_ |= overrun & 3;
        }
        if (state != 0) {
            // Only the first idle poll sets the time. Moving it with each poll, about every 50 ms,
            // would keep the 150 ms wait from ever running out.
            idleSince_.reset();
        } else if (!idleSince_) {
            idleSince_ = lastStatus_;
        }
    }

    // Takes what waits in the library's rings, up to what is still wanted; returns how many
    // samples it took over all channels.
    int64_t ReadRound() {
        int64_t total = 0;
        for (int c = 0; c < plan_.channels && !readFailed_; ++c) {
            for (int k = 0; k < READS_PER_ROUND; ++k) {
                // Counted per channel, and the min keeps the unsigned subtraction from wrapping.
                // With a limit of 100000 and 65536 received, the next read asks for 34464, so no
                // channel takes more than the limit.
                const uint64_t wanted = limit_ - std::min(limit_, received_[c]);
                const auto room =
                    static_cast<int32_t>(std::min<uint64_t>(READ_CHUNK, wanted));
                if (room == 0) {
                    break;
                }
                // Goes in as the number asked for and comes back as the number delivered.
                int32_t length = room;
                const uint16_t rc =
                    Quelbrin_Data_Get(id_, static_cast<uint8_t>(c), scratch_.data(), &length);
                if (rc != QUELBRIN_ERR_NONE) {
                    // Also ends the outer loop, so the other channel is not read any more; samples
                    // queued before the failure stay in pending_.
                    readFailed_ = true;
                    Fail(EXIT_DEVICE, DeviceErrorText("Quelbrin_Data_Get", plan_.id, rc));
                    break;
                }
                auto& pending = pending_[c];
                const std::size_t old = pending.size();
                pending.resize(old + static_cast<std::size_t>(length));
                // Samples are 0 to 65535 by the library's contract.
                std::transform(scratch_.begin(), scratch_.begin() + length,
                               pending.begin() + static_cast<std::ptrdiff_t>(old),
                               [](int32_t v) { return static_cast<uint16_t>(v); });
                received_[c] += static_cast<uint64_t>(length);
                total += length;
                // A short read means the ring had no more to give, so the remaining reads of this
                // channel are skipped.
                if (length < room) {
                    break;
                }
            }
        }
        return total;
    }

    // A failed flush counts as a write failure: later writes and the writer's Finish are skipped.
    void Flush() {
        try {
            writer_.Flush();
        } catch (const ToolError& e) {
            writeFailed_ = true;
            Fail(e.Code(), e.what());
        }
    }

    // With one channel the second queue stays empty, so taking the minimum there would give 0 for
    // good.
    std::size_t WholeFrames() const {
        return plan_.channels == 2 ? std::min(pending_[0].size(), pending_[1].size())
                                   : pending_[0].size();
    }

    // Hands every whole frame taken so far to the writer.
    void WriteFrames() {
        if (writeFailed_) {
            return;
        }
        const std::size_t frames = WholeFrames();
        if (frames == 0) {
            return;
        }
        try {
            writer_.Write(pending_[0].data(), plan_.channels == 2 ? pending_[1].data() : nullptr,
                          frames);
        } catch (const ToolError& e) {
            // Nothing has been erased at this point, so the frames of the failed write stay queued
            // and Run counts them as unwritten.
            writeFailed_ = true;
            Fail(e.Code(), e.what());
            return;
        }
        for (int c = 0; c < plan_.channels; ++c) {
            // Statistics cover only frames the writer accepted, and must be added before the erase
            // moves the leftover samples to the front.
            result_.statistics[c].Add(pending_[c].data(), frames);
            pending_[c].erase(pending_[c].begin(),
                              pending_[c].begin() + static_cast<std::ptrdiff_t>(frames));
        }
        result_.frames += frames;
    }

    void ShowProgress(Clock::time_point now) {
        ProgressInfo info;
        info.channels = plan_.channels;
        info.received[0] = received_[0];
        info.received[1] = received_[1];
        info.elapsed = SecondsBetween(start_, now);
        // The rate is per channel and taken from channel 0 alone.
        info.rate = info.elapsed > 0 ? received_[0] / info.elapsed : 0.0;
        int32_t waiting0 = 0, waiting1 = 0, fill0 = 0, fill1 = 0;
        // A failure here is not recorded as one: the display just goes without the waiting and
        // fill figures.
        if (Quelbrin_Length(id_, &waiting0, &waiting1, &fill0, &fill1) == QUELBRIN_ERR_NONE) {
            info.waiting[0] = waiting0;
            info.waiting[1] = waiting1;
            info.fill[0] = fill0;
            info.fill[1] = fill1;
        }
        info.state = state_;
        info.overrun = overrun_;
        if (plan_.duration) {
            info.remaining = std::max(0.0, *plan_.duration - info.elapsed);
        } else if (plan_.frames) {
            // Very early rates swing widely, so the plan's nominal rate is used for the first half
            // second. With 10000 frames asked, 4000 written and 2000 per second, 3 seconds remain.
            const double rate = info.elapsed >= RATE_SETTLES_AFTER && info.rate > 0
                                    ? info.rate
                                    : plan_.nominalRate;
            if (rate > 0) {
                info.remaining =
                    (*plan_.frames - std::min(*plan_.frames, result_.frames)) / rate;
            }
        }
        progress_.Show(info);
    }

    // Keeps the first failure and drops later ones, which are often its consequences. It also
    // replaces a stop reason set earlier, so a run that reached its duration but could not be
    // stopped reports Failed.
    void Fail(ExitCode code, const std::string& message) {
        if (!failed_) {
            failed_ = true;
            result_.stop = StopReason::Failed;
            result_.errorCode = code;
            result_.error = message;
        }
    }

    const AcquisitionPlan& plan_;
    SampleWriter& writer_;
    ProgressLine& progress_;
    const int16_t id_;
    uint64_t limit_ = UINT64_MAX;
    std::vector<int32_t> scratch_;
    // Samples taken but not yet written, one queue per channel; their lengths differ while one
    // channel is ahead.
    std::vector<uint16_t> pending_[2];
    uint64_t received_[2] = {0, 0};
    uint8_t state_ = 0;
    uint8_t overrun_ = 0;
    Clock::time_point start_{};
    Clock::time_point lastStatus_{};
    Clock::time_point lastArrival_{};
    Clock::time_point lastFlush_{};
    // Empty unless the latest successful status poll found the module idle.
    std::optional<Clock::time_point> idleSince_;
    bool failed_ = false;
    bool readFailed_ = false;
    bool writeFailed_ = false;
    AcquisitionResult result_;
};

} // namespace

const char* StopReasonText(StopReason reason) {
    switch (reason) {
    case StopReason::Frames: return "the asked number of samples arrived";
    case StopReason::Duration: return "the asked time passed";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::ModuleEnded: return "the module ended its acquisition";
    case StopReason::FileFull: return "the output format holds no more";
    case StopReason::Failed: return "a failure";
    }
    // Reached only by a value outside the enumeration, as the switch covers each enumerator.
    return "?";
}

// Short fixed keys beside the sentences of StopReasonText; a new reason needs an entry in both.
const char* StopReasonKey(StopReason reason) {
    switch (reason) {
    case StopReason::Frames: return "samples";
    case StopReason::Duration: return "duration";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::ModuleEnded: return "module";
    case StopReason::FileFull: return "file_full";
    case StopReason::Failed: return "failed";
    }
    return "?";
}

AcquisitionResult RunAcquisition(const AcquisitionPlan& plan, SampleWriter& writer,
                                 ProgressLine& progress) {
    return Runner(plan, writer, progress).Run();
}

} // namespace quelbrin_tool
