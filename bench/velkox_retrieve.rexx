/* Benchmark client with velkox's pipelined retrieval.
   regina velkox_retrieve.rexx HOST PORT USER PASSWORD KEEP|DELETE PATH [PIPELINING]
   Lists the messages with UIDL into the stem u., then hands the stem to
   VelkoRetrieve, which fetches every listed message into the mailbox file PATH
   (and with DELETE deletes each once it is written), then logs out.
   PIPELINING is the option's value for the session (AUTO when not given).
   Exits 10 with a note when the library does not register VelkoRetrieve. */
parse arg host port user password mode path pipelining
call RxFuncAdd 'VelkoRegister', 'velkox', 'VELKOREGISTER'
call VelkoRegister
if RxFuncQuery('VelkoRetrieve') <> 0 then do
  say 'VelkoRetrieve is not registered by this build of velkox'
  exit 10
end
if pipelining <> '' then call VelkoOption 'PIPELINING', pipelining
reply = VelkoConnect(host, port, user, password)
if left(reply, 1) <> '+' then do
  say 'connect failed:' reply
  exit 1
end
reply = VelkoSendCommandLines('UIDL', 'u.')
if left(reply, 3) <> '+OK' then do
  say 'UIDL failed:' reply
  exit 2
end
retrieved = VelkoRetrieve('u.', path, mode)
if left(retrieved, 1) = '-' | retrieved = 0 then do
  say 'VelkoRetrieve failed:' retrieved
  exit 3
end
say 'retrieved' u.0 'messages:' retrieved
call VelkoDisconnect
exit 0
