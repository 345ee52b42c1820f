"""SMTP submission against a real Postfix (tests/support/postfix.py): STARTTLS on the
submission port and TLS from the first byte on the SMTPS port, AUTH PLAIN and AUTH
LOGIN, a wrong password, a recipient refused beside one accepted, every recipient
refused, and a mail file full of edge cases delivered byte for byte, sent with BDAT
(Postfix offers CHUNKING) and with DATA (a server that does not).

Each test's script connects, sends and disconnects; the protocol trace
(VelkoOption TRACE) shows what went over the wire."""

import base64
import os
import subprocess
import tempfile
import unittest

from memcheck import regina_command
from postfix import PostfixTestMixin, below_added_headers
from rexx import run_rexx, rx

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'examples',
                       'sendmail.rexx')

# What a mail brings so that Postfix adds nothing to its header but its trace fields.
HEADER = (b'From: Alice <alice@example.test>\n'
          b'To: bob@example.test\n'
          b'Date: Fri, 25 Dec 2026 00:00:00 +0000\n'
          b'Message-Id: <edge-cases@example.test>\n')

# Lines a mail file may hold that trip up a careless client: a lone dot (the end of
# DATA), two dots, a dot and more, the end of DATA itself with CR LF inside one line's
# worth of bytes, LF-only and CR LF line ends mixed, a lone CR, 8-bit text, a line of
# the longest length SMTP allows, a "From " line as an mbox would escape it, and no
# line end after the last line.
EDGE_BODY = (b'Subject: edge cases \xe2\x80\x94 caf\xc3\xa9\n'
             b'\n'
             b'.\n'
             b'..\n'
             b'.x\n'
             b'before\r\n.\r\nafter the end of DATA that is not one\r\n'
             b'LF only\n'
             b'a lone\rCR\n'
             b'8-bit: \xc3\xa4\xc3\xb6\xc3\xbc \xff\n'
             + b'L' * 998 + b'\n'
             b'From the beginning of a line\n'
             b'.\r\n'
             b'last line without a line end')


def normalised(data):
    """The file's lines with every line end as LF: what Postfix stores, since a client
    sends a lone CR, a LF and a CR LF alike as CR LF and a Maildir file ends its lines
    with LF. A last line without one gets one."""
    text = data.replace(b'\r\n', b'\n').replace(b'\r', b'\n')
    return text if text.endswith(b'\n') else text + b'\n'


