// browser.mjs -- what the browser tests share: their command-line options,
// and playwright-core's Chromium pointed at the system's browser, or a loud
// skip (exit 77, ctest: skipped) when either is missing. The browser is
// HANDSIM_BROWSER, else chromium (or chromium-browser, google-chrome) on PATH.
import fs from "node:fs";
import path from "node:path";
import {createRequire} from "node:module";

export const SKIP = 77;

// --name value pairs of the command line.
export const args = Object.fromEntries(
    process.argv.slice(2).reduce((a, v, i, all) => (v.startsWith("--") ? [...a, [v.slice(2), all[i + 1]]] : a), []));

export function skip(what, why) {
  const bar = "*".repeat(72);
  console.log(`${bar}\n* SKIPPED: ${what} did not run: ${why}\n${bar}`);
  process.exit(SKIP);
}

function findBrowser() {
  if (process.env.HANDSIM_BROWSER) return process.env.HANDSIM_BROWSER;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch {}
    }
  }
  return null;
}

// {chromium, browserPath}, or the skip; what names the test in its message.
export function browserOrSkip(what) {
  let chromium;
  try {
    chromium = createRequire(import.meta.url)("playwright-core").chromium;
  } catch {
    skip(what, "playwright-core is not installed (scripts/install-deps.sh installs it)");
  }
  const browserPath = findBrowser();
  if (!browserPath) skip(what, "no chromium on PATH and HANDSIM_BROWSER is not set");
  return {chromium, browserPath};
}
