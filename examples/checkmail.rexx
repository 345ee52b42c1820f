/* checkmail.rexx: show what waits in a POP3 mailbox, without fetching or deleting.
 *
 *   regina checkmail.rexx host port user password
 *
 * Prints how many messages there are and their total size, then for each
 * message its size and its From, Date and Subject headers. The headers come
 * from "TOP n 0" (the header of message n and no line of its body) into a
 * stem with VelkoSendCommandLines; a header line that begins with a blank or
 * a tab continues the one before it and is joined to it. A password of "-"
 * is taken from the environment variable POP3_PASSWORD.
 *
 * Exit codes: 0 done; 1 wrong arguments; 2 velkox cannot be loaded; 4 connect
 * or login failed; 5 a POP3 command failed.
 */
parse arg host port user password extra
if password = '' | extra \= '' then do
  say 'usage: regina checkmail.rexx host port user password'
  exit 1
end
if password = '-' then password = value('POP3_PASSWORD', , 'ENVIRONMENT')

rc = RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER')
if rc \= 0 & rc \= 10 then do   /* 10: registered already */
  say 'checkmail: cannot load velkox (RxFuncAdd gave' rc')'
  exit 2
end
call VelkoRegister
call VelkoOption 'TEXTS', 'READABLE'   /* failure texts as plain text */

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
do m = 1 to list.0
  parse var list.m n size .
  reply = VelkoSendCommandLines('TOP' n 0, 'head.')
  if left(reply, 1) = '-' then call fail 'TOP' n '0 failed:' reply
  /* Unfold: field.1 ... field.fields are the header's lines joined up. */
  fields = 0
  do i = 1 to head.0 while head.i \== ''   /* an empty line ends the header */
    first = left(head.i, 1)
    if fields > 0 & (first == ' ' | first == '09'x) then
      field.fields = field.fields || head.i
    else do
      fields = fields + 1
      field.fields = head.i
    end
  end
  say
  say 'message' n',' size 'octets'
  say '  From:   ' header('From')
  say '  Date:   ' header('Date')
  say '  Subject:' header('Subject')
end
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

fail:
  parse arg why
  say 'checkmail:' why
  call VelkoDisconnect
  exit 5
