/* fetchmail.rexx: fetch every message of a POP3 mailbox into a local mailbox file.
 *
 *   regina fetchmail.rexx host port user password mailbox [delete]
 *
 * Each message is appended to the file `mailbox` behind a separator line
 * (CR LF, twenty 0x01 bytes, CR LF); the file is created when missing. With
 * `delete` (or -d) a message is deleted on the server once it is safely in
 * the file, and only then; a message whose append failed is never deleted.
 * A password of "-" is taken from the environment variable POP3_PASSWORD, so
 * that it does not show in the process list.
 *
 * While it runs the script holds the lock file mailbox'.lck'; a second fetch
 * into the same mailbox waits a few seconds and then gives up. A lock file
 * left behind by a fetch that was killed must be removed by hand. Ctrl-C
 * and SIGTERM are caught: the lock is removed and nothing is deleted, once
 * the velkox call in progress has returned (at most its wait limit).
 *
 * Exit codes: 0 all messages fetched; 1 wrong arguments; 2 velkox cannot be
 * loaded; 3 mailbox locked or lock file not creatable; 4 connect or login
 * failed; 5 a POP3 step failed (nothing more is fetched, messages already
 * stored and deleted stay so); 6 interrupted or a REXX error.
 *
 * Run from a build tree with REGINA_ADDON_DIR=<folder holding libvelkox.so>.
 */
signal on halt name interrupted
signal on syntax name crashed

locked = 0
connected = 0
mailbox = ''

parse arg host port user password mailbox option extra
if mailbox = '' | extra \= '' then call usage 'missing or extra arguments'
if \datatype(port, 'W') then call usage 'port must be a number:' port
if port < 1 | port > 65535 then call usage 'port must be 1 to 65535:' port
select
  when option = '' then delete = 0
  when wordpos(translate(option), 'DELETE -D') > 0 then delete = 1
  otherwise call usage 'unknown option:' option
end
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

/* Take the mailbox's lock: mailbox'.lck'. */
call lock_mailbox

/* Log in. */
say 'fetchmail: connecting to' host 'port' port 'as' user
reply = VelkoConnect(host, port, user, password)
if left(reply, 1) = '-' then do
  call VelkoCloseSocket   /* a refused login leaves the socket open */
  call finish 4, 'login failed:' reply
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

/* Fetch them one by one. */
total_octets = 0
total_written = 0
deleted = 0
do n = 1 to count
  reply = VelkoSendCommand('LIST' n)
  parse var reply status . size .
  if status \= '+OK' | \datatype(size, 'W') then
    call fail_fetch 'LIST' n 'failed:' reply

  before = file_size(mailbox)
  reply = VelkoSendCommandNoWait('RETR' n)
  if reply \= 1 then call fail_fetch 'RETR' n 'could not be sent:' reply
  stored = VelkoAppendFile(mailbox)
  written = file_size(mailbox) - before
  if stored \= 1 then do
    why = 'message' n 'could not be stored in' mailbox '(file not writable, no reply',
          'within 60 s, or connection lost); it is not deleted on the server'
    if written > 0 then why = why || '; the mailbox now ends with' written 'bytes of it'
    call fail_fetch why
  end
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
  say 'usage: regina fetchmail.rexx host port user password mailbox [delete]'
  exit 1

/* Every way out: close the connection, drop the lock, say why, exit. */
finish:
  parse arg code, why
  if connected then call VelkoCloseSocket
  connected = 0
  if locked then call VelkoUnlock mailbox, ''
  locked = 0
  if why \= '' then say 'fetchmail:' why
  exit code

interrupted:
  say 'fetchmail: interrupted; the session is closed without QUIT, nothing is deleted'
  call finish 6

crashed:
  signal off syntax
  say 'fetchmail: REXX error' rc 'in line' sigl':' errortext(rc)
  call finish 6
