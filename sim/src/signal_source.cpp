/*
 * Generates one channel's 16-bit samples and checks beforehand that a signal can be played. For a
 * file, SignalProblem loads the capture, ResolveFileRate may take the module's rate from it, and
 * Configure then looks it up again. Value reads the current period without moving, Step and Skip
 * move on, and Fill writes a run and then skips past it. Noise and files depend on period_, sine
 * and square on phase_, and the counter on the index the caller passes, so Value and Fill must
 * keep using the same formulas.
 */
#include "signal_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qsim {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

// Saturates instead of wrapping and rounds halves up: -3 gives 0, 99.5 gives 100 and 70000 gives
// 65535.
uint16_t Clamp(double value) {
    if (!(value > 0.0))  // also NaN
        return 0;
    if (value >= 65535.0)
        return 65535;
    return static_cast<uint16_t>(std::lround(value));
}

// splitmix64: a full-period mix, so neighbouring periods give unrelated values.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool Finite(double v) {
    return std::isfinite(v);
}

}  // namespace

std::string SignalProblem(const QsimSignal& s) {
    switch (s.source) {
        case QSIM_SOURCE_COUNTER:
        case QSIM_SOURCE_CONSTANT:
        case QSIM_SOURCE_NOISE:
            break;
        case QSIM_SOURCE_SINE:
        case QSIM_SOURCE_SQUARE:
            // The finite test is needed as well, because NaN is not below 0 and would pass the
            // second one.
            if (!Finite(s.frequency) || s.frequency < 0.0)
                return "frequency must be a finite number of at least 0";
            break;
        case QSIM_SOURCE_FILE: {
            // The field is a fixed array that may lack a terminator, so this bounded search has to
            // come before LoadCapture reads it as text.
            const char* end =
                static_cast<const char*>(std::memchr(s.path, '\0', sizeof s.path));
            if (!end)
                return "the path of a file source is not terminated within its 260 bytes";
            if (s.loop != 0 && s.loop != 1)
                return "loop must be 0 (play once) or 1 (loop)";
            std::string error;
            std::shared_ptr<const Capture> capture = LoadCapture(s.path, error);
            if (!capture)
                return error;
            if (s.channel < 0 || s.channel >= capture->channels)
                return "'" + capture->path + "' has no channel " + std::to_string(s.channel) +
                       (capture->channels == 1 ? " (it holds channel 0 only)"
                                               : " (it holds channels 0 and 1)");
            // Returns early because a file source never uses amplitude or offset.
            return {};
        }
        default:
            return "unknown source " + std::to_string(s.source);
    }
    if (!Finite(s.amplitude) || !Finite(s.offset))
        return "amplitude and offset must be finite";
    return {};
}

std::string SignalPath(const QsimSignal& s) {
    const char* end = static_cast<const char*>(std::memchr(s.path, '\0', sizeof s.path));
    return end ? std::string(s.path, end) : std::string();
}

// Does nothing unless the rate is the QSIM_RATE_OF_FILE marker, and leaves the configuration
// unchanged on an error. A module has one rate for both channels, so captures at 1000 and 2000 are
// refused; channels with other sources are not considered.
std::string ResolveFileRate(QsimModuleConfig& c) {
    if (c.sampleRate != QSIM_RATE_OF_FILE)
        return {};
    std::shared_ptr<const Capture> first;
    for (const QsimSignal& s : c.signal) {
        if (s.source != QSIM_SOURCE_FILE)
            continue;
        std::shared_ptr<const Capture> capture = LoadedCapture(SignalPath(s));
        if (!capture)
            return "the capture '" + SignalPath(s) + "' has not been read";
        if (first && capture->rate != first->rate)
            return "'" + first->path + "' and '" + capture->path +
                   "' record different rates: give the module a rate of its own";
        first = capture;
    }
    if (!first)
        return "the rate of the file is asked for but no channel plays a file";
    c.sampleRate = first->rate;
    return {};
}

