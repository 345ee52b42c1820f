#include "smtp/submission.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "connection/sending.h"
#include "platform/file_descriptor.h"
#include "smtp/commands.h"
#include "smtp/message.h"

namespace velkox::smtp {

namespace {

constexpr int kStartMailInput = 354;
// The file is read, surveyed and encoded in pieces of this size; with
// CHUNKING each piece is one BDAT chunk.
constexpr std::size_t kPiece = 64 * 1024;
constexpr char kCannotOpen[] = "-err cannot open mail file %s";
// Room in a command line beside an address: "MAIL FROM:<>" and its
// parameters (SIZE=, BODY=8BITMIME, SMTPUTF8).
constexpr std::size_t kCommandRoomBesideAddress = 64;
constexpr char kCannotRead[] = "-err cannot read mail file %s";

// The mail file, read from the start twice: once to survey it, once to send it.
class MailFile {
public:
    explicit MailFile(const char* path)
        : fd_(platform::open_file(path, O_RDONLY, platform::FileKind::regular)),
          buffer_(new char[kPiece])
    {
    }
    bool is_open() const { return fd_.is_open(); }
    bool rewind() { return lseek(fd_.get(), 0, SEEK_SET) == 0; }
    // The next piece: empty at the end; nothing on a read error.
    std::optional<std::string_view> next()
    {
        long got = fd_.read_some(buffer_.get(), kPiece);
        if (got < 0) return std::nullopt;
        return std::string_view(buffer_.get(), static_cast<std::size_t>(got));
    }

private:
    platform::FileDescriptor fd_;
    std::unique_ptr<char[]> buffer_;
};

// What the body's trace line counts.
struct BodyCount {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    void add(std::string_view wire)
    {
        lines += static_cast<std::size_t>(std::count(wire.begin(), wire.end(), '\n'));
        bytes += wire.size();
    }
};

void trace_body(Connection& conn, const BodyCount& count)
{
    if (conn.trace) conn.trace->body('C', "mail file", count.lines, count.bytes);
}

bool addresses_acceptable(Connection& conn, const Envelope& envelope, bool& need_utf8)
{
    if (envelope.recipients.empty()) {
        conn.set_message("-err no recipient given");
        return false;
    }
    std::string problem = address_problem(envelope.sender, AddressRole::sender);
    need_utf8 = needs_smtputf8(envelope.sender);
    for (const std::string& recipient : envelope.recipients) {
        if (problem.empty()) problem = address_problem(recipient, AddressRole::recipient);
        need_utf8 = need_utf8 || needs_smtputf8(recipient);
    }
    if (!problem.empty()) {
        conn.set_message("%s", problem.c_str());
        return false;
    }
    // "MAIL FROM:<...>" with its parameters must fit a line.
    for (const std::string& recipient : envelope.recipients)
        if (!Connection::fits(recipient.size() + kCommandRoomBesideAddress)) {
            conn.set_message("-err recipient address too long");
            return false;
        }
    if (!Connection::fits(envelope.sender.size() + kCommandRoomBesideAddress)) {
        conn.set_message("-err sender address too long");
        return false;
    }
    return true;
}

bool survey(Connection& conn, MailFile& file, const char* path, MessageSurvey& found)
{
    for (;;) {
        std::optional<std::string_view> piece = file.next();
        if (!piece) {
            conn.set_message(kCannotRead, path);
            return false;
        }
        if (piece->empty()) break;
        found.add(*piece);
    }
    if (file.rewind()) return true;
    conn.set_message(kCannotRead, path);
    return false;
}

// Command lines sent in one flight, each traced.
class Flight {
public:
    void add(std::string_view line)
    {
        lines_.emplace_back(line);
        bytes_.append(line);
        bytes_.append("\r\n");
    }
    // Bytes that are not a command line (a BDAT chunk), not traced.
    void add_data(std::string_view bytes) { bytes_.append(bytes); }
    bool send(Connection& conn) const
    {
        if (conn.trace)
            for (const std::string& line : lines_) conn.trace->sent(line);
        return send_bytes(conn, bytes_);
    }

private:
    std::vector<std::string> lines_;
    std::string bytes_;
};

// Ends a failed transaction with RSET, so that the next mail starts clean;
// the outcome stays what the failure said.
bool reset_transaction(Connection& conn)
{
    Outcome failure = conn.outcome;
    Reply reply;
    if (send_command_line(conn, "RSET")) read_reply(conn, reply);
    conn.outcome = std::move(failure);
    return false;
}

// The replies to MAIL, the RCPTs and DATA.
struct EnvelopeReplies {
    Reply mail;
    std::size_t accepted = 0;
    Reply last_rcpt;
    Reply data;  // code 0 when DATA was not sent
};

bool read_rcpt(Connection& conn, EnvelopeReplies& replies, std::vector<std::string>& rcpt_replies)
{
    Reply reply;
    if (!read_reply(conn, reply)) return false;
    rcpt_replies.push_back(reply.script_text());
    if (reply.reply_class() == 2) ++replies.accepted;
    replies.last_rcpt = std::move(reply);
    return true;
}

bool send_envelope_pipelined(Connection& conn, const std::string& mail, const Envelope& envelope,
                             bool data, EnvelopeReplies& replies,
                             std::vector<std::string>& rcpt_replies)
{
    Flight flight;
    flight.add(mail);
    for (const std::string& recipient : envelope.recipients) flight.add(rcpt_to_command(recipient));
    if (data) flight.add("DATA");
    if (!flight.send(conn)) return false;
    if (!read_reply(conn, replies.mail)) return false;
    for (std::size_t i = 0; i < envelope.recipients.size(); ++i)
        if (!read_rcpt(conn, replies, rcpt_replies)) return false;
    return !data || read_reply(conn, replies.data);
}

bool send_envelope_one_by_one(Connection& conn, const std::string& mail, const Envelope& envelope,
                              bool data, EnvelopeReplies& replies,
                              std::vector<std::string>& rcpt_replies)
{
    if (!send_command_line(conn, mail) || !read_reply(conn, replies.mail)) return false;
    if (replies.mail.reply_class() != 2) return true;
    for (const std::string& recipient : envelope.recipients)
        if (!send_command_line(conn, rcpt_to_command(recipient)) ||
            !read_rcpt(conn, replies, rcpt_replies))
            return false;
    if (replies.accepted == 0 || !data) return true;
    return send_command_line(conn, "DATA") && read_reply(conn, replies.data);
}

// A DATA that was let through though the transaction failed ends with an
// empty mail, which the server refuses for want of recipients.
void end_unwanted_data(Connection& conn, const EnvelopeReplies& replies)
{
    if (replies.data.code != kStartMailInput) return;
    Outcome failure = conn.outcome;
    Reply reply;
    if (send_bytes(conn, ".\r\n")) read_reply(conn, reply, ReadKind::mail_verdict);
    conn.outcome = std::move(failure);
}

// Whether the transaction may go on to the mail itself; refuses (with RSET)
// when it may not.
bool envelope_accepted(Connection& conn, const EnvelopeReplies& replies, bool data)
{
    bool ok = true;
    if (replies.mail.reply_class() != 2)
        ok = refused_by(conn, replies.mail, "MAIL FROM not accepted");
    else if (replies.accepted == 0)
        ok = refused_by(conn, replies.last_rcpt, "no recipient accepted");
    else if (data && replies.data.code != kStartMailInput)
        ok = refused_by(conn, replies.data, "DATA not accepted");
    if (ok) return true;
    end_unwanted_data(conn, replies);
    return reset_transaction(conn);
}

bool unreadable(Connection& conn, const char* path)
{
    // Ending the mail now would send half of it: the session ends.
    conn.set_message(kCannotRead, path);
    conn.drop_socket();
    return false;
}

// The file after DATA's 354, then the server's verdict.
bool send_data(Connection& conn, MailFile& file, const char* path)
{
    MessageEncoder encoder(Framing::data);
    std::string wire;
    BodyCount count;
    for (;;) {
        std::optional<std::string_view> piece = file.next();
        if (!piece) return unreadable(conn, path);
        wire.clear();
        if (piece->empty())
            encoder.finish(wire);
        else
            encoder.encode(*piece, wire);
        if (!send_bytes(conn, wire)) return false;
        count.add(wire);
        if (piece->empty()) break;
    }
    trace_body(conn, count);
    Reply verdict;
    if (!read_reply(conn, verdict, ReadKind::mail_verdict)) return false;
    if (verdict.reply_class() == 2) return true;
    refused_by(conn, verdict, "mail not accepted");
    return reset_transaction(conn);
}

// Reads the reply to a chunk; refused is set by the first refusal, whose
// reply becomes the outcome.
bool chunk_accepted(Connection& conn, bool last, bool& refused)
{
    Reply reply;
    if (!read_reply(conn, reply, last ? ReadKind::mail_verdict : ReadKind::reply_line))
        return false;
    if (reply.reply_class() != 2 && !refused) {
        refused = true;
        refused_by(conn, reply, last ? "mail not accepted" : "BDAT not accepted");
    }
    return true;
}

// The file as BDAT chunks, one per piece read, the last one "LAST"; with
// pipelining every chunk goes out before any reply is read.
bool send_chunks(Connection& conn, MailFile& file, const char* path, bool pipelining)
{
    MessageEncoder encoder(Framing::bdat);
    std::string chunk;
    BodyCount count;
    std::size_t chunks = 0;
    bool refused = false;
    std::optional<std::string_view> piece = file.next();
    for (;;) {
        if (!piece) return unreadable(conn, path);
        const bool at_end = piece->empty();
        chunk.clear();
        if (!at_end) encoder.encode(*piece, chunk);
        // A piece is sent once the one after it is known: the last chunk
        // carries the end of the mail and "LAST".
        std::optional<std::string_view> after = at_end ? std::string_view() : file.next();
        if (!after) return unreadable(conn, path);
        const bool last = after->empty();
        if (last) encoder.finish(chunk);
        if (!send_line(conn, {bdat_command(chunk.size(), last)}) || !send_bytes(conn, chunk))
            return false;
        count.add(chunk);
        ++chunks;
        if (!pipelining && !chunk_accepted(conn, last, refused)) return false;
        if (last || refused) break;
        piece = after;
    }
    trace_body(conn, count);
    if (pipelining)
        for (std::size_t i = 0; i < chunks; ++i)
            if (!chunk_accepted(conn, i + 1 == chunks, refused)) return false;
    if (!refused) return true;
    return reset_transaction(conn);
}

// The whole mail as one BDAT chunk, encoded from the file.
bool encode_whole(Connection& conn, MailFile& file, const char* path, std::string& chunk)
{
    MessageEncoder encoder(Framing::bdat);
    for (;;) {
        std::optional<std::string_view> piece = file.next();
        if (!piece) {
            conn.set_message(kCannotRead, path);
            return false;
        }
        if (piece->empty()) break;
        encoder.encode(*piece, chunk);
    }
    encoder.finish(chunk);
    return true;
}

// Mails of one chunk each that go out in one flight, envelopes and all.
constexpr std::size_t kMailsInFlight = 32;

struct PreparedMail {
    const char* path = nullptr;
    std::string mail_command;  // MAIL FROM with the parameters this file needs
    std::string chunk;         // the whole mail, for BDAT n LAST
    bool whole = false;        // chunk holds it: small enough for one flight
};

// Checks that a file can go as the server takes mail (read once, then
// rewound) and plans its MAIL command; a failure leaves its message, naming
// the file when name_it says so.
bool plan_file(Connection& conn, const Session& session, std::string_view sender, const char* path,
               bool need_utf8, bool name_it, MailFile& file, MessageSurvey& found, std::string& mail_command)
{
    if (!Connection::fits_with(kCannotOpen, std::strlen(path))) {
        conn.set_message("-err path too long");
        return false;
    }
    if (!file.is_open()) {
        conn.set_message(kCannotOpen, path);
        return false;
    }
    if (!survey(conn, file, path, found)) return false;
    MailPlan plan = plan_mail(session.offered, found, need_utf8);
    if (!plan.error.empty()) {
        if (name_it)
            conn.set_message("%s (%s)", plan.error.c_str(), path);
        else
            conn.set_message("%s", plan.error.c_str());
        return false;
    }
    mail_command = mail_from_command(sender, plan.parameters);
    return true;
}

// A planned mail, encoded whole when it is small enough for one flight.
bool prepare_mail(Connection& conn, const char* path, std::string mail_command, MailFile& file,
                  const MessageSurvey& found, PreparedMail& mail)
{
    mail = PreparedMail{path, std::move(mail_command), {}, false};
    if (found.wire_size() > kPiece) return true;
    mail.whole = true;
    return encode_whole(conn, file, path, mail.chunk);
}

// Surveys and encodes every file before anything is sent: one that cannot
// go refuses the whole call.
bool prepare_mails(Connection& conn, const Session& session, const Envelope& first,
                   const std::vector<std::string>& paths, std::vector<PreparedMail>& mails)
{
    bool need_utf8 = false;
    if (!addresses_acceptable(conn, first, need_utf8)) return false;
    for (const std::string& path : paths) {
        MailFile file(path.c_str());
        MessageSurvey found;
        std::string mail_command;
        PreparedMail mail;
        if (!plan_file(conn, session, first.sender, path.c_str(), need_utf8, true, file, found, mail_command) ||
            !prepare_mail(conn, path.c_str(), std::move(mail_command), file, found, mail))
            return false;
        mails.push_back(std::move(mail));
    }
    return true;
}

// Whether every mail can go in one flight with its envelope.
bool all_in_one_chunk(const Session& session, const std::vector<PreparedMail>& mails)
{
    if (!session.pipelining || !session.offered.chunking) return false;
    return std::all_of(mails.begin(), mails.end(), [](const PreparedMail& m) { return m.whole; });
}

// Reads the replies of one mail of a flight; false when the connection
// failed. verdict is the reply that decided it; accepted whether it went.
bool read_mail_replies(Connection& conn, std::size_t recipients, std::vector<std::string>& rcpt_replies,
                       std::string& verdict, bool& accepted)
{
    EnvelopeReplies replies;
    if (!read_reply(conn, replies.mail)) return false;
    for (std::size_t i = 0; i < recipients; ++i)
        if (!read_rcpt(conn, replies, rcpt_replies)) return false;
    Reply final_reply;
    if (!read_reply(conn, final_reply, ReadKind::mail_verdict)) return false;
    accepted = false;
    const Reply* deciding = &final_reply;
    if (replies.mail.reply_class() != 2)
        refused_by(conn, *(deciding = &replies.mail), "MAIL FROM not accepted");
    else if (replies.accepted == 0)
        refused_by(conn, *(deciding = &replies.last_rcpt), "no recipient accepted");
    else if (final_reply.reply_class() != 2)
        refused_by(conn, final_reply, "mail not accepted");
    else
        accepted = true;
    // The server's reply that decided the mail, as the RCPT results are.
    verdict = deciding->script_text();
    return true;
}

// The mails in flights of kMailsInFlight, each mail's MAIL, RCPTs and
// BDAT LAST together; after a flight with a failure the rest is not sent.
// rcpt_replies gets the replies to every RCPT, mail after mail.
bool send_flights(Connection& conn, const Envelope& first, const std::vector<PreparedMail>& mails,
                  std::vector<std::string>& verdicts, std::vector<std::string>& rcpt_replies,
                  Outcome& first_failure)
{
    for (std::size_t from = 0; from < mails.size(); from += kMailsInFlight) {
        const std::size_t to = std::min(mails.size(), from + kMailsInFlight);
        Flight flight;
        BodyCount count;
        for (std::size_t i = from; i < to; ++i) {
            flight.add(mails[i].mail_command);
            for (const std::string& recipient : first.recipients) flight.add(rcpt_to_command(recipient));
            flight.add(bdat_command(mails[i].chunk.size(), true));
            flight.add_data(mails[i].chunk);
            count.add(mails[i].chunk);
        }
        if (!flight.send(conn)) return false;
        trace_body(conn, count);
        bool failed = false;
        for (std::size_t i = from; i < to; ++i) {
            std::string verdict;
            bool accepted = false;
            if (!read_mail_replies(conn, first.recipients.size(), rcpt_replies, verdict, accepted)) return false;
            verdicts.push_back(verdict);
            if (!accepted && !failed) first_failure = conn.outcome;
            failed = failed || !accepted;
        }
        if (failed) {
            reset_transaction(conn);
            return false;
        }
    }
    return true;
}

}  // namespace

bool send_mails(Connection& conn, const Session& session, const Envelope& first,
                const std::vector<std::string>& paths, std::vector<std::string>& verdicts)
{
    conn.clear_message();
    verdicts.clear();
    if (paths.empty()) {
        conn.set_message("-err no mail file given");
        return false;
    }
    std::vector<PreparedMail> mails;
    if (!prepare_mails(conn, session, first, paths, mails)) return false;
    Outcome first_failure;
    bool sent = true;
    if (all_in_one_chunk(session, mails)) {
        std::vector<std::string> rcpt_replies;
        sent = send_flights(conn, first, mails, verdicts, rcpt_replies, first_failure);
    } else {
        for (const PreparedMail& mail : mails) {
            Envelope envelope{first.sender, first.recipients, mail.path};
            std::vector<std::string> ignored;
            sent = send_mail(conn, session, envelope, ignored);
            verdicts.push_back(sent ? conn.outcome.text : "-err " + std::string(conn.message()));
            if (!sent) {
                first_failure = conn.outcome;
                break;
            }
        }
    }
    if (!sent && (first_failure.is_own_failure() || !first_failure.text.empty())) conn.outcome = first_failure;
    // What was not sent after a failure says so.
    while (verdicts.size() < mails.size()) verdicts.emplace_back("-err not sent: an earlier mail failed");
    return sent;
}

bool send_mail(Connection& conn, const Session& session, const Envelope& envelope,
               std::vector<std::string>& rcpt_replies)
{
    conn.clear_message();
    rcpt_replies.clear();
    bool need_utf8 = false;
    if (!addresses_acceptable(conn, envelope, need_utf8)) return false;
    MailFile file(envelope.path);
    MessageSurvey found;
    std::string mail;
    if (!plan_file(conn, session, envelope.sender, envelope.path, need_utf8, false, file, found, mail))
        return false;
    const bool data = !session.offered.chunking;
    // With PIPELINING and CHUNKING a mail of one chunk goes in the same
    // flight as its envelope, one round trip a mail: a server that accepted
    // no recipient refuses the BDAT (RFC 3030), and nothing is delivered.
    if (!data && session.pipelining && found.wire_size() <= kPiece) {
        std::vector<PreparedMail> one(1);
        if (!prepare_mail(conn, envelope.path, mail, file, found, one.front())) return false;
        std::vector<std::string> verdicts;
        Outcome failure;
        bool sent = send_flights(conn, envelope, one, verdicts, rcpt_replies, failure);
        if (!sent && (failure.is_own_failure() || !failure.text.empty())) conn.outcome = failure;
        return sent;
    }
    EnvelopeReplies replies;
    bool read = session.pipelining
                    ? send_envelope_pipelined(conn, mail, envelope, data, replies, rcpt_replies)
                    : send_envelope_one_by_one(conn, mail, envelope, data, replies, rcpt_replies);
    if (!read) return false;
    if (!envelope_accepted(conn, replies, data)) return false;
    return data ? send_data(conn, file, envelope.path)
                : send_chunks(conn, file, envelope.path, session.pipelining);
}

}  // namespace velkox::smtp
