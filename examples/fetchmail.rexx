/* fetchmail.rexx: fetch every message of a POP3 mailbox into a local mailbox file
 * or a Maildir.
 *
 *   regina fetchmail.rexx host port user password mailbox [option ...]
 *   regina fetchmail.rexx host port user password maildir=DIR/ [option ...]
 *
 *   options, in any order, each at most once:
 *     maildir=DIR/          store into the Maildir DIR/ instead of a mailbox file:
 *                           each message a file of its own in DIR/new/, with LF
 *                           line ends; DIR/ and its tmp/, new/ and cur/ are made
 *                           when missing (the folder above DIR must exist)
 *     delete (or -d)        delete each message on the server once it is stored
 *     keep (or -k)          leave the messages on the server and fetch only the ones
 *                           not fetched before (by their unique ids, UIDL)
 *     security=tls          TLS from the first byte (POP3S, usually port 995)
 *     security=starttls     plain connection, then STLS before logging in (port 110)
 *     security=none         plain POP3, everything in clear (the default)
 *     cafile=PATH           trust the CA certificates in the PEM file PATH instead of
 *                           the system's trust store (needs security=tls or starttls)
 *     auth=METHOD           how to log in: user (USER and PASS, the default), plain
 *                           (AUTH PLAIN), scram-sha-256 or scram-sha-1 (AUTH SCRAM:
 *                           the password never goes on the wire), apop (APOP: the
 *                           server's greeting must hold a timestamp), xoauth2 or
 *                           oauthbearer (OAuth 2.0: the password argument is the
 *                           access token, got beforehand from the provider or with
 *                           token=; use them over TLS only), external (the TLS
 *                           client certificate), auto (the strongest the server's
 *                           CAPA offers)
 *     token=FILE            log in with the OAuth 2.0 access token that velkox keeps
 *                           in FILE (VelkoOAuthToken: renewed when it runs out; sign
 *                           in once with examples/oauth.rexx); the password argument
 *                           is then "-", auth= xoauth2 unless given as oauthbearer
 *     oauthcafile=PATH      trust the CA certificates in PATH for the renewal's HTTPS
 *                           instead of the system's trust store
 *     connecttimeout=SECONDS  how long to wait for the connection and the TLS
 *                           handshake (default 30)
 *     replytimeout=SECONDS  how long to wait for each reply line (default 30)
 *     retrievetimeout=SECONDS  how long a message being fetched may stay silent
 *                           (default 60); each 1 to 86400
 *     tlsfingerprint=sha256:HEX  accept only the server certificate of this SHA-256
 *                           fingerprint (the chain then need not verify)
 *     tlsname=NAME          check NAME in the server's certificate, not the host
 *     certfile=PEM keyfile=PEM  log in to TLS with this client certificate and key
 *                           (the key readable by its owner only); auth=external
 *                           then logs in with the certificate alone
 *     tlsversion=1.2|1.3    the lowest TLS version taken (default 1.2)
 *     proxy=socks5://HOST:PORT  reach the server through this SOCKS5 proxy, which
 *                           resolves the server's name itself
 *     sourceip=ADDRESS      connect from this local address
 *     trace=FILE            write a trace of the POP3 session into FILE; needs a
 *                           velkox that has the protocol trace (VelkoOption TRACE)
 *
 *   e.g. regina fetchmail.rexx mail.example.org 995 alice - ~/inbox security=tls
 *        regina fetchmail.rexx mail.example.org 995 alice - maildir=$HOME/Maildir/ \
 *          security=tls delete
 *        regina fetchmail.rexx 127.0.0.1 995 alice - ~/inbox security=tls cafile=ca.pem
 *        POP3_PASSWORD=$(cat ~/.token) \
 *          regina fetchmail.rexx pop.example.com 995 alice@example.com - ~/inbox \
 *          security=tls auth=xoauth2
 *        regina fetchmail.rexx outlook.office365.com 995 alice@example.com - ~/inbox \
 *          security=tls token=$HOME/.outlook.token
 *        regina fetchmail.rexx mail.example.org 995 alice - ~/inbox security=tls keep \
 *          connecttimeout=10 replytimeout=20 retrievetimeout=300 trace=/tmp/pop3.trace
 *
 * Each message is appended to the file `mailbox` behind a separator line
 * (CR LF, twenty 0x01 bytes, CR LF); the file is created when missing. With
 * maildir=DIR/ each message becomes a file in DIR/new/ instead, written in
 * DIR/tmp/ first, so that a mail reader never sees half a message. All the
 * messages are fetched in one VelkoRetrieve call: its commands go out ahead
 * of the replies when the server lists PIPELINING in its answer to CAPA, so
 * that a slow link costs one round trip for many messages rather than one
 * for each.
 *
 * With `delete` (or -d) a message is deleted on the server once it is safely
 * stored, and only then; a message that could not be stored is never
 * deleted. With `keep` (or -k) messages stay on the server and each run
 * fetches only the ones it has not fetched before: their unique ids (UIDL)
 * are listed in the file mailbox'.uidl' (DIR'.uidl' beside a Maildir), one a
 * line, each added only once its message is stored. If a run stops between
 * the two, that message is fetched again next time: it may then be stored
 * twice, it is never lost.
 * Without either word every message is fetched and left on the server.
 * A password (or access token) of "-" is taken from the environment variable
 * POP3_PASSWORD, so that it does not show in the process list.
 *
 * Over TLS the server's certificate is always verified: its chain must lead
 * to a trusted CA and it must be made out to `host` as given (a name, or an
 * IP address for an IP address). No path (mailbox, Maildir, CA file, trace
 * file) may hold a space.
 *
 * On a terminal a progress line (how many messages and octets are being
 * fetched) shows while they are fetched; into a file or a pipe only the lines
 * below go.
 *
 * While it runs the script holds the lock file mailbox'.lck' (DIR'.lck' for a
 * Maildir); a second fetch into the same place waits a few seconds and then
 * gives up. A lock file left behind by a fetch that was killed must be
 * removed by hand. Ctrl-C and SIGTERM are caught: the velkox call in progress
 * ends at once, the lock is removed and nothing is deleted.
 *
 * Exit codes: 0 all messages fetched; 1 wrong arguments; 2 velkox cannot be
 * loaded, or it has no trace (trace=); 3 mailbox locked or lock file not creatable; 4 connect, TLS start
 * (certificate not accepted, CA file unreadable...) or login failed; 5 a POP3
 * step failed, or the list of unique ids could not be written (nothing more
 * is fetched, messages already stored and deleted stay so); 6 interrupted or
 * a REXX error.
 *
 * Run from a build tree with REGINA_ADDON_DIR=<folder holding libvelkox.so>.
 */
