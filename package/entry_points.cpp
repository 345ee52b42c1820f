/*
 * Implements the functions that REXX scripts call: each checks its arguments, runs an operation of
 * the lock-file, POP3, SMTP or OAuth code and puts the answer into the result string. What must
 * outlive a call is kept in package_state(): the two connections with their sessions, the
 * settings, the last shortfall, the UIDL listing and the browser redirect. Calls that need a
 * connection go through on_connection or on_smtp_connection, which answer by themselves when
 * VelkoConnect or VelkoSmtpConnect has not come first. The retrieval functions answer with a bare
 * flag or count and leave the reason for a shortfall to VelkoLastError.
 */
#include "package/entry_points.h"

#include <cctype>
#include <vector>
#include <cstring>
#include <memory>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "connection/raw_receive.h"
#include "lockfiles/lock_files.h"
#include "package/arguments.h"
#include "package/function_table.h"
#include "package/hand_back.h"
#include "package/hand_back_oauth.h"
#include "oauth/sign_in.h"
#include "package/options.h"
#include "package/package_state.h"
#include "package/stems.h"
#include "platform/ascii.h"
#include "platform/halt_signals.h"
#include "pop3/commands.h"
#include "pop3/login.h"
#include "pop3/reply_lines.h"
#include "pop3/retrieve.h"
#include "pop3/retrieve_list.h"
#include "pop3/transmit.h"
#include "smtp/session.h"
#include "smtp/submission.h"

using namespace velkox;

