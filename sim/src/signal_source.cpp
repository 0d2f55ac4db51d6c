#include "signal_source.h"

#include <algorithm>
#include <cmath>

namespace qsim {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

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
            if (!Finite(s.frequency) || s.frequency < 0.0)
                return "frequency must be a finite number of at least 0";
            break;
        case QSIM_SOURCE_FILE:
            return "file source not supported yet";
        default:
            return "unknown source " + std::to_string(s.source);
    }
    if (!Finite(s.amplitude) || !Finite(s.offset))
        return "amplitude and offset must be finite";
    return {};
}

void SignalSource::Configure(const QsimSignal& signal, double sampleRate) {
    signal_ = signal;
    SetRate(sampleRate);
}

void SignalSource::SetRate(double sampleRate) {
    // Under the manual clock a period stands for one period of the default rate.
    double rate = sampleRate > 0.0 ? sampleRate : QSIM_DEFAULT_RATE;
    step_ = signal_.frequency / rate;
    step_ -= std::floor(step_);
}

void SignalSource::Restart() {
    phase_ = 0.0;
    period_ = 0;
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
            uint64_t r = Mix(Mix(signal_.seed) + period_);
            double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
            return Clamp(signal_.offset + signal_.amplitude * (2.0 * u - 1.0));
        }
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
                double ph = std::fmod(phase_ + step_ * double(start), 1.0);
                double sn = std::sin(kTwoPi * ph), cs = std::cos(kTwoPi * ph);
                uint32_t end = std::min(n, start + kBlock);
                for (uint32_t i = start; i < end; ++i) {
                    Put(out, i, Clamp(signal_.offset + signal_.amplitude * sn));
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
                uint64_t r = Mix(base + period_ + i);
                double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);
                Put(out, i, Clamp(signal_.offset + signal_.amplitude * (2.0 * u - 1.0)));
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
    Skip(n);
}

void SignalSource::Step() {
    ++period_;
    phase_ += step_;
    if (phase_ >= 1.0)
        phase_ -= 1.0;
}

void SignalSource::Skip(uint64_t periods) {
    period_ += periods;
    phase_ = std::fmod(phase_ + step_ * static_cast<double>(periods), 1.0);
}

}  // namespace qsim
