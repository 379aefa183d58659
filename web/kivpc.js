// The browser's side of the virtual PC: the page that shows the card's picture, types the keys,
// moves the mouse, plays the speaker and keeps the program's files. The program itself runs in
// a worker on shared memory (the machine's processor); this script runs on the page's thread
// and meets it through a few functions of the machine's browser link (pc/web/page_link.cpp).
"use strict";

// KeyboardEvent.code names a key by its place on the keyboard, as a USB usage does; the machine
// turns usages into the PC keyboard's scan codes with the same table as the monitor window.
const kUsageOfCode = {
  KeyA: 4, KeyB: 5, KeyC: 6, KeyD: 7, KeyE: 8, KeyF: 9, KeyG: 10, KeyH: 11, KeyI: 12, KeyJ: 13,
  KeyK: 14, KeyL: 15, KeyM: 16, KeyN: 17, KeyO: 18, KeyP: 19, KeyQ: 20, KeyR: 21, KeyS: 22,
  KeyT: 23, KeyU: 24, KeyV: 25, KeyW: 26, KeyX: 27, KeyY: 28, KeyZ: 29,
  Digit1: 30, Digit2: 31, Digit3: 32, Digit4: 33, Digit5: 34, Digit6: 35, Digit7: 36, Digit8: 37,
  Digit9: 38, Digit0: 39, Enter: 40, Escape: 41, Backspace: 42, Tab: 43, Space: 44, Minus: 45,
  Equal: 46, BracketLeft: 47, BracketRight: 48, Backslash: 49, Semicolon: 51, Quote: 52,
  Backquote: 53, Comma: 54, Period: 55, Slash: 56, CapsLock: 57,
  F1: 58, F2: 59, F3: 60, F4: 61, F5: 62, F6: 63, F7: 64, F8: 65, F9: 66, F10: 67, F11: 68,
  F12: 69, PrintScreen: 70, ScrollLock: 71, Pause: 72, Insert: 73, Home: 74, PageUp: 75,
  Delete: 76, End: 77, PageDown: 78, ArrowRight: 79, ArrowLeft: 80, ArrowDown: 81, ArrowUp: 82,
  NumLock: 83, NumpadDivide: 84, NumpadMultiply: 85, NumpadSubtract: 86, NumpadAdd: 87,
  NumpadEnter: 88, Numpad1: 89, Numpad2: 90, Numpad3: 91, Numpad4: 92, Numpad5: 93, Numpad6: 94,
  Numpad7: 95, Numpad8: 96, Numpad9: 97, Numpad0: 98, NumpadDecimal: 99, IntlBackslash: 100,
  ContextMenu: 101, ControlLeft: 224, ShiftLeft: 225, AltLeft: 226, MetaLeft: 227,
  ControlRight: 228, ShiftRight: 229, AltRight: 230, MetaRight: 231,
};

// A program that has not reached a point where the machine can interrupt it for this long is
// told about on the page: in the browser its interrupts come only at such points.
const kStallMs = 3000;
const kHome = "/home/web_user";

const params = new URLSearchParams(location.search);
const screenCanvas = document.getElementById("screen");
const statusLine = document.getElementById("status");
const outputText = document.getElementById("output");
const filesList = document.getElementById("files");
const context2d = screenCanvas.getContext("2d", { alpha: false });

const kiv = {
  ready: false,         // the program's module is loaded and its functions may be called
  exitStatus: null,     // the program's exit status once it has ended
  output: "",           // what it wrote on standard output and standard error
  keysSent: 0,
  tonesHeard: [],       // every tone the speaker played, in Hz, in order of first hearing
  frames: 0,
};
window.kiv = kiv;

function say(text) {
  statusLine.textContent = text;
}

function addOutput(text) {
  kiv.output += text + "\n";
  outputText.textContent = kiv.output;
}

// Every KIVPC_ setting comes from the page's address, so a key script drives a page as it
// drives a headless run. The program's own command line is the `arg` parameters.
function settingsFromAddress() {
  const settings = {};
  for (const [name, value] of params) {
    if (/^KIVPC_[A-Z_]+$/.test(name)) settings[name] = value;
  }
  return settings;
}

var Module = {
  arguments: params.getAll("arg"),
  print: addOutput,
  printErr: addOutput,
  preRun: [function () {
    Object.assign(ENV, { KIVPC_DISPLAY: "window" }, settingsFromAddress());
    // The program's current folder, which holds DEBUG.LOG and its snapshots.
    FS.chdir(kHome);
  }],
  onRuntimeInitialized: function () {
    kiv.ready = true;
    if (kiv.exitStatus === null) say("running");
    requestAnimationFrame(drawFrame);
    setInterval(watchSafePoints, 500);
    setInterval(playSpeaker, 4);
  },
  // The runtime gave up (a trap in the program, say): the program ended with a failure.
  onAbort: function (what) {
    if (kiv.exitStatus !== null) return;
    kiv.exitStatus = 1;
    addOutput("kivpc: the program stopped: " + what);
    say("the program stopped: " + what);
  },
  onExit: function (status) {
    kiv.exitStatus = status;
    say("the program ended with status " + status);
    listFiles();
  },
};
window.Module = Module;

// The picture: the machine renders the card's picture into palette indices (the same code as
// the monitor window's); the page turns them into colours and lets CSS scale it to 4:3.
let imageData = null;
let pictureSerial = -1;
const palette = new Uint32Array(256);

