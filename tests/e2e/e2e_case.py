"""Shared pieces of the end-to-end tests: a TestCase base that starts scripted peers
and runs REXX scripts, and REXX expression builders for the velkox calls."""

import unittest

from peer import Peer
from rexx import run_rexx, rx

HOST = '127.0.0.1'
USER = 'alice'
PASSWORD = 'secret'

# The text every connection function hands back before any VelkoConnect.
NOT_CONNECTED = b'-err-VelkoConnect-has-not-been-called-yet\0'

# Gathers VelkoRecvData results until `want` bytes came or `tries` calls were made;
# emits every single result as <tag>.<n> and the number of calls as <tag>.calls.
RECV_ALL = """
recv_all: procedure
  parse arg tag, want, tries
  all = ''
  calls = 0
  do while length(all) < want & calls < tries
    piece = VelkoRecvData()
    calls = calls + 1
    call emit tag'.'calls, piece
    all = all || piece
  end
  call emit tag'.calls', calls
  return all
"""


def connect_expr(port, host=HOST, user=USER, password=PASSWORD):
    """VelkoConnect(...) with every argument as an exact hex literal."""
    return f'VelkoConnect({rx(host)}, {rx(str(port))}, {rx(user)}, {rx(password)})'


def login_wire(user=USER, password=PASSWORD):
    """What the client sends for a login: CAPA first (PIPELINING AUTO), then USER and PASS."""
    return b'CAPA\r\nUSER ' + user.encode() + b'\r\nPASS ' + password.encode() + b'\r\n'


class E2ECase(unittest.TestCase):
    def peer(self, *scripts, **options):
        p = Peer(*scripts, **options)
        self.addCleanup(p.stop)
        return p

    def rexx(self, body, **options):
        run = run_rexx(body, **options)
        self.assertEqual(run.returncode, 0, run.describe())
        return run

    def finished(self, peer):
        """Waits for the peer's scripts; fails on any step error."""
        self.assertTrue(peer.wait(15), 'the peer did not finish its script')
        self.assertEqual(peer.errors, [])
        return peer.connections
