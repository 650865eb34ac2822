#!/usr/bin/python3
"""Speech-service simulator for the tests and the demo: the bidirectional text-to-speech protocol.

Serves wss://host:port/api/v3/tts/bidirection (subprotocol "tts-protocol"; TLS with --cert/--key).
Prints "PORT <n>" once it listens, then one JSON event per line on stdout:
  {"event": "handshake", "path": ..., "headers": [[name, value], ...]}
  {"event": "frame", "type": t, "flags": f, "event_no": e, "session_id": ..., "payload": ...}
  {"event": "closed", "code": n, "reason": ...}
With --record-raw every frame event also carries "raw": the received bytes in hexadecimal (wire
conformance tests).

Frames (4-byte header, big-endian fields): StartConnection -> ConnectionStarted (with the
connection's X-Api-Connect-Id); StartSession -> SessionStarted; TaskRequest -> audio frames of the
text; FinishSession -> SessionFinished; CancelSession -> SessionCanceled; FinishConnection ->
ConnectionFinished, then close.

Audio is 48000 Hz mono s16le:
  --voice tone     deterministic: a 440 Hz tone of --ms-per-char per character (tests)
  --voice espeak   English speech from espeak-ng (22050 Hz WAV, converted with sox). Chinese text
                   gets the tone instead: espeak-ng's Mandarin voice misreads characters.

Faults:
  --drop-session-started K    the first K sessions never get SessionStarted
  --session-started-delay-ms  SessionStarted comes that late
  --require-key KEY           refuse the upgrade (401) unless X-Api-Access-Key is KEY
  --audio-after-cancel-frames N   after a CancelSession, N more 100 ms audio frames of that
                              session (constant samples of -1234, a marker) before SessionCanceled
  --audio-after-cancel-delay-ms D those frames come D ms after the CancelSession
  --drop-session-canceled     CancelSession is never answered
  --stale-session-end         the answer to the last FinishSession or CancelSession is sent again
                              before the audio of the next TaskRequest (a late event of an old
                              session)
  text "!error N"             a TaskRequest with this text gets an error frame with code N
  text "!error N TEXT"        the same, with TEXT as the error frame's payload
  text "!close"               a TaskRequest with this text closes the socket (code 1011)
  text "!close REASON"        the same, with REASON as the close reason
  text "!garbage"             a TaskRequest with this text gets a truncated frame, a frame with
                              a length past its end and a text message
  text "!delay N"             a TaskRequest with this text gets its audio (a short tone) N ms late

Run it with /usr/bin/python3 (Debian's, which has python3-websockets).
"""

import argparse
import asyncio
import http
import json
import math
import struct
import subprocess

import websockets
from websockets.legacy.server import WebSocketServerProtocol

import devservice
from devservice import emit

PATH = "/api/v3/tts/bidirection"
SUBPROTOCOL = "tts-protocol"
RATE = 48000
ARGS = None
STATE = {"sessions": 0}
MARKER_SAMPLE = -1234


def frame(message_type, event, ident=b"", payload=b"", flags=4, error_code=None):
    out = bytes([0x11, (message_type << 4) | flags, 0x10, 0x00])
    if error_code is not None:
        out += struct.pack(">I", error_code)
    if flags == 4:
        out += struct.pack(">i", event)
        if event not in (1, 2):
            out += struct.pack(">I", len(ident)) + ident
    return out + struct.pack(">I", len(payload)) + payload


def parse(data):
    """Decodes a client frame; None when it is malformed."""
    if len(data) < 4:
        return None
    message_type, flags = data[1] >> 4, data[1] & 0x0F
    pos = 4 * (data[0] & 0x0F)
    event, ident = 0, b""
    try:
        if flags == 4:
            event = struct.unpack_from(">i", data, pos)[0]
            pos += 4
            if event not in (1, 2):
                length = struct.unpack_from(">I", data, pos)[0]
                ident = data[pos + 4:pos + 4 + length]
                pos += 4 + length
        length = struct.unpack_from(">I", data, pos)[0]
        payload = data[pos + 4:pos + 4 + length]
    except struct.error:
        return None
    return {"type": message_type, "flags": flags, "event_no": event,
            "session_id": ident.decode(errors="replace"), "payload": payload.decode(errors="replace")}


def tone(chars):
    samples = int(RATE * ARGS.ms_per_char / 1000) * max(chars, 1)
    return b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / RATE)))
                    for i in range(samples))


def synthesize(text):
    if ARGS.voice == "espeak" and not any("\u4e00" <= ch <= "\u9fff" for ch in text):
        try:
            wav = subprocess.run(["espeak-ng", "-v", "en", "--stdout", text], check=True,
                                 capture_output=True, timeout=30).stdout
            return subprocess.run(["sox", "-t", "wav", "-", "-t", "raw", "-r", str(RATE), "-c", "1",
                                   "-e", "signed", "-b", "16", "-"], input=wav, check=True,
                                  capture_output=True, timeout=30).stdout
        except (OSError, subprocess.SubprocessError):
            pass
    return tone(len(text))


