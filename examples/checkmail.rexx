/* checkmail.rexx: show what waits in a POP3 mailbox, without fetching or deleting.
 *
 *   regina checkmail.rexx host port user password [option ...]
 *
 *   options, in any order, each at most once:
 *     security=tls          TLS from the first byte (POP3S, usually port 995)
 *     security=starttls     plain connection, then STLS before logging in (port 110)
 *     security=none         plain POP3, everything in clear (the default)
 *     cafile=PATH           trust the CA certificates in the PEM file PATH instead of
 *                           the system's trust store (needs security=tls or starttls)
 *     auth=METHOD           how to log in: user (USER and PASS, the default), plain
 *                           (AUTH PLAIN), scram-sha-256 or scram-sha-1 (AUTH SCRAM),
 *                           apop (APOP), xoauth2 or oauthbearer (the password
 *                           argument is an OAuth 2.0 access token), external (the
 *                           TLS client certificate), auto (the strongest the
 *                           server's CAPA offers)
 *     connecttimeout=SECONDS  how long to wait for the connection and the TLS
 *                           handshake (default 30)
 *     replytimeout=SECONDS  how long to wait for each reply line (default 30)
 *     retrievetimeout=SECONDS  how long a list of lines may stay silent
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
 *   e.g. regina checkmail.rexx mail.example.org 995 alice - security=tls
 *        regina checkmail.rexx 127.0.0.1 110 alice - security=starttls cafile=ca.pem \
 *          auth=plain connecttimeout=10 replytimeout=20 trace=/tmp/pop3.trace
 *
 * Prints how many messages there are and their total size, then for each
 * message its size and its From, Date and Subject headers. The headers come
 * from "TOP n 0" (the header of message n and no line of its body), all of
 * them in one VelkoHeaders call, pipelined when the server offers it; a
 * header line that begins with a blank or a tab continues the one before it
 * and is joined to it. A password (or
 * access token) of "-" is taken from the environment variable POP3_PASSWORD.
 * Over TLS the server's certificate is always verified. On a terminal a
 * progress line shows while the headers are read; into a
 * file or a pipe only the lines above go.
 *
 * Exit codes: 0 done; 1 wrong arguments; 2 velkox cannot be loaded, or it has
 * no trace (trace=); 4 connect or login failed; 5 a POP3 command failed.
 */
progress_width = 0
parse arg host port user password options
if password = '' then call usage 'missing arguments'
security = 'NONE'
cafile = ''
auth = 'USER'
limits = 'CONNECTTIMEOUT REPLYTIMEOUT RETRIEVETIMEOUT'
limit. = ''      /* limit.CONNECTTIMEOUT ...: seconds, '' for velkox's default */
tracefile = ''
reaches = 'TLSFINGERPRINT TLSNAME CERTFILE KEYFILE TLSVERSION PROXY SOURCEIP'
reach. = ''      /* reach.PROXY ...: as given, '' for velkox's default */
given = ''
do i = 1 to words(options)
  option = word(options, i)
  parse var option key '=' value
  key = translate(key)
  if wordpos(key, given) > 0 then call usage 'option given twice:' option
  given = given key
  valued = pos('=', option) > 0
  select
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
      if wordpos(auth, 'USER PLAIN SCRAM-SHA-256 SCRAM-SHA-1 APOP XOAUTH2 OAUTHBEARER EXTERNAL AUTO') = 0 then
        call usage 'auth must be user, plain, scram-sha-256, scram-sha-1, apop, xoauth2, oauthbearer, external or auto:' option
    end
    when wordpos(key, limits) > 0 & valued then do
      if verify(value, '0123456789') > 0 | length(value) = 0 | length(value) > 5 then
        call usage 'a time-out is whole seconds, 1 to 86400:' option
      if value < 1 | value > 86400 then call usage 'a time-out is 1 to 86400 seconds:' option
      limit.key = value
    end
    when wordpos(key, reaches) > 0 & valued then reach.key = value
    when key = 'TRACE' & valued then do
      tracefile = value
      if tracefile = '' then call usage 'trace= needs the path of a file'
    end
    otherwise call usage 'unknown option:' option
  end
