#!/usr/bin/env python3
"""Benchmark client with Python's poplib, doing what velkox_client.rexx does and
writing the same mailbox bytes: CR LF + twenty 0x01 + CR LF before each appended
message, every line with CR LF, dot-stuffing undone (poplib does that), status
line skipped.
    poplib_client.py [--tls CAFILE] HOST PORT USER PASSWORD MODE FIRST LAST PATH
(modes as there, appenddele deleting each message once written; --tls: POP3_SSL, the server verified with CAFILE;
uidl: pop.uidl() FIRST times, the last listing's lines written to PATH after the
timing, one a line)"""

import poplib
import ssl
import sys
import time

SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'


def message_bytes(lines):
    return b'\r\n'.join(lines) + b'\r\n' if lines else b''


def main(host, port, user, password, mode, first, last='0', path='', ca_file=None):
    if ca_file:
        pop = poplib.POP3_SSL(host, int(port), context=ssl.create_default_context(cafile=ca_file))
    else:
        pop = poplib.POP3(host, int(port))
    pop.user(user)
    pop.pass_(password)
    start = time.perf_counter()
    if mode == 'noop':
        for _ in range(int(first)):
            pop.noop()
    elif mode in ('append', 'appenddele'):
        with open(path, 'ab') as f:
            for n in range(int(first), int(last) + 1):
                _, lines, _ = pop.retr(n)
                f.write(SEPARATOR)
                f.write(message_bytes(lines))
                if mode == 'appenddele':
                    pop.dele(n)
    elif mode == 'get':
        _, lines, _ = pop.retr(int(first))
        with open(path, 'wb') as f:
            f.write(message_bytes(lines))
    elif mode == 'uidl':
        for _ in range(int(first)):
            _, lines, _ = pop.uidl()
    else:
        raise SystemExit('unknown mode ' + mode)
    print('elapsed %.6f' % (time.perf_counter() - start))
    if mode == 'uidl' and path:
        with open(path, 'wb') as f:
            f.write(b''.join(line + b'\n' for line in lines))
    pop.quit()


if __name__ == '__main__':
    args = sys.argv[1:]
    ca = None
    if args[:1] == ['--tls']:
        ca, args = args[1], args[2:]
    main(*args[:8], ca_file=ca)
