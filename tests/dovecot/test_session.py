"""Login, commands and disconnection against a real Dovecot POP3 server, in plain
text, over TLS (the POP3S port) and with STLS: every mode must give the same bytes.

Python's poplib talks to the same server (on its plain port) as an independent
client where the expected text is Dovecot's own (UIDs, refusal texts).
"""

import poplib
import unittest

from dovecot import Dovecot
from rexx import run_rexx
from security_modes import IPV6_OR_4, OverStarttls, OverTls, Plain

WRONG_LOGIN = b'-err-password-not-accepted:--ERR-[AUTH]-Authentication-failed.'

# Reads a multi-line reply through VelkoSendCommandNoWait and VelkoRecvData.
MULTILINE = """
multiline: procedure
  parse arg command
  sent = VelkoSendCommandNoWait(command)
  if sent \\== 1 then return 'NOWAIT' sent
  crlf = '0d0a'x
  data = ''
  do until right(data, 5) == crlf'.'crlf
    piece = VelkoRecvData()
    if piece == '' then leave
    data = data || piece
  end
  return data
"""

BOB_MESSAGES = [
    b'Subject: first\r\n\r\nOne.\r\n',
    b'Subject: second\r\nX-Test: 2\r\n\r\nTwo lines\r\nof text.\r\n',
    b'Subject: third\r\n\r\n' + b'three ' * 40 + b'\r\n',
]


