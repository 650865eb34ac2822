#!/usr/bin/python3
"""Model-service simulator for the tests and the demo.

Speaks the model service's side of the model socket (subprotocol "websocket-protocol", JSON in
binary or text frames), plain or TLS. Prints "PORT <n>" once it listens, then one JSON event per
line on stdout:
  {"event": "handshake", "path": ..., "headers": [[name, value], ...]}
  {"event": "message", "data": <the JSON received, or its text when it is not JSON>}
  {"event": "closed", "code": n, "reason": ...}
With --record-raw every message event also carries "raw": the received bytes in hexadecimal,
and "binary": whether they came in a binary frame (wire conformance tests).

What it answers:
  {"type":"ping","timestamp":T}           {"type":"pong","timestamp":T}
  a pre_volcano_rtc instruction            {"result":{"error_code":E},"token":...,"task_id":...}
                                           (E from --rtc-error, 0 by default), after
                                           --rtc-delay-ms (0 by default)
  any other message (a query)              its "sim" member, when present, scripts the answer;
                                           otherwise a reply from the small responder below is
                                           streamed in pieces with the query's trace_id and
                                           ended by {"content":"[done]"}

"sim" scripts, for tests ({"sim": {...}} inside the host's query):
  "reply": [message, ...]     sent in order; a message without "trace_id" gets the query's;
                              a message with "pad_content": N gets N bytes of "x" as "content"
  "delay_ms": N               pause between messages (default --piece-ms)
  "close": {"code", "reason"} close the connection after the reply
  "abort": true               drop the TCP connection after the reply
  "refuse_next": N            refuse the next N connection upgrades with 503
  "stamped": {"count", "gap_ms"}   count pieces, each with "sent_ns": the sender's
                              CLOCK_MONOTONIC just before the write (latency benchmarks)
  "first_delay_ms": N         pause before the first message (an answer that comes late)
  "huge": N                   one more piece whose content is N bytes, before "close"/"abort"
  "rtc": {...}                how the next pre_volcano_rtc instruction (on any connection) is
                              answered: "delay_ms": N late; "drop": true never; "raw": text sent
                              as it is instead; "twice": true the answer is sent two times

Run it with /usr/bin/python3 (Debian's, which has python3-websockets).
"""

import argparse
import asyncio
import http
import json
import re
import time

import websockets
from websockets.legacy.server import WebSocketServerProtocol

import devservice
from devservice import emit

SUBPROTOCOL = "websocket-protocol"
STATE = {"refuse": 0, "conn_id": 0, "rtc_script": None}
ARGS = None


class ModelPeer(WebSocketServerProtocol):
    async def process_request(self, path, request_headers):
        emit({"event": "handshake", "path": path,
              "headers": [[k, v] for k, v in request_headers.raw_items()]})
        if STATE["refuse"] > 0:
            STATE["refuse"] -= 1
            return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"refused\n"
        return None


def has_cjk(text):
    return any("\u4e00" <= ch <= "\u9fff" for ch in text)


RULES_EN = [
    (r"\b(hi|hello|hey)\b", "Hello! I am your game assistant. Ask me about quests, items or bosses."),
    (r"\bboss\b", "The boss is weak to fire. Dodge its slam, then strike from behind."),
    (r"\b(time|clock)\b", "I cannot see a clock from here, but the night cycle starts soon."),
    (r"\b(thanks|thank you)\b", "You are welcome. Good luck out there!"),
]
RULES_ZH = [
    ("你好", "你好！我是你的游戏助手，可以问我任务、道具或首领的问题。"),
    ("首领", "首领怕火，躲开它的重击，然后从背后攻击。"),
    ("谢谢", "不客气，祝你好运！"),
]


def respond(query):
    """A small rule-based responder in English and Chinese; echoes what it does not know."""
    text = str(query or "").strip()
    if has_cjk(text):
        for key, answer in RULES_ZH:
            if key in text:
                return answer
        return "你说的是：" + text + "。我还在学习这个问题。"
    lowered = text.lower()
    for pattern, answer in RULES_EN:
        if re.search(pattern, lowered):
            return answer
    return ("You said: " + text + ". I am still learning about that.") if text else "I am listening."


def pieces(answer):
    """Splits an answer into short streamed pieces: words in English, a few characters in Chinese."""
    if has_cjk(answer):
        return [answer[i:i + 4] for i in range(0, len(answer), 4)]
    words = answer.split(" ")
    return [w + (" " if i + 1 < len(words) else "") for i, w in enumerate(words)]


async def send(ws, message):
    # The service writes JSON text in binary frames, as the client does.
    await ws.send(json.dumps(message, ensure_ascii=False).encode())


