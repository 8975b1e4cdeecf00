"""A minimal POP3 server for the idle-session figure: greets, answers QUIT, waits.

Usage: idle_server.py PORT. Listens on 127.0.0.1 only and ends on SIGTERM.
"""

import asyncio
import signal
import sys


async def session(reader, writer):
    writer.write(b"+OK idle bench server ready\r\n")
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            if line[:4].upper() == b"QUIT":
                writer.write(b"+OK bye\r\n")
                await writer.drain()
                break
            writer.write(b"-ERR idle server\r\n")
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main(port):
    server = await asyncio.start_server(session, "127.0.0.1", port, backlog=1024)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
