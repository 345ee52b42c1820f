#include "pop3/retrieve_list.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <vector>

#include "connection/receive_loop.h"
#include "connection/retrieval_scanner.h"
#include "connection/sending.h"
#include "mailfiles/uid_record.h"
#include "platform/ascii.h"
#include "platform/halt_signals.h"
#include "pop3/reply_lines.h"

namespace velkox {

namespace {

// Bytes of commands in flight at most, the window of a pipelined
// retrieval. Commands are small ("RETR 1234" and CR LF: 11 bytes), so a
// window of bytes holds thousands of them: a list of a thousand messages
// goes out whole in the first flight, and ten thousand small ones keep
// megabytes of replies coming, more than a continent's round trip drains.
// The bound is what the two ends buffer while nobody reads: a server stops
// reading commands while its replies wait for us (we read them only
// between sends), and the commands then queue in its receive buffer (Linux
// starts a connection with 128 KiB, of which TCP offers the peer about
// half) and in our send buffer (16 KiB at least). Within 48 KiB a send
// never has to wait for the server while the server waits for us to read.
constexpr std::size_t kCommandBytesInFlight = 48 * 1024;
// The window is topped up as soon as this much of it is free: the link
// never drains between top-ups (a quarter of a thousand commands out of
// three thousand or more in flight), and each send still carries hundreds
// of commands. DELEs that are due go out at once, with whatever fits.
constexpr std::size_t kTopUpBytes = 4 * 1024;
// Stored messages wait in a batch until they are made durable together
// (one sync of the store, one of the record): when the replies at hand are
// used up and at least kBatchWhenIdle messages wait (the wait for the next
// bytes then hides the sync), when kBatchMost wait, and when nothing more
// is asked for. A kill before the batch is durable costs it being fetched
// again, never a message.
constexpr std::size_t kBatchWhenIdle = 8;
constexpr std::size_t kBatchMost = 1024;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A command sent whose reply has not been read yet.
struct Pending {
    enum class Kind { retr, dele } kind;
    std::size_t index;  // of the entry, 1-based
    std::uint32_t number;
    std::size_t bytes;  // of the command line
};

class DiscardSink final : public ByteSink {
public:
    void write(const char*, std::size_t) override {}
};

// Reads one message reply through the scanner into a sink; the bytes after
// it stay read ahead for the next reply. A halt ends the read between two
// pieces.
class MessageConsumer final : public ReceiveConsumer {
public:
    explicit MessageConsumer(ByteSink& sink) : sink_(sink), scanner_(RetrievalScanner::EndRule::rfc1939, &status_) {}
    Step take(std::string_view bytes, std::size_t& used) override
    {
        if (platform::halt_noted()) {
            used = 0;
            return Step::failed;
        }
        RetrievalScanner::Status status = scanner_.feed(bytes.data(), bytes.size(), sink_);
        used = scanner_.used();
        // A first line that is no status line ends the read at once: what
        // follows is not this reply's.
        if (scanner_.past_status_line() && !is_status_line(status_.text)) return Step::done;
        return status == RetrievalScanner::Status::more ? Step::more : Step::done;
    }
    static bool is_status_line(std::string_view line) { return line.starts_with("+OK") || line.starts_with("-ERR"); }
    bool refused() const { return scanner_.refused(); }
    const std::string& status_line() const { return status_.text; }

private:
    class StatusText final : public ByteSink {
    public:
        void write(const char* data, std::size_t size) override
        {
            text.append(data, std::min(size, kQuotedMax - std::min(kQuotedMax, text.size())));
        }
        std::string text;
    };
    ByteSink& sink_;
    StatusText status_;
    RetrievalScanner scanner_;
};

// One status line, ended by its LF (a CR before it dropped): the rule that
// keeps pipelined replies apart, whatever line ends the server uses.
class StatusLineConsumer final : public ReceiveConsumer {
public:
    Step take(std::string_view bytes, std::size_t& used) override
    {
        std::size_t lf = bytes.find('\n');
        used = lf == std::string_view::npos ? bytes.size() : lf + 1;
        line.append(bytes.data(), std::min(used, static_cast<std::size_t>(kBufferCapacity)));
        if (lf == std::string_view::npos) return Step::more;
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Step::done;
    }
    std::string line;
};

class Retrieval {
public:
    Retrieval(Connection& conn, const RetrieveRequest& request)
        : conn_(conn), request_(request), entries_(*request.entries), record_(request.sync),
          done_(entries_.size() + 1, false)
    {
    }

