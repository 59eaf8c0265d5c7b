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
//   message        every message as it came ({ message })
//
// Every message is one JSON object, sent as one WebSocket text message.

export const DEFAULT_URL = "ws://127.0.0.1:30003/";

// Pad layouts a game may ask a controller for (setPad).
export const PADS = ["2button", "4button", "1button", "3button", "race", "dpadmouse", "mouse",
  "accmouse", "tilt", "keyboard"];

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
        this._emit("status", { cid, state: message.state });
        // The list (names included) comes with INFO.
        if (message.state === "connect" || message.state === "disconnect") this.info();
        break;
      case "PADSTATUS":
        this._emit("pad", { cid, button: message.value, state: message.state, pressed: message.state === "pressed" });
        break;
      case "ACCELEROMETERVALUES":
        this._emit("accelerometer", { cid, x: message.x, y: message.y, z: message.z });
        break;
      case "GYROSCOPEVALUES":
        this._emit("gyroscope", { cid, x: message.x, y: message.y, z: message.z });
        break;
    }
  }
}
