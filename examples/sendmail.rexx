/* sendmail.rexx: send a prepared mail file through an SMTP submission server,
 * or, with the option xmit, through a POP3 server that takes mail with the
 * extension command XTND XMIT.
 *
 *   regina sendmail.rexx host port from to file [option ...]
 *
 *   from     the sender address (MAIL FROM); "<>" for the null sender
 *   to       the recipients, separated by commas: bob@example.org,carol@example.org
 *   file     the whole message as it should go out: headers, an empty line, the
 *            body. Lines may end in LF, CR LF or a lone CR; velkox sends each as
 *            CR LF. A line longer than 998 octets is refused before anything is
 *            sent, and so is 8-bit text when the server does not take 8BITMIME.
 *
 *   options, in any order, each at most once:
 *     security=starttls     plain connection, then STARTTLS (port 587, the default)
 *     security=tls          TLS from the first byte (SMTPS, port 465)
 *     security=none         everything in clear
 *     cafile=PATH           trust the server certificates this PEM file vouches for
 *                           instead of the system's trust store
 *     user=NAME             log in with AUTH as NAME (no login without it)
 *     password=SECRET       the password; "-" takes it from the environment variable
 *                           SMTP_PASSWORD (or POP3_PASSWORD with xmit)
 *     auth=METHOD           auto (PLAIN when offered, else LOGIN: the default), plain,
 *                           scram-sha-256, scram-sha-1, strongest (SCRAM-SHA-256,
 *                           SCRAM-SHA-1, PLAIN, then LOGIN, as offered), external (the
 *                           TLS client certificate), xoauth2 or oauthbearer (the
 *                           password is the access token)
 *     token=FILE            log in with the OAuth 2.0 access token that velkox keeps
 *                           in FILE (VelkoOAuthToken: renewed when it runs out; sign
 *                           in once with examples/oauth.rexx) instead of a password;
 *                           auth= xoauth2 unless given as oauthbearer; needs user=
 *     oauthcafile=PATH      trust this PEM file for the renewal's HTTPS instead of
 *                           the system's trust store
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
 *     trace=FILE            append a protocol trace to FILE (secrets hidden)
 *     connecttimeout=S replytimeout=S mailtimeout=S sendtimeout=S
 *                           the waits, in seconds (mailtimeout=0: no limit)
 *     xmit                  host and port are a POP3 server: log in as user= with
 *                           password= and submit the file with XTND XMIT; from and
 *                           to are not used (give "-"), the server reads the
 *                           recipients from the headers. Security and cafile work
 *                           as with SMTP (starttls means STLS); the default is none.
 *
 *   e.g. regina sendmail.rexx mail.example.org 587 alice@example.org \
 *          bob@example.org mail.txt user=alice password=-
 *        regina sendmail.rexx smtp.office365.com 587 alice@example.com \
 *          bob@example.org mail.txt user=alice@example.com token=$HOME/.outlook.token
 *
 * Prints the server's verdict and, when some recipients were refused, their
 * replies. Exit codes: 0 the server accepted the mail (for at least one
 * recipient); 1 wrong arguments or unreadable file; 2 velkox cannot be loaded;
 * 4 connect or login failed; 5 the server refused the mail, or the transfer
 * failed; 6 a REXX error.
 *
 * Run from a build tree with REGINA_ADDON_DIR=<folder holding libvelkox.so>.
 */
signal on syntax name crashed
connected = 0
xmit = 0