signal on halt name interrupted
signal on syntax name crashed

locked = 0
connected = 0
interactive = 0
progress_width = 0
mailbox = ''
store = ''       /* the mailbox, or the Maildir without its last "/": the lock's name */

parse arg host port user password mailbox options
if translate(left(mailbox, 8)) = 'MAILDIR=' then do   /* a Maildir, no mailbox */
  options = mailbox options
  mailbox = ''
end
if password = '' then call usage 'missing arguments'
if \datatype(port, 'W') then call usage 'port must be a number:' port
if port < 1 | port > 65535 then call usage 'port must be 1 to 65535:' port
delete = 0
keep = 0
security = 'NONE'
cafile = ''
maildir = ''
auth = 'USER'
limits = 'CONNECTTIMEOUT REPLYTIMEOUT RETRIEVETIMEOUT'
limit. = ''      /* limit.CONNECTTIMEOUT ...: seconds, '' for velkox's default */
tracefile = ''
reaches = 'TLSFINGERPRINT TLSNAME CERTFILE KEYFILE TLSVERSION PROXY SOURCEIP'
reach. = ''      /* reach.PROXY ...: as given, '' for velkox's default */
tokenfile = ''
oauthcafile = ''
given = ''
do i = 1 to words(options)
  option = word(options, i)
  parse var option key '=' value
  key = translate(key)
  if wordpos(key, 'DELETE -D') > 0 then key = 'DELETE'
  if wordpos(key, 'KEEP -K') > 0 then key = 'KEEP'
  if wordpos(key, given) > 0 then call usage 'option given twice:' option
  given = given key
  valued = pos('=', option) > 0
  select
    when key = 'DELETE' & \valued then delete = 1
    when key = 'KEEP' & \valued then keep = 1
    when key = 'SECURITY' & valued then do
      security = translate(value)
      if wordpos(security, 'NONE TLS STARTTLS') = 0 then
        call usage 'security must be none, tls or starttls:' option
    end
    when key = 'CAFILE' & valued then do
      cafile = value
      if cafile = '' then call usage 'cafile= needs the path of a PEM file'
    end
    when key = 'MAILDIR' & valued then do
      maildir = value
      if strip(maildir, 'T', '/') = '' then call usage 'maildir= needs the path of a folder'
      if right(maildir, 1) \= '/' then maildir = maildir'/'
    end
    when key = 'AUTH' & valued then do
      auth = translate(value)
      if wordpos(auth, 'USER PLAIN SCRAM-SHA-256 SCRAM-SHA-1 APOP XOAUTH2 OAUTHBEARER EXTERNAL AUTO') = 0 then
        call usage 'auth must be user, plain, scram-sha-256, scram-sha-1, apop, xoauth2, oauthbearer, external or auto:' option
    end
    when wordpos(key, limits) > 0 & valued then do
      if verify(value, '0123456789') > 0 | length(value) = 0 | length(value) > 5 then
        call usage 'a time-out is whole seconds, 1 to 86400:' option
      if value < 1 | value > 86400 then call usage 'a time-out is 1 to 86400 seconds:' option
      limit.key = value
    end
    when key = 'TOKEN' & valued then do
      tokenfile = value
      if tokenfile = '' then call usage 'token= needs the path of a token file'
    end
    when key = 'OAUTHCAFILE' & valued then do
      oauthcafile = value
      if oauthcafile = '' then call usage 'oauthcafile= needs the path of a PEM file'
    end
    when wordpos(key, reaches) > 0 & valued then reach.key = value
    when key = 'TRACE' & valued then do
      tracefile = value
      if tracefile = '' then call usage 'trace= needs the path of a file'
    end
    otherwise call usage 'unknown option:' option
  end
