#!/usr/bin/python3
"""Recording HTTP peer for the transport tests, and the stop endpoint of the demo and the tests.

Listens on loopback (port 0 by default), prints "PORT <n>" once it accepts connections, then one
JSON line per request on stdout:
  {"event": "request", "method": ..., "path": ..., "headers": [[name, value], ...], "body": ...}
headers in the order they came. Every request is answered 200 with a JSON body
{"method": ..., "path": ...} (or the --reply text) unless its query says otherwise:
  delay_ms=N    answer after N ms
  status=N      answer with that status
  hang=1        never answer (the connection stays open until the client drops it)
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

emit_lock = threading.Lock()
REPLY = None


def exit_on_stdin_eof():
    # The test that started us holds our stdin open: end of file means it is gone.
    sys.stdin.buffer.read()
    os._exit(0)


def emit(event):
    with emit_lock:
        sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        emit({"event": "request", "method": self.command, "path": self.path,
              "headers": [[k, v] for k, v in self.headers.raw_items()],
              "body": body.decode("utf-8", "replace")})
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if query.get("hang"):
            while True:
                time.sleep(3600)
        if query.get("delay_ms"):
            time.sleep(int(query["delay_ms"][0]) / 1000.0)
        status = int(query.get("status", ["200"])[0])
        reply = (REPLY or json.dumps({"method": self.command, "path": self.path})).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", help="PEM server certificate chain; enables TLS")
    parser.add_argument("--key", help="PEM private key of --cert")
    parser.add_argument("--reply", help="JSON body of every answer (the stop endpoint's, say)")
    args = parser.parse_args()
    global REPLY
    REPLY = args.reply
    if os.environ.get("TALVEN_DEVSERVICE_WATCH_STDIN") == "1":
        threading.Thread(target=exit_on_stdin_eof, daemon=True).start()

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    sys.stdout.write(f"PORT {server.server_address[1]}\n")
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
