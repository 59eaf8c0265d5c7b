// brindlemarch.js: the Brindlemarch Desktop game link for browser games.
//
// A small ES module with no dependencies. It opens a WebSocket to the desktop's
// game port (ws://127.0.0.1:30003/), reconnects when the desktop restarts, turns
// the desktop's messages into events and offers the commands.
//
//   import { Desktop } from "./brindlemarch.js";
//   const desktop = new Desktop({ game: "Pad Tester" });
//   desktop.addEventListener("pad", (e) => console.log(e.detail.cid, e.detail.button, e.detail.pressed));
//   desktop.connect();
//   desktop.beep(1, 200);
//
// Events (each a CustomEvent; the data is in event.detail):
//   open           the link to the desktop is up ({})
//   close          the link is down; a new attempt follows ({ opened, retryInMs })
//   controllers    the connected controllers changed ({ controllers: [{ cid, name, keys }] })
//   status         a controller connected, left, closed its pad or went to the
//                  background ({ cid, state: "connect" | "disconnect" | "paddismiss" | "background" })
//   pad            a pad button changed ({ cid, button, pressed, state })
//   accelerometer  a reading after enableAccel ({ cid, x, y, z })
//   gyroscope      a reading after enableGyro ({ cid, x, y, z })
//   axis           a stick or trigger of the game's layout moved ({ cid, name, x, y });
//                  y is undefined for triggers
//   layout         the desktop's answer to declareLayout ({ name, accepted, error })
//   message        every message as it came ({ message })
//
// Every message is one JSON object, sent as one WebSocket text message.
//
// Layouts: declareLayout("kart", { controls: [...] }) and then setPad(cid,
// "custom:kart") draws the game's own controller on phones that play in the
// browser (see the README for the controls). gamepads() gives the controllers in
// the shape of navigator.getGamepads(), so a game written for gamepads plays with
// phones by asking desktop.gamepads() instead.

export const DEFAULT_URL = "ws://127.0.0.1:30003/";

// Pad layouts a game may ask a controller for (setPad).
export const PADS = ["2button", "4button", "1button", "3button", "race", "dpadmouse", "mouse",
  "accmouse", "tilt", "keyboard"];

// The standard gamepad's buttons in order, with the pad button names that press
// each; other names get buttons after these, in the order they are first seen.
const STANDARD_BUTTONS = [["a"], ["b"], ["x", "c"], ["y", "d"], ["l"], ["r"], ["lt"], ["rt"],
  ["select", "back"], ["start"], ["l3"], ["r3"], ["up"], ["down"], ["left"], ["right"], ["home"]];
const BUTTON_INDEX = new Map(STANDARD_BUTTONS.flatMap((names, i) => names.map((n) => [n, i])));
const TRIGGER_BUTTONS = { lt: 6, rt: 7 };
const TRIGGER_PRESSED = 0.1;  // a trigger pulled further than this counts as pressed

const FIRST_RETRY_MS = 500;
const MAX_RETRY_MS = 5000;

export class Desktop extends EventTarget {
  // url: the desktop's game port; game and gameUrl: how the desktop lists this game.
  constructor({ url = DEFAULT_URL, game = "", gameUrl = "" } = {}) {
    super();
    this.url = url;
    this.game = game;
    this.gameUrl = gameUrl || (typeof location !== "undefined" ? location.href : "");
    this.controllers = new Map();  // cid -> { cid, name, keys }
    this._pads = new Map();        // cid -> gamepad state (gamepads())
    this.connected = false;
    this._socket = null;
    this._wanted = false;
    this._retryMs = FIRST_RETRY_MS;
    this._timer = null;
  }

  // Opens the link, and keeps it open until close().
  connect() {
    this._wanted = true;
    if (!this._socket) this._open();
  }

  close() {
    this._wanted = false;
    clearTimeout(this._timer);
    if (this._socket) this._socket.close(1000);
  }

  // ---- Commands (cid: the controller's index) ----
  info() { return this.send({ op: "info", game: this.game, url: this.gameUrl }); }
  setPad(cid, pad) { return this.send({ op: "pad", cid, pad }); }
  enableTilt(cid, on = true) { return this.send({ op: "enabletilt", cid, value: !!on }); }
  enableAccel(cid, on = true) { return this.send({ op: "enableaccel", cid, value: !!on }); }
  enableGyro(cid, on = true) { return this.send({ op: "enablegyro", cid, value: !!on }); }
  beep(cid, durationMs = 200) { return this.send({ op: "beep", cid, duration: Math.round(durationMs) }); }
  vibrate(cid, durationMs = 200) { return this.send({ op: "vib", cid, duration: Math.round(durationMs) }); }
  save(cid, type, value) { return this.send({ op: "save", cid, type, value }); }
  declareLayout(name, layout) { return this.send({ op: "layout", name, layout }); }
  setLabel(cid, control, text) { return this.send({ op: "label", cid, control, text: String(text) }); }

