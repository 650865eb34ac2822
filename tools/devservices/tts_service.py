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
ConnectionFinished, then close. What a connection sends goes out in the order it was asked for,
from one sender per connection, so reading the client's frames never waits for audio: the
SessionFinished of a FinishSession follows the session's last audio, however it is paced.

Audio is 48000 Hz mono s16le:
  --voice tone     deterministic: a 440 Hz tone of --ms-per-char per character (tests)
  --voice espeak   English speech from espeak-ng (22050 Hz WAV, converted with sox). Chinese text
                   gets the tone instead: espeak-ng's Mandarin voice misreads characters.

Pacing and floods:
  --realtime-factor F         audio goes out at F times real time (100 ms frames); 0 (the
                              default): as fast as the connection takes it
  --flood-seconds S           every TaskRequest gets S seconds of audio, sent as fast as the
                              connection takes it (a peer that floods)
  text "!flood S"             a TaskRequest with this text gets such a flood of S seconds

Failure events, as the service documents them (JSON {"status_code":N,"message":"..."}):
  --connection-failed K       the first K StartConnections get ConnectionFailed (51),
                              45000001 "unauthorized"
  --session-failed K          the first K StartSessions get SessionFailed (153), 55000000
                              "55000000 resource ID is mismatched"
  --connection-failed-every N, --session-failed-every N
                              the same for every Nth StartConnection or StartSession
  text "!fail"                a TaskRequest with this text gets SessionFailed mid-session
  text "!texterror N"         a TaskRequest with this text gets a WebSocket text message
                              {"status_code":N,"message":"simulated text error"}
  text "!huge-error"          a TaskRequest with this text gets an error frame (55000000) whose
                              payload is 300,000 bytes with line feeds and terminal escapes

Faults:
  --drop-session-started K    the first K sessions never get SessionStarted
  --session-started-delay-ms  SessionStarted comes that late
  --require-key KEY           refuse the upgrade (401) unless X-Api-Access-Key is KEY
  --audio-after-cancel-frames N   after a CancelSession, N more 100 ms audio frames of that
                              session (constant samples of -1234, a marker) before SessionCanceled
  --audio-after-cancel-delay-ms D those frames come D ms after the CancelSession
  --drop-session-canceled     CancelSession is never answered
  --drop-session-finished     FinishSession is never answered
  --stale-session-end         the answer to the last FinishSession or CancelSession is sent again
                              before the audio of the next TaskRequest (a late event of an old
                              session)
  text "!error N"             a TaskRequest with this text gets an error frame with code N
  text "!error N TEXT"        the same, with TEXT as the error frame's payload
  text "!close"               a TaskRequest with this text closes the socket (code 1011)
  text "!close REASON"        the same, with REASON as the close reason
  text "!close-escapes"       the same, with a close reason carrying a line feed and a terminal
                              escape
  text "!garbage"             a TaskRequest with this text gets a truncated frame, a frame with
                              a length past its end and a text message
  text "!delay N"             a TaskRequest with this text gets its audio (a short tone) N ms late

Pacing (the audio of a session keeps coming after FinishSession; SessionFinished follows its last
audio):
  --audio-pace F              each 100 ms audio frame is sent F times real time (1: real time)
  --finish-audio-delay-ms D   after FinishSession, D ms later, one more 100 ms frame of the tone
                              (the tail), then SessionFinished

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
STATE = {"sessions": 0, "connections": 0}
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


def status(code, message):
    return json.dumps({"status_code": code, "message": message}).encode()


class Sender:
    """Sends one connection's frames in the order they were queued; audio is paced."""

    def __init__(self, ws):
        self.ws = ws
        self.queue = asyncio.Queue()
        self.cancelled = set()  # sessions whose queued audio is dropped
        self.clock = PacingClock()
        self.task = asyncio.ensure_future(self.run())

    def frame(self, data):
        self.queue.put_nowait(("frame", data))

    def audio(self, session, pcm):
        self.queue.put_nowait(("audio", session, pcm))

    def sleep(self, ms):
        self.queue.put_nowait(("sleep", ms))

    def call(self, coroutine_function):
        self.queue.put_nowait(("call", coroutine_function))

    async def run(self):
        try:
            await self.send_all()
        except websockets.ConnectionClosed:
            pass

    async def send_all(self):
        chunk = RATE * 2 // 10  # 100 ms per frame
        while True:
            item = await self.queue.get()
            if item[0] == "frame":
                await self.ws.send(item[1])
            elif item[0] == "sleep":
                await asyncio.sleep(item[1] / 1000.0)
            elif item[0] == "call":
                await item[1]()
            else:
                _, session, pcm = item
                for i in range(0, len(pcm), chunk):
                    if session in self.cancelled:
                        break
                    if ARGS.audio_pace:
                        await self.clock.wait_next()
                    await self.ws.send(frame(11, 352, session, pcm[i:i + chunk]))
                    if ARGS.realtime_factor > 0:
                        await asyncio.sleep(0.1 / ARGS.realtime_factor)

    def close(self):
        self.task.cancel()


def flood_audio(seconds):
    # A constant audible sample: building seconds of sine here would hold up the event loop.
    return struct.pack("<h", 4000) * int(RATE * seconds)


def nth(count, every):
    return every > 0 and count % every == 0


