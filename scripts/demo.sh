#!/usr/bin/env bash
# The velkox demo: fetch mail from a real POP3 server with a REXX script.
#
#   bash scripts/demo.sh          (Debian 12, as root, from anywhere in the clone)
#
# It installs what is missing and builds (scripts/setup.sh), writes a few
# sample messages, makes a test CA and a server certificate for 127.0.0.1,
# starts a throwaway Dovecot POP3 server on 127.0.0.1 that serves them over
# TLS (POP3S, and STLS on its plain port), fetches them over TLS with
# examples/fetchmail.rexx into a mailbox file, verifying the server with the
# test CA, shows that file, checks it byte for byte, fetches again with STLS,
# and stops Dovecot. It exits 0 only when every step worked. KEEP=1 leaves
# the work folder behind.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [ -t 1 ]; then bold=$'\033[1m' red=$'\033[1;31m' green=$'\033[1;32m' plain=$'\033[0m'
else bold= red= green= plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
fail() { printf '\n%sdemo FAILED: %s%s\n' "$red" "$*" "$plain" >&2; exit 1; }

work=
server_pid=
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [ -n "$work" ]; then
        if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
    fi
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || fail "run as root (setup installs Debian packages and Dovecot needs root)"

step "1. Installing missing Debian packages and building velkox (scripts/setup.sh)"
bash scripts/setup.sh
[ -f build/libvelkox.so ] || fail "build/libvelkox.so was not built"
echo "built: $top/build/libvelkox.so"

work=$(mktemp -d /tmp/velkox-demo.XXXXXX)
chmod 755 "$work"
sample=$work/sample
mailbox=$work/inbox

step "2. Writing sample mail into $sample"
python3 - "$sample" <<'PY' || fail "cannot write the sample mail"
import os, sys
folder = sys.argv[1]
os.makedirs(folder)

def message(key, subject, body_lines):
    head = ['From: Bob Sender <bob@example.org>', 'To: Alice <alice@example.org>',
            'Subject: ' + subject, 'Date: Mon, 01 Jan 2024 10:00:00 +0000',
            'Message-ID: <%s@example.org>' % key]
    return ('\r\n'.join(head + [''] + body_lines) + '\r\n').encode()

msgs = [
    ('Hello', message('hello', 'Hello from velkox', ['Hi Alice,', '', 'this is a plain message.', '', 'Bob'])),
    ('Dots', message('dots', 'Dots and empty lines', [
        'The next lines begin with dots; the server doubles them on the way',
        'and velkox takes the extra dot away again:',
        '.one dot at the start',
        '..two dots at the start',
        '.',
        '',
        'The line above the empty line held a single dot.',
        '...',
        'end of the dots'])),
    ('Empty', message('empty', 'No body', [])),
    ('Large', message('large', 'A large message', ['Line %07d of the large message: %s' % (i, 'x' * 60)
                                          for i in range(1, 40001)]
                                         + ['A line of 200,000 characters follows:', 'y' * 200000,
                                            'end of the large message'])),
]
for n, (name, data) in enumerate(msgs, 1):
    with open(os.path.join(folder, '%02d-%s.eml' % (n, name.lower())), 'wb') as f:
        f.write(data)
    print('  %-14s %9d bytes' % ('%02d-%s.eml' % (n, name.lower()), len(data)))
PY

step "3. Making a test CA and a certificate for the server (tests/support/certs.py)"
# Sets CA_FILE (what the client trusts), GOOD_CERT and GOOD_KEY (the server's), ...
assignments=$(python3 tests/support/certs.py "$work/certs") || fail "cannot make the test certificates"
eval "$assignments"
[ -s "$CA_FILE" ] && [ -s "$GOOD_CERT" ] && [ -s "$GOOD_KEY" ] || fail "the test certificates are missing"
echo "CA the client trusts:    $CA_FILE"
echo "server certificate:      $GOOD_CERT (made out to 127.0.0.1, ::1 and localhost)"

step "4. Starting a throwaway Dovecot on 127.0.0.1 with TLS (tests/support/dovecot.py serve)"
python3 tests/support/dovecot.py serve --maildir-from "$sample" --user alice --password secret \
    --tls-cert "$GOOD_CERT" --tls-key "$GOOD_KEY" --tls-port-file "$work/tls_port" \
    --port-file "$work/port" --seconds 600 >"$work/dovecot.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 300); do
    [ -s "$work/port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/dovecot.out" >&2; fail "Dovecot did not start"; }
    sleep 0.1
