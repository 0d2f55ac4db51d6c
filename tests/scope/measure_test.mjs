// The page's measurements on made-up signals whose figures are known exactly.
//   node --test measure_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { measure, spectrumPeak, linear } = require("../../tools/quelbrin/web/measure.js");

const RATE = 100000;
const DT = 1 / RATE;

function signal(n, f) { return Float64Array.from({ length: n }, (_, i) => f(i)); }

// A trapezoid of `period` samples: `ramp` samples up, `high` at the top, `ramp` down,
// the rest at the bottom, from 10000 to 50000.
function trapezoid(n, period, ramp, high) {
  return signal(n, (i) => {
    const p = i % period;
    if (p < ramp) return 10000 + 40000 * p / ramp;
    if (p < ramp + high) return 50000;
    if (p < 2 * ramp + high) return 50000 - 40000 * (p - ramp - high) / ramp;
    return 10000;
  });
}

// Uniform noise from a fixed linear congruential sequence.
function noise(n, amplitude, seed) {
  let s = seed;
  return signal(n, () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return Math.round(32768 + amplitude * (2 * s / 4294967296 - 1));
  });
}

const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance,
    `${what}: ${actual}, expected ${expected} within ${tolerance}`);

test("a sine's level figures, frequency and period", () => {
  // 1234.5 Hz does not divide the rate, so the crossings fall between samples; 8100
  // samples hold 99.99 periods, so the mean and RMS are those of whole periods.
  const m = measure(signal(8100, (i) => 30000 + 20000 * Math.sin(2 * Math.PI * 1234.5 * i * DT)), DT);
  near(m.frequency, 1234.5, 0.5, "frequency");
  near(m.period, 1 / 1234.5, 1e-6 / 1234.5 * 500, "period");
  near(m.mean, 30000, 30, "mean");
  near(m.acRms, 20000 / Math.SQRT2, 20, "AC RMS");
  near(m.rms, Math.sqrt(30000 ** 2 + 20000 ** 2 / 2), 30, "RMS");
  near(m.peakToPeak, 40000, 5, "peak-to-peak");
  assert.equal(m.peakToPeak, m.max - m.min);
  near(m.duty, 0.5, 0.002, "duty cycle");
  // 10 % to 90 % of a sine: from asin(-0.8) to asin(0.8) of its phase.
  near(m.rise, 2 * Math.asin(0.8) / (2 * Math.PI * 1234.5), 2 * DT, "rise time");
  near(m.fall, m.rise, 2 * DT, "fall time");
});

test("a pulse train's duty cycle, rise and fall times", () => {
  for (const c of [
    { period: 200, ramp: 20, high: 40, duty: 0.3 },
    { period: 1000, ramp: 5, high: 895, duty: 0.9 },
    { period: 50, ramp: 1, high: 4, duty: 0.1 },
  ]) {
    const m = measure(trapezoid(20 * c.period + 37, c.period, c.ramp, c.high), DT);
    const what = JSON.stringify(c);
    near(m.frequency, RATE / c.period, RATE / c.period * 1e-6, "frequency " + what);
    near(m.duty, c.duty, 1e-6, "duty " + what);
    near(m.rise, 0.8 * c.ramp * DT, 1e-9, "rise " + what);
    near(m.fall, 0.8 * c.ramp * DT, 1e-9, "fall " + what);
  }
});

test("no frequency, period or duty for what is not periodic", () => {
  const cases = {
    constant: signal(5000, () => 1234),
    noise: noise(20000, 1000, 7),
    "noise on a constant, one count": noise(20000, 1, 3),
    "one and a half periods": signal(150, (i) => 32768 + 20000 * Math.sin(2 * Math.PI * i / 100)),
    "a ramp": signal(5000, (i) => i * 10),
    "bursts at changing intervals": signal(6000, (i) => ([300, 1000, 1900, 4500, 5000].some((s) => i >= s && i < s + 50) ? 50000 : 10000)),
  };
  for (const [name, samples] of Object.entries(cases)) {
    const m = measure(samples, DT);
    assert.equal(m.frequency, null, name + ": frequency " + m.frequency);
    assert.equal(m.period, null, name);
    assert.equal(m.duty, null, name);
    if (name !== "a ramp") {
      assert.equal(m.rise, null, name + ": rise " + m.rise);
      assert.equal(m.fall, null, name + ": fall " + m.fall);
    }
  }
  const flat = measure(cases.constant, DT);
  assert.deepEqual([flat.min, flat.max, flat.peakToPeak, flat.mean, flat.rms, flat.acRms],
    [1234, 1234, 0, 1234, 1234, 0]);
});

test("a single step has its rise time and no frequency", () => {
  const m = measure(signal(1000, (i) => (i < 400 ? 5000 : i < 450 ? 5000 + (i - 400) * 1000 : 55000)), DT);
  assert.equal(m.frequency, null);
  near(m.rise, 40 * DT, 1e-9, "rise");
  assert.equal(m.fall, null);
});

test("an instant edge reads under one sample interval", () => {
  const m = measure(signal(2000, (i) => (Math.floor(i / 50) % 2 ? 52768 : 12768)), DT);
  near(m.frequency, 1000, 1e-6, "frequency");
  near(m.duty, 0.5, 1e-9, "duty");
  assert.ok(m.rise < DT && m.fall < DT, `rise ${m.rise}, fall ${m.fall}`);
});

test("no samples, no figures", () => {
  const m = measure([], DT);
  for (const key of ["min", "max", "mean", "rms", "acRms", "frequency", "rise"]) assert.equal(m[key], null, key);
});

test("the spectrum's peak skips the mean's bin", () => {
  assert.deepEqual(spectrumPeak([0, 10, 20, 30], [0, -60, -3, -40]), { frequency: 20, value: -3 });
  assert.equal(spectrumPeak([0], [0]), null);
  near(linear(-20), 0.1, 1e-12, "-20 dB");
});
