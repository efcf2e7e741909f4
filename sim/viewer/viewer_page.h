/* viewer_page.h -- the viewer's single page: the live screen, the handset's
 * keys and a status line. Served as it stands by sim/viewer/viewer.cpp.
 *
 * The page polls /state a few times a second and fetches /screen.png only
 * when the displayed frame changed. A click on the picture is a tap, a drag a
 * stroke (POST /touch); the buttons and the keyboard post /key. Beside the
 * screen: a live tail of the Android log (GET /log, filtered by tag and
 * priority, pausable) and magd's orientation beside the true one (GET /mag). */
#pragma once

namespace sim {

// Runs the viewer in the browser from one raw string, whose text must not contain the closing
// sequence of parenthesis, HTML and quote. A 250 ms timer drives three polls; those for state and
// log skip a tick while their previous request is pending. Log records collect in logRecs and
// render filters and draws them, while logNext holds the last number seen: with logNext 10 and a
// reply whose first is 15, a gap of 4 is noted, and a next below logNext empties the list and
// starts over. Angle errors wrap, so 359 against 1 shows -2.0.
inline constexpr const char kViewerPage[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>handsim</title>
<link rel="icon" href="data:,">
<style>
  body { background: #222; color: #ddd; font: 14px sans-serif; margin: 16px; }
  /* Fits 800x1000: the side column shrinks and its text wraps rather than
   * pushing the page sideways; narrower windows put it under the screen. */
  #wrap { display: flex; flex-wrap: wrap; gap: 20px; align-items: flex-start; }
  #side { flex: 1 1 14em; min-width: 0; max-width: 56em; }
  #screen { display: block; cursor: crosshair; image-rendering: pixelated;
            max-height: 82vh; user-select: none; }
  #phone { background: #000; border-radius: 14px; padding: 12px; }
  #strip { position: relative; height: 40px; margin-top: 6px; }
  #strip button { position: absolute; top: 0; height: 100%; padding: 0; background: #111;
                  border-color: #333; color: #aaa; }
  #keys { display: grid; grid-template-columns: repeat(2, minmax(0, 9em)); gap: 6px; }
  button { padding: 8px; font-size: 14px; background: #444; color: #eee;
           border: 1px solid #666; border-radius: 4px; cursor: pointer; }
  button:active { background: #666; }
  #status { margin-top: 12px; font-family: monospace; white-space: pre-wrap;
            overflow-wrap: anywhere; }
  #side h2 { font-size: 14px; margin: 14px 0 6px; color: #bbb; }
  #orient table { border-collapse: collapse; font: 13px monospace; }
  #orient td, #orient th { padding: 1px 8px 1px 0; text-align: right; }
  #orient th { color: #999; font-weight: normal; }
  #orient td:first-child, #orient th:first-child { text-align: left; }
  #orient-note { font: 12px monospace; color: #999; margin-top: 4px; }
  #orient.stale table { color: #777; }
  #tailbar { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; }
  #tailbar input { width: 10em; min-width: 0; background: #111; color: #eee;
                   border: 1px solid #666; padding: 4px; }
  #tailbar select { background: #111; color: #eee; border: 1px solid #666; padding: 3px; }
  #tailbar button { padding: 4px 8px; }
  #tailnote { font: 12px monospace; color: #999; }
  #log { margin-top: 6px; font: 11px monospace; white-space: pre-wrap; color: #9c9;
         overflow-wrap: anywhere; height: 22em; overflow-y: auto; background: #111;
         border: 1px solid #333; padding: 4px; }
  #log .V, #log .D { color: #8a8; }
  #log .W { color: #ec6; }
  #log .E, #log .F { color: #f77; }
  #log .gap { color: #999; font-style: italic; }
  #restart { display: none; margin-top: 12px; background: #844; }
  .off { color: #f66; }
  .poweredoff #screen { opacity: 0.3; }
</style>
</head>
<body>
<div id="wrap">
  <div id="phone">
    <img id="screen" src="/screen.png" alt="handset screen" draggable="false">
    <div id="strip"></div>
  </div>
  <div id="side">
    <div id="keys">
      <button data-key="115">Volume up (115)</button>
      <button data-key="114">Volume down (114)</button>
      <button data-key="116">Power (116)</button>
      <button data-key="212">Camera (212)</button>
      <button data-key="139">Menu (139)</button>
      <button data-key="172">Home (172)</button>
      <button data-key="158">Back (158)</button>
    </div>
    <div id="status">connecting...</div>
    <button id="restart" title="handsim restart">Restart the program</button>
    <div id="orient" hidden>
      <h2>Orientation (degrees)</h2>
      <table>
        <tr><th></th><th>magd</th><th>true</th><th>error</th></tr>
        <tr><td>azimuth</td><td id="m-az">-</td><td id="t-az">-</td><td id="e-az">-</td></tr>
        <tr><td>pitch</td><td id="m-pitch">-</td><td id="t-pitch">-</td><td id="e-pitch">-</td></tr>
        <tr><td>roll</td><td id="m-roll">-</td><td id="t-roll">-</td><td id="e-roll">-</td></tr>
      </table>
      <div id="orient-note"></div>
    </div>
    <h2>Android log</h2>
    <div id="tailbar">
      <input id="tags" placeholder="tags, e.g. FACTORY magd" title="show only these tags (comma or space separated); empty: all">
      <select id="prio" title="lowest priority shown">
        <option value="V">V</option><option value="D">D</option><option value="I">I</option>
        <option value="W">W</option><option value="E">E</option>
      </select>
      <button id="pause">Pause</button>
      <button id="clear">Clear</button>
      <span id="tailnote"></span>
    </div>
    <div id="log"></div>
  </div>
</div>
<script>
"use strict";
const img = document.getElementById("screen");
const statusLine = document.getElementById("status");
const logBox = document.getElementById("log");
const restart = document.getElementById("restart");
restart.addEventListener("click", () => post("/restart"));
let frame = null, busy = false, stroke = null;

function post(url) {
  return fetch(url, {method: "POST", headers: {"X-Handsim": "1"}}).then(r => r.text().then(t => {
    if (!r.ok) statusLine.textContent = "error: " + t;
  })).catch(e => { statusLine.textContent = "error: " + e; });
}

document.querySelectorAll("button[data-key]").forEach(b =>
  b.addEventListener("click", () => post("/key?code=" + b.dataset.key)));

/* Keyboard shortcuts for the handset keys. */
const keymap = {ArrowUp: 115, ArrowDown: 114, Enter: 116, Backspace: 158,
                Escape: 158, h: 172, m: 139, c: 212};
document.addEventListener("keydown", e => {
  /* Typing in the log filter is not a key press on the handset. */
  if (e.target.closest && e.target.closest("input, select, textarea")) return;
  const code = keymap[e.key];
  if (code) { e.preventDefault(); post("/key?code=" + code); }
});

/* Picture coordinates to screen pixels, in the size of the last picture
 * loaded: while the next one loads the element may report no size, and a
 * tap would land at 0,0. */
let screenW = 0, screenH = 0;
function sized() { if (img.naturalWidth) { screenW = img.naturalWidth; screenH = img.naturalHeight; } }
img.addEventListener("load", sized);
sized();
function point(e) {
  const r = img.getBoundingClientRect();
  const x = Math.floor((e.clientX - r.left) * screenW / r.width);
  const y = Math.floor((e.clientY - r.top) * screenH / r.height);
  return [Math.max(0, Math.min(screenW - 1, x)), Math.max(0, Math.min(screenH - 1, y))];
}
img.addEventListener("mousedown", e => {
  e.preventDefault();
  if (screenW) stroke = [point(e)];
});
img.addEventListener("mousemove", e => {
  if (!stroke) return;
  const p = point(e), q = stroke[stroke.length - 1];
  if (Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) >= 8 && stroke.length < 64) stroke.push(p);
});
document.addEventListener("mouseup", e => {
  if (!stroke) return;
  if (e.target === img) {
    const p = point(e), q = stroke[stroke.length - 1];
    if (p[0] !== q[0] || p[1] !== q[1]) stroke.push(p);
  }
  post("/touch?points=" + stroke.map(p => p.join(",")).join(";"));
  stroke = null;
});

/* The touch panel's virtual keys, under the display: taps at their centres,
 * the same path as a finger on the handset's key strip. */
const strip = document.getElementById("strip");
const keyNames = {158: "Back", 172: "Home", 139: "Menu", 102: "Home", 217: "Search"};
let stripKeys = "";
function showTouchKeys(keys) {
  const text = JSON.stringify(keys || []);
  if (text === stripKeys || !img.naturalWidth) return;
  stripKeys = text;
  strip.innerHTML = "";
  (keys || []).forEach(k => {
    const b = document.createElement("button");
    b.textContent = (keyNames[k.code] || "Key") + " (" + k.code + ", touch)";
    b.style.left = (100 * (k.x - k.w / 2) / img.naturalWidth) + "%";
    b.style.width = (100 * k.w / img.naturalWidth) + "%";
    b.title = "tap at " + k.x + "," + k.y;
    b.addEventListener("click", () => post("/touch?points=" + k.x + "," + k.y));
    strip.appendChild(b);
  });
}

function poll() {
  if (busy) return;
  busy = true;
  fetch("/state", {cache: "no-store"}).then(r => r.json()).then(s => {
    if (s.frame !== frame) {
      frame = s.frame;
      img.src = "/screen.png?f=" + encodeURIComponent(frame);
    }
    showTouchKeys(s.touch_keys);
    const off = s.power === "off";
    document.body.classList.toggle("poweredoff", off);
    restart.style.display = off ? "block" : "none";
    statusLine.classList.toggle("off", off);
    statusLine.textContent = s.status;
  }).catch(() => {
    statusLine.classList.add("off");
    statusLine.textContent = "handsim is not answering";
  }).finally(() => { busy = false; });
}
/* ---- Log tail: records numbered by the viewer, fetched after the last one
 * seen; kept here (the newest 5000) so that the filter applies to what came
 * before it was typed, and so that nothing is lost while paused. */
const tagsBox = document.getElementById("tags");
const prioBox = document.getElementById("prio");
const pauseBtn = document.getElementById("pause");
const tailNote = document.getElementById("tailnote");
const prioRank = {V: 2, D: 3, I: 4, W: 5, E: 6, F: 7, S: 8, "?": 0};
const keepRecords = 5000, showRecords = 1000;
let logNext = 0, logRecs = [], paused = false, unseen = 0, logBusy = false, dirty = true;

function wanted() {
  const tags = tagsBox.value.split(/[\s,]+/).filter(t => t);
  const min = prioRank[prioBox.value] || 0;
  return r => r.gap || ((prioRank[r.prio] || 0) >= min && (!tags.length || tags.includes(r.tag)));
}
/* The record's local time of day, HH:MM:SS.mmm (the side column is narrow). */
function clock(t) {
  const d = new Date(t * 1000), two = n => String(n).padStart(2, "0");
  return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds()) + "." +
         String(d.getMilliseconds()).padStart(3, "0");
}
function render() {
  const atEnd = logBox.scrollTop + logBox.clientHeight >= logBox.scrollHeight - 4;
  const shown = logRecs.filter(wanted()).slice(-showRecords);
  const frag = document.createDocumentFragment();
  shown.forEach(r => {
    const line = document.createElement("div");
    if (r.gap) {
      line.className = "gap";
      line.textContent = "... " + r.gap + " records not shown: the viewer keeps the newest only";
    } else {
      line.className = r.prio;
      line.textContent = clock(r.time) + " " + r.prio + "/" + r.tag + "(" + r.pid + "): " + r.text;
    }
    frag.appendChild(line);
  });
  logBox.replaceChildren(frag);
  if (atEnd) logBox.scrollTop = logBox.scrollHeight;
  tailNote.textContent = shown.length + " of " + logRecs.filter(r => !r.gap).length + " lines";
  dirty = false;
}
function pollLog() {
  if (logBusy) return;
  logBusy = true;
  fetch("/log?after=" + logNext, {cache: "no-store"}).then(r => r.json()).then(j => {
    if (j.next < logNext) { logNext = 0; logRecs = []; dirty = true; return; }  /* a new server */
    if (j.first > logNext + 1 && j.records.length) logRecs.push({gap: j.first - logNext - 1});
    logNext = j.next;
    if (j.records.length) {
      logRecs.push(...j.records);
      if (logRecs.length > keepRecords) logRecs.splice(0, logRecs.length - keepRecords);
      if (paused) unseen += j.records.length; else dirty = true;
    }
    if (paused) pauseBtn.textContent = "Resume (" + unseen + " new)";
    else if (dirty) render();
    if (j.records.length >= 500) setTimeout(pollLog, 0);
  }).catch(() => {}).finally(() => { logBusy = false; });
}
pauseBtn.addEventListener("click", () => {
  paused = !paused;
  unseen = 0;
  pauseBtn.textContent = paused ? "Resume (0 new)" : "Pause";
  if (!paused) render();
});
document.getElementById("clear").addEventListener("click", () => { logRecs = []; render(); });
tagsBox.addEventListener("input", () => { if (!paused) render(); else dirty = true; });
prioBox.addEventListener("change", () => { if (!paused) render(); else dirty = true; });

/* ---- magd's orientation from its last record beside the field model's. */
const orient = document.getElementById("orient");
const orientNote = document.getElementById("orient-note");
function cell(id, v) { document.getElementById(id).textContent = v; }
function angle(v) { return v.toFixed(1); }
function diff(a, b, wrap) {
  let d = a - b;
  if (wrap) d = ((d + 540) % 360) - 180;
  return (d >= 0 ? "+" : "") + d.toFixed(1);
}
function pollMag() {
  fetch("/mag", {cache: "no-store"}).then(r => r.ok ? r.json() : null).then(m => {
    if (!m || !m.present) { orient.hidden = true; return; }
    orient.hidden = false;
    cell("t-az", angle(m.true_heading));
    cell("t-pitch", angle(m.true_pitch));
    cell("t-roll", angle(m.true_roll));
    const live = m.records > 0 && m.age_ms >= 0 && m.age_ms < 2000;
    orient.classList.toggle("stale", !live);
    if (m.records > 0) {
      cell("m-az", angle(m.azimuth)); cell("m-pitch", angle(m.pitch)); cell("m-roll", angle(m.roll));
      cell("e-az", diff(m.azimuth, m.true_heading, true));
      cell("e-pitch", diff(m.pitch, m.true_pitch, true));
      cell("e-roll", diff(m.roll, m.true_roll, true));
    } else {
      ["m-az", "m-pitch", "m-roll", "e-az", "e-pitch", "e-roll"].forEach(id => cell(id, "-"));
    }
    orientNote.textContent = !m.enabled
        ? "magnetometer off: enable it with handsim set --root DIR mag.enable 1 (or mag.enable = 1 in the scenario)"
        : m.records === 0
        ? "magd: no records yet (not running, or no output enabled)"
        : live ? "magd: " + m.records + " records, " + m.rate_hz.toFixed(1) + " Hz, accuracy " + m.accuracy
               : "magd: last record " + (m.age_ms / 1000).toFixed(1) + " s ago (" + m.records + " records)";
  }).catch(() => {});
}

setInterval(() => { poll(); pollLog(); pollMag(); }, 250);
poll();
pollLog();
pollMag();
</script>
</body>
</html>
)HTML";

}  // namespace sim
