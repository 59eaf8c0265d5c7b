// The controller page: a protocol-5 controller over the desktop's WebSocket at
// /controller. Each text message is one protocol-5 message, the same JSON text a
// phone app puts in a stream frame:
//
//   page -> desktop  HELLO (bare), CONNECT (bare, with the pairing digest), then
//                    signed {"sig": sha1(packet + cookie), "packet": "<JSON text>"}
//                    for PAD, MOU, KEY, MOT, ORI, AXIS
//   desktop -> page  AUTH, CONFIRM (bare), BYE, then signed SPD, VIB, BEEP, SEN,
//                    TILT, OK, LABEL
//
// A game's layout comes in SPD ("use":"custom:NAME", "layout":{...}) and is drawn
// on a grid from its controls; the desktop has validated it, and it is still only
// data here: labels go in as text, colours are checked again, nothing loads.
// Sticks and triggers send {"op":"AXIS","name":N,"x":X[,"y":Y]}: only changes, at
// most AXIS_PER_SECOND per control, the last value always.
//
// Hooks for scripts and tests: input[name=code] takes the pairing digits, every
// button carries data-button with the name it sends, sticks data-stick, triggers
// data-trigger and text controls data-text with their names, and body[data-state]
// is "pairing", "connected" or "disconnected".
import { digestHex } from "./sha1.js";

const RECONNECT_DELAYS_MS = [500, 1000, 2000, 4000];
const MOTION_PERIOD_MS = 50;  // at most 20 tilt readings a second
const STORE_ID = "brindlemarch.device";
const STORE_NAME = "brindlemarch.player";
const AXIS_PER_SECOND = 60;
const COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i;

// Pad kinds by the word SPD "use" carries, and what each one draws.
const USE_TO_KIND = {
  NES: "2button", SNES: "4button", mouse: "mouse", accmouse: "accmouse", TILT: "tilt",
  SKB: "keyboard", "1BTN": "1button", "3BTN": "3button", RACE: "race", DPADMOUSE: "dpadmouse",
};
const FACE_BUTTONS = {
  "1button": ["a"], "2button": ["b", "a"], "3button": ["c", "b", "a"], "4button": ["x", "y", "b", "a"],
};

const $ = (selector) => document.querySelector(selector);
const statusLine = $("#status");
const screens = { name: $("#name-screen"), pairing: $("#pairing-screen"), pad: $("#pad") };

const session = {
  socket: null, seq: 1, cookie: "", nonce: "", timestamp: "", cid: 0, connected: false,
  kind: "4button", layout: null, attempts: 0, refused: false, tilt: false, accel: false, gyro: false,
  codeSent: false,  // one CONNECT per AUTH: a second one would end the session
};
let lastMotionAt = 0;
let audio = null;
let wakeLock = null;

// ---- Identity ----------------------------------------------------------------

function deviceId() {
  let id = localStorage.getItem(STORE_ID);
  if (!id) {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    id = "web-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    localStorage.setItem(STORE_ID, id);
  }
  return id;
}

function deviceName() {
  const ua = navigator.userAgent;
  const match = /\(([^;)]+)/.exec(ua);
  return "Browser" + (match ? " on " + match[1] : "");
}

// ---- Screens and state --------------------------------------------------------

function show(which) {
  for (const [name, element] of Object.entries(screens)) element.hidden = name !== which;
}

function setState(state, text) {
  document.body.dataset.state = state;
  statusLine.textContent = text;
}

// ---- Sending -----------------------------------------------------------------

function packet(op, members = {}, type = 0) {
  const message = { op, type, seq: session.seq++, tstamp: Math.floor(Date.now() / 1000), ...members };
  return JSON.stringify(message);
}

function sendBare(op, members, type) {
  if (session.socket?.readyState === WebSocket.OPEN) session.socket.send(packet(op, members, type));
}

function sendSigned(op, members) {
  if (!session.connected || session.socket?.readyState !== WebSocket.OPEN) return;
  const text = packet(op, members);
  session.socket.send(JSON.stringify({ sig: digestHex(text, session.cookie), packet: text }));
}

// ---- Receiving ---------------------------------------------------------------

