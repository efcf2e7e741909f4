/* viewer_page.h -- the viewer's single page: the live screen, the handset's
 * keys and a status line. Served as it stands by sim/viewer/viewer.cpp.
 *
 * The page polls /state a few times a second and fetches /screen.png only
 * when the displayed frame changed. A click on the picture is a tap, a drag a
 * stroke (POST /touch); the buttons and the keyboard post /key. */
#pragma once

namespace sim {

// A 250 ms timer drives the page through poll(), and busy skips a tick while the last /state
// request is unanswered, so slow replies don't pile up. The frame value goes into the picture's
// URL, so each new frame is a fresh load. point() scales by natural size over shown size: on a
// picture 480 wide shown at 240, a click 100 from the left is pixel 200. A stroke gains a point
// after 8 pixels of movement, up to 64, plus the release point if it differs. showTouchKeys()
// waits for the picture's natural width, which its percentages divide by.
inline constexpr const char kViewerPage[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>handsim</title>
<style>
  body { background: #222; color: #ddd; font: 14px sans-serif; margin: 16px; }
  /* Fits 800x1000: the side column shrinks and its text wraps rather than
   * pushing the page sideways; narrower windows put it under the screen. */
  #wrap { display: flex; flex-wrap: wrap; gap: 20px; align-items: flex-start; }
  #side { flex: 1 1 14em; min-width: 0; max-width: 40em; }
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
  #log { margin-top: 12px; font: 12px monospace; white-space: pre-wrap; color: #9c9;
         overflow-wrap: anywhere; }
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
      <button data-key="158">Back (158)</button>
      <button data-key="172">Home (172)</button>
      <button data-key="139">Menu (139)</button>
    </div>
    <div id="status">connecting...</div>
    <button id="restart" title="handsim restart">Restart the program</button>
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
  const code = keymap[e.key];
  if (code) { e.preventDefault(); post("/key?code=" + code); }
});

/* Picture coordinates to screen pixels. */
function point(e) {
  const r = img.getBoundingClientRect();
  const x = Math.floor((e.clientX - r.left) * img.naturalWidth / r.width);
  const y = Math.floor((e.clientY - r.top) * img.naturalHeight / r.height);
  return [Math.max(0, Math.min(img.naturalWidth - 1, x)),
          Math.max(0, Math.min(img.naturalHeight - 1, y))];
}
img.addEventListener("mousedown", e => { e.preventDefault(); stroke = [point(e)]; });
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
    logBox.textContent = (s.log || []).join("\n");
  }).catch(() => {
    statusLine.classList.add("off");
    statusLine.textContent = "handsim is not answering";
  }).finally(() => { busy = false; });
}
setInterval(poll, 250);
poll();
</script>
</body>
</html>
)HTML";

}  // namespace sim
