#!/usr/bin/env python3
"""A binding host and usage service for the launch tests, on 127.0.0.1 only.

Usage: binding_host.py DOCS_DIR REQUEST_LOG

GET /api/binding/<id> answers with the bytes of DOCS_DIR/<id> (404 with an HTML
error page when there is none), or with a 302 to the text of DOCS_DIR/<id>.redirect
when that file exists. Any other path answers "ok". When
DOCS_DIR/<id>.delay exists, the answer waits that many seconds; while
DOCS_DIR/<id>.hold exists, the answer waits for its removal. Every request
line's path is appended, as received, to REQUEST_LOG before the answer is sent.
Prints "port N" once listening on an ephemeral port, and exits when its parent
(the test) is gone (tests/support/http_host.py).
"""
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import http_host  # noqa: E402

DOCS, LOG = sys.argv[1], sys.argv[2]
LOG_LOCK = threading.Lock()


class Handler(http_host.Replies, http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with LOG_LOCK, open(LOG, "a", encoding="utf-8", errors="replace") as log:
            log.write(self.path + "\n")
        status, body, headers = 200, b"ok", []
        prefix = "/api/binding/"
        if self.path.startswith(prefix):
            name = self.path[len(prefix):]
            path = os.path.join(DOCS, name)
            redirect = path + ".redirect"
            if "/" not in name and not name.startswith(".") and os.path.isfile(redirect):
                with open(redirect) as f:
                    status, body = 302, b"moved"
                    headers.append(("Location", f.read().strip()))
            elif "/" in name or name.startswith(".") or not os.path.isfile(path):
                status, body = 404, b"<html><body>Not Found</body></html>"
            else:
                while os.path.exists(path + ".hold"):
                    time.sleep(0.01)
                delay = path + ".delay"
                if os.path.isfile(delay):
                    with open(delay) as f:
                        time.sleep(float(f.read().strip() or "0"))
                with open(path, "rb") as f:
                    body = f.read()
        self.reply(status, body, headers)


if __name__ == "__main__":
    http_host.serve(Handler)
