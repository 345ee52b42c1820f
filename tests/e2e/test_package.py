"""The package as REXX sees it: registration, argument-count rules (REXX error 40),
fixed results, the version, what every function hands back before any connect, and
the exports."""

import os
import re
import subprocess
import tempfile
import unittest

from e2e_case import E2ECase, NOT_CONNECTED
from rexx import SYNTAX_40, build_dir, quote, rx, try_call

REGISTERED = ['VELKOLOCK', 'VELKOUNLOCK', 'VELKODELAY', 'VELKOCONNECT', 'VELKOCLOSESOCKET',
              'VELKODISCONNECT', 'VELKOMAILFILE', 'VELKOGETFILE', 'VELKOAPPENDFILE',
              'VELKOSENDCOMMAND', 'VELKOSENDCOMMANDNOWAIT', 'VELKORECVDATA', 'VELKOOPTION',
              'VELKOSENDCOMMANDLINES', 'VELKORETRIEVE', 'VELKOHEADERS', 'VELKOLASTERROR', 'VELKOVERSION',
              'VELKODEREGISTER']
# SMTP submission, on a connection of its own.
REGISTERED += ['VELKOSMTPCONNECT', 'VELKOSMTPSEND', 'VELKOSMTPDISCONNECT']
# OAuth 2.0 sign-in and token renewal.
REGISTERED += ['VELKOOAUTHSTART', 'VELKOOAUTHFINISH', 'VELKOOAUTHTOKEN']
EXPORTED = REGISTERED + ['VELKOREGISTER']


def project_version():
    """The CMake project version the library was built from, as bytes."""
    v = os.environ.get('VELKOX_VERSION')
    if not v:
        raise RuntimeError('VELKOX_VERSION is not set (the CMake project version)')
    return v.encode()


class Registration(E2ECase):
    def test_register_and_deregister_change_what_rxfuncquery_reports(self):
        names = ' '.join(REGISTERED)
        run = self.rexx(f"""
            names = {quote(names)}
            call query 'before'
            call emit 'add', RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER')
            call emit 'register', VelkoRegister()
            call query 'registered'
            call emit 'deregister', VelkoDeregister()
            call query 'deregistered'
            call emit 'register_still', RxFuncQuery('VELKOREGISTER')
            call emit 'register_again', VelkoRegister()
            call query 'again'
            exit 0
            query:
              q = ''
              do i = 1 to words(names)
                q = q || RxFuncQuery(word(names, i))
              end
              call emit arg(1), q
              return
        """, register=False)
        n = len(REGISTERED)
        self.assertEqual(run.value('before'), b'1' * n)
        self.assertEqual(run.value('add'), b'0')
        self.assertEqual(run.value('register'), b'1')
        self.assertEqual(run.value('registered'), b'0' * n)
        self.assertEqual(run.value('deregister'), b'1')
        self.assertEqual(run.value('deregistered'), b'1' * n)
        # VelkoRegister was made known by the script itself and stays.
        self.assertEqual(run.value('register_still'), b'0')
        self.assertEqual(run.value('register_again'), b'1')
        self.assertEqual(run.value('again'), b'0' * n)

    def test_exports_exactly_the_registered_functions_and_velkoregister(self):
        out = subprocess.run(['nm', '-D', '--defined-only', os.path.join(build_dir(), 'libvelkox.so')],
                             check=True, capture_output=True, text=True).stdout
        symbols = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        self.assertEqual(symbols, sorted(EXPORTED))

    def test_no_large_static_data(self):
        # Buffers and scratch space are made on first use: a loaded library
        # that is never called carries no more than a few KB of data.
        out = subprocess.run(['size', '-A', os.path.join(build_dir(), 'libvelkox.so')],
                             check=True, capture_output=True, text=True).stdout
        sections = {f[0]: int(f[1]) for f in (line.split() for line in out.splitlines()) if len(f) >= 2
                    and f[0].startswith('.') and f[1].isdigit()}
        for name in ('.data', '.data.rel.ro', '.bss'):
            self.assertLess(sections.get(name, 0), 64 * 1024, name)


