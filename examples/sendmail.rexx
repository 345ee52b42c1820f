/* sendmail.rexx: send a prepared mail file through a POP3 server that takes
 * mail with the extension command XTND XMIT.
 *
 *   regina sendmail.rexx host port user password file
 *
 * The file holds the whole message as it should go out: headers, an empty
 * line, the body. Lines may end in LF or CR LF; velkox sends them as CR LF,
 * doubles a dot at the start of a line and ends the mail with the "." line.
 * Ctrl-Z characters are not sent; two in a row, or one at the very start of
 * the file, end the mail there (see docs/reference.md). The server decides what
 * to do with the message (normally it reads the recipients from the headers).
 * A password of "-" is taken from the environment variable POP3_PASSWORD.
 *
 * Prints the server's verdict. Exit codes: 0 the server accepted the mail;
 * 1 wrong arguments or unreadable file; 2 velkox cannot be loaded; 4 connect
 * or login failed; 5 the server refused the mail (or XTND XMIT), or the
 * transfer failed; 6 a REXX error.
 *
 * Run from a build tree with REGINA_ADDON_DIR=<folder holding libvelkox.so>.
 */
signal on syntax name crashed
connected = 0

parse arg host port user password file extra
if file = '' | extra \= '' then call usage 'missing or extra arguments'
if \datatype(port, 'W') then call usage 'port must be a number:' port
if port < 1 | port > 65535 then call usage 'port must be 1 to 65535:' port
if stream(file, 'c', 'query exists') = '' then call usage 'no such file:' file
if password = '-' then do
  password = value('POP3_PASSWORD', , 'ENVIRONMENT')
  if password = '' then call usage 'password "-" needs POP3_PASSWORD in the environment'
end

rc = RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER')
if rc \= 0 & rc \= 10 then do   /* 10: registered already */
  say 'sendmail: cannot load velkox (RxFuncAdd gave' rc'); install libvelkox.so or'
  say '          set REGINA_ADDON_DIR to the folder that holds it'
  exit 2
end
call VelkoRegister
call VelkoOption 'TEXTS', 'READABLE'   /* failure texts as plain text */

say 'sendmail: connecting to' host 'port' port 'as' user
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
exit 0

usage:
  parse arg why
  say 'sendmail:' why
  say 'usage: regina sendmail.rexx host port user password file'
  exit 1

crashed:
  signal off syntax
  say 'sendmail: REXX error' rc 'in line' sigl':' errortext(rc)
  if connected then call VelkoCloseSocket
  exit 6