namespace {

// An operation that fails is still a valid call: its failure is told in the result string.
// kIncorrectCall is for arguments that cannot be used; it makes the interpreter raise an error in
// the script, and the result string is left unset.
constexpr APIRET kValidCall = 0;
constexpr APIRET kIncorrectCall = 40;

// A fixed-count function needs exactly that many arguments, none omitted.
bool arguments_present(ULONG argc, const RXSTRING* argv, ULONG expected)
{
    if (argc != expected) return false;
    // An omitted argument has a null strptr. An empty string has a pointer and length 0, so it
    // counts as present.
    for (ULONG i = 0; i < argc; ++i)
        if (!argv[i].strptr) return false;
    return true;
}

// Looked up at each use, so a change made through VelkoOption holds from the next result on.
TextForm text_form()
{
    return package_state().settings.texts;
}

// Runs the body of an entry point; nothing it throws reaches the
// interpreter, which gets a failure text naming the function instead.
template <typename Body>
APIRET guarded(const char* function, PRXSTRING result, Body body) noexcept
{
    try {
        // The body's own return code passes through, so a body may still answer kIncorrectCall, as
        // VelkoOption's does.
        return body();
    } catch (const std::exception& e) {
        hand_back_internal_failure(text_form(), *result, function, e.what());
    } catch (...) {
        hand_back_internal_failure(text_form(), *result, function, "unknown exception");
    }
    // Reached only after an exception.
    return kValidCall;
}

// What a call on the connection hands back when the process never connected.
enum class BeforeConnect { not_connected_text, zero };

// Runs an operation on a connection: whether it was ever connected is
// asked here, once, and not_connected hands back what a call before the
// connect gets. Bytes read ahead by an earlier call are dropped, as they
// always were: each call reads its own reply.
template <typename Operation, typename NotConnected>
APIRET on_connection_of(Connection& conn, const char* function, PRXSTRING result, NotConnected not_connected,
                        Operation operation)
{
    return guarded(function, result, [&] {
        // not_connected has to fill the result itself, since the operation is skipped entirely.
        if (!conn.connect_called) {
            not_connected();
            return kValidCall;
        }
        conn.read_ahead.clear();
        operation(conn);
        return kValidCall;
    });
}

// The same on the process's POP3 connection.
template <typename Operation, typename Unconnected = void (*)()>
APIRET on_connection(const char* function, PRXSTRING result, BeforeConnect before, Operation operation,
                     Unconnected unconnected = [] {})
{
    // unconnected runs before the result is filled, for calls that owe the script more than a
    // result, such as the stem of VelkoSendCommandLines. The zero answer fits both the flag of
    // VelkoGetFile and the count of VelkoRetrieve.
    return on_connection_of(package_state().pop3, function, result, [&] {
        unconnected();
        if (before == BeforeConnect::zero)
            set_flag_result(*result, false);
        else
            hand_back_not_connected(text_form(), *result);
    }, operation);
}

// The text comes from conn.outcome, so this belongs right after the operation, before anything
// else is done with the connection.
void hand_back(Connection& conn, PRXSTRING result, bool succeeded)
{
    hand_back_result(conn.outcome, text_form(), *result, succeeded);
}

APIRET lock_operation(ULONG argc, PRXSTRING argv, PRXSTRING result, bool (*operation)(const char*))
{
    if (!arguments_present(argc, argv, 2)) return kIncorrectCall;
    char path[kLockPathCapacity];
    // Names that make no usable path are reported as an incorrect call, so that a "0" from the
    // lock functions speaks of the file operation alone.
    if (!build_lock_path(path, argv[0].strptr, argv[1].strptr)) return kIncorrectCall;
    set_flag_result(*result, operation(path));
    return kValidCall;
}

// Why the last call that answers with a flag or a count fell short, for
// VelkoLastError; empty after one that did everything.
Outcome& last_shortfall()
{
    return package_state().last_shortfall;
}

// Until the call says otherwise, what it fell short of is the connect.
void expect_a_connect()
{
    // Set before on_connection is entered, because a call without a connect never reaches the
    // operation and so never reaches remember_shortfall.
    Outcome not_connected;
    not_connected.verdict = Verdict::failed;
    not_connected.failure = Failure::not_connected;
    not_connected.details.subject = "VelkoConnect";
    last_shortfall() = not_connected;
}

void remember_shortfall(const Connection& conn, bool complete)
{
    // A copy, so that later commands on the connection do not change what VelkoLastError tells.
    last_shortfall() = complete ? Outcome{} : conn.outcome;
    // A refusal with no line of the server's to quote.
    if (!complete && !last_shortfall().is_own_failure() && last_shortfall().text.empty()) {
        // Without this the stored outcome would have neither a failure nor a text, which is
        // exactly what VelkoLastError takes for "nothing went wrong".
        last_shortfall().failure = Failure::message_refused;
        last_shortfall().verdict = Verdict::failed;
    }
}

APIRET retrieval(const char* function, ULONG argc, PRXSTRING argv, PRXSTRING result,
                 MailboxMode mode)
{
    if (!arguments_present(argc, argv, 1)) return kIncorrectCall;
    expect_a_connect();
    return on_connection(function, result, BeforeConnect::zero, [&](Connection& conn) {
        // conn.outcome is copied straight after the retrieval, while it still describes it; the
        // script itself gets only the flag.
        bool stored = retrieve_into_mailbox(conn, argv[0].strptr, mode);
        remember_shortfall(conn, stored);
        set_flag_result(*result, stored);
    });
}

std::optional<RetrieveMode> retrieve_mode(const RXSTRING& word)
{
    // An omitted word becomes an empty one and so means KEEP. Case does not matter, but blanks do:
    // "delete" is taken, " DELETE" is not, and the unknown word ends as an incorrect call instead
    // of falling back to a mode.
    std::string text = ascii_upper(std::string_view(word.strptr ? word.strptr : "", word.strptr ? word.strlength : 0));
    if (text.empty() || text == "KEEP") return RetrieveMode::keep;
    if (text == "DELETE") return RetrieveMode::remove;
    return std::nullopt;
}

void set_count_result(RXSTRING& result, std::size_t count)
{
    std::string digits = std::to_string(count);
    hand_back_bytes(result, digits.data(), digits.size());
}

// VELKOCLOSESOCKET and VELKODISCONNECT: "1", or the failure's text.
void flag_or_failure_text(Connection& conn, PRXSTRING result, bool succeeded)
{
    if (succeeded)
        set_flag_result(*result, true);
    else
        hand_back_result(conn.outcome, text_form(), *result, false);
}

// Borrows the interpreter's bytes, so the view must not outlive the call. The length is kept, so
// zero bytes inside do not cut it short. Callers rule out an omitted argument first.
std::string_view view_of(const RXSTRING& s)
{
    return {s.strptr, s.strlength};
}

// With the command UIDL (the whole listing), what the reply lists is kept
// for the session's later VelkoRetrieve with a record.
std::function<void(const ReplyLines&)> keep_uid_listing(const RXSTRING& command)
{
    std::string word(command.strptr, command.strlength);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.pop_back();
    // "uidl" with trailing blanks is the whole listing; "UIDL 3" concerns one message and leaves
    // the kept listing alone. The empty function tells the caller that there is nothing to keep.
    if (!equal_ignoring_case(word, "UIDL")) return {};
    // Dropped before the command is sent, so a UIDL that fails leaves no listing, not an outdated
    // one.
    package_state().pop3_uid_listing.reset();
    // Run later with the reply's lines. The new listing is built completely before it replaces the
    // state, so a throw halfway stores nothing.
    return [](const ReplyLines& lines) {
        UidListing listing;
        for (std::string_view line : lines.complete_lines()) listing.take_line(line);
        package_state().pop3_uid_listing = std::move(listing);
    };
}

}  // namespace

