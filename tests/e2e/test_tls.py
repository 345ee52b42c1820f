"""VelkoConnect over TLS (SECURITY TLS) and with STLS (SECURITY STARTTLS) against
the scripted peer: a CA file that is no regular file, names only from subjectAltName,
a refused or spoiled STLS, the socket closed after every failed start, a server's
close_notify on an open connection, a renegotiation asked for in mid-reply, handshakes
that fail, the login only
inside TLS, SNI, session tickets and key updates, close_notify both ways, and every
other function inside TLS (NoWait with VelkoGetFile, VelkoAppendFile and
VelkoRecvData over replies cut into many records, VelkoMailFile)."""

import os
import shutil
import ssl
import stat
import tempfile
import unittest
import warnings

from certs import make_certs
from e2e_case import RECV_ALL, HOST, E2ECase, connect_expr, login_wire
from peer import (abort, close, pause, pop3_login, pop3_stls, read_line, read_tls_record,
                  read_until, send, send_raw, start_tls, tls_close, tls_close_notify,
                  tls_hello_request, tls_key_update)
from rexx import rx
from tls_wire import tls_records

MODES = ('TLS', 'STARTTLS')
STLS = b'STLS\r\n'
GREETING = b'+OK ready\r\n'
SEND_FAILED = b'-err-Send-failed\0'
CLOSED = b'-err-Connection-closed-by-server\0'
SEPARATOR = b'\r\n' + b'\x01' * 20 + b'\r\n'
# A failure comes at once: well inside this, far from the 30 s limits.
AT_ONCE = 5.0

# What OpenSSL says for an answer to the ClientHello that is no TLS at all, or a
# handshake record that holds no handshake message; and for a TLS 1.1 server.
NOT_TLS_REASONS = ('wrong version number', 'packet length too long', 'record layer failure')
BAD_RECORD_REASONS = ('unexpected message', 'bad message type', 'length mismatch',
                      'decode error', 'record layer failure')
OLD_VERSION_REASONS = ('tlsv1 alert protocol version', 'unsupported protocol')
# ... and for a record in mid-session that does not decrypt, or is no record.
BAD_SESSION_RECORD_REASONS = ('decryption failed or bad record mac', 'bad record mac',
                              'wrong version number', 'record layer failure')
FORGED_RECORD = b'\x17\x03\x03\x00\x20' + b'\xa5' * 32


def setUpModule():
    global FOLDER, CERTS
    FOLDER = tempfile.TemporaryDirectory(prefix='velkox-certs-')
    CERTS = make_certs(FOLDER.name)


def tearDownModule():
    FOLDER.cleanup()


def options(security):
    """REXX lines choosing the mode and the test CA for the next VelkoConnect."""
    return (f"call VelkoOption 'SECURITY', '{security}'\n"
            f"call VelkoOption 'CAFILE', {rx(CERTS.ca_file)}\n")


def handed_back(text):
    """A library message as the classic hand-back gives it: spaces as '-', a NUL."""
    return text.replace(' ', '-').encode() + b'\0'


def in_clear(security):
    """What the client sends before TLS: nothing, or the STLS command."""
    return STLS if security == 'STARTTLS' else b''


def handshake(security, **start_tls_options):
    """The peer's steps up to a started TLS: at once, or after the greeting and STLS."""
    if security == 'TLS':
        return [start_tls(*CERTS.good.pair, **start_tls_options)]
    return pop3_stls(*CERTS.good.pair, **start_tls_options)


def before_handshake(security):
    """The peer's steps before its side of the handshake."""
    return [] if security == 'TLS' else pop3_stls(*CERTS.good.pair)[:-1]


def login_steps(security):
    """The login after the handshake: the greeting comes first only with SECURITY TLS."""
    return pop3_login() if security == 'TLS' else pop3_login()[1:]


def pieces(data, sizes=(1, 2, 3, 7, 64, 500, 1500, 4096, 16384, 17000)):
    """data cut into pieces of the sizes in turn, the last five bytes (CR LF . CR LF
    of a reply) cut in the middle of the end line as well."""
    body, tail = data[:-5], data[-5:]
    out = []
    at = 0
    while at < len(body):
        size = sizes[len(out) % len(sizes)]
        out.append(body[at:at + size])
        at += size
    return out + [tail[:1], tail[1:3], tail[3:4], tail[4:]]


