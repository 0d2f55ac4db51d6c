// The live view's page: one WebSocket to the tool; JSON for control and figures, binary
// frames for traces (min/max per screen column), spectra and the samples on screen. Pictures
// are drawn once per animation frame, the latest of each module only; the measurements are
// taken here, from the samples, by measure.js.
"use strict";

const FRAME_TRACE = 1;
const FRAME_SPECTRUM = 2;
const FRAME_SAMPLES = 3;
const TRACE_HEADER = 32;
const SPECTRUM_HEADER = 24;
const SAMPLES_HEADER = 32;
const TIME_PER_DIV = [1e-6, 2e-6, 5e-6, 1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3, 2e-3, 5e-3,
  1e-2, 2e-2, 5e-2, 0.1, 0.2, 0.5, 1];
const MAX_WINDOW = 1 << 19; // the server's longest window, in frames
const DIVISIONS = 10;
const LEVEL_DIVISIONS = 8;
// Counts per vertical division; the first shows the whole range.
const COUNTS_PER_DIV = [8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8];
const COLOURS = ["#1f6fb2", "#c0392b"];
// Plot heights: lower with many modules, so that several fit on a screen.
let moduleCount = 1;
const traceHeight = () => (moduleCount > 4 ? 170 : 240);
const fftHeight = () => (moduleCount > 4 ? 130 : 180);

const modules = new Map(); // id -> view of one module
let socket = null;
let seq = 0;
const waiting = new Map(); // seq -> resolve
let view = null; // the server's view, as its last reply or hello said
let singleShot = false; // the page's own trigger mode: arm, catch one, hold

// What the browser test and the benchmark read.
window.scopeStats = { fps: 0, pictures: 0, traces: {}, status: null, connected: false,
  measurements: {}, peaks: {} };
// The browser test places cursors and drags on a module's plots.
window.scopeModule = (id) => modules.get(id);

function $(sel, root = document) { return root.querySelector(sel); }
function $$(sel, root = document) { return [...root.querySelectorAll(sel)]; }

function showMessage(text) { $("#message").textContent = text || ""; }

// Every figure the page shows is formatted here, so that a channel's name and unit are
// given in one place.
// A channel's name and unit are its module's calibration (the status carries it, "calibrate"
// sets it); a channel without a scale shows counts.
const Figures = {
  channel(m, ch) {
    const name = m?.calibration?.[ch]?.name;
    return name ? "ch" + ch + " " + name : "ch" + ch;
  },
  scaleOf(m, ch) {
    const c = m?.calibration?.[ch];
    return c && c.unit !== undefined ? c : null;
  },
  // value = table(gain x counts + offset); outside the table its end points' values.
  value(scale, counts) {
    const x = scale.gain * counts + scale.offset;
    const t = scale.table;
    if (!t || t.length < 2) return x;
    if (x <= t[0][0]) return t[0][1];
    for (let i = 1; i < t.length; ++i) {
      if (x <= t[i][0]) return t[i - 1][1] + (t[i][1] - t[i - 1][1]) * (x - t[i - 1][0]) / (t[i][0] - t[i - 1][0]);
    }
    return t[t.length - 1][1];
  },
  physical(value, unit) { return +value.toPrecision(5) + " " + unit; },
  level(m, ch, counts) {
    if (counts === null || counts === undefined) return "none";
    const scale = Figures.scaleOf(m, ch);
    if (scale) return Figures.physical(Figures.value(scale, counts), scale.unit);
    return Number.isInteger(counts) ? String(counts) : counts.toFixed(1);
  },
  // A difference of levels: through a linear scale the gain alone; a sensor's table has no
  // one factor for a difference, so it stays in counts.
  levelDelta(m, ch, counts) {
    if (counts === null || counts === undefined) return "none";
    const scale = Figures.scaleOf(m, ch);
    if (scale && !scale.table) return Figures.physical(scale.gain * counts, scale.unit);
    const text = Number.isInteger(counts) ? String(counts) : counts.toFixed(1);
    return scale ? text + " counts" : text;
  },
  time(seconds) {
    if (seconds === null || seconds === undefined) return "none";
    const a = Math.abs(seconds);
    if (a >= 1) return seconds.toFixed(3) + " s";
    if (a >= 1e-3) return (seconds * 1e3).toFixed(3) + " ms";
    if (a >= 1e-6 || a === 0) return (seconds * 1e6).toFixed(2) + " µs";
    return (seconds * 1e9).toFixed(1) + " ns";
  },
  // A time measured from samples `interval` apart: shorter than one interval, it can only
  // be said to be shorter.
  resolvedTime(seconds, interval) {
    if (seconds === null || seconds === undefined) return "none";
    return seconds < interval ? "< " + Figures.time(interval) : Figures.time(seconds);
  },
  // The module's samples per second per channel and where the figure came from.
  rate(hz, source) {
    if (!(hz > 0)) return "rate not known yet";
    const text = hz >= 1e3 ? +(hz / 1e3).toFixed(3) + " kS/s" : +hz.toFixed(3) + " S/s";
    return text + " (" + source + ")";
  },
  frequency(hz) {
    if (hz === null || hz === undefined || !Number.isFinite(hz)) return "none";
    if (hz >= 1e6) return (hz / 1e6).toFixed(4) + " MHz";
    if (hz >= 1e3) return (hz / 1e3).toFixed(4) + " kHz";
    return hz.toFixed(2) + " Hz";
  },
  axisTime(seconds) {
    const a = Math.abs(seconds);
    if (a >= 1 || a === 0) return +seconds.toFixed(3) + " s";
    if (a >= 1e-3) return +(seconds * 1e3).toFixed(3) + " ms";
    return +(seconds * 1e6).toFixed(2) + " µs";
  },
  axisFrequency(hz) {
    if (hz >= 1e6) return +(hz / 1e6).toFixed(3) + " MHz";
    if (hz >= 1e3) return +(hz / 1e3).toFixed(3) + " kHz";
    return +hz.toFixed(1) + " Hz";
  },
  share(value) { return value === null || value === undefined ? "none" : (value * 100).toFixed(1) + " %"; },
  spectrum(value, linear) { return linear ? value.toFixed(4) + " FS" : value.toFixed(1) + " dB"; },
  axisSpectrum(value, linear) { return linear ? +value.toFixed(3) + " FS" : Math.round(value) + " dB"; },
};

