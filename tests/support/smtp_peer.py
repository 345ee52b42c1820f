"""SMTP steps for the scripted peer of peer.py: replies, the EHLO answer, reading a DATA
body and BDAT chunks, replies cut into pieces, and the usual exchanges.

    from peer import Peer, read_line, send, close
    from smtp_peer import (smtp_greeting, smtp_ehlo, smtp_auth, smtp_transaction, smtp_quit,
                           ehlo_reply, reply, send_split, read_data, read_bdat, data_body,
                           bdat_chunk, POSTFIX_KEYWORDS)

    steps = (smtp_greeting() + smtp_ehlo() + smtp_auth()
             + smtp_transaction(recipients=2) + smtp_quit())
    with Peer(steps) as peer:
        ... run the client against 127.0.0.1:peer.port ...
    reads = peer.connections[0].reads     # EHLO line, AUTH line, MAIL line, RCPT lines,
                                          # DATA line, the body, QUIT line, in order
    data_body(reads[-2])                  # the body as the client meant it

Replies (bytes, CR LF after every line)
    reply(code, *texts)   one reply: reply(250, 'mx', 'SIZE 100') is
                          b'250-mx\\r\\n250 SIZE 100\\r\\n'; reply(354) is b'354\\r\\n'
    ehlo_reply(keywords=POSTFIX_KEYWORDS, name='mx.example.test', code=250)
                          the answer to EHLO: the name line, then one line per keyword
                          (POSTFIX_KEYWORDS: what the throwaway Postfix of postfix.py
                          offers before STARTTLS; AFTER_TLS_KEYWORDS: after it, AUTH
                          PLAIN LOGIN instead of STARTTLS)

Steps (each function returns a list of peer steps, to be added together)
    send_split(data, *cuts, gap_ms=20)
                          data sent in pieces, cut at the byte offsets given, with a pause
                          between (a reply split anywhere: inside the code, between CR
                          and LF, between the lines of a multi-line reply)
    send_bytewise(data, gap_ms=2)
                          one byte per send
    read_data()           the DATA body up to and including the "." line (CR LF "." CR LF,
                          or "." CR LF at once for an empty body), as the client sent it
    read_bdat()           one "BDAT n [LAST]" line and the n bytes after it, as one read;
                          a line that is not BDAT is read alone
    smtp_greeting(text='220 mx.example.test ESMTP')
    smtp_ehlo(keywords=AFTER_TLS_KEYWORDS, name='mx.example.test')
                          read the EHLO line, answer it
    smtp_starttls(cert, key, **start_tls_options)
                          read STARTTLS, answer 220, then start_tls(cert, key, ...)
    smtp_auth(answer=b'235 2.7.0 Authentication successful')
                          read the AUTH line (with its initial response), answer it
    smtp_transaction(recipients=1, queued=b'250 2.0.0 Ok: queued as ABC123', data=True,
                     chunks=1)
                          MAIL, one RCPT per recipient, each answered 250, then DATA, 354,
                          read_data(), the queued reply; data=False: `chunks` BDAT
                          chunks instead (the steps are fixed in advance, so the test
                          says how many its client sends), each read with read_bdat()
                          and answered 250, the last with queued
    smtp_quit()           read QUIT, answer 221

Reading what came
    data_body(read)       the bytes of a read_data() read with its "." line taken off and
                          the dot-stuffing undone (CR LF line ends kept)
    bdat_chunk(read)      (size, last, chunk) of a read_bdat() read
"""

from peer import read_line, read_where, send, pause, start_tls

POSTFIX_KEYWORDS = ('PIPELINING', 'SIZE 10240000', 'VRFY', 'ETRN', 'STARTTLS',
                    'ENHANCEDSTATUSCODES', '8BITMIME', 'DSN', 'SMTPUTF8', 'CHUNKING')
AFTER_TLS_KEYWORDS = ('PIPELINING', 'SIZE 10240000', 'VRFY', 'ETRN', 'AUTH PLAIN LOGIN',
                      'ENHANCEDSTATUSCODES', '8BITMIME', 'DSN', 'SMTPUTF8', 'CHUNKING')