// VelkoLock and VelkoUnlock build the path from their two arguments through the same function, so
// the same pair of arguments names the same file in both.
VELKOX_FUNCTION(VELKOLOCK)
{
    return guarded("VelkoLock", result, [&] { return lock_operation(argc, argv, result, create_lock_file); });
}

VELKOX_FUNCTION(VELKOUNLOCK)
{
    return guarded("VelkoUnlock", result, [&] { return lock_operation(argc, argv, result, delete_lock_file); });
}

VELKOX_FUNCTION(VELKODELAY)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoDelay", result, [&] {
        // Borrows the clock of the POP3 connection, which needs no connect for that. A pause cut
        // short hands back a text in place of "1".
        if (pause_100_ms(package_state().pop3.clock()))
            set_flag_result(*result, true);
        else
            hand_back_pause_interrupted(text_form(), *result);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOCONNECT)
{
    if (!arguments_present(argc, argv, 4)) return kIncorrectCall;
    return guarded("VelkoConnect", result, [&] {
        // Does not go through on_connection, since this is the call that may come first.
        Connection& conn = package_state().pop3;
        // A new session: the last one's listing numbers other messages.
        package_state().pop3_uid_listing.reset();
        // parse_port never refuses: "995x" gives 995, text without digits gives 0, and "65646"
        // gives 110, because only 65646 - 65536 remains in 16 bits. The account's pointers and
        // views borrow the arguments and are good for this call only.
        Account account{argv[0].strptr, parse_port(argv[1].strptr), view_of(argv[2]), view_of(argv[3])};
        hand_back(conn, result,
                  connect_and_login(conn, package_state().pop3_session, package_state().settings, account));
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOCLOSESOCKET)
{
    (void)argc;
    (void)argv;
    return on_connection("VelkoCloseSocket", result, BeforeConnect::not_connected_text, [&](Connection& conn) {
        // The flag form is used because success has no reply worth quoting here; failure still
        // gives the full text.
        flag_or_failure_text(conn, result, close_connection(conn));
    });
}

VELKOX_FUNCTION(VELKODISCONNECT)
{
    (void)argc;
    (void)argv;
    return on_connection("VelkoDisconnect", result, BeforeConnect::not_connected_text, [&](Connection& conn) {
        flag_or_failure_text(conn, result, disconnect(conn));
    });
}

VELKOX_FUNCTION(VELKOMAILFILE)
{
    if (!arguments_present(argc, argv, 1)) return kIncorrectCall;
    return on_connection("VelkoMailFile", result, BeforeConnect::not_connected_text, [&](Connection& conn) {
        hand_back(conn, result, transmit_mail_file(conn, argv[0].strptr));
    });
}

// Differs from VelkoAppendFile in the mailbox mode alone; argument check, shortfall and flag are
// shared in retrieval.
VELKOX_FUNCTION(VELKOGETFILE)
{
    return retrieval("VelkoGetFile", argc, argv, result, MailboxMode::create);
}

VELKOX_FUNCTION(VELKOAPPENDFILE)
{
    return retrieval("VelkoAppendFile", argc, argv, result, MailboxMode::append);
}

// Runs a pipelined retrieval of the list a stem names and hands back the
// count of entries handled; complete fills in what the request needs
// beyond the list. The list is read once, before anything is sent. Ctrl-C
// and SIGTERM end the call at once and reach the script as ever.
template <typename Complete>
APIRET retrieve_stem_list(const char* function, PRXSTRING result, const std::string& stem, Complete complete)
{
    expect_a_connect();
    return on_connection(function, result, BeforeConnect::zero, [&](Connection& conn) {
        platform::HaltWatch halts;
        platform::VariablePool& variables = platform::interpreter_variables();
        // stem already ends in its period, so for "LIST." the count is read from LIST.0.
        std::optional<std::size_t> count = stem_count(variables.get(stem + "0"));
        RetrieveRequest request;
        // complete runs only once the count is known to be good. VelkoHeaders relies on this: its
        // output stem is not dropped for a list that cannot be read.
        if (!count || !complete(request)) {
            conn.fail(Failure::stem_not_a_count, {.subject = stem});
            remember_shortfall(conn, false);
            set_count_result(*result, 0);
            return;
        }
        RetrievalEntries entries;
        std::size_t handled = 0;
        // When an entry cannot be read, nothing is retrieved: handled stays 0 and the call is
        // remembered as short.
        if (read_list_entries(conn, variables, stem, *count, entries)) {
            // The request holds pointers to entries, the session and the listing, so entries has
            // to live until retrieve_list returns.
            request.entries = &entries;
            request.pipelining = package_state().settings.pipelining;
            request.session = &package_state().pop3_session;
            const std::optional<UidListing>& listing = package_state().pop3_uid_listing;
            // Null unless the script has taken a whole UIDL listing through VelkoSendCommandLines
            // since the last VelkoConnect.
            request.uid_listing = listing ? &*listing : nullptr;
            handled = retrieve_list(conn, request);
        }
        // With 5 entries and 4 handled the script gets "4" and VelkoLastError has the reason. A
        // stem.0 of 0 with nothing handled is complete, which tells an empty list from a failure
        // that also answers "0".
        remember_shortfall(conn, handled == *count);
        set_count_result(*result, handled);
    });
}

VELKOX_FUNCTION(VELKORETRIEVE)
{
    // The stem and the target must be given. The mode and the record may be left out, either by a
    // shorter call or by an omitted argument.
    if (argc < 2 || argc > 4 || !argv[0].strptr || !argv[1].strptr) return kIncorrectCall;
    std::optional<std::string> stem = stem_name(view_of(argv[0]));
    std::optional<RetrieveMode> mode = retrieve_mode(argc > 2 ? argv[2] : RXSTRING{0, nullptr});
    if (!stem || !mode) return kIncorrectCall;
    // An empty record argument means the same as none.
    const char* record = argc > 3 && argv[3].strptr && argv[3].strlength > 0 ? argv[3].strptr : nullptr;
    return retrieve_stem_list("VelkoRetrieve", result, *stem, [&](RetrieveRequest& request) {
        request.target = argv[1].strptr;
        request.mode = *mode;
        request.record = record;
        // Nothing here can fail, so the retrieval goes on.
        return true;
    });
}

VELKOX_FUNCTION(VELKOHEADERS)
{
    if (!arguments_present(argc, argv, 2)) return kIncorrectCall;
    std::optional<std::string> list = stem_name(view_of(argv[0]));
    std::optional<std::string> into = stem_name(view_of(argv[1]));
    // Both stems are checked before the list is read or anything is sent.
    if (!list || !into) return kIncorrectCall;
    platform::VariablePool& variables = platform::interpreter_variables();
    return retrieve_stem_list("VelkoHeaders", result, *list, [&](RetrieveRequest& request) {
        // Called with an entry's index and its lines: with "H." as the output stem and i = 2 the
        // lines go to H.2.1, H.2.2 and so on. The views point into lines, so they must be stored
        // before this returns, and the result of storing them is passed back to the retrieval.
        request.headers = [&](std::size_t i, const ReplyLines& lines) {
            std::vector<std::string_view> values = lines.complete_lines();
            return variables.set_stem(*into + std::to_string(i) + ".", values);
        };
        // Clears what an earlier, longer run left in the output stem. If that fails, the call ends
        // before anything is sent.
        return variables.drop_stem(*into);
    });
}

VELKOX_FUNCTION(VELKOLASTERROR)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoLastError", result, [&] {
        const Outcome& shortfall = last_shortfall();
        // The same test as in remember_shortfall: neither a failure nor a text means that the last
        // retrieval was complete. Nothing is cleared, so asking twice gives the same answer.
        if (!shortfall.is_own_failure() && shortfall.text.empty())
            set_empty_result(*result);
        else
            hand_back_result(shortfall, text_form(), *result, false);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOSENDCOMMAND)
{
    if (!arguments_present(argc, argv, 1)) return kIncorrectCall;
    return on_connection("VelkoSendCommand", result, BeforeConnect::not_connected_text, [&](Connection& conn) {
        hand_back(conn, result, run_command(conn, argv[0].strptr));
    });
}

VELKOX_FUNCTION(VELKOSENDCOMMANDNOWAIT)
{
    if (!arguments_present(argc, argv, 1)) return kIncorrectCall;
    return on_connection("VelkoSendCommandNoWait", result, BeforeConnect::not_connected_text,
                         [&](Connection& conn) {
                             // Success has no reply to quote and gives "1", where VelkoSendCommand
                             // hands back the connection's outcome; failure takes its text from
                             // conn.outcome as there.
                             if (send_command_nowait(conn, argv[0].strptr))
                                 set_flag_result(*result, true);
                             else
                                 hand_back(conn, result, false);
                         });
}

VELKOX_FUNCTION(VELKOSENDCOMMANDLINES)
{
    if (!arguments_present(argc, argv, 2)) return kIncorrectCall;
    // Checked before sending, so a bad stem name costs no command on the server.
    std::optional<std::string> stem = stem_name({argv[1].strptr, argv[1].strlength});
    if (!stem) return kIncorrectCall;
    return on_connection("VelkoSendCommandLines", result, BeforeConnect::not_connected_text,
                         [&](Connection& conn) {
                             // keep_uid_listing is evaluated before the command runs, so the old
                             // listing is already gone when a new UIDL goes out.
                             hand_back(conn, result,
                                       run_command_into_stem(conn, platform::interpreter_variables(),
                                                             argv[0].strptr, *stem, keep_uid_listing(argv[0])));
                         },
                         // The stem says "no lines" all the same.
                         [&] {
                             // A script that loops up to stem.0 without looking at the result then
                             // finds no lines, instead of those of an earlier call. The result
                             // itself is still the "not connected" text.
                             platform::VariablePool& variables = platform::interpreter_variables();
                             if (variables.drop_stem(*stem)) variables.set_stem(*stem, {});
                         });
}

VELKOX_FUNCTION(VELKORECVDATA)
{
    (void)argc;
    (void)argv;
    return on_connection("VelkoRecvData", result, BeforeConnect::not_connected_text, [&](Connection& conn) {
        // Three answers, kept apart: bytes as they came, with their length, so that zero bytes
        // survive; an empty string when there was nothing; and the failure's text.
        RawReceive received = receive_raw(conn);
        switch (received.status) {
        case RawReceive::data:
            hand_back_bytes(*result, received.bytes.data(), received.bytes.size());
            break;
        case RawReceive::nothing:
            set_empty_result(*result);
            break;
        case RawReceive::failed:
            hand_back(conn, result, false);
            break;
        }
    });
}

VELKOX_FUNCTION(VELKOOPTION)
{
    if (argc < 1 || argc > 2 || !argv[0].strptr) return kIncorrectCall;
    return guarded("VelkoOption", result, [&] {
        // Left without a value when the second argument is omitted, which only asks for the
        // setting. An empty string is a value and is passed on as one.
        std::optional<std::string_view> value;
        if (argc == 2 && argv[1].strptr) value = std::string_view(argv[1].strptr, argv[1].strlength);
        std::optional<std::string> before = exchange_option(
            package_state().settings, std::string_view(argv[0].strptr, argv[0].strlength), value);
        // exchange_option gives nothing for a request it does not take, and the script then gets
        // an incorrect call. Otherwise the result is the setting as it was before this call, so a
        // script can put it back later.
        if (!before) return kIncorrectCall;
        hand_back_bytes(*result, before->data(), before->size());
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOREGISTER)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoRegister", result, [&] {
        // The table ends at the entry whose name is null. VelkoDeregister walks the same table, so
        // a function added there is both registered and removed.
        for (const FunctionEntry* f = kFunctionTable; f->name; ++f)
            platform::register_function(f->name, f->entry);
        set_flag_result(*result, true);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKODEREGISTER)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoDeregister", result, [&] {
        for (const FunctionEntry* f = kFunctionTable; f->name; ++f)
            platform::deregister_function(f->name);
        set_flag_result(*result, true);
        return kValidCall;
    });
}

