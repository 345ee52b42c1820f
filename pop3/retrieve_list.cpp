#include "pop3/retrieve_list.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <vector>

#include "connection/receive_loop.h"
#include "pop3/reply_lines.h"
#include "connection/retrieval_scanner.h"
#include "connection/sending.h"
#include "mailfiles/message_store.h"
#include "mailfiles/retrieval_list.h"
#include "mailfiles/uid_record.h"

namespace velkox {

namespace {

// Commands in flight at most: about 6 KB of RETR lines, far below any
// socket buffer, so that sending never waits for the server to read while
// the server waits for us to read its replies; and enough to keep a link
// of a continent's round trip busy with small messages.
constexpr std::size_t kWindow = 400;
// The window is topped up once this many commands fit again, in one send;
// the deletions of as many stored messages go out together.
constexpr std::size_t kRefillBatch = 50;

// A command sent whose reply has not been read yet, or an entry to skip.
struct Pending {
    enum class Kind { retr, dele, skip } kind;
    std::size_t index;  // of the entry, 1-based
    std::uint32_t number;
    std::string uid;
};

class DiscardSink final : public ByteSink {
public:
    void write(const char*, std::size_t) override {}
};

// Reads one message reply through the scanner into a sink; the bytes after
// it stay read ahead for the next reply.
class MessageConsumer final : public ReceiveConsumer {
public:
    explicit MessageConsumer(ByteSink& sink) : sink_(sink), scanner_(RetrievalScanner::EndRule::rfc1939, &status_) {}
    Step take(std::string_view bytes, std::size_t& used) override
    {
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

bool lists_pipelining(const ReplyLines& capabilities)
{
    for (std::string_view line : capabilities.complete_lines()) {
        std::string word(line.substr(0, line.find(' ')));
        for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (word == "PIPELINING") return true;
    }
    return false;
}

class Retrieval {
public:
    Retrieval(Connection& conn, const RetrieveRequest& request) : conn_(conn), request_(request) {}

    std::size_t run()
    {
        conn_.clear_message();
        if (!check_entries() || !open_files() || !choose_window()) return 0;
        exchange();
        finish();
        return handled_;
    }

private:
    // Sends what the window takes and reads the replies in order, until
    // nothing is left to send or to read.
    void exchange()
    {
        while (fill() && !pending_.empty()) {
            if (!answer(pending_.front())) return;
            pending_.pop_front();
        }
    }

    // Every entry is read once before anything is sent: a bad one refuses
    // the call while nothing has happened yet.
    bool check_entries()
    {
        for (std::size_t i = 1; i <= request_.count; ++i) {
            ListEntry entry;
            if (!read_entry(i, entry)) return false;
            if (request_.record && entry.uid.empty()) {
                conn_.set_message("-err a record needs entries with UIDs (\"n uid\"): entry %zu has none", i);
                return false;
            }
        }
        return true;
    }

    bool read_entry(std::size_t index, ListEntry& entry)
    {
        std::optional<std::string> text = request_.entry(index);
        if (!text) {
            conn_.set_message("-err list entry %zu is missing", index);
            return false;
        }
        entry_text_ = std::move(*text);
        if (const char* why = parse_list_entry(entry_text_, entry)) {
            conn_.set_message("-err list entry %zu: %s", index, why);
            return false;
        }
        return true;
    }

    bool open_files()
    {
        if (request_.headers) return true;
        std::string failure;
        store_ = open_message_store(request_.target, failure, nullptr, conn_.limits.retrieval_ms);
        if (!store_) {
            conn_.set_message("-err %s", failure.c_str());
            return false;
        }
        if (request_.record && !record_.open(request_.record)) {
            conn_.set_message("-err %s", record_.failure().c_str());
            return false;
        }
        return true;
    }

    // Pipelining as the option says: with AUTO, as the server's CAPA says.
    bool choose_window()
    {
        window_ = 1;
        if (request_.pipelining == Pipelining::off) return true;
        if (request_.pipelining == Pipelining::on) {
            window_ = kWindow;
            return true;
        }
        ReplyLines capabilities;
        if (read_reply_lines(conn_, "CAPA", capabilities)) {
            if (lists_pipelining(capabilities)) window_ = kWindow;
            return true;
        }
        // A server without CAPA answers -ERR: one command at a time then.
        if (conn_.outcome.verdict == Verdict::refused) {
            conn_.clear_message();
            return true;
        }
        return false;
    }

    std::size_t in_flight() const { return in_flight_; }

    // Tops the window up, in one send: deletions that are due first, then
    // the next entries' commands (none once the call is stopping).
    bool fill()
    {
        if (!in_step_) return true;
        const std::size_t room = window_ - std::min(window_, in_flight());
        if (room == 0 || (window_ > 1 && room < kRefillBatch && in_flight() > 0)) return true;
        std::string batch;
        std::size_t added = 0;
        while (added < room && !deletions_.empty()) {
            add_command(batch, "DELE ", deletions_.front().number);
            pending_.push_back({Pending::Kind::dele, deletions_.front().index, deletions_.front().number, {}});
            deletions_.pop_front();
            ++added;
        }
        while (added < room && !stopping_ && next_ <= request_.count) {
            ListEntry entry;
            if (!read_entry(next_, entry)) return stop();
            std::string uid(entry.uid);
            if (request_.record && record_.contains(uid)) {
                // Stored by an earlier run: counted where it stands, and
                // deleted when asked.
                pending_.push_back({Pending::Kind::skip, next_, entry.number, {}});
                if (request_.mode == RetrieveMode::remove) deletions_.push_back({Pending::Kind::dele, next_, entry.number, {}});
            } else {
                add_command(batch, request_.headers ? "TOP " : "RETR ", entry.number, request_.headers ? " 0" : "");
                pending_.push_back({Pending::Kind::retr, next_, entry.number, std::move(uid)});
                ++added;
            }
            ++next_;
        }
        // The last stored messages' deletions once nothing more is fetched.
        if (!stopping_ && next_ > request_.count && deletions_.empty()) release_deletions();
        in_flight_ += added;
        if (batch.empty()) return true;
        return send_bytes(conn_, batch) || lose_step();
    }

    void add_command(std::string& batch, const char* verb, std::uint32_t number, const char* after = "")
    {
        std::string line = verb + std::to_string(number) + after;
        if (conn_.trace) conn_.trace->sent(line);
        batch += line;
        batch += "\r\n";
    }

    // Stored messages become due for deletion once they are durable.
    void release_deletions()
    {
        if (stored_.empty() || !make_durable()) return;
        for (const Pending& p : stored_) deletions_.push_back({Pending::Kind::dele, p.index, p.number, {}});
        stored_.clear();
    }

    bool make_durable()
    {
        if (!store_) return true;
        if (!store_->make_durable()) {
            conn_.set_message("-err %s", store_->failure().c_str());
            stored_.clear();  // not durable: not to be deleted
            stop();
            return false;
        }
        if (request_.record && !record_.make_durable()) {
            conn_.set_message("-err %s", record_.failure().c_str());
            stored_.clear();
            stop();
            return false;
        }
        return true;
    }

    bool answer(const Pending& p)
    {
        switch (p.kind) {
        case Pending::Kind::skip:
            if (!stopping_ && handled_ == p.index - 1) handled_ = p.index;
            return true;
        case Pending::Kind::dele:
            --in_flight_;
            return read_deletion(p);
        case Pending::Kind::retr:
            break;
        }
        --in_flight_;
        if (stopping_) return drain_message(p);
        return request_.headers ? take_headers(p) : store_message(p);
    }

    // A reply that is neither +OK nor -ERR: the server is out of step, and
    // nothing it sends after can be told apart.
    bool out_of_step(const Pending& p, const std::string& line)
    {
        conn_.set_message("-err not a POP3 reply to message %u: %.200s", p.number, line.c_str());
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
            conn_.set_message("-err TOP %u 0 refused: %s", p.number, line.c_str());
            return stop();
        }
        if (conn_.trace) conn_.trace->body('S', "headers", lines.complete_lines().size(), lines.size());
        if (!request_.headers(p.index, lines)) {
            conn_.set_message("-err cannot set the variables of the headers of entry %zu", p.index);
            return stop();
        }
        handled_ = p.index;
        return true;
    }

    bool store_message(const Pending& p)
    {
        if (!store_->begin_message()) {
            conn_.set_message("-err %s", store_->failure().c_str());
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
            conn_.set_message("-err RETR %u refused: %s", p.number, line.c_str());
            return stop();
        }
        if (!store_->end_message()) {
            conn_.set_message("-err %s", store_->failure().c_str());
            return stop();
        }
        if (conn_.trace) conn_.trace->event("message " + std::to_string(p.number) + " stored");
        if (request_.record && !p.uid.empty() && !record_.add(p.uid)) {
            conn_.set_message("-err %s", record_.failure().c_str());
            return stop();
        }
        handled_ = p.index;
        if (request_.mode == RetrieveMode::remove) {
            stored_.push_back(p);
            if (stored_.size() >= kRefillBatch) release_deletions();
        }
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

    bool read_deletion(const Pending& p)
    {
        StatusLineConsumer consumer;
        Outcome kept = conn_.outcome;
        if (receive_until_done(conn_, ReadKind::reply_line, consumer) != ReceiveEnd::done) return connection_lost(p);
        if (conn_.trace) conn_.trace->received(consumer.line);
        if (consumer.line.starts_with("+OK")) {
            conn_.outcome = kept;
            return true;
        }
        if (!is_status_line(consumer.line)) return out_of_step(p, consumer.line);
        if (!stopping_) conn_.set_message("-err DELE %u refused: %s", p.number, consumer.line.c_str());
        else conn_.outcome = kept;
        stop();
        return true;
    }

    bool connection_lost(const Pending& p)
    {
        if (!stopping_) {
            conn_.outcome.context = Context::reply_to_message;
            conn_.outcome.context_number = p.number;
        }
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
        if (!store_) return;
        if (request_.mode == RetrieveMode::keep || !in_step_) {
            make_durable();
            return;
        }
        Outcome why = conn_.outcome;
        bool stopped = stopping_;
        release_deletions();
        exchange();
        if (stopped) conn_.outcome = why;
    }

    Connection& conn_;
    const RetrieveRequest& request_;
    std::unique_ptr<MessageStore> store_;
    UidRecord record_;
    std::deque<Pending> pending_;      // commands sent (and entries skipped), in order
    std::deque<Pending> deletions_;    // DELEs due, not yet sent
    std::vector<Pending> stored_;      // stored, not yet durable
    std::string entry_text_;
    std::size_t window_ = 1;
    std::size_t in_flight_ = 0;
    std::size_t next_ = 1;
    std::size_t handled_ = 0;
    bool stopping_ = false;
    bool in_step_ = true;
};

}  // namespace

std::size_t retrieve_list(Connection& conn, const RetrieveRequest& request)
{
    return Retrieval(conn, request).run();
}

}  // namespace velkox
