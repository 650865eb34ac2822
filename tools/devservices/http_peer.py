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
  body_bytes=N  answer with a body of N bytes of "x" instead
  interim=C,... interim responses with these 1xx codes first (103 carries a Link header)
  chunked=1     the body in chunked transfer coding, in two chunks
A 204 answer has no body and no Content-Length; a 304 answer has no body but the Content-Length
the full answer would have had. The connection stays open after every answer (HTTP/1.1).
"""

import argparse
import json
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import devservice
from devservice import emit

REPLY = None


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
        if query.get("body_bytes"):
            reply = b"x" * int(query["body_bytes"][0])
        for code in query.get("interim", [""])[0].split(","):
            if code:
                extra = "Link: </style.css>; rel=preload\r\n" if code == "103" else ""
                self.wfile.write(("HTTP/1.1 %s Interim\r\n%s\r\n" % (code, extra)).encode())
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        chunked = bool(query.get("chunked"))
        if status == 204:
            reply = b""
        elif chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(reply)))
        if status == 304:
            reply = b""
        self.end_headers()
        if chunked and reply:
            half = len(reply) // 2
            reply = b"".join(b"%x\r\n%s\r\n" % (len(part), part)
                             for part in (reply[:half], reply[half:])) + b"0\r\n\r\n"
        try:
            self.wfile.write(reply)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up on the body (one past its size limit, say)

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    devservice.add_listen_arguments(parser)
    parser.add_argument("--reply", help="JSON body of every answer (the stop endpoint's, say)")
    args = parser.parse_args()
    global REPLY
    REPLY = args.reply
    devservice.watch_parent()

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        tls = devservice.tls_context(args.cert, args.key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    devservice.announce_port(server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
