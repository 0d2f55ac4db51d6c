// Takes the README's picture of the live view (docs/scope.png) in headless Chromium: the
// page over two simulated modules with the FFT shown, cursors placed, the pointer over a
// trace. With --modules 16, a picture of sixteen modules instead, to check the layout.
// Run from the repository after building the native preset:
//   node scripts/scope_screenshot.mjs [--modules 16] [--width PX] [OUTPUT.png]
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i < 0 ? fallback : args.splice(i, 2)[1];
};
const count = Number(option("--modules", "2"));
const width = Number(option("--width", "1280"));
const output = path.resolve(args[0] || path.join(root, "docs", "scope.png"));
const host = path.join(root, "build", "native", "bin", "scope_browser_host");
const require = createRequire(path.join(root, "tools", "quelbrin", "web", "package.json"));
const puppeteer = require("puppeteer-core");

const modules = count === 2
  ? ["id=0,ch0=sine:1000:20000:32768,ch1=counter", "id=1,ch0=square:500:15000:30000,ch1=noise:2000:20000:7"]
  : Array.from({ length: count }, (_, i) => `id=${i},ch0=sine:${250 * (i + 1)}:${8000 + 1000 * i}:32768,ch1=square:${100 * (i + 1)}:10000:20000`);
const server = spawn(host, [path.dirname(output)], {
  env: { ...process.env, QUELBRIN_SIM: modules.join(";") },
  stdio: ["pipe", "pipe", "inherit"],
});
const first = await new Promise((resolve, reject) => {
  readline.createInterface({ input: server.stdout }).once("line", resolve);
  server.once("error", reject);
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions"],
});
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.error("page error: " + e.message));
  await page.setViewport({ width, height: 900 });
  await page.goto(first.slice(4), { waitUntil: "load" });
  await page.waitForFunction((n) => Object.keys(window.scopeStats.measurements).length >= Math.min(n, 2), {}, count);
  if (count === 2) {
    await page.click("#showFft");
    await page.select("#fftWindow", "flattop");
    await page.select("#fftAverage", "8");
    const at = (t, level) => page.evaluate(([t, l]) => {
      const u = window.scopeModule(0).trace;
      const r = u.over.getBoundingClientRect();
      return { x: r.left + u.valToPos(t, "x"), y: r.top + u.valToPos(l, "y0") };
    }, [t, level]);
    for (const [key, t, level] of [["t1", 0, 0], ["t2", 1e-3, 0], ["l1", 0, 12768], ["l2", 0, 52768]]) {
      await page.select("#module-0 .place", key);
      const p = await at(t, level || 32768);
      await page.mouse.click(p.x, p.y);
    }
    await page.select("#module-0 .place", "none");
    await sleep(2500);
    const p = await at(2.3e-3, 40000);
    await page.mouse.move(p.x, p.y);
  } else {
    await sleep(2500);
  }
  await sleep(300);
  // Sixteen modules: the first screen, as a user sees it.
  await page.screenshot({ path: output, fullPage: count === 2 });
  console.log("wrote " + path.relative(process.cwd(), output));
} finally {
  await browser.close();
  server.stdin.write("quit\n");
}