parse arg host port from to file options
if file = '' then call usage 'missing arguments'
if \datatype(port, 'W') then call usage 'port must be a number:' port
if port < 1 | port > 65535 then call usage 'port must be 1 to 65535:' port
if stream(file, 'c', 'query exists') = '' then call usage 'no such file:' file
security = ''
cafile = ''
user = ''
password = ''
auth = 'USER'
trace = ''
reaches = 'TLSFINGERPRINT TLSNAME CERTFILE KEYFILE TLSVERSION PROXY SOURCEIP'
reach. = ''      /* reach.PROXY ...: as given, '' for velkox's default */
tokenfile = ''
oauthcafile = ''
waits = 'CONNECTTIMEOUT REPLYTIMEOUT MAILTIMEOUT SENDTIMEOUT'
wait. = ''
given = ''
do i = 1 to words(options)
  option = word(options, i)
  parse var option key '=' value
  key = translate(key)
  if wordpos(key, given) > 0 then call usage 'option given twice:' option
  given = given key
  valued = pos('=', option) > 0
  select
    when key = 'XMIT' & \valued then xmit = 1
    when key = 'SECURITY' & valued then do
      security = translate(value)
      if wordpos(security, 'NONE TLS STARTTLS') = 0 then
        call usage 'security must be none, tls or starttls:' option
    end
    when key = 'CAFILE' & valued then do
      cafile = value
      if cafile = '' then call usage 'cafile= needs the path of a PEM file'
    end
    when key = 'USER' & valued then user = value
    when key = 'PASSWORD' & valued then password = value
    when key = 'AUTH' & valued then do
      auth = translate(value)
      if auth = 'AUTO' then auth = 'USER'
      if auth = 'STRONGEST' then auth = 'AUTO'
      if wordpos(auth, 'USER PLAIN SCRAM-SHA-256 SCRAM-SHA-1 AUTO EXTERNAL XOAUTH2 OAUTHBEARER') = 0 then
        call usage 'auth must be auto, plain, scram-sha-256, scram-sha-1, strongest, external, xoauth2 or oauthbearer:' option
    end
    when wordpos(key, reaches) > 0 & valued then reach.key = value
    when key = 'TRACE' & valued then trace = value
    when key = 'TOKEN' & valued then tokenfile = value
    when key = 'OAUTHCAFILE' & valued then oauthcafile = value
    when wordpos(key, waits) > 0 & valued then do
      lowest = (key \= 'MAILTIMEOUT')   /* only the mail's verdict may wait for ever */
      if \datatype(value, 'W') then call usage 'a wait needs whole seconds:' option
      if value < lowest | value > 86400 then
        call usage 'a wait is' lowest 'to 86400 seconds:' option
      wait.key = value
    end
    otherwise call usage 'unknown option:' option
  end
end
if security = '' then security = word('STARTTLS NONE', xmit + 1)
if cafile \= '' & security = 'NONE' then
  call usage 'cafile= is for TLS: add security=tls or security=starttls'
if xmit & user = '' then call usage 'xmit needs user= and password='
if tokenfile \= '' then do
  if user = '' | password \= '' | xmit then call usage 'token= needs user= and no password= or xmit'
  if wordpos('AUTH', given) = 0 then auth = 'XOAUTH2'
  if wordpos(auth, 'XOAUTH2 OAUTHBEARER') = 0 then
    call usage 'token= logs in with auth=xoauth2 or auth=oauthbearer'
end
if password = '-' then do
  variable = word('SMTP_PASSWORD POP3_PASSWORD', xmit + 1)
  password = value(variable, , 'ENVIRONMENT')
  if password = '' then call usage 'password "-" needs' variable 'in the environment'
end

rc = RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER')
if rc \= 0 & rc \= 10 then do   /* 10: registered already */
  say 'sendmail: cannot load velkox (RxFuncAdd gave' rc'); install libvelkox.so or'
  say '          set REGINA_ADDON_DIR to the folder that holds it'
  exit 2
end
call VelkoRegister
call VelkoOption 'TEXTS', 'READABLE'   /* failure texts as plain text */
call VelkoOption 'SECURITY', security
call VelkoOption 'CAFILE', cafile
call VelkoOption 'AUTH', auth
do i = 1 to words(reaches)
  name = word(reaches, i)
  if reach.name \== '' then if \option_taken(name, reach.name) then
    call usage 'velkox does not take' translate(name, 'abcdefghijklmnopqrstuvwxyz', ,
      'ABCDEFGHIJKLMNOPQRSTUVWXYZ')'='reach.name
end
call VelkoOption 'TRACE', trace
do i = 1 to words(waits)
  key = word(waits, i)
  if wait.key \= '' then call VelkoOption key, wait.key
end
if tokenfile \= '' then do
  /* A valid access token, renewed by velkox when it has run out. */
  if oauthcafile \= '' then call VelkoOption 'OAUTHCAFILE', oauthcafile
  password = VelkoOAuthToken(tokenfile)
  if left(password, 1) = '-' then do
    say 'sendmail: no access token:' password '(sign in with examples/oauth.rexx)'
    exit 4
  end
end

if xmit then call send_with_xtnd_xmit
else call send_with_smtp
exit 0

