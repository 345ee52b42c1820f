/* Benchmark client with velkox.
   regina velkox_client.rexx [tls=CAFILE] HOST PORT USER PASSWORD MODE FIRST LAST PATH
     noop   N         sends NOOP N times (FIRST = N)
     append A B PATH  retrieves messages A to B, each appended to PATH
     appenddele A B PATH  as append, each message deleted (DELE) once appended
     get    N PATH    retrieves message N into PATH (FIRST = N, LAST unused)
     uidl   N PATH    sends UIDL N times, the lines into a stem (FIRST = N, LAST
                      unused); the last listing's lines are appended to PATH after
                      the timing
   tls=CAFILE: POP3 over TLS from the first byte, the server verified with CAFILE.
   Prints "elapsed SECONDS" for the work between login and QUIT. */
parse arg host port user password mode first last path
call RxFuncAdd 'VelkoRegister', 'velkox', 'VELKOREGISTER'
call VelkoRegister
if abbrev(host, 'tls=') then do
  call VelkoOption 'SECURITY', 'TLS'
  call VelkoOption 'CAFILE', substr(host, 5)
  parse arg . host port user password mode first last path
end
reply = VelkoConnect(host, port, user, password)
if left(reply, 1) <> '+' then do
  say 'connect failed:' reply
  exit 1
end
call time 'R'
select
  when mode = 'noop' then
    do first
      reply = VelkoSendCommand('NOOP')
      if left(reply, 3) <> '+OK' then do
        say 'NOOP failed:' reply
        exit 2
      end
    end
  when mode = 'append' then
    do n = first to last
      if VelkoSendCommandNoWait('RETR' n) <> 1 then exit 3
      if VelkoAppendFile(path) <> 1 then do
        say 'append of message' n 'failed'
        exit 4
      end
    end
  when mode = 'appenddele' then
    do n = first to last
      if VelkoSendCommandNoWait('RETR' n) <> 1 then exit 3
      if VelkoAppendFile(path) <> 1 then do
        say 'append of message' n 'failed'
        exit 4
      end
      reply = VelkoSendCommand('DELE' n)
      if left(reply, 3) <> '+OK' then do
        say 'DELE' n 'failed:' reply
        exit 4
      end
    end
  when mode = 'get' then do
    if VelkoSendCommandNoWait('RETR' first) <> 1 then exit 3
    if VelkoGetFile(path) <> 1 then do
      say 'retrieval of message' first 'failed'
      exit 4
    end
  end
  when mode = 'uidl' then
    do first
      reply = VelkoSendCommandLines('UIDL', 'uidl.')
      if left(reply, 1) <> '+' then do
        say 'UIDL failed:' reply
        exit 4
      end
    end
  otherwise
    say 'unknown mode' mode
    exit 5
end
say 'elapsed' time('E')
if mode = 'uidl' & path <> '' then do
  do i = 1 to uidl.0
    call lineout path, uidl.i
  end
  call stream path, 'c', 'close'
end
call VelkoDisconnect
exit 0