def sent_in_pieces(data):
    """Peer steps sending data one piece per write (one TLS record each, two for the
    pieces above 16 KiB), with a short pause now and then so that reads split too."""
    steps = []
    for n, piece in enumerate(pieces(data)):
        steps.append(send(piece))
        if n % 7 == 6:
            steps.append(pause(5))
    return steps


class TlsCase(E2ECase):
    def session(self, security, steps, body, host=HOST, after_handshake=(), before='',
                **start_tls_options):
        """Logs in over TLS on a peer playing the handshake, `after_handshake`, the
        login and `steps`, then runs `body` (with recv_all)."""
        peer = self.peer(handshake(security, **start_tls_options) + list(after_handshake)
                         + login_steps(security) + list(steps),
                         host='::1' if host == '::1' else HOST)
        run = self.rexx(options(security) + before +
                        f"if {connect_expr(peer.port, host=host)} <> '+OK maildrop ready'"
                        " then exit 3\n" + body + '\nexit 0\n' + RECV_ALL)
        return run, peer

    def failed_start(self, security, script):
        """A connect on a peer playing `script` that must fail: the script's values
        (login, elapsed, after: a NOOP after it) and the peer."""
        peer = self.peer(script)
        run = self.rexx(options(security) + "call time 'R'\n"
                        f"call emit 'login', {connect_expr(peer.port)}\n"
                        "call emit 'elapsed', time('E')\n"
                        "call emit 'after', VelkoSendCommand('NOOP')\n")
        self.assertTrue(peer.wait(15), 'the peer did not finish its script')
        self.assertLess(float(run.value('elapsed')), AT_ONCE)
        # The socket is closed: the NOOP cannot go out, in clear or otherwise.
        self.assertEqual(run.value('after'), SEND_FAILED)
        return run, peer

    def assertNothingInClear(self, security, received):
        """The client sent STLS (with STARTTLS), then TLS records and nothing else."""
        prefix = in_clear(security)
        self.assertEqual(received[:len(prefix)], prefix)
        try:
            tls_records(received[len(prefix):])
        except ValueError as outside:
            self.fail('the client sent bytes outside TLS records: %s' % outside)


class StlsNotStarted(TlsCase):
    def test_refused_or_spoiled_stls_sends_nothing_more(self):
        cases = [
            # (name, reply to STLS, text)
            ('refused', b'-ERR not now\r\n', '-err STLS refused: -ERR not now'),
            # Only '+OK' lets TLS start: anything else is a refusal, no ClientHello.
            ('answered * BYE', b'* BYE server shutting down\r\n',
             '-err STLS refused: * BYE server shutting down'),
            ('answered OK without the +', b'OK begin\r\n', '-err STLS refused: OK begin'),
            ('bytes after the +OK, in the same segment', b'+OK Begin TLS\r\n+OK injected\r\n',
             '-err data arrived after the STLS reply before TLS started'),
        ]
        for name, reply, text in cases:
            with self.subTest(name):
                run, peer = self.failed_start('STARTTLS', [send(GREETING), read_line(),
                                                           send(reply)])
                self.assertEqual(run.value('login'), handed_back(text))
                [conn] = self.finished(peer)
                # The peer read on until the client closed: STLS is all it got, no
                # ClientHello, no USER, no NOOP.
                self.assertEqual(conn.received, STLS)
                self.assertTrue(conn.eof)