void SignalSource::Configure(const QsimSignal& signal, double sampleRate) {
    signal_ = signal;
    capture_.reset();
    fileChannel_ = 0;
    if (signal.source == QSIM_SOURCE_FILE) {
        // Checked by SignalProblem just before; a capture that has vanished since plays as
        // one that has ended.
        capture_ = LoadedCapture(SignalPath(signal));
        if (capture_ && signal.channel >= 0 && signal.channel < capture_->channels)
            fileChannel_ = signal.channel;
        else
            capture_.reset();
    }
    // The new capture starts in the current period: configured at period 5000, it plays frame 3 at
    // period 5003. The phase is kept, so a changed sine goes on from where it was.
    fileStart_ = period_;
    // Has to follow the assignment of signal_, whose frequency it reads.
    SetRate(sampleRate);
}

// Needs a loaded, non-empty capture. After 250 periods of a 100-frame capture, a loop is at frame
// 50 and a single play stays at 99.
uint64_t SignalSource::FileFrame() const {
    uint64_t played = period_ - fileStart_;
    if (signal_.loop)
        return played % capture_->frames;
    return std::min(played, capture_->frames - 1);  // past the end: the last sample holds
}

uint64_t SignalSource::Remaining() const {
    // A looping file whose capture is gone is not endless; it falls to the next test and reports
    // 0.
    if (signal_.source != QSIM_SOURCE_FILE || (capture_ && signal_.loop))
        return kEndless;
    if (!capture_)
        return 0;
    uint64_t played = period_ - fileStart_;
    // The comparison comes first so that the unsigned subtraction cannot wrap: 30 played of 100
    // leaves 70, 130 played leaves 0.
    return played >= capture_->frames ? 0 : capture_->frames - played;
}

void SignalSource::SetRate(double sampleRate) {
    // Under the manual clock a period stands for one period of the default rate.
    double rate = sampleRate > 0.0 ? sampleRate : QSIM_DEFAULT_RATE;
    step_ = signal_.frequency / rate;
    // Whole cycles do not change the phase, so only the fraction is kept: 1500 Hz at rate 1000
    // gives 1.5, stored as 0.5. Step and the square loop rely on a step below 1.
    step_ -= std::floor(step_);
}

void SignalSource::Restart() {
    phase_ = 0.0;
    period_ = 0;
    // Reset together with period_; a start left above it would make the unsigned difference in
    // FileFrame wrap.
    fileStart_ = 0;
}

uint16_t SignalSource::Value(uint64_t counterIndex) const {
    switch (signal_.source) {
        case QSIM_SOURCE_COUNTER:
            return static_cast<uint16_t>(counterIndex & 0xFFFFu);
        case QSIM_SOURCE_SINE:
            return Clamp(signal_.offset + signal_.amplitude * std::sin(kTwoPi * phase_));
        case QSIM_SOURCE_SQUARE:
            return Clamp(phase_ < 0.5 ? signal_.offset + signal_.amplitude
                                      : signal_.offset - signal_.amplitude);
        case QSIM_SOURCE_NOISE: {
            // The value depends only on seed and period, so skipping ahead and stepping there give
            // the same noise.
            uint64_t r = Mix(Mix(signal_.seed) + period_);
            // Shifting by 11 leaves 53 bits, as many as a double holds exactly, and the factor is
            // 2^-53. Below, 2u - 1 spreads the result over [-1, 1).
            double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
            return Clamp(signal_.offset + signal_.amplitude * (2.0 * u - 1.0));
        }
        case QSIM_SOURCE_FILE:
            return capture_ ? capture_->Sample(fileChannel_, FileFrame()) : 0;
        default:
            return Clamp(signal_.offset);
    }
}

namespace {

inline void Put(uint8_t* out, uint32_t i, uint16_t v) {
    out[2 * i] = uint8_t(v >> 8);
    out[2 * i + 1] = uint8_t(v);
}

}  // namespace

