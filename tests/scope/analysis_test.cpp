// Envelopes, trigger, figures and spectrum against direct computations on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "analysis.h"

namespace quelbrin_scope {
namespace {

TEST(Envelope, EveryColumnHoldsTheMinAndMaxOfItsOwnSamples) {
    struct Case { std::size_t n, columns; };
    for (const Case c : {Case{1000, 16}, Case{1001, 7}, Case{5, 16}, Case{64, 64}, Case{3, 1}}) {
        std::vector<uint16_t> s(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            s[i] = static_cast<uint16_t>((i * 7919) % 65536);
        }
        const Envelope e = ComputeEnvelope(s.data(), c.n, c.columns);
        const std::size_t columns = std::min(c.n, c.columns);
        ASSERT_EQ(e.min.size(), columns) << c.n << "/" << c.columns;
        std::size_t covered = 0;
        for (std::size_t k = 0; k < columns; ++k) {
            const std::size_t b = k * c.n / columns, end = (k + 1) * c.n / columns;
            ASSERT_LT(b, end) << "an empty column";
            uint16_t lo = 65535, hi = 0;
            for (std::size_t i = b; i < end; ++i) {
                lo = std::min(lo, s[i]);
                hi = std::max(hi, s[i]);
            }
            EXPECT_EQ(e.min[k], lo);
            EXPECT_EQ(e.max[k], hi);
            covered += end - b;
        }
        EXPECT_EQ(covered, c.n) << "every sample in exactly one column";
    }
}

TEST(Envelope, AFastSignalFillsItsColumnsInsteadOfAliasing) {
    // A tone at 0.49 of the sample rate: picking one sample per column would draw a slow
    // wave; the envelope shows the full swing in every column.
    std::vector<uint16_t> s(10000);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint16_t>(32768 + 30000 * std::sin(2 * 3.14159265358979 * 0.49 * i));
    }
    const Envelope e = ComputeEnvelope(s.data(), s.size(), 100);
    for (std::size_t k = 0; k < 100; ++k) {
        EXPECT_LT(e.min[k], 32768 - 29000) << k;
        EXPECT_GT(e.max[k], 32768 + 29000) << k;
    }
}

TEST(Trigger, FindsTheLastCrossingOfTheAskedEdgeWithinTheRange) {
    const std::vector<uint16_t> s = {10, 50, 90, 50, 10, 50, 90, 50, 10};
    EXPECT_EQ(FindLastEdge(s.data(), 0, s.size(), 50, Edge::Rising), 5u);
    EXPECT_EQ(FindLastEdge(s.data(), 0, s.size(), 50, Edge::Falling), 7u);
    EXPECT_EQ(FindLastEdge(s.data(), 0, 5, 50, Edge::Rising), 1u);
    EXPECT_EQ(FindLastEdge(s.data(), 2, 5, 50, Edge::Rising), std::nullopt);
    EXPECT_EQ(FindLastEdge(s.data(), 0, s.size(), 95, Edge::Rising), std::nullopt);
    // A level touched but never crossed from below is no rising edge.
    const std::vector<uint16_t> flat = {50, 50, 50};
    EXPECT_EQ(FindLastEdge(flat.data(), 0, flat.size(), 50, Edge::Rising), std::nullopt);
}

TEST(Trigger, ThePointsAWindowLeavesRoomForStayWithinTheSamples) {
    struct Case { std::size_t n, window, pre, from, to; };
    for (const Case c : {Case{10, 4, 2, 2, 9}, Case{10, 4, 0, 0, 7}, Case{10, 10, 5, 5, 6},
                         // The whole window before the point: the point is still a sample.
                         Case{10, 4, 4, 4, 10}, Case{10, 10, 10, 10, 10}}) {
        const TriggerRange r = TriggerPoints(c.n, c.window, c.pre);
        EXPECT_EQ(r.from, c.from) << c.n << "/" << c.window << "/" << c.pre;
        EXPECT_EQ(r.to, c.to) << c.n << "/" << c.window << "/" << c.pre;
    }
    // An edge just past the samples is never taken: the buffer's last element lies beyond
    // the eight samples it is asked about.
    const std::vector<uint16_t> s = {10, 10, 10, 10, 10, 10, 10, 10, 90};
    const TriggerRange r = TriggerPoints(8, 4, 4);
    EXPECT_EQ(FindLastEdge(s.data(), r.from, r.to, 50, Edge::Rising), std::nullopt);
}

TEST(Trigger, AHoldOffSkipsTheEdgesTooSoonAfterTheOneTaken) {
    // Rising edges through 50 at 1, 11, 21, ... 91.
    std::vector<uint16_t> s(100);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = i % 10 == 0 ? 10 : 90;
    }
    struct Case { std::size_t from, holdoff, earliest; std::optional<std::size_t> edge; };
    for (const Case c : {Case{0, 0, 0, 91}, Case{0, 25, 0, 91}, Case{0, 15, 0, 81},
                         Case{0, 35, 0, 81}, Case{0, 35, 5, 91}, Case{0, 0, 95, std::nullopt},
                         Case{0, 50, 95, std::nullopt}, Case{0, 10, 0, 91},
                         // Firings before `from` keep the hold-off's rhythm: 1, 41, 81.
                         Case{30, 35, 0, 81}, Case{90, 35, 0, std::nullopt}}) {
        // 15: 1, 21, 41, 61, 81; 35: 1, 41, 81; from 5 with 35: 11, 51, 91.
        EXPECT_EQ(FindLastEdgeHeldOff(s.data(), c.from, s.size(), 50, Edge::Rising, c.holdoff,
                                      c.earliest),
                  c.edge)
            << c.holdoff << " from " << c.from << ", earliest " << c.earliest;
    }
}