// The version of this build of the package, from the CMake project version.
VELKOX_FUNCTION(VELKOVERSION)
{
    (void)argc;
    (void)argv;
    return guarded("VelkoVersion", result, [&] {
        hand_back_bytes(*result, VELKOX_VERSION, std::strlen(VELKOX_VERSION));
        return kValidCall;
    });
}

namespace {

// A call on the SMTP connection before VelkoSmtpConnect gets this text, in
// the form of the library's own failure texts.
template <typename Operation>
APIRET on_smtp_connection(const char* function, PRXSTRING result, Operation operation)
{
    // A connection of its own, apart from the POP3 one, so connecting to one server does not count
    // as connecting to the other.
    Connection& conn = package_state().smtp;
    return on_connection_of(conn, function, result, [&] {
        // Fills conn.outcome, from which hand_back makes the text. last_shortfall is left alone,
        // so VelkoLastError does not change with SMTP calls.
        conn.fail(Failure::not_connected, {.subject = "VelkoSmtpConnect"});
        hand_back(conn, result, false);
    }, operation);
}

// The recipients of VelkoSmtpSend: one address, or the values of stem.1 to
// stem.n when the argument names a stem whose stem.0 is n. Nothing (with a
// message) when the stem's count is not a number.
// stem.1 ... stem.n, n from stem.0; nothing, with a message, when stem.0 is
// no count or a value is missing.
std::optional<std::vector<std::string>> stem_values(Connection& conn, const std::string& stem, const char* what)
{
    platform::VariablePool& variables = platform::interpreter_variables();
    std::optional<std::size_t> count = stem_count(variables.get(stem + "0"));
    if (!count) {
        conn.fail(Failure::stem_not_a_number, {.subject = stem, .reason = what});
        return std::nullopt;
    }
    std::vector<std::string> values;
    // REXX stems count from 1. With stem.0 at 3 and stem.2 unset, the call fails naming entry 2
    // and returns nothing, so no mail goes out to part of a list.
    for (std::size_t i = 1; i <= *count; ++i) {
        std::optional<std::string> value = variables.get(stem + std::to_string(i));
        if (!value) {
            conn.fail(Failure::stem_entry_missing, {.number = i, .subject = stem});
            return std::nullopt;
        }
        values.push_back(std::move(*value));
    }
    return values;
}

std::optional<std::vector<std::string>> recipients_of(Connection& conn, std::string_view argument)
{
    std::optional<std::string> stem = stem_name(argument);
    // stem_name demands a closing period and no other, so an ordinary address falls through to
    // here and becomes a list of one.
    if (!stem) return std::vector<std::string>{std::string(argument)};
    return stem_values(conn, *stem, "recipients");
}

// The RCPT replies into the results stem: results.1 ... and results.0.
void set_results(const std::string& stem, const std::vector<std::string>& replies)
{
    std::vector<std::string_view> values(replies.begin(), replies.end());
    platform::VariablePool& variables = platform::interpreter_variables();
    // Dropping first keeps old entries from showing through: after five replies and then two,
    // results.3 is gone. The views borrow from replies, which outlives the call.
    if (variables.drop_stem(stem)) variables.set_stem(stem, values);
}

// Each mail's verdict as the results stem holds it: the server's reply, or
// velkox's failure text with its spaces.
std::vector<std::string> verdict_texts(const std::vector<Outcome>& verdicts)
{
    // The texts keep the order of the verdicts, one for each, so positions in the stem match
    // positions in the report.
    std::vector<std::string> texts;
    texts.reserve(verdicts.size());
    for (const Outcome& verdict : verdicts) texts.push_back(compose_text(verdict).text);
    return texts;
}

}  // namespace

