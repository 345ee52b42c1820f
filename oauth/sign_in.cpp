/*
 * Carries a sign-in through two separate calls and hands out access tokens afterwards, with its
 * state in a TokenRecord in the file at path. start_sign_in writes a record with a pending flow;
 * finish_sign_in reads it back, polls the token endpoint or waits for the redirect, and stores the
 * tokens. access_token returns the stored token while it is fresh and renews it otherwise. Each of
 * them takes the file's lock before reading and keeps the lock object until it returns. Only the
 * open listener travels outside the file, in context.redirect.
 */
#include "oauth/sign_in.h"

#include <algorithm>
#include <memory>

#include "connection/trace.h"
#include "oauth/device_poll.h"
#include "oauth/encoding.h"
#include "oauth/https_client.h"
#include "oauth/loopback.h"
#include "oauth/replies.h"
#include "oauth/token_file.h"

namespace velkox::oauth {

namespace {

constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::size_t kVerifierBytes = 32;  // 43 characters, RFC 7636's least
// 128 random bits, which tie a redirect to the sign-in that asked for it.
constexpr std::size_t kStateBytes = 16;
constexpr std::size_t kLongestDescription = 200;

// The trace of one operation: what was asked of whom, and what came back,
// never a secret.
class OAuthTrace {
public:
    // With no path, or a file that cannot be opened, trace_ stays null and event does nothing, so
    // a trace that fails does not stop the sign-in.
    explicit OAuthTrace(const std::string& path)
    {
        if (path.empty()) return;
        trace_ = std::make_unique<Trace>();
        if (!trace_->open(path.c_str())) trace_.reset();
    }
    void event(const std::string& text)
    {
        if (trace_) trace_->event("OAuth: " + text);
    }

private:
    std::unique_ptr<Trace> trace_;
};

// An endpoint as texts name it: its address without a query.
std::string endpoint_name(const std::string& url)
{
    // Without a question mark find gives npos and the whole address stays; "host/token?x=1"
    // becomes "host/token".
    return url.substr(0, url.find('?'));
}

Result failure(ResultKind kind, std::string path = {})
{
    Result r;
    r.kind = kind;
    r.path = std::move(path);
    return r;
}

// The kind starts as file_unreadable and the statuses with a meaning of their own replace it. A
// missing file becomes not_signed_in, which finish_sign_in renames to nothing_begun.
Result file_failure(const FileRead& read, const std::string& path)
{
    Result r = failure(ResultKind::file_unreadable, path);
    r.error = read.error;
    if (read.status == FileStatus::unsafe) r.kind = ResultKind::file_unsafe;
    if (read.status == FileStatus::malformed) r.kind = ResultKind::file_malformed;
    if (read.status == FileStatus::missing) r.kind = ResultKind::not_signed_in;
    return r;
}

Result write_failure(int error, const std::string& path)
{
    Result r = failure(ResultKind::file_unwritable, path);
    r.error = error;
    return r;
}

// The server's description, when it is plain text and holds none of the
// secrets the exchange carried.
std::string safe_description(std::string_view text, const TokenRecord& record, std::string_view also_secret = {})
{
    // also_secret is for a secret the record does not hold, such as the authorization code. The
    // least length of 4 matters: an empty string is found in every text, and a very short one
    // would match ordinary words.
    if (also_secret.size() >= 4 && text.find(also_secret) != std::string_view::npos) return {};
    std::string out;
    // Each byte outside printable ASCII becomes one space, so line breaks and control characters
    // do not reach the script's text; a two-byte UTF-8 letter leaves two spaces.
    for (char c : text.substr(0, kLongestDescription))
        out += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) ? ' ' : c;
    // The search runs over the full text, not the shortened copy: a secret that begins at byte 190
    // and is cut at 200 would otherwise go unnoticed and show its first ten characters. One match
    // drops the whole description.
    for (const std::string* secret : {&record.client_secret, &record.device_code, &record.code_verifier,
                                      &record.refresh_token, &record.access_token, &record.state})
        if (secret->size() >= 4 && text.find(*secret) != std::string_view::npos) return {};
    return out;
}

// For replies that were not answered only; callers test that first, since an answered one would
// come out as endpoint_unreached.
Result endpoint_failure(const HttpsReply& reply, const std::string& url)
{
    Result r = failure(reply.status == HttpsReply::interrupted ? ResultKind::interrupted
                       : reply.status == HttpsReply::timed_out ? ResultKind::timed_out
                                                                : ResultKind::endpoint_unreached);
    r.endpoint = endpoint_name(url);
    r.detail = reply.reason;
    return r;
}

// What an error reply from the endpoint comes to.
Result refusal(const ReplyError& error, const std::string& url, const TokenRecord& record,
               std::string_view also_secret = {})
{
    Result r;
    switch (meaning_of(error.code)) {
    case ErrorMeaning::declined:
        r.kind = ResultKind::user_declined;
        break;
    case ErrorMeaning::expired:
        r.kind = ResultKind::code_expired;
        break;
    case ErrorMeaning::revoked:
        r.kind = ResultKind::grant_invalid;
        break;
    // Pending and slow_down land here together with the unknown codes; the code itself goes into
    // value.
    default:
        r.kind = ResultKind::endpoint_error;
        break;
    }
    r.endpoint = endpoint_name(url);
    // The error code is text of the server's choosing just like the description, so it passes the
    // same filter.
    r.value = safe_description(error.code, record, also_secret);
    r.detail = safe_description(error.description, record, also_secret);
    return r;
}

HttpsReply post(const Context& context, OAuthTrace& trace, const std::string& url, const FormFields& fields,
                platform::Deadline limit, const char* what)
{
    // One deadline spans connecting and the exchange: limits of 10,000 and 30,000 ms give 40 s in
    // all. A caller's limit can only shorten it, so with 5 s of the sign-in's wait left the
    // request gets 5 s.
    platform::Deadline deadline = platform::Deadline::after(context.clock, context.connect_limit_ms +
                                                                               context.request_limit_ms);
    if (!limit.unlimited()) deadline.at_ms = std::min(deadline.at_ms, limit.at_ms);
    trace.event("POST " + endpoint_name(url) + " (" + what + ")");
    // The form carries the secrets, so the trace gets the endpoint's name and the label in what,
    // not the fields.
    HttpsReply reply = post_form({url, form_encode(fields), context.ca_file, context.connect_limit_ms, deadline},
                                 context.clock);
    if (reply.status == HttpsReply::answered)
        trace.event("HTTP " + std::to_string(reply.http_status) + " from " + endpoint_name(url));
    else
        trace.event("no answer from " + endpoint_name(url) + ": " + reply.reason);
    return reply;
}

void add_client(FormFields& fields, const TokenRecord& record)
{
    // The secret travels as a form field. A client without one leaves the field out instead of
    // sending it empty.
    fields.emplace_back("client_id", record.client_id);
    if (!record.client_secret.empty()) fields.emplace_back("client_secret", record.client_secret);
}

// The tokens of a grant into the record; a refresh token the grant does
// not renew stays.
void store_grant(TokenRecord& record, const TokenGrant& grant)
{
    // Call this only once the reply is known to be a grant, as the old access token is
    // overwritten. The lifetime becomes a point in time because the file may be read much later:
    // 3599 s received at 1,000,000 is stored as 1,003,599.
    record.access_token = grant.access_token;
    // No expiry named: an hour, as the providers give.
    record.access_expires_at = unix_now() + (grant.expires_in > 0 ? grant.expires_in : 3600);
    // Storing an empty one would leave the next access_token call with nothing to renew by.
    if (!grant.refresh_token.empty()) record.refresh_token = grant.refresh_token;
}

// Forgets what belongs to one attempt; the tokens, endpoints, client and scope stay, as later
// renewals need them. With the flow at none, a second finish_sign_in reports nothing_begun.
void clear_pending(TokenRecord& record)
{
    record.pending = Flow::none;
    record.device_code.clear();
    record.interval_s = 0;
    record.pending_expires_at = 0;
    record.redirect_uri.clear();
    record.redirect_port = 0;
    record.state.clear();
    record.code_verifier.clear();
}

// A token endpoint's answer: the grant, or the failure it comes to.
std::optional<Result> grant_failure(const HttpsReply& reply, const TokenReply& parsed, const std::string& url,
                                    const TokenRecord& record, std::string_view also_secret = {})
{
    // An error object decides whatever the HTTP status is, since token endpoints send it with a
    // 400 or the like. A body that looks like a grant counts only with a 200. An empty optional
    // means success; the reply must have been answered.
    if (parsed.shape == ReplyShape::error) return refusal(parsed.error, url, record, also_secret);
    if (parsed.shape == ReplyShape::grant && reply.http_status == 200) return std::nullopt;
    Result r = failure(ResultKind::endpoint_unusable);
    r.endpoint = endpoint_name(url);
    r.number = reply.http_status;
    return r;
}

Result signed_in(const TokenRecord& record)
{
    Result r;
    r.kind = ResultKind::signed_in;
    // A token already past its end gives 0, not a negative number of seconds.
    r.number = static_cast<long>(std::max<std::int64_t>(record.access_expires_at - unix_now(), 0));
    return r;
}

Result start_device(const Context& context, OAuthTrace& trace, const std::string& path, TokenRecord& record)
{
    FormFields fields;
    add_client(fields, record);
    if (!record.scope.empty()) fields.emplace_back("scope", record.scope);
    // No sign-in deadline exists yet, so only post's own limit applies.
    HttpsReply reply = post(context, trace, record.device_endpoint, fields, platform::Deadline::never(),
                            "device authorization");
    if (reply.status != HttpsReply::answered) return endpoint_failure(reply, record.device_endpoint);
    DeviceReply parsed = read_device_reply(reply.body);
    if (parsed.shape == ReplyShape::error) return refusal(parsed.error, record.device_endpoint, record);
    if (parsed.shape != ReplyShape::grant || reply.http_status != 200) {
        Result r = failure(ResultKind::endpoint_unusable);
        r.endpoint = endpoint_name(record.device_endpoint);
        r.number = reply.http_status;
        return r;
    }
    record.pending = Flow::device;
    record.device_code = parsed.grant.device_code;
    record.interval_s = parsed.grant.interval;
    // Stored as a point in time, because finish_sign_in may run later and in another process.
    record.pending_expires_at = unix_now() + parsed.grant.expires_in;
    // The file is written before the user code is handed out, so the user is not sent to enter a
    // code that finish_sign_in could not find.
    if (int error = write_token_file(path, record); error != 0) return write_failure(error, path);
    Result r;
    r.kind = ResultKind::device_started;
    r.value = parsed.grant.verification_uri;
    r.detail = parsed.grant.user_code;
    return r;
}

Result start_browser(const Context& context, const std::string& path, TokenRecord& record,
                     const Provider& provider)
{
    // The listener stays local until the record is written; each early return below closes it
    // again.
    auto held = std::make_unique<BrowserRedirect>();
    held->path = path;
    // Listening comes first because the redirect address needs the real port. It also means the
    // browser can connect before finish_sign_in is called: the connection waits in the socket's
    // queue.
    if (int error = held->listener.listen_on(0); error != 0) {
        Result r = failure(ResultKind::listen_failed);
        r.error = error;
        return r;
    }
    record.pending = Flow::browser;
    record.redirect_port = held->listener.port();
    record.redirect_uri = "http://127.0.0.1:" + std::to_string(record.redirect_port) + "/";
    record.state = random_token(kStateBytes);
    record.code_verifier = random_token(kVerifierBytes);
    record.pending_expires_at = 0;
    // An empty string means no random bytes were to be had. Going on would be wrong: an empty
    // state would match a redirect that carries none.
    if (record.state.empty() || record.code_verifier.empty()) return write_failure(EIO, path);
    FormFields fields{{"response_type", "code"}, {"client_id", record.client_id},
                      {"redirect_uri", record.redirect_uri}};
    if (!record.scope.empty()) fields.emplace_back("scope", record.scope);
    fields.emplace_back("state", record.state);
    // Only the hash goes into the address. The verifier itself is sent later with the code, so
    // whoever sees just the address and the code cannot redeem it.
    fields.emplace_back("code_challenge", s256_challenge(record.code_verifier));
    fields.emplace_back("code_challenge_method", "S256");
    fields.insert(fields.end(), provider.authorize_extras.begin(), provider.authorize_extras.end());
    // Written before the listener is handed over and the address returned; a failure here leaves
    // context.redirect as it was.
    if (int error = write_token_file(path, record); error != 0) return write_failure(error, path);
    context.redirect = std::move(held);
    Result r;
    r.kind = ResultKind::browser_started;
    // An endpoint that already has a query gets the fields appended to it: "...?p=1" goes on with
    // "&response_type=code".
    const char joint = record.authorize_endpoint.find('?') == std::string::npos ? '?' : '&';
    r.value = record.authorize_endpoint + joint + form_encode(fields);
    return r;
}

// The wait's end: the limit given, else the device code's own end.
platform::Deadline finish_deadline(const Context& context, const TokenRecord& record, std::optional<long> seconds)
{
    // Serves a browser flow when the caller gave no limit.
    long wait_s = kBrowserWait_s;
    // The caller's limit wins over both defaults. A device code with 900 s left and an interval of
    // 5 gives 906 s; one already expired still gets 6 s.
    if (seconds)
        wait_s = *seconds;
    else if (record.pending == Flow::device)
        // one poll after the code's end, for the server to say expired_token
        wait_s = static_cast<long>(std::max<std::int64_t>(record.pending_expires_at - unix_now(), 0)) +
                 record.interval_s + 1;
    // The cap of a day is 86,400,000 ms, which fits an int.
    return platform::Deadline::after(context.clock, static_cast<int>(std::min(wait_s, 86'400L) * 1000));
}

Result waited_too_long(const platform::Deadline&, std::optional<long> seconds, const TokenRecord& record)
{
    Result r = failure(ResultKind::timed_out);
    // -1 says that the device code's lifetime set the limit, not a number of seconds chosen
    // beforehand.
    r.number = seconds ? *seconds : (record.pending == Flow::device ? -1 : kBrowserWait_s);
    return r;
}

Result finish_device(const Context& context, OAuthTrace& trace, TokenRecord& record, platform::Deadline deadline,
                     std::optional<long> seconds)
{
    // Lives outside the lambda because the failures after the switch need the last reply's reason
    // and HTTP status.
    HttpsReply last;
    // One poll of the token endpoint. poll_device supplies the limit of each request and decides
    // whether to ask again.
    auto ask = [&](platform::Deadline limit) {
        FormFields fields{{"grant_type", kDeviceGrantType}, {"device_code", record.device_code}};
        add_client(fields, record);
        last = post(context, trace, record.token_endpoint, fields, limit, "device code");
        PollAnswer answer;
        if (last.status == HttpsReply::interrupted) answer.status = PollAnswer::interrupted;
        if (last.status == HttpsReply::timed_out) answer.status = PollAnswer::timed_out;
        if (last.status == HttpsReply::unreached) answer.status = PollAnswer::unreached;
        // An answered reply leaves the status at its initial value, even when the body is
        // unusable; the shape tells the two apart.
        if (last.status == HttpsReply::answered) answer.reply = read_token_reply(last.body);
        if (answer.reply.shape == ReplyShape::error) trace.event("error " + answer.reply.error.code);
        return answer;
    };
    PollOutcome outcome = poll_device(context.clock, record.interval_s, deadline, ask);
    switch (outcome.end) {
    case PollEnd::granted:
        store_grant(record, outcome.reply.grant);
        return signed_in(record);
    case PollEnd::refused:
        return refusal(outcome.reply.error, record.token_endpoint, record);
    case PollEnd::interrupted:
        return failure(ResultKind::interrupted);
    case PollEnd::timed_out:
        return waited_too_long(deadline, seconds, record);
    // Covers both no answer at all and an answer that made no sense; the last reply below tells
    // which.
    case PollEnd::unreached:
        break;
    }
    if (last.status != HttpsReply::answered) return endpoint_failure(last, record.token_endpoint);
    Result r = failure(ResultKind::endpoint_unusable);
    r.endpoint = endpoint_name(record.token_endpoint);
    r.number = last.http_status;
    return r;
}

Result finish_browser(const Context& context, OAuthTrace& trace, const std::string& path, TokenRecord& record,
                      platform::Deadline deadline, std::optional<long> seconds)
{
    // Taken out of the context whatever follows, so the port is closed when this function returns.
    // A later call after a timeout or a signal listens anew.
    std::unique_ptr<BrowserRedirect> held = std::move(context.redirect);
    // The held listener serves only if it was opened for this file and this port. Otherwise, for
    // instance when the start ran in another process, the recorded port itself is bound again: the
    // browser was already given an address with it, so another port would not do.
    if (!held || held->path != path || held->listener.port() != record.redirect_port) {
        held = std::make_unique<BrowserRedirect>();
        if (int error = held->listener.listen_on(record.redirect_port); error != 0) {
            Result r = failure(ResultKind::listen_failed);
            r.number = record.redirect_port;
            r.error = error;
            return r;
        }
    }
    trace.event("waiting for the browser on " + record.redirect_uri);
    RedirectListener::Redirect redirect = held->listener.wait(context.clock, deadline);
    if (redirect.status == RedirectListener::Redirect::interrupted) return failure(ResultKind::interrupted);
    if (redirect.status == RedirectListener::Redirect::timed_out) return waited_too_long(deadline, seconds, record);
    if (redirect.status != RedirectListener::Redirect::received) {
        Result r = failure(ResultKind::listen_failed);
        r.number = record.redirect_port;
        r.error = redirect.error;
        return r;
    }
    trace.event("redirect received");
    // RFC 6749 section 10.12: only the answer to this sign-in's request counts.
    if (form_value(redirect.query, "state").value_or("") != record.state) {
        answer_browser(redirect.browser, false, "This answer does not belong to the sign-in velkox began.");
        return failure(ResultKind::state_mismatch);
    }
    // Looked at only after the state has matched, so a request from elsewhere cannot report a
    // refusal.
    if (std::optional<std::string> error = form_value(redirect.query, "error")) {
        answer_browser(redirect.browser, false, "The sign-in was refused.");
        Result r = failure(ResultKind::redirect_refused);
        r.value = safe_description(*error, record);
        r.detail = safe_description(form_value(redirect.query, "error_description").value_or(""), record);
        return r;
    }
    // A redirect without a code goes on with an empty one, and the endpoint's answer decides the
    // result.
    std::string code = form_value(redirect.query, "code").value_or("");
    // RFC 6749 wants the same redirect_uri here as in the browser's address, which is why the
    // record keeps it. The verifier must hash to the challenge sent there.
    FormFields fields{{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", record.redirect_uri},
                      {"code_verifier", record.code_verifier}};
    add_client(fields, record);
    // Bounded by what is left of the sign-in's own deadline, so waiting for the browser and
    // redeeming the code share one limit.
    HttpsReply reply = post(context, trace, record.token_endpoint, fields, deadline, "authorization code");
    TokenReply parsed = read_token_reply(reply.body);
    // The code is passed along as a further secret to filter, since the record does not hold it.
    std::optional<Result> failed = reply.status != HttpsReply::answered
                                       ? std::optional<Result>(endpoint_failure(reply, record.token_endpoint))
                                       : grant_failure(reply, parsed, record.token_endpoint, record, code);
    if (failed) {
        // The browser has been kept waiting until now so that its page can tell how the exchange
        // went.
        answer_browser(redirect.browser, false, "velkox could not finish the sign-in: see the script.");
        return *failed;
    }
    store_grant(record, parsed.grant);
    answer_browser(redirect.browser, true, "Signed in. You may close this window.");
    return signed_in(record);
}

// Whether the old access token may stand in for a renewal that failed: the
// endpoint did not answer (or not usably), and the token has more than
// kStillUsable_s left.
constexpr std::int64_t kStillUsable_s = 60;

bool still_usable(const TokenRecord& record, const Result& failed)
{
    // A refusal by the server does not count, nor does an interrupt. With 61 s left the old token
    // is handed out; with exactly 60 it is not.
    const bool unanswered = failed.kind == ResultKind::endpoint_unreached ||
                            failed.kind == ResultKind::endpoint_unusable || failed.kind == ResultKind::timed_out;
    return unanswered && !record.access_token.empty() && record.access_expires_at - unix_now() > kStillUsable_s;
}

// Keeps the lock beside the record read under it, so a caller that holds the one holds the other
// through its request and its write. When failed is set, the record is still empty.
struct LockedRecord {
    TokenFileLock lock;
    std::optional<Result> failed;
    TokenRecord record;
};

// Takes the file's lock and reads it; a missing file is fine when allowed.
void lock_and_read(const Context& context, const std::string& path, bool missing_allowed, LockedRecord& locked)
{
    // The wait for the lock lasts as long as one request may take, because another process may
    // hold it during a renewal.
    platform::Deadline deadline = platform::Deadline::after(
        context.clock, context.connect_limit_ms + context.request_limit_ms);
    switch (locked.lock.acquire(path, context.clock, deadline)) {
    case TokenFileLock::held:
        break;
    case TokenFileLock::interrupted:
        locked.failed = failure(ResultKind::interrupted);
        return;
    case TokenFileLock::timed_out:
    case TokenFileLock::failed:
        locked.failed = failure(ResultKind::lock_failed, path);
        locked.failed->error = locked.lock.error();
        return;
    }
    FileRead read = read_token_file(path);
    if (read.status == FileStatus::ok) {
        locked.record = std::move(read.record);
        return;
    }
    // Returning without a failure leaves an empty record, which start_sign_in does not look at.
    if (read.status == FileStatus::missing && missing_allowed) return;
    locked.failed = file_failure(read, path);
}

}  // namespace

Result start_sign_in(const Context& context, const std::string& path, const Provider& provider,
                     const Client& client)
{
    LockedRecord locked;
    lock_and_read(context, path, true, locked);
    // A file that others may read is refused here too: its secrets may be out already.
    if (locked.failed && locked.failed->kind != ResultKind::file_malformed) return *locked.failed;
    OAuthTrace trace(context.trace_path);
    trace.event("sign-in with " + provider.name + " begins");
    // Starts from an empty record, so nothing of an earlier sign-in is carried over. The old file
    // stays until the flow writes the new one: a start that fails before that leaves the earlier
    // tokens in place.
    TokenRecord record;
    record.provider = provider.name;
    record.token_endpoint = provider.token_endpoint;
    record.device_endpoint = provider.device_endpoint;
    record.authorize_endpoint = provider.authorize_endpoint;
    record.client_id = client.id;
    record.client_secret = client.secret;
    // The client's scope replaces the provider's default; the two are not joined.
    record.scope = client.scope.empty() ? provider.scope : client.scope;
    // Among the known providers Microsoft has a device endpoint and goes this way, while Google
    // has none and goes to the browser.
    if (!record.device_endpoint.empty()) return start_device(context, trace, path, record);
    return start_browser(context, path, record, provider);
}

Result finish_sign_in(const Context& context, const std::string& path, std::optional<long> seconds)
{
    LockedRecord locked;
    lock_and_read(context, path, false, locked);
    if (locked.failed) {
        // The same missing file means something else here: there is no sign-in to finish.
        if (locked.failed->kind == ResultKind::not_signed_in) locked.failed->kind = ResultKind::nothing_begun;
        return *locked.failed;
    }
    TokenRecord& record = locked.record;
    // The file exists but holds no started sign-in, as after one that was already finished.
    if (record.pending == Flow::none) return failure(ResultKind::nothing_begun, path);
    OAuthTrace trace(context.trace_path);
    platform::Deadline deadline = finish_deadline(context, record, seconds);
    Result result = record.pending == Flow::device ? finish_device(context, trace, record, deadline, seconds)
                                                   : finish_browser(context, trace, path, record, deadline, seconds);
    if (result.kind != ResultKind::signed_in) {
        // A code that can no longer be used is forgotten; a wait cut short
        // may be taken up again.
        if (result.kind == ResultKind::interrupted || result.kind == ResultKind::timed_out) return result;
        // The browser flow stays pending in the file: a redirect with the wrong state, say, does
        // not end it, and another call can wait on the same port.
        if (record.pending == Flow::browser) return result;
        clear_pending(record);
        // The result of this write is not looked at, since the sign-in's own failure is what the
        // caller gets.
        write_token_file(path, record);
        return result;
    }
    // Clearing first lets a single write both store the tokens and forget the attempt. If it
    // fails, that failure replaces signed_in, as the tokens would be gone once this returns.
    clear_pending(record);
    if (int error = write_token_file(path, record); error != 0) return write_failure(error, path);
    trace.event("signed in");
    return result;
}

Result access_token(const Context& context, const std::string& path)
{
    LockedRecord locked;
    lock_and_read(context, path, false, locked);
    if (locked.failed) return *locked.failed;
    TokenRecord& record = locked.record;
    Result r;
    r.kind = ResultKind::access_token;
    // The usual case ends here, without a request or a trace.
    if (access_token_fresh(record, unix_now())) {
        r.value = record.access_token;
        return r;
    }
    // Neither token means the sign-in was begun but not finished; an access token alone means it
    // has run out and only a new sign-in helps.
    if (record.refresh_token.empty())
        return failure(record.access_token.empty() ? ResultKind::not_signed_in : ResultKind::no_refresh_token, path);
    OAuthTrace trace(context.trace_path);
    FormFields fields{{"grant_type", "refresh_token"}, {"refresh_token", record.refresh_token}};
    add_client(fields, record);
    HttpsReply reply = post(context, trace, record.token_endpoint, fields, platform::Deadline::never(), "refresh");
    TokenReply parsed = read_token_reply(reply.body);
    std::optional<Result> failed = reply.status != HttpsReply::answered
                                       ? std::optional<Result>(endpoint_failure(reply, record.token_endpoint))
                                       : grant_failure(reply, parsed, record.token_endpoint, record);
    if (failed) {
        if (parsed.shape == ReplyShape::error) trace.event("error " + parsed.error.code);
        // Renewing early must not turn an endpoint that is down for a
        // moment into a failure while the token still works.
        if (still_usable(record, *failed)) {
            trace.event("renewal failed; the access token still lasts a while");
            // The record is not written, so the next call tries to renew again.
            r.value = record.access_token;
            return r;
        }
        return *failed;
    }
    store_grant(record, parsed.grant);
    // Written before the token is handed out: a server may replace the refresh token at each
    // renewal, and the new one would otherwise exist only in memory.
    if (int error = write_token_file(path, record); error != 0) return write_failure(error, path);
    trace.event(parsed.grant.refresh_token.empty() ? "access token renewed"
                                                   : "access token and refresh token renewed");
    r.value = record.access_token;
    return r;
}

}  // namespace velkox::oauth