    std::size_t run()
    {
        conn_.clear_message();
        if (!check_record_entries() || !check_server_uids() || !open_files() || !choose_window()) return 0;
        exchange();
        finish();
        return handled();
    }

private:
    // Sends what the window takes and reads the replies in order, making
    // batches durable on the way, until nothing is left to send or to read.
    void exchange()
    {
        for (;;) {
            if (halted() || !fill()) return;
            if (pending_.empty()) {
                if (batch_.empty() || !flush_batch() || deletions_.empty()) return;
                continue;  // the batch's DELEs go out next
            }
            if (batch_due() && flush_batch() && !deletions_.empty() && window_open()) continue;
            if (!answer(pending_.front())) return;
            pending_.pop_front();
        }
    }

    std::size_t count() const { return entries_.size(); }

    // The entries in order that are done, a repeat with the entry it repeats.
    std::size_t handled()
    {
        while (handled_ < count() && (done_[handled_ + 1] || (!request_.headers && entries_.same_as(handled_ + 1) != 0)))
            ++handled_;
        return handled_;
    }

    // Why the first entry not done is not: the earliest failure wins.
    void fail_at(std::size_t index)
    {
        if (index < failed_at_) {
            failed_at_ = index;
            failure_ = conn_.outcome;
        }
    }
    std::size_t first_open_index() const
    {
        std::size_t i = handled_ + 1;
        while (i <= count() && done_[i]) ++i;
        return i;
    }

    bool check_record_entries()
    {
        if (!request_.record) return true;
        for (std::size_t i = 1; i <= count(); ++i) {
            if (entries_.uid(i).empty()) {
                conn_.fail(Failure::record_needs_uids, {.number = i});
                return false;
            }
        }
        return true;
    }

    // A record holds the server's UIDs: entries whose second word is
    // anything else (a size from LIST) would record, skip and delete the
    // wrong messages. They are checked against the session's UIDL listing.
    bool check_server_uids()
    {
        if (!request_.record || request_.headers) return true;
        UidListing asked;
        const UidListing* listing = request_.uid_listing;
        if (!listing) {
            ReplyLines lines;
            if (!read_reply_lines(conn_, "UIDL", lines)) {
                quote_message(conn_, "a record needs the server's UIDs, and UIDL failed");
                return false;
            }
            for (std::string_view line : lines.complete_lines()) asked.take_line(line);
            listing = &asked;
        }
        for (std::size_t i = 1; i <= count(); ++i) {
            const std::uint32_t number = entries_.number(i);
            const std::string uid(entries_.uid(i));
            std::optional<std::string_view> server = listing->uid_of(number);
            if (!server) {
                conn_.fail(Failure::record_uid_unlisted, {.number = i, .subject = std::to_string(number)});
                return false;
            }
            if (*server != uid) {
                conn_.fail(Failure::record_uid_not_servers, {.number = i, .subject = uid, .reason = std::string(*server)});
                return false;
            }
        }
        return true;
    }

    bool open_files()
    {
        if (request_.headers) return true;
        std::string failure;
        store_ = open_message_store(request_.target, failure, request_.sync, conn_.limits.retrieval_ms,
                                    MaildirSyncing::grouped);
        if (!store_) {
            conn_.fail(Failure::store_failed, {.reason = failure});
            return false;
        }
        if (request_.record && !record_.open(request_.record, [this] { return wait_for_record(); })) {
            conn_.fail(Failure::store_failed, {.reason = record_.failure()});
            return false;
        }
        return !request_.record || record_announced();
    }

    // A run that ended between the renames of a batch and the record of its
    // UIDs left them noted: those whose message is in the store are stored.
    bool record_announced()
    {
        const std::vector<std::string> left = store_->uids_left_by_ended_runs();
        std::vector<std::string_view> missing;
        for (const std::string& uid : left)
            if (!record_.contains(uid)) missing.push_back(uid);
        if (!missing.empty() && !store_->make_durable()) {
            conn_.fail(Failure::store_failed, {.reason = store_->failure()});
            return false;
        }
        if (!missing.empty() && (!record_.add(missing) || !record_.make_durable())) {
            conn_.fail(Failure::store_failed, {.reason = record_.failure()});
            return false;
        }
        store_->ended_runs_recorded();
        return true;
    }