function onMessage(text) {
  let message;
  try { message = JSON.parse(text); } catch { return; }
  if (typeof message.sig === "string" && typeof message.packet === "string") {
    if (!session.cookie || digestHex(message.packet, session.cookie) !== message.sig) return;
    try { message = JSON.parse(message.packet); } catch { return; }
  }
  switch (message.op) {
    case "AUTH": return onAuth(message);
    case "CONFIRM": return onConfirm(message);
    case "BYE": return onBye();
    case "SPD":
      if (typeof message.use === "string" && message.use.startsWith("custom:") &&
          message.layout && typeof message.layout === "object")
        return drawLayout(message.use, message.layout);
      return USE_TO_KIND[message.use] ? drawPad(USE_TO_KIND[message.use]) : redraw();
    case "LABEL": return setLabel(message.control, message.text);
    case "VIB": return vibrate(message.duration);
    case "BEEP": return beep(message.duration);
    case "TILT": session.tilt = message.state === "on"; return watchMotion();
    case "SEN":
      if (message.sensor === "ACC") session.accel = message.state === "on";
      if (message.sensor === "ORI") session.gyro = message.state === "on";
      return watchMotion();
    default: return;  // OK, PING: nothing to do
  }
}

function onAuth(message) {
  session.nonce = String(message.nonce || "");
  session.timestamp = String(message.timestamp || "");
  session.codeSent = false;
  if (message.auto) {
    setState("pairing", "Known phone: connecting…");
    return;
  }
  setState("pairing", "Type the code shown on the desktop");
  show("pairing");
  const input = $("input[name=code]");
  input.value = "";
  input.focus();
}

function onConfirm(message) {
  session.cookie = String(message.cookie || "");
  session.cid = message.cid;
  session.connected = true;
  session.attempts = 0;
  setState("connected", "Connected as player " + session.cid);
  redraw();
  show("pad");
}

function onBye() {
  // A BYE while pairing means the code was wrong.
  session.refused = !session.connected;
  session.socket?.close();
}

function sendCode(code) {
  if (session.codeSent || !session.nonce) return;
  if (!/^[0-9]{4}$/.test(code)) {
    $("#pairing-note").textContent = "The code has four digits.";
    return;
  }
  session.codeSent = true;
  $("#pairing-note").textContent = "Checking…";
  sendBare("CONNECT", { auth: digestHex(session.nonce + code + session.timestamp) });
}

// ---- Connection --------------------------------------------------------------

function connect() {
  const player = localStorage.getItem(STORE_NAME) || "Player";
  session.seq = 1;
  session.cookie = "";
  session.connected = false;
  session.refused = false;
  session.nonce = "";
  setState("disconnected", "Connecting to the desktop…");
  const socket = new WebSocket(`ws://${location.host}/controller`);
  session.socket = socket;
  socket.onopen = () => {
    setState("disconnected", "Saying hello…");
    sendBare("HELLO", {
      proto: "5", name: player, device: deviceName(), sw: "web 1", did: deviceId(), srv: "",
      platform: "web",
    });
  };
  socket.onmessage = (event) => { if (typeof event.data === "string") onMessage(event.data); };
  socket.onclose = () => {
    if (session.socket !== socket) return;
    session.socket = null;
    session.connected = false;
    releaseAll();
    const delay = session.refused ? 1500
      : RECONNECT_DELAYS_MS[Math.min(session.attempts, RECONNECT_DELAYS_MS.length - 1)];
    session.attempts++;
    setState("disconnected", session.refused ? "Wrong code; asking for a new one…"
      : `Disconnected; trying again in ${Math.round(delay / 100) / 10} s…`);
    if (session.refused) $("#pairing-note").textContent = "That code was not right; a new code is coming.";
    setTimeout(connect, delay);
  };
}

// ---- Pads --------------------------------------------------------------------

const held = new Map();  // pointerId -> button element

function pressButton(element, pointerId) {
  if (held.has(pointerId)) return;
  held.set(pointerId, element);
  const name = element.dataset.button;
  if (![...held.values()].some((other) => other !== element && other.dataset.button === name)) {
    element.classList.add("down");
    sendSigned("PAD", { value: "+" + name });
  }
}