  // The controllers as navigator.getGamepads() gives gamepads: one object per
  // controller, in cid order, with buttons[] ({ pressed, touched, value }) and axes[]
  // in the standard order (left stick x, y, right stick x, y; triggers are buttons
  // 6 and 7). A stick named "left" or "right" and a trigger named "lt" or "rt" take
  // those places; other names take the first free stick or trigger, then axes
  // after the fourth. Buttons by the names the pads send (a, b, x, y, l, r, select,
  // start, up, down, left, right); other names after the seventeenth.
  gamepads() {
    return [...this.controllers.keys()].sort((a, b) => a - b).map((cid, index) => {
      const pad = this._pad(cid);
      const buttons = [];
      for (let i = 0; i < Math.max(STANDARD_BUTTONS.length, 17 + pad.extraButtons.length); i++) {
        const value = pad.buttons.get(i) ?? 0;
        buttons.push({ pressed: value > (i === 6 || i === 7 ? TRIGGER_PRESSED : 0), touched: value > 0, value });
      }
      return {
        id: `Brindlemarch controller ${cid} (${this.controllers.get(cid)?.name ?? ""})`,
        index, cid, connected: true, mapping: "standard", timestamp: pad.timestamp,
        buttons, axes: [...pad.axes],
      };
    });
  }

  // Sends one command; false when the link is down (nothing is queued).
  send(command) {
    if (!this._socket || this._socket.readyState !== WebSocket.OPEN) return false;
    this._socket.send(JSON.stringify(command));
    return true;
  }

  // ---- Private ----
  _emit(type, detail) { this.dispatchEvent(new CustomEvent(type, { detail })); }

  _open() {
    let opened = false;
    const socket = new WebSocket(this.url);
    this._socket = socket;
    socket.onopen = () => {
      opened = true;
      this.connected = true;
      this._retryMs = FIRST_RETRY_MS;
      this._emit("open", {});
      this.info();
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      if (message && typeof message === "object") this._receive(message);
    };
    socket.onclose = () => {
      this._socket = null;
      this.connected = false;
      if (this.controllers.size > 0) {
        this.controllers.clear();
        this._emit("controllers", { controllers: [] });
      }
      const retryInMs = this._wanted ? this._retryMs : -1;
      this._emit("close", { opened, retryInMs });
      if (!this._wanted) return;
      this._timer = setTimeout(() => this._open(), this._retryMs);
      this._retryMs = Math.min(this._retryMs * 2, MAX_RETRY_MS);
    };
  }

  _pad(cid) {
    let pad = this._pads.get(cid);
    if (!pad) {
      pad = { buttons: new Map(), extraButtons: [], axes: [0, 0, 0, 0], places: new Map(),
        timestamp: performance.now() };
      this._pads.set(cid, pad);
    }
    return pad;
  }

  _button(cid, name, pressed) {
    const pad = this._pad(cid);
    let index = BUTTON_INDEX.get(name);
    if (index === undefined) {
      if (!pad.extraButtons.includes(name)) pad.extraButtons.push(name);
      index = 17 + pad.extraButtons.indexOf(name);
    }
    pad.buttons.set(index, pressed ? 1 : 0);
    pad.timestamp = performance.now();
  }

  // A stick's place is the index of its x axis; a trigger's is { button } or, when
  // both triggers are taken, an axis of its own.
  _axis(cid, name, x, y) {
    const pad = this._pad(cid);
    const stick = typeof y === "number";
    let place = pad.places.get(name);
    if (!place) {
      const taken = [...pad.places.values()];
      const free = (candidate) => !taken.some((p) => p.axis === candidate.axis && p.button === candidate.button);
      if (stick) {
        place = name === "left" ? { axis: 0 } : name === "right" ? { axis: 2 } :
          [{ axis: 0 }, { axis: 2 }].find(free) ?? { axis: pad.axes.length };
      } else {
        place = name in TRIGGER_BUTTONS ? { button: TRIGGER_BUTTONS[name] } :
          [{ button: 6 }, { button: 7 }].find(free) ?? { axis: pad.axes.length };
      }
      pad.places.set(name, place);
      if (place.axis !== undefined)
        while (pad.axes.length < place.axis + (stick ? 2 : 1)) pad.axes.push(0);
    }
    const number = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
    if (place.button !== undefined) pad.buttons.set(place.button, Math.max(0, Math.min(1, number(x))));
    else {
      pad.axes[place.axis] = number(x);
      if (stick) pad.axes[place.axis + 1] = number(y);
    }
    pad.timestamp = performance.now();
  }

  _receive(message) {
    this._emit("message", { message });
    const cid = message.cid;
    switch (message.op) {
      case "INFO": {
        this.controllers.clear();
        for (const c of message.controllers || []) {
          this.controllers.set(c.index, { cid: c.index, name: c.playername, keys: Object.keys(c.padstate || {}) });
        }
        this._emit("controllers", { controllers: [...this.controllers.values()] });
        break;
      }
      case "CONTROLLERSTATUS":
        if (message.state === "disconnect") this._pads.delete(cid);
        this._emit("status", { cid, state: message.state });
        // The list (names included) comes with INFO.
        if (message.state === "connect" || message.state === "disconnect") this.info();
        break;
      case "PADSTATUS":
        this._button(cid, message.value, message.state === "pressed");
        this._emit("pad", { cid, button: message.value, state: message.state, pressed: message.state === "pressed" });
        break;
      case "ACCELEROMETERVALUES":
        this._emit("accelerometer", { cid, x: message.x, y: message.y, z: message.z });
        break;
      case "GYROSCOPEVALUES":
        this._emit("gyroscope", { cid, x: message.x, y: message.y, z: message.z });
        break;
      case "AXIS":
        this._axis(cid, message.name, message.x, message.y);
        this._emit("axis", { cid, name: message.name, x: message.x, y: message.y });
        break;
      case "LAYOUT":
        this._emit("layout", { name: message.name, accepted: message.state === "accepted", error: message.error });
        break;
    }
  }
}