    // Another run holds the record: it is waited for within the retrieval
    // limit, a tenth of a second at a time.
    bool wait_for_record()
    {
        if (lock_deadline_.at_ms == 0) lock_deadline_ = conn_.deadline_after(conn_.limits.retrieval_ms);
        if (lock_deadline_.remaining_ms(conn_.clock()) == 0) return false;
        return conn_.clock().sleep_ms(100) && !platform::halt_noted();
    }

    // Pipelining as the option says: with AUTO, as the server's CAPA says.
    bool choose_window()
    {
        pipelined_ = false;
        if (request_.pipelining == Pipelining::off) return true;
        if (request_.pipelining == Pipelining::on) {
            pipelined_ = true;
            return true;
        }
        // The connection's kept CAPA, or one asked for this call alone.
        Pop3Session asked_now;
        Pop3Session& session = request_.session ? *request_.session : asked_now;
        if (!ask_capabilities(conn_, session, true)) return false;
        pipelined_ = session.offered.pipelining;
        conn_.clear_message();
        return true;
    }

    // Whether a command of this many more bytes may go out now.
    bool fits(std::size_t bytes) const
    {
        if (!pipelined_) return in_flight_count_ == 0;
        return in_flight_bytes_ + bytes <= kCommandBytesInFlight;
    }
    bool window_open() const { return in_step_ && (pipelined_ ? in_flight_bytes_ < kCommandBytesInFlight : in_flight_count_ == 0); }

    // Tops the window up, in one send: deletions that are due first, then
    // the next entries' commands (none once the call is stopping).
    bool fill()
    {
        if (!in_step_) return true;
        if (pipelined_ && deletions_.empty() && in_flight_count_ > 0 &&
            kCommandBytesInFlight - in_flight_bytes_ < kTopUpBytes)
            return true;
        std::string commands;
        while (!deletions_.empty() && add_command(commands, Pending::Kind::dele, deletions_.front())) deletions_.pop_front();
        while (!stopping_ && next_ <= count()) {
            const std::size_t index = next_;
            if (!request_.headers && entries_.same_as(index) != 0) {
                // Listed twice: fetched, stored and deleted once.
                ++next_;
                continue;
            }
            if (request_.record && record_.contains(entries_.uid(index))) {
                // Stored by an earlier run: counted where it stands, and
                // deleted when asked.
                if (request_.mode == RetrieveMode::remove) deletions_.push_back(index);
                else done_[index] = true;
                ++next_;
                continue;
            }
            if (!add_command(commands, Pending::Kind::retr, index)) break;
            ++next_;
        }
        while (!deletions_.empty() && add_command(commands, Pending::Kind::dele, deletions_.front())) deletions_.pop_front();
        if (commands.empty()) return true;
        if (send_bytes(conn_, commands)) return true;
        fail_at(first_open_index());
        return lose_step();
    }

    bool add_command(std::string& commands, Pending::Kind kind, std::size_t index)
    {
        const std::uint32_t number = entries_.number(index);
        std::string line;
        if (kind == Pending::Kind::dele) line = "DELE " + std::to_string(number);
        else line = (request_.headers ? "TOP " : "RETR ") + std::to_string(number) + (request_.headers ? " 0" : "");
        const std::size_t bytes = line.size() + 2;
        if (!fits(bytes)) return false;
        if (conn_.trace) conn_.trace->sent(line);
        commands += line;
        commands += "\r\n";
        pending_.push_back({kind, index, number, bytes});
        in_flight_bytes_ += bytes;
        ++in_flight_count_;
        if (kind == Pending::Kind::retr) ++retrs_in_flight_;
        return true;
    }

    // Whether the stored messages waiting are to be made durable now.
    bool batch_due()
    {
        if (batch_.empty()) return false;
        if (retrs_in_flight_ == 0 || batch_.size() >= kBatchMost) return true;
        // Without DELEs or a record to follow, durability can wait for the end.
        if (request_.mode == RetrieveMode::keep && !request_.record) return false;
        return batch_.size() >= kBatchWhenIdle && !reply_bytes_ready();
    }