done
[ -s "$work/port" ] && [ -s "$work/tls_port" ] || fail "Dovecot did not report its ports within 30 s"
port=$(cat "$work/port")
tls_port=$(cat "$work/tls_port")
echo "Dovecot serves user alice (password secret) on 127.0.0.1 (server pid $server_pid):"
echo "  port $tls_port: POP3 over TLS from the first byte (POP3S)"
echo "  port $port: plain POP3, with STLS to switch to TLS"

fetch() {   # port, then fetchmail's options after the mailbox
    local at=$1; shift
    echo "\$ REGINA_ADDON_DIR=build regina examples/fetchmail.rexx 127.0.0.1 $at alice secret $mailbox $*"
    REGINA_ADDON_DIR="$top/build" /usr/bin/regina "$top/examples/fetchmail.rexx" \
        127.0.0.1 "$at" alice secret "$mailbox" "$@"
}

step "5. Fetching the mail over TLS with examples/fetchmail.rexx (and deleting it on the server)"
echo "The server's certificate is verified against the test CA (cafile=...) and the address 127.0.0.1."
fetch "$tls_port" delete security=tls "cafile=$CA_FILE" || fail "fetchmail.rexx exited with $?"
[ ! -e "$mailbox.lck" ] || fail "fetchmail.rexx left its lock file $mailbox.lck behind"

step "6. The mailbox it wrote: $mailbox"
python3 - "$mailbox" <<'PY' || fail "cannot show the mailbox"
import sys
data = open(sys.argv[1], 'rb').read()
sep = b'\r\n' + b'\x01' * 20 + b'\r\n'
print('%d bytes; each message follows a separator line: CR LF, twenty 0x01, CR LF' % len(data))
print('(shown below as \\r\\n<01 x20>\\r\\n; CR LF line ends shown as \\r\\n)')

def visible(line):
    out = ''
    for b in line:
        out += chr(b) if 32 <= b < 127 else '<%02x>' % b
    return out

for n, msg in enumerate(data.split(sep)[1:], 1):
    lines = msg.split(b'\r\n')
    if lines[-1] == b'':
        lines.pop()
    print('\n\\r\\n<01 x20>\\r\\n   message %d: %d bytes, %d lines' % (n, len(msg), msg.count(b'\r\n')))
    shown = lines[:16] if n != 4 else lines[:8]
    for line in shown:
        print('  | ' + visible(line[:100]) + ('...' if len(line) > 100 else '') + '\\r\\n')
    if len(lines) > len(shown):
        print('  | ... %d more lines' % (len(lines) - len(shown)))
PY

step "7. Checking the mailbox byte for byte against the sample mail"
python3 - "$sample" "$mailbox" <<'PY' || fail "the mailbox does not match the sample mail"
import os, sys
sys.path.insert(0, 'tests/support')
from dovecot import pop3_view
folder, mailbox = sys.argv[1], sys.argv[2]
sep = b'\r\n' + b'\x01' * 20 + b'\r\n'
expected = b''.join(sep + pop3_view(open(os.path.join(folder, f), 'rb').read())
                    for f in sorted(os.listdir(folder)))
got = open(mailbox, 'rb').read()
if got != expected:
    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    sys.exit('mailbox differs from the sample mail at byte %d (%d bytes, expected %d)'
             % (at, len(got), len(expected)))
print('the mailbox holds exactly the %d sample messages (%d bytes)' % (len(os.listdir(folder)), len(got)))
PY

step "8. Fetching again, with STLS on the plain port: the messages were deleted, so there is nothing new"
size_before=$(stat -c %s "$mailbox")
fetch "$port" delete security=starttls "cafile=$CA_FILE" || fail "the second fetch exited with $?"
[ "$(stat -c %s "$mailbox")" = "$size_before" ] || fail "the second fetch changed the mailbox"

step "9. Stopping Dovecot (pid $server_pid)"
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=
echo "stopped"

printf '\n%sdemo passed%s: velkox fetched 4 messages from Dovecot over TLS into a mailbox file.\n' "$green" "$plain"
