/* fetchmail.rexx: fetch every message of a POP3 mailbox into a local mailbox file.
 *
 *   regina fetchmail.rexx host port user password mailbox [option ...]
 *
 *   options, in any order, each at most once:
 *     delete (or -d)        delete each message on the server once it is stored
 *     keep (or -k)          leave the messages on the server and fetch only the ones
 *                           not fetched before (by their unique ids, UIDL)
 *     security=tls          TLS from the first byte (POP3S, usually port 995)
 *     security=starttls     plain connection, then STLS before logging in (port 110)
 *     security=none         plain POP3, everything in clear (the default)
 *     cafile=PATH           trust the CA certificates in the PEM file PATH instead of
 *                           the system's trust store (needs security=tls or starttls)
 *     auth=METHOD           how to log in: user (USER and PASS, the default), plain
 *                           (AUTH PLAIN), apop (APOP: the server's greeting must hold
 *                           a timestamp), xoauth2 or oauthbearer (OAuth 2.0: the
 *                           password argument is the access token, got beforehand
 *                           from the provider; use them over TLS only)
 *     connecttimeout=SECONDS  how long to wait for the connection and the TLS
 *                           handshake (default 30)
 *     replytimeout=SECONDS  how long to wait for each reply line (default 30)
 *     retrievetimeout=SECONDS  how long a message being fetched may stay silent
 *                           (default 60); each 1 to 86400
 *     trace=FILE            write a trace of the POP3 session into FILE; needs a
 *                           velkox that has the protocol trace (VelkoOption TRACE)
 *
 *   e.g. regina fetchmail.rexx mail.example.org 995 alice - ~/inbox security=tls
 *        regina fetchmail.rexx 127.0.0.1 995 alice - ~/inbox security=tls cafile=ca.pem
 *        POP3_PASSWORD=$(cat ~/.token) \
 *          regina fetchmail.rexx pop.example.com 995 alice@example.com - ~/inbox \
 *          security=tls auth=xoauth2
 *        regina fetchmail.rexx mail.example.org 995 alice - ~/inbox security=tls keep \
 *          connecttimeout=10 replytimeout=20 retrievetimeout=300 trace=/tmp/pop3.trace
 *
 * Each message is appended to the file `mailbox` behind a separator line
 * (CR LF, twenty 0x01 bytes, CR LF); the file is created when missing. With
 * `delete` (or -d) a message is deleted on the server once it is safely in
 * the file, and only then; a message whose append failed is never deleted.
 * With `keep` (or -k) messages stay on the server and each run fetches only
 * the ones it has not fetched before: their unique ids (UIDL) are listed in
 * the file mailbox'.uidl', one a line, each added only once its message is
 * in the mailbox. If a run stops between the two, that message is fetched
 * again next time: it may then be in the mailbox twice, it is never lost.
 * Without either word every message is fetched and left on the server.
 * A password (or access token) of "-" is taken from the environment variable
 * POP3_PASSWORD, so that it does not show in the process list.
 *
 * Over TLS the server's certificate is always verified: its chain must lead
 * to a trusted CA and it must be made out to `host` as given (a name, or an
 * IP address for an IP address). No path (mailbox, CA file, trace file) may
 * hold a space.
 *
 * On a terminal a progress line (message n of N, octets so far) shows while
 * messages are fetched; into a file or a pipe only the lines below go.
 *
 * While it runs the script holds the lock file mailbox'.lck'; a second fetch
 * into the same mailbox waits a few seconds and then gives up. A lock file
 * left behind by a fetch that was killed must be removed by hand. Ctrl-C
 * and SIGTERM are caught: the velkox call in progress ends at once, the
 * lock is removed and nothing is deleted.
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

parse arg host port user password mailbox options
if mailbox = '' then call usage 'missing arguments'
if \datatype(port, 'W') then call usage 'port must be a number:' port
if port < 1 | port > 65535 then call usage 'port must be 1 to 65535:' port
delete = 0
keep = 0
security = 'NONE'
cafile = ''
auth = 'USER'
limits = 'CONNECTTIMEOUT REPLYTIMEOUT RETRIEVETIMEOUT'
limit. = ''      /* limit.CONNECTTIMEOUT ...: seconds, '' for velkox's default */
tracefile = ''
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
    when key = 'AUTH' & valued then do
      auth = translate(value)
      if wordpos(auth, 'USER PLAIN APOP XOAUTH2 OAUTHBEARER') = 0 then
        call usage 'auth must be user, plain, apop, xoauth2 or oauthbearer:' option
    end
    when wordpos(key, limits) > 0 & valued then do
      if verify(value, '0123456789') > 0 | length(value) = 0 | length(value) > 5 then
        call usage 'a time-out is whole seconds, 1 to 86400:' option
      if value < 1 | value > 86400 then call usage 'a time-out is 1 to 86400 seconds:' option
      limit.key = value
    end
    when key = 'TRACE' & valued then do
      tracefile = value
      if tracefile = '' then call usage 'trace= needs the path of a file'
    end
    otherwise call usage 'unknown option:' option
  end
