/* oauth.rexx: sign in to a mail provider with OAuth 2.0, once, so that
 * fetchmail.rexx and sendmail.rexx log in with token=FILE from then on
 * (velkox renews the access token by itself when it runs out).
 *
 *   regina oauth.rexx provider client_id tokenfile [option ...]
 *
 *   provider    google: the sign-in happens in a browser on this machine;
 *               microsoft or microsoft:TENANT: on any device, with a code;
 *               other: an authorization server named by the options
 *               tokenurl= and deviceurl= or authorizeurl=
 *   client_id   the id of the application registered with the provider
 *               (Google: a "Desktop app" client; Microsoft: an app registration
 *               with public client flows allowed)
 *   tokenfile   where velkox keeps the tokens: made with mode 0600, and refused
 *               later when others may read it. What it held before is replaced.
 *
 *   options, in any order, each at most once:
 *     secret=-              the client secret (Google issues one) from the
 *                           environment variable OAUTH_CLIENT_SECRET, so that it
 *                           does not show in the process list
 *     scope=SCOPE,SCOPE     the scopes to ask for, separated by commas, instead of
 *                           the provider's (Google: https://mail.google.com/;
 *                           Microsoft: POP3, SMTP and offline_access)
 *     wait=SECONDS          how long to wait for the user, 1 to 86400 (default: as
 *                           long as the code lasts, or 300 s for the browser)
 *     tokenurl=URL deviceurl=URL authorizeurl=URL
 *                           the endpoints of an "other" provider (HTTPS)
 *     oauthcafile=PATH      trust the CA certificates in PATH for the provider's
 *                           HTTPS instead of the system's trust store
 *     trace=FILE            append what was asked of the provider to FILE (no
 *                           secret is ever written there)
 *
 *   e.g. regina oauth.rexx microsoft 00000000-1111-2222-3333-444444444444 ~/.outlook.token
 *        OAUTH_CLIENT_SECRET=GOCSPX-... \
 *          regina oauth.rexx google 1234-abc.apps.googleusercontent.com ~/.gmail.token secret=-
 *   then regina fetchmail.rexx outlook.office365.com 995 alice@example.com - ~/inbox \
 *          security=tls token=$HOME/.outlook.token
 *
 * Exit codes: 0 signed in; 1 wrong arguments; 2 velkox cannot be loaded, or
 * it has no OAuth functions; 4 the sign-in failed (the reason is printed);
 * 6 interrupted or a REXX error.
 *
 * Run from a build tree with REGINA_ADDON_DIR=<folder holding libvelkox.so>.
 */
signal on halt name interrupted
signal on syntax name crashed

parse arg provider client tokenfile options
if tokenfile = '' then call usage 'missing arguments'
secret = ''
scope = ''
wait = ''
endpoint. = ''
oauthcafile = ''
tracefile = ''
given = ''
do i = 1 to words(options)
  option = word(options, i)
  parse var option key '=' value
  key = translate(key)
  if wordpos(key, given) > 0 then call usage 'option given twice:' option
  given = given key
  if pos('=', option) = 0 | value = '' then call usage 'an option needs a value:' option
  select
    when key = 'SECRET' then do
      if value \= '-' then call usage 'secret=- takes the secret from OAUTH_CLIENT_SECRET'
      secret = value('OAUTH_CLIENT_SECRET', , 'ENVIRONMENT')
      if secret = '' then call usage 'secret=- needs OAUTH_CLIENT_SECRET in the environment'
    end
    when key = 'SCOPE' then scope = translate(value, ' ', ',')
    when key = 'WAIT' then do
      if verify(value, '0123456789') > 0 | length(value) > 5 then
        call usage 'wait= is whole seconds, 1 to 86400:' option
      if value < 1 | value > 86400 then call usage 'wait= is 1 to 86400 seconds:' option
      wait = value
    end
    when wordpos(key, 'TOKENURL DEVICEURL AUTHORIZEURL') > 0 then endpoint.key = value
    when key = 'OAUTHCAFILE' then oauthcafile = value
    when key = 'TRACE' then tracefile = value
    otherwise call usage 'unknown option:' option
  end
end
if translate(provider) = 'OTHER' then do
  /* The endpoints go to velkox in a stem: p.TOKEN, p.DEVICE or p.AUTHORIZE. */
  if endpoint.TOKENURL = '' then call usage 'provider other needs tokenurl='
  if endpoint.DEVICEURL = '' & endpoint.AUTHORIZEURL = '' then
    call usage 'provider other needs deviceurl= or authorizeurl='
  p.TOKEN = endpoint.TOKENURL
  if endpoint.DEVICEURL \= '' then p.DEVICE = endpoint.DEVICEURL
  if endpoint.AUTHORIZEURL \= '' then p.AUTHORIZE = endpoint.AUTHORIZEURL
  p.SCOPE = scope
  provider = 'p.'
end
else if endpoint.TOKENURL || endpoint.DEVICEURL || endpoint.AUTHORIZEURL \= '' then
  call usage 'tokenurl=, deviceurl= and authorizeurl= are for provider other'

rc = RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER')
if rc \= 0 & rc \= 10 then do   /* 10: registered already */
  say 'oauth: cannot load velkox (RxFuncAdd gave' rc'); install libvelkox.so or'
  say '       set REGINA_ADDON_DIR to the folder that holds it'
  exit 2
end
call VelkoRegister
if RxFuncQuery('VelkoOAuthStart') \= 0 then do
  say 'oauth: this velkox ('VelkoVersion()') has no OAuth sign-in; it came with 1.3.0'
  exit 2
end
call VelkoOption 'TEXTS', 'READABLE'   /* failure texts as plain text */
if oauthcafile \= '' then call VelkoOption 'OAUTHCAFILE', oauthcafile
if tracefile \= '' then call VelkoOption 'TRACE', tracefile

/* Step 1: the provider gives a code to enter, or velkox an address to open. */
say 'oauth: step 1 of 3: asking the provider to begin the sign-in'
started = VelkoOAuthStart(tokenfile, provider, client, secret, scope)
if left(started, 1) = '-' then call finish 4, 'could not begin:' started
if word(started, 3) = 'and' then do
  parse var started . address . . code
  say 'oauth: step 2 of 3: on any device, open' address
  say '                    and enter the code' code', then sign in as the mail account'
end
else do
  parse var started . address
  say 'oauth: step 2 of 3: open this address in a browser on this machine and sign in'
  say '                    as the mail account (the browser comes back to velkox):'
  say address
end

/* Step 3: wait for the user; the tokens go into the token file. */
say 'oauth: step 3 of 3: waiting for the sign-in (Ctrl-C gives up)'
if wait = '' then finished = VelkoOAuthFinish(tokenfile)
else finished = VelkoOAuthFinish(tokenfile, wait)
if left(finished, 1) = '-' then call finish 4, 'sign-in failed:' finished
say 'oauth:' finished
say 'oauth: the tokens are in' tokenfile'; log in with token='tokenfile
exit 0

finish:
  parse arg code, why
  say 'oauth:' why
  exit code

usage:
  parse arg why
  say 'oauth:' why
  say 'usage: regina oauth.rexx google|microsoft[:TENANT]|other client_id tokenfile'
  say '                [secret=-] [scope=SCOPE,...] [wait=SECONDS] [oauthcafile=PATH]'
  say '                [tokenurl=URL deviceurl=URL|authorizeurl=URL] [trace=FILE]'
  exit 1

interrupted:
  say 'oauth: interrupted; sign in again when you are ready'
  exit 6

crashed:
  say 'oauth: REXX error' rc 'in line' sigl':' errortext(rc)
  exit 6