function drawPicture() {
  const image = Module._kivweb_render();
  if (!image) return;
  const view = new DataView(HEAPU8.buffer);
  const width = view.getUint32(image, true);
  const height = view.getUint32(image + 4, true);
  const serial = view.getUint32(image + 8, true);
  const pixels = view.getUint32(image + 12, true);
  const rgb = image + 16;
  if (serial === pictureSerial) return;
  pictureSerial = serial;
  if (!imageData || imageData.width !== width || imageData.height !== height) {
    screenCanvas.width = width;
    screenCanvas.height = height;
    imageData = context2d.createImageData(width, height);
  }
  for (let i = 0; i < 256; ++i) {
    const r = HEAPU8[rgb + 3 * i], g = HEAPU8[rgb + 3 * i + 1], b = HEAPU8[rgb + 3 * i + 2];
    palette[i] = 0xFF000000 | (b << 16) | (g << 8) | r;
  }
  const out = new Uint32Array(imageData.data.buffer);
  const indices = HEAPU8.subarray(pixels, pixels + width * height);
  for (let i = 0; i < indices.length; ++i) out[i] = palette[indices[i]];
  context2d.putImageData(imageData, 0, 0);
  kiv.frames += 1;
}

function drawFrame() {
  if (kiv.exitStatus !== null) return;
  drawPicture();
  requestAnimationFrame(drawFrame);
}

// Keys: presses, the browser's auto-repeat and releases, by place on the keyboard.
function sendKey(event, pressed) {
  const usage = kUsageOfCode[event.code];
  if (usage === undefined || kiv.exitStatus !== null) return;
  event.preventDefault();
  Module._kivweb_key(usage, pressed ? 1 : 0);
  kiv.keysSent += 1;
  startSound();
}
document.addEventListener("keydown", (event) => sendKey(event, true));
document.addEventListener("keyup", (event) => sendKey(event, false));
// Keys held when the page loses the keyboard would stay down in the program.
window.addEventListener("blur", () => {
  if (kiv.exitStatus === null && Module._kivweb_release_keys) Module._kivweb_release_keys();
});

// The mouse, in the mode's pixels.
function sendMouse(event) {
  if (kiv.exitStatus !== null || !Module._kivweb_mouse) return;
  const box = screenCanvas.getBoundingClientRect();
  const x = Math.floor((event.clientX - box.left) * screenCanvas.width / box.width);
  const y = Math.floor((event.clientY - box.top) * screenCanvas.height / box.height);
  Module._kivweb_mouse(x, y, event.buttons & 7);
}
for (const kind of ["mousemove", "mousedown", "mouseup"]) {
  screenCanvas.addEventListener(kind, (event) => { sendMouse(event); startSound(); });
}
screenCanvas.addEventListener("contextmenu", (event) => event.preventDefault());

// The speaker: a square wave at channel 2's frequency while the speaker is on. Browsers play
// sound only after a user gesture, so the first key or click starts it.
let audio = null, oscillator = null, gain = null;
function startSound() {
  if (audio || !window.AudioContext) return;
  audio = new AudioContext();
  oscillator = audio.createOscillator();
  oscillator.type = "square";
  gain = audio.createGain();
  gain.gain.value = 0;
  oscillator.connect(gain).connect(audio.destination);
  oscillator.start();
}
function playSpeaker() {
  if (!kiv.ready) return;
  const hz = kiv.exitStatus === null ? Module._kivweb_speaker_hz() : 0;
  if (hz > 0 && !kiv.tonesHeard.includes(hz)) kiv.tonesHeard.push(hz);
  if (!audio) return;
  if (hz > 0) oscillator.frequency.setValueAtTime(hz, audio.currentTime);
  gain.gain.setValueAtTime(hz > 0 ? 0.1 : 0, audio.currentTime);
}

// The machine counts the points at which it could deliver interrupts; a loop that reaches none
// sees no interrupt in the browser.
let lastSafePoints = -1, stalledSince = 0;
function watchSafePoints() {
  if (kiv.exitStatus !== null) return;
  const count = Module._kivweb_safe_points();
  const now = performance.now();
  if (count !== lastSafePoints) {
    lastSafePoints = count;
    stalledSince = now;
    if (statusLine.dataset.stalled) { delete statusLine.dataset.stalled; say("running"); }
  } else if (now - stalledSince > kStallMs && !statusLine.dataset.stalled) {
    statusLine.dataset.stalled = "1";
    say("The program has run " + Math.round((now - stalledSince) / 1000) + " s without touching " +
        "a port or calling the machine: in the browser it sees no interrupt meanwhile.");
  }
}

// The program's files (DEBUG.LOG, snapshots, a sound recording), each a download.
function listFiles() {
  filesList.textContent = "";
  for (const name of walk(kHome)) {
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.textContent = name.replace(kHome + "/", "");
    link.href = URL.createObjectURL(new Blob([FS.readFile(name)]));
    link.download = name.split("/").pop();
    item.appendChild(link);
    filesList.appendChild(item);
  }
}
function walk(folder) {
  const found = [];
  for (const name of FS.readdir(folder)) {
    if (name === "." || name === "..") continue;
    const path = folder + "/" + name;
    if (FS.isDir(FS.stat(path).mode)) found.push(...walk(path));
    else found.push(path);
  }
  return found;
}
// For tests: a file of the program's as base64, or null.
kiv.readFile = function (path) {
  try {
    const bytes = FS.readFile(path);
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  } catch (e) {
    return null;
  }
};
kiv.files = () => walk(kHome).map((name) => name.replace(kHome + "/", ""));
// For tests, false until the program's module is ready.
kiv.waitingForKey = () => kiv.ready && Module._kivweb_waiting_for_key() === 1;
kiv.keyboardIdle = () => kiv.ready && Module._kivweb_keyboard_idle() === 1;
kiv.mouseListening = () => kiv.ready && Module._kivweb_mouse_listening() === 1;
