// What the live view shows of a stretch of samples: min/max envelopes per screen column, the
// software edge trigger, the figures per channel and the spectrum. Pure functions, so that
// the server's thread and the tests compute the same thing.
#ifndef QUELBRIN_SCOPE_ANALYSIS_H
#define QUELBRIN_SCOPE_ANALYSIS_H

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "edge.h"

namespace quelbrin_scope {

// Column c of `columns` covers samples [c*n/columns, (c+1)*n/columns): every sample falls in
// exactly one column, so a fast signal widens its columns instead of aliasing into a slow
// one. With fewer samples than columns there is one column per sample.
struct Envelope {
    std::vector<uint16_t> min;
    std::vector<uint16_t> max;
};
Envelope ComputeEnvelope(const uint16_t* samples, std::size_t n, std::size_t columns);

// Edges as every trigger of the tool finds them (edge.h).
using quelbrin_tool::Edge;

// The index of the last edge (Crosses) in samples [from, to); nullopt when there is none.
std::optional<std::size_t> FindLastEdge(const uint16_t* samples, std::size_t from,
                                        std::size_t to, uint16_t level, Edge edge);

// Where a trigger point may lie in `n` samples for a window of `window` (at most `n`) with
// `pre` of them before the point: [from, to), so that the window [point - pre, point -
// pre + window) lies within the samples and the point itself is one of them, also when the
// whole window lies before it.
struct TriggerRange {
    std::size_t from = 0;
    std::size_t to = 0;
};
TriggerRange TriggerPoints(std::size_t n, std::size_t window, std::size_t pre);

// As FindLastEdge, for a trigger that re-arms `holdoff` samples after each firing: it fires
// on the first edge at or after `earliest`, then on each next edge at least `holdoff`
// after the one before; the last firing in [from, to). Firings before `from` (which has no
// room before it for a picture) still count for the hold-off. With no hold-off,
// FindLastEdge itself.
std::optional<std::size_t> FindLastEdgeHeldOff(const uint16_t* samples, std::size_t from,
                                               std::size_t to, uint16_t level, Edge edge,
                                               std::size_t holdoff, std::size_t earliest);

struct Figures {
    uint16_t min = 0;
    uint16_t max = 0;
    double mean = 0;
    double rms = 0; // of the samples themselves, as counts
};
Figures ComputeFigures(const uint16_t* samples, std::size_t n);

// The spectrum's window: rectangular resolves tones best, Hann is the all-round choice, flat
// top reads a tone's amplitude to a fraction of a dB wherever it falls between bins.
enum class Window { Rectangular, Hann, FlatTop };

// Magnitude spectrum of the last power-of-two number of samples (at most `size`, which is a
// power of two), windowed, mean removed, in dB relative to full scale (a full-scale sine
// reads 0 dB with every window).
struct Spectrum {
    double binHz = 0;
    std::vector<float> db;       // bins 0 .. size/2 - 1
    std::vector<double> power;   // the same bins as squared shares of full scale
    double dominantHz = 0;       // strongest bin past DC, refined between its neighbours
};
Spectrum ComputeSpectrum(const uint16_t* samples, std::size_t n, double rate, std::size_t size,
                         Window window = Window::Hann);

// The spectra of two channels at once, as ComputeSpectrum gives each to rounding: both go
// into one complex transform (one as its real part, the other as its imaginary part) and are
// told apart after it, so two channels cost one transform; the window's weights and the
// transform's twiddles are kept from one call to the next while size and window stay.
class SpectrumPair {
public:
    void Compute(const uint16_t* ch0, const uint16_t* ch1, std::size_t n, double rate,
                 std::size_t size, Window window, Spectrum& out0, Spectrum& out1);

private:
    void Prepare(std::size_t m, Window window);

    std::size_t m_ = 0;
    Window window_ = Window::Hann;
    double gain_ = 0; // the sum of the window's weights
    std::vector<double> weights_;
    std::vector<std::complex<double>> twiddles_; // m/2 of them
    std::vector<std::complex<double>> work_;
};

// Averages successive spectra bin by bin in power: the mean of all so far until `count`
// have come, then each new one weighs 1/count (exponential averaging), so that the noise
// floor smooths while a change still shows within about `count` spectra. A change of size,
// bin width or count starts it again.
class SpectrumAverage {
public:
    const Spectrum& Add(const Spectrum& s, int count);
    void Reset();

private:
    Spectrum mean_;
    int seen_ = 0;
    int count_ = 0;
};

// Reduces `values` to at most `points` by the maximum of each group, as a screen does.
std::vector<float> MaxReduce(const std::vector<float>& values, std::size_t points);

} // namespace quelbrin_scope

#endif
