#!/usr/bin/env bash
# The velkox demo: mail sent and fetched by REXX scripts through real servers.
#
#   bash scripts/demo.sh          (Debian 12, as root, from anywhere in the clone)
#
# It installs what is missing and builds (scripts/setup.sh), writes a few
# sample messages, makes a test CA and a server certificate for 127.0.0.1,
# starts a throwaway Dovecot POP3 server on 127.0.0.1 (POP3S, and STLS on its
# plain port) and a throwaway Postfix that delivers into the Maildirs Dovecot
# serves, sends the sample mail with examples/sendmail.rexx through Postfix's
# submission port (STARTTLS, AUTH), fetches it over TLS with
# examples/fetchmail.rexx into a mailbox file, verifying the servers with
# their CAs, shows that file, checks that every byte sent arrived, fetches
# again with STLS, and stops both servers. It exits 0 only when every step
# worked. KEEP=1 leaves the work folder behind.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [ -t 1 ]; then bold=$'\033[1m' red=$'\033[1;31m' green=$'\033[1;32m' plain=$'\033[0m'
else bold= red= green= plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
fail() { printf '\n%sdemo FAILED: %s%s\n' "$red" "$*" "$plain" >&2; exit 1; }

work=
server_pid=
postfix_pid=
stop_server() {   # pid
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
        kill -TERM "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop_server "$postfix_pid"
    stop_server "$server_pid"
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
                                         + ['A line of 998 characters, the most SMTP carries, follows:',
                                            'y' * 998, 'end of the large message'])),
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
python3 tests/support/dovecot.py serve --user alice --password secret \
    --tls-cert "$GOOD_CERT" --tls-key "$GOOD_KEY" --tls-port-file "$work/tls_port" \
    --mail-dir-file "$work/mail_dir" --port-file "$work/port" --seconds 600 >"$work/dovecot.out" 2>&1 &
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
mail_dir=$(cat "$work/mail_dir")

step "5. Starting a throwaway Postfix on 127.0.0.1 that delivers into those Maildirs (tests/support/postfix.py serve)"
python3 tests/support/postfix.py serve --mail-dir "$mail_dir" --seconds 600 >"$work/postfix.out" 2>"$work/postfix.err" &
postfix_pid=$!
for _ in $(seq 1 300); do
    grep -q '^SUBMISSION=' "$work/postfix.out" 2>/dev/null && break
    kill -0 "$postfix_pid" 2>/dev/null || { cat "$work/postfix.err" >&2; fail "Postfix did not start"; }
    sleep 0.1
done
grep -q '^SUBMISSION=' "$work/postfix.out" || fail "Postfix did not report its ports within 30 s"
eval "$(sed -n 's/^SUBMISSION=\([0-9]*\) SMTPS=\([0-9]*\) CA_FILE=\([^ ]*\) .*/SUBMISSION=\1 SMTPS=\2 POSTFIX_CA=\3/p' "$work/postfix.out")"
echo "Postfix takes mail for alice@example.test (login alice, password secret) (server pid $postfix_pid):"
echo "  port $SUBMISSION: submission, STARTTLS required, then AUTH"
echo "  port $SMTPS: submission over TLS from the first byte"

step "6. Sending the sample mail with examples/sendmail.rexx (STARTTLS, AUTH PLAIN)"
for file in "$sample"/*.eml; do
    echo "\$ regina examples/sendmail.rexx 127.0.0.1 $SUBMISSION bob@example.test alice@example.test $(basename "$file") security=starttls cafile=... user=alice password=secret"
    REGINA_ADDON_DIR="$top/build" /usr/bin/regina "$top/examples/sendmail.rexx" 127.0.0.1 "$SUBMISSION" \
        bob@example.test alice@example.test "$file" security=starttls "cafile=$POSTFIX_CA" \
        user=alice password=secret || fail "sendmail.rexx exited with $? for $file"
done
count=$(ls "$sample" | wc -l)
for _ in $(seq 1 100); do
    [ "$(ls "$mail_dir/alice/new" 2>/dev/null | wc -l)" -ge "$count" ] && break
    sleep 0.1
done
[ "$(ls "$mail_dir/alice/new" | wc -l)" -ge "$count" ] || fail "Postfix did not deliver the $count messages within 10 s"
echo "Postfix delivered $count messages into $mail_dir/alice/new"

fetch() {   # port, then fetchmail's options after the mailbox
    local at=$1; shift
    echo "\$ REGINA_ADDON_DIR=build regina examples/fetchmail.rexx 127.0.0.1 $at alice secret $mailbox $*"
    REGINA_ADDON_DIR="$top/build" /usr/bin/regina "$top/examples/fetchmail.rexx" \
        127.0.0.1 "$at" alice secret "$mailbox" "$@"
}

step "7. Fetching the mail over TLS with examples/fetchmail.rexx (and deleting it on the server)"
echo "The server's certificate is verified against the test CA (cafile=...) and the address 127.0.0.1."
fetch "$tls_port" delete security=tls "cafile=$CA_FILE" || fail "fetchmail.rexx exited with $?"
[ ! -e "$mailbox.lck" ] || fail "fetchmail.rexx left its lock file $mailbox.lck behind"

step "8. The mailbox it wrote: $mailbox"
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
    shown = lines[:22] if len(lines) < 1000 else lines[:12]
    for line in shown:
        print('  | ' + visible(line[:100]) + ('...' if len(line) > 100 else '') + '\\r\\n')
    if len(lines) > len(shown):
        print('  | ... %d more lines' % (len(lines) - len(shown)))
PY

step "9. Checking that every byte sent arrived: each message below the fields Postfix added on top"
python3 - "$sample" "$mailbox" <<'PY' || fail "the mailbox does not hold the sample mail as it was sent"
import os, sys
sys.path.insert(0, 'tests/support')
from postfix import below_added_headers
folder, mailbox = sys.argv[1], sys.argv[2]
sep = b'\r\n' + b'\x01' * 20 + b'\r\n'
sent = sorted(open(os.path.join(folder, f), 'rb').read() for f in os.listdir(folder))
fetched = open(mailbox, 'rb').read().split(sep)[1:]
arrived = sorted(below_added_headers(m.replace(b'\r\n', b'\n')).replace(b'\n', b'\r\n') for m in fetched)
if arrived != sent:
    sys.exit('%d messages fetched, %d sent; they differ' % (len(arrived), len(sent)))
print('the %d messages arrived byte for byte as they were sent (%d bytes), below Postfix\'s'
      ' Return-Path, X-Original-To, Delivered-To and Received fields' % (len(sent), sum(map(len, sent))))
PY

step "10. Fetching again, with STLS on the plain port: the messages were deleted, so there is nothing new"
size_before=$(stat -c %s "$mailbox")
fetch "$port" delete security=starttls "cafile=$CA_FILE" || fail "the second fetch exited with $?"
[ "$(stat -c %s "$mailbox")" = "$size_before" ] || fail "the second fetch changed the mailbox"

step "11. Stopping Postfix (pid $postfix_pid) and Dovecot (pid $server_pid)"
stop_server "$postfix_pid"
postfix_pid=
stop_server "$server_pid"
server_pid=
echo "stopped"

printf '\n%sdemo passed%s: velkox sent 4 messages through Postfix (STARTTLS, AUTH) and fetched them from Dovecot over TLS into a mailbox file.\n' "$green" "$plain"