function releaseButton(pointerId) {
  const element = held.get(pointerId);
  if (!element) return;
  held.delete(pointerId);
  const name = element.dataset.button;
  if (![...held.values()].some((other) => other.dataset.button === name)) {
    element.classList.remove("down");
    sendSigned("PAD", { value: "-" + name });
  }
}

function releaseAll() {
  for (const pointerId of [...held.keys()]) releaseButton(pointerId);
  for (const release of analogs) release();
  analogs.clear();
}

function button(name, label = name.toUpperCase()) {
  const element = document.createElement("button");
  element.type = "button";
  element.dataset.button = name;
  element.textContent = label;
  element.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    // Each finger keeps its own button; a slide off it releases it.
    element.releasePointerCapture?.(event.pointerId);
    pressButton(element, event.pointerId);
  });
  for (const type of ["pointerup", "pointercancel", "pointerleave"])
    element.addEventListener(type, (event) => releaseButton(event.pointerId));
  element.addEventListener("contextmenu", (event) => event.preventDefault());
  return element;
}

function cluster(className, names, labels = {}) {
  const element = document.createElement("div");
  element.className = "cluster " + className;
  for (const name of names) element.append(button(name, labels[name]));
  return element;
}

function dpad() {
  return cluster("dpad", ["up", "left", "right", "down"], { up: "▲", left: "◀", right: "▶", down: "▼" });
}

function touchpad() {
  const element = document.createElement("div");
  element.className = "touchpad";
  element.textContent = "Touch pad: slide to move, tap to click";
  let last = null;
  let moved = 0;
  let residue = { x: 0, y: 0 };
  element.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    element.setPointerCapture?.(event.pointerId);
    last = { id: event.pointerId, x: event.clientX, y: event.clientY };
    moved = 0;
  });
  element.addEventListener("pointermove", (event) => {
    if (!last || event.pointerId !== last.id) return;
    const dx = (event.clientX - last.x) * 2 + residue.x;
    const dy = (event.clientY - last.y) * 2 + residue.y;
    last.x = event.clientX;
    last.y = event.clientY;
    const x = Math.trunc(dx), y = Math.trunc(dy);
    residue = { x: dx - x, y: dy - y };
    moved += Math.abs(x) + Math.abs(y);
    if (x || y) sendSigned("MOU", { event: "mot", x, y });
  });
  const end = (event) => {
    if (!last || event.pointerId !== last.id) return;
    if (event.type === "pointerup" && moved < 6) sendSigned("MOU", { event: "but", action: "left" });
    last = null;
  };
  element.addEventListener("pointerup", end);
  element.addEventListener("pointercancel", end);
  return element;
}

// The desktop's key names: a key's upper-cased character (A, 7, ".", ...) and a
// few words (SPACE, ENTER, BACKSPACE).
function keyName(character) {
  if (character === " ") return "SPACE";
  if (character.length === 1 && character > " ") return character.toUpperCase();
  return null;
}

function keyboard() {
  const element = document.createElement("div");
  element.className = "keyboard";
  const field = document.createElement("input");
  field.name = "keys";
  field.autocomplete = "off";
  field.autocapitalize = "off";
  field.placeholder = "Type here; each key goes to the desktop";
  field.addEventListener("input", (event) => {
    if (event.inputType === "deleteContentBackward") sendSigned("KEY", { value: "BACKSPACE" });
    for (const character of event.data || "") {
      const name = keyName(character);
      if (name) sendSigned("KEY", { value: name });
    }
    field.value = "";
  });
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") { event.preventDefault(); sendSigned("KEY", { value: "ENTER" }); }
    else if (event.key === "Backspace" && !field.value) sendSigned("KEY", { value: "BACKSPACE" });
  });
  element.append(field);
  return element;
}

function tiltView() {
  const element = document.createElement("div");
  element.className = "tiltview";
  element.append(document.createElement("span"));
  return element;
}