function send(request) {
  return new Promise((resolve) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      resolve({ ok: false, error: "not connected to quelbrin scope" });
      return;
    }
    request.seq = ++seq;
    waiting.set(request.seq, resolve);
    socket.send(JSON.stringify(request));
  }).then((reply) => {
    if (!reply.ok) showMessage(reply.error);
    if (reply.ok && reply.view) view = reply.view;
    return reply;
  });
}
window.scopeSend = send;

// The plots take the width the modules' column gives them.
function plotWidth() {
  const main = $("#modules");
  return Math.max(320, (main ? main.clientWidth : window.innerWidth) - 2 * 12 - 2 * 12 - 4);
}

// A column of the trace per pixel, within what the server draws.
function columnsFor(width) { return Math.max(16, Math.min(4096, Math.round(width))); }

// Frames in the window on screen, as the server computes it.
function windowFrames(rate) {
  return Math.min(MAX_WINDOW, Math.max(2, Math.round(view.timePerDiv * DIVISIONS * rate)));
}

// The time axis the chosen time base and trigger position give, in seconds from the
// trigger point (or, without a trigger, from the window's start).
function fullRange(rate) {
  const n = windowFrames(rate);
  const pre = view.trigger.mode === "off" ? 0 : Math.round(view.trigger.position * n);
  return [-pre / rate, (n - pre) / rate];
}

function levelRange(m, ch) {
  const c = m.channels[ch];
  return [c.offset - c.perDiv * LEVEL_DIVISIONS / 2, c.offset + c.perDiv * LEVEL_DIVISIONS / 2];
}

function levelSplits(m, ch) {
  const [low] = levelRange(m, ch);
  const c = m.channels[ch];
  return Array.from({ length: LEVEL_DIVISIONS + 1 }, (_, i) => low + i * c.perDiv);
}

// A label on every division, or on every other one when the plots are low.
function levelLabels(m, ch, values) {
  return values.map((x, i) => (traceHeight() < 200 && i % 2 ? "" : Figures.level(m, ch, Math.round(x))));
}

function timeSplits(u) {
  const { min, max } = u.scales.x;
  return Array.from({ length: DIVISIONS + 1 }, (_, i) => min + (max - min) * i / DIVISIONS);
}

// Cursors, the trigger level and the trigger point, drawn over the traces.
function drawOverlay(m, u) {
  const ctx = u.ctx;
  const { left, top, width, height } = u.bbox;
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, width, height);
  ctx.clip();
  const hLine = (y, colour, dash) => {
    ctx.strokeStyle = colour;
    ctx.setLineDash(dash);
    ctx.beginPath();
    ctx.moveTo(left, y);
    ctx.lineTo(left + width, y);
    ctx.stroke();
  };
  const vLine = (x, colour, dash) => {
    ctx.strokeStyle = colour;
    ctx.setLineDash(dash);
    ctx.beginPath();
    ctx.moveTo(x, top);
    ctx.lineTo(x, top + height);
    ctx.stroke();
  };
  ctx.lineWidth = 1.5 * devicePixelRatio;
  ctx.font = 11 * devicePixelRatio + "px system-ui, sans-serif";
  if (view && view.trigger.mode !== "off" && m.channels[view.trigger.channel].visible) {
    const ch = view.trigger.channel;
    const y = u.valToPos(view.trigger.level, "y" + ch, true);
    hLine(y, COLOURS[ch], [2 * devicePixelRatio, 3 * devicePixelRatio]);
    ctx.fillStyle = COLOURS[ch];
    ctx.fillText("T " + Figures.level(m, ch, view.trigger.level), left + 4, y - 4);
    if (m.triggered) vLine(u.valToPos(0, "x", true), "#8884", []);
  }
  const c = m.cursors;
  for (const key of ["t1", "t2"]) {
    if (c[key] === null) continue;
    const x = u.valToPos(c[key], "x", true);
    vLine(x, "#2a8a3c", [6 * devicePixelRatio, 3 * devicePixelRatio]);
    ctx.fillStyle = "#2a8a3c";
    ctx.fillText(key.toUpperCase(), x + 3, top + 12 * devicePixelRatio);
  }
  for (const key of ["l1", "l2"]) {
    if (c[key] === null) continue;
    const y = u.valToPos(c[key], "y" + c.channel, true);
    hLine(y, "#8e44ad", [6 * devicePixelRatio, 3 * devicePixelRatio]);
    ctx.fillStyle = "#8e44ad";
    ctx.fillText(key.toUpperCase(), left + width - 20 * devicePixelRatio, y - 4);
  }
  ctx.restore();
}