    // Whether bytes of the next reply are at hand, without waiting for them.
    bool reply_bytes_ready()
    {
        ReadAhead& ahead = conn_.read_ahead;
        if (!ahead.pending().empty()) return true;
        char* room = ahead.room();
        if (ahead.room_size() == 0) return true;
        platform::Deadline now{conn_.clock().now_ms()};
        platform::Io got = conn_.socket().receive(room, ahead.room_size(), now);
        if (!got.ok()) return false;  // what went wrong shows at the next read
        ahead.commit(got.bytes);
        return true;
    }

    // Makes the batch durable: the store synced (a Maildir's files synced,
    // renamed into new/, new/ synced), then the batch's UIDs appended to the
    // record and the record synced; only then are its DELEs due.
    bool flush_batch()
    {
        if (batch_.empty()) return true;
        std::vector<std::size_t> batch;
        batch.swap(batch_);
        std::vector<std::string_view> uids;
        if (request_.record) {
            uids.reserve(batch.size());
            for (std::size_t index : batch) uids.push_back(entries_.uid(index));
        }
        if (!store_->make_batch_durable(uids)) {
            conn_.fail(Failure::store_failed, {.reason = store_->failure()});
            fail_at(batch.front());
            stop();
            return false;
        }
        if (request_.record) {
            if (!record_.add(uids) || !record_.make_durable()) {
                conn_.fail(Failure::store_failed, {.reason = record_.failure()});
                fail_at(batch.front());
                stop();
                return false;
            }
            store_->batch_recorded();
        }
        for (std::size_t index : batch) {
            if (request_.mode == RetrieveMode::remove) deletions_.push_back(index);
            else done_[index] = true;
        }
        return true;
    }

    bool answer(const Pending& p)
    {
        --in_flight_count_;
        in_flight_bytes_ -= p.bytes;
        if (p.kind == Pending::Kind::dele) return read_deletion(p);
        --retrs_in_flight_;
        if (stopping_) return drain_message(p);
        return request_.headers ? take_headers(p) : store_message(p);
    }

    // A reply that is neither +OK nor -ERR: the server is out of step, and
    // nothing it sends after can be told apart.
    bool out_of_step(const Pending& p, const std::string& line)
    {
        // The line as far as it tells what came.
        conn_.fail(Failure::not_a_pop3_reply, {.number = p.number, .reason = line.substr(0, 200)});
        fail_at(p.index);
        conn_.drop_socket();
        return lose_step();
    }

    static bool is_status_line(const std::string& line) { return MessageConsumer::is_status_line(line); }

    bool take_headers(const Pending& p)
    {
        ReplyLines lines;
        MessageConsumer consumer(lines);
        if (receive_until_done(conn_, ReadKind::retrieval, consumer) != ReceiveEnd::done) return connection_lost(p);
        if (!is_status_line(consumer.status_line())) return out_of_step(p, consumer.status_line());
        if (consumer.refused()) {
            const std::string& line = consumer.status_line();
            conn_.fail(Failure::top_refused, {.number = p.number, .reason = line});
            fail_at(p.index);
            return stop();
        }
        if (conn_.trace) conn_.trace->body('S', "headers", lines.complete_lines().size(), lines.size());
        if (!request_.headers(p.index, lines)) {
            conn_.fail(Failure::headers_unsettable, {.number = p.index});
            fail_at(p.index);
            return stop();
        }
        done_[p.index] = true;
        return true;
    }

    bool store_message(const Pending& p)
    {
        if (!store_->begin_message()) {
            conn_.fail(Failure::store_failed, {.reason = store_->failure()});
            fail_at(p.index);
            stop();
            return drain_message(p);
        }
        MessageConsumer consumer(store_->message_bytes());
        ReceiveEnd end = receive_until_done(conn_, ReadKind::retrieval, consumer);
        if (end != ReceiveEnd::done) {
            store_->abandon_message();
            return connection_lost(p);
        }
        if (!is_status_line(consumer.status_line())) {
            store_->abandon_message();
            return out_of_step(p, consumer.status_line());
        }
        if (consumer.refused()) {
            store_->abandon_message();
            const std::string& line = consumer.status_line();
            conn_.fail(Failure::retr_refused, {.number = p.number, .reason = line});
            fail_at(p.index);
            return stop();
        }
        if (!store_->end_message()) {
            conn_.fail(Failure::store_failed, {.reason = store_->failure()});
            fail_at(p.index);
            return stop();
        }
        if (conn_.trace) conn_.trace->event("message " + std::to_string(p.number) + " stored");
        batch_.push_back(p.index);
        return true;
    }

