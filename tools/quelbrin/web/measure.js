// Automatic measurements of one channel's samples, and the reading of a spectrum: pure
// functions of arrays, loaded by the page as a plain script (window.scopeMeasure) and by
// node's test runner as a CommonJS module.
"use strict";
(function (root, make) {
  const api = make();
  if (typeof module === "object" && module.exports) module.exports = api;
  else root.scopeMeasure = api;
})(typeof self !== "undefined" ? self : this, () => {
  // A channel is periodic when its level crossings repeat at intervals this close to their
  // mean (a share of the mean plus one sample, for the sampling's own jitter).
  const PERIOD_TOLERANCE = 0.05;
  // Crossings of the middle level count only once the signal has gone this share of its
  // span past the middle, so that noise on a slow edge does not count as extra edges.
  const HYSTERESIS = 0.1;

  // The times (in samples, between samples by linear interpolation) at which `samples`
  // crosses `level` on the way from at or below `low` to at or above `high`, and back.
  function crossings(samples, level, low, high) {
    const rising = [];
    const falling = [];
    let state = 0; // -1 below low, +1 above high, 0 not yet known
    let since = 0; // the sample where the previous state began
    for (let i = 0; i < samples.length; ++i) {
      const x = samples[i];
      if (x >= high && state !== 1) {
        if (state === -1) rising.push(crossingBack(samples, i, since, level, true));
        state = 1;
        since = i;
      } else if (x <= low && state !== -1) {
        if (state === 1) falling.push(crossingBack(samples, i, since, level, false));
        state = -1;
        since = i;
      }
    }
    return { rising, falling };
  }

  // Walking back from sample i (past the far threshold) to the last sample on the other
  // side of `level`, no further than `floor`: the interpolated time of the crossing.
  function crossingBack(samples, i, floor, level, up) {
    // samples[floor] is past the near threshold, so the walk stops at floor + 1 at the latest.
    let k = i;
    while (k > floor + 1 && (up ? samples[k - 1] >= level : samples[k - 1] <= level)) --k;
    const a = samples[k - 1];
    const b = samples[k];
    return b === a ? k : k - 1 + (level - a) / (b - a);
  }

  function regular(times) {
    if (times.length < 3) return false;
    const mean = (times[times.length - 1] - times[0]) / (times.length - 1);
    for (let i = 1; i < times.length; ++i) {
      if (Math.abs(times[i] - times[i - 1] - mean) > PERIOD_TOLERANCE * mean + 1) return false;
    }
    return true;
  }

  // Rise (or fall) times from 10 % to 90 % of the span between min and max, one per edge.
  function transitions(samples, min, span) {
    const l10 = min + 0.1 * span;
    const l90 = min + 0.9 * span;
    const rise = [];
    const fall = [];
    let state = 0;
    for (let i = 0; i < samples.length; ++i) {
      const x = samples[i];
      if (x >= l90 && state !== 1) {
        if (state === -1) {
          const t90 = i - 1 + (l90 - samples[i - 1]) / (x - samples[i - 1]);
          let k = i - 1;
          while (samples[k] > l10) --k;
          const t10 = k + (l10 - samples[k]) / (samples[k + 1] - samples[k]);
          rise.push(t90 - t10);
        }
        state = 1;
      } else if (x <= l10 && state !== -1) {
        if (state === 1) {
          const t10 = i - 1 + (samples[i - 1] - l10) / (samples[i - 1] - x);
          let k = i - 1;
          while (samples[k] < l90) --k;
          const t90 = k + (samples[k] - l90) / (samples[k] - samples[k + 1]);
          fall.push(t10 - t90);
        }
        state = -1;
      }
    }
    return { rise, fall };
  }

  const average = (values) => values.reduce((a, b) => a + b, 0) / values.length;

  // Every measurement of `samples` taken `interval` seconds apart. Figures that need a
  // periodic signal (frequency, period, duty cycle) are null without one, as are rise and
  // fall times unless the signal is periodic or makes one single step.
  function measure(samples, interval) {
    const n = samples.length;
    const none = { count: n, interval, min: null, max: null, peakToPeak: null, mean: null,
      rms: null, acRms: null, frequency: null, period: null, duty: null, rise: null, fall: null };
    if (n === 0) return none;
    let min = Infinity;
    let max = -Infinity;
    let sum = 0;
    let squares = 0;
    for (let i = 0; i < n; ++i) {
      const x = samples[i];
      if (x < min) min = x;
      if (x > max) max = x;
      sum += x;
      squares += x * x;
    }
    const mean = sum / n;
    let deviations = 0;
    for (let i = 0; i < n; ++i) deviations += (samples[i] - mean) * (samples[i] - mean);
    const result = { ...none, min, max, peakToPeak: max - min, mean,
      rms: Math.sqrt(squares / n), acRms: Math.sqrt(deviations / n) };
    const span = max - min;
    if (!(span > 0)) return result;

    const mid = min + span / 2;
    const { rising, falling } = crossings(samples, mid, mid - HYSTERESIS * span,
      mid + HYSTERESIS * span);
    const periodic = regular(rising) && (falling.length < 3 || regular(falling)) &&
      falling.length >= 2;
    if (periodic) {
      const periodSamples = (rising[rising.length - 1] - rising[0]) / (rising.length - 1);
      result.period = periodSamples * interval;
      result.frequency = 1 / result.period;
      const duties = [];
      let f = 0;
      for (let i = 0; i + 1 < rising.length; ++i) {
        while (f < falling.length && falling[f] <= rising[i]) ++f;
        if (f < falling.length && falling[f] < rising[i + 1]) {
          duties.push((falling[f] - rising[i]) / (rising[i + 1] - rising[i]));
        }
      }
      if (duties.length > 0) result.duty = average(duties);
    }
    const { rise, fall } = transitions(samples, min, span);
    const single = rise.length + fall.length === 1;
    if (periodic || single) {
      if (rise.length > 0) result.rise = average(rise) * interval;
      if (fall.length > 0) result.fall = average(fall) * interval;
    }
    return result;
  }

  // The strongest point of a spectrum past its first (the mean's) bin: its frequency and value.
  function spectrumPeak(frequencies, values) {
    let best = -1;
    for (let i = 1; i < values.length; ++i) {
      if (best < 0 || values[i] > values[best]) best = i;
    }
    return best < 0 ? null : { frequency: frequencies[best], value: values[best] };
  }

  // dB of full scale to a share of full scale.
  const linear = (db) => Math.pow(10, db / 20);

  return { measure, spectrumPeak, linear };
});
