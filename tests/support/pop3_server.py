"""A POP3 server for end-to-end tests that answers what it reads, for clients whose
order of commands is not fixed in advance (pipelining): a scripted peer (peer.py)
plays a fixed list of steps, this one serves a mailbox and records when each
command arrived relative to the replies it sent.

    from pop3_server import Pop3Server, stuffed

    server = Pop3Server([b'Subject: a\\r\\n\\r\\nbody\\r\\n', ...],
                        uids=[b'uid-1', ...], capa=[b'UIDL', b'PIPELINING'])
    ... the client connects to 127.0.0.1:server.port, logs in with any USER/PASS ...
    server.wait()                   # until the client closed (or the lifetime ended)
    server.commands                 # every command line read, in order, without CR LF
    server.events                   # ('command', line) and ('reply', command) in the
                                    # order they happened (a reply is logged just
                                    # before it is sent)
    server.errors                   # what went wrong on the server's side
    server.stop()

Pop3Server(messages, uids=None, capa=(b'UIDL',), hold=0, settle=0.0, fault=None,
           on_dele=None, lifetime=30)
    messages: each message as the client should store it: lines ending in CR LF; the
      server dot-stuffs them on RETR.
    uids: one UID a message (default b'uid-<n>') for UIDL.
    capa: the capability lines CAPA lists, or None to refuse CAPA with -ERR.
    hold: the reply to the first RETR waits until this many RETR commands have
      arrived: a client that sends one command at a time never gets it (after five
      seconds the server records an error and answers anyway, so the run ends).
    settle: seconds to wait before each reply, so that a command the client sends
      ahead of the reply has time to arrive before it (the lock-step check).
    fault: how the server misbehaves, a tuple:
      ('refuse', n)        RETR n is answered "-ERR no such message"
      ('silent_after', n)  after the reply to the n-th RETR nothing more is answered
      ('cut', n)           the reply to RETR n stops in the middle of the message
                           and the server closes the connection
      ('garbage', n, text) the reply to RETR n is the line text (no status line),
                           then nothing more is answered
      ('refuse_dele', n)   DELE n is answered "-ERR cannot delete"
      ('close_at_dele', n) DELE n is not answered: the server closes
    on_dele: called with the message number when DELE n arrives, from the thread
      that reads (what it returns is kept in server.dele_seen[n]).

Commands: USER, PASS (anything accepted), CAPA, UIDL, STAT, LIST [n], RETR n, DELE n,
NOOP, RSET, QUIT (+OK, then the server closes). Deleted messages are counted in
server.deleted once QUIT arrived (as a server commits deletions at QUIT).
"""

import socket
import threading
import time

HOST = '127.0.0.1'


def stuffed(message):
    """A message as a RETR reply body carries it: dot-stuffed, ended by the "." line."""
    lines = message.split(b'\r\n')
    if lines[-1] == b'':
        lines.pop()
    return b''.join((b'.' + line if line.startswith(b'.') else line) + b'\r\n'
                    for line in lines) + b'.\r\n'


