/*
 * Turns the result of an OAuth operation into the text a script receives. A success becomes an
 * accepted outcome and anything else a failed one, whose sentence is chosen by the result's kind:
 * failure_text words some kinds itself, passes those about a server's answer to endpoint_text and
 * leaves the rest to file_text. The outcome then goes through hand_back_result, which applies the
 * CLASSIC or READABLE form, so the texts here are written with plain spaces. No state is kept
 * between calls.
 */
#include "package/hand_back_oauth.h"

#include <cstring>
#include <string>

#include "package/hand_back.h"

namespace velkox {

namespace {

using oauth::ResultKind;

// A name the script gave, kept short in a text.
std::string shown(const std::string& text)
{
    // Up to 200 bytes pass unchanged; a name of 201 comes back as its first 200 and "...", 203 in
    // all.
    constexpr std::size_t kLongest = 200;
    return text.size() <= kLongest ? text : text.substr(0, kLongest) + "...";
}

// Zero means that no system error was recorded; strerror(0) would word that as a success in the
// middle of a failure text.
std::string system_error(int error)
{
    return error != 0 ? std::strerror(error) : "unknown error";
}

// READABLE's fuller form: the short text with the server's words after it.
std::string with_detail(const std::string& text, const std::string& detail)
{
    return detail.empty() ? text : text + " (" + detail + ")";
}

std::string success_text(const oauth::Result& r)
{
    switch (r.kind) {
    case ResultKind::device_started:
        return "open " + r.value + " and enter " + r.detail;
    case ResultKind::browser_started:
        return "open " + r.value;
    case ResultKind::signed_in:
        return "+OK signed in; the access token lasts " + std::to_string(r.number) + " seconds";
    // The remaining successful kinds carry their whole answer in value, which goes back without
    // any wording.
    default:
        return r.value;
    }
}

std::string file_text(const oauth::Result& r)
{
    const std::string file = "token file " + shown(r.path);
    switch (r.kind) {
    case ResultKind::file_unsafe:
        return "-err " + file + " may be read by others or belongs to another user: chmod 600 it";
    case ResultKind::file_unreadable:
        return "-err " + file + " cannot be read: " + system_error(r.error);
    case ResultKind::file_unwritable:
        return "-err " + file + " cannot be written: " + system_error(r.error);
    case ResultKind::file_malformed:
        return "-err " + shown(r.path) + " is not a velkox token file";
    case ResultKind::lock_failed:
        // Error 0 here means that the lock stayed held elsewhere, not that the system refused it,
        // so there is no system reason to quote.
        return r.error == 0 ? "-err " + file + " stays locked by another script"
                            : "-err " + file + " cannot be locked: " + system_error(r.error);
    case ResultKind::nothing_begun:
        return "-err no sign-in begun in " + shown(r.path) + ": call VelkoOAuthStart first";
    case ResultKind::not_signed_in:
        return "-err " + shown(r.path) + " holds no sign-in: sign in with VelkoOAuthStart and VelkoOAuthFinish";
    // Reached by each kind that neither failure_text nor this switch names. A new failure kind
    // needs its own case, or it is reported as an expired access token.
    default:
        return "-err the access token in " + shown(r.path) +
               " has expired and there is no refresh token: sign in again";
    }
}

std::string endpoint_text(const oauth::Result& r)
{
    switch (r.kind) {
    case ResultKind::endpoint_unreached:
        return "-err no answer from " + r.endpoint;
    case ResultKind::endpoint_unusable:
        return "-err " + r.endpoint + " answered HTTP " + std::to_string(r.number) + " with no usable answer";
    case ResultKind::endpoint_error:
        return "-err " + r.endpoint + " refused: " + r.value;
    case ResultKind::user_declined:
        return "-err the sign-in was declined (" + r.value + " from " + r.endpoint + ")";
    case ResultKind::code_expired:
        return "-err the code expired before the sign-in was finished (" + r.value + " from " + r.endpoint +
               "): start again";
    // Of the six kinds that failure_text sends here, only grant_invalid is left for this branch.
    default:
        return "-err the sign-in was revoked or has expired (" + r.value + " from " + r.endpoint +
               "): sign in again";
    }
}

std::string failure_text(const oauth::Result& r)
{
    switch (r.kind) {
    case ResultKind::unknown_provider:
        return "-err unknown OAuth provider " + shown(r.value);
    case ResultKind::incomplete_provider:
        return "-err provider stem " + shown(r.value) + " has no " + r.detail;
    case ResultKind::state_mismatch:
        return "-err the redirect does not belong to this sign-in (its state differs): start again";
    case ResultKind::redirect_refused:
        return "-err the sign-in was refused: " + r.value;
    case ResultKind::listen_failed:
        return "-err cannot listen on 127.0.0.1 port " + std::to_string(r.number) + ": " + system_error(r.error);
    case ResultKind::timed_out:
        // The order matters: a named endpoint means one request went unanswered, whatever number
        // holds. Without one, a negative number means the code's own expiry ended the wait, and
        // otherwise it is the limit, so 120 gives "within 120 seconds".
        if (!r.endpoint.empty()) return "-err no answer from " + r.endpoint + " in time";
        if (r.number < 0) return "-err sign-in not finished before the code expired";
        return "-err sign-in not finished within " + std::to_string(r.number) + " seconds";
    case ResultKind::interrupted:
        return "-err OAuth wait interrupted by a signal";
    case ResultKind::endpoint_unreached:
    case ResultKind::endpoint_unusable:
    case ResultKind::endpoint_error:
    case ResultKind::user_declined:
    case ResultKind::code_expired:
    case ResultKind::grant_invalid:
        return endpoint_text(r);
    default:
        return file_text(r);
    }
}

// What READABLE adds: the server's description, libcurl's reason.
std::string readable_detail(const oauth::Result& r)
{
    // Kinds whose short text already includes detail, such as incomplete_provider, stay out of
    // this list, or READABLE would show it twice.
    switch (r.kind) {
    case ResultKind::endpoint_unreached:
    case ResultKind::endpoint_error:
    case ResultKind::user_declined:
    case ResultKind::code_expired:
    case ResultKind::grant_invalid:
    case ResultKind::redirect_refused:
        return r.detail;
    default:
        return {};
    }
}

}  // namespace

Outcome oauth_outcome(const oauth::Result& result)
{
    Outcome outcome;
    if (result.succeeded()) {
        outcome.verdict = Verdict::accepted;
        outcome.text = success_text(result);
        return outcome;
    }
    outcome.verdict = Verdict::failed;
    outcome.failure = Failure::text;
    // Together with the leading "-err " of each failure text, this makes CLASSIC end the text in a
    // NUL. Without that leading "-", hand_back_result would treat the text as a quote, shorten it
    // and drop the NUL.
    outcome.library_text = true;
    outcome.text = failure_text(result);
    std::string detail = readable_detail(result);
    // Left empty when there is no detail; hand_back_result then uses the short text for READABLE
    // too.
    if (!detail.empty()) outcome.readable = with_detail(outcome.text, detail);
    return outcome;
}

void hand_back_oauth(const oauth::Result& result, TextForm form, RXSTRING& rexx_result)
{
    hand_back_result(oauth_outcome(result), form, rexx_result, result.succeeded());
}

}  // namespace velkox
