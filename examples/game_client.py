#!/usr/bin/env python3
"""A small game for Brindlemarch Desktop: connects to the game port, asks for INFO,
prints every notification and sends the commands games may send.

The game link is a TCP connection to 127.0.0.1 port 30003. Both directions carry
JSON objects, each followed by one zero byte. See "Writing a game" in the README for the
messages.

Examples:
    game_client.py                         # ask for INFO, then print notifications
    game_client.py --game "Space Race" --url http://127.0.0.1:8000/race/
    game_client.py beep 1 200              # make controller 1 beep for 200 ms, then listen
    game_client.py pad 1 race              # switch controller 1 to the race pad
    game_client.py enableaccel 1 on
    game_client.py interactive             # a prompt: type commands, see notifications

Standard library only; Python 3.8 or later.
"""

import argparse
import json
import socket
import sys
import threading

DEFAULT_PORT = 30003
PAD_KINDS = ("2button", "4button", "mouse", "accmouse", "tilt", "keyboard",
             "1button", "3button", "race", "dpadmouse")


class GameLink:
    """One connection to the desktop's game port."""

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, timeout=None):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.sock.settimeout(timeout)
        self._pending = b""
        self._send_lock = threading.Lock()

    def send(self, message):
        """Sends one message: compact JSON text and a zero byte."""
        data = json.dumps(message, separators=(",", ":")).encode("utf-8") + b"\0"
        with self._send_lock:
            self.sock.sendall(data)

    def receive(self):
        """The next message as a dict, or None once the desktop has closed."""
        while b"\0" not in self._pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self._pending += chunk
        text, self._pending = self._pending.split(b"\0", 1)
        return json.loads(text.decode("utf-8"))

    def close(self):
        self.sock.close()

    def finish(self):
        """Says that nothing more will be sent; the desktop reads what was sent and then
        closes its side, which the reader sees as the end. Closing at once while its
        notifications are still unread here would reset the connection, and the last
        commands could be lost."""
        self.finishing = True
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            return

    # ---- the commands -------------------------------------------------------

    def info(self, game=None, url=None):
        message = {"op": "info"}
        if game is not None:
            message["game"] = game
        if url is not None:
            message["url"] = url
        self.send(message)

    def pad(self, cid, kind):
        self.send({"op": "pad", "cid": cid, "pad": kind})

    def enable(self, what, cid, on):
        """what: "tilt", "accel" or "gyro"."""
        self.send({"op": "enable" + what, "cid": cid, "value": bool(on)})

    def beep(self, cid, duration):
        self.send({"op": "beep", "cid": cid, "duration": duration})

    def vibrate(self, cid, duration):
        self.send({"op": "vib", "cid": cid, "duration": duration})

    def save(self, cid, kind, value):
        """kind: "achievement" (value a string) or "score" (value a number)."""
        self.send({"op": "save", "cid": cid, "type": kind, "value": value})


def describe(message):
    """One readable line for a notification."""
    op = message.get("op")
    if op == "INFO":
        count = message.get("controllercount", 0)
        lines = ["INFO: %d controller(s)" % count]
        for c in message.get("controllers", []):
            held = ", ".join(sorted(c.get("padstate", {})))
            lines.append("  #%s %s%s" % (c.get("index"), c.get("playername"),
                                         "  (keys seen: %s)" % held if held else ""))
        return "\n".join(lines)
    if op == "PADSTATUS":
        return "controller %s: %s %s" % (message["cid"], message["value"], message["state"])
    if op == "CONTROLLERSTATUS":
        return "controller %s: %s" % (message["cid"], message["state"])
    if op in ("ACCELEROMETERVALUES", "GYROSCOPEVALUES"):
        kind = "accelerometer" if op == "ACCELEROMETERVALUES" else "gyroscope"
        return "controller %s %s: x=%s y=%s z=%s" % (
            message["cid"], kind, message["x"], message["y"], message["z"])
    return json.dumps(message)


def print_notifications(link, as_json, stop_after=None):
    """Prints every message until the desktop closes (or stop_after messages)."""
    seen = 0
    while stop_after is None or seen < stop_after:
        message = link.receive()
        if message is None:
            if not getattr(link, "finishing", False):
                print("desktop closed the connection", file=sys.stderr)
            return
        print(json.dumps(message) if as_json else describe(message), flush=True)
        seen += 1


