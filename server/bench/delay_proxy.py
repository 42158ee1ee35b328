#!/usr/bin/env python3
"""A TCP proxy on loopback that holds every chunk for half the given round trip in each
direction, so a server behind it looks that far away (this kernel has no netem).

    delay_proxy.py LISTEN_PORT TARGET_PORT ROUND_TRIP_MS

Prints "ready" once it listens. Order on each connection is kept: every chunk waits the same
time.
"""
import asyncio
import sys


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            loop.call_later(delay, writer.write, data)
        await asyncio.sleep(delay)
    finally:
        writer.close()


async def main():
    listen, target, rtt_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    delay = rtt_ms / 2000.0

    async def serve(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        await asyncio.gather(pump(client_reader, server_writer, delay),
                             pump(server_reader, client_writer, delay))

    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
