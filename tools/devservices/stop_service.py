#!/usr/bin/python3
"""Stop-voice-chat endpoint simulator for the tests and the demo.

Listens on loopback (port 0 by default) and prints "PORT <n>", then one JSON line per request:
  {"event": "request", "method": ..., "path": ..., "headers": [[name, value], ...], "body": ...}
Every request is answered 200 with {"code":0,"message":"voice chat stopped","task_id":...}, the
task id taken from the request body when it is JSON.

Run it with /usr/bin/python3.
"""

import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def emit(event):
    with LOCK:
        sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        emit({"event": "request", "method": self.command, "path": self.path,
              "headers": [[k, v] for k, v in self.headers.items()], "body": body})
        try:
            task_id = json.loads(body).get("task_id", "")
        except (ValueError, AttributeError):
            task_id = ""
        reply = json.dumps({"code": 0, "message": "voice chat stopped", "task_id": task_id}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_POST = answer
    do_GET = answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
