"""The HTTP host that the tests' small web servers share, on a loopback address only.

serve(handler, address) listens on address (127.0.0.1 unless a test picks another
loopback address) on an ephemeral port with one thread per request, prints
"port N" once listening, and exits when its parent (the test) is gone, so that a
test that fails or is killed leaves no server behind.

Replies is mixed into a request handler: reply() sends a whole answer with its
Content-Length, and the per-request log lines on stderr are dropped.
"""
import http.server
import os
import threading
import time


class Replies:
    def reply(self, status, body, headers=()):
        """Sends status, headers (name, value pairs) and body; a client that has
        already gone is not an error."""
        try:
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


def _watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def serve(handler, address="127.0.0.1"):
    server = http.server.ThreadingHTTPServer((address, 0), handler)
    server.daemon_threads = True
    threading.Thread(target=_watch_parent, args=(os.getppid(),), daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()
