"""The SMTP steps of the scripted peer, checked with Python's smtplib and raw sockets and
no velkox: a whole submission, DATA bodies that only end at their "." line, BDAT chunks
read by their length, and replies that arrive in pieces."""

import smtplib
import socket
import unittest

from peer import Peer, read_line, send
from smtp_peer import (bdat_chunk, data_body, ehlo_reply, read_bdat,
                       read_data, reply, send_bytewise, send_split, smtp_auth, smtp_ehlo,
                       smtp_greeting, smtp_quit, smtp_transaction)


def raw_client(peer):
    sock = socket.create_connection(('127.0.0.1', peer.port), timeout=5)
    return sock


def receive_until(sock, marker):
    data = b''
    while marker not in data:
        piece = sock.recv(4096)
        if not piece:
            break
        data += piece
    return data


class Replies(unittest.TestCase):
    def test_reply_and_ehlo_lines(self):
        self.assertEqual(reply(354), b'354\r\n')
        self.assertEqual(reply(250, 'mx', 'SIZE 100'), b'250-mx\r\n250 SIZE 100\r\n')
        self.assertEqual(ehlo_reply(('PIPELINING',), name='mx.test'),
                         b'250-mx.test\r\n250 PIPELINING\r\n')

    def test_send_split_cuts_where_asked(self):
        steps = send_split(b'250-a\r\n250 b\r\n', 2, 6, 6, 99, gap_ms=5)
        sent = [s.arg for s in steps if s.kind == 'send']
        self.assertEqual(sent, [b'25', b'0-a\r', b'\n250 b\r\n'])
        self.assertEqual([s.kind for s in steps], ['send', 'pause', 'send', 'pause', 'send'])
        self.assertEqual(len(send_bytewise(b'abc')), 5)


class Submission(unittest.TestCase):
    def test_smtplib_submits_through_the_steps(self):
        message = b'Subject: peer\r\n\r\n.starts with a dot\r\n..two\r\nend\r\n'
        steps = (smtp_greeting() + smtp_ehlo() + smtp_auth()
                 + smtp_transaction(recipients=2) + smtp_quit())
        with Peer(steps, lifetime=20) as peer:
            client = smtplib.SMTP('127.0.0.1', peer.port, timeout=10)
            client.ehlo('client.test')
            self.assertEqual(client.esmtp_features['auth'].split(), ['PLAIN', 'LOGIN'])
            client.login('alice', 'secret')
            refused = client.sendmail('a@example.test', ['b@example.test', 'c@example.test'],
                                      message)
            self.assertEqual(refused, {})
            client.quit()
            self.assertTrue(peer.wait(10))
        self.assertEqual(peer.errors, [])
        reads = peer.connections[0].reads
        self.assertEqual(reads[0], b'ehlo client.test\r\n')
        self.assertTrue(reads[1].startswith(b'AUTH PLAIN '), reads[1])
        self.assertEqual(reads[2], b'mail FROM:<a@example.test> size=%d\r\n' % len(message))
        self.assertEqual(reads[3:5], [b'rcpt TO:<b@example.test>\r\n',
                                      b'rcpt TO:<c@example.test>\r\n'])
        self.assertEqual(reads[5], b'data\r\n')
        self.assertEqual(data_body(reads[6]), message)
        self.assertEqual(reads[7], b'quit\r\n')

    def test_data_body_ends_only_at_its_dot_line(self):
        steps = [read_line()] + read_data() + read_data() + [send(b'250 ok\r\n')]
        with Peer(steps, lifetime=10) as peer:
            with raw_client(peer) as sock:
                # An empty body, then one whose lone-LF "." lines must not end it.
                sock.sendall(b'DATA\r\n.\r\n')
                sock.sendall(b'a\n.\nb\r.\rc\r\n..d\r\n.\r\n')
                self.assertEqual(receive_until(sock, b'\r\n'), b'250 ok\r\n')
            peer.wait(5)
        self.assertEqual(peer.errors, [])
        reads = peer.connections[0].reads
        self.assertEqual(reads[1], b'.\r\n')
        self.assertEqual(data_body(reads[1]), b'')
        self.assertEqual(reads[2], b'a\n.\nb\r.\rc\r\n..d\r\n.\r\n')
        self.assertEqual(data_body(reads[2]), b'a\n.\nb\r.\rc\r\n.d\r\n')

    def test_bdat_chunks_are_read_by_their_length(self):
        steps = (smtp_greeting() + smtp_ehlo() + smtp_transaction(data=False, chunks=2)
                 + smtp_quit())
        with Peer(steps, lifetime=10) as peer:
            with raw_client(peer) as sock:
                receive_until(sock, b'ESMTP\r\n')
                sock.sendall(b'EHLO c\r\n')
                self.assertIn(b'250 CHUNKING\r\n', receive_until(sock, b'CHUNKING\r\n'))
                for line in (b'MAIL FROM:<a@b>\r\n', b'RCPT TO:<c@d>\r\n'):
                    sock.sendall(line)
                    receive_until(sock, b'\r\n')
                # The chunk holds CR LF "." CR LF and a line that looks like a command.
                sock.sendall(b'BDAT 13\r\nab\r\n.\r\nQU')
                sock.sendall(b'IT\r\n')
                self.assertEqual(receive_until(sock, b'\r\n'), b'250 2.0.0 Ok: chunk\r\n')
                sock.sendall(b'BDAT 0 LAST\r\n')
                self.assertEqual(receive_until(sock, b'\r\n'),
                                 b'250 2.0.0 Ok: queued as ABC123\r\n')
                sock.sendall(b'QUIT\r\n')
                self.assertTrue(receive_until(sock, b'\r\n').startswith(b'221'))
            peer.wait(5)
        self.assertEqual(peer.errors, [])
        reads = peer.connections[0].reads
        self.assertEqual(bdat_chunk(reads[3]), (13, False, b'ab\r\n.\r\nQUIT\r\n'))
        self.assertEqual(bdat_chunk(reads[4]), (0, True, b''))
        self.assertEqual(reads[5], b'QUIT\r\n')

    def test_a_split_reply_arrives_in_its_pieces(self):
        greeting = b'220-mx.example.test\r\n220 ESMTP\r\n'
        with Peer(send_split(greeting, 2, 20, gap_ms=300), lifetime=10) as peer:
            with raw_client(peer) as sock:
                self.assertEqual(sock.recv(4096), b'22')
                rest = receive_until(sock, b'ESMTP\r\n')
            peer.wait(5)
        self.assertEqual(b'22' + rest, greeting)
        self.assertEqual(peer.errors, [])


if __name__ == '__main__':
    unittest.main()
