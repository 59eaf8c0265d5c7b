#!/usr/bin/env python3
"""Serves a browser game's folder for the browser tests, and collects its reports.

Usage: page_host.py ADDRESS ROOT REPORT_LOG ACTIONS

GET serves the files under ROOT (as `python3 -m http.server` does). POST /report
appends the request body as one line to REPORT_LOG and answers with the JSON text
in the file ACTIONS, which it then removes ({} when there is none). Listens on
ADDRESS (a loopback address) on an ephemeral port, prints "port N" once
listening, and exits when its parent (the test) is gone.
"""
import functools
import http.server
import os
import sys
import threading
import time

ADDRESS, ROOT, LOG, ACTIONS = sys.argv[1:5]
LOCK = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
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
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    handler = functools.partial(Handler, directory=ROOT)
    server = http.server.ThreadingHTTPServer((ADDRESS, 0), handler)
    server.daemon_threads = True
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
