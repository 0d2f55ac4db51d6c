// The live view's page in headless Chromium for modules of other hosts: quelbrin scope --nats
// beside two serve processes on a real broker, one of them read-only. Usage:
//   node remote_page_test.mjs QUELBRIN WEB_FOLDER ARTIFACT_FOLDER BROKER_FOLDER
// BROKER_FOLDER/url is the broker's URL (a CTest fixture starts it); screenshots are left in
// ARTIFACT_FOLDER; the last line counts the checks.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { checks, expect, launchBrowser } from "../scope/page_harness.mjs";

const [tool, webFolder, artifacts, brokerFolder] = process.argv.slice(2);
const { check, fail, end } = checks();
fs.mkdirSync(artifacts, { recursive: true });
const records = fs.mkdtempSync(path.join(artifacts, "records-"));
const url = fs.readFileSync(path.join(brokerFolder, "url"), "utf8").trim();
const COUNTER = "id=0,ch0=counter,ch1=counter";
// Host names of this run only: other runs on the broker list hosts of their own.
const writable = "pw" + process.pid;
const readOnly = "pr" + process.pid;

const started = [];
function run(args, sim) {
  const p = spawn(tool, args, { env: { ...process.env, QUELBRIN_SIM: sim },
    stdio: ["ignore", "pipe", "inherit"] });
  started.push(p);
  return p;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function hostsAnswer(names) {
  for (let i = 0; i < 100; ++i) {
    const listed = JSON.parse(execFileSync(tool, ["list", "--nats", url, "--json"],
      { env: { ...process.env, QUELBRIN_SIM: "none" } })).hosts.map((h) => h.host);
    if (names.every((n) => listed.includes(n))) return;
    await sleep(200);
  }
  throw new Error("hosts " + names.join(", ") + " never answered");
}

// The scope's first line names its address.
function address(scope) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the scope printed no address")), 30000);
    readline.createInterface({ input: scope.stdout }).on("line", (line) => {
      const m = / at (http:\/\/\S+)/.exec(line);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    scope.on("exit", (code) => reject(new Error("the scope ended with " + code)));
  });
}

let browser = null;
try {
  run(["serve", "--nats", url, "--name", writable], COUNTER);
  run(["serve", "--nats", url, "--name", readOnly, "--read-only"], COUNTER);
  await hostsAnswer([writable, readOnly]);
  // A module of this computer first (key 0), then the hosts' modules (keys 16 and 17).
  const scope = run(["scope", "--nats", url, "--id", `0,${writable}:0,${readOnly}:0`,
    "--port", "0", "--record-folder", records], COUNTER);
  const pageUrl = await address(scope);
  browser = await launchBrowser(webFolder);
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  const wait = (fn, arg, timeout = 20000) => page.waitForFunction(fn, { timeout, polling: 100 }, arg);
  // Each module's label, its controls' state and why, and its badges.
  const controls = (id) => page.$eval(`#module-${id}`, (node) => {
    const state = (sel) => [...node.querySelectorAll(sel)].map((e) => ({ disabled: e.disabled, title: e.title }));
    return {
      label: node.querySelector(".id").textContent,
      host: node.dataset.host,
      readOnlyBadge: node.querySelector(".readonly")?.textContent ?? null,
      settings: state(".clock, .threshold, .inputTypes, .dioOut input"),
      trigger: state(".triggerCmd")[0],
      local: state(".start, .stop, .apply, .scale, .chName, .recordNote, .recordBtn, .place, .shown"),
    };
  });

  await check("a remote module is labelled HOST:ID on its section and in the jump list", async () => {
    await page.goto(pageUrl, { waitUntil: "load" });
    await wait(() => document.querySelector("#module-16")?.dataset.host &&
      document.querySelector("#module-17")?.dataset.host);
    for (const [id, host] of [[16, writable], [17, readOnly]]) {
      const c = await controls(id);
      expect(c.label === host + ":0" && c.host === host, `module ${id}: ${c.label} of ${c.host}`);
      const link = await page.$eval(`#jump a[href="#module-${id}"]`, (a) => a.textContent);
      expect(link === host + ":0", `the jump list names module ${id} ${link}`);
    }
    const local = await controls(0);
    expect(local.label === "0" && local.host === undefined, "the local module: " + JSON.stringify(local));
    expect(pageErrors.length === 0, pageErrors.join("; "));
  });

  await check("a read-only host's settings are disabled, saying why; this view's own controls are not", async () => {
    const c = await controls(17);
    expect(c.readOnlyBadge === "read-only host", "badge " + c.readOnlyBadge);
    expect(c.settings.length === 3 + 8, c.settings.length + " settings");
    for (const s of c.settings) {
      expect(s.disabled && s.title.includes(readOnly) && s.title.includes("read-only"), JSON.stringify(s));
    }
    expect(c.local.every((s) => !s.disabled), "disabled: " + JSON.stringify(c.local));
    await page.$eval("#module-17", (e) => e.scrollIntoView({ block: "center" }));
    await page.screenshot({ path: path.join(artifacts, "remote-read-only.png"), fullPage: true });
  });

  await check("a writable host's settings stay enabled; no remote module takes Trigger", async () => {
    const c = await controls(16);
    expect(c.readOnlyBadge === null, "badge " + c.readOnlyBadge);
    expect(c.settings.every((s) => !s.disabled) && c.local.every((s) => !s.disabled),
      JSON.stringify(c));
    for (const id of [16, 17]) {
      const t = (await controls(id)).trigger;
      expect(t.disabled && t.title.includes("trigger with a start only"), `module ${id}: ` + JSON.stringify(t));
    }
    const local = await controls(0);
    expect(!local.trigger.disabled && local.settings.every((s) => !s.disabled), JSON.stringify(local));
  });

  await check("a read-only host's module still takes this view's scale and name", async () => {
    await page.$eval("#module-17 .scale", (e) => { e.value = "ch0=0.5:-1:V"; });
    await page.$eval("#module-17 .chName", (e) => { e.value = "ch0=oven"; });
    await page.click("#module-17 .apply");
    await wait(() => {
      const m = window.scopeStats.status?.modules.find((x) => x.id === 17);
      return m && m.calibration[0].unit === "V" && m.calibration[0].name === "oven";
    });
    const name = await page.$eval("#module-17 .chan0 .name", (e) => e.textContent);
    expect(name.includes("oven"), "the legend says " + name);
    const message = await page.$eval("#message", (e) => e.textContent);
    expect(message === "", "the page says " + message);
  });
} catch (e) {
  fail(e);
} finally {
  if (browser) await browser.close();
  for (const p of started.reverse()) {
    if (p.exitCode === null) {
      p.kill("SIGINT");
      await new Promise((r) => { p.on("exit", r); setTimeout(r, 10000); });
    }
  }
  fs.rmSync(records, { recursive: true, force: true });
}
end("remote page");