/* SMTP: connect, send to every recipient, show those refused, QUIT. */
send_with_smtp:
  if from = '<>' then from = ''
  if to = '' | to = '-' then call usage 'no recipient given'
  rcpt.0 = 0
  rest = to
  do while rest \= ''
    parse var rest address ',' rest
    if address = '' then call usage 'an empty recipient in' to
    n = rcpt.0 + 1
    rcpt.n = address
    rcpt.0 = n
  end
  say 'sendmail: connecting to' host 'port' port describe_security()
  reply = VelkoSmtpConnect(host, port, user, password)
  if left(reply, 1) = '-' then do
    say 'sendmail: connect failed:' reply
    call VelkoSmtpDisconnect
    exit 4
  end
  connected = 1
  say 'sendmail: sending' file '('stream(file, 'c', 'query size') 'bytes) to' rcpt.0 'recipient(s)'
  verdict = VelkoSmtpSend(from, 'rcpt.', file, 'replies.')
  do i = 1 to replies.0
    if left(replies.i, 1) \= '2' then say 'sendmail: refused' rcpt.i':' replies.i
  end
  if left(verdict, 1) = '-' then do
    say 'sendmail: not sent:' verdict
    call VelkoSmtpDisconnect
    exit 5
  end
  say 'sendmail: the server says:' verdict
  reply = VelkoSmtpDisconnect()
  if reply \= 1 then say 'sendmail: QUIT failed:' reply '(the mail was accepted before)'
  return

/* POP3's XTND XMIT: log in, submit the file, QUIT. */
send_with_xtnd_xmit:
  say 'sendmail: connecting to' host 'port' port 'as' user describe_security()
  reply = VelkoConnect(host, port, user, password)
  if left(reply, 1) = '-' then do
    call VelkoCloseSocket   /* a refused login leaves the socket open */
    say 'sendmail: login failed:' reply
    exit 4
  end
  connected = 1
  say 'sendmail: sending' file '('stream(file, 'c', 'query size') 'bytes) with XTND XMIT'
  verdict = VelkoMailFile(file)
  /* "+..." accepted; "-ERR ..." the server refused XTND XMIT or the mail;
   * "-err ..." velkox could not send it or read a verdict. */
  if left(verdict, 1) = '-' then do
    if left(verdict, 4) == '-err' then do
      say 'sendmail: not sent:' verdict
      call VelkoCloseSocket   /* the server may be in the middle of the transfer */
    end
    else do
      say 'sendmail: the server refused the mail:' verdict
      call VelkoDisconnect
    end
    exit 5
  end
  say 'sendmail: the server says:' verdict
  reply = VelkoDisconnect()
  if reply \= 1 then say 'sendmail: QUIT failed:' reply '(the mail was accepted before)'
  return

describe_security:
  select
    when security = 'TLS' then return 'over TLS'
    when security = 'STARTTLS' & xmit then return 'with STLS'
    when security = 'STARTTLS' then return 'with STARTTLS'
    otherwise return 'in clear'
  end

usage:
  parse arg why
  say 'sendmail:' why
  say 'usage: regina sendmail.rexx host port from to file [security=none|tls|starttls]'
  say '                [cafile=PATH] [user=NAME] [password=SECRET|-]'
  say '                [auth=auto|plain|scram-sha-256|scram-sha-1|strongest|external|xoauth2|oauthbearer] [trace=FILE]'
  say '                [token=FILE [oauthcafile=PATH]]'
  say '                [connecttimeout=S] [replytimeout=S] [mailtimeout=S] [sendtimeout=S]'
  say '                [tlsfingerprint=sha256:HEX] [tlsname=NAME] [certfile=PEM [keyfile=PEM]]'
  say '                [tlsversion=1.2|1.3] [proxy=socks5://HOST:PORT] [sourceip=ADDRESS]'
  say '                [xmit]'
  exit 1

crashed:
  signal off syntax
  say 'sendmail: REXX error' rc 'in line' sigl':' errortext(rc)
  if connected & xmit then call VelkoCloseSocket
  if connected & \xmit then call VelkoSmtpDisconnect
  exit 6

/* VelkoOption refuses a value it cannot take with error 40: say so instead. */
option_taken: procedure
  parse arg name, value
  signal on syntax name option_refused
  call VelkoOption name, value
  return 1
option_refused:
  return 0