class UnusableCaFile(TlsCase):
    def test_ca_file_that_is_no_regular_file_is_refused_at_once(self):
        folder = tempfile.mkdtemp(prefix='velkox-ca-')
        self.addCleanup(shutil.rmtree, folder, True)
        fifo = os.path.join(folder, 'fifo.pem')
        os.mkfifo(fifo)
        directory = os.path.join(folder, 'folder.pem')
        os.mkdir(directory)
        cases = [
            # (name, CA file, the reason)
            ('a FIFO without a writer', fifo, 'not a regular file'),
            ('a folder', directory, 'not a regular file'),
            ('a character device', '/dev/null', 'not a regular file'),
            ('missing', os.path.join(folder, 'missing.pem'), 'No such file or directory'),
            ('a key, no certificate', CERTS.good.key, 'no certificate found in it'),
        ]
        for security in MODES:
            for name, ca_file, reason in cases:
                with self.subTest(name, security=security):
                    peer = self.peer(before_handshake(security))
                    run = self.rexx(f"call VelkoOption 'SECURITY', '{security}'\n"
                                    f"call VelkoOption 'CAFILE', {rx(ca_file)}\n"
                                    "call time 'R'\n"
                                    f"call emit 'login', {connect_expr(peer.port)}\n"
                                    "call emit 'elapsed', time('E')\n"
                                    "call emit 'after', VelkoSendCommand('NOOP')\n",
                                    timeout=20)
                    self.assertEqual(run.value('login'),
                                     handed_back(f'-err cannot read CA file {ca_file}: {reason}'))
                    self.assertLess(float(run.value('elapsed')), AT_ONCE)
                    self.assertEqual(run.value('after'), SEND_FAILED)
                    [conn] = self.finished(peer)
                    # No handshake began: STLS at most went out.
                    self.assertEqual(conn.received, in_clear(security))
                    self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_ca_file_read_whole_with_several_certificates(self):
        # The trusted CA behind an untrusted one and text between the blocks: every
        # certificate of the file is loaded, not only the first.
        folder = tempfile.mkdtemp(prefix='velkox-ca-')
        self.addCleanup(shutil.rmtree, folder, True)
        bundle = os.path.join(folder, 'bundle.pem')
        with open(bundle, 'wb') as out:
            for part in (CERTS.untrusted_ca_file, CERTS.ca_file):
                with open(part, 'rb') as f:
                    out.write(b'a comment line\n' + f.read())
        peer = self.peer(handshake('TLS') + login_steps('TLS'))
        run = self.rexx("call VelkoOption 'SECURITY', 'TLS'\n"
                        f"call VelkoOption 'CAFILE', {rx(bundle)}\n"
                        f"call emit 'login', {connect_expr(peer.port)}\n")
        self.assertEqual(run.value('login'), b'+OK maildrop ready')
        self.finished(peer)


class CertificateNames(TlsCase):
    def test_a_host_name_is_found_in_subject_alt_names_only(self):
        refused = '-err TLS certificate of {host} not accepted: {reason}'
        cases = [
            # (certificate, host, the text of the connect: None logs in)
            ('good', 'localhost', None),
            ('good', '127.0.0.1', None),
            # The CN names the host, but no subjectAltName does: not the host's.
            ('cn_only', 'localhost', refused.format(host='localhost', reason='hostname mismatch')),
            ('cn_only', '127.0.0.1',
             refused.format(host='127.0.0.1', reason='IP address mismatch')),
        ]
        for security in MODES:
            for cert, host, text in cases:
                with self.subTest(cert=cert, host=host, security=security):
                    pair = getattr(CERTS, cert).pair
                    tls = ([start_tls(*pair)] if security == 'TLS'
                           else pop3_stls(*pair))
                    peer = self.peer(tls + (login_steps(security) if text is None else []))
                    run = self.rexx(options(security) + "call time 'R'\n"
                                    f"call emit 'login', {connect_expr(peer.port, host=host)}\n"
                                    "call emit 'elapsed', time('E')\n")
                    self.assertTrue(peer.wait(15), 'the peer did not finish its script')
                    [conn] = peer.connections
                    if text is None:
                        self.assertEqual(run.value('login'), b'+OK maildrop ready')
                        self.assertEqual(conn.tls_received, login_wire())
                        continue
                    self.assertEqual(run.value('login'), handed_back(text))
                    self.assertLess(float(run.value('elapsed')), AT_ONCE)
                    self.assertIsNone(conn.tls_version)
                    self.assertNothingInClear(security, conn.received)


