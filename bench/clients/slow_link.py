#!/usr/bin/env python3
"""A TCP relay that behaves as a slow link: each direction gets a rate and a one-way delay.

    slow_link.py LISTEN_PORT TARGET_PORT UP_BITS_PER_S DOWN_BITS_PER_S ONE_WAY_DELAY_MS

Bytes from the client reach the target no sooner than the link could carry them (serialised at
the rate, then delayed), and the answer comes back the same way. For benchmarks on loopback where
network namespaces with an emulated link are not to be had; prints "ready" once listening.
"""
import asyncio
import sys
import time

CHUNK = 8192


async def pump(reader, writer, rate_bytes, delay):
    queue = asyncio.Queue()

    async def deliver():
        while True:
            at, data = await queue.get()
            if data is None:
                break
            wait = at - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass

    sender = asyncio.create_task(deliver())
    link_free = time.monotonic()
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            now = time.monotonic()
            link_free = max(link_free, now) + len(data) / rate_bytes
            await queue.put((link_free + delay, data))
            # The sender's buffer fills no faster than the link empties it.
            if link_free - now > 0.05:
                await asyncio.sleep(link_free - now - 0.05)
    except (ConnectionError, OSError):
        pass
    await queue.put((0, None))
    await sender


async def main():
    listen, target, up, down, delay_ms = (int(a) for a in sys.argv[1:6])
    delay = delay_ms / 1000.0

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, up / 8, delay),
                             pump(server_reader, client_writer, down / 8, delay))
        client_writer.close()
        server_writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", listen)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
