// The live view's page in headless Chromium, driven by puppeteer-core, against the browser
// host (the scope server over simulated modules). Usage:
//   node browser_test.mjs HOST_PROGRAM WEB_FOLDER ARTIFACT_FOLDER
// Screenshots are left in ARTIFACT_FOLDER; the last line counts the checks.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { checks, expect, launchBrowser } from "./page_harness.mjs";

const [hostProgram, webFolder, artifacts] = process.argv.slice(2);
const { check, fail, end } = checks();
fs.mkdirSync(artifacts, { recursive: true });
const captures = fs.mkdtempSync(path.join(artifacts, "captures-"));

// A pulse train of 200 samples (500 Hz at 100 kS/s) with 20-sample ramps and a 30 % duty
// cycle at its middle level: rise and fall from 10 % to 90 % take 16 samples, 160 µs.
function writePulseTrain(file) {
  const frames = 20000;
  const wav = Buffer.alloc(44 + frames * 2);
  wav.write("RIFF", 0, "latin1");
  wav.writeUInt32LE(36 + frames * 2, 4);
  wav.write("WAVEfmt ", 8, "latin1");
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(100000, 24);
  wav.writeUInt32LE(200000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36, "latin1");
  wav.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; ++i) {
    const p = i % 200;
    const v = p < 20 ? 10000 + 2000 * p : p < 60 ? 50000 : p < 80 ? 50000 - 2000 * (p - 60) : 10000;
    wav.writeInt16LE(v - 32768, 44 + 2 * i);
  }
  fs.writeFileSync(file, wav);
}
const pulses = path.join(captures, "pulses.wav");
writePulseTrain(pulses);

// Module 0: the default sine and counter; 1: a square and a constant; 2: the pulse train
// and noise.
const host = spawn(hostProgram, [captures], {
  env: { ...process.env, QUELBRIN_SIM: "id=0,rate=100000,ch0=sine:1000:20000:32768,ch1=counter;" +
    "id=1,ch0=square:1000:20000:32768,ch1=constant:1000;" +
    `id=2,ch0=file:${pulses}:0:loop,ch1=noise:1000:32768:7` },
  stdio: ["pipe", "pipe", "inherit"],
});
host.on("error", (e) => {
  fail("cannot start " + hostProgram + ": " + e.message);
  end("browser");
});
const lines = readline.createInterface({ input: host.stdout });
const queue = [];
let waiter = null;
lines.on("line", (line) => {
  if (waiter) { const w = waiter; waiter = null; w(line); } else queue.push(line);
});
function nextLine(timeoutMs = 20000) {
  if (queue.length) return Promise.resolve(queue.shift());
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the host did not answer")), timeoutMs);
    waiter = (line) => { clearTimeout(timer); resolve(line); };
  });
}
async function ask(command) {
  host.stdin.write(command + "\n");
  return nextLine();
}