function drawPad(kind) {
  releaseAll();
  session.kind = kind;
  session.layout = null;
  const pad = screens.pad;
  pad.replaceChildren();
  pad.classList.remove("custom");
  pad.removeAttribute("data-orientation");
  pad.style.cssText = "";
  pad.dataset.kind = kind;
  if (FACE_BUTTONS[kind]) {
    pad.append(dpad(), cluster(kind === "1button" ? "face single" : "face", FACE_BUTTONS[kind]));
  } else if (kind === "race") {
    pad.append(cluster("race", ["left", "right"], { left: "◀", right: "▶" }),
      cluster("race", ["b", "a"], { b: "Brake", a: "Gas" }));
  } else if (kind === "mouse") {
    pad.append(touchpad());
  } else if (kind === "dpadmouse") {
    pad.append(dpad(), touchpad());
  } else if (kind === "keyboard") {
    pad.append(keyboard());
  } else if (kind === "tilt" || kind === "accmouse") {
    pad.append(tiltView(), cluster("face", kind === "tilt" ? ["b", "a"] : ["a"]));
  }
  watchMotion();
}

// ---- Layouts of games ---------------------------------------------------------

const analogs = new Set();  // release functions of the sticks and triggers drawn

// Sends AXIS for one control: only changes, at most AXIS_PER_SECOND a second; a
// value held back goes out when its time comes, so the last one is never lost.
// rest: the control's value untouched, which counts as sent.
function axisSender(name, rest) {
  let sent = rest, pending = null, lastAt = -Infinity, timer = 0;
  const flush = () => {
    timer = 0;
    if (!pending) return;
    const members = pending;
    pending = null;
    if (sent.x === members.x && sent.y === members.y) return;
    sent = members;
    lastAt = performance.now();
    sendSigned("AXIS", { name, ...members });
  };
  return (members) => {
    pending = members;
    if (timer) return;
    const wait = lastAt + 1000 / AXIS_PER_SECOND - performance.now();
    if (wait <= 0) flush();
    else timer = setTimeout(flush, wait);
  };
}

const round = (value) => Math.round(value * 1000) / 1000 || 0;

function applyColour(element, colour) {
  if (typeof colour === "string" && COLOUR.test(colour)) element.style.setProperty("--key", colour);
}

function stick(control) {
  const element = document.createElement("div");
  element.className = "stick";
  element.dataset.stick = control.name;
  const knob = document.createElement("span");
  element.append(knob);
  const deadZone = Math.min(0.9, Math.max(0, Number(control.deadzone) || 0));
  const send = axisSender(control.name, { x: 0, y: 0 });
  let pointer = null;
  const place = (x, y) => {
    knob.style.transform = `translate(${x * 50}%, ${y * 50}%)`;
    send({ x: round(x), y: round(y) });
  };
  const follow = (event) => {
    const r = element.getBoundingClientRect();
    const radius = Math.min(r.width, r.height) / 2 || 1;
    let x = (event.clientX - (r.left + r.width / 2)) / radius;
    let y = (event.clientY - (r.top + r.height / 2)) / radius;
    const length = Math.hypot(x, y);
    if (length < deadZone) { x = 0; y = 0; }
    else {
      // Outside the dead zone the travel starts again from 0, up to the rim.
      const scale = Math.min(1, (length - deadZone) / (1 - deadZone)) / length;
      x *= scale; y *= scale;
    }
    place(Math.max(-1, Math.min(1, x)), Math.max(-1, Math.min(1, y)));
  };
  const centre = () => {
    if (pointer === null) return;
    pointer = null;
    element.classList.remove("down");
    place(0, 0);
  };
  element.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    if (pointer !== null) return;
    pointer = event.pointerId;
    try { element.setPointerCapture?.(pointer); } catch { /* not an active pointer */ }
    element.classList.add("down");
    follow(event);
  });
  element.addEventListener("pointermove", (event) => { if (event.pointerId === pointer) follow(event); });
  for (const type of ["pointerup", "pointercancel", "lostpointercapture"])
    element.addEventListener(type, (event) => { if (event.pointerId === pointer) centre(); });
  analogs.add(centre);
  return element;
}