def _bytes(data):
    return data.encode('utf-8') if isinstance(data, str) else bytes(data)


def reply(code, *texts):
    if not texts:
        return b'%d\r\n' % code
    lines = [b'%d%s%s\r\n' % (code, b' ' if i == len(texts) - 1 else b'-', _bytes(t))
             for i, t in enumerate(texts)]
    return b''.join(lines)


def ehlo_reply(keywords=POSTFIX_KEYWORDS, name='mx.example.test', code=250):
    return reply(code, name, *keywords)


def send_split(data, *cuts, gap_ms=20):
    data = _bytes(data)
    bounds = [0] + sorted(c for c in cuts if 0 < c < len(data)) + [len(data)]
    steps = []
    for start, end in zip(bounds, bounds[1:]):
        if start == end:
            continue
        if steps:
            steps.append(pause(gap_ms))
        steps.append(send(data[start:end]))
    return steps


def send_bytewise(data, gap_ms=2):
    data = _bytes(data)
    return send_split(data, *range(1, len(data)), gap_ms=gap_ms)


class _EndOf:
    """An end_of function for read_where with a name for the peer's error texts."""

    def __init__(self, name, find):
        self.name = name
        self.find = find

    def __call__(self, data):
        return self.find(data)

    def __repr__(self):
        return self.name


def _data_end(data):
    if data.startswith(b'.\r\n'):
        return 3
    at = data.find(b'\r\n.\r\n')
    return None if at < 0 else at + 5


def _bdat_end(data):
    nl = data.find(b'\n')
    if nl < 0:
        return None
    words = data[:nl].split()
    if len(words) < 2 or words[0].upper() != b'BDAT' or not words[1].isdigit():
        return nl + 1
    end = nl + 1 + int(words[1])
    return end if len(data) >= end else None


def read_data():
    return [read_where(_EndOf('read_data', _data_end))]


def read_bdat():
    return [read_where(_EndOf('read_bdat', _bdat_end))]


def data_body(read):
    if read == b'.\r\n':
        return b''
    if not read.endswith(b'\r\n.\r\n'):
        raise ValueError('not a DATA body: %r' % read[-20:])
    lines = read[:-3].split(b'\r\n')
    return b'\r\n'.join(line[1:] if line.startswith(b'.') else line for line in lines)


def bdat_chunk(read):
    nl = read.find(b'\n')
    words = read[:nl].split()
    if len(words) < 2 or words[0].upper() != b'BDAT':
        raise ValueError('not a BDAT command: %r' % read[:40])
    size = int(words[1])
    last = len(words) > 2 and words[2].upper() == b'LAST'
    return size, last, read[nl + 1:]


def smtp_greeting(text='220 mx.example.test ESMTP'):
    return [send(_bytes(text) + b'\r\n')]


def smtp_ehlo(keywords=AFTER_TLS_KEYWORDS, name='mx.example.test'):
    return [read_line(), send(ehlo_reply(keywords, name))]


def smtp_starttls(cert, key, **start_tls_options):
    return [read_line(), send(b'220 2.0.0 Ready to start TLS\r\n'),
            start_tls(cert, key, **start_tls_options)]


def smtp_auth(answer=b'235 2.7.0 Authentication successful'):
    return [read_line(), send(_bytes(answer) + b'\r\n')]


def smtp_transaction(recipients=1, queued=b'250 2.0.0 Ok: queued as ABC123', data=True,
                     chunks=1):
    steps = [read_line(), send(b'250 2.1.0 Ok\r\n')]
    for _ in range(recipients):
        steps += [read_line(), send(b'250 2.1.5 Ok\r\n')]
    queued = _bytes(queued) + b'\r\n'
    if data:
        steps += [read_line(), send(b'354 End data with <CR><LF>.<CR><LF>\r\n')]
        steps += read_data() + [send(queued)]
    else:
        for i in range(chunks):
            last = i == chunks - 1
            steps += read_bdat() + [send(queued if last else b'250 2.0.0 Ok: chunk\r\n')]
    return steps


def smtp_quit():
    return [read_line(), send(b'221 2.0.0 Bye\r\n')]
