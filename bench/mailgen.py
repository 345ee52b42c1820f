"""Deterministic test mail for the benchmark: stored messages with CR LF line ends,
with lines that the server has to dot-stuff ("." alone, "..", ".x" at a line start)."""

import random

CRLF = b'\r\n'
SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'

_WORDS = (b'mail fetch server line body header dot stuffing client socket buffer '
          b'retrieve append mailbox rexx regina loopback packet octet message').split()
_DOT_LINES = [b'.', b'..', b'...', b'.x', b'.. two dots', b'. leading dot', b'.\tdot tab']


def _text_line(rng, width):
    words = []
    size = 0
    while size < width:
        w = rng.choice(_WORDS)
        words.append(w)
        size += len(w) + 1
    return b' '.join(words)


def small_message(n, size=4096):
    """Message n (1-based) of the small set: about size bytes, a few dot lines."""
    rng = random.Random(n)
    head = [b'From: bench%d@example.org' % n, b'To: alice@example.org',
            b'Subject: benchmark message %d' % n, b'Message-ID: <%d@bench.example.org>' % n, b'']
    body = []
    total = sum(len(h) + 2 for h in head)
    while total < size:
        if rng.random() < 0.08:
            line = rng.choice(_DOT_LINES)
        else:
            line = _text_line(rng, rng.randint(20, 74))
        body.append(line)
        total += len(line) + 2
    return CRLF.join(head + body) + CRLF


def large_message(size, seed=0):
    """A message of exactly size bytes (plus at most one line): header, then text lines
    of up to 78 characters, one in about twelve a dot line."""
    rng = random.Random(seed)
    block = []
    for _ in range(4000):
        if rng.random() < 0.08:
            block.append(rng.choice(_DOT_LINES))
        else:
            block.append(_text_line(rng, rng.randint(30, 74)))
    block = CRLF.join(block) + CRLF
    head = b'From: big@example.org\r\nSubject: large message of %d bytes\r\n\r\n' % size
    repeats = (size - len(head)) // len(block) + 1
    body = (block * repeats)[:size - len(head)]
    cut = body.rfind(CRLF) + 2        # end on a whole line
    return head + body[:cut]


def stuffed(message):
    """The message as a POP3 server sends it after '+OK': lines that begin with '.'
    get a second dot, and the line '.' ends it."""
    body = message.replace(b'\r\n.', b'\r\n..')
    if body.startswith(b'.'):
        body = b'.' + body
    return body + b'.\r\n'


def small_messages(count, distinct=1000):
    """Messages 1..count of a large small-message set: message n has its own header
    lines (as small_message(n) would have them) over the body of small_message(k), k =
    (n - 1) % distinct + 1, so the first `distinct` are exactly small_message(n) and a
    hundred thousand cost no more to make than a thousand."""
    bodies = []
    for n in range(1, count + 1):
        k = (n - 1) % distinct + 1
        if n <= distinct:
            message = small_message(n)
            bodies.append(message[message.index(b'\r\n\r\n') + 4:])
            yield message
            continue
        head = [b'From: bench%d@example.org' % n, b'To: alice@example.org',
                b'Subject: benchmark message %d' % n, b'Message-ID: <%d@bench.example.org>' % n,
                b'']
        yield CRLF.join(head) + CRLF + bodies[k - 1]
