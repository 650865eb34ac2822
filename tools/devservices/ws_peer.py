#!/usr/bin/python3
"""Scripted WebSocket peer for the transport tests and benchmarks.

Listens on loopback (port 0 by default), prints "PORT <n>" once it accepts connections, then one
JSON event per line on stdout:
  {"event": "handshake", "path": ..., "headers": [[name, value], ...]}   raw order, every request
  {"event": "message", "binary": bool, "size": n}                          per message on /script
  {"event": "script_done"}                 its commands ran; what they sent is in the socket
  {"event": "closed", "code": n, "reason": ...}                           when a connection ends

The request path picks the behaviour:
  /echo               every message is sent back as it came (text stays text)
  /script             every message is a JSON command, or a list of them, run in order (below)
  /refuse             the upgrade is answered with 403
  /delay?ms=N         the upgrade is answered after N ms
  /hang               the upgrade is never answered

Commands of /script ("op" plus arguments):
  send       data (text) or size (bytes of a counting pattern); binary: bool
  fragments  parts: [text, ...], or count and size; binary: bool   one message in several frames
  close      code, reason (code 1005 sends a close frame without a status)
  silent                                               stop reading: no pongs, no more commands
  abort                                                drop the TCP connection, no close frame
  raw        hex                                       bytes written as they are to the socket
  flood      count, size                               that many binary messages at once
  burst      count, size     that many binary messages framed here and written in one go, so the
                             reader, not this peer, sets the pace (throughput benchmarks)
  sleep      ms
  headers                                              the handshake headers, as JSON text

Run it with /usr/bin/python3 (Debian's, which has python3-websockets).
"""

import argparse
import asyncio
import http
import json
import urllib.parse

import websockets
from websockets.legacy.server import WebSocketServerProtocol

import devservice
from devservice import emit


def pattern(size):
    return bytes(i % 251 for i in range(size))


class Peer(WebSocketServerProtocol):
    async def process_request(self, path, request_headers):
        parsed = urllib.parse.urlsplit(path)
        emit({"event": "handshake", "path": path,
              "headers": [[k, v] for k, v in request_headers.raw_items()]})
        if parsed.path == "/refuse":
            return http.HTTPStatus.FORBIDDEN, [], b"refused\n"
        if parsed.path == "/hang":
            await asyncio.sleep(3600)
        if parsed.path == "/delay":
            query = urllib.parse.parse_qs(parsed.query)
            await asyncio.sleep(int(query.get("ms", ["500"])[0]) / 1000.0)
        return None


def select_first_offer(client_protocols, server_protocols):
    # Accept whatever the client asks for, so any owner's subprotocol name works.
    return client_protocols[0] if client_protocols else None


async def run_command(ws, command):
    op = command.get("op")
    binary = bool(command.get("binary", False))
    if op == "send":
        if "size" in command:
            payload = pattern(int(command["size"]))
            await ws.send(payload if binary else payload.decode("latin-1"))
        else:
            data = command.get("data", "")
            await ws.send(data.encode() if binary else data)
    elif op == "fragments":
        if "count" in command:
            parts = [pattern(int(command["size"]))] * int(command["count"])
            await ws.send(parts if binary else [p.decode("latin-1") for p in parts])
        else:
            parts = command.get("parts", [])
            await ws.send([p.encode() for p in parts] if binary else list(parts))
    elif op == "close":
        await ws.close(int(command.get("code", 1000)), command.get("reason", ""))
        return False
    elif op == "silent":
        ws.transport.pause_reading()
        await asyncio.sleep(3600)
        return False
    elif op == "abort":
        ws.transport.abort()
        return False
    elif op == "raw":
        ws.transport.write(bytes.fromhex(command.get("hex", "")))
        await asyncio.sleep(0)
    elif op == "flood":
        payload = pattern(int(command.get("size", 1024)))
        for _ in range(int(command.get("count", 1000))):
            await ws.send(payload)
    elif op == "burst":
        size = int(command.get("size", 64))
        header = bytes([0x82, size]) if size < 126 else bytes([0x82, 126]) + size.to_bytes(2, "big")
        ws.transport.write((header + pattern(size)) * int(command.get("count", 1000)))
        await asyncio.sleep(0)
    elif op == "sleep":
        await asyncio.sleep(int(command.get("ms", 0)) / 1000.0)
    elif op == "headers":
        await ws.send(json.dumps([[k, v] for k, v in ws.request_headers.raw_items()]))
    return True


async def handler(ws, path):
    route = urllib.parse.urlsplit(path).path
    try:
        if route == "/echo":
            async for message in ws:
                await ws.send(message)
        elif route == "/script":
            async for message in ws:
                emit({"event": "message", "binary": isinstance(message, bytes),
                      "size": len(message)})
                commands = json.loads(message)
                if isinstance(commands, dict):
                    commands = [commands]
                for command in commands:
                    if not await run_command(ws, command):
                        return
                emit({"event": "script_done"})
        else:
            await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass
    finally:
        emit({"event": "closed", "code": ws.close_code, "reason": ws.close_reason})


async def main():
    parser = argparse.ArgumentParser()
    devservice.add_listen_arguments(parser)
    args = parser.parse_args()
    devservice.watch_parent()

    tls = devservice.tls_context(args.cert, args.key)
    async with websockets.serve(handler, args.host, args.port, create_protocol=Peer, ssl=tls,
                                compression=None, ping_interval=None, max_size=None,
                                subprotocols=["any"],
                                select_subprotocol=select_first_offer) as server:
        devservice.announce_port(server.sockets[0].getsockname()[1])
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