function makeTracePlot(m, el) {
  let downAt = null;
  const opts = {
    width: plotWidth(), height: traceHeight(),
    scales: {
      x: { time: false, auto: false, range: () => m.xRange() },
      y0: { auto: false, range: () => levelRange(m, 0) },
      y1: { auto: false, range: () => levelRange(m, 1) },
    },
    axes: [
      { splits: timeSplits, values: (u, v) => v.map(Figures.axisTime) },
      { scale: "y0", size: 72, stroke: COLOURS[0], splits: () => levelSplits(m, 0),
        values: (u, v) => levelLabels(m, 0, v) },
      { scale: "y1", side: 1, size: 72, stroke: COLOURS[1], grid: { show: false },
        splits: () => levelSplits(m, 1), values: (u, v) => levelLabels(m, 1, v) },
    ],
    legend: { show: false },
    cursor: { x: true, y: false, points: { show: false },
      drag: { x: true, y: false, setScale: false } },
    series: [{},
      { scale: "y0", stroke: COLOURS[0] }, { scale: "y0", stroke: COLOURS[0] },
      { scale: "y1", stroke: COLOURS[1] }, { scale: "y1", stroke: COLOURS[1] }],
    bands: [{ series: [1, 2], fill: COLOURS[0] + "44" }, { series: [3, 4], fill: COLOURS[1] + "44" }],
    hooks: {
      draw: [(u) => drawOverlay(m, u)],
      setCursor: [(u) => showHover(m, u)],
      // A drag zooms in time; the page keeps the zoom until a double-click.
      setSelect: [(u) => {
        const s = u.select;
        if (s.width > 3) {
          m.zoom = [u.posToVal(s.left, "x"), u.posToVal(s.left + s.width, "x")];
          u.setScale("x", { min: m.zoom[0], max: m.zoom[1] });
          if (m.lastSamples) showMeasurements(m, m.lastSamples);
        }
        u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
      }],
    },
  };
  const u = new uPlot(opts, [[0, 1], [null, null], [null, null], [null, null], [null, null]], el);
  u.over.addEventListener("mousedown", (e) => { downAt = e.clientX; });
  u.over.addEventListener("click", (e) => {
    if (downAt !== null && Math.abs(e.clientX - downAt) > 3) return; // the end of a drag
    placeCursor(m, u, e.offsetX, e.offsetY);
  });
  u.over.addEventListener("dblclick", () => {
    m.zoom = null;
    u.setScale("x", toScale(m.xRange()));
    if (m.lastSamples) showMeasurements(m, m.lastSamples);
  });
  return u;
}

function toScale([min, max]) { return { min, max }; }

function makeFftPlot(m, el) {
  const opts = {
    width: plotWidth(), height: fftHeight(),
    scales: { x: { time: false }, y: { auto: false, range: () => (m.linear() ? [0, 1.05] : [-140, 5]) } },
    axes: [{ values: (u, v) => v.map(Figures.axisFrequency) },
      { size: 80, values: (u, v) => v.map((d) => Figures.axisSpectrum(d, m.linear())) }],
    legend: { show: false },
    cursor: { show: false },
    series: [{}, { stroke: COLOURS[0] }, { stroke: COLOURS[1] }],
  };
  return new uPlot(opts, [[0], [0], [0]], el);
}

function bitsControl(container, writable, onChange) {
  const boxes = [];
  for (let bit = 7; bit >= 0; --bit) {
    const label = document.createElement("label");
    if (writable) {
      const box = document.createElement("input");
      box.type = "checkbox";
      box.dataset.bit = bit;
      box.addEventListener("change", onChange);
      label.append(box);
      boxes[bit] = box;
    } else {
      const led = document.createElement("span");
      led.className = "led";
      label.append(led);
      boxes[bit] = led;
    }
    label.append(String(bit));
    container.append(label);
  }
  return boxes;
}

// Only modules on screen are drawn: a picture nobody sees would only slow the others. A
// module scrolled into view shows its latest picture at once.
const onScreen = new IntersectionObserver((entries) => {
  for (const e of entries) {
    const m = modules.get(Number(e.target.dataset.id));
    if (m) m.visible = e.isIntersecting;
  }
  askForSamples();
});

// The server sends the samples for the measurements of the modules on screen only.
let askedFor = "";
function askForSamples() {
  const ids = [...modules.values()].filter((m) => m.visible).map((m) => m.id);
  if (ids.join() === askedFor || !socket || socket.readyState !== WebSocket.OPEN) return;
  askedFor = ids.join();
  send({ op: "samples", ids });
}

// --- cursors and the hover read-out ---------------------------------------------------------

function placeCursor(m, u, x, y) {
  const key = $(".place", m.node).value;
  if (key === "none") return;
  m.cursors[key] = key.startsWith("t") ? u.posToVal(x, "x") : u.posToVal(y, "y" + m.cursors.channel);
  showCursors(m);
  u.redraw(false);
}

function setReadout(el, text, value) {
  el.textContent = text;
  el.dataset.value = value === null || value === undefined ? "" : String(value);
}

