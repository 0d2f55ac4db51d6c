// The live view's page: one WebSocket to the tool; JSON for control and figures, binary
// frames for traces (min/max per screen column) and spectra. Pictures are drawn once per
// animation frame, the latest of each module only.
"use strict";

const FRAME_TRACE = 1;
const FRAME_SPECTRUM = 2;
const TRACE_HEADER = 32;
const SPECTRUM_HEADER = 24;
const TIME_PER_DIV = [1e-6, 2e-6, 5e-6, 1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3, 2e-3, 5e-3,
  1e-2, 2e-2, 5e-2, 0.1, 0.2, 0.5, 1];

const modules = new Map(); // id -> view of one module
let socket = null;
let seq = 0;
const waiting = new Map(); // seq -> resolve
let rate = 100000;

// What the browser test and the benchmark read.
window.scopeStats = { fps: 0, pictures: 0, traces: {}, status: null, connected: false };

function $(sel, root = document) { return root.querySelector(sel); }

function showMessage(text) { $("#message").textContent = text || ""; }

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
    return reply;
  });
}
window.scopeSend = send;

function formatTime(seconds) {
  const a = Math.abs(seconds);
  if (a >= 1) return seconds.toFixed(2) + " s";
  if (a >= 1e-3) return (seconds * 1e3).toFixed(2) + " ms";
  return (seconds * 1e6).toFixed(1) + " µs";
}

function formatHz(hz) {
  if (hz >= 1e6) return (hz / 1e6).toFixed(4) + " MHz";
  if (hz >= 1e3) return (hz / 1e3).toFixed(4) + " kHz";
  return hz.toFixed(2) + " Hz";
}

function axisHz(hz) {
  if (hz >= 1e6) return hz / 1e6 + " MHz";
  if (hz >= 1e3) return hz / 1e3 + " kHz";
  return hz + " Hz";
}

function plotWidth() { return Math.max(320, Math.min(1000, window.innerWidth - 60)); }

function makeTracePlot(el) {
  const opts = {
    width: plotWidth(), height: 220,
    scales: { x: { time: false }, y: { range: [0, 65535] } },
    axes: [{ values: (u, v) => v.map(formatTime) }, { size: 60 }],
    legend: { show: false },
    cursor: { show: false },
    series: [{},
      { label: "ch0 max", stroke: "#1f6fb2" }, { label: "ch0 min", stroke: "#1f6fb2" },
      { label: "ch1 max", stroke: "#c0392b" }, { label: "ch1 min", stroke: "#c0392b" }],
    bands: [{ series: [1, 2], fill: "#1f6fb244" }, { series: [3, 4], fill: "#c0392b44" }],
  };
  return new uPlot(opts, [[0], [0], [0], [0], [0]], el);
}

function makeFftPlot(el) {
  const opts = {
    width: plotWidth(), height: 180,
    scales: { x: { time: false }, y: { range: [-140, 5] } },
    axes: [{ values: (u, v) => v.map(axisHz) }, { size: 70, values: (u, v) => v.map((d) => d + " dB") }],
    legend: { show: false },
    cursor: { show: false },
    series: [{}, { stroke: "#1f6fb2" }, { stroke: "#c0392b" }],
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
});