class SmtpSubmission(PostfixTestMixin, unittest.TestCase):
    """The submission port: STARTTLS, then AUTH; Postfix offers CHUNKING, so BDAT."""

    SECURITY = 'STARTTLS'
    BODY_COMMAND = 'BDAT'

    def port(self):
        return self.postfix.submission_port

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix='velkox-smtp-')
        self.addCleanup(folder.cleanup)
        self.dir = folder.name
        self.trace_path = os.path.join(self.dir, 'trace')

    def mail_file(self, data, name='mail.txt'):
        path = os.path.join(self.dir, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def run_session(self, body, user='alice', password='secret', texts='READABLE', options=''):
        """Connects (emitting 'connect'), runs body, disconnects (emitting 'quit')."""
        script = (f"call VelkoOption 'SECURITY', '{self.SECURITY}'\n"
                  f"call VelkoOption 'CAFILE', {rx(self.postfix.ca_file)}\n"
                  f"call VelkoOption 'TEXTS', '{texts}'\n"
                  f"call VelkoOption 'TRACE', {rx(self.trace_path)}\n"
                  + options +
                  f"call emit 'connect', VelkoSmtpConnect('127.0.0.1', {self.port()}, "
                  f"{rx(user)}, {rx(password)})\n"
                  + body +
                  "call emit 'quit', VelkoSmtpDisconnect()\n")
        run = run_rexx(script)
        self.assertEqual(run.returncode, 0, run.describe())
        return run

    def trace(self):
        """The client's (C:) and the server's (S:) lines of the trace, timestamps off."""
        with open(self.trace_path, 'rb') as f:
            return [line.split(b' ', 1)[1] for line in f.read().splitlines()]

    def sent_commands(self):
        return [line[3:] for line in self.trace() if line.startswith(b'C: ')]

    def test_login_send_and_quit(self):
        path = self.mail_file(HEADER + b'Subject: one\n\nhello\n')
        before = len(self.postfix.messages('bob'))
        run = self.run_session(f"call emit 'send', VelkoSmtpSend('alice@example.test', "
                               f"'bob@example.test', {rx(path)})\n")
        self.assertEqual(run.value('connect'), b'235 2.7.0 Authentication successful')
        self.assertRegex(run.value('send'), rb'^250 2\.0\.0 Ok: (\d+ bytes )?queued as \w+$')
        self.assertEqual(run.value('quit'), b'1')
        delivered = self.postfix.wait_for_message('bob', before + 1)
        self.assertEqual(below_added_headers(delivered), HEADER + b'Subject: one\n\nhello\n')
        commands = self.sent_commands()
        self.assertIn(b'STARTTLS', commands)
        self.assertTrue(any(c.startswith(b'AUTH ' + self.MECHANISM) for c in commands), commands)
        # Nothing of the login shows in the trace, in clear or in base64.
        trace = b'\n'.join(self.trace())
        for secret in (b'secret', base64.b64encode(b'secret'), base64.b64encode(b'\0alice\0secret')):
            self.assertNotIn(secret, trace)
        self.assertTrue(any(c.startswith(self.BODY_COMMAND.encode()) for c in commands), commands)

    MECHANISM = b'PLAIN'

    def test_wrong_password_hands_back_the_535(self):
        run = self.run_session("", password='wrong', texts='CLASSIC')
        self.assertEqual(run.value('connect'),
                         b'-err-AUTH-' + self.MECHANISM + b'-not-accepted:-535-5.7.8-Error:-'
                         b'authentication-failed:-(reason-unavailable)')
        self.assertEqual(run.value('quit'), b'1')

    def test_one_unknown_recipient_is_refused_and_the_other_gets_the_mail(self):
        path = self.mail_file(HEADER + b'Subject: two\n\nfor bob\n')
        before = len(self.postfix.messages('bob'))
        run = self.run_session(
            "r.0 = 2; r.1 = 'bob@example.test'; r.2 = 'nobody@example.test'\n"
            f"call emit 'send', VelkoSmtpSend('alice@example.test', 'r.', {rx(path)}, 'res.')\n"
            "call emit 'res.0', res.0\ncall emit 'res.1', res.1\ncall emit 'res.2', res.2\n")
        self.assertRegex(run.value('send'), rb'^250 2\.0\.0 Ok: ')
        self.assertEqual(run.value('res.0'), b'2')
        self.assertEqual(run.value('res.1'), b'250 2.1.5 Ok')
        self.assertEqual(run.value('res.2'), b'550 5.1.1 <nobody@example.test>: Recipient address '
                                              b'rejected: User unknown in virtual mailbox table')
        self.assertEqual(below_added_headers(self.postfix.wait_for_message('bob', before + 1)),
                         HEADER + b'Subject: two\n\nfor bob\n')

    def test_several_files_in_one_call(self):
        # A stem of files: each one a mail to the same recipient, many in flight
        # at once where the server offers PIPELINING and CHUNKING; each arrives
        # with its own body and the results hold one verdict a mail.
        bodies = [b'Subject: batch %d\n\nmail number %d of the batch\n' % (n, n) for n in range(1, 41)]
        paths = [self.mail_file(HEADER + body, 'batch%d.txt' % n) for n, body in enumerate(bodies, 1)]
        before = len(self.postfix.messages('bob'))
        setup = "f.0 = %d\n" % len(paths) + ''.join("f.%d = %s\n" % (n, rx(p)) for n, p in enumerate(paths, 1))
        run = self.run_session(setup +
                               "call emit 'send', VelkoSmtpSend('alice@example.test', 'bob@example.test', 'f.', 'res.')\n"
                               "call emit 'res.0', res.0\ncall emit 'res.40', res.40\n")
        self.assertTrue(run.value('send').startswith(b'250 '), run.value('send'))
        self.assertEqual(run.value('res.0'), b'40')
        self.assertTrue(run.value('res.40').startswith(b'250 '), run.value('res.40'))
        self.postfix.wait_for_message('bob', before + len(bodies))
        arrived = [below_added_headers(m) for m in self.postfix.messages('bob')[before:]]
        self.assertEqual(sorted(arrived), sorted(HEADER + b for b in bodies))
        if self.BODY_COMMAND == 'BDAT':
            # the envelopes and chunks of many mails went before their replies came
            lines = self.trace()
            first_mail = next(i for i, line in enumerate(lines) if line.startswith(b'C: MAIL FROM'))
            first_reply = next(i for i, line in enumerate(lines) if i > first_mail and line.startswith(b'S: '))
            self.assertGreater(sum(1 for line in lines[first_mail:first_reply] if line.startswith(b'C: MAIL FROM')), 1)

    def test_a_file_that_cannot_go_refuses_the_whole_call(self):
        good = self.mail_file(HEADER + b'Subject: fine\n\nfine\n', 'good.txt')
        long_line = self.mail_file(HEADER + b'Subject: long\n\n' + b'x' * 999 + b'\n', 'long.txt')
        before = len(self.postfix.messages('bob'))
        run = self.run_session(f"f.0 = 2; f.1 = {rx(good)}; f.2 = {rx(long_line)}\n"
                               "call emit 'send', VelkoSmtpSend('alice@example.test', 'bob@example.test', 'f.')\n")
        self.assertTrue(run.value('send').startswith(b'-err line'), run.value('send'))
        self.assertNotIn(b'MAIL FROM', b'\n'.join(self.sent_commands()))
        self.assertEqual(len(self.postfix.messages('bob')), before)

    def test_every_recipient_refused_sends_no_mail_and_resets(self):
        path = self.mail_file(HEADER + b'Subject: none\n\nfor nobody\n')
        before = len(self.postfix.messages('bob')) + len(self.postfix.messages('alice'))
        run = self.run_session(
            "r.0 = 2; r.1 = 'nobody@example.test'; r.2 = 'x@elsewhere.test'\n"
            f"call emit 'send', VelkoSmtpSend('alice@example.test', 'r.', {rx(path)}, 'res.')\n"
            "call emit 'res.0', res.0\ncall emit 'res.2', res.2\n")
        self.assertEqual(run.value('send'),
                         b'-err no recipient accepted: 554 5.7.1 <x@elsewhere.test>: '
                         b'Relay access denied')
        self.assertEqual(run.value('res.0'), b'2')
        self.assertEqual(run.value('res.2'), b'554 5.7.1 <x@elsewhere.test>: Relay access denied')
        commands = self.sent_commands()
        self.assertIn(b'RSET', commands)
        # DATA's body never goes; with PIPELINING and CHUNKING a small mail's
        # BDAT travels with the envelope (one round trip a mail), and the
        # server, having accepted no recipient, refuses it: nothing is queued
        # or delivered either way.
        if self.BODY_COMMAND == 'DATA':
            self.assertFalse(any(c.startswith(b'[mail file') for c in commands), commands)
        self.assertEqual(self.postfix.queue(), [])
        self.assertEqual(len(self.postfix.messages('bob')) + len(self.postfix.messages('alice')),
                         before)

    def test_edge_cases_arrive_byte_for_byte_pipelined_and_not(self):
        path = self.mail_file(HEADER + EDGE_BODY)
        for count, pipelining in enumerate(('ON', 'OFF'), 1):
            with self.subTest(pipelining=pipelining):
                before = len(self.postfix.messages('alice'))
                run = self.run_session(
                    f"call emit 'send', VelkoSmtpSend('bob@example.test', 'alice@example.test', "
                    f"{rx(path)})\n", user='bob',
                    options=f"call VelkoOption 'PIPELINING', '{pipelining}'\n")
                self.assertRegex(run.value('send'), rb'^250 2\.0\.0 Ok: ')
                delivered = self.postfix.wait_for_message('alice', before + 1)
                # Below Postfix's own fields the message is the file, line ends as LF.
                self.assertEqual(below_added_headers(delivered), normalised(HEADER + EDGE_BODY))
                mail = [c for c in self.sent_commands() if c.startswith(b'MAIL FROM')][-1]
                self.assertIn(b' BODY=8BITMIME', mail)
                self.assertRegex(mail, rb' SIZE=\d+')

    def test_a_line_of_999_octets_is_refused_before_anything_is_sent(self):
        path = self.mail_file(HEADER + b'Subject: long\n\n' + b'x' * 999 + b'\n')
        run = self.run_session(f"call emit 'send', VelkoSmtpSend('alice@example.test', "
                               f"'bob@example.test', {rx(path)})\n")
        self.assertEqual(run.value('send'),
                         b'-err line 7 of the mail file is 999 octets long; SMTP allows 998')
        self.assertEqual(self.sent_commands()[-1], b'QUIT')
        self.assertFalse(any(c.startswith(b'MAIL') for c in self.sent_commands()))


class SmtpSubmissionWithData(SmtpSubmission):
    """The same with a Postfix that does not offer CHUNKING: the mail goes after DATA,
    dot-stuffed."""

    BODY_COMMAND = 'DATA'
    postfix_options = {'settings': {'smtpd_discard_ehlo_keywords': 'chunking'}}


class SmtpSubmissionLoginOnly(SmtpSubmission):
    """A Postfix that offers only AUTH LOGIN: the user name and password answer its
    challenges."""

    MECHANISM = b'LOGIN'
    postfix_options = {'settings': {'smtpd_sasl_mechanism_filter': 'login'}}


class SmtpsImplicitTls(PostfixTestMixin, unittest.TestCase):
    """The SMTPS port: TLS from the first byte, no STARTTLS."""

    def test_send_over_tls_from_the_first_byte(self):
        with tempfile.TemporaryDirectory(prefix='velkox-smtp-') as folder:
            path = os.path.join(folder, 'mail.txt')
            with open(path, 'wb') as f:
                f.write(HEADER + b'Subject: smtps\n\nover TLS\n')
            trace = os.path.join(folder, 'trace')
            run = run_rexx(
                "call VelkoOption 'SECURITY', 'TLS'\n"
                f"call VelkoOption 'CAFILE', {rx(self.postfix.ca_file)}\n"
                f"call VelkoOption 'TRACE', {rx(trace)}\n"
                f"call emit 'connect', VelkoSmtpConnect('127.0.0.1', {self.postfix.smtps_port}, "
                "'alice', 'secret')\n"
                f"call emit 'send', VelkoSmtpSend('alice@example.test', 'bob@example.test', "
                f"{rx(path)})\n"
                "call emit 'quit', VelkoSmtpDisconnect()\n")
            self.assertEqual(run.returncode, 0, run.describe())
            self.assertEqual(run.value('connect'), b'235 2.7.0 Authentication successful')
            self.assertRegex(run.value('send'), rb'^250 2\.0\.0 Ok: ')
            self.assertEqual(run.value('quit'), b'1')
            with open(trace, 'rb') as f:
                lines = f.read().splitlines()
            self.assertIn(b'TLS started', lines[1])
            self.assertNotIn(b'C: STARTTLS', b'\n'.join(lines))
        self.assertEqual(below_added_headers(self.postfix.wait_for_message('bob')),
                         HEADER + b'Subject: smtps\n\nover TLS\n')

    def test_the_sendmail_example_submits_with_starttls(self):
        with tempfile.TemporaryDirectory(prefix='velkox-smtp-') as folder:
            path = os.path.join(folder, 'mail.txt')
            with open(path, 'wb') as f:
                f.write(HEADER + b'Subject: example\n\nfrom sendmail.rexx\n')
            before = len(self.postfix.messages('bob'))
            env = dict(os.environ, REGINA_ADDON_DIR=os.environ['VELKOX_BUILD_DIR'],
                       SMTP_PASSWORD='secret')
            run = subprocess.run(
                [*regina_command(), EXAMPLE, '127.0.0.1', str(self.postfix.submission_port),
                 'alice@example.test', 'bob@example.test,nobody@example.test', path,
                 'security=starttls', 'cafile=' + self.postfix.ca_file, 'user=alice',
                 'password=-', 'replytimeout=10'],
                capture_output=True, env=env, timeout=60)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn(b'sendmail: refused nobody@example.test: 550 5.1.1', run.stdout)
            self.assertIn(b'sendmail: the server says: 250 2.0.0 Ok: ', run.stdout)
        self.assertEqual(below_added_headers(self.postfix.wait_for_message('bob', before + 1)),
                         HEADER + b'Subject: example\n\nfrom sendmail.rexx\n')


if __name__ == '__main__':
    unittest.main()
