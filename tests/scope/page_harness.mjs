// What the live view's browser tests share: headless Chromium through the page's own
// puppeteer-core, and named checks that each pass or fail on their own, counted at the end.
import { createRequire } from "node:module";
import path from "node:path";

// puppeteer-core from the page's npm folder (`npm ci` in WEB_FOLDER).
export function launchBrowser(webFolder) {
  const require = createRequire(path.resolve(webFolder, "package.json"));
  const puppeteer = require("puppeteer-core");
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions"],
  });
}

export function expect(condition, text) { if (!condition) throw new Error(text); }

// `check(name, body)` runs one check; `fail(e)` counts a failure outside any; `end(suite)`
// prints the count and exits with 0 only when nothing failed.
export function checks() {
  let passed = 0;
  let failed = 0;
  return {
    async check(name, body) {
      try {
        await body();
        passed += 1;
        console.log("ok   " + name);
      } catch (e) {
        failed += 1;
        console.log("FAIL " + name + ": " + (e && e.message ? e.message : e));
      }
    },
    fail(e) {
      failed += 1;
      console.log("FAIL " + (e && e.message ? e.message : e));
    },
    end(suite) {
      console.log(`${suite}: ${passed} passed, ${failed} failed`);
      process.exit(failed === 0 ? 0 : 1);
    },
  };
}
