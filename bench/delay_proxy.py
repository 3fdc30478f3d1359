#!/usr/bin/python3
"""A TCP relay on 127.0.0.1 that holds everything the server sends for a while before passing it
on, as a long network path would (a benchmark aid, not a test).

usage: bench/delay_proxy.py TARGET_PORT DELAY_MS
Prints the port it listens on as its first line; ends on SIGTERM or when its parent ends.
"""
import asyncio
import os
import signal
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(1 << 16)
            if not data:
                break
            if delay:
                # Same delay for every piece: they leave in the order they came.
                loop.call_later(delay, writer.write, data)
            else:
                writer.write(data)
                await writer.drain()
        if delay:
            await asyncio.sleep(delay)
        writer.write_eof()
    except (OSError, RuntimeError):
        pass


async def main():
    target_port, delay = int(sys.argv[1]), int(sys.argv[2]) / 1000.0

    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, 0),
                             pipe(server_reader, client_writer, delay))
        client_writer.close()
        server_writer.close()

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.5)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    asyncio.run(main())