end
if cafile \= '' & security = 'NONE' then
  call usage 'cafile= is for TLS: add security=tls or security=starttls'
if password = '-' then password = value('POP3_PASSWORD', , 'ENVIRONMENT')

rc = RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER')
if rc \= 0 & rc \= 10 then do   /* 10: registered already */
  say 'checkmail: cannot load velkox (RxFuncAdd gave' rc')'
  exit 2
end
call VelkoRegister
call VelkoOption 'TEXTS', 'READABLE'   /* failure texts as plain text */
interactive = on_terminal()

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

reply = VelkoConnect(host, port, user, password)
if left(reply, 1) = '-' then do
  call VelkoCloseSocket
  say 'checkmail: login failed:' reply
  exit 4
end

parse value VelkoSendCommand('STAT') with status count octets .
if status \= '+OK' then call fail 'STAT failed:' status count octets
say 'checkmail:' count 'messages,' octets 'octets'

/* LIST: one line "n size" for each message. */
reply = VelkoSendCommandLines('LIST', 'list.')
if left(reply, 1) = '-' then call fail 'LIST failed:' reply
/* Every header in one call: TOP n 0 for each message, pipelined when the
 * server allows it; head.m.1 ... head.m.0 are the lines of message m's. */
if interactive then call show_progress 'reading the headers of' list.0 'messages'
got = VelkoHeaders('list.', 'head.')
if interactive then call clear_progress
do m = 1 to got
  parse var list.m n size .
  /* Unfold: field.1 ... field.fields are the header's lines joined up. */
  fields = 0
  do i = 1 to head.m.0 while head.m.i \== ''   /* an empty line ends the header */
    first = left(head.m.i, 1)
    if fields > 0 & (first == ' ' | first == '09'x) then
      field.fields = field.fields || head.m.i
    else do
      fields = fields + 1
      field.fields = head.m.i
    end
  end
  say
  say 'message' n',' size 'octets'
  say '  From:   ' header('From')
  say '  Date:   ' header('Date')
  say '  Subject:' header('Subject')
end
if got < list.0 then call fail VelkoLastError()
call VelkoDisconnect
exit 0

/* The value of the first header field of this name (any case), or "-". */
header: procedure expose field. fields
  parse arg name
  do i = 1 to fields
    parse var field.i label ':' value
    if translate(label) == translate(name) then return strip(value)
  end
  return '-'

/* Asks velkox to trace the session into tracefile. A velkox without the
 * trace refuses the option with REXX error 40: say so and stop before
 * connecting, rather than running without the trace that was asked for. */
start_trace:
  signal on syntax name no_trace
  call VelkoOption 'TRACE', tracefile
  signal off syntax
  return
no_trace:
  signal off syntax
  say 'checkmail: trace='tracefile 'refused (REXX error' rc'): this velkox' VelkoVersion(),
      'has no protocol trace or cannot write that file'
  exit 2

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

usage:
  parse arg why
  say 'checkmail:' why
  say 'usage: regina checkmail.rexx host port user password'
  say '                [security=none|tls|starttls] [cafile=PATH]'
  say '                [auth=user|plain|scram-sha-256|scram-sha-1|apop|xoauth2|oauthbearer|external|auto]'
  say '                [connecttimeout=S] [replytimeout=S] [retrievetimeout=S] [trace=FILE]'
  say '                [tlsfingerprint=sha256:HEX] [tlsname=NAME] [certfile=PEM [keyfile=PEM]]'
  say '                [tlsversion=1.2|1.3] [proxy=socks5://HOST:PORT] [sourceip=ADDRESS]'
  exit 1

fail:
  parse arg why
  say 'checkmail:' why
  call VelkoDisconnect
  exit 5

/* VelkoOption refuses a value it cannot take with error 40: say so instead. */
option_taken: procedure
  parse arg name, value
  signal on syntax name option_refused
  call VelkoOption name, value
  return 1
option_refused:
  return 0