TEST(Figures, MinMaxMeanRms) {
    const std::vector<uint16_t> s = {0, 3, 4, 65535};
    const Figures f = ComputeFigures(s.data(), s.size());
    EXPECT_EQ(f.min, 0);
    EXPECT_EQ(f.max, 65535);
    EXPECT_DOUBLE_EQ(f.mean, (3 + 4 + 65535) / 4.0);
    EXPECT_NEAR(f.rms, std::sqrt((9.0 + 16.0 + 65535.0 * 65535.0) / 4.0), 1e-9);
}

TEST(Spectrum, TheDominantFrequencyOfASineBetweenBins) {
    for (const double hz : {1000.0, 1234.5, 20000.0}) {
        std::vector<uint16_t> s(20000);
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<uint16_t>(32768 + 20000 * std::sin(2 * 3.14159265358979 * hz * i / 1e5));
        }
        const Spectrum sp = ComputeSpectrum(s.data(), s.size(), 1e5, 16384);
        ASSERT_EQ(sp.db.size(), 8192u);
        EXPECT_NEAR(sp.dominantHz, hz, hz * 0.001) << hz;
        const auto peak = static_cast<std::size_t>(std::lround(hz / sp.binHz));
        EXPECT_NEAR(sp.db[peak], 20 * std::log10(20000.0 / 32768.0), 1.5) << hz;
    }
    std::vector<uint16_t> few(4, 1);
    EXPECT_TRUE(ComputeSpectrum(few.data(), few.size(), 1e5, 16384, Window::FlatTop).db.empty());
    EXPECT_TRUE(ComputeSpectrum(few.data(), few.size(), 1e5, 16384).db.empty());
}

TEST(Spectrum, EachWindowReadsATonesLevelAsItsScallopingAllows) {
    // A tone half-way between two bins, where windows differ most: flat top reads its level
    // within a few hundredths of a dB, Hann about 1.4 dB low, rectangular about 3.9 dB low.
    const double binHz = 1e5 / 16384;
    const double hz = 300.5 * binHz;
    std::vector<uint16_t> s(16384);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint16_t>(std::lround(32768 + 16384 * std::sin(2 * 3.14159265358979 * hz * i / 1e5)));
    }
    const double level = 20 * std::log10(0.5);
    struct Case { Window window; double loss, tolerance; };
    for (const Case c : {Case{Window::FlatTop, 0.0, 0.05}, Case{Window::Hann, 1.42, 0.05},
                         Case{Window::Rectangular, 3.92, 0.05}}) {
        const Spectrum sp = ComputeSpectrum(s.data(), s.size(), 1e5, 16384, c.window);
        const float peak = *std::max_element(sp.db.begin() + 1, sp.db.end());
        EXPECT_NEAR(peak, level - c.loss, c.tolerance) << static_cast<int>(c.window);
        EXPECT_NEAR(sp.dominantHz, hz, binHz / 2) << static_cast<int>(c.window);
    }
}