function showCursors(m) {
  const c = m.cursors;
  const r = $(".cursorReadout", m.node);
  const ch = c.channel;
  setReadout($(".t1", r), Figures.time(c.t1), c.t1);
  setReadout($(".t2", r), Figures.time(c.t2), c.t2);
  const dt = c.t1 !== null && c.t2 !== null ? c.t2 - c.t1 : null;
  setReadout($(".dt", r), Figures.time(dt), dt);
  const inverse = dt ? 1 / Math.abs(dt) : null;
  setReadout($(".inverse", r), Figures.frequency(inverse), inverse);
  setReadout($(".l1", r), Figures.level(m, ch, c.l1 === null ? null : Math.round(c.l1)), c.l1);
  setReadout($(".l2", r), Figures.level(m, ch, c.l2 === null ? null : Math.round(c.l2)), c.l2);
  const dl = c.l1 !== null && c.l2 !== null ? c.l2 - c.l1 : null;
  setReadout($(".dl", r), Figures.levelDelta(m, ch, dl === null ? null : Math.round(dl)), dl);
}

function showHover(m, u) {
  const el = $(".hover", m.node);
  const idx = u.cursor.idx;
  if (idx === null || idx === undefined || u.cursor.left < 0 || !m.shownData) {
    el.textContent = "";
    return;
  }
  const d = m.shownData;
  const t = u.posToVal(u.cursor.left, "x");
  const parts = ["t " + Figures.time(t)];
  for (let ch = 0; ch < 2; ++ch) {
    if (!m.channels[ch].visible) continue;
    const high = d[1 + 2 * ch][idx];
    const low = d[2 + 2 * ch][idx];
    if (high === undefined || high === null) continue;
    parts.push(Figures.channel(m, ch) + " " + (low === high ? Figures.level(m, ch, low)
      : Figures.level(m, ch, low) + " to " + Figures.level(m, ch, high)));
  }
  el.textContent = parts.join("   ");
}

// --- one module ----------------------------------------------------------------------------

// A module of another host: labelled HOST:ID wherever the page names it. Its host takes the
// trigger with a start only, and a read-only host takes no setting at all: those controls are
// disabled, each saying why, since a click could only bring the host's refusal. What stays
// is this view's own: Start and Stop (join and leave what the host acquires, for a read-only
// host), scale and name, Record and the view.
function showHost(m, st) {
  m.host = st.host;
  const label = st.host + ":" + st.hostModule;
  $(".id", m.node).textContent = label;
  m.node.dataset.host = st.host;
  const a = $('#jump a[href="#module-' + m.id + '"]');
  if (a) a.textContent = label;
  const off = (el, why) => { el.disabled = true; el.title = why; };
  off($(".triggerCmd", m.node), "host " + st.host + " takes the trigger with a start only");
  if (st.readOnly) {
    const why = "host " + st.host + " serves read-only: it takes no settings";
    const badge = document.createElement("span");
    badge.className = "badge off readonly";
    badge.textContent = "read-only host";
    badge.title = why + "; this view joins what it acquires";
    $("h2", m.node).append(" ", badge);
    for (const cls of [".clock", ".threshold", ".inputTypes"]) off($(cls, m.node), why);
    m.outBits.forEach((box) => off(box, why));
    $(".start", m.node).title = "join what host " + st.host + " acquires, in this view";
    $(".stop", m.node).title = "leave what host " + st.host + " acquires, in this view only";
  }
}

function addModule(id) {
  const node = $("#moduleTemplate").content.firstElementChild.cloneNode(true);
  node.id = "module-" + id;
  node.dataset.id = id;
  $(".id", node).textContent = id;
  $("#modules").append(node);
  const m = {
    id, node, pendingTrace: null, pendingSpectrum: null, pendingSamples: null, recording: false,
    zoom: null, triggered: false, shownData: null, rate: 100000,
    channels: [0, 1].map(() => ({ visible: true, perDiv: COUNTS_PER_DIV[0], offset: 32768 })),
    cursors: { t1: null, t2: null, l1: null, l2: null, channel: 0 },
    single: { armedAfter: null, held: false, heldAt: null },
    lastEnd: 0,
  };
  m.xRange = () => m.zoom || fullRange(m.rate);
  m.linear = () => $("#fftScale").value === "linear";
  m.trace = makeTracePlot(m, $(".trace", node));
  m.fft = makeFftPlot(m, $(".fft", node));
  for (let ch = 0; ch < 2; ++ch) setUpChannel(m, ch);
  $(".cursorChannel", node).addEventListener("change", (e) => {
    m.cursors.channel = Number(e.target.value);
    m.cursors.l1 = m.cursors.l2 = null;
    showCursors(m);
    m.trace.redraw(false);
  });
  $(".clearCursors", node).addEventListener("click", () => {
    Object.assign(m.cursors, { t1: null, t2: null, l1: null, l2: null });
    showCursors(m);
    m.trace.redraw(false);
  });
  showCursors(m);
  m.inBits = bitsControl($(".dioIn", node), false);
  m.outBits = bitsControl($(".dioOut", node), true, () => {
    let value = 0;
    m.outBits.forEach((box, bit) => { if (box.checked) value |= 1 << bit; });
    send({ op: "dio-write", id, value: String(value) });
  });
  $(".start", node).addEventListener("click", () => send({ op: "start", id }));
  $(".stop", node).addEventListener("click", () => send({ op: "stop", id }));
  $(".triggerCmd", node).addEventListener("click", () => send({ op: "trigger", id }));
  $(".apply", node).addEventListener("click", async () => {
    showMessage("");
    for (const [cls, op] of [[".clock", "clock"], [".threshold", "threshold"], [".inputTypes", "input-type"]]) {
      const value = $(cls, node).value.trim();
      if (value === "") continue;
      const reply = await send({ op, id, value });
      if (!reply.ok) return;
    }
    // A scale and a name as acquire's --scale and --name take them.
    for (const [cls, key] of [[".scale", "scale"], [".chName", "name"]]) {
      const value = $(cls, node).value.trim();
      if (value === "") continue;
      const reply = await send({ op: "calibrate", id, [key]: value });
      if (!reply.ok) return;
    }
  });
  $(".recordBtn", node).addEventListener("click", async () => {
    const action = m.recording ? "stop" : "start";
    const request = { op: "record", id, action };
    // The note belongs to the capture it starts; the server checks it as acquire's --note.
    const note = $(".recordNote", node).value.trim();
    if (action === "start" && note !== "") request.note = note;
    const reply = await send(request);
    if (!reply.ok) return;
    if (action === "start") {
      $(".recordNote", node).value = "";
      m.recording = true;
      $(".recordBtn", node).textContent = "Stop recording";
      $(".recordInfo", node).textContent = "recording to " + reply.path;
    } else {
      m.recording = false;
      $(".recordBtn", node).textContent = "Record";
      showRecording(m, reply.recording);
    }
  });
  modules.set(id, m);
  m.visible = true;
  onScreen.observe(node);
  window.scopeStats.traces[id] = 0;
  showSingle(m);
}

