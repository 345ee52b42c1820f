#!/usr/bin/env python3
"""A minimal POP3 peer on 127.0.0.1 that sends pre-built messages as fast as the
loopback allows: the whole reply of RETR n is one bytes object handed to sendall.
Accepts any USER / PASS, answers NOOP and QUIT; serves one connection at a time.
    limit_peer.py --mib 20,200 --port-file F [--seconds N]
Message n is mailgen.large_message(<n-th size> MiB, seed=n). Stops after N seconds
(default 300) or on SIGTERM."""

import argparse
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailgen  # noqa: E402


def serve(conn, replies):
    f = conn.makefile('rb')
    conn.sendall(b'+OK bench peer ready\r\n')
    for line in f:
        word = line.split(b' ', 1)[0].strip().upper()
        if word == b'RETR':
            n = int(line.split()[1])
            if 1 <= n <= len(replies):
                conn.sendall(replies[n - 1])
            else:
                conn.sendall(b'-ERR no such message\r\n')
        elif word == b'QUIT':
            conn.sendall(b'+OK bye\r\n')
            return
        else:
            conn.sendall(b'+OK\r\n')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--mib', default='200')
    parser.add_argument('--port-file', required=True)
    parser.add_argument('--seconds', type=float, default=300)
    args = parser.parse_args()
    replies = []
    for n, mib in enumerate(args.mib.split(','), 1):
        message = mailgen.large_message(int(mib) << 20, seed=n)
        replies.append(b'+OK %d octets\r\n' % len(message) + mailgen.stuffed(message))
        del message
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(args.seconds, lambda: os._exit(0)).start()
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(4)
    tmp = args.port_file + '.tmp'
    with open(tmp, 'w') as f:
        f.write('%d\n' % listener.getsockname()[1])
    os.replace(tmp, args.port_file)
    while True:
        conn, _ = listener.accept()
        with conn:
            try:
                serve(conn, replies)
            except (OSError, ValueError, IndexError):
                pass


if __name__ == '__main__':
    main()
