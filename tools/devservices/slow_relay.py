#!/usr/bin/python3
"""TCP relay that holds every connection for a while before it passes anything on.

Listens on loopback, prints "PORT <n>", then for each connection waits --delay-ms before it
connects to --target and relays bytes both ways. In front of a TLS server it stands for a peer
whose handshake takes that long: the client's hello waits here, unanswered. One JSON line per
connection: {"event": "relayed", "after_ms": n} once the relay starts.

Run it with /usr/bin/python3.
"""

import argparse
import asyncio
import time

import devservice
from devservice import emit


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


async def main():
    parser = argparse.ArgumentParser()
    devservice.add_listen_arguments(parser)
    parser.add_argument("--target", type=int, required=True, help="loopback port to relay to")
    parser.add_argument("--delay-ms", type=int, default=1500)
    args = parser.parse_args()

    async def handle(client_reader, client_writer):
        accepted = time.monotonic()
        await asyncio.sleep(args.delay_ms / 1000.0)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target)
        except OSError:
            client_writer.close()
            return
        emit({"event": "relayed", "after_ms": int((time.monotonic() - accepted) * 1000)})
        await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer))

    server = await asyncio.start_server(handle, args.host, args.port)
    devservice.watch_parent()
    devservice.announce_port(server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