// A channel's legend: its name and colour, whether it shows, its counts per division and
// the level at the middle of the screen.
function setUpChannel(m, ch) {
  const row = $(".chan" + ch, m.node);
  $(".swatch", row).style.background = COLOURS[ch];
  $(".name", row).textContent = Figures.channel(m, ch);
  const scale = $(".perDiv", row);
  for (const v of COUNTS_PER_DIV) {
    const o = document.createElement("option");
    o.value = v;
    o.textContent = Figures.levelDelta(m, ch, v) + "/div";
    scale.append(o);
  }
  const apply = () => {
    const c = m.channels[ch];
    c.visible = $(".shown", row).checked;
    c.perDiv = Number(scale.value);
    const offset = Number($(".offset", row).value);
    if (Number.isFinite(offset)) c.offset = offset;
    m.trace.setSeries(1 + 2 * ch, { show: c.visible });
    m.trace.setSeries(2 + 2 * ch, { show: c.visible });
    m.fft.setSeries(1 + ch, { show: c.visible });
    $(".ch" + ch, m.node).classList.toggle("hiddenChannel", !c.visible);
    m.trace.setScale("y" + ch, toScale(levelRange(m, ch)));
  };
  for (const sel of [".shown", ".perDiv", ".offset"]) $(sel, row).addEventListener("change", apply);
}

function showRecording(m, r) {
  if (!r) return;
  let text = (r.active ? "recording to " : "wrote ") + r.path + ": " + r.frames + " frames";
  if (r.lostFrames) text += ", " + r.lostFrames + " lost";
  if (r.overrun) {
    // The library's flag stays set after the first refused sample: only that gap is placed.
    const places = (r.overruns || []).map((o) =>
      "ch" + o.channel + " before a frame from " + o.first + " to " + o.last);
    text += ", overrun" + (places.length ? " (" + places.join("; ") +
      "; later gaps cannot be seen)" : "");
  }
  if (r.unplugged) text += ", module unplugged";
  if (r.error) text += ", " + r.error;
  if (!r.active) text += r.complete ? " (complete)" : " (incomplete)";
  $(".recordInfo", m.node).textContent = text;
  m.lastRecording = r;
}

// --- frames from the server ------------------------------------------------------------------

function readTrace(buffer) {
  const v = new DataView(buffer);
  const id = v.getUint8(1);
  const flags = v.getUint8(3);
  const columns = v.getUint32(4, true);
  const shown = v.getUint32(8, true);
  const triggerAt = v.getUint32(12, true);
  const frameRate = v.getFloat64(16, true);
  const end = v.getFloat64(24, true);
  const x = new Float64Array(columns);
  const zero = windowZero(triggerAt, shown, frameRate);
  for (let c = 0; c < columns; ++c) {
    x[c] = ((c + 0.5) * shown / columns - zero) / frameRate;
  }
  const series = [];
  for (let ch = 0; ch < 2; ++ch) {
    const base = TRACE_HEADER + ch * columns * 4;
    series.push(new Uint16Array(buffer, base, columns), new Uint16Array(buffer, base + columns * 2, columns));
  }
  // uPlot's order: max above min for each channel.
  return { id, flags, shown, triggerAt, rate: frameRate, end, zero,
    data: [x, series[1], series[0], series[3], series[2]] };
}

// The frame of a window at time 0: frame j shows at (j - zero) / rate. A triggered window
// has its trigger point at 0; one without an edge shows the latest samples on the same
// axis, the newest at its right end.
function windowZero(triggerAt, shown, rate) {
  if (triggerAt !== 0xFFFFFFFF) return triggerAt;
  if (!view) return 0;
  return -fullRange(rate)[0] * rate - (windowFrames(rate) - shown);
}

function readSamples(buffer) {
  const v = new DataView(buffer);
  const count = v.getUint32(4, true);
  return { id: v.getUint8(1), flags: v.getUint8(3), count, stride: v.getUint32(8, true),
    rate: v.getFloat64(16, true), end: v.getFloat64(24, true),
    channels: [new Uint16Array(buffer, SAMPLES_HEADER, count),
      new Uint16Array(buffer, SAMPLES_HEADER + count * 2, count)] };
}