class DovecotSession(Plain, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Dovecot(users={'alice': 'secret', 'bob': 'pw', 'carol': 'noop'},
                             **cls.server_options())
        for message in BOB_MESSAGES:
            cls.server.add_message(message, user='bob')
        cls.server.start()
        cls.address = (cls.host_of(cls.server), str(cls.port_of(cls.server)))

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def poplib_session(self, user, password):
        client = poplib.POP3(self.server.host, self.server.port, timeout=10)
        client.user(user)
        client.pass_(password)
        return client

    def rexx(self, body):
        return run_rexx(self.options() + body + '\nexit 0\n' + MULTILINE, args=self.address)

    def test_login_with_right_password(self):
        # Dovecot's own answer to a good login, seen by an independent client.
        client = poplib.POP3(self.server.host, self.server.port, timeout=10)
        client.user('alice')
        accepted = client.pass_('secret')
        client.quit()
        self.assertTrue(accepted.startswith(b'+OK'))
        result = self.rexx("""
parse arg host port
call emit 'login', VelkoConnect(host, port, 'alice', 'secret')
call emit 'quit', VelkoDisconnect()
""")
        self.assertEqual(result.value('login'), accepted)
        self.assertEqual(result.value('quit'), b'1')

    def test_login_refused(self):
        # After a failed login Dovecot delays every later login from the same address
        # (2 s, then doubling), so each case gets a fresh server of its own.
        cases = [  # (case, user, password)
            ('wrong password', 'alice', 'Secret'),
            ('unknown user', 'mallory', 'secret'),
            ('empty password', 'alice', ''),
        ]
        for case, user, password in cases:
            with self.subTest(case), Dovecot(**self.server_options()) as server:
                result = run_rexx(self.options() + """
parse arg host port
call emit 'login', VelkoConnect(host, port, '%s', '%s')
call emit 'close', VelkoCloseSocket()
""" % (user, password), args=(self.host_of(server), str(self.port_of(server))))
                self.assertEqual(result.value('login'), WRONG_LOGIN)
                self.assertEqual(result.value('close'), b'1')

    def test_session_commands_and_deletion_only_after_quit(self):
        # UIDs and the refusal of a second DELE come from Dovecot, seen through poplib.
        client = self.poplib_session('bob', 'pw')
        uids = client.uidl()[1]
        client.dele(1)
        try:
            client.dele(1)
            self.fail('Dovecot accepted a second DELE of one message')
        except poplib.error_proto as refusal:
            refusal_text = refusal.args[0]
        client.rset()
        client.quit()
        self.assertEqual(len(self.server.messages('bob')), 3)

        sizes = [len(m) for m in BOB_MESSAGES]
        first = self.rexx("""
parse arg host port
call emit 'login', VelkoConnect(host, port, 'bob', 'pw')
call emit 'stat', VelkoSendCommand('STAT')
call emit 'list', multiline('LIST')
call emit 'uidl', multiline('UIDL')
call emit 'uidl2', VelkoSendCommand('UIDL 2')
call emit 'dele', VelkoSendCommand('DELE 1')
call emit 'stat_deleted', VelkoSendCommand('STAT')
call emit 'dele_again', VelkoSendCommand('DELE 1')
call emit 'rset', VelkoSendCommand('RSET')
call emit 'stat_rset', VelkoSendCommand('STAT')
call emit 'quit', VelkoDisconnect()
""")
        self.assertTrue(first.value('login').startswith(b'+OK'))
        self.assertEqual(first.value('stat'), b'+OK 3 %d' % sum(sizes))
        listing = first.value('list').split(b'\r\n')
        self.assertTrue(listing[0].startswith(b'+OK'), listing[0])
        self.assertEqual(listing[1:], [b'%d %d' % (n, size) for n, size in
                                       enumerate(sizes, 1)] + [b'.', b''])
        uidl = first.value('uidl').split(b'\r\n')
        self.assertTrue(uidl[0].startswith(b'+OK'), uidl[0])
        self.assertEqual(uidl[1:], uids + [b'.', b''])
        self.assertEqual(first.value('uidl2'), b'+OK ' + uids[1])
        self.assertTrue(first.value('dele').startswith(b'+OK'))
        self.assertEqual(first.value('stat_deleted'), b'+OK 2 %d' % sum(sizes[1:]))
        self.assertEqual(first.value('dele_again'), refusal_text.replace(b' ', b'-'))
        self.assertTrue(first.value('rset').startswith(b'+OK'))
        self.assertEqual(first.value('stat_rset'), b'+OK 3 %d' % sum(sizes))
        self.assertEqual(first.value('quit'), b'1')
        self.assertEqual(self.server.messages('bob'), BOB_MESSAGES, 'RSET did not undo DELE')

        # Closing the socket without QUIT leaves a deleted message in place.
        closed = self.rexx("""
parse arg host port
call emit 'login', VelkoConnect(host, port, 'bob', 'pw')
call emit 'dele', VelkoSendCommand('DELE 2')
call emit 'close', VelkoCloseSocket()
""")
        self.assertTrue(closed.value('dele').startswith(b'+OK'))
        self.assertEqual(closed.value('close'), b'1')

        quit = self.rexx("""
parse arg host port
call emit 'login', VelkoConnect(host, port, 'bob', 'pw')
call emit 'stat', VelkoSendCommand('STAT')
call emit 'dele', VelkoSendCommand('DELE 1')
call emit 'quit', VelkoDisconnect()
call emit 'login2', VelkoConnect(host, port, 'bob', 'pw')
call emit 'stat2', VelkoSendCommand('STAT')
call emit 'uidl2', VelkoSendCommand('UIDL 1')
call emit 'quit2', VelkoDisconnect()
""")
        self.assertEqual(quit.value('stat'), b'+OK 3 %d' % sum(sizes),
                         'a DELE without QUIT removed a message')
        self.assertEqual(quit.value('quit'), b'1')
        self.assertEqual(quit.value('stat2'), b'+OK 2 %d' % sum(sizes[1:]))
        self.assertEqual(quit.value('uidl2'), b'+OK 1 ' + uids[1].split(b' ')[1])
        self.assertEqual(quit.value('quit2'), b'1')
        self.assertEqual(self.server.messages('bob'), BOB_MESSAGES[1:])

    def test_thousand_noops_in_one_session(self):
        client = self.poplib_session('carol', 'noop')
        noop_reply = client.noop()
        client.quit()
        result = self.rexx("""
parse arg host port
call emit 'login', VelkoConnect(host, port, 'carol', 'noop')
same = 0
other = ''
do i = 1 to 1000
  r = VelkoSendCommand('NOOP')
  if r == '%s' then same = same + 1
  else if other == '' then other = i':'r
end
call emit 'same', same
call emit 'other', other
call emit 'quit', VelkoDisconnect()
""" % noop_reply.decode())
        self.assertTrue(result.value('login').startswith(b'+OK'))
        self.assertEqual(result.value('other'), b'')
        self.assertEqual(result.value('same'), b'1000')
        self.assertEqual(noop_reply, b'+OK')
        self.assertEqual(result.value('quit'), b'1')


class DovecotSessionOverTls(OverTls, DovecotSession):
    HOST = 'localhost'


class DovecotSessionOverStarttls(OverStarttls, DovecotSession):
    HOST = IPV6_OR_4


if __name__ == '__main__':
    unittest.main()
