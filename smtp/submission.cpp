#include "smtp/submission.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "connection/receive_loop.h"
#include "connection/sending.h"
#include "mailfiles/mail_encoder.h"
#include "mailfiles/mail_file_reader.h"
#include "smtp/commands.h"

namespace velkox::smtp {

namespace {

constexpr int kStartMailInput = 354;
// Room in a command line beside an address: "MAIL FROM:<>" and its
// parameters (SIZE=, BODY=8BITMIME, SMTPUTF8).
constexpr std::size_t kCommandRoomBesideAddress = 64;
// A file of up to one piece is kept from its planning to its sending, read
// once, and goes as one BDAT chunk; a larger one is read again as it is
// sent, one chunk a piece. The kept files of one call hold at most this
// much memory; the files beyond it are read again too.
constexpr std::size_t kKeptBytes = 16 * 1024 * 1024;

// How much may be in flight: bytes sent whose replies have not all come.
// While velkox sends it does not read, and a server that cannot write its
// replies stops reading: the replies awaited must fit what the two sockets
// buffer between them, or both sides wait on each other until the send
// limit. Replies are short (about 20 to 40 octets a command), so the cap on
// their number keeps them within the smallest buffers: 768 of them are
// 15 to 30 KiB, beside Linux's 16 KiB send and 128 KiB receive buffers at
// the start. That is 192 mails of a stem with BDAT (MAIL, RCPT, BDAT,
// RSET), so a stem of a couple of hundred goes in one flight and waits for
// its replies once, not once for every 32 mails. The bytes window lets a
// mail's chunks overlap with the replies to the ones before: 1 MiB keeps a
// link of 50 ms busy at 160 Mbit/s. A command larger than the window goes
// alone.
constexpr std::size_t kWindowBytes = 1024 * 1024;
constexpr std::size_t kMaxRepliesAwaited = 768;

Outcome not_sent()
{
    Outcome outcome{Verdict::failed, {}, false, {}};
    outcome.failure = Failure::mail_not_sent;
    return outcome;
}

// A reply as a mail's verdict: the server's words alone.
Outcome verdict_of(const Reply& reply)
{
    return Outcome{reply.reply_class() == 2 ? Verdict::accepted : Verdict::refused, reply.script_text(), false, {}};
}

struct PreparedMail {
    const std::string* path = nullptr;
    std::string mail_command;  // MAIL FROM with the parameters this file needs
    bool kept = false;         // content holds the whole file
    std::string content;
};

// ---- checking and planning --------------------------------------------------------

bool addresses_acceptable(Connection& conn, const Envelope& envelope, bool& need_utf8)
{
    if (envelope.recipients.empty()) {
        conn.fail(Failure::no_recipient);
        return false;
    }
    Fault problem = address_problem(envelope.sender, AddressRole::sender);
    need_utf8 = needs_smtputf8(envelope.sender);
    for (const std::string& recipient : envelope.recipients) {
        if (!problem) problem = address_problem(recipient, AddressRole::recipient);
        need_utf8 = need_utf8 || needs_smtputf8(recipient);
    }
    if (problem) {
        conn.fail(problem);
        return false;
    }
    // "MAIL FROM:<...>" with its parameters must fit a line.
    for (const std::string& recipient : envelope.recipients)
        if (!Connection::fits(recipient.size() + kCommandRoomBesideAddress)) {
            conn.fail(Failure::address_too_long, {.subject = "recipient"});
            return false;
        }
    if (!Connection::fits(envelope.sender.size() + kCommandRoomBesideAddress)) {
        conn.fail(Failure::address_too_long, {.subject = "sender"});
        return false;
    }
    return true;
}

// Reads the file once: its survey, and its bytes when it is small enough to
// keep (keep_room says how much more may be kept).
bool read_for_plan(Connection& conn, MailFileReader& file, const char* path, std::size_t keep_room,
                   MessageSurvey& found, PreparedMail& mail)
{
    mail.kept = true;
    for (;;) {
        std::optional<std::string_view> piece = file.next();
        if (!piece) {
            conn.fail(Failure::mail_file_unreadable, {.subject = path});
            return false;
        }
        if (piece->empty()) return true;
        found.add(*piece);
        if (!mail.kept) continue;
        if (mail.content.size() + piece->size() <= std::min(keep_room, MailFileReader::kPiece)) {
            mail.content.append(*piece);
        } else {
            mail.kept = false;
            std::string().swap(mail.content);
        }
    }
}

// Checks that a file can go as the server takes mail and plans its MAIL
// command; a failure leaves its message, naming the file when name_it says so.
bool plan_file(Connection& conn, const Session& session, std::string_view sender, bool need_utf8,
               const std::string& path, bool name_it, std::size_t& keep_room, PreparedMail& mail)
{
    if (!Connection::fits(path.size() + kWordsBesidePath)) {
        conn.fail(Failure::mail_path_too_long);
        return false;
    }
    MailFileReader file(path.c_str());
    if (!file.is_open()) {
        conn.fail(Failure::mail_file_unopenable, {.subject = path});
        return false;
    }
    MessageSurvey found;
    mail.path = &path;
    if (!read_for_plan(conn, file, path.c_str(), keep_room, found, mail)) return false;
    MailPlan plan = plan_mail(session.offered, found, need_utf8);
    if (plan.error) {
        conn.fail(plan.error);
        if (name_it) {
            conn.outcome.context = Context::mail_file;
            conn.outcome.context_subject = path;
        }
        return false;
    }
    mail.mail_command = mail_from_command(sender, plan.parameters);
    if (mail.kept) keep_room -= mail.content.size();
    return true;
}

// Plans every file before anything is sent: one that cannot go refuses the
// whole call, and its verdict says why (the others: not sent).
bool plan_mails(Connection& conn, const Session& session, const Envelope& envelope,
                const std::vector<std::string>& paths, std::vector<PreparedMail>& mails,
                SendReport& report)
{
    bool need_utf8 = false;
    if (!addresses_acceptable(conn, envelope, need_utf8)) return false;
    std::size_t keep_room = kKeptBytes;
    mails.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (plan_file(conn, session, envelope.sender, need_utf8, paths[i], paths.size() > 1, keep_room, mails[i]))
            continue;
        report.verdicts.assign(paths.size(), not_sent());
        report.verdicts[i] = conn.outcome;
        return false;
    }
    return true;
}

// ---- the sender -------------------------------------------------------------------

// What a command's reply settles.
enum class Role { mail, rcpt, data, end_of_data, chunk, last_chunk, unwanted_end, rset };

struct Awaited {
    Role role;
    std::size_t mail;   // the index of the mail it belongs to
    std::size_t bytes;  // what it put in flight
};

// Where one mail stands, and what its replies said so far.
struct MailState {
    enum class Stage { mail, rcpt, data, body, chunks, tail, done };
    Stage stage = Stage::mail;
    std::size_t next_rcpt = 0;
    std::size_t awaited = 0;  // replies to its transaction not read yet
    bool started = false;     // a command of it went into a flight
    bool rset_sent = false;
    Reply mail;
    std::size_t accepted = 0;
    Reply last_rcpt;
    Reply data;
    bool chunk_refused = false;
    Reply chunk_refusal;
    Reply final_reply;  // code 0: none yet
    bool decided = false;
    bool sent = false;  // accepted by the server
};

// Command lines and bytes that go out in one piece, each line traced.
class Flight {
public:
    void add_line(std::string_view line)
    {
        lines_.emplace_back(line);
        bytes_.append(line);
        bytes_.append("\r\n");
    }
    // Bytes that are not a command line (a chunk, a body): counted for the
    // trace, not shown.
    void add_body(std::string_view bytes)
    {
        bytes_.append(bytes);
        body_.add(bytes);
        has_body_ = true;
    }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    bool send(Connection& conn)
    {
        if (conn.trace) {
            for (const std::string& line : lines_) conn.trace->sent(line);
            if (has_body_) conn.trace->body('C', "mail file", body_);
        }
        const bool sent = send_bytes(conn, bytes_);
        *this = Flight();
        return sent;
    }

private:
    std::vector<std::string> lines_;
    std::string bytes_;
    BodyCount body_;
    bool has_body_ = false;
};

std::string encoded_whole(const std::string& content, Framing framing)
{
    MailEncoder encoder(framing);
    std::string wire;
    encoder.encode(content, wire);
    encoder.finish(wire);
    return wire;
}

class Sender {
public:
    Sender(Connection& conn, const Session& session, const Envelope& envelope,
           std::vector<PreparedMail>& mails, SendReport& report)
        : conn_(conn), envelope_(envelope), mails_(mails), report_(report), states_(mails.size()),
          pipelining_(session.pipelining), chunking_(session.offered.chunking),
          // With BDAT a mail's last chunk goes in the flight of the next
          // mail's envelope, before its verdict is known: the RSET each one
          // carries closes a transaction its refusal left open, so that the
          // next MAIL is not taken for a second sender.
          carry_rset_(session.pipelining && session.offered.chunking && mails.size() > 1)
    {
    }

