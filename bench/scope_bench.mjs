// The live view under load: sixteen simulated modules at 1,000,000 samples per second on
// both channels, `quelbrin scope --all` serving them, the page open in headless Chromium.
// Reports the pictures per second the page draws (measured in the page), overruns, the
// pictures the server dropped for the page, and the tool's CPU use (its own threads and
// the simulated modules, which run inside it). Two modules record (raw, Record from the
// page) while it measures: their captures must hold every frame that came.
//   node bench/scope_bench.mjs QUELBRIN_PROGRAM WEB_FOLDER [SECONDS]
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const [program, webFolder, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText || 20);
const require = createRequire(path.resolve(webFolder, "package.json"));
const puppeteer = require("puppeteer-core");

const MODULES = 16;
const RATE = 1000000;
const RECORDED = [0, MODULES - 1];
const GOAL_PICTURES = 30;
const sim = Array.from({ length: MODULES }, (_, i) =>
  `id=${i},rate=${RATE},ch0=sine:${1000 * (i + 1)}:20000:32768,ch1=counter`).join(";");
const folder = fs.mkdtempSync(path.join(os.tmpdir(), "quelbrin-scope-bench-"));
const tool = spawn(program, ["scope", "--all", "--port", "0", "--rate", String(RATE),
  "--record-folder", folder], { env: { ...process.env, QUELBRIN_SIM: sim },
  stdio: ["ignore", "pipe", "inherit"] });
const url = await new Promise((resolve, reject) => {
  const lines = readline.createInterface({ input: tool.stdout });
  lines.on("line", (l) => { const m = / at (http:\S+)/.exec(l); if (m) resolve(m[1]); });
  tool.on("exit", (code) => reject(new Error("quelbrin scope ended with " + code)));
});

const ticks = os.constants ? 100 : 100; // USER_HZ on Linux
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / ticks; // utime, stime
}

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
});
let ok = true;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => window.scopeStats.connected && window.scopeStats.status, { timeout: 30000 });
  await new Promise((r) => setTimeout(r, 3000)); // settle
  for (const id of RECORDED) {
    const reply = await page.evaluate((id) => window.scopeSend({ op: "record", id, action: "start", format: "raw" }), id);
    if (!reply.ok) throw new Error(`Record on module ${id}: ${reply.error}`);
  }
  const fps = [];
  const cpu0 = cpuSeconds(tool.pid);
  const t0 = Date.now();
  const pictures0 = await page.evaluate(() => window.scopeStats.pictures);
  for (let s = 0; s < seconds; ++s) {
    await new Promise((r) => setTimeout(r, 1000));
    fps.push(await page.evaluate(() => window.scopeStats.fps));
  }
  const wall = (Date.now() - t0) / 1000;
  const cpu = (cpuSeconds(tool.pid) - cpu0) / wall;
  const recordings = [];
  for (const id of RECORDED) {
    const reply = await page.evaluate((id) => window.scopeSend({ op: "record", id, action: "stop" }), id);
    if (!reply.ok) throw new Error(`Record on module ${id}: ${reply.error}`);
    const r = reply.recording;
    // A raw capture holds both channels, two bytes a sample: its size says what was written.
    const written = fs.statSync(r.path).size / 4;
    recordings.push({ id, ...r, written });
  }
  const recordedWell = recordings.every((r) => r.complete && r.written === r.frames &&
    r.frames >= 0.95 * RATE * r.seconds);
  const result = await page.evaluate(() => ({
    pictures: window.scopeStats.pictures,
    status: window.scopeStats.status,
    traces: window.scopeStats.traces,
  }));
  const modules = result.status.modules;
  const overruns = modules.filter((m) => m.overrun[0] || m.overrun[1]).map((m) => m.id);
  const absent = modules.filter((m) => !m.present || !m.running).map((m) => m.id);
  const rates = modules.map((m) => m.measuredRate);
  const fill = Math.max(...modules.flatMap((m) => m.fill));
  const shown = Object.values(result.traces).filter((n) => n > 1).length;
  const mean = (result.pictures - pictures0) / wall / Math.max(1, shown);
  const drawn = Object.values(result.traces).filter((n) => n > 0);
  console.log(`scope: ${MODULES} modules at ${RATE} S/s per channel, both channels, ${seconds} s`);
  console.log(`  page pictures per second per module on screen: mean ${mean.toFixed(1)}, lowest second ${Math.min(...fps).toFixed(1)} (goal: mean >= ${GOAL_PICTURES})`);
  console.log(`  modules on screen (drawn): ${drawn.length} of ${MODULES}, each ${Math.min(...drawn)} to ${Math.max(...drawn)} pictures`);
  console.log(`  sample rate seen per module: ${Math.min(...rates).toFixed(0)} to ${Math.max(...rates).toFixed(0)} S/s`);
  console.log(`  overrun: ${overruns.length ? "modules " + overruns.join(",") : "none"}; highest module fill ${fill} %`);
  console.log(`  pictures dropped for the page: ${result.status.display ? result.status.display.dropped : "?"}`);
  console.log(`  tool CPU (server, drains, simulated modules, Record): ${(cpu * 100).toFixed(0)} % of one core (goal < 100 %)`);
  for (const r of recordings) {
    console.log(`  Record of module ${r.id}: ${r.frames} frames in ${r.seconds.toFixed(1)} s, ${r.written} in the file, ${r.lostFrames} lost, ${r.complete ? "complete" : "INCOMPLETE"}`);
  }
  ok = overruns.length === 0 && absent.length === 0 && mean >= GOAL_PICTURES && cpu < 1 &&
    recordedWell;
  console.log(ok ? "  goal met" : "  GOAL MISSED");
} finally {
  await browser.close();
  tool.kill("SIGINT");
  await new Promise((r) => { tool.on("exit", r); setTimeout(r, 10000); });
  fs.rmSync(folder, { recursive: true, force: true });
}
process.exit(ok ? 0 : 1);