function trigger(control) {
  const element = document.createElement("div");
  element.className = "trigger";
  element.dataset.trigger = control.name;
  const fill = document.createElement("span");
  const label = document.createElement("b");
  label.textContent = typeof control.label === "string" ? control.label : control.name;
  element.append(fill, label);
  const send = axisSender(control.name, { x: 0 });
  let pointer = null;
  const place = (value) => {
    fill.style.height = `${value * 100}%`;
    send({ x: round(value) });
  };
  // The finger's height on the bar is the pull: the bottom 0, the top 1.
  const follow = (event) => {
    const r = element.getBoundingClientRect();
    place(Math.max(0, Math.min(1, (r.bottom - event.clientY) / (r.height || 1))));
  };
  const letGo = () => {
    if (pointer === null) return;
    pointer = null;
    element.classList.remove("down");
    place(0);
  };
  element.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    if (pointer !== null) return;
    pointer = event.pointerId;
    try { element.setPointerCapture?.(pointer); } catch { /* not an active pointer */ }
    element.classList.add("down");
    follow(event);
  });
  element.addEventListener("pointermove", (event) => { if (event.pointerId === pointer) follow(event); });
  for (const type of ["pointerup", "pointercancel", "lostpointercapture"])
    element.addEventListener(type, (event) => { if (event.pointerId === pointer) letGo(); });
  analogs.add(letGo);
  return element;
}

function textControl(control) {
  const element = document.createElement("output");
  element.className = "text";
  element.dataset.text = control.name;
  element.textContent = typeof control.label === "string" ? control.label : "";
  return element;
}

function setLabel(name, text) {
  if (typeof name !== "string" || typeof text !== "string") return;
  for (const element of screens.pad.querySelectorAll(".custom > .text"))
    if (element.dataset.text === name) element.textContent = text;
}

function layoutControl(control) {
  const label = typeof control.label === "string" ? control.label : undefined;
  switch (control.type) {
    case "button": return button(String(control.name), label ?? String(control.name).toUpperCase());
    case "dpad": return dpad();
    case "stick": return stick(control);
    case "trigger": return trigger(control);
    case "touchpad": return touchpad();
    case "text": return textControl(control);
    default: return null;
  }
}

// The pad shown now drawn again (a kind the page does not know keeps it).
function redraw() {
  if (session.layout) drawLayout(session.kind, session.layout);
  else drawPad(session.kind);
}

function drawLayout(kind, layout) {
  drawPad(kind);
  session.layout = layout;
  const pad = screens.pad;
  pad.classList.add("custom");
  const columns = Math.max(1, Math.min(24, Math.trunc(layout.columns) || 12));
  const rows = Math.max(1, Math.min(24, Math.trunc(layout.rows) || 6));
  pad.dataset.orientation = layout.orientation === "portrait" ? "portrait" : "landscape";
  pad.style.gridTemplateColumns = `repeat(${columns}, 1fr)`;
  pad.style.gridTemplateRows = `repeat(${rows}, 1fr)`;
  if (typeof layout.background === "string" && COLOUR.test(layout.background))
    pad.style.background = layout.background;
  for (const control of Array.isArray(layout.controls) ? layout.controls : []) {
    if (!control || typeof control !== "object") continue;
    const element = layoutControl(control);
    if (!element) continue;
    const at = (value, fallback) => Math.max(0, Math.trunc(value) || fallback);
    element.classList.add("control");
    element.style.gridArea = `${at(control.y, 0) + 1} / ${at(control.x, 0) + 1} / span ${at(control.h, 1) || 1} / span ${at(control.w, 1) || 1}`;
    if (control.type === "text") {
      if (typeof control.color === "string" && COLOUR.test(control.color)) element.style.color = control.color;
    } else {
      applyColour(element, control.color);
    }
    pad.append(element);
  }
}

// ---- Motion ------------------------------------------------------------------

function motionWanted() {
  return session.kind === "tilt" || session.kind === "accmouse" || session.tilt || session.accel || session.gyro;
}

function onDeviceMotion(event) {
  const g = event.accelerationIncludingGravity;
  if (!g || g.x === null) return;
  const now = performance.now();
  if (now - lastMotionAt < MOTION_PERIOD_MS) return;
  lastMotionAt = now;
  const dot = document.querySelector(".tiltview span");
  if (dot) dot.style.transform = `translate(${-g.x * 5}px, ${g.y * 5}px)`;
  if (session.kind === "accmouse") {
    const x = Math.round(-g.x * 2), y = Math.round(g.y * 2);
    if (x || y) sendSigned("MOU", { event: "mot", x, y });
  } else if (session.kind === "tilt" || session.tilt || session.accel) {
    sendSigned("MOT", { x: g.x, y: g.y, z: g.z });
  }
}