    bool run();

private:
    bool emit();
    bool emit_envelope(std::size_t k);
    bool emit_data(std::size_t k);
    bool emit_body(std::size_t k);
    bool emit_chunks(std::size_t k);
    bool emit_next_chunk(std::size_t k);
    bool unreadable(std::size_t k);
    bool emit_tail(std::size_t k);
    void add_command(std::size_t k, Role role, std::string_view line, std::size_t extra = 0);
    bool window_has_room(std::size_t bytes) const;
    // Every reply of the mail's transaction has come.
    bool settled(std::size_t k) const { return states_[k].awaited == 0; }
    bool send_flight();
    bool stream_body(std::size_t k);
    bool read_one();
    void settle(const Awaited& awaited, Reply& reply);
    void decide(std::size_t k);
    void note_failure();
    bool connection_failed();
    bool finish();

    Connection& conn_;
    const Envelope& envelope_;
    std::vector<PreparedMail>& mails_;
    SendReport& report_;
    std::vector<MailState> states_;
    const bool pipelining_;
    const bool chunking_;
    const bool carry_rset_;
    std::size_t next_mail_ = 0;  // the mail whose commands are being emitted
    std::deque<Awaited> awaited_;
    std::size_t flight_commands_ = 0;  // of awaited_, those in the flight not sent yet
    std::size_t bytes_in_flight_ = 0;
    Flight flight_;
    // A large file, read again as its chunks go, one piece ahead.
    std::unique_ptr<MailFileReader> reader_;
    std::optional<std::string_view> piece_;
    std::string piece_copy_;
    std::unique_ptr<MailEncoder> encoder_;
    bool broken_ = false;  // the connection failed while the flight was made
    bool failed_ = false;  // first_failure_ is set
    Outcome first_failure_;
};

bool Sender::window_has_room(std::size_t bytes) const
{
    if (awaited_.empty()) return true;
    if (!pipelining_) return false;
    return awaited_.size() < kMaxRepliesAwaited && bytes_in_flight_ + flight_.size() + bytes <= kWindowBytes;
}

void Sender::add_command(std::size_t k, Role role, std::string_view line, std::size_t extra)
{
    flight_.add_line(line);
    awaited_.push_back({role, k, line.size() + 2 + extra});
    ++flight_commands_;
    states_[k].started = true;
    if (role != Role::rset) ++states_[k].awaited;
}

// MAIL, then each RCPT: all together with pipelining, otherwise each after
// the reply before it, and none after a refused MAIL.
bool Sender::emit_envelope(std::size_t k)
{
    MailState& state = states_[k];
    if (state.stage == MailState::Stage::mail) {
        const std::string& line = mails_[k].mail_command;
        if (!window_has_room(line.size() + 2)) return false;
        add_command(k, Role::mail, line);
        state.stage = MailState::Stage::rcpt;
        return true;
    }
    if (!pipelining_ && !settled(k)) return false;
    if (!pipelining_ && state.mail.reply_class() != 2) {
        state.stage = MailState::Stage::tail;
        return true;
    }
    if (state.next_rcpt == envelope_.recipients.size()) {
        state.stage = chunking_ ? MailState::Stage::chunks : MailState::Stage::data;
        return true;
    }
    const std::string line = rcpt_to_command(envelope_.recipients[state.next_rcpt]);
    if (!window_has_room(line.size() + 2)) return false;
    add_command(k, Role::rcpt, line);
    ++state.next_rcpt;
    return true;
}

bool refused_before_transfer(const MailState& state)
{
    return state.mail.reply_class() != 2 || state.accepted == 0;
}

// DATA, the last command of the envelope's flight: its body waits for 354.
bool Sender::emit_data(std::size_t k)
{
    MailState& state = states_[k];
    if (!pipelining_ && !settled(k)) return false;
    if (!pipelining_ && refused_before_transfer(state)) {
        state.stage = MailState::Stage::tail;
        return true;
    }
    if (!window_has_room(6)) return false;
    add_command(k, Role::data, "DATA");
    state.stage = MailState::Stage::body;
    return true;
}

bool Sender::emit_body(std::size_t k)
{
    MailState& state = states_[k];
    if (!settled(k)) return false;
    state.stage = MailState::Stage::tail;
    if (refused_before_transfer(state) || state.data.code != kStartMailInput) {
        // A DATA that was let through though the transaction failed ends
        // with an empty mail, which the server refuses for want of
        // recipients.
        if (state.data.code == kStartMailInput) {
            flight_.add_body(".\r\n");
            awaited_.push_back({Role::unwanted_end, k, 3});
            ++flight_commands_;
            ++state.awaited;
        }
        return true;
    }
    PreparedMail& mail = mails_[k];
    if (!mail.kept) return stream_body(k);
    const std::string wire = encoded_whole(mail.content, Framing::data);
    flight_.add_body(wire);
    awaited_.push_back({Role::end_of_data, k, wire.size()});
    ++flight_commands_;
    ++state.awaited;
    return true;
}

// The body of a file too large to keep, read again and sent piece by piece
// after DATA's 354.
bool Sender::stream_body(std::size_t k)
{
    if (!flight_.empty() && !send_flight()) {
        broken_ = true;
        return false;
    }
    if (bytes_waiting(conn_)) {
        set_out_of_step(conn_);
        broken_ = true;
        return false;
    }
    MailFileReader file(mails_[k].path->c_str());
    MailEncoder encoder(Framing::data);
    std::string wire;
    BodyCount count;
    for (;;) {
        std::optional<std::string_view> piece = file.is_open() ? file.next() : std::nullopt;
        if (!piece) return unreadable(k);
        wire.clear();
        if (piece->empty())
            encoder.finish(wire);
        else
            encoder.encode(*piece, wire);
        if (!send_bytes(conn_, wire)) {
            broken_ = true;
            return false;
        }
        count.add(wire);
        if (piece->empty()) break;
    }
    if (conn_.trace) conn_.trace->body('C', "mail file", count);
    awaited_.push_back({Role::end_of_data, k, 0});
    ++states_[k].awaited;
    return true;
}

// BDAT: a kept file as one chunk, "BDAT n LAST", in the envelope's flight
// (a server that accepted no recipient refuses it, and nothing is
// delivered); a larger one once the envelope's replies have come, a chunk a
// piece read, each chunk after the reply to the one before without
// pipelining.
bool Sender::emit_chunks(std::size_t k)
{
    MailState& state = states_[k];
    PreparedMail& mail = mails_[k];
    const bool wait_for_envelope = mail.kept ? !pipelining_ : (!reader_ || !pipelining_);
    if (wait_for_envelope && !settled(k)) return false;
    if ((wait_for_envelope && refused_before_transfer(state)) || state.chunk_refused) {
        reader_.reset();
        encoder_.reset();
        state.stage = MailState::Stage::tail;
        return true;
    }
    if (!mail.kept) return emit_next_chunk(k);
    const std::string chunk = encoded_whole(mail.content, Framing::bdat);
    const std::string line = bdat_command(chunk.size(), true);
    if (!window_has_room(line.size() + 2 + chunk.size())) return false;
    add_command(k, Role::last_chunk, line, chunk.size());
    flight_.add_body(chunk);
    state.stage = MailState::Stage::tail;
    return true;
}

bool Sender::unreadable(std::size_t k)
{
    // Ending the mail now would send half of it: the session ends.
    conn_.fail(Failure::mail_file_unreadable, {.subject = *mails_[k].path});
    conn_.drop_socket();
    broken_ = true;
    return false;
}

bool Sender::emit_next_chunk(std::size_t k)
{
    if (!reader_) {
        reader_ = std::make_unique<MailFileReader>(mails_[k].path->c_str());
        encoder_ = std::make_unique<MailEncoder>(Framing::bdat);
        piece_ = reader_->is_open() ? reader_->next() : std::nullopt;
    }
    if (!piece_) return unreadable(k);
    // A piece at most doubles, with its BDAT line beside it.
    if (!window_has_room(MailEncoder::max_encoded_size(piece_->size()) + 32)) return false;
    std::string chunk;
    if (!piece_->empty()) encoder_->encode(*piece_, chunk);
    // A piece is sent once the one after it is known: the last chunk
    // carries the end of the mail and "LAST".
    std::optional<std::string_view> after =
        piece_->empty() ? std::optional<std::string_view>(std::string_view()) : reader_->next();
    if (!after) return unreadable(k);
    const bool last = after->empty();
    if (last) encoder_->finish(chunk);
    add_command(k, last ? Role::last_chunk : Role::chunk, bdat_command(chunk.size(), last), chunk.size());
    flight_.add_body(chunk);
    if (last) {
        reader_.reset();
        encoder_.reset();
        states_[k].stage = MailState::Stage::tail;
        return true;
    }
    // The reader's buffer takes the piece after that: this one is kept
    // until its turn.
    piece_copy_.assign(*after);
    piece_ = std::string_view(piece_copy_);
    return true;
}

// After the mail: its RSET when it carries one, otherwise RSET once its
// verdict is a refusal.
bool Sender::emit_tail(std::size_t k)
{
    MailState& state = states_[k];
    if (carry_rset_) {
        if (!window_has_room(6)) return false;
        add_command(k, Role::rset, "RSET");
        state.stage = MailState::Stage::done;
        return true;
    }
    if (!settled(k)) return false;
    decide(k);
    if (!state.sent) {
        if (!window_has_room(6)) return false;
        add_command(k, Role::rset, "RSET");
    }
    state.stage = MailState::Stage::done;
    return true;
}

bool Sender::emit()
{
    const std::size_t k = next_mail_;
    switch (states_[k].stage) {
    case MailState::Stage::mail:
    case MailState::Stage::rcpt:
        return emit_envelope(k);
    case MailState::Stage::data:
        return emit_data(k);
    case MailState::Stage::body:
        return emit_body(k);
    case MailState::Stage::chunks:
        return emit_chunks(k);
    case MailState::Stage::tail:
        return emit_tail(k);
    case MailState::Stage::done:
        ++next_mail_;
        return true;
    }
    return false;
}

bool Sender::send_flight()
{
    // Nothing is awaited from before this flight: whatever has arrived was
    // not asked for, and would be taken for the replies to these commands.
    if (awaited_.size() == flight_commands_ && bytes_waiting(conn_)) {
        set_out_of_step(conn_);
        return false;
    }
    bytes_in_flight_ += flight_.size();
    flight_commands_ = 0;
    return flight_.send(conn_);
}

bool Sender::read_one()
{
    const Awaited awaited = awaited_.front();
    const bool verdict = awaited.role == Role::end_of_data || awaited.role == Role::last_chunk ||
                         awaited.role == Role::unwanted_end;
    Reply reply;
    if (!read_reply(conn_, reply, verdict ? ReadKind::mail_verdict : ReadKind::reply_line)) return false;
    awaited_.pop_front();
    bytes_in_flight_ -= std::min(bytes_in_flight_, awaited.bytes);
    settle(awaited, reply);
    return true;
}

void Sender::settle(const Awaited& awaited, Reply& reply)
{
    MailState& state = states_[awaited.mail];
    if (awaited.role == Role::rset) return;
    --state.awaited;
    switch (awaited.role) {
    case Role::mail:
        state.mail = std::move(reply);
        break;
    case Role::rcpt:
        report_.rcpt_replies.push_back(reply.script_text());
        if (reply.reply_class() == 2) ++state.accepted;
        state.last_rcpt = std::move(reply);
        break;
    case Role::data:
        state.data = std::move(reply);
        break;
    case Role::chunk:
        if (reply.reply_class() != 2 && !state.chunk_refused) {
            state.chunk_refused = true;
            state.chunk_refusal = std::move(reply);
        }
        break;
    case Role::end_of_data:
    case Role::last_chunk:
        state.final_reply = std::move(reply);
        break;
    case Role::unwanted_end:
    case Role::rset:
        break;
    }
    if (state.awaited == 0 && state.stage >= MailState::Stage::tail) decide(awaited.mail);
}

// The reply that decided the mail: the first refusal of its steps, or the
// reply to its end.
void Sender::decide(std::size_t k)
{
    MailState& state = states_[k];
    if (state.decided) return;
    state.decided = true;
    const Reply* deciding = &state.final_reply;
    const char* label = "mail not accepted";
    if (state.mail.reply_class() != 2) {
        deciding = &state.mail;
        label = "MAIL FROM not accepted";
    } else if (state.accepted == 0) {
        deciding = &state.last_rcpt;
        label = "no recipient accepted";
    } else if (!chunking_ && state.data.code != kStartMailInput) {
        deciding = &state.data;
        label = "DATA not accepted";
    } else if (state.chunk_refused) {
        deciding = &state.chunk_refusal;
        label = "BDAT not accepted";
    }
    report_.verdicts[k] = verdict_of(*deciding);
    state.sent = deciding == &state.final_reply && state.final_reply.reply_class() == 2;
    if (state.sent) return;
    refused_by(conn_, *deciding, label);
    note_failure();
}

void Sender::note_failure()
{
    if (failed_) return;
    failed_ = true;
    first_failure_ = conn_.outcome;
}

// The connection failed: the mails that had gone out get its text, the
// others are not sent.
bool Sender::connection_failed()
{
    note_failure();
    for (std::size_t k = 0; k < mails_.size(); ++k) {
        if (states_[k].decided) continue;
        states_[k].decided = true;
        report_.verdicts[k] = states_[k].started ? conn_.outcome : not_sent();
    }
    conn_.outcome = first_failure_;
    return false;
}

bool Sender::finish()
{
    if (failed_) {
        conn_.outcome = first_failure_;
        return false;
    }
    const Reply& last = states_.back().final_reply;
    conn_.set_reply_line(last.script_text(), Verdict::accepted);
    return true;
}

bool Sender::run()
{
    report_.verdicts.assign(mails_.size(), not_sent());
    for (;;) {
        bool progressed = false;
        while (next_mail_ < mails_.size() && emit()) progressed = true;
        if (broken_) return connection_failed();
        if (!flight_.empty() && !send_flight()) return connection_failed();
        if (awaited_.empty()) {
            if (next_mail_ == mails_.size()) break;
            if (!progressed) return connection_failed();
            continue;
        }
        if (!read_one()) return connection_failed();
        // Replies that came together are all read before the next flight.
        while (!awaited_.empty() && conn_.read_ahead.pending().find('\n') != std::string_view::npos)
            if (!read_one()) return connection_failed();
    }
    return finish();
}

}  // namespace

bool send_mails(Connection& conn, const Session& session, const Envelope& envelope,
                const std::vector<std::string>& paths, SendReport& report)
{
    conn.clear_message();
    report = SendReport{};
    if (!session.connected) {
        conn.fail(Failure::session_not_ready, {.subject = "VelkoSmtpConnect"});
        return false;
    }
    if (paths.empty()) {
        conn.fail(Failure::no_mail_file);
        return false;
    }
    std::vector<PreparedMail> mails;
    if (!plan_mails(conn, session, envelope, paths, mails, report)) return false;
    Sender sender(conn, session, envelope, mails, report);
    return sender.run();
}

}  // namespace velkox::smtp
