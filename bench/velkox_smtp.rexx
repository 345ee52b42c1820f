/* Benchmark client with velkox's SMTP submission: one session, every message
   in one VelkoSmtpSend call (a stem of files), or with MODE 'each' one
   VelkoSmtpSend a message.
   regina velkox_smtp.rexx CAFILE HOST PORT USER PASSWORD FROM TO LISTFILE [MODE]
   LISTFILE names one message file a line; each goes from FROM to TO over
   STARTTLS (the server verified with CAFILE) after AUTH as USER. Prints
   "elapsed SECONDS" from the connect to the end of QUIT, the span smtplib's
   session is timed over (the list is read before).
   Exits 10 with a note when the library does not register the SMTP calls. */
parse arg cafile host port user password sender rcpt listfile mode
call RxFuncAdd 'VelkoRegister', 'velkox', 'VELKOREGISTER'
call VelkoRegister
if RxFuncQuery('VelkoSmtpConnect') <> 0 | RxFuncQuery('VelkoSmtpSend') <> 0 then do
  say 'VelkoSmtpConnect / VelkoSmtpSend are not registered by this build of velkox'
  exit 10
end
call VelkoOption 'SECURITY', 'STARTTLS'
call VelkoOption 'CAFILE', cafile
f.0 = 0
do while lines(listfile) > 0
  file = linein(listfile)
  if file = '' then iterate
  n = f.0 + 1
  f.n = file
  f.0 = n
end
call time 'R'
reply = VelkoSmtpConnect(host, port, user, password)
if left(reply, 1) = '-' then do
  say 'SMTP connect failed:' reply
  exit 1
end
/* Every file in one call: a stem of files goes out pipelined, many mails
   in flight at once; or one call a file. */
if mode = 'each' then do i = 1 to f.0
  reply = VelkoSmtpSend(sender, rcpt, f.i)
  if left(reply, 1) = '-' then do
    say 'sending' f.i 'failed:' reply
    exit 2
  end
end
else do
  reply = VelkoSmtpSend(sender, rcpt, 'f.', 'res.')
  if left(reply, 1) = '-' then do
    say 'sending failed:' reply
    exit 2
  end
end
reply = VelkoSmtpDisconnect()
if left(reply, 1) = '-' then do
  say 'QUIT failed:' reply
  exit 3
end
say 'elapsed' time('E')
say 'sent' f.0 'messages'
exit 0