class ClosedAfterAFailedStart(TlsCase):
    def test_nothing_reaches_the_server_after_a_failed_start(self):
        hello = [read_tls_record(), send(b'+OK plain\r\n')]
        stls = [send(GREETING), read_line()]
        cases = [
            # (name, mode, AUTH, the peer's steps up to the failure)
            ('greeting refused', 'TLS', 'USER',
             [start_tls(*CERTS.good.pair), send(b'-ERR busy\r\n')]),
            ('greeting silent', 'TLS', 'USER', [start_tls(*CERTS.good.pair)]),
            ('no APOP timestamp', 'TLS', 'APOP', [start_tls(*CERTS.good.pair), send(GREETING)]),
            ('handshake failed', 'TLS', 'USER', hello),
            ('greeting refused', 'STARTTLS', 'USER', [send(b'-ERR busy\r\n')]),
            ('greeting silent', 'STARTTLS', 'USER', []),
            ('STLS reply silent', 'STARTTLS', 'USER', stls),
            ('STLS refused', 'STARTTLS', 'USER', stls + [send(b'-ERR no TLS\r\n')]),
            ('STLS reply too long', 'STARTTLS', 'USER',
             stls + [send(b'+OK ' + b'x' * 70000 + b'\r\n')]),
            ('no APOP timestamp', 'STARTTLS', 'APOP', [send(GREETING)]),
            ('handshake failed', 'STARTTLS', 'USER', stls + [send(b'+OK begin\r\n')] + hello),
        ]
        for name, security, auth, steps in cases:
            with self.subTest(name, security=security):
                peer = self.peer(steps)
                run = self.rexx(options(security) +
                                f"call VelkoOption 'AUTH', '{auth}'\n"
                                "call VelkoOption 'REPLYTIMEOUT', 1\n"
                                f"call emit 'login', {connect_expr(peer.port)}\n"
                                "call emit 'after', VelkoSendCommand('USER x')\n")
                self.assertFalse(run.value('login').startswith(b'+'), run.value('login'))
                self.assertFalse(run.value('after').startswith(b'+'), run.value('after'))
                self.assertTrue(peer.wait(15), 'the peer did not finish its script')
                [conn] = peer.connections
                self.assertNotIn(b'USER', conn.received + conn.tls_received)
                self.assertTrue(conn.eof, 'the client left the socket open')


class FailedHandshakes(TlsCase):
    def setUp(self):
        # The peer offers TLS 1.1 on purpose, which Python's ssl warns about.
        self.enterContext(warnings.catch_warnings())
        warnings.filterwarnings('ignore', r'ssl\.TLSVersion\.TLSv1_1', DeprecationWarning)

    def test_failed_handshakes_name_the_reason(self):
        good = CERTS.good.pair
        server_closed = ('the server closed the connection',)
        cases = [
            # (name, the peer's steps at the handshake, reasons OpenSSL may give)
            ('closed after the ClientHello', [read_tls_record(), close()], server_closed),
            ('reset after the ClientHello', [read_tls_record(), abort()], server_closed),
            ('closed in the middle of the ServerHello', [start_tls(*good, cut_after=40), close()],
             server_closed),
            ('plain text instead of a handshake', [read_tls_record(), send(b'+OK plain\r\n')],
             NOT_TLS_REASONS),
            ('a handshake record of garbage',
             [read_tls_record(), send(b'\x16\x03\x03\x00\x05hello')], BAD_RECORD_REASONS),
            ('a TLS 1.1 server', [start_tls(*good, max_version=ssl.TLSVersion.TLSv1_1)],
             OLD_VERSION_REASONS),
        ]
        for security in MODES:
            for name, steps, reasons in cases:
                with self.subTest(name, security=security):
                    run, peer = self.failed_start(security, before_handshake(security) + steps)
                    login = run.value('login')
                    prefix = handed_back(f'-err TLS handshake with {HOST} failed: ')[:-1]
                    self.assertTrue(login.startswith(prefix) and login.endswith(b'\0'), login)
                    self.assertIn(login[len(prefix):-1].replace(b'-', b' ').decode(), reasons)
                    [conn] = peer.connections
                    self.assertIsNone(conn.tls_version)
                    self.assertNothingInClear(security, conn.received)