end
if mailbox = '' & maildir = '' then call usage 'missing arguments'
if mailbox \= '' & maildir \= '' then call usage 'a mailbox or maildir=, not both'
if delete & keep then call usage 'delete and keep exclude each other'
if maildir = '' then do
  target = mailbox
  store = mailbox
  where = mailbox
  kind = 'mailbox'
end
else do
  target = maildir
  store = strip(maildir, 'T', '/')
  where = 'the Maildir' maildir
  kind = 'Maildir'
end
if cafile \= '' & security = 'NONE' then
  call usage 'cafile= is for TLS: add security=tls or security=starttls'
if tokenfile \= '' then do
  if password \= '-' then call usage 'token= takes the password argument "-"'
  if wordpos('AUTH', given) = 0 then auth = 'XOAUTH2'
  if wordpos(auth, 'XOAUTH2 OAUTHBEARER') = 0 then
    call usage 'token= logs in with auth=xoauth2 or auth=oauthbearer'
end
else if password = '-' then do
  password = value('POP3_PASSWORD', , 'ENVIRONMENT')
  if password = '' then call usage 'password "-" needs POP3_PASSWORD in the environment'
end

/* Load the package. */
rc = RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER')
if rc \= 0 & rc \= 10 then do   /* 10: registered already */
  say 'fetchmail: cannot load velkox (RxFuncAdd gave' rc'); install libvelkox.so or'
  say '           set REGINA_ADDON_DIR to the folder that holds it'
  exit 2
