#!/usr/bin/env python3
"""Serves a browser game's folder for the browser tests, and collects its reports.

Usage: page_host.py ADDRESS ROOT REPORT_LOG ACTIONS

GET serves the files under ROOT (as `python3 -m http.server` does). POST /report
appends the request body as one line to REPORT_LOG and answers with the JSON text
in the file ACTIONS, which it then removes ({} when there is none). Listens on
ADDRESS (a loopback address) on an ephemeral port, prints "port N" once
listening, and exits when its parent (the test) is gone (tests/support/http_host.py).
"""
import functools
import http.server
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import http_host  # noqa: E402

ADDRESS, ROOT, LOG, ACTIONS = sys.argv[1:5]
LOCK = threading.Lock()


class Handler(http_host.Replies, http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace").replace("\n", " ")
        with LOCK:
            with open(LOG, "a", encoding="utf-8") as log:
                log.write(body + "\n")
            answer = b"{}"
            if os.path.exists(ACTIONS):
                with open(ACTIONS, "rb") as f:
                    answer = f.read()
                os.remove(ACTIONS)
        self.reply(200, answer, [("Content-Type", "application/json")])

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


if __name__ == "__main__":
    http_host.serve(functools.partial(Handler, directory=ROOT), ADDRESS)