function addModule(id) {
  const node = $("#moduleTemplate").content.firstElementChild.cloneNode(true);
  node.id = "module-" + id;
  node.dataset.id = id;
  $(".id", node).textContent = id;
  $("#modules").append(node);
  const m = { id, node, pendingTrace: null, pendingSpectrum: null, recording: false };
  m.trace = makeTracePlot($(".trace", node));
  m.fft = makeFftPlot($(".fft", node));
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
  });
  $(".recordBtn", node).addEventListener("click", async () => {
    const action = m.recording ? "stop" : "start";
    const reply = await send({ op: "record", id, action });
    if (!reply.ok) return;
    if (action === "start") {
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
}

function showRecording(m, r) {
  if (!r) return;
  let text = (r.active ? "recording to " : "wrote ") + r.path + ": " + r.frames + " frames";
  if (r.lostFrames) text += ", " + r.lostFrames + " lost";
  if (r.overrun) text += ", overrun";
  if (r.unplugged) text += ", module unplugged";
  if (r.error) text += ", " + r.error;
  if (!r.active) text += r.complete ? " (complete)" : " (incomplete)";
  $(".recordInfo", m.node).textContent = text;
  m.lastRecording = r;
}

function readTrace(buffer) {
  const v = new DataView(buffer);
  const id = v.getUint8(1);
  const flags = v.getUint8(3);
  const columns = v.getUint32(4, true);
  const shown = v.getUint32(8, true);
  const triggerAt = v.getUint32(12, true);
  const frameRate = v.getFloat64(16, true);
  const zero = triggerAt === 0xFFFFFFFF ? 0 : triggerAt;
  const x = new Float64Array(columns);
  for (let c = 0; c < columns; ++c) {
    x[c] = ((c + 0.5) * shown / columns - zero) / frameRate;
  }
  const series = [];
  for (let ch = 0; ch < 2; ++ch) {
    const base = TRACE_HEADER + ch * columns * 4;
    series.push(new Uint16Array(buffer, base, columns), new Uint16Array(buffer, base + columns * 2, columns));
  }
  // uPlot's order: max above min for each channel.
  return { id, flags, data: [x, series[1], series[0], series[3], series[2]] };
}

function readSpectrum(buffer) {
  const v = new DataView(buffer);
  const id = v.getUint8(1);
  const points = v.getUint32(4, true);
  const binHz = v.getFloat64(8, true);
  const x = new Float64Array(points);
  for (let i = 0; i < points; ++i) x[i] = (i + 0.5) * binHz;
  return { id, data: [x, new Float32Array(buffer, SPECTRUM_HEADER, points),
    new Float32Array(buffer, SPECTRUM_HEADER + points * 4, points)] };
}

function onBinary(buffer) {
  const kind = new Uint8Array(buffer, 0, 1)[0];
  if (kind === FRAME_TRACE) {
    const t = readTrace(buffer);
    const m = modules.get(t.id);
    if (m) m.pendingTrace = t;
  } else if (kind === FRAME_SPECTRUM) {
    const s = readSpectrum(buffer);
    const m = modules.get(s.id);
    if (m) m.pendingSpectrum = s;
  }
}

function setBadge(el, text, cls) {
  el.textContent = text;
  el.className = el.className.split(" ").filter((c) => !["ok", "off", "bad", "hidden"].includes(c)).join(" ") + " " + cls;
}

function onStatus(s) {
  window.scopeStats.status = s;
  for (const st of s.modules) {
    const m = modules.get(st.id);
    if (!m) continue;
    const node = m.node;
    node.classList.toggle("absent", !st.present);
    setBadge($(".presence", node), st.present ? "present" : "absent", st.present ? "ok" : "bad");
    setBadge($(".run", node), st.running ? "acquiring" : "stopped", st.running ? "ok" : "off");
    st.overrun.forEach((flag, ch) => setBadge($(".overrun" + ch, node), "ch" + ch + " overrun", flag ? "bad" : "hidden"));
    for (let ch = 0; ch < 2; ++ch) {
      const row = $(".ch" + ch, node);
      const f = st.figures[ch];
      if (f) {
        $(".min", row).textContent = f.min;
        $(".max", row).textContent = f.max;
        $(".mean", row).textContent = f.mean.toFixed(1);
        $(".rms", row).textContent = f.rms.toFixed(1);
        $(".frequency", row).textContent = formatHz(f.frequency);
      }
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

function sendView() {
  return send({
    op: "view",
    timePerDiv: Number($("#timePerDiv").value),
    trigger: {
      mode: $("#trigMode").value,
      channel: Number($("#trigChannel").value),
      level: Number($("#trigLevel").value),
      edge: $("#trigEdge").value,
      position: Number($("#trigPosition").value) / 100,
    },
  });
}

function setUpHeader(view) {
  const select = $("#timePerDiv");
  select.innerHTML = "";
  for (const t of TIME_PER_DIV) {
    const o = document.createElement("option");
    o.value = t;
    o.textContent = formatTime(t) + "/div";
    if (Math.abs(t - view.timePerDiv) < t * 1e-6) o.selected = true;
    select.append(o);
  }
  $("#trigMode").value = view.trigger.mode;
  $("#trigChannel").value = String(view.trigger.channel);
  $("#trigLevel").value = view.trigger.level;
  $("#trigEdge").value = view.trigger.edge;
  $("#trigPosition").value = Math.round(view.trigger.position * 100);
  for (const sel of ["#timePerDiv", "#trigMode", "#trigChannel", "#trigLevel", "#trigEdge", "#trigPosition"]) {
    $(sel).onchange = sendView;
  }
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
      rate = msg.rate;
      $("#modules").innerHTML = "";
      onScreen.disconnect();
      modules.clear();
      msg.modules.forEach(addModule);
      setUpHeader(msg.view);
      send({ op: "view", columns: Math.round(plotWidth()) });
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
      m.trace.setData(m.pendingTrace.data);
      m.node.dataset.triggered = (m.pendingTrace.flags & 1) ? "1" : "0";
      m.pendingTrace = null;
      window.scopeStats.traces[m.id] += 1;
      window.scopeStats.pictures += 1;
      drawnThisSecond += 1;
    }
    if (m.pendingSpectrum && fftOn) {
      m.fft.setData(m.pendingSpectrum.data);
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

window.addEventListener("resize", () => {
  for (const m of modules.values()) {
    m.trace.setSize({ width: plotWidth(), height: 220 });
    m.fft.setSize({ width: plotWidth(), height: 180 });
  }
  send({ op: "view", columns: Math.round(plotWidth()) });
});

connect();
requestAnimationFrame(draw);