end
call VelkoRegister
call VelkoOption 'TEXTS', 'READABLE'   /* failure texts as plain text */
interactive = on_terminal()

/* How to connect: plain, TLS from the first byte, or STLS; whom to trust;
 * how long to wait; where the trace goes. */
call VelkoOption 'SECURITY', security
call VelkoOption 'CAFILE', cafile
call VelkoOption 'AUTH', auth
do i = 1 to words(reaches)
  name = word(reaches, i)
  if reach.name \== '' then if \option_taken(name, reach.name) then
    call usage 'velkox does not take' translate(name, 'abcdefghijklmnopqrstuvwxyz', ,
      'ABCDEFGHIJKLMNOPQRSTUVWXYZ')'='reach.name
end
do i = 1 to words(limits)
  name = word(limits, i)
  if limit.name \== '' then call VelkoOption name, limit.name
end
if tracefile \== '' then call start_trace
if tokenfile \= '' then do
  /* A valid access token, renewed by velkox when it has run out. */
  if oauthcafile \= '' then call VelkoOption 'OAUTHCAFILE', oauthcafile
  password = VelkoOAuthToken(tokenfile)
  if left(password, 1) = '-' then
    call finish 4, 'no access token:' password '(sign in with examples/oauth.rexx)'
end

/* Take the lock: mailbox'.lck', or DIR'.lck' beside a Maildir. */
call lock_mailbox

select
  when security = 'TLS' then how = ' over TLS'
  when security = 'STARTTLS' then how = ' with STARTTLS'
  otherwise how = ''
end
if cafile \= '' then how = how', trusting the CA file' cafile
if auth \= 'USER' then how = how', logging in with' auth

/* Log in. */
say 'fetchmail: connecting to' host 'port' port 'as' user || how
reply = VelkoConnect(host, port, user, password)
if left(reply, 1) = '-' then do
  call VelkoCloseSocket   /* a refused login leaves the socket open */
  /* A refused login says "-err user id ...", "-err password ...", "-err AUTH
   * <method> ..." or "-err APOP ..." (some with '-' between the words); any
   * other text failed before the login. */
  parse value translate(reply, ' ', '-') with . what .
  if wordpos(what, 'user password AUTH APOP') > 0 then call finish 4, 'login failed:' reply
  call finish 4, 'connect failed:' reply
end
connected = 1
say 'fetchmail: logged in:' reply

/* How many messages are there? */
reply = VelkoSendCommand('STAT')
parse var reply status count octets .
fetched = 0
if status \= '+OK' | \datatype(count, 'W') | \datatype(octets, 'W') then
  call fail_fetch 'STAT failed:' reply
if count = 0 then do
  call quit
  call finish 0, 'no messages for' user 'on' host
end
if maildir = '' then say 'fetchmail: the server holds' count 'messages,' octets 'octets;',
                        'appending to' mailbox
else say 'fetchmail: the server holds' count 'messages,' octets 'octets; storing into',
         maildir

/* The size of each message, for the lines shown once it is stored. */
reply = VelkoSendCommandLines('LIST', 'list.')   /* lines "n size" */
if left(reply, 1) = '-' then call fail_fetch 'LIST failed:' reply
size. = '?'
do i = 1 to list.0
  parse var list.i n size .
  size.n = size
end

/* What to fetch: entries "n" (all), or "n uid" with keep, whose UIDs in the
 * list of messages fetched before are skipped. */
seen_before = 0
if keep then call read_unique_ids
else do
  entry.0 = count
  do n = 1 to count
    entry.n = n
  end
end