function readSpectrum(buffer) {
  const v = new DataView(buffer);
  const id = v.getUint8(1);
  const points = v.getUint32(4, true);
  const binHz = v.getFloat64(8, true);
  const x = new Float64Array(points);
  for (let i = 0; i < points; ++i) x[i] = (i + 0.5) * binHz;
  return { id, binHz, data: [x, new Float32Array(buffer, SPECTRUM_HEADER, points),
    new Float32Array(buffer, SPECTRUM_HEADER + points * 4, points)] };
}

// In single shot, the first triggered picture whose edge came after Arm is kept; nothing
// replaces it until the next Arm.
function singleTakes(m, t) {
  const s = m.single;
  if (!singleShot) return true;
  if (s.held || s.armedAfter === null) return false;
  if (!(t.flags & 1) || t.end - t.shown + t.triggerAt < s.armedAfter) return false;
  s.held = true;
  s.heldAt = t.end;
  showSingle(m);
  return true;
}

function onBinary(buffer) {
  const kind = new Uint8Array(buffer, 0, 1)[0];
  if (kind === FRAME_TRACE) {
    const t = readTrace(buffer);
    const m = modules.get(t.id);
    if (!m) return;
    m.lastEnd = t.end;
    m.lastTrace = { end: t.end, zero: t.zero };
    if (t.flags & 1) m.lastTriggerFrame = t.end - t.shown + t.triggerAt;
    if (singleTakes(m, t)) m.pendingTrace = t;
  } else if (kind === FRAME_SAMPLES) {
    const s = readSamples(buffer);
    const m = modules.get(s.id);
    if (!m) return;
    // The samples come right after the trace of the same window.
    if (m.lastTrace && m.lastTrace.end === s.end) s.zero = m.lastTrace.zero;
    // In single shot only the samples of the held picture count.
    if (!singleShot || (m.single.held && s.end === m.single.heldAt)) m.pendingSamples = s;
  } else if (kind === FRAME_SPECTRUM) {
    const s = readSpectrum(buffer);
    const m = modules.get(s.id);
    if (m && !(singleShot && m.single.held)) m.pendingSpectrum = s;
  }
}

function setBadge(el, text, cls) {
  el.textContent = text;
  el.className = el.className.split(" ").filter((c) => !["ok", "off", "bad", "hidden", "warn"].includes(c)).join(" ") + " " + cls;
}

// The kit as it says of itself: simulated modules stand out, a kit that does not say is
// said to be unknown, never taken for real.
function showKit(kit) {
  const el = $("#kit");
  if (!kit) {
    setBadge(el, "", "hidden");
    return;
  }
  if (kit.simulated === true) {
    setBadge(el, `SIMULATED modules (${kit.name} kit ${kit.version})`, "warn");
  } else if (kit.simulated === false) {
    setBadge(el, `${kit.name} kit ${kit.version}`, "ok");
  } else {
    setBadge(el, `${kit.name === "vendor" ? "the vendor's kit" : kit.name}: simulated not said`, "off");
  }
}

function showSingle(m) {
  const badge = $(".single", m.node);
  if (!singleShot) setBadge(badge, "", "hidden");
  else if (m.single.held) setBadge(badge, "held", "warn");
  else if (m.single.armedAfter !== null) setBadge(badge, "armed", "ok");
  else setBadge(badge, "not armed", "off");
}

function arm() {
  for (const m of modules.values()) {
    m.single = { armedAfter: m.lastEnd, held: false, heldAt: null };
    showSingle(m);
  }
}

const MEASUREMENTS = ["min", "max", "peakToPeak", "mean", "rms", "acRms", "frequency", "period",
  "duty", "rise", "fall"];

// Measures the samples on screen: of the whole window, or of the part zoomed into.
function showMeasurements(m, s) {
  m.lastSamples = s;
  const interval = s.stride / s.rate;
  let first = 0;
  let end = s.count;
  if (m.zoom && s.zero !== undefined) {
    first = Math.max(0, Math.ceil((m.zoom[0] * s.rate + s.zero) / s.stride));
    end = Math.min(s.count, Math.floor((m.zoom[1] * s.rate + s.zero) / s.stride) + 1);
  }
  const results = s.channels.map((samples) => scopeMeasure.measure(samples.subarray(first, Math.max(first, end)), interval));
  window.scopeStats.measurements[m.id] = results;
  results.forEach((r, ch) => {
    const row = $(".ch" + ch, m.node);
    const text = {
      min: Figures.level(m, ch, r.min), max: Figures.level(m, ch, r.max),
      peakToPeak: Figures.levelDelta(m, ch, r.peakToPeak), mean: Figures.level(m, ch, r.mean),
      rms: Figures.level(m, ch, r.rms), acRms: Figures.levelDelta(m, ch, r.acRms),
      frequency: Figures.frequency(r.frequency), period: Figures.time(r.period),
      duty: Figures.share(r.duty), rise: Figures.resolvedTime(r.rise, interval),
      fall: Figures.resolvedTime(r.fall, interval),
    };
    for (const key of MEASUREMENTS) $("." + key, row).textContent = text[key];
  });
  const part = first > 0 || end < s.count ? "the zoomed part" : "the window";
  $(".measureNote", m.node).textContent = s.stride > 1
    ? "measured on every " + s.stride + "th sample of " + part
    : part === "the window" ? "" : "measured on " + part;
}

