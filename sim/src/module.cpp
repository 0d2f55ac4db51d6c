#include "module.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "module_internal.h"

namespace qsim {
namespace {

// The encoding only: what each command does is this model's own.
using namespace quelbrin::wire;

// A level trigger that waited longer than this many periods only looks at the most recent
// ones, so a module left waiting for hours costs no more than one that waited a second.
constexpr uint64_t kScanWindow = 1u << 21;
}  // namespace

Module::Module(int32_t handle, const QsimModuleConfig& config)
    : handle_(handle),
      config_(config),
      dioInput_(config.dioInput),
      baseRate_(config.sampleRate),
      rate_(config.sampleRate) {
    description_ = {config.vendorId, config.productId, 0xFF, 0x00, 0xFF, 0x00, 0x00};
    for (int c = 0; c < 2; ++c)
        channel_[c].source.Configure(config.signal[c], rate_);
    epoch_ = std::chrono::steady_clock::now();
}

void Module::Rebase() {
    epoch_ = std::chrono::steady_clock::now();
    accounted_ = 0;
}

void Module::CatchUp() {
    if (rate_ <= 0.0 || full_ != 0)
        return;
    if (acq_ == Acq::Idle) {
        Rebase();
        return;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
    uint64_t due = static_cast<uint64_t>(elapsed * rate_);
    if (due > accounted_) {
        uint64_t periods = due - accounted_;
        accounted_ = due;
        Process(periods);
    }
}

void Module::ApplyRate(double rate) {
    CatchUp();
    rate_ = rate;
    for (Channel& ch : channel_)
        ch.source.SetRate(rate);
    Rebase();
}

void Module::Process(uint64_t periods) {
    if (full_ != 0)
        return;  // the prepared counter stands in for production
    EndIfPlayedOut();
    while (periods > 0 && acq_ != Acq::Idle) {
        // A capture played once bounds the run; it also runs on while the module waits.
        uint64_t now = std::min(
            {periods, channel_[0].source.Remaining(), channel_[1].source.Remaining()});
        if (acq_ == Acq::Waiting) {
            if (option_ & 2) {
                periods -= ScanForLevel(now);
            } else {
                for (Channel& ch : channel_)
                    ch.source.Skip(now);
                periods -= now;
            }
        } else {
            periods -= Produce(now);
        }
        EndIfPlayedOut();
    }
}

// A capture played to its end ends the acquisition as a reached count does.
void Module::EndIfPlayedOut() {
    if (channel_[0].source.Remaining() == 0 || channel_[1].source.Remaining() == 0)
        acq_ = Acq::Idle;
}

// Channel 0 arms the trigger below level - band and fires at level or above. The sample
// that fires is the first one acquired. Returns the periods spent waiting.
uint64_t Module::ScanForLevel(uint64_t periods) {
    int32_t level = level_ >= 0 ? level_ : 32768;
    int32_t low = level - std::max(band_, 0);
    SignalSource& s0 = channel_[0].source;
    uint64_t skipped = 0;
    if (periods > kScanWindow) {
        skipped = periods - kScanWindow;
        s0.Skip(skipped);
    }
    uint64_t spent = skipped;
    for (; spent < periods; ++spent) {
        int32_t v = s0.Value(s0.Period());
        if (v < low) {
            armed_ = true;
        } else if (armed_ && v >= level) {
            acq_ = Acq::Acquiring;
            break;
        }
        s0.Step();
    }
    channel_[1].source.Skip(spent);
    return spent;
}

uint64_t Module::Produce(uint64_t periods) {
    uint64_t n = periods;
    if (limit_ != 0)
        n = std::min<uint64_t>(n, limit_ - channel_[0].produced);
    for (Channel& ch : channel_) {
        uint64_t room = ch.bytes ? kFifo - ch.count : 0;
        uint64_t keep = std::min<uint64_t>(n, room);
        uint32_t at = (ch.head + ch.count) % kFifo;
        uint64_t index = ch.produced;
        for (uint64_t left = keep; left > 0;) {  // at most two runs: up to the ring's end, then on
            uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, kFifo - at));
            ch.source.Fill(ch.bytes + 2 * size_t(at), run, index);
            index += run;
            left -= run;
            at = (at + run) % kFifo;
        }
        if (keep < n) {
            ch.overrun = true;
            ch.source.Skip(n - keep);
        }
        ch.count += static_cast<uint32_t>(keep);
        ch.produced += n;
    }
    if (limit_ != 0 && channel_[0].produced >= limit_)
        acq_ = Acq::Idle;
    return n == 0 ? periods : n;
}

uint8_t Module::StatusByte() const {
    if (forcedStatus_ >= 0)
        return uint8_t(forcedStatus_);
    uint8_t s = 0;
    if (acq_ == Acq::Waiting)
        s = STATUS_STARTED;
    else if (acq_ == Acq::Acquiring)
        s = STATUS_STARTED | STATUS_ACQUIRING;
    if (channel_[0].overrun)
        s |= STATUS_OVERRUN_CH0;
    if (channel_[1].overrun)
        s |= STATUS_OVERRUN_CH1;
    return s;
}

}  // namespace qsim