void SignalSource::Fill(uint8_t* out, uint32_t n, uint64_t counterIndex) {
    switch (signal_.source) {
        case QSIM_SOURCE_COUNTER:
            for (uint32_t i = 0; i < n; ++i)
                Put(out, i, uint16_t(counterIndex + i));
            break;
        case QSIM_SOURCE_SINE: {
            // Rotates a unit vector instead of calling sin per sample, and realigns it with
            // the exact phase every block so that rounding cannot drift.
            const uint32_t kBlock = 1024;
            const double cd = std::cos(kTwoPi * step_), sd = std::sin(kTwoPi * step_);
            for (uint32_t start = 0; start < n; start += kBlock) {
                // Each block starts from phase_ plus the whole distance, not from the last rotated
                // vector.
                double ph = std::fmod(phase_ + step_ * double(start), 1.0);
                double sn = std::sin(kTwoPi * ph), cs = std::cos(kTwoPi * ph);
                uint32_t end = std::min(n, start + kBlock);
                for (uint32_t i = start; i < end; ++i) {
                    Put(out, i, Clamp(signal_.offset + signal_.amplitude * sn));
                    // Held aside because the cosine line still needs the old sine. The pair
                    // applies the angle-sum formulas for one step.
                    double next = sn * cd + cs * sd;
                    cs = cs * cd - sn * sd;
                    sn = next;
                }
            }
            break;
        }
        case QSIM_SOURCE_SQUARE: {
            const uint16_t high = Clamp(signal_.offset + signal_.amplitude);
            const uint16_t low = Clamp(signal_.offset - signal_.amplitude);
            // A copy, since phase_ itself moves once, in the Skip after the switch.
            double ph = phase_;
            for (uint32_t i = 0; i < n; ++i) {
                Put(out, i, ph < 0.5 ? high : low);
                ph += step_;
                if (ph >= 1.0)
                    ph -= 1.0;
            }
            break;
        }
        case QSIM_SOURCE_NOISE: {
            const uint64_t base = Mix(signal_.seed);
            for (uint32_t i = 0; i < n; ++i) {
                // The same sum Value forms for period_ + i, so bulk and single reads agree.
                uint64_t r = Mix(base + period_ + i);
                double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);
                Put(out, i, Clamp(signal_.offset + signal_.amplitude * (2.0 * u - 1.0)));
            }
            break;
        }
        case QSIM_SOURCE_FILE: {
            if (!capture_) {
                // Matches the 0 that Value gives when there is no capture.
                std::memset(out, 0, 2 * size_t(n));
                break;
            }
            // The capture holds its samples as the module sends them: whole runs copy.
            const uint8_t* bytes = capture_->bytes[fileChannel_].data();
            const uint64_t frames = capture_->frames;
            uint64_t at = FileFrame();
            for (uint32_t done = 0; done < n;) {
                uint64_t left = frames - at;
                // Without a loop, frame 98 of 100 with n = 5 copies frames 98 and 99, sets at to
                // 99 and lands here, where frame 99 fills the other 3 places. With a loop, at
                // becomes 0 and frames 0 to 2 follow.
                if (!signal_.loop && left <= 1) {
                    for (; done < n; ++done)  // played out: the last sample holds
                        std::memcpy(out + 2 * size_t(done), bytes + 2 * at, 2);
                    break;
                }
                uint32_t run = uint32_t(std::min<uint64_t>(n - done, left));
                std::memcpy(out + 2 * size_t(done), bytes + 2 * at, 2 * size_t(run));
                done += run;
                at = at + run == frames ? (signal_.loop ? 0 : frames - 1) : at + run;
            }
            break;
        }
        default: {
            const uint16_t v = Clamp(signal_.offset);
            for (uint32_t i = 0; i < n; ++i)
                Put(out, i, v);
            break;
        }
    }
    // Comes last because the cases above read period_ and phase_ as the position of the first
    // sample.
    Skip(n);
}

void SignalSource::Step() {
    ++period_;
    phase_ += step_;
    // One subtraction is enough, as phase_ and step_ are both below 1.
    if (phase_ >= 1.0)
        phase_ -= 1.0;
}

void SignalSource::Skip(uint64_t periods) {
    period_ += periods;
    // Many periods can span several cycles, hence fmod: 10 periods of 0.25 from phase 0 make 2.5,
    // which leaves 0.5.
    phase_ = std::fmod(phase_ + step_ * static_cast<double>(periods), 1.0);
}

}  // namespace qsim