/* Fetch them all in one call: stored, recorded (keep) and deleted (delete)
 * one after another, in the order of the list. */
fetched = 0
total_octets = 0
total_written = 0
if mailbox \= '' then before = file_size(mailbox)
if interactive then call show_progress 'fetching' count - seen_before 'of' count 'messages,',
                                      octets 'octets on the server'
select
  when keep then handled = VelkoRetrieve('entry.', target, 'KEEP', uidfile)
  when delete then handled = VelkoRetrieve('entry.', target, 'DELETE')
  otherwise handled = VelkoRetrieve('entry.', target)
end
why = VelkoLastError()
if interactive then call clear_progress
if mailbox \= '' then total_written = file_size(mailbox) - before

do i = 1 to handled
  parse var entry.i n uid .
  if keep then if seen.uid then iterate   /* fetched before: skipped */
  fetched = fetched + 1
  if datatype(size.n, 'W') then total_octets = total_octets + size.n
  line = '  message' right(n, length(count)) || ':' right(size.n, 9) 'octets'
  if delete then line = line', deleted'
  say line
end
deleted = 0
if delete then deleted = fetched   /* deleted at the QUIT below */
if handled < entry.0 then do
  i = handled + 1
  parse var entry.i n .
  /* With DELETE a message counts once the server has accepted its DELE: the
   * first one not counted may be stored already, and is then kept in both. */
  if delete then call fail_fetch 'message' n 'could not be stored in' where,
                                 'and deleted ('why');', 'it is not deleted on the server'
  else call fail_fetch 'message' n 'could not be stored in' where '('why');',
                       'it is not deleted on the server'
end

call quit
call finish 0, summary()


/* ---------------------------------------------------------------------- */

/* Asks velkox to trace the session into tracefile. A velkox without the
 * trace refuses the option with REXX error 40: say so and stop before
 * connecting, rather than fetching without the trace that was asked for. */
start_trace:
  signal on syntax name no_trace
  call VelkoOption 'TRACE', tracefile
  signal on syntax name crashed
  return
no_trace:
  signal on syntax name crashed
  say 'fetchmail: trace='tracefile 'refused (REXX error' rc'): this velkox' VelkoVersion(),
      'has no protocol trace or cannot write that file'
  call finish 2

/* 1 when standard output is a terminal: only then are progress lines shown. */
on_terminal: procedure
  old = trace('O')   /* test's exit code 1 is an answer, not a failure to show */
  address system 'test -t 1'
  answer = (rc = 0)
  call trace old
  return answer

/* One line that each call overwrites, with no line end: a terminal only. */
show_progress:
  parse arg progress_text
  call charout , '0d'x || left(progress_text, max(length(progress_text), progress_width))
  progress_width = length(progress_text)
  return

clear_progress:
  call charout , '0d'x || copies(' ', progress_width) || '0d'x
  progress_width = 0
  return

/* Takes the lock file, retrying for about five seconds while it is held. */
lock_mailbox:
  lockfile = store'.lck'
  do try = 1 to 10
    if VelkoLock(store, '') = 1 then do
      locked = 1
      return
    end
    /* "0" also when the folder is missing or not writable. */
    if stream(lockfile, 'c', 'query exists') = '' then
      if VelkoLock(store, '') = 1 then do
        locked = 1
        return
      end
      else if stream(lockfile, 'c', 'query exists') = '' then
        call finish 3, 'cannot create the lock file' lockfile '(folder missing or not writable)'
    if try = 1 then say 'fetchmail:' kind 'is locked by' lockfile', waiting'
    do 5
      call VelkoDelay   /* 100 ms */
    end
  end
  call finish 3, kind 'is locked:' lockfile 'exists (another fetch running?',
    'remove it if it was left behind)'

/* Keep mode: entry.n is "n uid" for every message (from UIDL); seen.uid is 1
 * for the ids in the list of messages fetched before, which VelkoRetrieve
 * reads as its record, skips and adds each newly stored message's id to. */