class InsideTls(TlsCase):
    def test_login_only_inside_tls_and_sni_for_names_only(self):
        cases = [
            # (mode, host, the name the ClientHello carries)
            ('TLS', '127.0.0.1', None),
            ('TLS', 'localhost', 'localhost'),
            ('TLS', '::1', None),
            ('STARTTLS', '127.0.0.1', None),
            ('STARTTLS', 'localhost', 'localhost'),
            ('STARTTLS', '::1', None),
        ]
        for security, host, server_name in cases:
            with self.subTest(security=security, host=host):
                run, peer = self.session(
                    security, [read_line(), send(b'+OK\r\n'), read_line(), send(b'+OK bye\r\n')],
                    "call emit 'noop', VelkoSendCommand('NOOP')\n"
                    "call emit 'quit', VelkoDisconnect()", host=host)
                self.assertEqual(run.value('noop'), b'+OK')
                self.assertEqual(run.value('quit'), b'1')
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, in_clear(security))
                self.assertEqual(conn.tls_received, login_wire() + b'NOOP\r\nQUIT\r\n')
                self.assertEqual(conn.tls_server_name, server_name)
                self.assertEqual(conn.tls_version, 'TLSv1.3')

    def test_session_tickets_and_key_updates_are_not_a_close(self):
        listing = b'+OK 1 messages\r\n1 120\r\n.\r\n'
        after_login = [
            read_line(), tls_key_update(request_peer=True), pause(200),
            send(b'+OK after key update\r\n'),
            read_line(), send(b'+OK 1 120\r\n'),
            read_line(), tls_key_update(request_peer=False), pause(200), send(listing),
            read_line(), send(b'+OK bye\r\n'),
        ]
        body = ("call emit 'noop', VelkoSendCommand('NOOP')\n"
                "call emit 'stat', VelkoSendCommand('STAT')\n"
                "call emit 'nowait', VelkoSendCommandNoWait('LIST')\n"
                f"call emit 'list', recv_all('list', {len(listing)}, 5)\n"
                "call emit 'quit', VelkoDisconnect()")
        for security in MODES:
            with self.subTest(security=security):
                # The two tickets come alone, 200 ms before the greeting or the reply
                # to USER; each key update 200 ms before the reply the client awaits.
                run, peer = self.session(security, after_login, body,
                                         after_handshake=[pause(200)], num_tickets=2)
                self.assertEqual(run.value('noop'), b'+OK after key update')
                self.assertEqual(run.value('stat'), b'+OK 1 120')
                self.assertEqual(run.value('nowait'), b'1')
                # In one call: a key update alone did not make VelkoRecvData hand back ''.
                self.assertEqual(run.value('list.1'), listing)
                self.assertEqual(run.value('quit'), b'1')
                [conn] = self.finished(peer)
                self.assertEqual(conn.tls_received,
                                 login_wire() + b'NOOP\r\nSTAT\r\nLIST\r\nQUIT\r\n')
                after_finished = conn.tls_sent[conn.tls_sent.index('FINISHED') + 1:]
                self.assertEqual(after_finished, ['NEWSESSION_TICKET'] * 2 + ['KEY_UPDATE'] * 2)

    def test_disconnect_and_close_send_close_notify(self):
        cases = [
            # (function, the peer's steps after the login, result, sent after the login)
            ('VelkoDisconnect', [read_line(), send(b'+OK bye\r\n')], b'1', b'QUIT\r\n'),
            ('VelkoCloseSocket', [], b'1', b''),
        ]
        for security in MODES:
            for function, steps, result, sent in cases:
                with self.subTest(function, security=security):
                    run, peer = self.session(security, steps,
                                             f"call emit 'r', {function}()\n"
                                             "call emit 'after', VelkoSendCommand('NOOP')")
                    self.assertEqual(run.value('r'), result)
                    self.assertEqual(run.value('after'), SEND_FAILED)
                    [conn] = self.finished(peer)
                    self.assertEqual(conn.tls_received, login_wire() + sent)
                    self.assertTrue(conn.tls_close_notify, 'the client closed without close_notify')
                    self.assertTrue(conn.eof)

    def test_server_closing_with_or_without_close_notify(self):
        cases = [
            # (name, the peer's steps after the login, expression, result)
            ('without close_notify, a reply awaited', [read_line(), close()],
             "VelkoSendCommand('NOOP')", CLOSED),
            ('with close_notify, a reply awaited', [read_line(), tls_close()],
             "VelkoSendCommand('NOOP')", CLOSED),
            ('without close_notify, a raw receive', [close()], 'VelkoRecvData()', b''),
            ('with close_notify, a raw receive', [tls_close()], 'VelkoRecvData()', b''),
        ]
        for security in MODES:
            for name, steps, expr, expected in cases:
                with self.subTest(name, security=security):
                    run, peer = self.session(security, steps,
                                             "call time 'R'\n"
                                             f"call emit 'r', {expr}\n"
                                             "call emit 'elapsed', time('E')\n"
                                             "call emit 'after', VelkoSendCommand('STAT')")
                    self.assertEqual(run.value('r'), expected)
                    self.assertLess(float(run.value('elapsed')), AT_ONCE)
                    self.assertEqual(run.value('after'), CLOSED)
                    self.finished(peer)

    def test_after_close_notify_on_an_open_connection_every_call_fails_at_once(self):
        limit = 4
        limits = ''.join(f"call VelkoOption '{name}', {limit}\n" for name in
                         ('REPLYTIMEOUT', 'RETRIEVETIMEOUT', 'RECVTIMEOUT', 'MAILTIMEOUT'))
        folder = tempfile.mkdtemp(prefix='velkox-tls-')
        self.addCleanup(shutil.rmtree, folder, True)
        mailbox = rx(os.path.join(folder, 'mbox'))
        any_failure = b'-err'
        cases = [
            # (name, the first call, its result (any_failure: a failure text), the next
            # call's results)
            ('a reply line', "VelkoSendCommand('NOOP')", CLOSED, (CLOSED,)),
            ('QUIT', 'VelkoDisconnect()', any_failure, (CLOSED, SEND_FAILED)),
            ('a multi-line reply', "VelkoSendCommandLines('UIDL', 'u.')", CLOSED, (CLOSED,)),
            ('a raw receive', 'VelkoRecvData()', b'', (CLOSED,)),
            ('a retrieval', f"VelkoSendCommandNoWait('RETR 1') || VelkoGetFile({mailbox})",
             b'10', (CLOSED,)),
        ]
        for security in MODES:
            for name, expr, result, next_results in cases:
                with self.subTest(name, security=security):
                    run, peer = self.session(security, [tls_close_notify()],
                                             "call time 'R'\n"
                                             f"call emit 'r', {expr}\n"
                                             "call emit 'elapsed', time('E')\n"
                                             "call time 'R'\n"
                                             "call emit 'next', VelkoSendCommand('NOOP')\n"
                                             "call emit 'next_elapsed', time('E')\n"
                                             "call emit 'again', VelkoSendCommand('NOOP')\n",
                                             before=limits)
                    r = run.value('r')
                    if result is any_failure:
                        self.assertTrue(r.startswith(any_failure), r)
                    else:
                        self.assertEqual(r, result)
                    self.assertLess(float(run.value('elapsed')), limit / 2)
                    self.assertIn(run.value('next'), next_results)
                    self.assertIn(run.value('again'), next_results)
                    self.assertLess(float(run.value('next_elapsed')), limit / 2)
                    self.assertTrue(peer.wait(15), 'the peer did not finish its script')

    def test_bad_record_in_mid_session_is_a_tls_error(self):
        cases = [
            # (name, the peer's steps after the login, expression, result before the reason)
            ('awaiting a reply', [read_line(), send_raw(FORGED_RECORD)],
             "VelkoSendCommand('NOOP')", b'-err-TLS-error:-', b'\0'),
            ('plain text awaiting a reply', [read_line(), send_raw(b'+OK plain\r\n')],
             "VelkoSendCommand('NOOP')", b'-err-TLS-error:-', b'\0'),
            ('a raw receive', [read_line(), send_raw(FORGED_RECORD)],
             "VelkoSendCommandNoWait('LIST') || ',' || VelkoRecvData()",
             b'1,-err-TLS-error:-', b'\0'),
            ('awaiting the verdict on a mail',
             [read_line(), send(b'+OK send it\r\n'), read_until(b'\r\n.\r\n'),
              send_raw(FORGED_RECORD)],
             f"VelkoMailFile({rx(os.path.abspath(__file__))})", b'-err-TLS-error:-',
             b'(Mail-XMIT-FAILED)\0'),
        ]
        for security in MODES:
            for name, steps, expr, before, after in cases:
                with self.subTest(name, security=security):
                    run, peer = self.session(security, steps,
                                             "call time 'R'\n"
                                             f"call emit 'r', {expr}\n"
                                             "call emit 'elapsed', time('E')")
                    r = run.value('r')
                    self.assertTrue(r.startswith(before) and r.endswith(after), r)
                    reason = r[len(before):-len(after)].replace(b'-', b' ').decode()
                    self.assertIn(reason, BAD_SESSION_RECORD_REASONS)
                    self.assertLess(float(run.value('elapsed')), AT_ONCE)
                    self.finished(peer)