class ArgumentCounts(E2ECase):
    """Fixed-count functions give REXX error 40 for any other count and for an omitted
    argument; the others take any arguments."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='velkox-args-')
        self.addCleanup(subprocess.run, ['rm', '-rf', self.dir])

    def test_argument_count_table(self):
        d = rx(self.dir + '/')
        box = rx(self.dir + '/box')
        token = self.dir + '/token'
        t = rx(token)
        cases = [
            # (expression, expected result)
            ('VelkoLock()', SYNTAX_40),
            (f'VelkoLock({d})', SYNTAX_40),
            (f"VelkoLock({d}, 'a', 'b')", SYNTAX_40),
            ("VelkoLock(, 'a')", SYNTAX_40),
            (f'VelkoLock({d}, )', SYNTAX_40),
            ('VelkoUnlock()', SYNTAX_40),
            (f'VelkoUnlock({d})', SYNTAX_40),
            (f"VelkoUnlock({d}, 'a', 'b')", SYNTAX_40),
            ("VelkoUnlock(, 'a')", SYNTAX_40),
            ("VelkoConnect()", SYNTAX_40),
            ("VelkoConnect('127.0.0.1', '110', 'u')", SYNTAX_40),
            ("VelkoConnect('127.0.0.1', '110', 'u', 'p', 'x')", SYNTAX_40),
            ("VelkoConnect(, '110', 'u', 'p')", SYNTAX_40),
            ("VelkoConnect('127.0.0.1', , 'u', 'p')", SYNTAX_40),
            ("VelkoConnect('127.0.0.1', '110', , 'p')", SYNTAX_40),
            ("VelkoConnect('127.0.0.1', '110', 'u', )", SYNTAX_40),
            ('VelkoMailFile()', SYNTAX_40),
            ("VelkoMailFile('a', 'b')", SYNTAX_40),
            ('VelkoMailFile(, )', SYNTAX_40),
            ('VelkoGetFile()', SYNTAX_40),
            (f"VelkoGetFile({box}, 'b')", SYNTAX_40),
            (f"VelkoGetFile(, {box})", SYNTAX_40),
            ('VelkoAppendFile()', SYNTAX_40),
            (f"VelkoAppendFile({box}, 'b')", SYNTAX_40),
            (f"VelkoAppendFile(, {box})", SYNTAX_40),
            ('VelkoSendCommand()', SYNTAX_40),
            ("VelkoSendCommand('NOOP', 'x')", SYNTAX_40),
            ("VelkoSendCommand(, 'x')", SYNTAX_40),
            ('VelkoSendCommandNoWait()', SYNTAX_40),
            ("VelkoSendCommandNoWait('NOOP', 'x')", SYNTAX_40),
            ("VelkoSendCommandNoWait(, 'x')", SYNTAX_40),
            ('VelkoOption()', SYNTAX_40),
            ("VelkoOption(, 'TLS')", SYNTAX_40),
            ("VelkoOption('SECURITY', 'TLS', 'x')", SYNTAX_40),
            ('VelkoOAuthStart()', SYNTAX_40),
            (f"VelkoOAuthStart({t}, 'google')", SYNTAX_40),
            (f"VelkoOAuthStart({t}, 'google', 'c', 's', 'scope', 'x')", SYNTAX_40),
            ("VelkoOAuthStart(, 'google', 'c')", SYNTAX_40),
            ("VelkoOAuthStart('', 'google', 'c')", SYNTAX_40),
            (f"VelkoOAuthStart({t}, , 'c')", SYNTAX_40),
            (f"VelkoOAuthStart({t}, 'google', '')", SYNTAX_40),
            ('VelkoOAuthFinish()', SYNTAX_40),
            (f"VelkoOAuthFinish({t}, 0)", SYNTAX_40),
            (f"VelkoOAuthFinish({t}, 86401)", SYNTAX_40),
            (f"VelkoOAuthFinish({t}, 'x')", SYNTAX_40),
            (f"VelkoOAuthFinish({t}, 1, 2)", SYNTAX_40),
            ("VelkoOAuthFinish(, 5)", SYNTAX_40),
            ('VelkoOAuthToken()', SYNTAX_40),
            ("VelkoOAuthToken('')", SYNTAX_40),
            (f"VelkoOAuthToken({t}, 'x')", SYNTAX_40),
            # The right count goes on to the operation.
            (f"VelkoLock({d}, 'a')", b'1'),
            (f"VelkoUnlock({d}, 'a')", b'1'),
            ("VelkoMailFile('/nonexistent/mail')", NOT_CONNECTED),
            (f'VelkoGetFile({box})', b'0'),
            (f'VelkoAppendFile({box})', b'0'),
            ("VelkoSendCommand('')", NOT_CONNECTED),
            ("VelkoSendCommandNoWait('NOOP')", NOT_CONNECTED),
            (f"VelkoOAuthStart({t}, 'yahoo', 'c')", b'-err-unknown-OAuth-provider-yahoo\0'),
            (f"VelkoOAuthStart({t}, 'p.', 'c')", b'-err-provider-stem-P.-has-no-P.TOKEN\0'),
            (f"VelkoOAuthFinish({t})",
             ('-err-no-sign-in-begun-in-%s:-call-VelkoOAuthStart-first' % token).encode() + b'\0'),
            (f"VelkoOAuthToken({t})",
             ('-err-%s-holds-no-sign-in:-sign-in-with-VelkoOAuthStart-and-VelkoOAuthFinish' % token).encode()
             + b'\0'),
            # Counts not examined: any arguments, omitted ones too.
            ('VelkoDelay()', b'1'),
            ("VelkoDelay('a', , 'c')", b'1'),
            ("VelkoCloseSocket('a', 'b')", NOT_CONNECTED),
            ("VelkoCloseSocket(, 'b')", NOT_CONNECTED),
            ("VelkoDisconnect('a')", NOT_CONNECTED),
            ("VelkoRecvData('a', 'b', 'c')", NOT_CONNECTED),
            ("VelkoRegister('a', , 'c')", b'1'),
            ('VelkoVersion()', project_version()),
            ("VelkoVersion('a', , 'c')", project_version()),
            # Last, since it removes the functions; the name is still known to REXX here.
            ("VelkoDeregister('a', 'b')", b'1'),
        ]
        body = '\n'.join(f"call emit 'c{i}', {try_call(expr)}" for i, (expr, _) in enumerate(cases))
        run = self.rexx(body)
        for i, (expr, expected) in enumerate(cases):
            with self.subTest(expr):
                self.assertEqual(run.value(f'c{i}'), expected)
        self.assertFalse(os.path.exists(self.dir + '/box'), 'a retrieval without connection made the file')

    def test_incorrect_connect_leaves_the_state_untouched(self):
        # Error 40 happens before anything: no buffer, so still "not called yet".
        run = self.rexx(f"""
            call emit 'short', {try_call("VelkoConnect('no..such..host', '110', 'u')")}
            call emit 'omitted', {try_call("VelkoConnect('no..such..host', '110', 'u', )")}
            call emit 'after', VelkoSendCommand('NOOP')
            call emit 'unreachable', VelkoConnect('no..such..host', '110', 'u', 'p')
            call emit 'connected', VelkoSendCommand('NOOP')
        """)
        self.assertEqual(run.value('short'), SYNTAX_40)
        self.assertEqual(run.value('omitted'), SYNTAX_40)
        self.assertEqual(run.value('after'), NOT_CONNECTED)
        self.assertEqual(run.value('unreachable'), b'-err-no..such..host-is-not-reachable\0')
        # After a failed connect the buffer exists: the send on no socket fails.
        self.assertEqual(run.value('connected'), b'-err-Send-failed\0')


class Options(E2ECase):
    def test_names_values_and_what_is_handed_back(self):
        cases = [
            # (expression, expected result), in order: each sees the ones before
            ("VelkoOption('SECURITY')", b'NONE'),
            ("VelkoOption('security', 'starttls')", b'NONE'),
            ("VelkoOption('Security')", b'STARTTLS'),
            ("VelkoOption('SECURITY', 'Tls')", b'STARTTLS'),
            ("VelkoOption('SECURITY', 'none')", b'TLS'),
            ("VelkoOption('CAFILE')", b''),
            ("VelkoOption('cafile', '/Some/CA File.pem')", b''),
            ("VelkoOption('CAFILE', '')", b'/Some/CA File.pem'),
            ("VelkoOption('CAFILE')", b''),
            # refused, changing nothing
            ("VelkoOption('NOSUCH')", SYNTAX_40),
            ("VelkoOption('NOSUCH', 'x')", SYNTAX_40),
            ("VelkoOption('')", SYNTAX_40),
            ("VelkoOption('SECURITY', '')", SYNTAX_40),
            ("VelkoOption('SECURITY', 'SSL')", SYNTAX_40),
            ("VelkoOption('SECURITY', 'TLS ')", SYNTAX_40),
            ("VelkoOption('SECURITY')", b'NONE'),
        ]
        body = '\n'.join(f"call emit 'c{i}', {try_call(expr)}" for i, (expr, _) in enumerate(cases))
        run = self.rexx(body)
        for i, (expr, expected) in enumerate(cases):
            with self.subTest(expr):
                self.assertEqual(run.value(f'c{i}'), expected)


class Version(E2ECase):
    def test_version_is_the_project_version_and_stays_after_a_connect(self):
        self.assertRegex(project_version().decode(), r'^[0-9]+\.[0-9]+\.[0-9]+$')
        run = self.rexx("""
            call emit 'before', VelkoVersion()
            call emit 'unreachable', VelkoConnect('no..such..host', '110', 'u', 'p')
            call emit 'after', VelkoVersion()
        """)
        self.assertEqual(run.value('before'), project_version())
        self.assertEqual(run.value('after'), project_version())
        self.assertEqual(run.value('unreachable'), b'-err-no..such..host-is-not-reachable\0')

    def test_the_install_guide_names_this_version(self):
        # What the guide says the package is called and what its library says it is.
        guide = os.path.join(os.path.dirname(__file__), '..', '..', 'docs', 'install.md')
        with open(guide) as f:
            text = f.read()
        named = re.findall(r'velkox_([0-9.]+)_amd64', text)
        named += re.findall(r'#\s+velkox ([0-9.]+)', text)
        named += re.findall(r'said\s+`(?:velkox )?([0-9.]+)`', text)
        self.assertGreaterEqual(len(named), 5, named)
        self.assertEqual(set(named), {project_version().decode()})


class BeforeAnyConnect(E2ECase):
    def test_every_connection_function_reports_no_connection(self):
        tmp = tempfile.mkdtemp(prefix='velkox-none-')
        self.addCleanup(subprocess.run, ['rm', '-rf', tmp])
        box = rx(tmp + '/box')
        calls = {
            'mailfile': ("VelkoMailFile('/etc/hostname')", NOT_CONNECTED),
            'command': ("VelkoSendCommand('STAT')", NOT_CONNECTED),
            'nowait': ("VelkoSendCommandNoWait('STAT')", NOT_CONNECTED),
            'close': ('VelkoCloseSocket()', NOT_CONNECTED),
            'disconnect': ('VelkoDisconnect()', NOT_CONNECTED),
            'recv': ('VelkoRecvData()', NOT_CONNECTED),
            'get': (f'VelkoGetFile({box})', b'0'),
            'append': (f'VelkoAppendFile({box})', b'0'),
        }
        # Twice each: the first hand-back must not change what the second sees.
        body = '\n'.join(f"call emit '{tag}{n}', {expr}" for n in (1, 2)
                         for tag, (expr, _) in calls.items())
        run = self.rexx(body)
        for tag, (_, expected) in calls.items():
            for n in (1, 2):
                with self.subTest(tag=tag, call=n):
                    self.assertEqual(run.value(f'{tag}{n}'), expected)
        self.assertEqual(len(NOT_CONNECTED), 42)
        self.assertEqual(os.listdir(tmp), [])


if __name__ == '__main__':
    unittest.main()