function onOrientation(event) {
  if (!session.gyro || event.alpha === null) return;
  sendSigned("ORI", { x: event.beta, y: event.gamma, z: event.alpha });
}

let motionListening = false;
let motionSeen = false;
async function watchMotion() {
  const note = $("#sensor-note");
  if (!motionWanted()) { note.hidden = true; return; }
  const unavailable = "Tilt is not available: this browser gives motion data only to secure (https) pages.";
  if (!("DeviceMotionEvent" in window)) {
    note.hidden = false;
    note.textContent = unavailable;
    return;
  }
  if (motionListening) return;
  // Safari asks the player first, from a tap.
  if (typeof DeviceMotionEvent.requestPermission === "function") {
    try {
      if (await DeviceMotionEvent.requestPermission() !== "granted") throw new Error("denied");
    } catch {
      note.hidden = false;
      note.textContent = window.isSecureContext ? "Tilt needs permission: tap Full screen and allow motion." : unavailable;
      return;
    }
  }
  motionListening = true;
  window.addEventListener("devicemotion", (event) => {
    if (!motionSeen && event.accelerationIncludingGravity?.x != null) { motionSeen = true; note.hidden = true; }
    onDeviceMotion(event);
  });
  window.addEventListener("deviceorientation", onOrientation);
  // Browsers that keep motion from plain http pages simply never send it.
  setTimeout(() => {
    if (!motionSeen && motionWanted()) { note.hidden = false; note.textContent = unavailable; }
  }, 2000);
}

// ---- Commands ----------------------------------------------------------------

function vibrate(duration) {
  if (typeof navigator.vibrate === "function") navigator.vibrate(Math.max(0, Math.min(5000, Number(duration) || 0)));
}

function beep(duration) {
  const Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return;
  audio ??= new Context();
  const seconds = Math.max(0.02, Math.min(5, (Number(duration) || 200) / 1000));
  const oscillator = audio.createOscillator();
  const gain = audio.createGain();
  oscillator.frequency.value = 880;
  gain.gain.value = 0.2;
  oscillator.connect(gain).connect(audio.destination);
  oscillator.start();
  oscillator.stop(audio.currentTime + seconds);
}

async function fullScreen() {
  // Browsers allow sound only after a tap; this is one.
  if (audio?.state === "suspended") audio.resume();
  try { await document.documentElement.requestFullscreen?.({ navigationUI: "hide" }); } catch { /* not offered */ }
  try { wakeLock = await navigator.wakeLock?.request("screen"); } catch { wakeLock = null; }
  if (!wakeLock) statusLine.textContent += " (the screen may dim: wake lock needs a secure page)";
  if (motionWanted()) watchMotion();
}

// ---- Start -------------------------------------------------------------------

function start() {
  document.addEventListener("gesturestart", (event) => event.preventDefault());
  document.addEventListener("dblclick", (event) => event.preventDefault());
  document.addEventListener("touchmove", (event) => {
    if (!(event.target instanceof HTMLInputElement)) event.preventDefault();
  }, { passive: false });
  document.addEventListener("visibilitychange", async () => {
    if (wakeLock && document.visibilityState === "visible") {
      try { wakeLock = await navigator.wakeLock.request("screen"); } catch { wakeLock = null; }
    }
  });
  $("#fullscreen").addEventListener("click", fullScreen);
  screens.pairing.addEventListener("submit", (event) => {
    event.preventDefault();
    sendCode($("input[name=code]").value.trim());
  });
  $("input[name=code]").addEventListener("input", (event) => {
    if (/^[0-9]{4}$/.test(event.target.value)) sendCode(event.target.value);
  });

  if (localStorage.getItem(STORE_NAME) === null) {
    setState("disconnected", "Choose a name");
    show("name");
    const field = screens.name.elements.player;
    field.value = "Player " + (1 + Math.floor(Math.random() * 99));
    screens.name.addEventListener("submit", (event) => {
      event.preventDefault();
      localStorage.setItem(STORE_NAME, field.value.trim() || "Player");
      show(null);
      connect();
    });
    return;
  }
  connect();
}

start();