VELKOX_FUNCTION(VELKOSMTPCONNECT)
{
    if (!arguments_present(argc, argv, 4)) return kIncorrectCall;
    return guarded("VelkoSmtpConnect", result, [&] {
        Connection& conn = package_state().smtp;
        smtp::Account account{argv[0].strptr, parse_port(argv[1].strptr), view_of(argv[2]), view_of(argv[3])};
        // Uses the SMTP connection and session only, so a script can have a POP3 session open at
        // the same time.
        hand_back(conn, result, smtp::connect(conn, package_state().smtp_session, package_state().settings, account));
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOSMTPSEND)
{
    if ((argc != 3 && argc != 4) || !arguments_present(3, argv, 3)) return kIncorrectCall;
    std::optional<std::string> results;
    // An omitted fourth argument is the same as a call with three. A given one must be a stem
    // name, and that is settled before any mail is sent.
    if (argc == 4 && argv[3].strptr) {
        results = stem_name(view_of(argv[3]));
        if (!results) return kIncorrectCall;
    }
    return on_smtp_connection("VelkoSmtpSend", result, [&](Connection& conn) {
        smtp::SendReport report;
        // On failure the reason is already in conn.outcome, where the hand_back at the end finds
        // it.
        std::optional<std::vector<std::string>> recipients = recipients_of(conn, view_of(argv[1]));
        // A stem of files: each one a mail to the same recipients, the
        // results one verdict a mail; one file: the results are its RCPT
        // replies.
        std::optional<std::string> files_stem = stem_name(view_of(argv[2]));
        // Read only once the recipients are known, so a failure there is not overwritten by one
        // about the files.
        std::optional<std::vector<std::string>> files;
        if (recipients && files_stem) files = stem_values(conn, *files_stem, "mail files");
        else if (recipients) files = std::vector<std::string>{std::string(view_of(argv[2]))};
        bool sent = false;
        if (recipients && files) {
            // The recipients are moved into the envelope; the optional still tests true afterwards
            // but no longer holds the list.
            smtp::Envelope envelope{view_of(argv[0]), std::move(*recipients)};
            sent = smtp::send_mails(conn, package_state().smtp_session, envelope, *files, report);
        }
        // Done whether or not anything was sent. If the recipients or files could not be read, the
        // report is still empty, and the script finds an empty results stem instead of the last
        // call's.
        if (results) set_results(*results, files_stem ? verdict_texts(report.verdicts) : report.rcpt_replies);
        hand_back(conn, result, sent);
    });
}

VELKOX_FUNCTION(VELKOSMTPDISCONNECT)
{
    (void)argc;
    (void)argv;
    return on_smtp_connection("VelkoSmtpDisconnect", result, [&](Connection& conn) {
        flag_or_failure_text(conn, result, smtp::disconnect(conn));
    });
}

namespace {

// A text argument that is given, or empty when omitted.
std::string text_of(ULONG argc, const RXSTRING* argv, ULONG i)
{
    // The index is tested first, so an argument beyond argc is never looked at.
    return i < argc && argv[i].strptr ? std::string(argv[i].strptr, argv[i].strlength) : std::string();
}

// The provider a name or a stem gives: p.TOKEN, and p.DEVICE (the device
// flow) or p.AUTHORIZE (the browser flow), p.SCOPE its default scope.
std::optional<oauth::Provider> provider_of(std::string_view argument, oauth::Result& refused)
{
    // Anything that is not a stem name is looked up among the known providers. For the stem "my."
    // the variables read are MY.TOKEN, MY.DEVICE, MY.AUTHORIZE and MY.SCOPE.
    std::optional<std::string> stem = stem_name(argument);
    if (!stem) {
        std::optional<oauth::Provider> known = oauth::known_provider(argument);
        if (!known) {
            refused.kind = oauth::ResultKind::unknown_provider;
            refused.value = argument;
        }
        return known;
    }
    platform::VariablePool& variables = platform::interpreter_variables();
    oauth::Provider provider;
    provider.name = *stem;
    // An unset variable and an empty one count the same from here on.
    provider.token_endpoint = variables.get(*stem + "TOKEN").value_or("");
    provider.device_endpoint = variables.get(*stem + "DEVICE").value_or("");
    provider.authorize_endpoint = variables.get(*stem + "AUTHORIZE").value_or("");
    provider.scope = variables.get(*stem + "SCOPE").value_or("");
    // Filled in before the checks, so refused also holds this kind when a provider is returned. It
    // has meaning only when the function returns nothing.
    refused.kind = oauth::ResultKind::incomplete_provider;
    refused.value = *stem;
    if (provider.token_endpoint.empty()) {
        refused.detail = *stem + "TOKEN";
        return std::nullopt;
    }
    // One of the two endpoints is enough, since each serves a flow of its own. A missing scope is
    // no reason to refuse.
    if (provider.device_endpoint.empty() && provider.authorize_endpoint.empty()) {
        refused.detail = *stem + "DEVICE or " + *stem + "AUTHORIZE";
        return std::nullopt;
    }
    return provider;
}

oauth::Context oauth_context()
{
    PackageState& state = package_state();
    const ScriptSettings& settings = state.settings;
    // The values follow the order of Context's fields. The clock and the redirect are references:
    // through the latter, the listener that VelkoOAuthStart opens is still there for
    // VelkoOAuthFinish, while the Context itself lasts one call.
    return {platform::system_platform().clock(), settings.oauth_ca_file, settings.limits.connect_ms,
            settings.limits.reply_line_ms, settings.trace_path, state.oauth_redirect};
}

// VelkoOAuthFinish's limit: whole seconds, 1 to a day.
std::optional<long> finish_limit(const RXSTRING& argument, bool& acceptable)
{
    // Nothing is returned both for an omitted argument and for a bad one; acceptable tells them
    // apart.
    acceptable = true;
    if (!argument.strptr) return std::nullopt;
    std::string digits(argument.strptr, argument.strlength);
    // "300" gives 300, while "", "0", "+5", "1e3" and "86401" are refused. The five-digit cap
    // comes before std::stol, which therefore cannot overflow; it also refuses "000300".
    acceptable = !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos &&
                 std::stol(digits) >= 1 && std::stol(digits) <= 86'400;
    return acceptable ? std::optional<long>(std::stol(digits)) : std::nullopt;
}

bool file_argument(ULONG argc, const RXSTRING* argv)
{
    // A zero byte inside would end the path early in the system calls, and another file than the
    // one named would be opened.
    return argc >= 1 && argv[0].strptr && argv[0].strlength > 0 &&
           std::memchr(argv[0].strptr, '\0', argv[0].strlength) == nullptr;
}

}  // namespace

VELKOX_FUNCTION(VELKOOAUTHSTART)
{
    // The file, the provider and a client id that is not empty are required. The secret and the
    // scope may be omitted and are then passed on as empty strings.
    if (argc < 3 || argc > 5 || !file_argument(argc, argv) || !argv[1].strptr || !argv[2].strptr ||
        argv[2].strlength == 0)
        return kIncorrectCall;
    return guarded("VelkoOAuthStart", result, [&] {
        oauth::Result refused;
        std::optional<oauth::Provider> provider = provider_of(view_of(argv[1]), refused);
        // Stands as the answer unless a provider was found, in which case the sign-in's own result
        // replaces it.
        oauth::Result outcome = refused;
        if (provider) {
            oauth::Client client{text_of(argc, argv, 2), text_of(argc, argv, 3), text_of(argc, argv, 4)};
            outcome = oauth::start_sign_in(oauth_context(), text_of(argc, argv, 0), *provider, client);
        }
        hand_back_oauth(outcome, text_form(), *result);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOOAUTHFINISH)
{
    if (argc < 1 || argc > 2 || !file_argument(argc, argv)) return kIncorrectCall;
    bool acceptable = true;
    // Without a second argument no limit is passed on, and finish_sign_in chooses the wait. A bad
    // limit ends the call before the token file is touched.
    std::optional<long> seconds = argc == 2 ? finish_limit(argv[1], acceptable) : std::nullopt;
    if (!acceptable) return kIncorrectCall;
    return guarded("VelkoOAuthFinish", result, [&] {
        hand_back_oauth(oauth::finish_sign_in(oauth_context(), text_of(argc, argv, 0), seconds), text_form(),
                        *result);
        return kValidCall;
    });
}

VELKOX_FUNCTION(VELKOOAUTHTOKEN)
{
    // The file is the only argument, because the provider's endpoints and the client's id and
    // secret are kept in it.
    if (argc != 1 || !file_argument(argc, argv)) return kIncorrectCall;
    return guarded("VelkoOAuthToken", result, [&] {
        hand_back_oauth(oauth::access_token(oauth_context(), text_of(argc, argv, 0)), text_form(), *result);
        return kValidCall;
    });
}
