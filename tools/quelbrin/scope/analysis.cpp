/*
 * Turns 16-bit samples into what a display draws: envelopes, trigger positions, figures and
 * spectra. A spectrum takes the newest power-of-two stretch, removes its mean, weights it,
 * transforms it and scales the bins to power; Finish then derives the dB values and the dominant
 * frequency from that power. SpectrumPair does the same for two channels with one transform, and
 * SpectrumAverage averages power and runs Finish again. Only those two classes keep state between
 * calls; the free functions depend on their arguments alone.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace quelbrin_scope {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double FULL_SCALE = 32768.0;

// In place, radix 2; the size is a power of two.
void Fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    // Puts the elements in bit-reversed order, which the in-place stages below need. j counts with
    // its carry running from the top bit down: for n = 8 it goes 0, 4, 2, 6, 1, 5, 3, 7. Swapping
    // only when i < j moves each pair once; without the test a second swap would undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(a[i], a[j]);
        }
    }
    // Each stage joins pairs of transforms of len / 2 into one of len, with w stepping through the
    // roots of unity.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * PI / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

} // namespace

Envelope ComputeEnvelope(const uint16_t* samples, std::size_t n, std::size_t columns) {
    Envelope e;
    // Keeps at least one sample in each column, so the starting low and high never reach the
    // result. With n = 0 there are no columns and the division below is not run.
    columns = std::min(columns, n);
    e.min.resize(columns);
    e.max.resize(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        // The integer bounds share out the remainder: 10 samples in 4 columns give [0, 2), [2, 5),
        // [5, 7) and [7, 10).
        const std::size_t begin = c * n / columns;
        const std::size_t end = (c + 1) * n / columns;
        uint16_t low = UINT16_MAX;
        uint16_t high = 0;
        for (std::size_t i = begin; i < end; ++i) {
            low = std::min(low, samples[i]);
            high = std::max(high, samples[i]);
        }
        e.min[c] = low;
        e.max[c] = high;
    }
    return e;
}

std::optional<std::size_t> FindLastEdge(const uint16_t* samples, std::size_t from,
                                        std::size_t to, uint16_t level, Edge edge) {
    // i stays one past the sample tested, so the unsigned count cannot wrap below zero, and the
    // floor of 1 guarantees that samples[k - 1] exists.
    for (std::size_t i = to; i > std::max<std::size_t>(from, 1); --i) {
        const std::size_t k = i - 1;
        if (quelbrin_tool::Crosses(samples[k - 1], samples[k], level, edge)) {
            return k;
        }
    }
    return std::nullopt;
}

// Needs pre <= window <= n, or the unsigned subtractions wrap. For n = 1000, window = 100 and pre
// = 25 the range is [25, 926): the last point, 925, has its window end exactly at 1000. With pre =
// 100 it is [100, 1000).
TriggerRange TriggerPoints(std::size_t n, std::size_t window, std::size_t pre) {
    const std::size_t post = window - pre;
    // With nothing after the point, the point is the sample just past the window.
    return {pre, n - std::max<std::size_t>(post, 1) + 1};
}

std::optional<std::size_t> FindLastEdgeHeldOff(const uint16_t* samples, std::size_t from,
                                               std::size_t to, uint16_t level, Edge edge,
                                               std::size_t holdoff, std::size_t earliest) {
    if (holdoff == 0) {
        return FindLastEdge(samples, std::max(from, earliest), to, level, edge);
    }
    std::optional<std::size_t> taken;
    // Runs forward, unlike FindLastEdge, because whether an edge fires depends on the firings
    // before it. Starting at 1 or later keeps samples[i - 1] valid.
    for (std::size_t i = std::max(earliest, std::size_t{1}); i < to; ++i) {
        if (quelbrin_tool::Crosses(samples[i - 1], samples[i], level, edge)) {
            if (i >= from) {
                taken = i;
            }
            // The loop's own ++i adds the last step: after a firing at 5 with a hold-off of 10,
            // the next sample tested is 15.
            i += holdoff - 1;
        }
    }
    return taken;
}

Figures ComputeFigures(const uint16_t* samples, std::size_t n) {
    Figures f;
    // Without samples the figures stay zero, which also avoids dividing by n = 0.
    if (n == 0) {
        return f;
    }
    uint16_t low = UINT16_MAX;
    uint16_t high = 0;
    double sum = 0;
    double squares = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = samples[i];
        low = std::min(low, samples[i]);
        high = std::max(high, samples[i]);
        sum += v;
        squares += v * v;
    }
    f.min = low;
    f.max = high;
    f.mean = sum / static_cast<double>(n);
    // The mean is not taken out first, so a constant offset counts: samples 0 and 200 give a mean
    // of 100 and an rms of about 141.4.
    f.rms = std::sqrt(squares / static_cast<double>(n));
    return f;
}

namespace {

double WindowAt(Window w, std::size_t i, std::size_t m) {
    // Dividing by m rather than m - 1 makes the window periodic over the transform's length: Hann
    // is 0 at i = 0 and reaches 1 at i = m / 2.
    const double x = 2 * PI * static_cast<double>(i) / static_cast<double>(m);
    switch (w) {
    case Window::Rectangular: return 1.0;
    case Window::Hann: return 0.5 - 0.5 * std::cos(x);
    case Window::FlatTop:
        return 0.21557895 - 0.41663158 * std::cos(x) + 0.277263158 * std::cos(2 * x) -
               0.083578947 * std::cos(3 * x) + 0.006947368 * std::cos(4 * x);
    }
    return 1.0;
}

// dB and the dominant frequency from the power of each bin.
void Finish(Spectrum& s) {
    const std::size_t bins = s.power.size();
    s.db.resize(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        // The factor is 10 because these are powers, not magnitudes. The floor keeps the logarithm
        // finite at zero power and limits the result to -180 dB.
        s.db[k] = static_cast<float>(10 * std::log10(std::max(s.power[k], 1e-18)));
    }
    s.dominantHz = 0;
    if (bins < 3) {
        return;
    }
    // Starts past bin 0, so what is left of the mean cannot win; on a tie the lower bin stays.
    std::size_t peak = 1;
    for (std::size_t k = 2; k < bins; ++k) {
        if (s.power[k] > s.power[peak]) {
            peak = k;
        }
    }
    double offset = 0;
    // The last bin has no right neighbour and zero power has no logarithm, so either leaves the
    // peak at its bin's centre.
    if (peak + 1 < bins && s.power[peak] > 0) {
        // A parabola through the logarithms of the peak and its neighbours: for a Hann
        // window it places a sine between bins to a few hundredths of a bin.
        const double l = std::log(std::max(s.power[peak - 1], 1e-24));
        const double c = std::log(s.power[peak]);
        const double r = std::log(std::max(s.power[peak + 1], 1e-24));
        const double denominator = l - 2 * c + r;
        // A negative value means the parabola opens downwards and has a top. With l = -2, c = 0
        // and r = -1 it is -3 and the offset is about +0.17, towards the stronger neighbour.
        if (denominator < 0) {
            offset = 0.5 * (l - r) / denominator;
        }
    }
    s.dominantHz = (static_cast<double>(peak) + offset) * s.binHz;
}

} // namespace

Spectrum ComputeSpectrum(const uint16_t* samples, std::size_t n, double rate, std::size_t size,
                         Window window) {
    Spectrum s;
    std::size_t m = 1;
    // Finds the largest power of two within both n and size: 3000 samples with a size of 4096 give
    // m = 2048.
    while (m * 2 <= std::min(n, size)) {
        m *= 2;
    }
    // Too few samples or no usable rate gives an empty spectrum, which SpectrumAverage::Add treats
    // as a reason to start again.
    if (m < 8 || rate <= 0) {
        return s;
    }
    const uint16_t* tail = samples + (n - m);
    double mean = 0;
    for (std::size_t i = 0; i < m; ++i) {
        mean += tail[i];
    }
    mean /= static_cast<double>(m);
    std::vector<std::complex<double>> a(m);
    double gain = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const double w = WindowAt(window, i, m);
        gain += w;
        // The mean goes before the weighting; otherwise the window would spread a large offset
        // into the bins next to DC.
        a[i] = (tail[i] - mean) * w;
    }
    Fft(a);
    s.binHz = rate / static_cast<double>(m);
    s.power.resize(m / 2);
    // Divided by the window's coherent gain (the sum of its weights), a full-scale sine
    // reads 1.
    const double scale = 2.0 / (gain * FULL_SCALE);
    for (std::size_t k = 0; k < m / 2; ++k) {
        const double magnitude = std::abs(a[k]) * scale;
        s.power[k] = magnitude * magnitude;
    }
    Finish(s);
    return s;
}

namespace {

// The magnitudes of bins 0 .. m/2 - 1 as squared shares of full scale, into `out` (its size
// and bin width set), and its dB and dominant frequency.
void Powers(Spectrum& out, std::size_t m, double rate, double scale,
            const std::vector<std::complex<double>>& z, bool imaginaryPart) {
    out.binHz = rate / static_cast<double>(m);
    out.power.resize(m / 2);
    for (std::size_t k = 0; k < m / 2; ++k) {
        // With z = x + iy: X[k] = (Z[k] + conj Z[m-k]) / 2, Y[k] = (Z[k] - conj Z[m-k]) / 2i.
        const std::complex<double> a = z[k];
        // The mask sends k = 0 to bin 0, its own mirror, instead of to z[m], which is past the
        // end.
        const std::complex<double> b = std::conj(z[(m - k) & (m - 1)]);
        // The division by i for the second channel is left out because it does not change the
        // magnitude.
        const double magnitude = std::abs(imaginaryPart ? a - b : a + b) * 0.5 * scale;
        out.power[k] = magnitude * magnitude;
    }
    Finish(out);
}

} // namespace

void SpectrumPair::Prepare(std::size_t m, Window window) {
    // m_ starts at 0 and Compute passes at least 8, so the first call always fills the tables.
    if (m == m_ && window == window_) {
        return;
    }
    m_ = m;
    window_ = window;
    weights_.resize(m);
    gain_ = 0;
    for (std::size_t i = 0; i < m; ++i) {
        weights_[i] = WindowAt(window, i, m);
        gain_ += weights_[i];
    }
    twiddles_.resize(m / 2);
    for (std::size_t k = 0; k < m / 2; ++k) {
        const double angle = -2 * PI * static_cast<double>(k) / static_cast<double>(m);
        twiddles_[k] = {std::cos(angle), std::sin(angle)};
    }
    // Old contents may remain; Compute overwrites every element before the transform.
    work_.resize(m);
}

// Both channels must hold n samples. The outputs must be two different objects, since each is
// filled in turn from the same transform.
void SpectrumPair::Compute(const uint16_t* ch0, const uint16_t* ch1, std::size_t n,
                           double rate, std::size_t size, Window window, Spectrum& out0,
                           Spectrum& out1) {
    std::size_t m = 1;
    while (m * 2 <= std::min(n, size)) {
        m *= 2;
    }
    if (m < 8 || rate <= 0) {
        out0 = Spectrum{};
        out1 = Spectrum{};
        return;
    }
    Prepare(m, window);
    const uint16_t* tail0 = ch0 + (n - m);
    const uint16_t* tail1 = ch1 + (n - m);
    double mean0 = 0;
    double mean1 = 0;
    for (std::size_t i = 0; i < m; ++i) {
        mean0 += tail0[i];
        mean1 += tail1[i];
    }
    mean0 /= static_cast<double>(m);
    mean1 /= static_cast<double>(m);
    // Written in bit-reversed order, so that the transform itself starts with its stages.
    for (std::size_t i = 0, j = 0; i < m; ++i) {
        const double w = weights_[i];
        work_[j] = {(tail0[i] - mean0) * w, (tail1[i] - mean1) * w};
        // j: i + 1 with its bits reversed.
        std::size_t bit = m >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
    }
    // stride is m / len, so one table serves all stages: with m = 8 and len = 4, k = 1 reads
    // twiddles_[2], an angle of -PI / 2.
    for (std::size_t len = 2, stride = m / 2; len <= m; len <<= 1, stride >>= 1) {
        const std::size_t half = len / 2;
        for (std::size_t i = 0; i < m; i += len) {
            std::complex<double>* a = &work_[i];
            for (std::size_t k = 0; k < half; ++k) {
                const std::complex<double> u = a[k];
                const std::complex<double> v = a[k + half] * twiddles_[k * stride];
                a[k] = u + v;
                a[k + half] = u - v;
            }
        }
    }
    // Divided by the window's coherent gain (the sum of its weights), a full-scale sine
    // reads 1.
    const double scale = 2.0 / (gain_ * FULL_SCALE);
    Powers(out0, m, rate, scale, work_, false);
    Powers(out1, m, rate, scale, work_, true);
}

// Returns a reference to the member, so its contents change with the next Add or Reset.
const Spectrum& SpectrumAverage::Add(const Spectrum& s, int count) {
    if (count <= 1 || s.power.empty()) {
        Reset();
        mean_ = s;
        return mean_;
    }
    // After a Reset count_ is 0, which no count reaching this line equals, so the next spectrum
    // begins a new average.
    if (count != count_ || s.power.size() != mean_.power.size() || s.binHz != mean_.binHz) {
        Reset();
        count_ = count;
    }
    // Capping seen_ at count turns the plain mean into the exponential one: with count = 4 the
    // weights are 1, 1/2, 1/3, 1/4, 1/4 and so on. Powers 3, 6 and 9 average to 3, 4.5 and 6.
    seen_ = std::min(seen_ + 1, count);
    const double weight = 1.0 / seen_;
    if (seen_ == 1) {
        mean_ = s;
    } else {
        for (std::size_t k = 0; k < s.power.size(); ++k) {
            mean_.power[k] += (s.power[k] - mean_.power[k]) * weight;
        }
    }
    // The dB values and dominant frequency are derived again from the averaged power; averaging
    // decibels would give a different result.
    Finish(mean_);
    return mean_;
}

void SpectrumAverage::Reset() {
    mean_ = Spectrum{};
    seen_ = 0;
    count_ = 0;
}

std::vector<float> MaxReduce(const std::vector<float>& values, std::size_t points) {
    // Past this test there are more values than points, so no group is empty and max_element has
    // something to point at. Zero points returns the values unreduced.
    if (values.size() <= points || points == 0) {
        return values;
    }
    std::vector<float> out(points);
    for (std::size_t p = 0; p < points; ++p) {
        const std::size_t begin = p * values.size() / points;
        const std::size_t end = (p + 1) * values.size() / points;
        out[p] = *std::max_element(values.begin() + static_cast<std::ptrdiff_t>(begin),
                                   values.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

} // namespace quelbrin_scope