TEST(Spectrum, APairReadsEachChannelAsItsOwnSpectrumWould) {
    // Two channels unlike each other (a tone with a DC offset and noise-like steps beside a
    // square), each through every window, then the windows again on the same pair, so that
    // kept weights and twiddles cannot stand in for new ones; lengths below, at and above a
    // power of two, and too few samples for any spectrum.
    SpectrumPair pair;
    const double binHz = 1e5 / 4096;
    for (const std::size_t n : {std::size_t{3000}, std::size_t{4096}, std::size_t{5000}}) {
        std::vector<uint16_t> a(n);
        std::vector<uint16_t> b(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = static_cast<uint16_t>(std::lround(40000 + 9000 * std::sin(2 * 3.14159265358979 * 123.25 * binHz * i / 1e5) +
                                                     (i * 7919 % 101)));
            b[i] = (i / 37) % 2 == 0 ? 1000 : 60000;
        }
        for (const Window w : {Window::Hann, Window::FlatTop, Window::Rectangular, Window::Hann}) {
            Spectrum pa;
            Spectrum pb;
            pair.Compute(a.data(), b.data(), n, 1e5, 4096, w, pa, pb);
            const Spectrum ra = ComputeSpectrum(a.data(), n, 1e5, 4096, w);
            const Spectrum rb = ComputeSpectrum(b.data(), n, 1e5, 4096, w);
            for (const auto& [p, r] : {std::pair{&pa, &ra}, std::pair{&pb, &rb}}) {
                ASSERT_EQ(p->power.size(), r->power.size()) << n;
                EXPECT_DOUBLE_EQ(p->binHz, r->binHz);
                EXPECT_NEAR(p->dominantHz, r->dominantHz, 1e-6 * r->dominantHz) << n;
                for (std::size_t k = 0; k < r->power.size(); ++k) {
                    // To rounding of the transform: relative to the loudest bin.
                    ASSERT_NEAR(p->power[k], r->power[k], 1e-9) << n << " bin " << k;
                }
            }
        }
    }
    std::vector<uint16_t> few(4, 1);
    Spectrum pa;
    Spectrum pb;
    pair.Compute(few.data(), few.data(), few.size(), 1e5, 4096, Window::Hann, pa, pb);
    EXPECT_TRUE(pa.db.empty());
    EXPECT_TRUE(pb.db.empty());
}

TEST(Spectrum, AveragingTakesTheMeanUntilCountThenWeighsEachNewOneByOneOverCount) {
    auto spectrum = [](double p) {
        Spectrum s;
        s.binHz = 10;
        s.power = {p, p, 4 * p, p};
        return s;
    };
    SpectrumAverage average;
    EXPECT_DOUBLE_EQ(average.Add(spectrum(1), 2).power[2], 4);
    EXPECT_DOUBLE_EQ(average.Add(spectrum(3), 2).power[0], 2);      // (1 + 3) / 2
    EXPECT_DOUBLE_EQ(average.Add(spectrum(5), 2).power[0], 3.5);    // 2 + (5 - 2) / 2
    const Spectrum& s = average.Add(spectrum(5), 2);
    EXPECT_DOUBLE_EQ(s.power[0], 4.25);
    EXPECT_NEAR(s.db[2], 10 * std::log10(17.0), 1e-5) << "dB follow the averaged power";
    EXPECT_DOUBLE_EQ(s.dominantHz, 20);
    // A new count starts again; a count of one is the latest spectrum itself.
    EXPECT_DOUBLE_EQ(average.Add(spectrum(7), 4).power[0], 7);
    EXPECT_DOUBLE_EQ(average.Add(spectrum(9), 1).power[0], 9);
}

} // namespace
} // namespace quelbrin_scope