// The strongest line of each channel's spectrum; its frequency refined by the server's
// figures when they name the same line.
function showPeaks(m, s) {
  const linear = m.linear();
  const peaks = [];
  for (let ch = 0; ch < 2; ++ch) {
    const values = linear ? Array.from(s.data[1 + ch], scopeMeasure.linear) : s.data[1 + ch];
    const p = scopeMeasure.spectrumPeak(s.data[0], values);
    const el = $(".peak" + ch, m.node);
    if (!p) {
      el.textContent = "";
      peaks.push(null);
      continue;
    }
    const f = window.scopeStats.status?.modules.find((x) => x.id === m.id)?.figures?.[ch]?.frequency;
    const frequency = f && Math.abs(f - p.frequency) <= s.binHz ? f : p.frequency;
    peaks.push({ frequency, value: p.value });
    el.textContent = Figures.channel(m, ch) + " peak " + Figures.frequency(frequency) + ", " +
      Figures.spectrum(p.value, linear);
  }
  window.scopeStats.peaks[m.id] = peaks;
  return linear ? [s.data[0], ...[1, 2].map((i) => Array.from(s.data[i], scopeMeasure.linear))] : s.data;
}

function onStatus(s) {
  window.scopeStats.status = s;
  // Another page changed the shared view: show its settings here too.
  if (s.view && view && JSON.stringify(s.view) !== JSON.stringify(view)) {
    const axisChanged = s.view.timePerDiv !== view.timePerDiv ||
      s.view.trigger.position !== view.trigger.position || s.view.trigger.mode !== view.trigger.mode;
    view = s.view;
    setUpHeader(view);
    for (const m of modules.values()) {
      if (axisChanged) m.zoom = null;
      m.trace.setScale("x", toScale(m.xRange()));
      m.trace.redraw(false);
    }
  }
  for (const st of s.modules) {
    const m = modules.get(st.id);
    if (!m) continue;
    const node = m.node;
    if (st.host !== undefined && !m.host) showHost(m, st);
    node.classList.toggle("absent", !st.present);
    setBadge($(".presence", node), st.present ? "present" : "absent", st.present ? "ok" : "bad");
    setBadge($(".run", node), st.running ? "acquiring" : "stopped", st.running ? "ok" : "off");
    if (st.rate !== undefined) setBadge($(".rate", node), Figures.rate(st.rate, st.rateSource), "off");
    const calibration = JSON.stringify(st.calibration || null);
    if (calibration !== m.calibrationText) {
      // New names and units: the axes and legends take them at the next picture.
      m.calibrationText = calibration;
      m.calibration = st.calibration || null;
      for (let ch = 0; ch < 2; ++ch) {
        $(".ch" + ch + " th", node).textContent = Figures.channel(m, ch);
        const row = $(".chan" + ch, node);
        $(".name", row).textContent = Figures.channel(m, ch);
        for (const o of $(".perDiv", row).options) o.textContent = Figures.levelDelta(m, ch, Number(o.value)) + "/div";
      }
      m.trace.redraw(false, true);
    }
    st.overrun.forEach((flag, ch) => setBadge($(".overrun" + ch, node), "ch" + ch + " overrun", flag ? "bad" : "hidden"));
    for (let ch = 0; ch < 2; ++ch) {
      const row = $(".ch" + ch, node);
      $(".fill meter", row).value = st.fill[ch];
      $(".fill span", row).textContent = st.fill[ch] + " %";
    }
    if (st.dioIn !== null) m.inBits.forEach((led, bit) => led.classList.toggle("on", (st.dioIn >> bit) & 1));
    if (st.dioOut !== null && document.activeElement?.closest?.(".dioOut") == null) {
      m.outBits.forEach((box, bit) => { box.checked = ((st.dioOut >> bit) & 1) === 1; });
    }
    if (st.recording) {
      if (!st.recording.active && m.recording) {
        m.recording = false;
        $(".recordBtn", node).textContent = "Record";
      }
      showRecording(m, st.recording);
    }
    if (st.error && !st.present) showMessage(st.error);
  }
}

// --- the header: time base, trigger, FFT -------------------------------------------------

function sendView() {
  const mode = $("#trigMode").value;
  const wasSingle = singleShot;
  singleShot = mode === "single";
  $("#arm").disabled = !singleShot;
  const holdoffMs = Number($("#trigHoldoff").value);
  // The field is in ms, the server's bound in seconds: the page says it in the field's unit.
  if (!(holdoffMs >= 0 && holdoffMs <= 10000)) {
    showMessage("the hold-off must be 0 to 10000 ms");
    return Promise.resolve({ ok: false });
  }
  const holdoff = holdoffMs / 1000;
  const request = {
    op: "view",
    timePerDiv: Number($("#timePerDiv").value),
    trigger: {
      // Single shot is the page's own: the server triggers as in normal mode.
      mode: singleShot ? "normal" : mode,
      channel: Number($("#trigChannel").value),
      level: Number($("#trigLevel").value),
      edge: $("#trigEdge").value,
      position: Number($("#trigPosition").value) / 100,
      holdoff,
    },
    fft: { window: $("#fftWindow").value, average: Number($("#fftAverage").value) },
  };
  const before = view && [view.timePerDiv, view.trigger.position].join();
  return send(request).then((reply) => {
    const axisChanged = reply.ok && before !== [view.timePerDiv, view.trigger.position].join();
    for (const m of modules.values()) {
      if (axisChanged) m.zoom = null;
      if (singleShot !== wasSingle) m.single = { armedAfter: null, held: false, heldAt: null };
      showSingle(m);
      m.trace.setScale("x", toScale(m.xRange()));
    }
    // A held picture belongs to the axis it was caught on: a new one arms again.
    if (singleShot && wasSingle && axisChanged) arm();
    return reply;
  });
}
window.scopeView = sendView;