read_unique_ids:
  uidfile = store'.uidl'
  reply = VelkoSendCommandLines('UIDL', 'uidl.')   /* lines "n id" */
  if left(reply, 1) = '-' then call fail_fetch 'UIDL failed (keep needs it):' reply
  uid_of. = ''
  do i = 1 to uidl.0
    parse var uidl.i n uid .
    uid_of.n = uid
  end
  entry.0 = count
  do n = 1 to count
    if uid_of.n == '' then call fail_fetch 'UIDL gave no unique id for message' n
    entry.n = n uid_of.n
  end
  seen. = 0
  do while lines(uidfile) > 0
    uid = linein(uidfile)
    seen.uid = 1
  end
  call stream uidfile, 'c', 'close'
  do n = 1 to count
    uid = uid_of.n
    if seen.uid then seen_before = seen_before + 1
  end
  return

/* Ends the POP3 session with QUIT: the server then carries out the deletions. */
quit:
  connected = 0
  reply = VelkoDisconnect()
  if reply \= 1 then
    call finish 5, 'QUIT failed:' reply'; deletions may not have been carried out'
  return

/* A failure in the middle: stop fetching, but QUIT, so that the messages that
 * are stored and were deleted stay deleted. */
fail_fetch:
  parse arg why
  say 'fetchmail:' why
  if fetched > 0 then say 'fetchmail: before the failure:' summary()
  reply = VelkoDisconnect()
  connected = 0
  if reply \= 1 then say 'fetchmail: QUIT failed too:' reply
  call finish 5

summary:
  text = 'fetched' fetched 'of' count 'messages,' total_octets 'octets,'
  if maildir = '' then text = text total_written 'bytes written to' mailbox
  else text = text 'stored in' maildir
  if delete then text = text',' deleted 'deleted on the server'
  if keep then text = text',' seen_before 'fetched before; all kept on the server'
  return text

/* The size of a file in bytes, 0 when it does not exist. */
file_size: procedure
  parse arg path
  size = stream(path, 'c', 'query size')
  if size = '' then return 0
  return size

usage:
  parse arg why
  say 'fetchmail:' why
  say 'usage: regina fetchmail.rexx host port user password mailbox [delete | keep]'
  say '                [security=none|tls|starttls] [cafile=PATH]'
  say '       regina fetchmail.rexx host port user password maildir=DIR/ [...the same]'
  say '                [auth=user|plain|scram-sha-256|scram-sha-1|apop|xoauth2|oauthbearer|external|auto]'
  say '                [token=FILE [oauthcafile=PATH]]'
  say '                [connecttimeout=S] [replytimeout=S] [retrievetimeout=S] [trace=FILE]'
  say '                [tlsfingerprint=sha256:HEX] [tlsname=NAME] [certfile=PEM [keyfile=PEM]]'
  say '                [tlsversion=1.2|1.3] [proxy=socks5://HOST:PORT] [sourceip=ADDRESS]'
  exit 1

/* Every way out: close the connection, drop the lock, say why, exit. */
finish:
  parse arg code, why
  if progress_width > 0 then call clear_progress
  if connected then call VelkoCloseSocket
  connected = 0
  if locked then call VelkoUnlock store, ''
  locked = 0
  if why \= '' then say 'fetchmail:' why
  exit code

interrupted:
  if progress_width > 0 then call clear_progress
  say 'fetchmail: interrupted; the session is closed without QUIT, nothing is deleted'
  call finish 6

crashed:
  signal off syntax
  if progress_width > 0 then call clear_progress
  say 'fetchmail: REXX error' rc 'in line' sigl':' errortext(rc)
  call finish 6

/* VelkoOption refuses a value it cannot take with error 40: say so instead. */
option_taken: procedure
  parse arg name, value
  signal on syntax name option_refused
  call VelkoOption name, value
  return 1
option_refused:
  return 0
