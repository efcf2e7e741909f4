// report_test.mjs -- linereport's page in headless Chromium: a report made
// from a small fixed set of run records (two handsets, one with a failure)
// opens from the file system
//   - without a console error or a page error, and without one request
//     beyond the page itself (it is self-contained);
//   - with its charts drawn: a histogram per measurement with its bars and
//     its limit lines, the Pareto of failures, a table per handset.
// Leaves report.png (the page) in --out.
//
//   node report_test.mjs --bin BUILD/bin --out DIR
//
// Exits 77 (ctest: skipped) with a loud message when no browser or no
// playwright-core is installed (HANDSIM_BROWSER, else chromium on PATH).
import {spawnSync} from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {pathToFileURL} from "node:url";

import {args, browserOrSkip} from "./browser.mjs";

const {chromium, browserPath} = browserOrSkip("the report's browser test");
const bin = args.bin, out = args.out || ".";

let failures = 0;
function check(ok, what, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${!ok && detail ? "\n     " + detail : ""}`);
  if (!ok) failures++;
  return ok;
}

// ---- The records and the report. ---------------------------------------------

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "report-browser-"));
process.on("exit", () => { if (!failures) fs.rmSync(dir, {recursive: true, force: true}); });
function record(serial, steps) {
  let seq = 0;
  const line = (a) => JSON.stringify({sequenceNumber: seq++, timestamp: "2027-01-04T08:00:00.000Z", ...a});
  const lines = [line({schemaVersion: {major: 2, minor: 0}}),
                 line({testRunArtifact: {testRunStart: {name: "hwcheck", version: "1.0", commandLine: "hwcheck",
                                                        parameters: {}, dutInfo: {dutInfoId: serial}}}})];
  steps.forEach(([name, m, type, verdict], id) => {
    const s = (body) => line({testStepArtifact: {testStepId: String(id), ...body}});
    lines.push(s({testStepStart: {name}}), s({measurement: m}), s({diagnosis: {verdict, type}}),
               s({testStepEnd: {status: "COMPLETE"}}));
  });
  lines.push(line({testRunArtifact: {testRunEnd: {status: "COMPLETE", result: "PASS"}}}));
  fs.writeFileSync(path.join(dir, `hwcheck-${serial}.jsonl`), lines.join("\n") + "\n");
}
const volt = (v) => ({name: "battery-voltage", value: v, unit: "mV", validators: [{type: "GREATER_THAN", value: 3400}]});
const rssi = (v) => ({name: "fm-rssi", value: v, unit: "dBm", validators: [{type: "GREATER_THAN_OR_EQUAL", value: -105}]});
record("A<1>", [["- 充电", volt(3850), "PASS", "pass"], ["- 收音机", rssi(-60), "PASS", "pass"]]);
record("B", [["- 充电", volt(3000), "FAIL", "battery-voltage-low"], ["- 收音机", rssi(-106), "FAIL", "fm-rssi-low"]]);
const made = spawnSync(path.join(bin, "linereport"), ["--out", path.join(dir, "report"), dir], {encoding: "utf8"});
if (!check(made.status === 0, "linereport wrote the report", made.stderr + made.stdout)) process.exit(1);
const page_file = path.join(dir, "report", "index.html");

// ---- The browser. ------------------------------------------------------------

const browser = await chromium.launch({
  executablePath: browserPath,
  headless: true,
  args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync"],
  chromiumSandbox: process.getuid() !== 0,
});
try {
  const page = await (await browser.newContext({viewport: {width: 1280, height: 1100}})).newPage();
  const problems = [], requests = [];
  page.on("console", m => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", e => problems.push("page error: " + e.message));
  const url = pathToFileURL(page_file).href;
  page.on("request", r => { if (r.url() !== url) requests.push(r.url()); });
  await page.goto(url);

  const hist = await page.$$eval("svg.histogram", svgs => svgs.map(s => ({
    bins: s.querySelectorAll("rect.bin").length, limits: s.querySelectorAll("line.limit").length,
    label: s.getAttribute("aria-label"), width: s.getBoundingClientRect().width})));
  check(hist.length === 2 && hist.every(h => h.bins > 0 && h.limits === 1 && h.width > 100),
        "a histogram per measurement, with its bars and its limit", JSON.stringify(hist));
  const pareto = await page.$$eval("svg.pareto rect", r => r.length);
  check(pareto === 2, "the Pareto has a bar per failure", String(pareto));
  const tables = await page.$$eval("table.handset", t => t.map(x => x.rows.length));
  check(tables.length === 2 && tables.every(n => n === 3), "a table per handset", JSON.stringify(tables));
  const heads = await page.$$eval("h3", h => h.map(x => x.textContent));
  check(heads.includes("A<1> PASS") && heads.includes("B FAIL"), "serials shown as text, verdicts beside them",
        JSON.stringify(heads));
  const totals = await page.textContent("#totals");
  check(/^2 handsets, 1 passed/.test(totals), "the totals", totals);
  await page.screenshot({path: path.join(out, "report.png"), fullPage: true});
  check(requests.length === 0, "nothing fetched beyond the page", requests.join(" "));
  check(problems.length === 0, "no console error on the page", problems.join("\n     "));
} catch (e) {
  check(false, "the browser test ran to its end", e.stack || String(e));
} finally {
  await browser.close();
}
if (failures) console.log(`${failures} check(s) failed; the records and the report are kept in ${dir}`);
process.exit(failures ? 1 : 0);
