// The live view's page in headless Chromium, driven by puppeteer-core, against the browser
// host (the scope server over simulated modules). Usage:
//   node browser_test.mjs HOST_PROGRAM WEB_FOLDER ARTIFACT_FOLDER
// Screenshots are left in ARTIFACT_FOLDER; the last line counts the checks.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

const [hostProgram, webFolder, artifacts] = process.argv.slice(2);
const require = createRequire(path.resolve(webFolder, "package.json"));
const puppeteer = require("puppeteer-core");
fs.mkdirSync(artifacts, { recursive: true });
const captures = fs.mkdtempSync(path.join(artifacts, "captures-"));

const host = spawn(hostProgram, [captures], {
  env: { ...process.env, QUELBRIN_SIM: "id=0,rate=100000,ch0=sine:1000:20000:32768,ch1=counter" },
  stdio: ["pipe", "pipe", "inherit"],
});
host.on("error", (e) => {
  console.log("FAIL cannot start " + hostProgram + ": " + e.message);
  console.log("browser: 0 passed, 1 failed");
  process.exit(1);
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

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log("ok   " + name);
  } catch (e) {
    failed += 1;
    console.log("FAIL " + name + ": " + (e && e.message ? e.message : e));
  }
}
function expect(condition, text) { if (!condition) throw new Error(text); }

let browser = null;
try {
  const first = await nextLine();
  expect(first.startsWith("url "), "the host printed no address: " + first);
  const url = first.slice(4);
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions"],
  });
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

  await check("Record makes a capture that reads back complete", async () => {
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
    expect(side.samples_per_channel === frames && side.complete === true && side.lost_frames === 0,
      "the side file says " + JSON.stringify(side));
  });

  await check("an unplugged module shows absent and comes back", async () => {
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
  failed += 1;
  console.log("FAIL " + (e && e.message ? e.message : e));
} finally {
  if (browser) await browser.close();
  host.stdin.write("quit\n");
  await new Promise((r) => { host.on("exit", r); setTimeout(r, 5000); });
  fs.rmSync(captures, { recursive: true, force: true });
}
console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
