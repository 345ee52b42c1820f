#include "mailfiles/retrieve_list.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <vector>

#include "connection/receive_loop.h"
#include "connection/reply_lines.h"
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
        return status == RetrievalScanner::Status::more ? Step::more : Step::done;
    }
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
        while (fill() && !pending_.empty()) {
            if (!answer(pending_.front())) break;
            pending_.pop_front();
        }
        finish();
        return handled_;
    }

private:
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
        store_ = open_message_store(request_.target, failure);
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
        // A server without CAPA answers -ERR: lock-step then.
        if (conn_.outcome.verdict == Verdict::refused) {
            conn_.clear_message();
            return true;
        }
        return false;
    }

    std::size_t in_flight() const
    {
        return static_cast<std::size_t>(
            std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) { return p.kind != Pending::Kind::skip; }));
    }

    // Tops the window up with the next entries' commands, in one send.
    bool fill()
    {
        if (stopping_) return true;
        if (window_ > 1 && in_flight() + kRefillBatch > window_) return true;
        if (window_ == 1 && in_flight() > 0) return true;
        std::string batch;
        while (in_flight() + commands_in(batch) < window_ && next_ <= request_.count) {
            ListEntry entry;
            if (!read_entry(next_, entry)) return stop();
            std::string uid(entry.uid);
            bool recorded = request_.record && record_.contains(uid);
            if (recorded && request_.mode == RetrieveMode::keep) {
                pending_.push_back({Pending::Kind::skip, next_, entry.number, uid});
            } else {
                Pending::Kind kind = recorded ? Pending::Kind::dele : Pending::Kind::retr;
                add_command(batch, kind == Pending::Kind::dele ? "DELE " : request_.headers ? "TOP " : "RETR ",
                            entry.number, kind == Pending::Kind::retr && request_.headers ? " 0" : "");
                pending_.push_back({kind, next_, entry.number, recorded ? uid : std::move(uid)});
                if (kind == Pending::Kind::dele) skipped_dele_.push_back(next_);
            }
            ++next_;
        }
        if (next_ > request_.count) flush_deletions(batch);
        return send_bytes(conn_, batch) || stop();
    }

    static std::size_t commands_in(const std::string& batch)
    {
        return static_cast<std::size_t>(std::count(batch.begin(), batch.end(), '\n'));
    }

    void add_command(std::string& batch, const char* verb, std::uint32_t number, const char* after = "")
    {
        std::string line = verb + std::to_string(number) + after;
        if (conn_.trace) conn_.trace->sent(line);
        batch += line;
        batch += "\r\n";
    }

    // The deletions of stored messages go out once the messages are durable.
    void flush_deletions(std::string& batch)
    {
        if (stored_.empty()) return;
        if (!make_durable()) return;
        for (const Pending& p : stored_) {
            add_command(batch, "DELE ", p.number);
            pending_.push_back({Pending::Kind::dele, p.index, p.number, {}});
        }
        stored_.clear();
    }

    bool make_durable()
    {
        if (!store_->make_durable()) {
            conn_.set_message("-err %s", store_->failure().c_str());
            return stop();
        }
        if (request_.record && !record_.make_durable()) {
            conn_.set_message("-err %s", record_.failure().c_str());
            return stop();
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
            return read_deletion(p);
        case Pending::Kind::retr:
            break;
        }
        if (stopping_) return drain_message();
        return request_.headers ? take_headers(p) : store_message(p);
    }

    bool take_headers(const Pending& p)
    {
        ReplyLines lines;
        MessageConsumer consumer(lines);
        if (receive_until_done(conn_, ReadKind::retrieval, consumer) != ReceiveEnd::done) return connection_lost(p);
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
            return drain_message();
        }
        MessageConsumer consumer(store_->message_bytes());
        ReceiveEnd end = receive_until_done(conn_, ReadKind::retrieval, consumer);
        if (end != ReceiveEnd::done) {
            store_->abandon_message();
            return connection_lost(p);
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
        if (request_.mode == RetrieveMode::remove) stored_.push_back(p);
        if (request_.mode == RetrieveMode::remove && stored_.size() >= kRefillBatch) {
            std::string batch;
            flush_deletions(batch);
            if (!stopping_ && !send_bytes(conn_, batch)) return stop();
        }
        return true;
    }

    // After a failure the replies already asked for are read to their
    // ends, so that the connection stays in step for the script's next call.
    bool drain_message()
    {
        DiscardSink nothing;
        MessageConsumer consumer(nothing);
        Outcome kept = conn_.outcome;
        bool read = receive_until_done(conn_, ReadKind::retrieval, consumer) == ReceiveEnd::done;
        if (read) conn_.outcome = kept;
        return read;
    }

    bool read_deletion(const Pending& p)
    {
        StatusLineConsumer consumer;
        Outcome kept = conn_.outcome;
        if (receive_until_done(conn_, ReadKind::reply_line, consumer) != ReceiveEnd::done) return connection_lost(p);
        if (conn_.trace) conn_.trace->received(consumer.line);
        if (stopping_) {
            conn_.outcome = kept;
            return true;
        }
        if (consumer.line.starts_with("+")) {
            // A recorded message counts as handled once its deletion is asked.
            if (!skipped_dele_.empty() && skipped_dele_.front() == p.index) {
                skipped_dele_.pop_front();
                if (handled_ == p.index - 1) handled_ = p.index;
            }
            return true;
        }
        conn_.set_message("-err DELE %u refused: %s", p.number, consumer.line.c_str());
        return stop();
    }

    bool connection_lost(const Pending& p)
    {
        if (!stopping_) {
            std::string why = conn_.outcome.text;
            conn_.set_message("%s (while reading the reply to message %u)", why.c_str(), p.number);
            stop();
        }
        // What is still in flight can no longer be read in step.
        pending_.clear();
        pending_.push_back(p);
        return false;
    }

    bool stop()
    {
        stopping_ = true;
        return false;
    }

    void finish()
    {
        // What was stored counts once it is durable.
        if (store_) {
            std::string batch;
            if (request_.mode == RetrieveMode::remove && !stopping_) flush_deletions(batch);
            else if (store_) make_durable();
            if (!batch.empty()) {
                send_bytes(conn_, batch);
                while (!pending_.empty() && read_deletion(pending_.front())) pending_.pop_front();
            }
        }
    }

    Connection& conn_;
    const RetrieveRequest& request_;
    std::unique_ptr<MessageStore> store_;
    UidRecord record_;
    std::deque<Pending> pending_;
    std::vector<Pending> stored_;        // stored, their DELE not yet sent
    std::deque<std::size_t> skipped_dele_;  // recorded entries whose DELE is in flight
    std::string entry_text_;
    std::size_t window_ = 1;
    std::size_t next_ = 1;
    std::size_t handled_ = 0;
    bool stopping_ = false;
};

}  // namespace

std::size_t retrieve_list(Connection& conn, const RetrieveRequest& request)
{
    return Retrieval(conn, request).run();
}

}  // namespace velkox
