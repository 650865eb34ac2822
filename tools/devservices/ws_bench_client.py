#!/usr/bin/python3
"""Echo benchmark with a Python websockets client, for comparison with WebSocketClientLws.

Connects to an echo endpoint (ws_peer.py's /echo), measures round-trip latency one message at a
time and then pipelined throughput; with --burst-url (ws_peer.py's /script) it then asks for a
burst of messages the peer writes in one go and measures how fast they are read. Prints one JSON
line:
  {"p50_us": ..., "p99_us": ..., "msgs_per_s": ..., "burst_msgs_per_s": ...}
Run it with /usr/bin/python3 (Debian's, which has python3-websockets).
"""

import argparse
import asyncio
import json
import time

import websockets


def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, int(fraction * len(sorted_values)))
    return sorted_values[index]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--burst-url")
    parser.add_argument("--burst", type=int, default=100000)
    args = parser.parse_args()

    payload = bytes(args.size)
    async with websockets.connect(args.url, compression=None, max_size=None,
                                  ping_interval=None) as ws:
        samples = []
        for i in range(args.warmup + args.rounds):
            start = time.perf_counter_ns()
            await ws.send(payload)
            await ws.recv()
            if i >= args.warmup:
                samples.append((time.perf_counter_ns() - start) / 1000.0)
        samples.sort()

        async def send_all():
            for _ in range(args.messages):
                await ws.send(payload)

        start = time.perf_counter()
        sender = asyncio.create_task(send_all())
        for _ in range(args.messages):
            await ws.recv()
        await sender
        elapsed = time.perf_counter() - start

    result = {"p50_us": percentile(samples, 0.50), "p99_us": percentile(samples, 0.99),
              "msgs_per_s": args.messages / elapsed}
    if args.burst_url:
        async with websockets.connect(args.burst_url, compression=None, max_size=None,
                                      ping_interval=None) as ws:
            start = time.perf_counter()
            await ws.send(json.dumps({"op": "burst", "count": args.burst, "size": args.size}))
            for _ in range(args.burst):
                await ws.recv()
            result["burst_msgs_per_s"] = args.burst / (time.perf_counter() - start)
    print(json.dumps(result))


if __name__ == "__main__":
    asyncio.run(main())
