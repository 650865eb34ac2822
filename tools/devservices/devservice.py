"""What every loopback service here shares: one JSON event per line, the "PORT <n>" line, TLS
from a certificate and key, and leaving when the test that started us is gone.

Lines go to stdout, or, with TALVEN_DEVSERVICE_REPORT=<host>:<port>, to a TCP connection made to
that address: a test that cannot read our stdout (a Windows program under Wine) listens there, and
its end of the connection closing tells us it is gone."""

import json
import os
import socket
import ssl
import sys
import threading

_emit_lock = threading.Lock()
_report = None  # the report connection's file, once connected


def _exit_on_eof(stream):
    # The test that started us holds this open: end of file (or a reset) means it is gone.
    try:
        while stream.read(4096):
            pass
    except OSError:
        pass
    os._exit(0)


def _connect_report(address):
    host, _, port = address.rpartition(":")
    connection = socket.create_connection((host, int(port)))
    reader = connection.makefile("rb", buffering=0)
    threading.Thread(target=_exit_on_eof, args=(reader,), daemon=True).start()
    return connection.makefile("w", encoding="utf-8", newline="\n")


def _write_line(line):
    global _report
    with _emit_lock:
        address = os.environ.get("TALVEN_DEVSERVICE_REPORT")
        if address and _report is None:
            _report = _connect_report(address)
        stream = _report if _report is not None else sys.stdout
        try:
            stream.write(line + "\n")
            stream.flush()
        except OSError:
            if stream is _report:
                os._exit(0)
            raise


def emit(event):
    _write_line(json.dumps(event, ensure_ascii=False))


def announce_port(port):
    _write_line("PORT %d" % port)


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


def watch_parent():
    global _report
    address = os.environ.get("TALVEN_DEVSERVICE_REPORT")
    if address:
        # Connected now rather than at the first line, so the watch starts at once.
        with _emit_lock:
            if _report is None:
                _report = _connect_report(address)
    elif os.environ.get("TALVEN_DEVSERVICE_WATCH_STDIN") == "1":
        threading.Thread(target=_exit_on_eof, args=(sys.stdin.buffer,), daemon=True).start()
