// viewer_test.mjs -- the viewer of `handsim serve --http 0` in headless
// Chromium, driven through the DevTools protocol (playwright-core, pointed at
// the system's browser):
//   - the page loads without a console error or a page error;
//   - the picture on the page has the pixels of `handsim shot`;
//   - a click on "Volume down" moves hwcheck's highlight one row down;
//   - a click on the picture is a tap at that screen pixel (input_probe reads it);
//   - a page of another origin can neither press a key nor read the state, and a
//     name that resolves to this machine (DNS rebinding) gets 403;
//   - the log tail follows the Android log, filters by tag and pauses, and
//     typing in its filter presses no handset key;
//   - magd's azimuth, pitch and roll are shown beside the true attitude; with
//     the magnetometer off the panel says how to enable it.
// Leaves viewer.png (the page with the log tail and the orientation) in --out.
//
//   node viewer_test.mjs --bin BUILD/bin --probe PATH/input_probe --out DIR
//
// Exits 77 (ctest: skipped) with a loud message when no browser or no
// playwright-core is installed. The browser is HANDSIM_BROWSER, else chromium
// (or chromium-browser, google-chrome) on PATH.
import {spawn, spawnSync} from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import {args, browserOrSkip} from "./browser.mjs";

const {chromium, browserPath} = browserOrSkip("the viewer's browser test");
const bin = args.bin, probe = args.probe, out = args.out || ".";

// ---- The handset: handsim serve, hwcheck and magd on a fresh root. ----------

const root = fs.mkdtempSync(path.join(os.tmpdir(), "viewer-browser-"));
const children = [];
let failures = 0;

function check(ok, what, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${!ok && detail ? "\n     " + detail : ""}`);
  if (!ok) failures++;
  return ok;
}

function start(name, argv, env = {}) {
  const log = fs.openSync(path.join(root, name + ".out"), "w");
  const child = spawn(argv[0], argv.slice(1), {
    env: {...process.env, HANDSET_ROOT: root, ...env}, stdio: ["ignore", log, log]});
  children.push(child);
  return child;
}

function handsim(...verb) {
  const r = spawnSync(path.join(bin, "handsim"), [verb[0], "--root", root, ...verb.slice(1)],
                      {encoding: "utf8", timeout: 40000});
  return {status: r.status, out: r.stdout || "", err: r.stderr || ""};
}

function must(r, what) {
  if (r.status !== 0) throw new Error(`${what}: status ${r.status}: ${r.err}${r.out}`);
  return r;
}

// Until the program has made n flips in all (it then waits for a key).
function flips(n) { must(handsim("fb", "--wait-pans", String(n), "--timeout", "30"), `${n} flips`); }

// Until text has been logged count times (an event wait in the simulator).
function logged(text, count = 1) {
  must(handsim("wait", text, "--count", String(count), "--timeout", "30"), `wait for "${text}"`);
}

function cleanup() {
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
}
process.on("exit", () => {
  cleanup();
  // The programs just sent SIGTERM may still be writing there as they end.
  if (!failures) fs.rmSync(root, {recursive: true, force: true, maxRetries: 10, retryDelay: 100});
});

async function waitFor(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise(r => setTimeout(r, 25));
  }
}

// A fixed attitude, so that the true angles are known and magd's settle on them.
const scenario = path.join(root, "..", path.basename(root) + ".scenario");
fs.writeFileSync(scenario, "mag.enable = 1\nmag.motion = fixed:120,10,-5\n");
process.on("exit", () => fs.rmSync(scenario, {force: true}));
const serve = start("handsim", [path.join(bin, "handsim"), "serve", "--root", root, "--http", "0",
                                "--scenario", scenario]);
await waitFor("handsim serve", () => {
  if (serve.exitCode !== null) throw new Error("handsim serve ended: " + fs.readFileSync(path.join(root, "handsim.out"), "utf8"));
  return fs.existsSync(path.join(root, ".handsim/ready"));
});
const port = Number(fs.readFileSync(path.join(root, ".handsim/http-port"), "utf8"));
const base = `http://127.0.0.1:${port}`;
// The viewer's token: the page is opened with it (as `make run` prints the
// address), the browser keeps it in a cookie; this script's own requests
// carry that cookie.
const token = fs.readFileSync(path.join(root, ".handsim/viewer-token"), "utf8").trim();
const get = p => fetch(base + p, {headers: {Cookie: `handsim_token_${port}=${token}`}});

start("hwcheck", [path.join(bin, "hwcheck")]);
start("magd", [path.join(bin, "magd")]);
logged("register module  维拓工厂测试模式 ");
flips(3);   // framebuffer set-up, empty screen, the top menu: waiting for a key
let pans = 3;

// A foreign site on another port of this machine: another origin.
const foreign = http.createServer((req, res) => {
  res.writeHead(200, {"Content-Type": "text/html"});
  res.end("<!DOCTYPE html><title>elsewhere</title>");
});
await new Promise(r => foreign.listen(0, "127.0.0.1", r));
process.on("exit", () => foreign.close());

// ---- The browser. ------------------------------------------------------------

const browser = await chromium.launch({
  executablePath: browserPath,
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync",
         "--host-resolver-rules=MAP rebound.test 127.0.0.1"],
  // Playwright gives the browser a fresh, empty profile of its own.
  chromiumSandbox: process.getuid() !== 0,
});
process.on("exit", () => { try { browser.close(); } catch {} });