function setUpHeader(v) {
  const select = $("#timePerDiv");
  select.innerHTML = "";
  for (const t of TIME_PER_DIV) {
    const o = document.createElement("option");
    o.value = t;
    o.textContent = Figures.axisTime(t) + "/div";
    if (Math.abs(t - v.timePerDiv) < t * 1e-6) o.selected = true;
    select.append(o);
  }
  $("#trigMode").value = singleShot ? "single" : v.trigger.mode;
  $("#trigChannel").value = String(v.trigger.channel);
  $("#trigLevel").value = v.trigger.level;
  $("#trigEdge").value = v.trigger.edge;
  $("#trigPosition").value = Math.round(v.trigger.position * 100);
  $("#trigHoldoff").value = +(v.trigger.holdoff * 1000).toFixed(3);
  if (v.fft) {
    $("#fftWindow").value = v.fft.window;
    $("#fftAverage").value = String(v.fft.average);
  }
  for (const sel of ["#timePerDiv", "#trigMode", "#trigChannel", "#trigLevel", "#trigEdge",
    "#trigPosition", "#trigHoldoff", "#fftWindow", "#fftAverage"]) {
    $(sel).onchange = sendView;
  }
  $("#arm").disabled = !singleShot;
}

function connect() {
  socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  socket.binaryType = "arraybuffer";
  socket.onopen = () => {
    setBadge($("#connection"), "connected", "ok");
    window.scopeStats.connected = true;
  };
  socket.onclose = () => {
    setBadge($("#connection"), "disconnected", "bad");
    window.scopeStats.connected = false;
    for (const [, resolve] of waiting) resolve({ ok: false, error: "connection closed" });
    waiting.clear();
    setTimeout(connect, 1000);
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== "string") {
      onBinary(event.data);
      return;
    }
    const msg = JSON.parse(event.data);
    if (msg.type === "hello") {
      view = msg.view;
      showKit(msg.kit);
      $("#modules").innerHTML = "";
      onScreen.disconnect();
      modules.clear();
      setUpHeader(msg.view);
      moduleCount = msg.modules.length;
      msg.modules.forEach(addModule);
      const jump = $("#jump");
      jump.innerHTML = "";
      if (msg.modules.length > 1) {
        for (const id of msg.modules) {
          const a = document.createElement("a");
          a.href = "#module-" + id;
          a.textContent = id;
          jump.append(a);
        }
      }
      send({ op: "view", columns: columnsFor(plotWidth()) });
      askedFor = "";
      askForSamples();
    } else if (msg.type === "status") {
      onStatus(msg);
    } else if (msg.type === "reply") {
      const resolve = waiting.get(msg.seq);
      waiting.delete(msg.seq);
      if (resolve) resolve(msg);
    }
  };
}

// Draws the newest picture of each module on screen once per animation frame. The page's
// pictures per second are those of an average module on screen: new pictures drawn in the
// last second, divided by the modules on screen.
let drawnThisSecond = 0;
let secondStart = performance.now();
function draw(now) {
  const fftOn = $("#showFft").checked;
  document.body.classList.toggle("fft-on", fftOn);
  for (const m of modules.values()) {
    if (!m.visible) continue;
    if (m.pendingTrace) {
      const t = m.pendingTrace;
      m.rate = t.rate;
      m.triggered = (t.flags & 1) !== 0;
      m.shownData = t.data;
      // One redraw for the new data and its axis.
      m.trace.batch(() => {
        m.trace.setData(t.data, false);
        m.trace.setScale("x", toScale(m.xRange()));
      });
      m.node.dataset.triggered = m.triggered ? "1" : "0";
      m.pendingTrace = null;
      window.scopeStats.traces[m.id] += 1;
      window.scopeStats.pictures += 1;
      drawnThisSecond += 1;
    }
    if (m.pendingSamples) {
      showMeasurements(m, m.pendingSamples);
      m.pendingSamples = null;
    }
    if (m.pendingSpectrum && fftOn) {
      m.fft.setData(showPeaks(m, m.pendingSpectrum));
      m.pendingSpectrum = null;
    }
  }
  if (now - secondStart >= 1000) {
    const shown = Math.max(1, [...modules.values()].filter((m) => m.visible).length);
    window.scopeStats.fps = drawnThisSecond * 1000 / (now - secondStart) / shown;
    $("#fps").textContent = window.scopeStats.fps.toFixed(0) + " pictures/s";
    drawnThisSecond = 0;
    secondStart = now;
  }
  requestAnimationFrame(draw);
}

let lastWidth = 0;
new ResizeObserver(() => {
  const width = plotWidth();
  if (width === lastWidth) return;
  lastWidth = width;
  for (const m of modules.values()) {
    m.trace.setSize({ width, height: traceHeight() });
    m.fft.setSize({ width, height: fftHeight() });
  }
  if (socket && socket.readyState === WebSocket.OPEN) send({ op: "view", columns: columnsFor(width) });
}).observe(document.body);

$("#arm").addEventListener("click", arm);
$("#fftScale").addEventListener("change", () => {
  for (const m of modules.values()) m.fft.redraw(true);
});
connect();
requestAnimationFrame(draw);
