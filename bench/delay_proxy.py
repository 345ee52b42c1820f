#!/usr/bin/env python3
"""A delayed link on loopback, for kernels without netem: a TCP proxy that accepts on
a port, connects each client to the target, and hands every chunk it reads from
either side to the other side a fixed time after it was read (default 26 ms, so a
round trip costs 52 ms). Order is kept in each direction; there is no bandwidth
limit: a chunk read while earlier ones wait is scheduled by its own read time, not
behind the earlier ones' delay. A half-close (EOF) travels with the same delay.
Many connections at once; SIGTERM (or SIGINT) closes everything and exits 0.

    delay_proxy.py --target HOST:PORT [--listen-port N] [--delay-ms MS] [--port-file F]
      Listens on 127.0.0.1 (port N, default 0: any free one), prints "listening PORT"
      on stdout once ready and writes the port into F when given.

From Python: DelayProxy(target_port, delay_ms=26).start() runs it as a child process
(ended by its pid in stop(); a context manager as well); .port is its port.
"""

import argparse
import asyncio
import os
import signal
import socket
import subprocess
import sys
import time

HOST = '127.0.0.1'
READ_SIZE = 256 * 1024


def _no_delay(writer):
    # Nagle's algorithm would hold small replies back until the peer's delayed ACK,
    # an extra stall of up to 40 ms that a real link does not have.
    sock = writer.get_extra_info('socket')
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def _pump(reader, writer, delay):
    """Copies reader to writer, each chunk delay seconds after it was read. The reading
    side only queues, so a slow due time never holds the next read back."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def read_side():
        try:
            while True:
                data = await reader.read(READ_SIZE)
                queue.put_nowait((loop.time() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            queue.put_nowait((loop.time() + delay, None))

    async def write_side():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:            # the reading side broke: drop the connection
                writer.close()
                return
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    reading = asyncio.ensure_future(read_side())
    try:
        await write_side()
    except (ConnectionError, OSError):
        writer.close()
    finally:
        reading.cancel()


class Proxy:
    def __init__(self, target_host, target_port, delay):
        self.target = (target_host, target_port)
        self.delay = delay
        self.connections = set()

    async def handle(self, client_reader, client_writer):
        task = asyncio.current_task()
        self.connections.add(task)
        server_writer = None
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.target)
            _no_delay(client_writer)
            _no_delay(server_writer)
            await asyncio.gather(_pump(client_reader, server_writer, self.delay),
                                 _pump(server_reader, client_writer, self.delay))
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass                    # a broken side, or the proxy shutting down
        finally:
            for w in (client_writer, server_writer):
                if w is not None:
                    w.close()
            self.connections.discard(task)


async def serve(target_host, target_port, listen_port, delay, port_file):
    proxy = Proxy(target_host, target_port, delay)
    server = await asyncio.start_server(proxy.handle, HOST, listen_port, backlog=512)
    port = server.sockets[0].getsockname()[1]
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if port_file:
        tmp = port_file + '.tmp'
        with open(tmp, 'w') as f:
            f.write('%d\n' % port)
        os.replace(tmp, port_file)
    print('listening %d' % port, flush=True)
    await stop.wait()
    server.close()
    for task in list(proxy.connections):
        task.cancel()
    await asyncio.gather(*proxy.connections, return_exceptions=True)
    await server.wait_closed()


class DelayProxy:
    """The proxy as a child process: DelayProxy(port).start() ... .stop()."""

    def __init__(self, target_port, delay_ms=26, target_host=HOST):
        self.target = '%s:%d' % (target_host, target_port)
        self.delay_ms = delay_ms
        self.process = None
        self.port = None
        self.host = HOST

    def start(self, timeout=10):
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), '--target', self.target,
             '--delay-ms', str(self.delay_ms)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, close_fds=True)
        deadline = time.monotonic() + timeout
        line = self.process.stdout.readline().decode()
        if not line.startswith('listening ') or time.monotonic() > deadline:
            self.stop()
            raise RuntimeError('delay proxy did not start: %r' % line)
        self.port = int(line.split()[1])
        return self

    def stop(self):
        proc, self.process = self.process, None
        if proc is None or proc.poll() is not None:
            return
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def main():
    parser = argparse.ArgumentParser(description='TCP proxy on 127.0.0.1 with a fixed delay '
                                                 'each way.')
    parser.add_argument('--target', required=True, metavar='HOST:PORT')
    parser.add_argument('--listen-port', type=int, default=0)
    parser.add_argument('--delay-ms', type=float, default=26.0)
    parser.add_argument('--port-file', metavar='F')
    args = parser.parse_args()
    host, _, port = args.target.rpartition(':')
    asyncio.run(serve(host or HOST, int(port), args.listen_port, args.delay_ms / 1000.0,
                      args.port_file))
    return 0


if __name__ == '__main__':
    sys.exit(main())
