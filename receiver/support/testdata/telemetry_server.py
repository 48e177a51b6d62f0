#!/usr/bin/env python3
"""A local HTTPS usage endpoint for the usage-sharing tests.

telemetry_server.py PKI_DIR [--statuses S1,S2,...] [--check-file PATH]
Makes the test CA and a certificate for 127.0.0.1 in PKI_DIR (as update_server.py does), prints
"PORT <n>" once it listens, then answers each POST with the next of the statuses (the last one
repeats; default 200). A status "hang" reads the request and never answers; "close" drops the
connection without an answer. Every request is printed on standard output, once read, as
"POST <path> ua=<User-Agent> type=<Content-Type> cookie=<Cookie> body=<body>"; with --check-file,
" file=1" or " file=0" follows: whether PATH existed when the request arrived.
"""
import http.server
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_server import make_pki  # noqa: E402

statuses = ["200"]
check_file = None
lock = threading.Lock()
count = 0


def next_status():
    global count
    with lock:
        s = statuses[min(count, len(statuses) - 1)]
        count += 1
        return s


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace")
        status = next_status()
        seen = "" if check_file is None else " file=%d" % (1 if os.path.exists(check_file) else 0)
        print("POST %s ua=%s type=%s cookie=%s body=%s%s" % (self.path, self.headers.get("User-Agent"),
                                                           self.headers.get("Content-Type"),
                                                           self.headers.get("Cookie"), body, seen), flush=True)
        if status == "hang":
            while self.rfile.read(1):
                pass
            return
        if status == "close":
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        code = int(status)
        self.send_response(code)
        if code in (301, 302):
            self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    global statuses, check_file
    pki = sys.argv[1]
    if "--statuses" in sys.argv:
        statuses = sys.argv[sys.argv.index("--statuses") + 1].split(",")
    if "--check-file" in sys.argv:
        check_file = sys.argv[sys.argv.index("--check-file") + 1]
    make_pki(pki)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