let browser = null;
try {
  const first = await nextLine();
  expect(first.startsWith("url "), "the host printed no address: " + first);
  const url = first.slice(4);
  browser = await launchBrowser(webFolder);
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 900 });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  const wait = (fn, arg, timeout = 20000) => page.waitForFunction(fn, { timeout, polling: 100 }, arg);

  await check("the page loads and connects, with nothing from elsewhere", async () => {
    await page.goto(url, { waitUntil: "load" });
    await wait(() => window.scopeStats && window.scopeStats.connected && document.querySelector("#module-0"));
    const origin = new URL(url).origin;
    const foreign = requests.filter((r) => !r.startsWith(origin) && !r.startsWith("ws://"));
    expect(foreign.length === 0, "fetched " + foreign.join(", "));
    expect(pageErrors.length === 0, pageErrors.join("; "));
  });

  await check("the header says the modules are simulated, as the kit says", async () => {
    const badge = await page.$eval("#kit", (e) => ({ text: e.textContent, cls: e.className }));
    expect(badge.text.startsWith("SIMULATED modules (simulated kit "), "badge says " + badge.text);
    expect(badge.cls.includes("warn") && !badge.cls.includes("hidden"), "badge class " + badge.cls);
  });

  await check("every module's traces draw", async () => {
    await wait(() => window.scopeStats.traces[0] > 20);
    const drawn = await page.$eval("#module-0 .trace canvas", (c) => c.width > 100);
    expect(drawn, "no canvas");
  });

  await check("the default 1 kHz sine reads 1 kHz within 1 %", async () => {
    await wait(() => {
      const m = window.scopeStats.status && window.scopeStats.status.modules[0];
      return m && m.figures.length === 2 && m.figures[0].frequency > 0;
    });
    const hz = await page.evaluate(() => window.scopeStats.status.modules[0].figures[0].frequency);
    expect(Math.abs(hz - 1000) <= 10, "read " + hz + " Hz");
    const shown = await page.$eval("#module-0 .ch0 .frequency", (e) => e.textContent);
    const m = /^([\d.]+) (Hz|kHz)$/.exec(shown);
    const shownHz = m ? Number(m[1]) * (m[2] === "kHz" ? 1000 : 1) : NaN;
    expect(Math.abs(shownHz - 1000) <= 10, "the page shows " + shown);
  });

  await check("the FFT view shows the spectrum", async () => {
    await page.click("#showFft");
    await wait(() => getComputedStyle(document.querySelector("#module-0 .fft")).display !== "none");
    await new Promise((r) => setTimeout(r, 600));
    await page.screenshot({ path: path.join(artifacts, "scope.png"), fullPage: true });
  });

  const near = (actual, expected, tolerance, what) =>
    expect(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Only the modules on screen are drawn: each check scrolls its module into view.
  async function show(id) {
    await page.$eval(`#module-${id}`, (e) => e.scrollIntoView({ block: "center" }));
    await sleep(200);
  }
  // The measurements of module `id`, once pictures have come since it came into view.
  async function measurements(id) {
    await show(id);
    const before = await page.evaluate((i) => window.scopeStats.traces[i], id);
    await wait(([i, n]) => window.scopeStats.traces[i] > n + 10 && window.scopeStats.measurements[i], [id, before]);
    await sleep(400);
    return page.evaluate((i) => window.scopeStats.measurements[i], id);
  }
  const cell = (id, ch, key) => page.$eval(`#module-${id} .ch${ch} .${key}`, (e) => e.textContent);

  await check("measurements: a sine's frequency and RMS", async () => {
    const [sine] = await measurements(0);
    near(sine.frequency, 1000, 1, "frequency");
    near(sine.period, 1e-3, 1e-6, "period");
    near(sine.acRms, 20000 / Math.SQRT2, 100, "AC RMS");
    near(sine.rms, Math.sqrt(32768 ** 2 + 20000 ** 2 / 2), 100, "RMS");
    near(sine.peakToPeak, 40000, 2, "peak-to-peak");
    expect((await cell(0, 0, "frequency")) === "1.0000 kHz", "shows " + await cell(0, 0, "frequency"));
    expect((await cell(0, 0, "period")) === "1.000 ms", "shows " + await cell(0, 0, "period"));
  });

  await check("measurements: a square's duty cycle and rise time, a constant's none", async () => {
    const [square, constant] = await measurements(1);
    near(square.frequency, 1000, 1, "frequency");
    near(square.duty, 0.5, 0.005, "duty cycle");
    expect(square.rise < 1e-5 && square.fall < 1e-5, `rise ${square.rise}, fall ${square.fall}: the edges are instant`);
    expect((await cell(1, 0, "rise")) === "< 10.00 µs", "shows " + await cell(1, 0, "rise"));
    expect((await cell(1, 0, "duty")) === "50.0 %", "shows " + await cell(1, 0, "duty"));
    expect(constant.frequency === null && constant.rise === null && constant.duty === null,
      "constant: " + JSON.stringify(constant));
    for (const key of ["frequency", "period", "duty", "rise", "fall"]) {
      expect((await cell(1, 1, key)) === "none", key + " shows " + await cell(1, 1, key));
    }
    expect((await cell(1, 1, "min")) === "1000" && (await cell(1, 1, "acRms")) === "0", "constant's levels");
  });

  await check("measurements: a pulse train's duty cycle, rise and fall; noise has no frequency", async () => {
    const [train, noise] = await measurements(2);
    near(train.frequency, 500, 0.5, "frequency");
    near(train.duty, 0.3, 0.002, "duty cycle");
    near(train.rise, 160e-6, 1e-6, "rise time");
    near(train.fall, 160e-6, 1e-6, "fall time");
    expect((await cell(2, 0, "rise")) === "160.00 µs", "shows " + await cell(2, 0, "rise"));
    expect(noise.frequency === null && noise.duty === null && noise.rise === null, "noise: " + JSON.stringify(noise));
    expect((await cell(2, 1, "frequency")) === "none", "noise shows " + await cell(2, 1, "frequency"));
  });

  // Page coordinates of a time and a level on module `id`'s trace.
  const at = (id, t, level, ch = 0) => page.evaluate(([i, t, l, c]) => {
    const u = window.scopeModule(i).trace;
    const r = u.over.getBoundingClientRect();
    return { x: r.left + u.valToPos(t, "x"), y: r.top + u.valToPos(l, "y" + c), perPixel: (u.scales.x.max - u.scales.x.min) / u.over.clientWidth };
  }, [id, t, level, ch]);

  await check("time and level cursors show their differences", async () => {
    await show(0);
    const readout = (cls) => page.$eval(`#module-0 .cursorReadout .${cls}`, (e) => ({ text: e.textContent, value: Number(e.dataset.value) }));
    for (const [key, t, level] of [["t1", -2e-3, 30000], ["t2", 3e-3, 30000], ["l1", 0, 10000], ["l2", 0, 50000]]) {
      await page.select("#module-0 .place", key);
      const p = await at(0, t, level);
      await page.mouse.click(p.x, p.y);
    }
    const { perPixel } = await at(0, 0, 0);
    const dt = await readout("dt");
    near(dt.value, 5e-3, 2 * perPixel, "ΔT");
    expect(/^5\.0\d\d ms$|^4\.9\d\d ms$/.test(dt.text), "ΔT shows " + dt.text);
    const inverse = await readout("inverse");
    near(inverse.value, 1 / dt.value, 1e-9, "1/ΔT");
    expect(/ Hz$/.test(inverse.text), "1/ΔT shows " + inverse.text);
    const dl = await readout("dl");
    near(dl.value, 40000, 2 * 65536 / 200, "ΔL");
    expect(/^\d+$/.test(dl.text), "ΔL shows " + dl.text);
    await page.click("#module-0 .clearCursors");
    expect((await readout("dt")).text === "none", "cleared cursors still read out");
    await page.select("#module-0 .place", "none");
  });

  await check("hover reads the values under the pointer", async () => {
    // The square on module 1 is high for the first half of each period.
    await show(1);
    const p = await at(1, 0.25e-3, 30000);
    await page.mouse.move(p.x, p.y);
    await wait(() => document.querySelector("#module-1 .hover").textContent.startsWith("t "));
    const text = await page.$eval("#module-1 .hover", (e) => e.textContent);
    const m = /^t (-?[\d.]+) µs +ch0 (\d+)( to (\d+))? +ch1 1000$/.exec(text);
    expect(m, "hover shows " + text);
    near(Number(m[1]), 250, 2 * (await at(1, 0, 0)).perPixel * 1e6, "hover time");
  });

  await check("a drag zooms in time, a double-click resets", async () => {
    await show(0);
    const a = await at(0, -2e-3, 30000);
    const b = await at(0, 2e-3, 30000);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move((a.x + b.x) / 2, a.y, { steps: 4 });
    await page.mouse.move(b.x, b.y, { steps: 4 });
    await page.mouse.up();
    await sleep(300);
    const zoomed = await page.evaluate(() => { const s = window.scopeModule(0).trace.scales.x; return [s.min, s.max]; });
    near(zoomed[0], -2e-3, 2 * a.perPixel, "zoomed from");
    near(zoomed[1], 2e-3, 2 * a.perPixel, "zoomed to");
    // The counter on channel 1 climbs 100 a millisecond: the measurements take what is
    // zoomed into, 4 ms, and after the double-click the whole 10 ms again.
    await wait(() => Math.abs(window.scopeStats.measurements[0][1].peakToPeak - 400) <= 5);
    await page.mouse.click(a.x, a.y, { clickCount: 2 });
    await sleep(300);
    const reset = await page.evaluate(() => { const s = window.scopeModule(0).trace.scales.x; return [s.min, s.max]; });
    expect(Math.abs(reset[0] + 5e-3) < 1e-9 && Math.abs(reset[1] - 5e-3) < 1e-9, "after the double-click " + reset);
    await wait(() => window.scopeStats.measurements[0][1].peakToPeak === 999);
  });

  await check("a channel hides, and takes its own scale and offset", async () => {
    await show(0);
    await page.click("#module-0 .chan1 .shown");
    await page.select("#module-0 .chan0 .perDiv", "2048");
    await page.$eval("#module-0 .chan0 .offset", (e) => { e.value = "40000"; e.dispatchEvent(new Event("change")); });
    const state = await page.evaluate(() => {
      const u = window.scopeModule(0).trace;
      return { ch1: [u.series[3].show, u.series[4].show], ch0: u.series[1].show, y0: [u.scales.y0.min, u.scales.y0.max] };
    });
    expect(!state.ch1[0] && !state.ch1[1] && state.ch0, "shown series " + JSON.stringify(state));
    expect(state.y0[0] === 40000 - 4 * 2048 && state.y0[1] === 40000 + 4 * 2048, "ch0's range " + state.y0);
    const legend = await page.$eval("#module-0 .chan0", (e) => e.textContent.replace(/\s+/g, " "));
    expect(legend.includes("ch0"), "legend " + legend);
    expect(await page.$eval("#module-0 tr.ch1", (e) => e.classList.contains("hiddenChannel")), "ch1's row not marked");
    await page.click("#module-0 .chan1 .shown");
    await page.select("#module-0 .chan0 .perDiv", "8192");
    await page.$eval("#module-0 .chan0 .offset", (e) => { e.value = "32768"; e.dispatchEvent(new Event("change")); });
  });

  // Pixels of channel 0's colour in a short strip across module `id`'s plot at `level`,
  // from 0.1 ms to 0.4 ms after the trigger point, between two edges.
  const linePixels = (id, level) => page.evaluate(([i, l]) => {
    const u = window.scopeModule(i).trace;
    const y = Math.round(u.valToPos(l, "y0", true));
    const x = Math.round(u.valToPos(0.1e-3, "x", true));
    const d = u.ctx.getImageData(x, y - 1, Math.round(u.valToPos(0.4e-3, "x", true)) - x, 3).data;
    let n = 0;
    for (let k = 0; k < d.length; k += 4) if (d[k + 2] > 150 && d[k] < 80 && d[k + 3] > 100) n += 1;
    return n;
  }, [id, level]);

  await check("the trigger level is drawn on the plot", async () => {
    // The square is at 12768 or 52768: between them only the level line is drawn.
    await show(1);
    const at32768 = await linePixels(1, 32768);
    const at22000 = await linePixels(1, 22000);
    expect(at32768 > 5 && at22000 === 0, `line pixels ${at32768} at the level, ${at22000} away from it`);
    await page.$eval("#trigLevel", (e) => { e.value = "22000"; e.dispatchEvent(new Event("change")); });
    await sleep(500);
    expect(await linePixels(1, 22000) > 5 && await linePixels(1, 32768) === 0, "the line did not follow the level");
    await page.$eval("#trigLevel", (e) => { e.value = "32768"; e.dispatchEvent(new Event("change")); });
  });

  await check("auto without an edge keeps the latest samples on the chosen time axis", async () => {
    await show(0);
    await page.$eval("#trigLevel", (e) => { e.value = "65535"; e.dispatchEvent(new Event("change")); });
    await sleep(300);
    const before = await page.evaluate(() => window.scopeStats.traces[0]);
    await wait((n) => window.scopeStats.traces[0] > n + 10, before);
    const s = await page.evaluate(() => {
      const m = window.scopeModule(0);
      const x = m.shownData[0];
      return { min: m.trace.scales.x.min, max: m.trace.scales.x.max, first: x[0], last: x[x.length - 1],
        triggered: m.node.dataset.triggered, values: Array.from(m.shownData[1]).filter((v) => v > 0).length };
    });
    expect(s.triggered === "0", "triggered at a level never reached");
    expect(Math.abs(s.min + 5e-3) < 1e-9 && Math.abs(s.max - 5e-3) < 1e-9, `axis ${s.min} to ${s.max}`);
    expect(s.first < -4.9e-3 && s.last > 4.9e-3 && s.values > 100, "the samples do not fill the axis: " + JSON.stringify(s));
    await page.$eval("#trigLevel", (e) => { e.value = "32768"; e.dispatchEvent(new Event("change")); });
  });

  await check("single shot arms, catches one edge after arming and holds it", async () => {
    // Trigger on channel 1: module 1's constant never crosses, module 2's noise at once.
    await show(2);
    await page.select("#trigChannel", "1");
    await page.select("#trigMode", "single");
    await wait(() => document.querySelector("#module-0 .single").textContent === "not armed");
    const armedAt = await page.evaluate(() => window.scopeModule(2).lastEnd);
    await page.click("#arm");
    await wait(() => document.querySelector("#module-2 .single").textContent === "held" &&
      window.scopeModule(2).pendingTrace === null);
    const held = await page.evaluate(() => ({ traces: window.scopeStats.traces[2], at: window.scopeModule(2).single.heldAt,
      shown: window.scopeModule(2).shownData[0].length }));
    expect(held.at > armedAt, `held the picture ending at ${held.at}, armed at ${armedAt}`);
    await sleep(1500);
    const later = await page.evaluate(() => ({ traces: window.scopeStats.traces[2], one: document.querySelector("#module-1 .single").textContent }));
    expect(later.traces === held.traces, `module 2 drew ${later.traces - held.traces} more pictures while held`);
    expect(later.one === "armed", "module 1 (no edge) shows " + later.one);
    expect(await page.evaluate(() => window.scopeModule(2).node.dataset.triggered) === "1", "the held picture is not triggered");
    await page.click("#arm");
    await wait((n) => document.querySelector("#module-2 .single").textContent === "held" && window.scopeStats.traces[2] === n + 1, held.traces);
    await page.select("#trigMode", "auto");
    await page.select("#trigChannel", "0");
    await wait(() => document.querySelector("#module-2 .single").classList.contains("hidden"));
  });

  await check("a hold-off triggers on the first edge after it", async () => {
    // Module 1's square rises every 100 frames; with a hold-off of 2.5 ms (250 frames) the
    // trigger fires on every third edge, so every trigger point is 300 frames from another.
    const triggers = async () => {
      const seen = [];
      for (let i = 0; i < 80 && seen.length < 12; ++i) {
        const f = await page.evaluate(() => window.scopeModule(1).lastTriggerFrame);
        if (f !== undefined && f !== seen[seen.length - 1]) seen.push(f);
        await sleep(40);
      }
      return seen.slice(1).map((f, i) => f - seen[i]);
    };
    const holdoff = async (ms) => {
      await page.$eval("#trigHoldoff", (e, v) => { e.value = v; e.dispatchEvent(new Event("change")); }, String(ms));
      await wait((v) => window.scopeStats && document.querySelector("#trigHoldoff").value === v, String(ms));
      await sleep(300);
    };
    await holdoff(2.5);
    const held = await triggers();
    expect(held.length >= 10 && held.every((d) => d > 0 && d % 300 === 0), "steps between triggers " + held);
    await holdoff(0);
    const free = await triggers();
    expect(free.length >= 10 && free.every((d) => d % 100 === 0) && free.some((d) => d % 300 !== 0),
      "without a hold-off the steps are any number of periods: " + free);
  });

  await check("FFT: flat top reads the sine's level, averaging and linear scale", async () => {
    await show(0);
    if (!(await page.$eval("#showFft", (e) => e.checked))) await page.click("#showFft");
    await page.select("#fftWindow", "flattop");
    await page.select("#fftAverage", "4");
    const reply = await page.evaluate(() => window.scopeView());
    expect(reply.ok && reply.view.fft.window === "flattop" && reply.view.fft.average === 4, JSON.stringify(reply));
    const expected = 20 * Math.log10(20000 / 32768);
    // Hann reads this tone 0.14 dB low; flat top within a hundredth.
    await wait((e) => Math.abs(window.scopeStats.peaks[0]?.[0]?.value - e) <= 0.05, expected);
    const [peak] = await page.evaluate(() => window.scopeStats.peaks[0]);
    near(peak.frequency, 1000, 1e5 / 16384 / 2, "peak frequency, within half a bin");
    near(peak.value, expected, 0.05, "peak level in dB");
    const text = await page.$eval("#module-0 .peak0", (e) => e.textContent);
    expect(/^ch0 peak (1\.00\d\d kHz|99\d\.\d\d Hz), -4\.[23] dB$/.test(text), "peak read-out " + text);
    await page.select("#fftScale", "linear");
    await wait(() => window.scopeStats.peaks[0]?.[0]?.value > 0);
    const [linear] = await page.evaluate(() => window.scopeStats.peaks[0]);
    near(linear.value, 20000 / 32768, 0.005, "peak level, linear");
    await page.select("#fftScale", "db");
    await page.select("#fftWindow", "hann");
    await page.select("#fftAverage", "1");
  });

  await check("the plots take the page's width, and follow it", async () => {
    const widths = () => page.evaluate(() => {
      const m = window.scopeModule(0);
      return { plot: m.trace.over.getBoundingClientRect().right - m.node.getBoundingClientRect().left,
        module: m.node.clientWidth, page: document.documentElement.scrollWidth, view: window.innerWidth };
    });
    const wide = await widths();
    expect(wide.plot > wide.module - 100 && wide.page <= wide.view, "at 1200 px: " + JSON.stringify(wide));
    await page.setViewport({ width: 700, height: 900 });
    await wait(() => window.scopeModule(0).trace.width < 700);
    const narrow = await widths();
    expect(narrow.plot > narrow.module - 100 && narrow.page <= narrow.view, "at 700 px: " + JSON.stringify(narrow));
    await page.setViewport({ width: 1200, height: 900 });
    await wait(() => window.scopeModule(0).trace.width > 1000);
  });

  await check("a time base changed on another page shows here, axis and all", async () => {
    const other = await browser.newPage();
    await other.goto(url, { waitUntil: "load" });
    await other.waitForFunction(() => window.scopeStats.connected && document.querySelector("#module-0"));
    await other.select("#timePerDiv", "0.002");
    await wait(() => document.querySelector("#timePerDiv").value === "0.002" &&
      Math.abs(window.scopeModule(0).trace.scales.x.max - 0.01) < 1e-9);
    await other.select("#timePerDiv", "0.001");
    await wait(() => Math.abs(window.scopeModule(0).trace.scales.x.max - 0.005) < 1e-9);
    await other.close();
  });

  await check("a new threshold reaches the module", async () => {
    await page.type("#module-0 .threshold", "1234:5");
    await page.click("#module-0 .apply");
    let state = null;
    for (let i = 0; i < 50; ++i) {
      state = JSON.parse(await ask("state 0"));
      if (state.level === 1234) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    expect(state.level === 1234 && state.band === 5, "the module has " + JSON.stringify(state));
  });

  await check("a refused setting shows its reason and changes nothing", async () => {
    await page.$eval("#module-0 .threshold", (e) => { e.value = "70000"; });
    await page.click("#module-0 .apply");
    await wait(() => document.querySelector("#message").textContent.includes("65534"));
    const state = JSON.parse(await ask("state 0"));
    expect(state.level === 1234, "level now " + state.level);
  });

  await check("digital output written bit by bit reaches the module", async () => {
    for (const bit of [1, 3, 4, 6]) {
      await page.click(`#module-0 .dioOut input[data-bit="${bit}"]`);
      await new Promise((r) => setTimeout(r, 100));
    }
    let state = null;
    for (let i = 0; i < 50; ++i) {
      state = JSON.parse(await ask("state 0"));
      if (state.dioOutput === 0x5a) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    expect(state.dioOutput === 0x5a, "the module's output is " + state.dioOutput);
  });

  await check("a scale and a name set from the page show figures in the channel's unit", async () => {
    await show(0);
    for (const cls of [".clock", ".threshold", ".inputTypes"]) {
      await page.$eval("#module-0 " + cls, (e) => { e.value = ""; }); // Apply sends every box
    }
    // Refused as acquire's --scale refuses it: the page says why and nothing changes.
    await page.$eval("#module-0 .scale", (e) => { e.value = "ch0=0:1:V"; });
    await page.click("#module-0 .apply");
    await wait(() => /gain/.test(document.querySelector("#message").textContent)).catch(async (e) => {
      throw new Error("the page says '" + await page.$eval("#message", (m) => m.textContent) + "'");
    });
    await new Promise((r) => setTimeout(r, 500)); // a status after the refusal
    const before = await page.evaluate(() => window.scopeStats.status.modules.find((x) => x.id === 0).calibration);
    expect(JSON.stringify(before) === "[{},{}]", "a refused scale left " + JSON.stringify(before));
    await page.$eval("#module-0 .scale", (e) => { e.value = "ch0=0.001:-1:V"; });
    await page.$eval("#module-0 .chName", (e) => { e.value = "ch1=pressure"; });
    await page.click("#module-0 .apply");
    await wait(() => / V$/.test(document.querySelector("#module-0 .ch0 .mean").textContent) &&
      document.querySelector("#module-0 .chan1 .name").textContent === "ch1 pressure");
    const [shown, counts] = await page.evaluate(() => [document.querySelector("#module-0 .ch0 .mean").textContent,
      window.scopeStats.measurements[0][0].mean]);
    const volts = parseFloat(shown);
    expect(Math.abs(volts - (counts * 0.001 - 1)) <= 0.02 * Math.abs(counts * 0.001 - 1) + 0.01,
      "the mean shows " + shown + " for " + counts + " counts");
    const ch1 = await page.$eval("#module-0 .ch1 .mean", (e) => e.textContent);
    expect(!/ V$/.test(ch1), "channel 1 has no scale, yet shows " + ch1);
    await page.screenshot({ path: path.join(artifacts, "scope-units.png") });
    const cleared = await page.evaluate(() => window.scopeSend({ op: "calibrate", id: 0, clear: true }));
    expect(cleared.ok, JSON.stringify(cleared));
    await page.$eval("#module-0 .scale", (e) => { e.value = ""; });
    await page.$eval("#module-0 .chName", (e) => { e.value = ""; });
    await wait(() => !/ V$/.test(document.querySelector("#module-0 .ch0 .mean").textContent));
  });

  await check("Record makes a capture that reads back complete, with its note", async () => {
    // A note the server refuses (a control character) starts nothing and says why.
    await page.$eval("#module-0 .recordNote", (e) => { e.value = "bad\u0001note"; });
    await page.click("#module-0 .recordBtn");
    await wait(() => document.querySelector("#message").textContent.includes("control character"));
    const refused = await page.$eval("#module-0 .recordBtn", (e) => e.textContent);
    expect(refused === "Record", "a refused note started a recording: " + refused);
    await page.$eval("#module-0 .recordNote", (e) => { e.value = "  probe on ch1, 10:1  "; });
    await page.click("#module-0 .recordBtn");
    await wait(() => document.querySelector("#module-0 .recordInfo").textContent.startsWith("recording to"));
    await new Promise((r) => setTimeout(r, 1000));
    await page.click("#module-0 .recordBtn");
    await wait(() => /\((in)?complete\)$/.test(document.querySelector("#module-0 .recordInfo").textContent));
    const info = await page.$eval("#module-0 .recordInfo", (e) => e.textContent);
    expect(info.endsWith("(complete)"), info);
    const m = /^wrote (.+\.wav): (\d+) frames/.exec(info);
    expect(m, "no path in " + info);
    const frames = Number(m[2]);
    expect(frames > 50000, "only " + frames + " frames in a second at 100 kS/s");
    const wav = fs.readFileSync(m[1]);
    expect(wav.length >= 44 + frames * 4, "file of " + wav.length + " bytes for " + frames + " frames");
    expect(wav.toString("latin1", 36, 40) === "data", "no data chunk where the samples begin");
    expect(wav.readUInt32LE(40) === frames * 4, "the header declares " + wav.readUInt32LE(40));
    // Channel 1 is the counter: consecutive frames, no gap anywhere.
    let gaps = 0;
    for (let i = 1; i < frames; ++i) {
      const a = wav.readUInt16LE(44 + 4 * (i - 1) + 2) ^ 0x8000;
      const b = wav.readUInt16LE(44 + 4 * i + 2) ^ 0x8000;
      if (((a + 1) & 0xffff) !== b) gaps += 1;
    }
    expect(gaps === 0, gaps + " gaps in the counter");
    const side = JSON.parse(fs.readFileSync(m[1] + ".json", "utf8"));
    expect(side.schema === "quelbrin-capture/1" && side.samples_per_channel === frames &&
      side.complete === true && side.data_lost === false,
      "the side file says " + JSON.stringify(side));
    expect(JSON.stringify(side.notes) === JSON.stringify(["probe on ch1, 10:1"]),
      "the capture's notes are " + JSON.stringify(side.notes));
    const left = await page.$eval("#module-0 .recordNote", (e) => e.value);
    expect(left === "", "the note stayed for the next capture: " + left);
  });

  await check("an unplugged module shows absent and comes back", async () => {
    await show(0);
    expect((await ask("unplug 0")) === "ok", "unplug failed");
    await wait(() => document.querySelector("#module-0 .presence").textContent === "absent");
    await page.screenshot({ path: path.join(artifacts, "scope-unplugged.png"), fullPage: true });
    expect((await ask("plug 0")) === "ok", "plug failed");
    await wait(() => document.querySelector("#module-0 .presence").textContent === "present" &&
      document.querySelector("#module-0 .run").textContent === "acquiring");
    const before = await page.evaluate(() => window.scopeStats.traces[0]);
    await wait((n) => window.scopeStats.traces[0] > n + 10, before);
  });
} catch (e) {
  fail(e);
} finally {
  if (browser) await browser.close();
  host.stdin.write("quit\n");
  await new Promise((r) => { host.on("exit", r); setTimeout(r, 5000); });
  fs.rmSync(captures, { recursive: true, force: true });
}
end("browser");
