"""What every loopback service here shares: one JSON event per stdout line, the "PORT <n>" line,
TLS from a certificate and key, and leaving when the test that started us is gone."""

import json
import os
import ssl
import sys
import threading

_emit_lock = threading.Lock()


def emit(event):
    with _emit_lock:
        sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def announce_port(port):
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


def tls_context(cert, key):
    """A server TLS context, or None without a certificate."""
    if not cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def add_listen_arguments(parser):
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", help="PEM server certificate chain; enables TLS")
    parser.add_argument("--key", help="PEM private key of --cert")


def _exit_on_stdin_eof():
    # The test that started us holds our stdin open: end of file means it is gone.
    sys.stdin.buffer.read()
    os._exit(0)


def watch_parent():
    if os.environ.get("TALVEN_DEVSERVICE_WATCH_STDIN") == "1":
        threading.Thread(target=_exit_on_stdin_eof, daemon=True).start()