class PacingClock:
    """Absolute deadlines, one frame of 100 ms / --audio-pace apart, restarting after a pause."""
    def __init__(self):
        self.due = 0.0

    async def wait_next(self):
        loop = asyncio.get_running_loop()
        self.due = max(self.due, loop.time())
        await asyncio.sleep(self.due - loop.time())
        self.due += 0.1 / ARGS.audio_pace


async def handler(ws, path):
    connect_id = (ws.request_headers.get("X-Api-Connect-Id") or "").encode()
    last_session_end = None
    out = Sender(ws)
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
                STATE["connections"] += 1
                if (STATE["connections"] <= ARGS.connection_failed
                        or nth(STATE["connections"], ARGS.connection_failed_every)):
                    out.frame(frame(9, 51, connect_id, status(45000001, "unauthorized")))
                else:
                    out.frame(frame(9, 50, connect_id, b"{}"))
            elif event == 2:
                out.frame(frame(9, 52, connect_id, b"{}"))
                closed = asyncio.get_running_loop().create_future()

                async def finish():
                    await ws.close(1000, "finished")
                    closed.set_result(None)
                out.call(finish)
                await closed
                return
            elif event == 100:
                STATE["sessions"] += 1
                if STATE["sessions"] <= ARGS.drop_session_started:
                    continue
                if (STATE["sessions"] <= ARGS.session_failed
                        or nth(STATE["sessions"], ARGS.session_failed_every)):
                    out.frame(frame(9, 153, session,
                                    status(55000000, "55000000 resource ID is mismatched")))
                    continue
                if ARGS.session_started_delay_ms:
                    out.sleep(ARGS.session_started_delay_ms)
                out.frame(frame(9, 150, session, b"{}"))
            elif event == 200:
                text = json.loads(msg["payload"]).get("req_params", {}).get("text", "")
                if text.startswith("!error "):
                    parts = text.split(" ", 2)
                    detail = parts[2].encode() if len(parts) > 2 else b"simulated error"
                    out.frame(frame(15, 0, payload=detail, flags=0, error_code=int(parts[1])))
                elif text == "!huge-error":
                    payload = (b"line one\nline two\x1b[31m red" + b"x" * 300000)[:300000]
                    out.frame(frame(15, 0, payload=payload, flags=0, error_code=55000000))
                elif text == "!fail":
                    out.frame(frame(9, 153, session, status(55000001, "simulated session failure")))
                elif text.startswith("!texterror "):
                    out.frame(status(int(text.split()[1]), "simulated text error").decode())
                elif text in ("!close", "!close-escapes") or text.startswith("!close "):
                    if text == "!close-escapes":
                        reason = "bad\nline\x1b[2J"
                    else:
                        reason = text[len("!close "):] or "simulated failure"

                    async def fail_connection():
                        await ws.close(1011, reason)
                    out.call(fail_connection)
                elif text == "!garbage":
                    out.frame(b"\x11\xb4")
                    out.frame(frame(11, 352, session)[:-4] + b"\xff\xff\xff\xf0")
                    out.frame("not a frame")
                elif text.startswith("!flood "):
                    out.audio(session, flood_audio(float(text.split()[1])))
                elif text.startswith("!delay "):
                    out.sleep(int(text.split()[1]))
                    out.audio(session, synthesize(text))
                else:
                    if ARGS.stale_session_end and last_session_end:
                        out.frame(last_session_end)
                        last_session_end = None
                    out.audio(session, flood_audio(ARGS.flood_seconds) if ARGS.flood_seconds else synthesize(text))
            elif event == 102:
                if ARGS.drop_session_finished:
                    continue
                last_session_end = frame(9, 152, session, b"{}")
                if ARGS.finish_audio_delay_ms:
                    # A late tail: audio the service still sends well after FinishSession.
                    out.sleep(ARGS.finish_audio_delay_ms)
                    out.audio(session, tone(5))
                out.frame(last_session_end)
            elif event == 101:
                out.cancelled.add(session)
                if ARGS.audio_after_cancel_frames:
                    out.sleep(ARGS.audio_after_cancel_delay_ms)
                    marker = struct.pack("<h", MARKER_SAMPLE) * (RATE // 10)
                    for _ in range(ARGS.audio_after_cancel_frames):
                        out.frame(frame(11, 352, session, marker))

                    async def report():
                        emit({"event": "sent_after_cancel",
                              "frames": ARGS.audio_after_cancel_frames})
                    out.call(report)
                if ARGS.drop_session_canceled:
                    continue
                last_session_end = frame(9, 151, session, b"{}")
                out.frame(last_session_end)
    except websockets.ConnectionClosed:
        pass
    finally:
        out.close()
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
    parser.add_argument("--drop-session-finished", action="store_true")
    parser.add_argument("--realtime-factor", type=float, default=0.0)
    parser.add_argument("--flood-seconds", type=float, default=0.0)
    parser.add_argument("--connection-failed", type=int, default=0)
    parser.add_argument("--session-failed", type=int, default=0)
    parser.add_argument("--connection-failed-every", type=int, default=0)
    parser.add_argument("--session-failed-every", type=int, default=0)
    parser.add_argument("--audio-pace", type=float, default=0.0)
    parser.add_argument("--finish-audio-delay-ms", type=int, default=0)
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