def on_off(text):
    lowered = text.lower()
    if lowered in ("on", "true", "1", "yes"):
        return True
    if lowered in ("off", "false", "0", "no"):
        return False
    raise argparse.ArgumentTypeError("expected on or off, got %r" % text)


def number(text):
    """A score: an integer when it reads as one, else a float."""
    try:
        return int(text)
    except ValueError:
        return float(text)


def run_command(link, args):
    """Sends the command that argparse (or the prompt) named."""
    if args.command == "pad":
        link.pad(args.cid, args.kind)
    elif args.command in ("enabletilt", "enableaccel", "enablegyro"):
        link.enable(args.command[len("enable"):], args.cid, args.on)
    elif args.command == "beep":
        link.beep(args.cid, args.duration)
    elif args.command == "vib":
        link.vibrate(args.cid, args.duration)
    elif args.command == "save":
        value = args.value if args.type == "achievement" else number(args.value)
        link.save(args.cid, args.type, value)
    elif args.command == "info":
        link.info(args.game, args.url)


def build_parser():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="game port of the desktop (default %(default)s)")
    parser.add_argument("--game", help="the game's name, sent with info")
    parser.add_argument("--url", help="the game's URL, sent with info")
    parser.add_argument("--json", action="store_true",
                        help="print each message as JSON instead of a readable line")
    parser.add_argument("--count", type=int, default=None,
                        help="stop after printing this many messages")
    sub = parser.add_subparsers(dest="command")

    sub.add_parser("listen", help="ask for INFO and print notifications (the default)")
    sub.add_parser("interactive", help="a prompt for commands while notifications print")
    sub.add_parser("info", help="ask for INFO again")
    p = sub.add_parser("pad", help="switch a controller's pad layout")
    p.add_argument("cid", type=int)
    p.add_argument("kind", help="one of %s, or a custom: kind" % ", ".join(PAD_KINDS))
    for name in ("enabletilt", "enableaccel", "enablegyro"):
        p = sub.add_parser(name, help="turn %s reports on or off" % name[len("enable"):])
        p.add_argument("cid", type=int)
        p.add_argument("on", type=on_off, help="on or off")
    for name, what in (("beep", "beep"), ("vib", "vibrate")):
        p = sub.add_parser(name, help="make a controller %s" % what)
        p.add_argument("cid", type=int)
        p.add_argument("duration", type=int, help="duration in milliseconds")
    p = sub.add_parser("save", help="hand a controller a save record")
    p.add_argument("cid", type=int)
    p.add_argument("type", choices=("achievement", "score"))
    p.add_argument("value")
    return parser


def interactive(link, parser, as_json):
    """Reads commands like "beep 1 200" from standard input; notifications print
    from a background thread meanwhile."""
    listener = threading.Thread(target=print_notifications, args=(link, as_json), daemon=True)
    listener.start()
    print("commands: info | pad CID KIND | enabletilt/enableaccel/enablegyro CID on|off |"
          " beep CID MS | vib CID MS | save CID achievement|score VALUE | quit")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] in ("quit", "exit"):
            break
        try:
            args = parser.parse_args(words)
            if args.command in (None, "listen", "interactive"):
                continue
            run_command(link, args)
        except SystemExit:  # argparse has printed the problem
            continue
        except ValueError as error:
            print(error, file=sys.stderr)
    link.finish()
    listener.join(2.0)  # ends when the desktop closes its side


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "save" and args.type == "score":
        try:
            number(args.value)
        except ValueError:
            parser.error("a score is a number, got %r" % args.value)
    try:
        link = GameLink(port=args.port)
    except OSError as error:
        print("cannot reach the desktop on 127.0.0.1:%d: %s" % (args.port, error),
              file=sys.stderr)
        return 1
    try:
        # Notifications arrive without asking; INFO tells who is there right now.
        link.info(args.game, args.url)
        if args.command == "interactive":
            interactive(link, parser, args.json)
            return 0
        if args.command not in (None, "listen", "info"):
            run_command(link, args)
        print_notifications(link, args.json, args.count)
    except KeyboardInterrupt:
        pass
    finally:
        link.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