def retrieval_message():
    """A message with the lines dot-stuffing changes, empty lines, NUL and lone CR
    inside lines and a line longer than a TLS record; and its dot-stuffed reply."""
    lines = [b'Subject: records', b'', b'.', b'..', b'.x', b'a\x00b\rc', b'',
             b'0123456789' * 2000, b'. dot space'] + [b'line %d' % n for n in range(3000)]
    message = b''.join(line + b'\r\n' for line in lines)
    reply = (b'+OK message follows\r\n'
             + b''.join((b'.' + line if line.startswith(b'.') else line) + b'\r\n'
                        for line in lines) + b'.\r\n')
    return message, reply


def submission_wire(mail):
    """What XTND XMIT must send for a mail file: CRs dropped, LF as CR LF, a dot
    before a line's leading dot, a line end after a last line without one, '.'."""
    text = mail.replace(b'\r', b'')
    if text and not text.endswith(b'\n'):
        text += b'\n'
    lines = text.split(b'\n')[:-1]
    return b''.join((b'.' + line if line.startswith(b'.') else line) + b'\r\n'
                    for line in lines) + b'.\r\n'


class TransfersInsideTls(TlsCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-tls-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), 'rb') as f:
            return f.read()

    def test_get_and_append_file_of_a_reply_in_many_records(self):
        message, reply = retrieval_message()
        earlier = b'From earlier\r\nkept\r\n'
        for security in MODES:
            with self.subTest(security=security):
                with open(self.path('mbox'), 'wb') as f:
                    f.write(earlier)
                run, peer = self.session(
                    security,
                    [read_line(), *sent_in_pieces(reply), read_line(), *sent_in_pieces(reply),
                     read_line(), send(b'+OK\r\n')],
                    f"call emit 'nowait', VelkoSendCommandNoWait('RETR 1')\n"
                    f"call emit 'get', VelkoGetFile({rx(self.path('one'))})\n"
                    f"call emit 'nowait2', VelkoSendCommandNoWait('RETR 1')\n"
                    f"call emit 'append', VelkoAppendFile({rx(self.path('mbox'))})\n"
                    "call emit 'noop', VelkoSendCommand('NOOP')")
                for tag in ('nowait', 'get', 'nowait2', 'append'):
                    self.assertEqual(run.value(tag), b'1', tag)
                # Each reader stopped at the end of its reply: the next reply is in step.
                self.assertEqual(run.value('noop'), b'+OK')
                self.assertEqual(self.read('one'), message)
                self.assertEqual(self.read('mbox'), earlier + SEPARATOR + message)
                [conn] = self.finished(peer)
                self.assertEqual(conn.tls_received, login_wire() + b'RETR 1\r\nRETR 1\r\nNOOP\r\n')

    def test_renegotiation_asked_in_mid_retrieval(self):
        # A TLS 1.2 server sends a HelloRequest in the middle of a reply: the call either
        # ends at once with a TLS failure, keeping only bytes the server sent, or the
        # client renegotiates and the message arrives whole.
        lines = [b'Subject: renegotiation', b''] + [b'line %d of the body' % n for n in range(2000)]
        message = b''.join(line + b'\r\n' for line in lines)
        reply = b'+OK message follows\r\n' + message + b'.\r\n'
        half = len(reply) // 2
        steps = [read_line(), send(reply[:half]), pause(200), tls_hello_request(), pause(200),
                 send(reply[half:])]
        limits = "call VelkoOption 'REPLYTIMEOUT', 20\ncall VelkoOption 'RETRIEVETIMEOUT', 20\n"
        cases = [
            # (reader, REXX lines)
            ('stem', "r = VelkoSendCommandLines('RETR 1', 'm.')\n"),
            ('file', f"r = VelkoSendCommandNoWait('RETR 1') || VelkoGetFile({rx(self.path('m'))})\n"),
        ]
        for security in MODES:
            for reader, call in cases:
                with self.subTest(reader, security=security):
                    if os.path.exists(self.path('m')):
                        os.unlink(self.path('m'))
                    run, peer = self.session(
                        security, steps,
                        "call time 'R'\n" + call +
                        "call emit 'elapsed', time('E')\n"
                        "call emit 'r', r\n"
                        "if symbol('m.0') = 'VAR' then do i = 0 to m.0; call emit 'm.'i, m.i; end\n",
                        before=limits, max_version=ssl.TLSVersion.TLSv1_2)
                    self.assertLess(float(run.value('elapsed')), AT_ONCE)
                    r = run.value('r')
                    if reader == 'stem':
                        kept = [run.value(f'm.{i}') for i in range(1, int(run.value('m.0')) + 1)]
                        whole = r == b'+OK message follows'
                        self.assertTrue(whole or r.startswith(b'-err-TLS'), r)
                        self.assertEqual(kept, lines if whole else lines[:len(kept)])
                    else:
                        with open(self.path('m'), 'rb') as f:
                            kept = f.read()
                        self.assertIn(r, (b'11', b'10'))
                        self.assertEqual(kept, message if r == b'11' else message[:len(kept)])
                    self.assertTrue(peer.wait(15), 'the peer did not finish its script')
                    self.assertIn('HELLO_REQUEST', peer.connections[0].tls_sent)

    def test_raw_receive_gives_every_byte_across_calls(self):
        data = bytes(range(256)) * 400 + b'\r\n.\r\n'
        for security in MODES:
            with self.subTest(security=security):
                run, peer = self.session(
                    security, [read_line(), *sent_in_pieces(data)],
                    "call emit 'nowait', VelkoSendCommandNoWait('RETR 1')\n"
                    f"call emit 'all', recv_all('r', {len(data)}, 200)")
                self.assertEqual(run.value('nowait'), b'1')
                self.assertEqual(run.value('all'), data)
                calls = int(run.value('r.calls'))
                self.assertGreaterEqual(calls, 2)
                for n in range(1, calls + 1):
                    self.assertLessEqual(len(run.value(f'r.{n}')), 65536)

    def test_mail_file_submitted_inside_tls(self):
        mail = (b'From: a@example.org\nSubject: tls\n\n.hidden\n..two\n.\nmid . dot\r\n'
                + b''.join(b'line %d of the mail\n' % n for n in range(1500))
                + b'x' * 9000 + b'\n.after a long line\nlast line')
        wire = submission_wire(mail)
        with open(self.path('mail'), 'wb') as f:
            f.write(mail)
        for security in MODES:
            with self.subTest(security=security):
                run, peer = self.session(
                    security,
                    [read_line(), send(b'+OK send it\r\n'), read_until(b'\r\n.\r\n'),
                     send(b'+OK queued\r\n'), read_line(), send(b'+OK\r\n')],
                    f"call emit 'verdict', VelkoMailFile({rx(self.path('mail'))})\n"
                    "call emit 'noop', VelkoSendCommand('NOOP')")
                self.assertEqual(run.value('verdict'), b'+OK queued')
                self.assertEqual(run.value('noop'), b'+OK')
                [conn] = self.finished(peer)
                self.assertEqual(conn.received, in_clear(security))
                self.assertEqual(conn.reads[-3:], [b'XTND XMIT\r\n', wire, b'NOOP\r\n'])
                self.assertEqual(conn.tls_received,
                                 login_wire() + b'XTND XMIT\r\n' + wire + b'NOOP\r\n')


if __name__ == '__main__':
    unittest.main()
