/*
 * Keeps the newest frames in one fixed ring per channel and measures how fast they arrive. Append
 * places frames by the running total written_, and Latest counts back from that total, so no
 * separate head is stored. One mutex covers ring, total and rate, so a reader never sees half a
 * block.
 */
#include "history_sink.h"

#include <algorithm>

namespace quelbrin_tool {

FrameHistory::FrameHistory(std::size_t frames) : size_(frames) {
    ring_[0].assign(frames, 0);
    ring_[1].assign(frames, 0);
}

void FrameHistory::Append(const FrameBlock& block) {
    const std::size_t frames = block.Frames();
    const auto& ch0 = block.samples[0];
    // A one-channel block fills both rings with the same samples.
    const auto& ch1 = block.channels == 2 ? block.samples[1] : block.samples[0];
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t mask = size_ - 1;
    // Only the last size_ can be kept.
    const std::size_t skip = frames > size_ ? frames - size_ : 0;
    // Skipped frames still count, so a frame's slot follows from its number alone.
    written_ += skip;
    for (std::size_t i = skip; i < frames; ++i) {
        const std::size_t at = static_cast<std::size_t>(written_ & mask);
        ring_[0][at] = ch0[i];
        ring_[1][at] = ch1[i];
        ++written_;
    }
    const auto now = SteadyClock::now();
    if (rateSince_ == SteadyClock::time_point{}) {
        rateSince_ = now;
    }
    rateFrames_ += frames;
    const double span = std::chrono::duration<double>(now - rateSince_).count();
    if (span >= 1.0) {
        rate_ = static_cast<double>(rateFrames_) / span;
        rateFrames_ = 0;
        rateSince_ = now;
    }
}

uint64_t FrameHistory::Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                              std::vector<uint16_t>& ch1) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>({frames, written_, size_}));
    ch0.resize(n);
    ch1.resize(n);
    const std::size_t mask = size_ - 1;
    std::size_t from = static_cast<std::size_t>((written_ - n) & mask);
    std::size_t done = 0;
    while (done < n) {
        // At most two runs: with size_ 8, written_ 10 and n 4, slots 6 and 7, then 0 and 1.
        const std::size_t run = std::min(n - done, size_ - from);
        std::copy_n(ring_[0].data() + from, run, ch0.data() + done);
        std::copy_n(ring_[1].data() + from, run, ch1.data() + done);
        done += run;
        from = (from + run) & mask;
    }
    return written_;
}

uint64_t FrameHistory::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

double FrameHistory::Rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing for a while: the module is not acquiring.
    const double quiet = std::chrono::duration<double>(SteadyClock::now() - rateSince_).count();
    // rateSince_ marks the start of the current span, not the last arrival; Append renews it once
    // a second has passed.
    return quiet > 2.0 ? 0.0 : rate_;
}

} // namespace quelbrin_tool
