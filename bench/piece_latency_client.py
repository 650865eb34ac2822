#!/usr/bin/python3
"""Reference client for the answer-piece latency benchmark: a Python websockets client on the
model simulator's stamped stream.

Sends a query asking for --count pieces --gap-ms apart (after a --warmup round); every piece
carries "sent_ns", the simulator's CLOCK_MONOTONIC at the write, and this client takes its own
CLOCK_MONOTONIC when the parsed piece is in hand. Prints one JSON line: {"samples_ms": [...]}.
Run it with /usr/bin/python3 (Debian's, which has python3-websockets).
"""

import argparse
import asyncio
import json
import time

import websockets


async def round_trip(ws, trace_id, count, gap_ms):
    query = {"query": "bench", "trace_id": trace_id,
             "sim": {"stamped": {"count": count, "gap_ms": gap_ms}}}
    await ws.send(json.dumps(query).encode())
    samples = []
    while True:
        raw = await ws.recv()
        received = time.monotonic_ns()
        piece = json.loads(raw)
        if piece.get("content") == "[done]":
            return samples
        if "sent_ns" in piece:
            samples.append((received - piece["sent_ns"]) / 1e6)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--gap-ms", type=float, default=1.0)
    parser.add_argument("--warmup", type=int, default=100)
    args = parser.parse_args()
    async with websockets.connect(args.url, subprotocols=["websocket-protocol"], compression=None,
                                  max_size=None, ping_interval=None) as ws:
        await round_trip(ws, "py-warmup", args.warmup, args.gap_ms)
        samples = await round_trip(ws, "py", args.count, args.gap_ms)
    print(json.dumps({"samples_ms": samples}))


if __name__ == "__main__":
    asyncio.run(main())