async def answer_query(ws, query):
    trace_id = query.get("trace_id", "")
    sim = query.get("sim") if isinstance(query.get("sim"), dict) else None
    delay = ARGS.piece_ms / 1000.0
    if sim is not None:
        delay = float(sim.get("delay_ms", ARGS.piece_ms)) / 1000.0
        STATE["refuse"] += int(sim.get("refuse_next", 0))
        if isinstance(sim.get("rtc"), dict):
            STATE["rtc_script"] = sim["rtc"]
        if sim.get("first_delay_ms"):
            await asyncio.sleep(float(sim["first_delay_ms"]) / 1000.0)
        stamped = sim.get("stamped")
        if isinstance(stamped, dict):
            gap = float(stamped.get("gap_ms", 1)) / 1000.0
            for _ in range(int(stamped.get("count", 100))):
                await send(ws, {"content": "x", "trace_id": trace_id,
                                "sent_ns": time.monotonic_ns()})
                await asyncio.sleep(gap)
            await send(ws, {"content": "[done]", "trace_id": trace_id})
            return
        for i, message in enumerate(sim.get("reply", [])):
            if i:
                await asyncio.sleep(delay)
            if isinstance(message, dict) and "trace_id" not in message and trace_id:
                message = dict(message, trace_id=trace_id)
            if isinstance(message, dict) and "pad_content" in message:
                message = dict(message, content="x" * int(message.pop("pad_content")))
            if isinstance(message, str):
                await ws.send(message.encode())  # raw text, possibly not JSON
            else:
                await send(ws, message)
        if sim.get("huge"):
            await send(ws, {"content": "x" * int(sim["huge"]), "trace_id": trace_id})
        if "close" in sim:
            await ws.close(int(sim["close"].get("code", 1000)), sim["close"].get("reason", ""))
        elif sim.get("abort"):
            ws.transport.abort()
        return
    answer = respond(query.get("query", ""))
    session_id = "sim-session-%d" % STATE["conn_id"]
    for piece in pieces(answer):
        await send(ws, {"content": piece, "trace_id": trace_id, "session_id": session_id})
        await asyncio.sleep(delay)
    await send(ws, {"content": "[done]", "trace_id": trace_id, "session_id": session_id})


async def answer_pre_rtc(ws, request, script):
    """Answers a pre_volcano_rtc instruction: after --rtc-delay-ms, or as the last "rtc" script
    said."""
    if script.get("drop"):
        return
    delay_ms = float(script.get("delay_ms", ARGS.rtc_delay_ms))
    if delay_ms:
        await asyncio.sleep(delay_ms / 1000.0)
    # Task ids name the room asked for, so a test can tell which answer a stop belongs to.
    task_id = "task-%d-%s" % (int(time.time() * 1000), request.get("room_id", ""))
    for _ in range(2 if script.get("twice") else 1):
        try:
            if "raw" in script:
                await ws.send(str(script["raw"]).encode())
            else:
                await send(ws, {"result": {"error_code": ARGS.rtc_error}, "token": ARGS.rtc_token,
                                "task_id": task_id})
        except websockets.ConnectionClosed:
            return


async def answer_quietly(ws, query):
    try:
        await answer_query(ws, query)
    except websockets.ConnectionClosed:
        pass  # the client went away mid-answer (closed it for a message too large, say)


async def handler(ws, path):
    STATE["conn_id"] += 1
    try:
        async for raw in ws:
            text = raw.decode("utf-8", "replace") if isinstance(raw, bytes) else raw
            recorded = {}
            if ARGS.record_raw:
                data = raw if isinstance(raw, bytes) else raw.encode()
                recorded = {"raw": data.hex(), "binary": isinstance(raw, bytes)}
            try:
                message = json.loads(text)
            except ValueError:
                emit(dict({"event": "message", "data": text}, **recorded))
                continue
            emit(dict({"event": "message", "data": message}, **recorded))
            if not isinstance(message, dict):
                continue
            if message.get("type") == "ping":
                await send(ws, {"type": "pong", "timestamp": message.get("timestamp", 0)})
            elif message.get("instruction_info") == "pre_volcano_rtc":
                script, STATE["rtc_script"] = STATE["rtc_script"], None
                asyncio.ensure_future(answer_pre_rtc(ws, message, script or {}))
            else:
                # Answers run beside the reading loop, so pings are answered meanwhile.
                asyncio.ensure_future(answer_quietly(ws, message))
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
    parser.add_argument("--piece-ms", type=float, default=30.0,
                        help="pause between the pieces of a streamed answer")
    parser.add_argument("--rtc-error", type=int, default=0,
                        help="error_code of pre_volcano_rtc answers")
    parser.add_argument("--rtc-token", default="sim-room-token")
    parser.add_argument("--rtc-delay-ms", type=float, default=0.0,
                        help="pause before answering a pre_volcano_rtc instruction")
    parser.add_argument("--record-raw", action="store_true",
                        help="report the exact bytes of every received message")
    ARGS = parser.parse_args()

    devservice.watch_parent()
    tls = devservice.tls_context(ARGS.cert, ARGS.key)

    async with websockets.serve(handler, ARGS.host, ARGS.port, create_protocol=ModelPeer, ssl=tls,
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