class Pop3Server:
    def __init__(self, messages, uids=None, capa=(b'UIDL',), hold=0, settle=0.0,
                 fault=None, on_dele=None, lifetime=30):
        self.messages = list(messages)
        self.uids = list(uids) if uids else [b'uid-%d' % n
                                             for n in range(1, len(messages) + 1)]
        self.capa = capa
        self.hold = hold
        self.settle = settle
        self.fault = fault
        self.on_dele = on_dele
        self.commands = []
        self.events = []
        self.errors = []
        self.dele_seen = {}
        self.marked = set()
        self.deleted = set()
        self.retr_arrived = 0
        self.most_ahead = 0        # most commands ever read but not yet answered
        self._lock = threading.Condition()
        self._queue = []
        self._eof = False
        self._stop = threading.Event()
        self._conn = None
        self._deadline = time.monotonic() + lifetime
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((HOST, 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    # ----- public ---------------------------------------------------------------------
    def wait(self, timeout=15):
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def stop(self):
        self._stop.set()
        with self._lock:
            self._lock.notify_all()
        for s in (self._listener, self._conn):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def replied_before(self, command, later):
        """True when the reply to `command` went out before `later` arrived (both
        the first of their kind in events)."""
        try:
            reply = self.events.index(('reply', command))
            arrival = self.events.index(('command', later))
        except ValueError:
            return False
        return reply < arrival

    def overlaps(self):
        """Commands that arrived while the reply to an earlier command was still due:
        a client that waits for each reply has none."""
        out = []
        due = 0
        for kind, line in self.events:
            if kind == 'command':
                if due:
                    out.append(line)
                due += 1
            else:
                due -= 1
        return out

    # ----- the server thread -----------------------------------------------------------
    def _run(self):
        try:
            self._listener.settimeout(max(0.1, self._deadline - time.monotonic()))
            try:
                conn, _ = self._listener.accept()
            except OSError:
                if not self._stop.is_set():
                    self.errors.append('no connection came')
                return
            self._conn = conn
            reader = threading.Thread(target=self._read, args=(conn,), daemon=True)
            reader.start()
            try:
                conn.sendall(b'+OK ready\r\n')
                self._answer_all(conn)
            except OSError as e:
                self.errors.append('sending: %s' % e)
            finally:
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                reader.join(max(0.1, self._deadline - time.monotonic()))
                conn.close()
        finally:
            self._listener.close()

    def _read(self, conn):
        pending = b''
        while not self._stop.is_set():
            conn.settimeout(max(0.05, self._deadline - time.monotonic()))
            try:
                data = conn.recv(65536)
            except OSError:
                data = b''
            if not data:
                break
            pending += data
            while b'\n' in pending:
                line, _, pending = pending.partition(b'\n')
                self._arrived(line.rstrip(b'\r'))
        with self._lock:
            self._eof = True
            self._lock.notify_all()

    def _arrived(self, line):
        word, _, rest = line.partition(b' ')
        seen = None
        if word.upper() == b'DELE' and self.on_dele is not None:
            seen = self.on_dele(int(rest) if rest.isdigit() else rest)
        with self._lock:
            self.commands.append(line)
            self.events.append(('command', line))
            if seen is not None:
                self.dele_seen[int(rest)] = seen
            if word.upper() == b'RETR':
                self.retr_arrived += 1
            self._queue.append(line)
            self.most_ahead = max(self.most_ahead, len(self._queue))
            self._lock.notify_all()

    def _next_command(self):
        with self._lock:
            while not self._queue and not self._eof and not self._stop.is_set():
                if not self._lock.wait(max(0.0, self._deadline - time.monotonic())):
                    if time.monotonic() >= self._deadline:
                        break
            return self._queue[0] if self._queue else None

    def _sent(self, line):
        with self._lock:
            self._queue.pop(0)
            self.events.append(('reply', line))

    def _wait_for_held(self):
        end = time.monotonic() + 5
        with self._lock:
            while self.retr_arrived < self.hold and not self._eof:
                left = end - time.monotonic()
                if left <= 0:
                    self.errors.append('only %d RETR commands came ahead of the first reply,'
                                       ' not %d' % (self.retr_arrived, self.hold))
                    return
                self._lock.wait(left)

    def _answer_all(self, conn):
        retrs = 0
        silent = False
        while True:
            line = self._next_command()
            if line is None:
                return
            if silent:
                with self._lock:    # read, never answered
                    self._queue.pop(0)
                continue
            word, _, arg = line.partition(b' ')
            word = word.upper()
            if word == b'RETR':
                retrs += 1
                if retrs == 1 and self.hold:
                    self._wait_for_held()
            if self.settle:
                time.sleep(self.settle)
            reply, after = self._reply(word, arg, retrs)
            # Logged before it leaves: a command logged after it was sent after
            # the client could have seen it, never before.
            self._sent(line)
            conn.sendall(reply)
            if after == 'close':
                conn.shutdown(socket.SHUT_RDWR)
                return
            if after == 'silent':
                silent = True

    def _reply(self, word, arg, retrs):
        """The bytes answering one command, and what the server does next."""
        fault = self.fault or (None, None)
        if word in (b'USER', b'PASS', b'NOOP', b'RSET'):
            return b'+OK\r\n', None
        if word == b'QUIT':
            self.deleted = set(self.marked)
            return b'+OK bye\r\n', 'close'
        if word == b'CAPA':
            if self.capa is None:
                return b'-ERR unknown command\r\n', None
            return b'+OK\r\n' + b''.join(c + b'\r\n' for c in self.capa) + b'.\r\n', None
        if word == b'STAT':
            return b'+OK %d %d\r\n' % (len(self.messages), sum(map(len, self.messages))), None
        if word == b'UIDL':
            body = b''.join(b'%d %s\r\n' % (n, uid) for n, uid in enumerate(self.uids, 1)
                            if n not in self.marked)
            return b'+OK\r\n' + body + b'.\r\n', None
        if word == b'LIST' and not arg:
            body = b''.join(b'%d %d\r\n' % (n, len(m)) for n, m in enumerate(self.messages, 1)
                            if n not in self.marked)
            return b'+OK\r\n' + body + b'.\r\n', None
        n = int(arg) if arg.isdigit() else 0
        if not 1 <= n <= len(self.messages) or n in self.marked:
            return b'-ERR no such message\r\n', None
        message = self.messages[n - 1]
        if word == b'LIST':
            return b'+OK %d %d\r\n' % (n, len(message)), None
        if word == b'DELE':
            if fault[0] == 'refuse_dele' and n == fault[1]:
                return b'-ERR cannot delete\r\n', None
            if fault[0] == 'close_at_dele' and n == fault[1]:
                return b'', 'close'
            self.marked.add(n)
            return b'+OK marked\r\n', None
        if word != b'RETR':
            return b'-ERR unknown command\r\n', None
        body = b'+OK %d octets\r\n' % len(message) + stuffed(message)
        if fault[0] == 'refuse' and n == fault[1]:
            return b'-ERR no such message\r\n', None
        if fault[0] == 'cut' and n == fault[1]:
            return body[:len(body) // 2], 'close'
        if fault[0] == 'garbage' and n == fault[1]:
            return self.fault[2] + b'\r\n', 'silent'
        if fault[0] == 'silent_after' and retrs == fault[1]:
            return body, 'silent'
        return body, None