    // After a failure the replies already asked for are read to their
    // ends, so that the connection stays in step for the script's next call.
    bool drain_message(const Pending& p)
    {
        DiscardSink nothing;
        MessageConsumer consumer(nothing);
        Outcome kept = conn_.outcome;
        if (receive_until_done(conn_, ReadKind::retrieval, consumer) != ReceiveEnd::done) return connection_lost(p);
        conn_.outcome = kept;
        return true;
    }

    // An entry with DELETE is handled once the server accepted its DELE.
    bool read_deletion(const Pending& p)
    {
        StatusLineConsumer consumer;
        Outcome kept = conn_.outcome;
        if (receive_until_done(conn_, ReadKind::reply_line, consumer) != ReceiveEnd::done) return connection_lost(p);
        if (conn_.trace) conn_.trace->received(consumer.line);
        if (consumer.line.starts_with("+OK")) {
            conn_.outcome = kept;
            done_[p.index] = true;
            return true;
        }
        if (!is_status_line(consumer.line)) return out_of_step(p, consumer.line);
        conn_.fail(Failure::dele_refused, {.number = p.number, .reason = consumer.line});
        fail_at(p.index);
        conn_.outcome = kept;
        return stop();
    }

    bool connection_lost(const Pending& p)
    {
        if (platform::halt_noted()) return halt();
        conn_.outcome.context = Context::reply_to_message;
        conn_.outcome.context_number = p.number;
        fail_at(p.index);
        return lose_step();
    }

    // Ctrl-C or SIGTERM: the call ends at once. What is stored is made
    // durable and recorded in finish(); nothing more is sent.
    bool halted()
    {
        if (!platform::halt_noted()) return false;
        halt();
        return true;
    }
    bool halt()
    {
        if (halt_seen_) return lose_step();
        halt_seen_ = true;
        conn_.fail(Failure::retrieval_halted);
        fail_at(first_open_index());
        return lose_step();
    }

    // What is in flight can no longer be read in step.
    bool lose_step()
    {
        stopping_ = true;
        in_step_ = false;
        pending_.clear();
        return false;
    }

    // No more entries are asked for; the replies already asked for are
    // still read (true: the exchange goes on, in step).
    bool stop()
    {
        stopping_ = true;
        return true;
    }

    // What was stored counts once it is durable; while the connection is in
    // step the messages stored are deleted as asked, even after a refusal.
    void finish()
    {
        if (store_ && !batch_.empty()) flush_batch();
        handled();
        if (failed_at_ != kNone) conn_.outcome = failure_;
        else conn_.clear_message();
    }

    Connection& conn_;
    const RetrieveRequest& request_;
    const RetrievalEntries& entries_;
    std::unique_ptr<MessageStore> store_;
    UidRecord record_;
    std::vector<bool> done_;             // by entry index: stored for good (and deleted, with DELETE)
    std::deque<Pending> pending_;        // commands sent, in order
    std::deque<std::size_t> deletions_;  // entries whose DELE is due, not yet sent
    std::vector<std::size_t> batch_;     // entries stored, not yet durable
    platform::Deadline lock_deadline_{0};
    std::size_t in_flight_bytes_ = 0;
    std::size_t in_flight_count_ = 0;
    std::size_t retrs_in_flight_ = 0;
    std::size_t next_ = 1;
    std::size_t handled_ = 0;
    std::size_t failed_at_ = kNone;
    Outcome failure_;
    bool pipelined_ = false;
    bool stopping_ = false;
    bool in_step_ = true;
    bool halt_seen_ = false;
};

}  // namespace

std::size_t retrieve_list(Connection& conn, const RetrieveRequest& request)
{
    return Retrieval(conn, request).run();
}

}  // namespace velkox