end
if delete & keep then call usage 'delete and keep exclude each other'
if cafile \= '' & security = 'NONE' then
  call usage 'cafile= is for TLS: add security=tls or security=starttls'
if password = '-' then do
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
do i = 1 to words(limits)
  name = word(limits, i)
  if limit.name \== '' then call VelkoOption name, limit.name
end
if tracefile \== '' then call start_trace

/* Take the mailbox's lock: mailbox'.lck'. */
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
say 'fetchmail: the server holds' count 'messages,' octets 'octets; appending to' mailbox
if keep then call read_unique_ids

/* Fetch them one by one. */
total_octets = 0
total_written = 0
deleted = 0
seen_before = 0
do n = 1 to count
  if keep then do
    uid = uid_of.n
    if seen.uid then do
      seen_before = seen_before + 1
      iterate
    end
  end
  reply = VelkoSendCommand('LIST' n)
  parse var reply status . size .
  if status \= '+OK' | \datatype(size, 'W') then
    call fail_fetch 'LIST' n 'failed:' reply

  if interactive then call show_progress 'message' n 'of' count',' size 'octets;',
                                      total_octets 'of' octets 'octets fetched'
  before = file_size(mailbox)
  reply = VelkoSendCommandNoWait('RETR' n)
  if reply \= 1 then call fail_fetch 'RETR' n 'could not be sent:' reply
  stored = VelkoAppendFile(mailbox)
  written = file_size(mailbox) - before
  if interactive then call clear_progress
  if stored \= 1 then do
    silence = VelkoOption('RETRIEVETIMEOUT')
    why = 'message' n 'could not be stored in' mailbox '(file not writable, no reply',
          'within' strip(silence) 's, or connection lost); it is not deleted on the server'
    if written > 0 then why = why || '; the mailbox now ends with' written 'bytes of it'
    call fail_fetch why
  end
  if keep then call remember uid   /* only now, with the message in the mailbox */
  fetched = fetched + 1
  total_octets = total_octets + size
  total_written = total_written + written

  line = '  message' right(n, length(count)) || ':' right(size, 9) 'octets,',
         right(written, 9) 'bytes written'
  if delete then do
    reply = VelkoSendCommand('DELE' n)
    if left(reply, 1) = '-' then do
      say line
      call fail_fetch 'DELE' n 'failed:' reply
    end
    deleted = deleted + 1
    line = line || ', deleted'
  end
  say line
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
  lockfile = mailbox'.lck'
  do try = 1 to 10
    if VelkoLock(mailbox, '') = 1 then do
      locked = 1
      return
    end
    /* "0" also when the folder is missing or not writable. */
    if stream(lockfile, 'c', 'query exists') = '' then
      if VelkoLock(mailbox, '') = 1 then do
        locked = 1
        return
      end
      else if stream(lockfile, 'c', 'query exists') = '' then
        call finish 3, 'cannot create the lock file' lockfile '(folder missing or not writable)'
    if try = 1 then say 'fetchmail: mailbox is locked by' lockfile', waiting'
    do 5
      call VelkoDelay   /* 100 ms */
    end
  end
  call finish 3, 'mailbox is locked:' lockfile 'exists (another fetch running?',
    'remove it if it was left behind)'

/* Keep mode: uid_of.n is the unique id of message n (from UIDL), seen.uid is 1
 * for the ids in the list of messages fetched before. */
read_unique_ids:
  uidfile = mailbox'.uidl'
  reply = VelkoSendCommandLines('UIDL', 'uidl.')   /* lines "n id" */
  if left(reply, 1) = '-' then call fail_fetch 'UIDL failed (keep needs it):' reply
  uid_of. = ''
  do i = 1 to uidl.0
    parse var uidl.i n uid .
    uid_of.n = uid
  end
  do n = 1 to count
    if uid_of.n == '' then call fail_fetch 'UIDL gave no unique id for message' n
  end
  seen. = 0
  do while lines(uidfile) > 0
    uid = linein(uidfile)
    seen.uid = 1
  end
  call stream uidfile, 'c', 'close'
  return

/* Adds a fetched message's unique id to the list, closing the file each time
 * so that the list is complete whenever the script stops. */
remember:
  parse arg uid
  if lineout(uidfile, uid) \= 0 then
    call fail_fetch 'cannot write' uidfile'; message' n 'is fetched again next time'
  call stream uidfile, 'c', 'close'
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
  text = 'fetched' fetched 'of' count 'messages,' total_octets 'octets,',
         total_written 'bytes written to' mailbox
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
  say '                [auth=user|plain|apop|xoauth2|oauthbearer]'
  say '                [connecttimeout=S] [replytimeout=S] [retrievetimeout=S] [trace=FILE]'
  exit 1

/* Every way out: close the connection, drop the lock, say why, exit. */
finish:
  parse arg code, why
  if progress_width > 0 then call clear_progress
  if connected then call VelkoCloseSocket
  connected = 0
  if locked then call VelkoUnlock mailbox, ''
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