try {
  const context = await browser.newContext({viewport: {width: 1280, height: 1100}, deviceScaleFactor: 1});
  const page = await context.newPage();
  const problems = [];
  page.on("console", m => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", e => problems.push("page error: " + e.message));

  const bare = await fetch(base + "/state");
  check(bare.status === 403, "the viewer refuses a request without its token", `status ${bare.status}`);
  await page.goto(base + "/?token=" + token);
  const img = page.locator("#screen");

  // The page shows the frame /state names, fully loaded.
  async function pictureCurrent() {
    return await waitFor("the page's picture of the current frame", async () => {
      const st = await (await get("/state")).json();
      return await page.evaluate(f => {
        const i = document.getElementById("screen");
        return i.complete && i.naturalWidth > 0 && i.src.endsWith("f=" + encodeURIComponent(f));
      }, st.frame);
    });
  }

  // RGB of PNG bytes at the given points, decoded by the browser.
  async function rgbAt(png, points) {
    return await page.evaluate(async ([b64, pts]) => {
      const im = new Image();
      im.src = "data:image/png;base64," + b64;
      await im.decode();
      const c = document.createElement("canvas");
      c.width = im.naturalWidth;
      c.height = im.naturalHeight;
      const g = c.getContext("2d");
      g.drawImage(im, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      return {w: c.width, h: c.height,
              px: pts.map(([x, y]) => Array.from(d.slice((y * c.width + x) * 4, (y * c.width + x) * 4 + 3)))};
    }, [png.toString("base64"), points]);
  }

  // What the browser draws of the picture: a screenshot of the element.
  const shotOfPage = () => img.screenshot({animations: "disabled"});

  // The highlighted menu row: the first line, down the middle of the screen,
  // in the menu's highlight colour (201, 143, 182); -1 when none.
  async function highlightTop(png, w, h) {
    const pts = [];
    for (let y = 0; y < h; y++) pts.push([Math.floor(w / 2), y]);
    const {px} = await rgbAt(png, pts);
    return px.findIndex(([r, g, b]) => Math.abs(r - 201) <= 2 && Math.abs(g - 143) <= 2 && Math.abs(b - 182) <= 2);
  }

  // 1. The picture's pixels are those of `handsim shot`.
  await pictureCurrent();
  const box = await img.boundingBox();
  const shotFile = path.join(root, "shot.png");
  must(handsim("shot", shotFile), "handsim shot");
  const shot = fs.readFileSync(shotFile);
  const {w, h} = await rgbAt(shot, []);
  check(Math.round(box.width) === w && Math.round(box.height) === h,
        `the picture is shown at the screen's size ${w}x${h}`, `shown ${box.width}x${box.height}`);
  const grid = [];
  for (let gy = 0; gy < 12; gy++) for (let gx = 0; gx < 8; gx++)
    grid.push([Math.floor((gx + 0.5) * w / 8), Math.floor((gy + 0.5) * h / 12)]);
  const top0 = await highlightTop(shot, w, h);
  for (let y = top0; y < top0 + 3; y++) grid.push([Math.floor(w / 2), y]);  // the highlight's edge
  const want = (await rgbAt(shot, grid)).px;
  const got = (await rgbAt(await shotOfPage(), grid)).px;
  const bad = grid.filter((p, i) => want[i].some((v, k) => Math.abs(v - got[i][k]) > 2));
  check(bad.length === 0, `the page's picture matches handsim shot at ${grid.length} points`,
        bad.slice(0, 5).map(p => `(${p}) page ${got[grid.indexOf(p)]} shot ${want[grid.indexOf(p)]}`).join("; "));
  check(top0 >= 0, "hwcheck's menu shows a highlighted row", "no highlight colour down the middle");

  // 2. "Volume down" moves the highlight one row down.
  await page.getByRole("button", {name: /Volume down/}).click();
  flips(pans += 1);
  await pictureCurrent();
  const top1 = await highlightTop(await shotOfPage(), w, h);
  check(top1 > top0, "a click on Volume down moves hwcheck's highlight down",
        `highlight at line ${top0} before, ${top1} after`);
  const rowStep = top1 - top0;

  // 3. Another origin can neither press a key nor read the state.
  const other = await context.newPage();
  other.on("console", () => {});   // its refused requests are expected errors there
  await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
  const tries = await other.evaluate(async viewer => {
    const r = {};
    try {
      await fetch(viewer + "/key?code=114", {method: "POST", headers: {"X-Handsim": "1"}});
      r.withHeader = "sent";
    } catch (e) { r.withHeader = "refused"; }
    try {
      await fetch(viewer + "/key?code=114", {method: "POST", mode: "no-cors"});
      r.simple = "sent";
    } catch (e) { r.simple = "refused"; }
    try {
      await (await fetch(viewer + "/state")).text();
      r.read = "read";
    } catch (e) { r.read = "refused"; }
    return r;
  }, base);
  check(tries.withHeader === "refused", "the browser refuses another origin's POST with the viewer's header");
  check(tries.read === "refused", "another origin cannot read /state");
  const rebound = await other.goto(`http://rebound.test:${port}/`);
  check(rebound.status() === 403, "a foreign name that resolves to this machine gets 403",
        `status ${rebound.status()}`);
  await other.close();
  await page.bringToFront();
  // The bare POST reaches the viewer, which answers 403 and presses nothing:
  // Volume up now brings the highlight back to the first row, not to the second.
  await page.getByRole("button", {name: /Volume up/}).click();
  flips(pans += 1);
  await pictureCurrent();
  const top2 = await highlightTop(await shotOfPage(), w, h);
  check(top2 === top0, "no key of another origin reached hwcheck",
        `highlight at line ${top2}, expected ${top0} (one row is ${rowStep} lines)`);

  // 4. The log tail: hwcheck's key lines arrive, the tag filter keeps only its
  // tag, pause holds the view while records go on arriving.
  // The tail shows the newest 1000 lines that pass the filter, and magd logs
  // a few hundred a second: hwcheck's line is looked for under hwcheck's tag
  // (from the simulator's own log), or a slow run would have pushed it out.
  const tailText = () => page.locator("#log").innerText();
  const factoryTag = must(handsim("log"), "handsim log").out.match(/ [VDIWEF]\/(\S+): HIGHLIGHT_DOWN$/m)?.[1];
  check(!!factoryTag, "the simulator's log has hwcheck's HIGHLIGHT_DOWN");
  await page.fill("#tags", factoryTag);
  await waitFor("HIGHLIGHT_DOWN in the log tail", async () => (await tailText()).includes("HIGHLIGHT_DOWN"));
  check((await tailText()).match(/ [VDIWEF]\/(\S+)\(\s*\d+\): HIGHLIGHT_DOWN$/m)?.[1] === factoryTag,
        "the tail shows the line under hwcheck's tag");
  await page.fill("#tags", "MAGSIM");
  const filtered = (await tailText()).split("\n").filter(l => l);
  check(filtered.length > 0 && filtered.every(l => l.includes(" I/MAGSIM(")),
        "the tag filter shows only that tag's lines", filtered.slice(0, 3).join(" | "));
  await page.fill("#tags", factoryTag);
  const downs = async () => (await tailText()).split("\n").filter(l => l.endsWith(": HIGHLIGHT_DOWN")).length;
  check(await downs() === 1, `the tail shows hwcheck's one HIGHLIGHT_DOWN under its tag ${factoryTag}`);
  await page.click("#pause");
  const held = await tailText();
  await page.getByRole("button", {name: /Volume down/}).click();
  logged("HIGHLIGHT_DOWN", 2);
  flips(pans += 1);
  const last = (await (await get("/log?after=999999999")).json()).next;
  await waitFor("the page to fetch every record", async () => (await page.evaluate("logNext")) >= last);
  check(/Resume \([1-9]/.test(await page.locator("#pause").innerText()),
        "the pause button counts the lines that arrived");
  check((await tailText()) === held, "a paused tail does not change while records arrive");
  await page.click("#pause");
  check(await downs() === 2, "resuming shows what arrived while paused");

  // Typing in the tag box presses no handset key (Backspace would be Back,
  // h Home, m Menu, c Camera): the next key hwcheck reads is Volume down's.
  const keysRead = () => (must(handsim("log", factoryTag), "handsim log").out.match(/ui_wait_key is \d+/g) || []);
  const keysBefore = keysRead().length;
  await page.click("#tags");
  await page.keyboard.press("End");
  for (let i = 0; i < factoryTag.length; i++) await page.keyboard.press("Backspace");
  await page.keyboard.type("hmc");
  await page.fill("#tags", factoryTag);
  await page.getByRole("button", {name: /Volume down/}).click();
  logged("HIGHLIGHT_DOWN", 3);
  flips(pans += 1);
  const keysAfter = keysRead().slice(keysBefore);
  check(keysAfter.length === 1 && keysAfter[0] === "ui_wait_key is 114",
        "typing in the tag box presses no handset key", keysAfter.join(", "));

  // 5. magd's orientation beside the true one.
  const mag = await waitFor("magd's records", async () => {
    const m = await (await get("/mag")).json();
    return m.records > 20 ? m : null;
  });
  const cells = async () => page.evaluate(() => Object.fromEntries(
      ["m-az", "m-pitch", "m-roll", "t-az", "t-pitch", "t-roll"].map(id => [id, document.getElementById(id).textContent])));
  const c = await waitFor("the orientation panel", async () => {
    const v = await cells();
    return v["m-az"] !== "-" && (await page.locator("#orient-note").innerText()).includes("Hz") ? v : null;
  });
  check(c["t-az"] === mag.true_heading.toFixed(1) && c["t-pitch"] === mag.true_pitch.toFixed(1) &&
        c["t-roll"] === mag.true_roll.toFixed(1),
        "the true heading, pitch and roll are the simulator's", JSON.stringify(c) + " " + JSON.stringify(mag));
  // A still handset without distortion: magd reads the true attitude.
  const near = (a, b) => Math.abs(((Number(a) - b + 540) % 360) - 180) < 3;
  check(near(c["m-az"], mag.true_heading) && near(c["m-pitch"], mag.true_pitch) && near(c["m-roll"], mag.true_roll),
        "magd's azimuth, pitch and roll are shown from its records", JSON.stringify(c) + " " + JSON.stringify(mag));

  await page.fill("#tags", "FACTORY MAGSIM");
  await page.screenshot({path: path.join(out, "viewer.png")});

  // With the magnetometer off the panel says how to switch it on.
  must(handsim("set", "mag.enable", "0"), "magnetometer off");
  const off = await waitFor("the panel's hint with the magnetometer off", async () => {
    const t = await page.locator("#orient-note").innerText();
    return t.includes("mag.enable 1") ? t : null;
  });
  check(off.startsWith("magnetometer off"), "the orientation panel says how to enable the magnetometer", off);
  must(handsim("set", "mag.enable", "1"), "magnetometer on again");

  // 6. A click on the picture is a tap at that screen pixel.
  const reader = start("input_probe", [probe, "--frames", "2", "--tag", "browser"]);
  logged("input_probe ready browser");
  const done = new Promise(r => reader.on("exit", r));
  await page.mouse.click(box.x + 100 + 0.5, box.y + 200 + 0.5);
  await Promise.race([done, new Promise((_, no) => setTimeout(() => no(new Error("no tap read")), 20000))]);
  const events = fs.readFileSync(path.join(root, "input_probe.out"), "utf8");
  check(/^ev input_tp \d+ 3 53 100$/m.test(events) && /^ev input_tp \d+ 3 54 200$/m.test(events),
        "a click on the picture is a tap at that pixel", events.split("\n").filter(l => l.startsWith("ev")).join(" | "));

  check(problems.length === 0, "no console error on the page", problems.join("\n     "));
} catch (e) {
  check(false, "the browser test ran to its end", e.stack || String(e));
} finally {
  await browser.close();
}
if (failures) console.log(`${failures} check(s) failed; the handset's root and outputs are kept in ${root}`);
process.exit(failures ? 1 : 0);