class TtsPeer(WebSocketServerProtocol):
    async def process_request(self, path, request_headers):
        emit({"event": "handshake", "path": path,
              "headers": [[k, v] for k, v in request_headers.raw_items()]})
        if path != PATH:
            return http.HTTPStatus.NOT_FOUND, [], b"not found\n"
        if ARGS.require_key and request_headers.get("X-Api-Access-Key") != ARGS.require_key:
            return http.HTTPStatus.UNAUTHORIZED, [], b"bad key\n"
        return None


async def send_audio(ws, session, pcm):
    chunk = RATE * 2 // 10  # 100 ms per frame
    for i in range(0, len(pcm), chunk):
        await ws.send(frame(11, 352, session, pcm[i:i + chunk]))


async def handler(ws, path):
    connect_id = (ws.request_headers.get("X-Api-Connect-Id") or "").encode()
    last_session_end = None
    try:
        async for data in ws:
            if not isinstance(data, bytes):
                continue
            msg = parse(data)
            if msg is None:
                emit({"event": "frame", "malformed": data.hex()})
                continue
            emit(dict(msg, event="frame", **({"raw": data.hex()} if ARGS.record_raw else {})))
            event, session = msg["event_no"], msg["session_id"].encode()
            if event == 1:
                await ws.send(frame(9, 50, connect_id, b"{}"))
            elif event == 2:
                await ws.send(frame(9, 52, connect_id, b"{}"))
                await ws.close(1000, "finished")
                return
            elif event == 100:
                STATE["sessions"] += 1
                if STATE["sessions"] <= ARGS.drop_session_started:
                    continue
                if ARGS.session_started_delay_ms:
                    await asyncio.sleep(ARGS.session_started_delay_ms / 1000)
                await ws.send(frame(9, 150, session, b"{}"))
            elif event == 200:
                text = json.loads(msg["payload"]).get("req_params", {}).get("text", "")
                if text.startswith("!error "):
                    parts = text.split(" ", 2)
                    detail = parts[2].encode() if len(parts) > 2 else b"simulated error"
                    await ws.send(frame(15, 0, payload=detail, flags=0,
                                        error_code=int(parts[1])))
                elif text == "!close" or text.startswith("!close "):
                    await ws.close(1011, text[len("!close "):] or "simulated failure")
                    return
                elif text == "!garbage":
                    await ws.send(b"\x11\xb4")
                    await ws.send(frame(11, 352, session)[:-4] + b"\xff\xff\xff\xf0")
                    await ws.send("not a frame")
                elif text.startswith("!delay "):
                    await asyncio.sleep(int(text.split()[1]) / 1000.0)
                    await send_audio(ws, session, synthesize(text))
                else:
                    if ARGS.stale_session_end and last_session_end:
                        await ws.send(last_session_end)
                        last_session_end = None
                    await send_audio(ws, session, synthesize(text))
            elif event == 102:
                last_session_end = frame(9, 152, session, b"{}")
                await ws.send(last_session_end)
            elif event == 101:
                if ARGS.audio_after_cancel_frames:
                    await asyncio.sleep(ARGS.audio_after_cancel_delay_ms / 1000)
                    marker = struct.pack("<h", MARKER_SAMPLE) * (RATE // 10)
                    for _ in range(ARGS.audio_after_cancel_frames):
                        await ws.send(frame(11, 352, session, marker))
                    emit({"event": "sent_after_cancel", "frames": ARGS.audio_after_cancel_frames})
                if ARGS.drop_session_canceled:
                    continue
                last_session_end = frame(9, 151, session, b"{}")
                await ws.send(last_session_end)
    except websockets.ConnectionClosed:
        pass
    finally:
        emit({"event": "closed", "code": ws.close_code, "reason": ws.close_reason})


def select_subprotocol(client_protocols, server_protocols):
    return SUBPROTOCOL if SUBPROTOCOL in client_protocols else None


async def main():
    global ARGS
    parser = argparse.ArgumentParser()
    devservice.add_listen_arguments(parser)
    parser.add_argument("--voice", choices=["tone", "espeak"], default="tone")
    parser.add_argument("--ms-per-char", type=float, default=20.0)
    parser.add_argument("--drop-session-started", type=int, default=0)
    parser.add_argument("--session-started-delay-ms", type=int, default=0)
    parser.add_argument("--require-key")
    parser.add_argument("--audio-after-cancel-frames", type=int, default=0)
    parser.add_argument("--audio-after-cancel-delay-ms", type=int, default=0)
    parser.add_argument("--drop-session-canceled", action="store_true")
    parser.add_argument("--stale-session-end", action="store_true")
    parser.add_argument("--record-raw", action="store_true",
                        help="report the exact bytes of every received frame")
    ARGS = parser.parse_args()

    devservice.watch_parent()
    tls = devservice.tls_context(ARGS.cert, ARGS.key)
    async with websockets.serve(handler, ARGS.host, ARGS.port, create_protocol=TtsPeer, ssl=tls,
                                compression=None, ping_interval=None, max_size=None,
                                subprotocols=[SUBPROTOCOL],
                                select_subprotocol=select_subprotocol) as server:
        devservice.announce_port(server.sockets[0].getsockname()[1])
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
